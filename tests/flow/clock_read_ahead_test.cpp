// The clock reads ahead which leads its automations take, every second, on a
// reader of its own; after a read that found none it skips that read until a
// write or the clock could change the answer. Each case leaves a lead one
// step short of due, lets a quiet read pass, takes that step (the clock moves
// on or back, another connection writes) and expects the next read to find
// the lead; and a quiet desk with many leads in the windows is read in a
// handful of pages.
#include <filesystem>
#include <functional>

#include "db/schema.hpp"
#include "flow/automations.hpp"
#include "flow_desk.hpp"
#include "support/pages_asked.hpp"
#include "support/process.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;
using test::pages_asked;

constexpr const char* kNow = "2026-12-08T12:00:00Z";
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

std::unique_ptr<db::Connection> file_workspace(const std::filesystem::path& file) {
  auto conn = must(db::open_connection(file.string()));
  must(db::execute_batch(*conn, db::workspace_schema()));
  test::migrate_with_outbox(*conn);
  return conn;
}

struct ClockReadAhead : ::testing::Test {
  FlowClock clock{kNow};
  std::filesystem::path file = test::temp_folder("crm-clock-read-ahead") / "crm.db";
  FlowDesk desk{file_workspace(file)};
  std::unique_ptr<db::Connection> reader = must(db::open_read_only(file.string()));
  std::optional<flow::TimedLull> lull;

  ClockReadAhead() {
    flow::forget_timed_pacing();
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO stages (key, name, color, position, kind) VALUES ('won', 'Enrolled', '#333333', 5, 'won');)sql"));
  }

  std::int64_t add_automation(const Json& trigger, bool enabled = true) {
    return must(db::insert_row(*desk.conn, "automations",
                               Json{{"name", "Timed"},
                                    {"enabled", enabled},
                                    {"trigger", trigger},
                                    {"actions", Json::array()},
                                    {"created_at", kNow}}));
  }
  void add_run(std::int64_t automation_id, std::int64_t lead_id, std::int64_t seconds_ago) {
    must(db::insert_row(*desk.conn, "automation_runs",
                        Json{{"automation_id", automation_id},
                             {"lead_id", lead_id},
                             {"status", "done"},
                             {"steps", Json::array()},
                             {"started_at", db::seconds_from_now(-seconds_ago)}}));
  }
  void add_task(std::int64_t lead_id, const char* kind, std::int64_t due_in_seconds) {
    desk.add_task(lead_id, kind, due_in_seconds, kNow);
  }
  // A lead whose latest message went out `seconds_ago`.
  std::int64_t written_to(std::int64_t seconds_ago, const Json& changes = Json::object()) {
    const std::int64_t lead = desk.add_lead("Family", changes);
    desk.add_message(lead, {{"created_at", db::seconds_from_now(-seconds_ago)}});
    return lead;
  }

  // The leads the clock's read ahead finds, read as the clock reads from pass to pass.
  Json found() {
    const auto ahead = must(flow::read_ahead(*reader, flow::CutShortRuns::finished, &lull));
    Json ids = Json::array();
    if (ahead.timed_found)
      for (const auto& work : *ahead.timed_found)
        for (const std::int64_t id : work.lead_ids) ids.push_back(id);
    return ids;
  }
};

struct Case {
  const char* what;
  // Leaves a lead one step short of due; gives it.
  std::function<std::int64_t(ClockReadAhead&)> almost_due;
  // The step.
  std::function<void(ClockReadAhead&)> step;
};

const Case kCases[] = {
    {"an outgoing message reaches the no-reply wait",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "no_reply"}, {"hours", 72}});
       return t.written_to(72 * kHour - 60);
     },
     [](ClockReadAhead& t) { t.clock.advance(60); }},
    {"the no-repeat day lets go of the lead's run",
     [](ClockReadAhead& t) {
       const std::int64_t automation = t.add_automation({{"type", "no_reply"}, {"hours", 72}});
       const std::int64_t lead = t.written_to(80 * kHour);
       t.add_run(automation, lead, 23 * kHour);
       return lead;
     },
     [](ClockReadAhead& t) { t.clock.advance(kHour + 1); }},
    {"a quiet lead reaches the inactive wait",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "inactive"}, {"days", 14}});
       return t.desk.add_lead("Quiet", {{"last_contact_at", db::seconds_from_now(-14 * kDay + 30)}});
     },
     [](ClockReadAhead& t) { t.clock.advance(30); }},
    {"a follow-up becomes overdue",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "task_overdue"}, {"hours", 1}});
       const std::int64_t lead = t.desk.add_lead("Waiting");
       t.add_task(lead, "call", -kHour + 45);
       return lead;
     },
     [](ClockReadAhead& t) { t.clock.advance(45); }},
    {"a trial lesson comes within the reminder's hours",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "trial_reminder"}, {"hours", 24}});
       const std::int64_t lead = t.desk.add_lead("Trial");
       t.add_task(lead, "trial", 24 * kHour + 20);
       return lead;
     },
     [](ClockReadAhead& t) { t.clock.advance(20); }},
    {"the workspace's own connection opens the lead's stage",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "no_reply"}, {"hours", 72}});
       return t.written_to(80 * kHour, {{"stage_id", 3}});
     },
     [](ClockReadAhead& t) { must(db::execute_batch(*t.desk.conn, "UPDATE leads SET stage_id = 1")); }},
    {"another process switches the automation on",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "no_reply"}, {"hours", 72}}, false);
       return t.written_to(80 * kHour);
     },
     [](ClockReadAhead& t) {
       auto other = must(db::open_connection(t.file.string()));
       must(db::execute_batch(*other, "UPDATE automations SET enabled = 1"));
     }},
    {"the clock is set back over a message the window had left",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "no_reply"}, {"hours", 72}});
       return t.written_to(15 * kDay);
     },
     [](ClockReadAhead& t) { t.clock.advance(-2 * kDay); }},
    {"the clock is set back before a trial lesson that began",
     [](ClockReadAhead& t) {
       t.add_automation({{"type", "trial_reminder"}, {"hours", 24}});
       const std::int64_t lead = t.desk.add_lead("Trial");
       t.add_task(lead, "trial", -kHour);
       return lead;
     },
     [](ClockReadAhead& t) { t.clock.advance(-2 * kHour); }},
};

TEST_F(ClockReadAhead, ALeadThatComesDueAfterAQuietReadIsFoundByTheNext) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    must(db::execute_batch(*desk.conn,
                           "DELETE FROM automation_runs; DELETE FROM automations; DELETE FROM tasks; "
                           "DELETE FROM messages; DELETE FROM leads;"));
    clock.now = db::parse_instant(kNow).value();
    db::fix_clock(clock.now);
    lull.reset();
    const std::int64_t lead = c.almost_due(*this);
    EXPECT_EQ(found(), Json::array());
    EXPECT_EQ(found(), Json::array());
    c.step(*this);
    EXPECT_EQ(found(), Json({lead}));
  }
}

// 2,000 leads written to inside the no-reply window, each run twice already:
// the read walks all of them to find none. The reads after it, with nothing
// written and no instant reached, ask for a handful of pages.
TEST_F(ClockReadAhead, AQuietDeskWithManyLeadsInTheWindowIsReadInAHandfulOfPages) {
  const std::int64_t automation = add_automation({{"type", "no_reply"}, {"hours", 72}});
  must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
      SELECT 'Lead ' || i, 1, ?1, ?1, ?1 FROM n)sql",
                       {kNow}));
  must(db::execute_sql(*desk.conn, R"sql(
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
      SELECT id, 'sms', 'out', 'Hello', 'delivered', ?1 FROM leads)sql",
                       {db::days_ago(5)}));
  must(db::execute_sql(*desk.conn, R"sql(
    INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at)
      SELECT ?1, id, 'done', '[]', ?2 FROM leads, (SELECT 1 UNION ALL SELECT 2))sql",
                       {automation, db::days_ago(3)}));
  const std::int64_t before_first = pages_asked(*reader);
  EXPECT_EQ(found(), Json::array());
  const std::int64_t first = pages_asked(*reader) - before_first;
  EXPECT_GT(first, 2000);  // the walk the quiet reads are spared
  for (int pass = 0; pass < 5; ++pass) {
    clock.advance(1);
    const std::int64_t before = pages_asked(*reader);
    EXPECT_EQ(found(), Json::array());
    EXPECT_LE(pages_asked(*reader) - before, 12) << "pass " << pass;
  }
}

}  // namespace
