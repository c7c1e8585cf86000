// Automations the clock starts: each trigger's window, the no-repeat windows and
// run limits, the cap of a pass, the sample's pacing and the linked desk.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <vector>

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
    return desk.add_task(lead_id, kind, due_in_seconds, kNow);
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

// Each run the clock starts is whole: a run that cannot be written to its end
// leaves none of its steps' work behind and no run left "running", and the
// pass goes on with the next lead.
TEST_F(Timed, ARunTheClockStartsIsWholeOrNothing) {
  const std::int64_t id = add_automation({{"type", "task_overdue"}, {"hours", 1}});
  must(db::execute_sql(*desk.conn, "UPDATE automations SET actions_json = ?1 WHERE id = ?2",
                       {R"([{"type":"create_task","title":"Chase"},{"type":"add_tag","tag":"late"}])", id}));
  const std::int64_t first = lead("First", {{"score", 90}, {"owner_id", 2}});
  const std::int64_t second = lead("Second", {{"score", 10}, {"owner_id", 2}});
  task(first, "call", -2 * 3600);
  task(second, "call", -2 * 3600);
  must(db::execute_sql(*desk.conn, R"sql(
    CREATE TRIGGER refuse_first_close BEFORE UPDATE OF steps_json ON automation_runs WHEN NEW.lead_id = )sql" +
                                       std::to_string(first) + R"sql(
    BEGIN SELECT RAISE(ABORT, 'disk full'); END)sql"));
  pass();
  EXPECT_EQ(desk.rows("SELECT lead_id, status FROM automation_runs"),
            Json::array({{{"lead_id", second}, {"status", "done"}}}));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks WHERE title = 'Chase'"), 1);
  EXPECT_EQ(desk.rows("SELECT tags_json FROM leads WHERE id = ?1", {first})[0]["tags"], Json::array());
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

// The automations a read found leads for, in its order.
Json automations_of(const std::vector<flow::TimedWork>& found) {
  Json ids = Json::array();
  for (const auto& work : found) ids.push_back(work.automation_id);
  return ids;
}

// The pass asks under the lock only the automations a read just before found
// leads for; the sample's reads wait for its pace like its passes do.
TEST_F(Timed, APassAsksAgainOnlyTheAutomationsTheReadAheadFoundWorkFor) {
  const std::int64_t overdue = add_automation({{"type", "task_overdue"}});
  const std::int64_t quiet = add_automation({{"type", "inactive"}});
  const std::int64_t lead_id = lead("Overdue");
  task(lead_id, "call", -2 * 3600);
  const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
  EXPECT_EQ(automations_of(found), Json({overdue}));
  // Work that appears after the read waits for the next pass's read.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET last_contact_at = ?1 WHERE id = ?2", {db::days_ago(20), lead_id}));
  flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, {});
  EXPECT_EQ(desk.rows("SELECT automation_id FROM automation_runs"),
            Json::parse(R"([{"automation_id":)" + std::to_string(overdue) + "}]"));
  EXPECT_EQ(automations_of(must(flow::find_timed_leads(*desk.conn, flow::Sample::no))), Json({quiet}));

  EXPECT_EQ(automations_of(must(flow::find_timed_leads(*desk.conn, flow::Sample::yes))), Json::array());
  pass(flow::Sample::yes);  // sets the sample's pace; its reads still wait for it
  EXPECT_EQ(automations_of(must(flow::find_timed_leads(*desk.conn, flow::Sample::yes))), Json::array());
}

// A desk where each of the four clock reads meets leads it takes and leads it
// passes over for each of its reasons, with scores that order them.
struct TimedMix : Timed {
  std::int64_t run_before(std::int64_t automation_id, std::int64_t lead_id, const std::string& started_at) {
    return must(db::insert_row(*desk.conn, "automation_runs",
                               Json{{"automation_id", automation_id},
                                    {"lead_id", lead_id},
                                    {"status", "done"},
                                    {"steps_json", "[]"},
                                    {"started_at", started_at}}));
  }

  void build(std::int64_t automation_id) {
    const Json kinds[] = {
        Json::object(),
        {{"do_not_contact", true}},
        {{"stage_id", 3}},
        {{"score", 80}},
        {{"score", 80}, {"last_contact_at", db::days_ago(10)}},
    };
    int n = 0;
    for (const auto& changes : kinds) {
      for (int copy = 0; copy < 3; ++copy) {
        Json fields = changes;
        if (!fields.contains("score")) fields["score"] = 40 + 10 * copy;
        if (!fields.contains("last_contact_at")) fields["last_contact_at"] = db::days_ago(copy == 2 ? 100 : 9);
        const std::int64_t id = lead("Mixed " + std::to_string(n++), fields);
        desk.add_message(id, {{"created_at", db::seconds_from_now(-(3 + copy) * 3600)}});
        if (copy == 1) desk.add_message(id, {{"direction", "in"}, {"created_at", db::seconds_from_now(-3600)}});
        if (n % 4 == 0) desk.add_message(id, {{"status", "queued"}, {"created_at", db::days_ago(20)}});
        task(id, copy == 0 ? "trial" : "call", copy == 2 ? 5 * 3600 : -2 * 3600);
        if (n % 5 == 0) run_before(automation_id, id, db::seconds_from_now(-600));
        if (n % 7 == 0) {
          run_before(automation_id, id, db::days_ago(30));
          run_before(automation_id, id, db::days_ago(20));
        }
      }
    }
  }

  std::vector<std::int64_t> all_leads() {
    std::vector<std::int64_t> ids;
    for (const auto& row : desk.rows("SELECT id FROM leads ORDER BY id DESC")) ids.push_back(row["id"]);
    return ids;
  }
};

// Asked about every lead, each read asked again gives exactly what the read
// itself gives, in its order and under its cap.
TEST_F(TimedMix, EachReadAskedAgainAboutItsLeadsGivesTheSameLeads) {
  struct Case {
    const char* name;
    std::string_view read;
    std::string_view again;
    std::function<db::Values(std::int64_t automation, std::int64_t cap)> values;
  };
  const Case cases[] = {
      {"no reply", flow::NO_REPLY_LEADS, flow::NO_REPLY_AGAIN,
       [](std::int64_t a, std::int64_t cap) {
         return db::Values{db::days_ago(14), flow::seconds_ago(2 * 3600), a, db::days_ago(1), cap};
       }},
      {"inactive", flow::INACTIVE_LEADS, flow::INACTIVE_AGAIN,
       [](std::int64_t a, std::int64_t cap) {
         return db::Values{db::days_ago(90), db::days_ago(3), a, db::days_ago(7), cap};
       }},
      {"overdue follow-up", flow::TASK_OVERDUE_LEADS, flow::TASK_OVERDUE_AGAIN,
       [](std::int64_t a, std::int64_t cap) {
         return db::Values{db::days_ago(14), flow::seconds_ago(3600), a, db::days_ago(1), cap};
       }},
      {"trial lesson", flow::TRIAL_REMINDER_LEADS, flow::TRIAL_REMINDER_AGAIN,
       [](std::int64_t a, std::int64_t cap) {
         return db::Values{db::days_ago(1), db::seconds_from_now(24 * 3600), a, db::days_ago(2), cap};
       }},
  };
  const std::int64_t automation = add_automation({{"type", "no_reply"}});
  build(automation);
  const std::string every_lead = Json(all_leads()).dump();
  for (const auto& c : cases) {
    for (const std::int64_t cap : {25, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", cap " + std::to_string(cap));
      const Json read = must(db::query_json_with(*desk.conn, c.read, c.values(automation, cap)));
      db::Values asked = c.values(automation, cap);
      asked.emplace_back(every_lead);
      EXPECT_EQ(must(db::query_json_with(*desk.conn, c.again, asked)), read);
      EXPECT_FALSE(read.empty());
      EXPECT_LT(read.size(), 15u);  // some leads were passed over
    }
  }
}

// The pass on leads read before it runs the leads a pass reading everything
// under the lock would run, in its order, when nothing changed in between.
TEST_F(TimedMix, APassOnTheLeadsFoundRunsWhatAFullPassRuns) {
  const std::int64_t no_reply = add_automation({{"type", "no_reply"}, {"hours", 2}});
  add_automation({{"type", "inactive"}, {"days", 3}});
  add_automation({{"type", "task_overdue"}});
  add_automation({{"type", "trial_reminder"}});
  build(no_reply);
  const Json before = desk.rows("SELECT * FROM automation_runs ORDER BY id");
  pass();
  const Json full = ran();
  ASSERT_GT(full.size(), 10u);
  must(db::execute_sql(*desk.conn, "DELETE FROM automation_runs"));
  for (const auto& row : before) must(db::insert_row(*desk.conn, "automation_runs", row));

  int breaks = 0;
  const flow::LockBreak pause = [&]() -> db::Connection* {
    ++breaks;
    return desk.conn.get();
  };
  flow::run_found_timed_work(*desk.conn, flow::Sample::no, must(flow::find_timed_leads(*desk.conn, flow::Sample::no)),
                             pause);
  EXPECT_EQ(ran(), full);
  EXPECT_EQ(breaks, static_cast<int>(full.size() - before.size()));  // between two runs, and after each automation
}

// Whoever holds the lock during a break may change a lead the pass found; the
// pass asks about that lead again and passes it over, and runs the rest.
TEST_F(Timed, ALeadChangedDuringABreakIsAskedAboutAgain) {
  struct Case {
    const char* name;
    const char* change;  // ?1 the lead, ?2 the automation
  };
  const Case cases[] = {
      {"the family answered",
       "INSERT INTO messages (lead_id, channel, direction, body, status, created_at) "
       "VALUES (?1, 'sms', 'in', 'Yes', 'delivered', '2026-12-08T11:59:00Z')"},
      {"marked do not contact", "UPDATE leads SET do_not_contact = 1 WHERE id = ?1"},
      {"enrolled", "UPDATE leads SET stage_id = 3 WHERE id = ?1"},
      {"a message queued", "UPDATE messages SET status = 'queued' WHERE lead_id = ?1"},
      {"run by another pass",
       "INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) "
       "VALUES (?2, ?1, 'done', '[]', '2026-12-08T11:59:00Z')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn, "DELETE FROM automations; DELETE FROM automation_runs; DELETE FROM messages;"));
    const std::int64_t automation = add_automation({{"type", "no_reply"}, {"hours", 2}});
    std::vector<std::int64_t> leads;
    for (int i = 0; i < 4; ++i) {
      leads.push_back(lead(std::string(c.name) + " " + std::to_string(i), {{"score", 90 - i}}));
      desk.add_message(leads.back(), {{"created_at", db::seconds_from_now(-3 * 3600)}});
    }
    const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
    int breaks = 0;
    const flow::LockBreak pause = [&]() -> db::Connection* {
      // A window gets the lock after the first run and changes the third lead.
      if (++breaks > 1) return desk.conn.get();
      if (std::string_view(c.change).find("?2") == std::string_view::npos)
        must(db::execute_sql(*desk.conn, c.change, {leads[2]}));
      else
        must(db::execute_sql(*desk.conn, c.change, {leads[2], automation}));
      return desk.conn.get();
    };
    flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, pause);
    Json pass_runs = Json::array();  // the other pass's run is not this pass's
    for (const auto& row : desk.rows("SELECT lead_id FROM automation_runs WHERE started_at = ?1 ORDER BY id", {kNow}))
      pass_runs.push_back(row["lead_id"]);
    EXPECT_EQ(pass_runs, Json({leads[0], leads[1], leads[3]}));
  }
}

// A lead found that stopped qualifying before the pass leaves its place under
// the cap to the next best one, as a read under the lock would give it.
TEST_F(Timed, ALeadGoneBeforeThePassLeavesItsPlaceToTheNext) {
  add_automation({{"type", "task_overdue"}});
  std::vector<std::int64_t> leads;
  for (int i = 0; i < 28; ++i) {
    leads.push_back(lead("Lead " + std::to_string(i), {{"score", 90 - i}}));
    task(leads.back(), "call", -2 * 3600);
  }
  const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
  must(db::execute_sql(*desk.conn, "UPDATE tasks SET done_at = ?1 WHERE lead_id IN (?2, ?3)",
                       {kNow, leads[0], leads[10]}));
  flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, {});
  Json expected = Json::array();
  for (int i = 0; i < 27; ++i)
    if (i != 0 && i != 10) expected.push_back(leads[i]);
  EXPECT_EQ(ran(), expected);
}

// Each lead is asked about in the hold of its own run, not all of them when the
// pass starts: one that stops qualifying while a window holds the lock leaves
// its place under the cap to the next found.
TEST_F(Timed, ALeadGoneDuringABreakLeavesItsPlaceToTheNext) {
  add_automation({{"type", "task_overdue"}});
  std::vector<std::int64_t> leads;
  for (int i = 0; i < 27; ++i) {
    leads.push_back(lead("Lead " + std::to_string(i), {{"score", 90 - i}}));
    task(leads.back(), "call", -2 * 3600);
  }
  const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
  int breaks = 0;
  const flow::LockBreak pause = [&]() -> db::Connection* {
    // A window gets the lock after the first run and closes the fourth lead's follow-up.
    if (++breaks == 1)
      must(db::execute_sql(*desk.conn, "UPDATE tasks SET done_at = ?1 WHERE lead_id = ?2", {kNow, leads[3]}));
    return desk.conn.get();
  };
  flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, pause);
  Json expected = Json::array();
  for (int i = 0; i < 26; ++i)
    if (i != 3) expected.push_back(leads[i]);
  EXPECT_EQ(ran(), expected);
}

// The pass runs the leads found in the order its read would give them now: a
// score changed after the read moves its lead, but the trial lesson's read goes
// by id whatever the scores.
TEST_F(Timed, APassOrdersTheLeadsFoundAsItsReadWouldNow) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* kind;
    std::int64_t due_in_seconds;
    bool by_score;
  };
  const Case cases[] = {
      {"overdue follow-up", "task_overdue", "call", -2 * 3600, true},
      {"trial lesson", "trial_reminder", "trial", 2 * 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn, "DELETE FROM automations; DELETE FROM automation_runs; DELETE FROM tasks;"));
    add_automation({{"type", c.trigger}});
    std::vector<std::int64_t> leads;
    for (int i = 0; i < 3; ++i) {
      leads.push_back(lead(std::string(c.name) + " " + std::to_string(i), {{"score", 70 - 10 * i}}));
      task(leads.back(), c.kind, c.due_in_seconds);
    }
    const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
    must(db::execute_sql(*desk.conn, "UPDATE leads SET score = 99 WHERE id = ?1", {leads[2]}));
    flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, {});
    EXPECT_EQ(ran(), c.by_score ? Json({leads[2], leads[0], leads[1]}) : Json({leads[0], leads[1], leads[2]}));
  }
}

// When the job runner worked in a pass, a window gets the lock before the
// clock's first automation run: the two never share a hold.
TEST_F(Timed, AWindowGetsTheLockBetweenTheJobsAndTheFirstRun) {
  add_automation({{"type", "task_overdue"}});
  task(lead("Overdue"), "call", -2 * 3600);
  must(db::execute_sql(*desk.conn,
                       "INSERT INTO jobs (kind, run_at, payload_json, created_at) "
                       "VALUES ('message_step', ?1, '{\"message_id\":0}', ?1)",
                       {kNow}));
  const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
  Json breaks = Json::array();  // at each break: the job done, the runs made
  const flow::LockBreak pause = [&]() -> db::Connection* {
    const Json job_done = desk.rows("SELECT done FROM jobs")[0]["done"];
    breaks.push_back({job_done, ran().size()});
    return desk.conn.get();
  };
  must(flow::flow_tick(*desk.conn, flow::ReadAhead{{}, found}, pause));
  EXPECT_EQ(ran().size(), 1u);
  EXPECT_NE(std::find(breaks.begin(), breaks.end(), Json({true, 0})), breaks.end()) << breaks.dump();
}

// The rows the workspace gives in each hold of a pass, a hold ending at each
// break the pass takes.
class RowsPerHold {
 public:
  explicit RowsPerHold(db::Connection& conn) : m_conn(conn) {
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_ROW, &RowsPerHold::count, this);
  }
  ~RowsPerHold() { sqlite3_trace_v2(m_conn.handle(), 0, nullptr, nullptr); }
  RowsPerHold(const RowsPerHold&) = delete;
  RowsPerHold& operator=(const RowsPerHold&) = delete;

  flow::LockBreak breaks() {
    return [this]() -> db::Connection* {
      m_rows.push_back(0);
      return &m_conn;
    };
  }
  std::size_t holds() const { return m_rows.size(); }
  int most() const { return *std::max_element(m_rows.begin(), m_rows.end()); }

 private:
  static int count(unsigned, void* self, void*, void*) {
    ++static_cast<RowsPerHold*>(self)->m_rows.back();
    return 0;
  }

  db::Connection& m_conn;
  std::vector<int> m_rows{0};
};

// Thousands of clock automations stored straight into the workspace (another
// desk's, pulled from the centre) are read a few to a hold: a pass still runs
// each that finds work, but no hold reads them all, whether the work found is
// still there at the pass or gone.
TEST_F(Timed, APassOverThousandsOfAutomationsReadsAFewInEachHold) {
  // 60 of 2,000 take overdue follow-ups; the trial reminders find no trial.
  must(db::execute_batch(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO automations (name, trigger_json, actions_json, enabled, created_at)
      SELECT 'Stored ' || i,
             CASE WHEN i % 33 = 0 THEN '{"type":"task_overdue"}' ELSE '{"type":"trial_reminder"}' END,
             '[]', 1, '2026-12-08T00:00:00Z' FROM n;)sql"));
  const std::int64_t follow_up = task(lead("Overdue"), "call", -2 * 3600);
  const struct {
    const char* name;
    bool done_before_the_pass;
    std::size_t runs;
  } cases[] = {{"the follow-up done between the read and the pass", true, 0},
               {"the follow-up still overdue", false, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
    ASSERT_EQ(found.size(), 60u);
    if (c.done_before_the_pass)
      must(db::execute_sql(*desk.conn, "UPDATE tasks SET done_at = ?1 WHERE id = ?2", {kNow, follow_up}));
    RowsPerHold rows(*desk.conn);
    flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, rows.breaks());
    EXPECT_EQ(ran().size(), c.runs);
    EXPECT_GE(rows.holds(), 3u);
    EXPECT_LE(rows.most(), 100) << "rows read in one hold";
    must(db::execute_sql(*desk.conn, "UPDATE tasks SET done_at = NULL WHERE id = ?1", {follow_up}));
  }
}

// A lock that comes back poisoned from a break ends the pass there.
TEST_F(Timed, APoisonedLockAfterABreakEndsThePass) {
  add_automation({{"type", "task_overdue"}});
  for (int i = 0; i < 3; ++i) task(lead("Lead " + std::to_string(i)), "call", -2 * 3600);
  const auto found = must(flow::find_timed_leads(*desk.conn, flow::Sample::no));
  const flow::LockBreak poisoned = []() -> db::Connection* { return nullptr; };
  EXPECT_EQ(flow::run_found_timed_work(*desk.conn, flow::Sample::no, found, poisoned), nullptr);
  EXPECT_EQ(ran().size(), 1u);
  EXPECT_FALSE(flow::flow_tick(*desk.conn, flow::ReadAhead{{}, found}, poisoned).ok());
}

}  // namespace
