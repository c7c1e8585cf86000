/*
 * Checks what loading a lead, looking up a stage and filling a message template give back. Rows
 * are inserted straight into a fresh workspace database, and the core functions then read them
 * through the same connection. Loading and rendering report a lead that does not exist with the
 * same not_found text. The render cases fix which of owner, acting user, course, lead value and
 * stock wording comes first.
 */
#include "core/core.hpp"
#include "db/connection.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

struct Records : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
  // Needs `conn`, so it must stay declared below it: members are initialised in the order of their
  // declaration.
  std::int64_t stage = test::must(db::insert_row(*conn, "stages", Json{{"key", "new"}, {"name", "New"}}));

  std::int64_t add_lead(Json fields) {
    fields["stage_id"] = stage;
    for (const char* at : {"created_at", "updated_at", "stage_changed_at"}) fields[at] = "2026-12-01T00:00:00Z";
    return test::must(db::insert_row(*conn, "leads", fields));
  }
  std::int64_t add_user(const char* full_name) {
    return test::must(db::insert_row(
        *conn, "users",
        Json{{"username", full_name}, {"password_hash", "x"}, {"full_name", full_name}, {"created_at", "x"}}));
  }
  // Folds the filled text and the error text into one string, so a test can compare either outcome
  // with a single EXPECT_EQ.
  std::string render(const char* text, std::int64_t lead, std::optional<std::int64_t> user = std::nullopt) {
    const auto filled = core::render_template(*conn, text, lead, user);
    return filled.ok() ? filled.value() : filled.error().text();
  }
};

TEST_F(Records, LoadLeadJoinsNamesAndCounters) {
  const std::int64_t owner = add_user("Dilnoza Karimova");
  const std::int64_t lead = add_lead({{"full_name", "Ali Valiyev"}, {"owner_id", owner}, {"tags", {"vip"}}});
  // Two messages not yet seen and one seen, so an unread count of 2 shows that the seen one is
  // left out.
  for (const char* seen : {"0", "0", "1"})
    test::must(db::execute_sql(*conn,
                               std::string("INSERT INTO messages (lead_id, channel, direction, body, seen, created_at) "
                                           "VALUES (?1, 'sms', 'in', 'x', ") +
                                   seen + ", 'x')",
                               {lead}));
  test::must(db::execute_sql(
      *conn, "INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) VALUES (?1, 1, 't', 'x', 'x')",
      {lead}));
  const Json loaded = test::must(core::load_lead(*conn, lead));
  EXPECT_EQ(loaded["stage_key"], "new");
  EXPECT_EQ(loaded["owner_name"], "Dilnoza Karimova");
  EXPECT_TRUE(loaded["source_name"].is_null());
  EXPECT_TRUE(loaded["course_name"].is_null());
  EXPECT_EQ(loaded["unread"], 2);
  EXPECT_EQ(loaded["open_tasks"], 1);
  EXPECT_EQ(loaded["tags"], Json::parse(R"(["vip"])"));
  EXPECT_EQ(loaded["do_not_contact"], false);
  EXPECT_EQ(test::error_of(core::load_lead(*conn, lead + 1)), "not_found: That record no longer exists.");
}

// The stage has the key `new` and the name `New`, so the refusal also shows that the display name
// is not searched.
TEST_F(Records, StageIdByKeyComparesWithCase) {
  EXPECT_EQ(test::must(core::stage_id_by_key(*conn, "new")), stage);
  EXPECT_EQ(test::error_of(core::stage_id_by_key(*conn, "New")), "invalid: There is no stage `New`.");
}

TEST_F(Records, RenderFallbacksForALeadWithoutOwnerOrCourse) {
  const std::int64_t lead = add_lead({{"full_name", "Ali Valiyev"}, {"student_name", "Bobur"}, {"value", 1500000}});
  EXPECT_EQ(render("{{name}}|{{full_name}}|{{student}}|{{course}}|{{price}}|{{centre}}|{{branch}}|{{manager}}", lead),
            "Ali|Ali Valiyev|Bobur|our courses|1 500 000 so'm|Tavrin Academy|Chilonzor branch|your manager");
  const std::int64_t acting = add_user("Sardor Aliyev");
  // Without an owner the acting user's first name is used; an id that names no user falls back to
  // the stock wording instead of failing.
  EXPECT_EQ(render("{{manager}}", lead, acting), "Sardor");
  EXPECT_EQ(render("{{manager}}", lead, 999), "your manager");
}

TEST_F(Records, RenderPrefersTheOwnerAndTheCoursePrice) {
  const std::int64_t owner = add_user("Dilnoza Karimova");
  const std::int64_t course = test::must(db::insert_row(*conn, "courses", Json{{"name", "IELTS"}, {"price", 900000}}));
  const std::int64_t lead = add_lead(
      {{"full_name", "Ali Valiyev"}, {"owner_id", owner}, {"course_id", course}, {"value", 5}, {"student_name", ""}});
  // The owner wins over the acting user, and the course price of 900000 over the lead's value of
  // 5. A student name stored empty stays empty, while a missing one becomes the contact's first
  // name.
  EXPECT_EQ(render("{{manager}} {{course}} {{price}} [{{student}}]", lead, add_user("Other One")),
            "Dilnoza IELTS 900 000 so'm []");
  test::must(db::delete_row(*conn, "courses", course));
  EXPECT_EQ(render("{{course}} {{price}}", lead), "our courses 0 so'm");
}

TEST_F(Records, RenderReplacesOnlyTheTwoSpellings) {
  // The leading space and the tab show that the first name is split off at any such blank, not
  // just at a single space after it.
  const std::int64_t lead = add_lead({{"full_name", " Ali\tValiyev"}});
  EXPECT_EQ(render("{{name}} {{ name }} {{  name }} {{Name}} {{ name}} {{unknown}} {{", lead),
            "Ali Ali {{  name }} {{Name}} {{ name}} {{unknown}} {{");
  EXPECT_EQ(render("{{student}}", lead), "Ali");  // no student name: the contact's first name
}

TEST_F(Records, RenderReadsNothingWithoutBraces) {
  // No lead has the id 4242, so getting the text back shows that the lead is not looked up until
  // the text holds braces.
  EXPECT_EQ(render("Hello there", 4242), "Hello there");
  EXPECT_EQ(render("Hello {{name}}", 4242), "not_found: That record no longer exists.");
}

}  // namespace
