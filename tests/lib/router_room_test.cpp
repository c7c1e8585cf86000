// A request past a bound of how many of a kind the desk keeps is refused by
// the router before it takes the database lock: while another holder keeps
// the lock, the refusal comes at once and names the kind and its bound, or,
// to a caller who may not add that kind at all, says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/reader_pool.hpp"
#include "db/room.hpp"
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

// Beside the full desk, every other kind a domain bounds at its bound too:
// 50 stages, 100 sources and 300 courses switched on, 200 campaigns and 200
// automations (the first 20 switched on for new leads, the 21st off for new
// leads too, the others off for missed calls), and
// 300 follow-ups on the family beside 2000 open ones without a lead, and 2000
// saved files still on disk (each the workspace's own file).
constexpr std::string_view kEveryKindFull = R"sql(
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
  INSERT INTO stages (key, name, position, kind) SELECT 'k' || i, 'K' || i, 100 + i, 'open' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
  INSERT INTO sources (key, name) SELECT 'k' || i, 'K' || i FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO courses (name) SELECT 'C' || i FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  INSERT INTO campaigns (name, channel, created_at) SELECT 'C' || i, 'sms', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  INSERT INTO automations (name, enabled, trigger_json, actions_json, created_at)
    SELECT 'A' || i, i <= 20, CASE WHEN i <= 21 THEN '{"type":"lead_created"}' ELSE '{"type":"missed_call"}' END,
      '[{"type":"wait"}]', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at)
    SELECT 1, 1, 't', 'x', 'x', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO tasks (assignee_id, title, due_at, created_at) SELECT 1, 't', 'x', 'x' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO saved_files (path, bytes) SELECT (SELECT file FROM pragma_database_list WHERE name = 'main'), 1 FROM n;
  )sql";

// A request adding one of the kind of a bound: its operation, a part of the
// bound's sentence that tells it from the operation's other bounds, and its
// arguments.
struct Adding {
  std::string_view op;
  std::string_view sentence_part;
  Json args;
};

std::vector<Adding> one_more_of_each() {
  return {
      {"templates.save", "templates", {{"template", {{"name", "One more"}, {"channel", "sms"}, {"body", "Hi"}}}}},
      {"scripts.save", "scripts", {{"script", {{"name", "One more"}}}}},
      {"catalog.save_stage", "stages", {{"stage", {{"name", "One more"}}}}},
      {"catalog.save_source", "sources", {{"source", {{"name", "One more"}}}}},
      {"catalog.save_course", "courses", {{"course", {{"name", "One more"}}}}},
      {"users.save", "users", {{"user", {{"username", "newcomer"}, {"full_name", "N"}, {"password", "secret-1"}}}}},
      {"leads.note", "notes", {{"id", 1}, {"body", "Called"}}},
      {"tasks.create", "follow-ups. Delete", {{"task", {{"lead_id", 1}, {"title", "Call back"}}}}},
      {"tasks.create", "without a lead", {{"task", {{"title", "Order books"}}}}},
      {"campaigns.save", "campaigns", {{"campaign", {{"name", "One more"}, {"channel", "sms"}}}}},
      {"automations.save", "automations. Delete", {{"automation", {{"name", "One more"}, {"enabled", false}}}}},
      {"automations.save",
       "for one trigger",
       {{"automation", {{"id", 22}, {"trigger", {{"type", "lead_created"}}}, {"enabled", true}}}}},
      {"automations.toggle", "for one trigger", {{"id", 21}, {"enabled", true}}},
      {"messages.send", "messages", {{"lead_id", 1}, {"channel", "sms"}, {"body", "Hello"}}},
      {"calls.start", "calls", {{"lead_id", 1}}},
      {"calls.say", "transcript", {{"id", 1}, {"step_id", "s1"}}},
      {"calls.objection", "transcript", {{"id", 1}, {"objection_id", "o1"}}},
      {"files.save", "saved files", {{"name", "report.csv"}, {"data_base64", "aGk="}}},
  };
}

// Saves go to a folder of the test's own, never a person's Downloads.
struct DownloadsIn {
  explicit DownloadsIn(const std::filesystem::path& folder) { setenv("CORVANTIS_CRM_DOWNLOADS", folder.c_str(), 1); }
  ~DownloadsIn() { unsetenv("CORVANTIS_CRM_DOWNLOADS"); }
  DownloadsIn(const DownloadsIn&) = delete;
  DownloadsIn& operator=(const DownloadsIn&) = delete;
};

// The bound's sentence as a caller at the bound hears it.
std::string refusal_of(const db::RoomBound& bound) {
  std::string sentence(bound.refusal);
  if (const auto at = sentence.find("{n}"); at != std::string::npos)
    sentence.replace(at, 3, std::to_string(bound.most));
  return "invalid: " + sentence;
}

const Adding* adding_to(const std::vector<Adding>& cases, const db::RoomBound& bound) {
  for (const Adding& c : cases)
    if (c.op == bound.op && bound.refusal.find(c.sentence_part) != std::string_view::npos) return &c;
  return nullptr;
}

// Every bound a domain hands in with its operations is counted before the
// lock: with every kind at its bound and the lock held elsewhere, one more of
// each is refused at once, with the bound's own sentence.
TEST(RouterRoom, EveryHandedInBoundRefusesBeforeTheLock) {
  const auto folder =
      test::disk_workspace("router-room-every", std::string(kFullDesk) + std::string(kEveryKindFull), {{"tok", 1}});
  auto app = std::make_shared<db::App>(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
  const DownloadsIn downloads(folder / "Downloads");
  const std::vector<Adding> cases = one_more_of_each();
  const std::vector<db::RoomBound> bounds = lib::room_bounds();
  ASSERT_FALSE(bounds.empty());
  auto held = app->db.lock();
  for (const db::RoomBound& bound : bounds) {
    SCOPED_TRACE(std::string(bound.op) + ": " + std::string(bound.refusal));
    const Adding* c = adding_to(cases, bound);
    if (!c) {
      ADD_FAILURE() << "no request here adds to this bound";
      continue;
    }
    const auto answer =
        test::answer_while_held(held, [&] { return lib::dispatch_op(app, std::string(c->op), c->args, "tok"); });
    if (!answer) {
      ADD_FAILURE() << "the refusal waited for the database lock";
      return;
    }
    EXPECT_EQ(test::error_of(*answer), refusal_of(bound));
  }
  held.unlock();
  // And no bound of these is left out of what the domains hand in.
  for (const Adding& c : cases) {
    const auto adds_to_it = [&c](const db::RoomBound& bound) { return adding_to({c}, bound) != nullptr; };
    EXPECT_TRUE(std::ranges::any_of(bounds, adds_to_it)) << c.op << " (" << c.sentence_part << ") is not handed in";
  }
}

// Each domain's table is checked whole as it is compiled; this holds the
// router to it for a table handed in without that check.
TEST(RouterRoom, EveryHandedInBoundIsWhole) {
  for (const db::RoomBound& bound : lib::room_bounds()) {
    SCOPED_TRACE(std::string(bound.op) + ": " + std::string(bound.refusal));
    EXPECT_TRUE(db::is_whole(bound));
  }
}

// A family with a little history, and a note's and a follow-up's room.
constexpr std::string_view kRoomyDesk = R"sql(
  INSERT INTO users (username, password_hash, full_name, role, created_at)
    VALUES ('director', 'x', 'Director', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10);
  INSERT INTO leads (full_name, phone, stage_id, consent_sms, created_at, updated_at, stage_changed_at)
    VALUES ('Aziza', '+998 90 123 45 67', 1, 1, 'x', 'x', 'x');
  INSERT INTO activities (lead_id, kind, title, body, created_at) VALUES (1, 'note', 'Note', 'n', 'x');)sql";

// The desk's saved files count only while they are on disk, before the lock
// as after it: once the refusal's step is taken (a saved file deleted from
// Downloads), the next save is kept.
TEST(RouterRoom, ASavedFileDeletedFromDiskFreesItsRoom) {
  const auto folder = test::disk_workspace("router-room-files", kRoomyDesk, {{"tok", 1}});
  const auto earlier = folder / "Downloads" / "earlier.csv";
  std::filesystem::create_directories(earlier.parent_path());
  std::ofstream(earlier) << "x";
  auto app = std::make_shared<db::App>(folder.string(), test::must(db::open_connection((folder / "crm.db").string())));
  {
    auto conn = app->db.lock();
    test::must(db::execute_sql(**conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
      INSERT INTO saved_files (path, bytes) SELECT ?1, 1 FROM n)sql",
                               {earlier.string()}));
  }
  const DownloadsIn downloads(folder / "Downloads");
  const Json report = {{"name", "report.csv"}, {"data_base64", "aGk="}};
  auto held = app->db.lock();
  const auto refused =
      test::answer_while_held(held, [&] { return lib::dispatch_op(app, "files.save", report, "tok"); });
  ASSERT_TRUE(refused) << "the refusal waited for the database lock";
  EXPECT_EQ(test::error_of(*refused),
            "invalid: There can be at most 2000 saved files in Downloads. Delete one that is no longer needed first.");
  held.unlock();
  std::filesystem::remove(earlier);
  const auto saved = lib::dispatch_op(app, "files.save", report, "tok");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved.value()["name"], "report.csv");
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM saved_files"), 1);
}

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
