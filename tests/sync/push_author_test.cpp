// Each change goes to the centre under its author's own key, against the fake
// centre over real HTTP: the person whose operation made it (the router's
// acting user, set here as the router sets it), never another person's key,
// and the background key only for work with nobody behind it.
#include <gtest/gtest.h>

#include "db/acting_user.hpp"
#include "db/clock.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using test::must;

constexpr std::int64_t kAdmin = 1, kAziza = 7, kDilnoza = 8;

struct PushAuthor : test::LeadPushDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);

  PushAuthor() {
    add_user(kDilnoza, "dilnoza", "admin", "staff:8");  // the centre's leadership
    sign_in(kAziza, "key-7", centre::Role::agent);
    sign_in(kDilnoza, "key-8", centre::Role::admin);
  }

  void sign_in(std::int64_t user, const std::string& key, centre::Role role) {
    centre::remember_key(*app, user, key, role);
    known_at_centre(key, "user-" + std::to_string(user));
    auto held = app->db.lock();
    must(crm_sync::wake_rows_of_author(**held, user));
  }
  void sign_out(std::int64_t user) { (void)centre::take_key(*app, user); }

  // The change as the router runs a person's operation (none: the clock's work).
  void edit_as(std::optional<std::int64_t> person, std::int64_t lead, std::string_view assignments) {
    const db::ActingUser acting(person);
    edit(lead, assignments);
  }
  // The key of every request to the centre's CRM and students so far.
  std::vector<std::string> keys_sent() {
    std::vector<std::string> keys;
    for (const auto& request : centre.requests())
      if (request.path.rfind("/crm/", 0) == 0 || request.path.rfind("/students/", 0) == 0)
        keys.push_back(request.bearer());
    return keys;
  }
  static std::vector<std::string> all(std::size_t count, const std::string& key) {
    return std::vector<std::string>(count, key);
  }
};

TEST_F(PushAuthor, ALeadsChangeGoesUnderTheKeyOfThePersonWhoMadeIt) {
  const struct {
    const char* name;
    std::optional<std::int64_t> person;
    const char* key;
  } cases[] = {
      {"an agent", kAziza, "key-7"},
      {"the centre's leadership", kDilnoza, "key-8"},
      {"the clock's automation: the background key", std::nullopt, "key-1"},
  };
  std::int64_t centre_id = 501;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = known_lead(centre_id, 400 + centre_id);
    ++centre_id;
    edit_as(c.person, id, "stage_id = 2, owner_id = 7, phone = '+998 93 555 44 33', school = 'School 110'");
    push_ok();
    // The transition, the version read, the owner, the student's read and patch.
    EXPECT_EQ(keys_sent(), all(5, c.key));
    ASSERT_FALSE(record_posts().empty());  // the extras, as a desk record
    EXPECT_EQ(record_posts().back().bearer(), c.key);
    EXPECT_TRUE(outbox_row(id).is_null());
  }
}

TEST_F(PushAuthor, ANewLeadIsRegisteredUnderItsAuthorsKey) {
  std::int64_t id = 0;
  {
    const db::ActingUser acting(kAziza);
    id = new_lead();
  }
  push_ok();
  ASSERT_EQ(intakes().size(), 1u);
  EXPECT_EQ(intakes()[0].bearer(), "key-7");
  EXPECT_FALSE(lead_row(id)["external_id"].is_null());
}

TEST_F(PushAuthor, TheLatestPersonToChangeALeadSendsIt) {
  const std::int64_t id = known_lead(501, 901);
  edit_as(kAziza, id, "stage_id = 2");
  edit_as(kDilnoza, id, "owner_id = 7");
  edit_as(std::nullopt, id, "phone = '+998 93 555 44 33'");  // nobody's: the row keeps its author
  push_ok();
  EXPECT_EQ(keys_sent(), all(5, "key-8"));
}

TEST_F(PushAuthor, AnAuthorWithoutACentreSessionIsWaitedForAndNoOneElsesKeyIsUsed) {
  const std::int64_t id = known_lead(501, 901);
  sign_out(kAziza);
  edit_as(kAziza, id, "stage_id = 2");
  push_ok();
  EXPECT_TRUE(keys_sent().empty());
  EXPECT_EQ(outbox_row(id)["last_error"], "forbidden: Waits for aziza to sign in on this desk.");
  EXPECT_EQ(outbox_row(id)["attempts"], 1);
  EXPECT_EQ(
      query("SELECT title, lead_id FROM notices"),
      Json::parse(R"([{"title":"A lead's change waits for aziza to sign in","lead_id":)" + std::to_string(id) + "}]"));

  make_due();  // a later run while she is still away: still nothing, and no second notice
  push_ok();
  EXPECT_TRUE(keys_sent().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), 1);

  run("UPDATE sync_outbox SET next_try_at = '2099-01-01T00:00:00.000'");
  sign_in(kAziza, "key-7b", centre::Role::agent);  // her sign-in makes the row due at once
  EXPECT_TRUE(outbox_row(id)["next_try_at"].is_null());
  push_ok();
  EXPECT_EQ(keys_sent(), all(2, "key-7b"));  // the transition and the version read
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 12);
  EXPECT_TRUE(outbox_row(id).is_null());
}

TEST_F(PushAuthor, AFollowUpGoesUnderItsAuthorsKeyOrWaitsForThem) {
  const std::int64_t lead = known_lead(501, 901);
  const auto add_task = [&](std::optional<std::int64_t> person, const char* title) {
    const db::ActingUser acting(person);
    run("INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 7, 7, ?2, '2099-01-01T09:00:00Z', 'x')",
        {lead, title});
    return db::last_insert_id(conn());
  };
  sign_out(kDilnoza);
  add_task(kAziza, "Call back");
  const std::int64_t held = add_task(kDilnoza, "Send the timetable");
  add_task(std::nullopt, "Automation's reminder");
  push_ok();
  std::map<std::string, std::string> by_purpose;
  for (const auto& request : centre.requests_to("POST", "/crm/leads/501/follow-ups/"))
    by_purpose[request.json()["purpose"]] = request.bearer();
  EXPECT_EQ(by_purpose,
            (std::map<std::string, std::string>{{"Call back", "key-7"}, {"Automation's reminder", "key-1"}}));
  EXPECT_EQ(query("SELECT row_id, last_error FROM sync_outbox"),
            Json::parse(R"([{"row_id":)" + std::to_string(held) +
                        R"(,"last_error":"forbidden: Waits for dilnoza to sign in on this desk."}])"));
  EXPECT_EQ(
      query("SELECT title, lead_id FROM notices"),
      Json::parse(R"([{"title":"A follow-up waits for dilnoza to sign in","lead_id":)" + std::to_string(lead) + "}]"));
}

// A follow-up, a note and a call of a lead the centre does not know yet step
// back and forth while they wait; the lead's centre id makes them due at
// once, whoever stores it. Rows that wait for their author keep waiting.
TEST_F(PushAuthor, StoringALeadsCentreIdWakesTheRowsThatWaitedForIt) {
  const std::int64_t lead = new_lead();
  const std::int64_t other = new_lead({{"full_name", "Other"}});
  const auto task = [&](std::int64_t of) {
    run("INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 1, 1, 'Call', 'x', 'x')",
        {of});
    return db::last_insert_id(conn());
  };
  const std::int64_t waiting_task = task(lead), other_task = task(other);
  run("INSERT INTO activities (lead_id, user_id, kind, body, created_at) VALUES (?1, 1, 'note', 'Hi', 'x')", {lead});
  const std::int64_t note = db::last_insert_id(conn());
  run("INSERT INTO calls (lead_id, user_id, started_at) VALUES (?1, 7, 'x')", {lead});
  const std::int64_t call = db::last_insert_id(conn());
  run("UPDATE sync_outbox SET next_try_at = '2099-01-01T00:00:00.000'");
  run("UPDATE sync_outbox SET last_error = 'forbidden: Waits for aziza to sign in on this desk.' "
      "WHERE tbl = 'calls'");

  run("UPDATE leads SET external_id = '777' WHERE id = ?1", {lead});
  const Json due = query("SELECT tbl, row_id FROM sync_outbox WHERE next_try_at IS NULL ORDER BY tbl, row_id");
  EXPECT_EQ(due, Json::parse(R"([{"tbl":"activities","row_id":)" + std::to_string(note) +
                             R"(},{"tbl":"tasks","row_id":)" + std::to_string(waiting_task) + "}]"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE next_try_at IS NOT NULL AND "
                  "((tbl = 'tasks' AND row_id = ?1) OR (tbl = 'calls' AND row_id = ?2) OR tbl = 'leads')",
                  {other_task, call}),
            4);
}

TEST_F(PushAuthor, TheIntakesAnswerWakesTheLeadsWaitingFollowUp) {
  const std::int64_t lead = new_lead();
  run("INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
      "VALUES (?1, 7, 1, 'Call back', '2099-01-01T09:00:00Z', 'x')",
      {lead});
  centre.script("POST", "/crm/admissions/intake/", fake_centre::Reply{503, R"({"detail":"busy"})"});
  push_ok();  // the intake is refused for now; the follow-up waits for the lead
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE next_try_at IS NOT NULL"), 2);
  run("UPDATE sync_outbox SET next_try_at = NULL WHERE tbl = 'leads'");
  push_ok();  // the intake goes; the follow-up is due at once, not after its backoff
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'tasks' AND next_try_at IS NULL"), 1);
  push_ok();
  EXPECT_EQ(
      centre.requests_to("POST", "/crm/leads/" + lead_row(lead)["external_id"].get<std::string>() + "/follow-ups/")
          .size(),
      1u);
}

}  // namespace
