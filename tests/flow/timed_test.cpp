// Automations the clock starts: each trigger's window, the no-repeat windows and
// run limits, the cap of a pass, the sample's pacing and the linked desk.
#include "flow/automations.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

constexpr const char* kNow = "2026-12-08T12:00:00Z";

struct Timed : ::testing::Test {
  FlowClock clock{kNow};
  FlowDesk desk;

  Timed() {
    flow::forget_timed_pacing();
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO stages (key, name, color, position, kind) VALUES ('won', 'Enrolled', '#333333', 5, 'won');)sql"));
  }

  std::int64_t add_automation(const Json& trigger) {
    return must(db::insert_row(
        *desk.conn, "automations",
        Json{{"name", "Timed"}, {"trigger", trigger}, {"actions", Json::array()}, {"created_at", kNow}}));
  }
  std::int64_t lead(const std::string& name, const Json& changes = Json::object()) {
    return desk.add_lead(name, changes);
  }
  std::int64_t task(std::int64_t lead_id, const char* kind, std::int64_t due_in_seconds) {
    return must(db::insert_row(*desk.conn, "tasks",
                               Json{{"lead_id", lead_id},
                                    {"assignee_id", 2},
                                    {"title", "Call"},
                                    {"kind", kind},
                                    {"due_at", db::seconds_from_now(due_in_seconds)},
                                    {"created_at", kNow}}));
  }
  void pass(flow::Sample sample = flow::Sample::no) { flow::run_timed_automations(*desk.conn, sample); }
  // The leads run so far, in the order they were run.
  Json ran() {
    Json ids = Json::array();
    for (const auto& row : desk.rows("SELECT lead_id FROM automation_runs ORDER BY id")) ids.push_back(row["lead_id"]);
    return ids;
  }
};

TEST_F(Timed, NoReplyWaitsForAnAnswerToTheLatestOutgoingMessage) {
  add_automation({{"type", "no_reply"}, {"hours", 2}});
  const std::int64_t waited = lead("Waited Three Hours");
  desk.add_message(waited, {{"created_at", db::seconds_from_now(-3 * 3600)}});
  const std::int64_t fresh = lead("Written An Hour Ago");
  desk.add_message(fresh, {{"created_at", db::seconds_from_now(-3600)}});
  const std::int64_t answered = lead("Answered");
  desk.add_message(answered, {{"created_at", db::seconds_from_now(-5 * 3600)}});
  desk.add_message(answered, {{"direction", "in"}, {"created_at", db::seconds_from_now(-4 * 3600)}});
  const std::int64_t old = lead("Fifteen Days Ago");
  desk.add_message(old, {{"created_at", db::days_ago(15)}});
  const std::int64_t queued = lead("Something Queued");
  desk.add_message(queued, {{"created_at", db::seconds_from_now(-3 * 3600)}});
  desk.add_message(queued, {{"status", "queued"}, {"created_at", db::seconds_from_now(-4 * 3600)}});
  const std::int64_t quiet = lead("Do Not Contact", {{"do_not_contact", true}});
  desk.add_message(quiet, {{"created_at", db::seconds_from_now(-3 * 3600)}});
  const std::int64_t won = lead("Enrolled", {{"stage_id", 3}});
  desk.add_message(won, {{"created_at", db::seconds_from_now(-3 * 3600)}});
  pass();
  EXPECT_EQ(ran(), Json({waited}));
  pass();  // not again within a day
  EXPECT_EQ(ran(), Json({waited}));
  clock.advance(86401);
  pass();  // a day on, the hour-old message has waited long enough too
  EXPECT_EQ(ran(), Json({waited, waited, fresh}));
  clock.advance(86401);
  pass();
  clock.advance(86401);
  pass();  // each was run twice: never again
  EXPECT_EQ(ran(), Json({waited, waited, fresh, fresh}));
}

TEST_F(Timed, WaitsComeFromTheTriggerWithFloorsAndDefaults) {
  struct Case {
    const char* name;
    Json trigger;
    std::int64_t message_age;  // seconds
    bool taken;
  };
  const Case cases[] = {
      {"no hours: 72 hours, not yet", {{"type", "no_reply"}}, 71 * 3600, false},
      {"no hours: 72 hours, past", {{"type", "no_reply"}}, 73 * 3600, true},
      {"hours as text count as missing", {{"type", "no_reply"}, {"hours", "1"}}, 2 * 3600, false},
      {"fractional hours", {{"type", "no_reply"}, {"hours", 0.5}}, 1900, true},
      {"below the floor of 0.1 hours", {{"type", "no_reply"}, {"hours", -4}}, 400, true},
      {"a wait past the look-back matches nothing", {{"type", "no_reply"}, {"hours", 400}}, 13 * 86400, false},
      {"huge hours saturate", {{"type", "no_reply"}, {"hours", 1e300}}, 13 * 86400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn, "DELETE FROM automations; DELETE FROM automation_runs; DELETE FROM messages;"));
    add_automation(c.trigger);
    const std::int64_t id = lead(c.name);
    desk.add_message(id, {{"created_at", db::seconds_from_now(-c.message_age)}});
    pass();
    EXPECT_EQ(ran().size(), c.taken ? 1u : 0u);
  }
}

TEST_F(Timed, InactiveTakesLeadsLastInTouchWithinItsWindow) {
  add_automation({{"type", "inactive"}, {"days", 3}});
  const std::int64_t quiet_four_days = lead("Four Days", {{"last_contact_at", db::days_ago(4)}});
  const std::int64_t quiet_two_days = lead("Two Days", {{"last_contact_at", db::days_ago(2)}});
  lead("Never In Touch");
  lead("Hundred Days", {{"last_contact_at", db::days_ago(100)}});
  lead("Do Not Contact", {{"last_contact_at", db::days_ago(4)}, {"do_not_contact", true}});
  pass();
  EXPECT_EQ(ran(), Json({quiet_four_days}));
  clock.advance(6 * 86400);  // the no-repeat window is seven days
  pass();
  EXPECT_EQ(ran(), Json({quiet_four_days, quiet_two_days}));  // now eight days quiet
  clock.advance(86401);
  pass();
  EXPECT_EQ(ran(), Json({quiet_four_days, quiet_two_days, quiet_four_days}));
}

TEST_F(Timed, TaskOverdueTakesTwentyFiveBestScoredLeadsAPass) {
  add_automation({{"type", "task_overdue"}, {"hours", 1}});
  std::vector<std::int64_t> leads;
  for (int i = 0; i < 26; ++i) {
    // Equal scores but the first: the highest score comes first, then the lowest id.
    const std::int64_t id =
        lead("Lead " + std::to_string(i), {{"score", i == 25 ? 90 : 50}, {"do_not_contact", i == 3}});
    task(id, "follow_up", -2 * 3600);
    task(id, "call", -3 * 3600);  // two overdue tasks still make one run
    leads.push_back(id);
  }
  const std::int64_t recent = lead("Due Half An Hour Ago");
  task(recent, "call", -1800);
  const std::int64_t old = lead("Due Fifteen Days Ago");
  task(old, "call", -15 * 86400);
  pass();
  Json expected = Json::array({leads[25]});
  for (int i = 0; i < 24; ++i) expected.push_back(leads[i]);
  EXPECT_EQ(ran(), expected);
  pass();
  expected.push_back(leads[24]);
  EXPECT_EQ(ran(), expected);
}

TEST_F(Timed, TrialReminderLooksAheadWithoutTheSampleClock) {
  desk.set("is_demo", true);
  desk.set("demo_speed", 60);
  add_automation({{"type", "trial_reminder"}, {"hours", 24}});
  const std::int64_t soon = lead("Trial In Twenty Hours");
  task(soon, "trial", 20 * 3600);
  task(lead("Trial Overdue"), "trial", -60);
  task(lead("Trial In Thirty Hours"), "trial", 30 * 3600);
  task(lead("A Call, Not A Trial"), "call", 3600);
  const std::int64_t second = lead("Trial In Two Hours");
  task(second, "trial", 2 * 3600);
  pass(flow::Sample::yes);  // the sample's first pass only sets its pace
  EXPECT_EQ(ran(), Json::array());
  clock.advance(75);
  pass(flow::Sample::yes);
  EXPECT_EQ(ran(), Json({soon}));  // one lead a pass, lowest id first
  clock.advance(239);
  pass(flow::Sample::yes);
  EXPECT_EQ(ran(), Json({soon}));  // the next pass comes 4 to 6 minutes later
  clock.advance(121);
  pass(flow::Sample::yes);
  EXPECT_EQ(ran(), Json({soon, second}));
}

TEST_F(Timed, TheSampleClockShortensTheWaits) {
  desk.set("is_demo", true);
  desk.set("demo_speed", 60);
  add_automation({{"type", "no_reply"}});
  const std::int64_t id = lead("Written Eighty Minutes Ago");
  desk.add_message(id, {{"created_at", db::seconds_from_now(-80 * 60)}});
  pass(flow::Sample::yes);
  clock.advance(75);
  pass(flow::Sample::yes);
  EXPECT_EQ(ran(), Json({id}));  // 72 hours read as 72 minutes
}

TEST_F(Timed, NothingIsTimedWhileTheDeskIsLinked) {
  add_automation({{"type", "task_overdue"}});
  task(lead("Overdue"), "call", -2 * 3600);
  must(db::execute_sql(*desk.conn, "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1)"));
  must(flow::flow_tick(*desk.conn));
  EXPECT_EQ(ran(), Json::array());
  must(db::execute_sql(*desk.conn, "UPDATE sync_control SET active = 0"));
  must(flow::flow_tick(*desk.conn));
  EXPECT_EQ(ran().size(), 1u);
}

// The pass asks under the lock only the automations a read just before found
// leads for; the sample's reads wait for its pace like its passes do.
TEST_F(Timed, APassAsksAgainOnlyTheAutomationsTheReadAheadFoundWorkFor) {
  const std::int64_t overdue = add_automation({{"type", "task_overdue"}});
  const std::int64_t quiet = add_automation({{"type", "inactive"}});
  const std::int64_t lead_id = lead("Overdue");
  task(lead_id, "call", -2 * 3600);
  EXPECT_EQ(Json(must(flow::find_timed_work(*desk.conn, flow::Sample::no))), Json({overdue}));
  // Work that appears after the read waits for the next pass's read.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET last_contact_at = ?1 WHERE id = ?2", {db::days_ago(20), lead_id}));
  flow::run_timed_automations(*desk.conn, flow::Sample::no, std::vector<std::int64_t>{overdue});
  EXPECT_EQ(desk.rows("SELECT automation_id FROM automation_runs"),
            Json::parse(R"([{"automation_id":)" + std::to_string(overdue) + "}]"));
  EXPECT_EQ(Json(must(flow::find_timed_work(*desk.conn, flow::Sample::no))), Json({quiet}));

  EXPECT_EQ(Json(must(flow::find_timed_work(*desk.conn, flow::Sample::yes))), Json::array());
  pass(flow::Sample::yes);  // sets the sample's pace; its reads still wait for it
  EXPECT_EQ(Json(must(flow::find_timed_work(*desk.conn, flow::Sample::yes))), Json::array());
}

}  // namespace
