// The clock's reads that walk a window of messages or follow-ups must pick the
// same leads, in the same order, as the plain reads that look at every lead one
// by one, on desks where every condition is met and broken in turn.
#include <random>

#include "flow/automations.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

// The plain reads: every lead, each condition asked of it directly.
constexpr std::string_view kPlainNoReply = R"sql(
  SELECT l.id FROM leads l JOIN stages st ON st.id = l.stage_id
  WHERE st.kind = 'open' AND l.do_not_contact = 0
    AND (SELECT m.direction FROM messages m WHERE m.lead_id = l.id ORDER BY m.created_at DESC, m.id DESC LIMIT 1) = 'out'
    AND (SELECT m.created_at FROM messages m WHERE m.lead_id = l.id ORDER BY m.created_at DESC, m.id DESC LIMIT 1)
        BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM messages q WHERE q.lead_id = l.id AND q.status = 'queued')
    AND NOT EXISTS (SELECT 1 FROM automation_runs r WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND (SELECT COUNT(*) FROM automation_runs r WHERE r.automation_id = ?3 AND r.lead_id = l.id) < 2
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

constexpr std::string_view kPlainTaskOverdue = R"sql(
  SELECT DISTINCT l.id FROM leads l JOIN stages st ON st.id = l.stage_id JOIN tasks t ON t.lead_id = l.id
  WHERE st.kind = 'open' AND t.done_at IS NULL AND t.due_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

constexpr const char* kNow = "2026-12-08T12:00:00Z";

// Instants a few hours apart around the windows' edges, some shared by several
// messages so that the tie on the creation time is decided by the id.
std::string instant(int hours_ago) { return db::seconds_from_now(-3600LL * hours_ago); }

struct TimedReads : ::testing::Test {
  FlowClock clock{kNow};
  FlowDesk desk;
  std::mt19937 draw{20261208};

  TimedReads() {
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO stages (key, name, color, position, kind) VALUES ('won', 'Enrolled', '#333333', 5, 'won');)sql"));
  }

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(draw); }

  // Window edges in hours ago: 14 days back to 72 hours back, and the day of no repeat.
  static constexpr int kHoursAgo[] = {0, 1, 2, 24, 25, 71, 72, 73, 200, 335, 336, 337, 400};

  // A lead with a random stage (a missing stage too), consent, score and history.
  void add_random_lead() {
    const int stages[] = {1, 2, 3, 99};
    const std::int64_t lead = desk.add_lead(
        "Family", {{"stage_id", stages[pick(4)]}, {"do_not_contact", pick(5) == 0}, {"score", 10 * pick(4)}});
    for (int k = pick(4); k > 0; --k) {
      const char* statuses[] = {"delivered", "read", "queued", "failed"};
      desk.add_message(lead, {{"direction", pick(3) == 0 ? "in" : "out"},
                              {"status", pick(6) == 0 ? "queued" : statuses[pick(2)]},
                              {"created_at", instant(kHoursAgo[pick(13)])}});
    }
    for (int k = pick(4); k > 0; --k)
      must(db::insert_row(*desk.conn, "automation_runs",
                          Json{{"automation_id", 1 + pick(2)},
                               {"lead_id", lead},
                               {"status", "done"},
                               {"steps", Json::array()},
                               {"started_at", instant(kHoursAgo[pick(13)])}}));
    for (int k = pick(3); k > 0; --k)
      must(db::insert_row(*desk.conn, "tasks",
                          Json{{"lead_id", pick(8) == 0 ? Json(nullptr) : Json(lead)},
                               {"assignee_id", 2},
                               {"title", "Call"},
                               {"due_at", instant(kHoursAgo[pick(13)] - 24)},
                               {"done_at", pick(4) == 0 ? Json(kNow) : Json(nullptr)},
                               {"created_at", kNow}}));
  }

  Json read(std::string_view sql, const db::Values& values) {
    return must(db::query_json_with(*desk.conn, sql, values));
  }
};

TEST_F(TimedReads, NoReplyAndOverdueFindWhatThePlainReadsFind) {
  for (int i = 0; i < 400; ++i) add_random_lead();
  struct Case {
    const char* name;
    int from_hours_ago;
    int to_hours_ago;
    std::int64_t automation;
    std::int64_t cap;
  };
  const Case cases[] = {
      {"defaults, one pass", 336, 72, 1, 25},
      {"defaults, every match", 336, 72, 1, 100000},
      {"another automation", 336, 72, 2, 100000},
      {"a short wait", 336, 1, 1, 100000},
      {"no wait at all", 336, 0, 1, 100000},
      {"a cap of one", 336, 2, 2, 1},
      {"the wait beyond the look-back", 336, 400, 1, 100000},
  };
  std::size_t no_reply_found = 0;
  std::size_t overdue_found = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Values values{instant(c.from_hours_ago), instant(c.to_hours_ago), c.automation, instant(24), c.cap};
    const Json no_reply = read(flow::NO_REPLY_LEADS, values);
    EXPECT_EQ(no_reply, read(kPlainNoReply, values));
    const Json overdue = read(flow::TASK_OVERDUE_LEADS, values);
    EXPECT_EQ(overdue, read(kPlainTaskOverdue, values));
    no_reply_found += no_reply.size();
    overdue_found += overdue.size();
  }
  // The desk is a fair test only when both reads find leads as well as refuse them.
  EXPECT_GT(no_reply_found, 20u);
  EXPECT_GT(overdue_found, 20u);
}

// Two messages of one lead made in the same second: the higher id is the latest.
TEST_F(TimedReads, ASecondSharedByTwoMessagesGoesToTheHigherId) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool taken;
  };
  const Case cases[] = {
      {"an answer written after the message", "out", "in", false},
      {"a message written after the answer", "in", "out", true},
      {"two messages", "out", "out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn, "DELETE FROM leads; DELETE FROM messages;"));
    const std::int64_t lead = desk.add_lead("Same Second");
    desk.add_message(lead, {{"direction", c.first}, {"created_at", instant(80)}});
    desk.add_message(lead, {{"direction", c.second}, {"created_at", instant(80)}});
    const db::Values values{instant(336), instant(72), 1, instant(24), 25};
    const Json found = read(flow::NO_REPLY_LEADS, values);
    EXPECT_EQ(found, read(kPlainNoReply, values));
    EXPECT_EQ(found, c.taken ? Json::parse("[{\"id\":" + std::to_string(lead) + "}]") : Json::array());
  }
}

}  // namespace
