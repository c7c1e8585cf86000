// A request past a bound of how many of a kind the desk keeps is refused by
// the router before it takes the database lock: while another holder keeps
// the lock, the refusal comes at once and names the kind and its bound, or,
// to a caller who may not add that kind at all, says so.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/reader_pool.hpp"
#include "lib/router.hpp"
#include "support/disk_workspace.hpp"
#include "support/statement_plans.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

// A desk already at its bounds: 100 templates, 50 scripts, 500 users (the
// second an agent), and one family holding 5000 messages, 2000 notes and
// 2000 calls, the first of them with 500 lines said.
constexpr std::string_view kFullDesk = R"sql(
  INSERT INTO users (username, password_hash, full_name, role, created_at)
    VALUES ('director', 'x', 'Director', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10);
  INSERT INTO leads (full_name, phone, stage_id, consent_sms, created_at, updated_at, stage_changed_at)
    VALUES ('Aziza', '+998 90 123 45 67', 1, 1, 'x', 'x', 'x');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
  INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
    SELECT 1, 'sms', 'out', 'Hi', 'delivered', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO activities (lead_id, kind, title, body, created_at) SELECT 1, 'note', 'Note', 'n', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO calls (lead_id, user_id, started_at, outcome) SELECT 1, 2, 'x', 'busy' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
  UPDATE calls SET transcript_json = (SELECT json_group_array(json_object('at', i, 'who', 'agent', 'text', 'x'))
    FROM n) WHERE id = 1;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
  INSERT INTO templates (name, channel, body, updated_at) SELECT 'T' || i, 'sms', 'Hi', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
  INSERT INTO users (username, password_hash, full_name, created_at) SELECT 'u' || i, 'x', 'U', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
  INSERT INTO scripts (name, updated_at) SELECT 'S' || i, 'x' FROM n;)sql";

constexpr const char* kLeadershipOnly = "forbidden: Only the centre's leadership can do this.";

TEST(RouterRoom, RefusesPastABoundWithoutTakingTheLock) {
  const auto folder = test::disk_workspace("router-room", kFullDesk, {{"tok", 1}, {"agent-tok", 2}});
  auto app = std::make_shared<db::App>(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
  const Json new_user = {{"user", {{"username", "newcomer"}, {"full_name", "N"}, {"password", "secret-1"}}}};
  const Json new_script = {{"script", {{"name", "One more"}}}};
  const Json new_template = {{"template", {{"name", "One more"}, {"channel", "sms"}, {"body", "Hi"}}}};
  const struct {
    const char* op;
    const char* token;
    Json args;
    const char* expect;
  } cases[] = {
      {"templates.save", "tok", new_template,
       "invalid: There can be at most 100 templates. Delete one that is no longer needed first."},
      {"templates.save", "agent-tok", new_template,
       "invalid: There can be at most 100 templates. Delete one that is no longer needed first."},
      {"users.save", "tok", new_user,
       "invalid: There can be at most 500 active users. Remove one who no longer works here first."},
      {"users.save", "agent-tok", new_user, kLeadershipOnly},
      {"scripts.save", "tok", new_script,
       "invalid: There can be at most 50 scripts. Delete one that is no longer needed first."},
      {"scripts.save", "agent-tok", new_script, kLeadershipOnly},
      {"messages.send",
       "agent-tok",
       {{"lead_id", 1}, {"channel", "sms"}, {"body", "Hello"}},
       "invalid: One lead can hold at most 5000 messages."},
      {"leads.note", "agent-tok", {{"id", 1}, {"body", "Called"}}, "invalid: One lead can hold at most 2000 notes."},
      {"calls.start", "agent-tok", {{"lead_id", 1}}, "invalid: One lead can hold at most 2000 calls."},
      {"calls.objection",
       "agent-tok",
       {{"id", 1}, {"objection_id", "o1"}},
       "invalid: One call can hold at most 500 transcript lines."},
  };
  auto held = app->db.lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " as " + c.token);
    const auto answer = test::answer_while_held(held, [&] { return lib::dispatch_op(app, c.op, c.args, c.token); });
    if (!answer) {
      ADD_FAILURE() << "the refusal waited for the database lock";
      return;
    }
    EXPECT_EQ(test::error_of(*answer), c.expect);
  }
  held.unlock();
  // A caller who is not signed in is told so, as before, whatever is kept.
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.note", {{"id", 1}, {"body", "x"}}, "nobody")),
            "unauthorized: Sign in to continue.");
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM templates"), 100);
}

// A family with a little history, and a note's and a follow-up's room.
constexpr std::string_view kRoomyDesk = R"sql(
  INSERT INTO users (username, password_hash, full_name, role, created_at)
    VALUES ('director', 'x', 'Director', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10);
  INSERT INTO leads (full_name, phone, stage_id, consent_sms, created_at, updated_at, stage_changed_at)
    VALUES ('Aziza', '+998 90 123 45 67', 1, 1, 'x', 'x', 'x');
  INSERT INTO activities (lead_id, kind, title, body, created_at) VALUES (1, 'note', 'Note', 'n', 'x');)sql";

// How many of `texts` read a caller's session.
long session_reads(const std::vector<std::string>& texts) {
  return std::ranges::count_if(texts, [](const std::string& text) { return text.find("FROM sessions") != text.npos; });
}

// A write with room in its kind reads its caller's session once, under the
// lock: the count beside the lock needs the session only to refuse.
TEST(RouterRoom, AWriteWithRoomReadsItsSessionOnce) {
  const auto folder = test::disk_workspace("router-room-once", kRoomyDesk, {{"tok", 1}});
  auto app = std::make_shared<db::App>(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
  // The reader the count beside the lock takes is the one given back last.
  std::unique_ptr<db::Connection> reader = test::must(app->readers->take());
  const db::Connection* traced_reader = reader.get();
  std::optional<test::StatementTrace> beside(std::in_place, *reader);
  app->readers->give_back(std::move(reader));
  std::optional<test::StatementTrace> under;
  {
    auto conn = app->db.lock();
    under.emplace(**conn);
  }
  const struct {
    const char* op;
    Json args;
  } cases[] = {
      {"leads.note", {{"id", 1}, {"body", "Called"}}},
      {"tasks.create", {{"task", {{"lead_id", 1}, {"title", "Call back"}}}}},
      {"templates.save", {{"template", {{"name", "Welcome"}, {"channel", "sms"}, {"body", "Hi"}}}}},
      {"catalog.save_course", {{"course", {{"name", "IELTS"}}}}},
  };
  long reads_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_TRUE(lib::dispatch_op(app, c.op, c.args, "tok").ok());
    const long reads = session_reads(beside->texts()) + session_reads(under->texts());
    EXPECT_EQ(reads - reads_before, 1);
    reads_before = reads;
  }
  std::unique_ptr<db::Connection> again = test::must(app->readers->take());
  EXPECT_EQ(again.get(), traced_reader) << "the count beside the lock read on another reader";
  EXPECT_GT(beside->texts().size(), 0u);
  beside.reset();
  under.reset();
  app->readers->give_back(std::move(again));
}

}  // namespace
