// The size of every argument is checked before the router takes the database
// lock: a request of megabytes, or of a list of a million values, is refused
// naming its member while another holder keeps the lock, so a refusal costs
// the other windows nothing.
#include <gtest/gtest.h>

#include <future>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lib/router.hpp"
#include "support/wait.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// The session names user 1, which is the director because the workspace starts fresh. The lock
// taken here is released on return, so a caller can take it again or dispatch at once.
std::shared_ptr<db::App> signed_in_app() {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  auto conn = app->db.lock();
  test::must(db::execute_sql(**conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, role, created_at, active)
    VALUES ('director', 'x', 'Director', 'admin', '2026-01-01T00:00:00Z', 1))sql"));
  test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')",
                             {db::token_digest("tok")}));
  test::must(db::execute_sql(**conn, R"sql(
    INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10))sql"));
  return app;
}

// `args` may still hold marks and has to go through `filled` before it is sent. `expect` is the
// complete error text, not a part of it.
struct Case {
  const char* op;
  Json args;
  std::string expect;
};

// The marks a case puts where its oversized value goes: built one request at
// a time, a million-element list each would not fit the table at once.
constexpr const char* kText = "<10 MB of text>";
constexpr const char* kMillion = "<a million texts>";
constexpr const char* kMillionIds = "<a million ids>";

// Walks the arguments and swaps each mark for its large value. The marks are strings themselves,
// so they are compared before other plain values are returned as they are. For `{"id": 1, "patch":
// {"phone": kText}}` the 1 comes back unchanged, the patch is entered, and its phone becomes ten
// million characters.
Json filled(const Json& shape) {
  if (shape == kText) return Json(std::string(10'000'000, 'x'));
  if (shape == kMillion) return Json::array_t(1'000'000, "x");
  if (shape == kMillionIds) return Json::array_t(1'000'000, 1);
  if (!shape.is_structured()) return shape;
  Json copy = shape;
  // On an object this visits the values only, so member names stay as written.
  for (auto& value : copy) value = filled(value);
  return copy;
}

// What a person types into each form, sent far past any length they type,
// and each list of values sent a million long.
std::vector<Case> oversized_requests() {
  const Json text(kText);
  const Json million(kMillion);
  const Json million_ids(kMillionIds);
  // Both helpers build the whole sentence the router answers with, so a changed limit or wording
  // in the router shows up here as a mismatch.
  const auto longer = [](const char* member, int limit) {
    return "invalid: `" + std::string(member) + "` is longer than " + std::to_string(limit) + " characters.";
  };
  const auto many = [](const char* member, int limit) {
    return "invalid: `" + std::string(member) + "` holds more than " + std::to_string(limit) + " values.";
  };
  // A member meant for text appears with a list as well: a `note` of a million values is refused
  // for its count, past 10'000, while a `note` of long text is refused past 20'000 characters. The
  // audience lists, the automation's steps and the import's rows answer with sentences of their
  // own. The steps and the rows are sent just one past their limits, 51 for 50 and 20'001 for
  // 20'000.
  return {
      {"leads.create", {{"lead", {{"full_name", "A"}, {"phone", text}}}}, longer("phone", 40)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"email", text}}}}, longer("email", 254)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"contact_kind", text}}}}, longer("contact_kind", 300)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"school", text}}}}, longer("school", 300)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"district", text}}}}, longer("district", 300)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"language", text}}}}, longer("language", 300)},
      {"leads.create", {{"lead", {{"full_name", "A"}, {"tags", million}}}}, many("tags", 500)},
      {"leads.update", {{"id", 1}, {"patch", {{"phone", text}}}}, longer("phone", 40)},
      {"leads.update", {{"id", 1}, {"patch", {{"tags", million}}}}, many("tags", 500)},
      {"leads.update", {{"id", 1}, {"patch", {{"note", million}}}}, many("note", 10'000)},
      {"tasks.create", {{"task", {{"lead_id", 1}, {"title", text}}}}, longer("title", 500)},
      {"tasks.create", {{"task", {{"lead_id", 1}, {"title", million}}}}, many("title", 10'000)},
      {"tasks.create", {{"task", {{"lead_id", 1}, {"priority", text}}}}, longer("priority", 300)},
      {"tasks.create", {{"task", {{"lead_id", 1}, {"kind", text}}}}, longer("kind", 300)},
      {"tasks.update", {{"id", 1}, {"patch", {{"note", text}}}}, longer("note", 20'000)},
      {"templates.save", {{"template", {{"category", text}}}}, longer("category", 300)},
      {"templates.save", {{"template", {{"language", text}}}}, longer("language", 300)},
      {"templates.save", {{"template", {{"body", million}}}}, many("body", 10'000)},
      {"users.save", {{"user", {{"full_name", text}}}}, longer("full_name", 300)},
      {"users.save", {{"user", {{"role", text}}}}, longer("role", 300)},
      {"catalog.save_stage", {{"stage", {{"color", text}}}}, longer("color", 300)},
      {"catalog.save_source", {{"source", {{"kind", text}}}}, longer("kind", 300)},
      {"catalog.save_course", {{"course", {{"category", text}}}}, longer("category", 300)},
      {"catalog.save_course", {{"course", {{"level", text}}}}, longer("level", 300)},
      {"scripts.save", {{"script", {{"purpose", text}}}}, longer("purpose", 2'000)},
      {"scripts.save", {{"script", {{"language", text}}}}, longer("language", 300)},
      {"scripts.save", {{"script", {{"steps", million}}}}, many("steps", 10'000)},
      {"settings.set", {{"patch", {{"centre_name", text}}}}, longer("centre_name", 300)},
      {"campaigns.save",
       {{"campaign", {{"segment", {{"stage_keys", million}}}}}},
       "invalid: The audience picks at most 100 stages."},
      {"campaigns.save",
       {{"campaign", {{"segment", {{"course_ids", million_ids}}}}}},
       "invalid: The audience picks at most 100 courses."},
      {"campaigns.save", {{"campaign", {{"segment", {{"inactive_days", text}}}}}}, longer("inactive_days", 20'000)},
      {"campaigns.save", {{"campaign", {{"body", million}}}}, many("body", 10'000)},
      {"campaigns.preview",
       {{"channel", "sms"}, {"segment", {{"tags", million}}}},
       "invalid: The audience picks at most 100 tags."},
      {"automations.save", {{"automation", {{"description", million}}}}, many("description", 10'000)},
      {"automations.save",
       {{"automation", {{"actions", Json::array_t(51, Json::object())}}}},
       "invalid: An automation has at most 50 steps."},
      {"leads.list", {{"stage_keys", million}}, many("stage_keys", 500)},
      {"leads.list", {{"temperature", million}}, many("temperature", 500)},
      {"leads.list", {{"tags", million}}, many("tags", 500)},
      {"leads.list", {{"source_ids", million_ids}}, many("source_ids", 500)},
      {"activities.recent", {{"kinds", million}}, many("kinds", 500)},
      {"leads.import",
       {{"rows", Json::array_t(20'001, Json{{"full_name", "A"}})}},
       "invalid: `rows` holds more than 20000 rows; import the sheet in smaller parts."},
      {"messages.send", {{"lead_id", 1}, {"channel", "sms"}, {"body", text}}, longer("body", 20'000)},
  };
}

TEST(RouterBounds, RefusesOversizedArgumentsNamingTheMemberWithoutTakingTheLock) {
  auto app = signed_in_app();
  // Held through the whole loop, so a request that needs the lock before refusing cannot finish.
  auto held = app->db.lock();
  for (const Case& c : oversized_requests()) {
    SCOPED_TRACE(std::string(c.op) + " " + c.expect);
    // Built inside the loop, so the large value of one case is freed before the next is made.
    const Json args = filled(c.args);
    const auto answer = test::answer_while_held(held, [&] { return lib::dispatch_op(app, c.op, args, "tok"); });
    // No answer means the request was still waiting for the lock. The test ends there, as there is
    // no error text to compare.
    if (!answer) {
      ADD_FAILURE() << "the refusal waited for the database lock";
      return;
    }
    EXPECT_EQ(test::error_of(*answer), c.expect);
  }
}

// Within the bounds, the same forms still reach their handlers.
TEST(RouterBounds, ArgumentsAPersonSendsPass) {
  // Nothing holds the lock in this test, so each request can run to its end.
  auto app = signed_in_app();
  // The phone, with its spaces and brackets, has 19 characters of the 40 allowed, and the 50 tags
  // are well within 500.
  const Json lead = test::must(lib::dispatch_op(app, "leads.create",
                                                {{"lead",
                                                  {{"full_name", "Aziza Karimova"},
                                                   {"phone", "+998 (90) 123-45-67"},
                                                   {"email", "aziza@example.uz"},
                                                   {"tags", Json::array_t(50, "ielts")}}}},
                                                "tok"));
  EXPECT_EQ(lead["lead"]["email"], "aziza@example.uz");
  // Every filter of the register at its bound at once stays within what one
  // statement binds and nests.
  Json picked = Json::array();
  // The loop gives 499 values that match nothing, and `ielts` makes it exactly 500, the most a
  // filter takes. As the only match stands last, a list cut short on its way to the query would
  // lose the lead.
  for (int i = 1; i < 500; ++i) picked.push_back("value " + std::to_string(i));
  picked.push_back("ielts");
  Json ids = Json::array_t(500, 1);
  // Five filters of 500 values each put 2'500 values into one request.
  const Json filters = {{"stage_keys", Json::array_t(500, "new")},
                        {"tags", picked},
                        {"temperature", picked},
                        {"source_ids", ids},
                        {"course_ids", ids}};
  // The lead carries the tag `ielts`, yet the total is 0, because the filters narrow the list
  // together and the others leave it out. With the tags alone, the next line finds it once,
  // although it was sent with fifty equal tags.
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.list", filters, "tok"))["total"], 0);
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.list", {{"tags", picked}}, "tok"))["total"], 1);
  // The made-up kinds need not match anything; what counts is that 500 of them are accepted and a
  // list comes back.
  EXPECT_TRUE(test::must(lib::dispatch_op(app, "activities.recent", {{"kinds", picked}}, "tok")).is_array());
  // An import takes a sheet of any length; its rows are bounded one by one.
  const Json nameless_rows = Json::array_t(10'001, Json{{"phone", "+998 90 000 00 00"}});
  // 10'001 rows is more than the 10'000 values allowed to members such as `steps`, but within the
  // import's own 20'000. The rows have no name, so each one is skipped, and the answer carries no
  // `refused` list.
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", nameless_rows}}, "tok")),
            (Json{{"created", 0}, {"skipped", 10'001}}));
}

// A cell of 10 MB refuses its row, not the sheet: the import goes on with the
// other rows and tells which row it skipped and why.
TEST(RouterBounds, AnImportSkipsTheRowWhoseCellIsPastItsBound) {
  auto app = signed_in_app();
  // Only the first row is past a bound; the second has to be imported even though it comes after
  // the refused one.
  const Json sheet = {{{"full_name", "Aziza Karimova"}, {"phone", std::string(10'000'000, '9')}},
                      {{"full_name", "Bobur Aliyev"}, {"phone", "+998 90 000 00 01"}}};
  // Rows are counted from 0, so the first row of the sheet is `"row":0`. A refused row counts in
  // `skipped` too, and its reason comes without the `invalid: ` that opens the error of a whole
  // request.
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", sheet}}, "tok")),
            Json::parse(R"({"created":1,"skipped":1,
                            "refused":[{"row":0,"reason":"`phone` is longer than 40 characters."}]})"));
}

}  // namespace
