// Moving or assigning many leads at once through the router: the change takes
// the database lock a slice of leads at a time, each slice whole.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/leads.hpp"
#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "lib/router.hpp"
#include "support/disk_workspace.hpp"
#include "support/process.hpp"
#include "support/signed_in_desk.hpp"
#include "support/wait.hpp"
#include "support/workspace_log.hpp"

namespace {

using db::Json;

constexpr int kLeads = 3000;

// Two active people (1 signs in as "tok") and one who left (3), two stages,
// and kLeads new leads without an owner.
constexpr std::string_view kDeskRows = R"sql(
  INSERT INTO users (username, password_hash, full_name, created_at, active) VALUES
    ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1), ('vali', 'x', 'Vali', '2026-01-01T00:00:00Z', 1),
    ('gone', 'x', 'Gone', '2026-01-01T00:00:00Z', 0);
  INSERT INTO stages (key, name, position, kind, probability) VALUES
    ('new', 'New', 0, 'open', 10), ('contacted', 'Contacted', 1, 'open', 30);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
  INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at)
    SELECT 'Lead ' || i, '+99890' || (1000000 + i), 1, '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z',
           '2026-01-02T00:00:00Z' FROM n;)sql";

std::shared_ptr<db::App> desk_with_leads() { return test::signed_in_desk(kDeskRows, {{"tok", 1}}); }

Json first_leads(int count) {
  Json ids = Json::array();
  for (int id = 1; id <= count; ++id) ids.push_back(id);
  return ids;
}

Json every_lead() { return first_leads(kLeads); }

std::int64_t count_of(db::Connection& conn, const std::string& sql) { return test::must(db::query_i64(conn, sql)); }

struct BulkCase {
  const char* op;
  Json args;
  const char* changed_leads;  // the leads the change has reached
  const char* kind;           // their timeline entries
};

const BulkCase kBulkCases[] = {
    {"leads.assign",
     {{"ids", every_lead()}, {"owner_id", 2}},
     "SELECT COUNT(*) FROM leads WHERE owner_id = 2",
     "owner"},
    {"leads.bulk_move",
     {{"ids", every_lead()}, {"stage_key", "contacted"}},
     "SELECT COUNT(*) FROM leads WHERE stage_id = 2",
     "stage"},
};

// Another window gets the lock while the change runs and sees it part done,
// every lead reached so far whole (its timeline entry and its event beside
// it). It deletes the last lead then: the change skips it, goes on with the
// rest and says so.
TEST(BulkChange, OthersGetInBetweenSlicesAndALeadDeletedMeanwhileIsSkipped) {
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.op);
    auto app = desk_with_leads();
    std::atomic<bool> finished = false;
    Json reply;
    std::thread change([&] {
      reply = test::must(lib::dispatch_op(app, c.op, c.args, std::string("tok")));
      finished = true;
    });
    bool deleted = false;
    while (!finished) {
      test::let_waiting_holders_in(app->db, finished);
      auto conn = app->db.lock();
      const std::int64_t reached = count_of(**conn, c.changed_leads);
      EXPECT_EQ(count_of(**conn, std::string("SELECT COUNT(*) FROM activities WHERE kind = '") + c.kind + "'"),
                reached);
      EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"), reached);
      if (deleted || reached == 0 || reached >= kLeads) continue;
      test::must(db::execute_sql(**conn, "DELETE FROM leads WHERE id = ?1", {kLeads}));
      deleted = true;
    }
    change.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(reply, (Json{{"changed", kLeads - 1}, {"skipped", 1}}));
    auto conn = app->db.lock();
    EXPECT_EQ(count_of(**conn, c.changed_leads), kLeads - 1);
    EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"), kLeads - 1);
    // The change wrote with a larger page cache and gave it back when done.
    EXPECT_EQ(count_of(**conn, "PRAGMA cache_size"), -db::kPageCacheKiB);
  }
}

// The leads each slice of a change changed, by whether another window waited
// for the lock as the slice ended, and how often that window got the lock
// after another slice, with the change part done.
struct Slices {
  std::vector<std::int64_t> watched;
  std::vector<std::int64_t> alone;
  int window_got_in_midway = 0;
};

enum class Window { never_asks, keeps_asking };

// A change of every lead on a fresh desk whose slices are over at once but may
// run on for an hour: only a window waiting for the lock can end one, so what
// the slices do depends on the window alone, not on the machine's speed.
Slices change_beside(const BulkCase& c, Window window) {
  auto app = desk_with_leads();
  app->parts.get<core::WriteSliceLengths>() = {std::chrono::seconds(0), std::chrono::hours(1)};
  db::Connection* conn = app->db.lock()->get();
  Slices slices;
  std::int64_t reached_before = 0;
  const std::string by_change = std::string(" ms by ") + c.op;
  // Runs on the change's thread as each of its holds ends, the lock still held.
  db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) {
    if (!line.ends_with(by_change)) return;
    const std::int64_t reached = count_of(*conn, c.changed_leads);
    if (reached > reached_before)
      (app->db.others_waiting() ? slices.watched : slices.alone).push_back(reached - reached_before);
    reached_before = reached;
  });
  std::atomic<bool> finished = false;
  std::thread change([&] {
    EXPECT_EQ(test::must(lib::dispatch_op(app, c.op, c.args, std::string("tok"))), (Json{{"changed", kLeads}}));
    finished = true;
  });
  // Twenty times in between two slices is enough to show the slices end for
  // the window; the change then finishes in one slice of its own.
  constexpr int kTimesIn = 20;
  std::int64_t seen = 0;
  while (window == Window::keeps_asking && !finished && slices.window_got_in_midway < kTimesIn) {
    test::let_waiting_holders_in(app->db, finished);
    auto held = app->db.lock();
    const std::int64_t reached = count_of(**held, c.changed_leads);
    if (reached > seen && reached < kLeads) ++slices.window_got_in_midway;
    seen = reached;
  }
  change.join();
  db::watch_lock_holds(std::nullopt);
  return slices;
}

// With nobody else asking for the lock a slice goes on past its usual time,
// so the change takes fewer, longer holds (each writes again the pages it
// shares with the next); a window that asks for the lock ends the slice it
// waits behind, so it gets in many times before the change ends.
TEST(BulkChange, ASliceGoesOnWhileNoWindowWaitsAndEndsSoonerForOneThatDoes) {
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.op);
    const Slices alone = change_beside(c, Window::never_asks);
    EXPECT_EQ(alone.alone, (std::vector<std::int64_t>{kLeads})) << "the change ended a slice nobody waited for";
    EXPECT_TRUE(alone.watched.empty());

    const Slices watched = change_beside(c, Window::keeps_asking);
    EXPECT_GT(watched.window_got_in_midway, 1) << "the window waited for the whole change";
    EXPECT_GT(watched.watched.size(), 1u);
    // Only the last slice, which ends with the change, may end with nobody waiting.
    EXPECT_LE(watched.alone.size(), 1u);
  }
}

// A bulk move starts for each lead the automations a single move would, in
// their order; one switched off by another window while the move goes on
// runs for the leads moved before and for none after.
TEST(BulkChange, AMoveRunsTheAutomationsEnabledWhenEachLeadMoves) {
  auto app = desk_with_leads();
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, R"sql(
      INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES
        ('Switched off midway', '{"type":"stage_changed","stage_key":"contacted"}',
         '[{"type":"add_tag","tag":"first"}]', '2026-01-01T00:00:00Z'),
        ('Into another stage', '{"type":"stage_changed","stage_key":"new"}', '[]', '2026-01-01T00:00:00Z'),
        ('Any move', '{"type":"stage_changed"}', '[]', '2026-01-01T00:00:00Z'),
        ('On a new lead', '{"type":"lead_created"}', '[]', '2026-01-01T00:00:00Z');)sql"));
  }
  std::atomic<bool> finished = false;
  Json reply;
  std::thread change([&] {
    reply = test::must(lib::dispatch_op(app, "leads.bulk_move", {{"ids", every_lead()}, {"stage_key", "contacted"}},
                                        std::string("tok")));
    finished = true;
  });
  std::int64_t moved_before = -1;
  while (!finished && moved_before < 0) {
    test::let_waiting_holders_in(app->db, finished);
    auto conn = app->db.lock();
    const std::int64_t reached = count_of(**conn, "SELECT COUNT(*) FROM leads WHERE stage_id = 2");
    if (reached == 0 || reached >= kLeads) continue;
    test::must(db::execute_sql(**conn, "UPDATE automations SET enabled = 0 WHERE id = 1"));
    moved_before = reached;
  }
  change.join();
  ASSERT_GT(moved_before, 0) << "the move ended before another window got in";
  EXPECT_EQ(reply, (Json{{"changed", kLeads}}));

  auto conn = app->db.lock();
  // The leads move in the list's order: those moved before the switch-off
  // are the first ones.
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM automation_runs WHERE automation_id = 1"), moved_before);
  EXPECT_EQ(count_of(**conn, "SELECT MAX(lead_id) FROM automation_runs WHERE automation_id = 1"), moved_before);
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM leads WHERE tags_json LIKE '%first%'"), moved_before);
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM automation_runs WHERE automation_id IN (2, 4)"), 0);
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(DISTINCT lead_id) FROM automation_runs WHERE automation_id = 3"), kLeads);
  EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM automation_runs WHERE automation_id = 3"), kLeads);
  // Each lead's runs in the automations' order.
  EXPECT_EQ(count_of(**conn, R"sql(
    SELECT COUNT(*) FROM automation_runs a JOIN automation_runs b ON b.lead_id = a.lead_id
    WHERE a.automation_id = 1 AND b.automation_id = 3 AND b.id < a.id)sql"),
            0);
}

// What one hold of the lock refused, the slices refuse before any lead is
// written; with nothing in the way the reply is the plain count.
TEST(BulkChange, RefusalsComeBeforeAnyLeadIsWritten) {
  const struct {
    const char* name;
    const char* op;
    Json args;
    const char* expect;
  } cases[] = {
      {"a lead that is not there",
       "leads.assign",
       {{"ids", {1, 2, 99999}}, {"owner_id", 2}},
       "not_found: That record no longer exists."},
      {"an owner who left",
       "leads.assign",
       {{"ids", {1, 2}}, {"owner_id", 3}},
       "invalid: That person is not on the team."},
      {"an unknown stage before a missing lead",
       "leads.bulk_move",
       {{"ids", {1, 99999}}, {"stage_key", "limbo"}},
       "invalid: There is no stage `limbo`."},
      {"a missing lead before an unknown stage",
       "leads.bulk_move",
       {{"ids", {99999, 1}}, {"stage_key", "limbo"}},
       "not_found: That record no longer exists."},
  };
  auto app = desk_with_leads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, c.op, c.args, std::string("tok"))), c.expect);
    auto conn = app->db.lock();
    EXPECT_EQ(count_of(**conn, "SELECT COUNT(*) FROM activities") + count_of(**conn, "SELECT COUNT(*) FROM events"), 0);
  }
  EXPECT_EQ(
      test::must(lib::dispatch_op(app, "leads.assign", {{"ids", {1, 1, 2}}, {"owner_id", 2}}, std::string("tok"))),
      Json::parse(R"({"changed":2})"));
}

// The frames the workspace's log file holds (a header of 32 bytes, then each
// frame a header of 24 bytes and a page).
std::int64_t frames_in_file(const std::filesystem::path& folder) {
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(folder / "crm.db-wal"));
  return (bytes - 32) / (4096 + 24);
}

// A desk on disk whose log holds about `filler_mib` MiB that nothing has
// copied yet, its clock's checkpoints left off; gives the frames the log holds.
struct LoggedDesk {
  std::filesystem::path folder;
  std::shared_ptr<db::App> app;
  std::int64_t filled = 0;
};

LoggedDesk desk_with_long_log(int filler_mib) {
  LoggedDesk desk{test::disk_workspace("crm-bulk-log", kDeskRows, {{"tok", 1}})};
  desk.app = std::make_shared<db::App>(desk.folder.string(),
                                       test::must(db::open_connection((desk.folder / "crm.db").string())));
  auto conn = desk.app->db.lock();
  test::must(db::execute_batch(**conn, "CREATE TABLE filler (x)"));
  test::must(db::execute_sql(**conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
    INSERT INTO filler SELECT randomblob(1000) FROM n)sql",
                             {filler_mib * 1000}));
  // Read from the file's size: a checkpoint to count them would copy them.
  desk.filled = frames_in_file(desk.folder);
  return desk;
}

// The frames the log holds once `op` has changed every lead in `args`.
std::int64_t frames_after_change(LoggedDesk& desk, const char* op, const Json& args) {
  EXPECT_EQ(test::must(lib::dispatch_op(desk.app, op, args, std::string("tok"))),
            (Json{{"changed", args["ids"].size()}}));
  auto checkpointer = test::must(db::open_checkpointer(*desk.app));
  const std::int64_t frames = test::frames_in_log(*checkpointer);
  checkpointer.reset();
  desk.app.reset();
  std::filesystem::remove_all(desk.folder);
  return frames;
}

// A change that finds the log already long copies it beside the lock between
// its slices, and its next slice starts the log again from the top: the log
// never grows to where the clock must empty it while holding the lock.
TEST(BulkChange, ALongLogIsCopiedBetweenSlicesAndStartsAgain) {
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.op);
    LoggedDesk desk = desk_with_long_log(60);  // far past where the change copies it
    ASSERT_GT(desk.filled, 60 * 1000 / 5);
    EXPECT_LT(frames_after_change(desk, c.op, c.args), desk.filled) << "the log began again during the change";
  }
}

// Each copy ends with the disk's sync, and a change writes its log fast: a log
// well short of the upkeep's cap is left as it is, not copied twice a second.
// A third of the leads, so that what the change writes keeps it short.
TEST(BulkChange, ALogWellShortOfTheUpkeepsCapIsNotCopiedDuringTheChange) {
  for (BulkCase c : kBulkCases) {
    SCOPED_TRACE(c.op);
    c.args["ids"] = first_leads(kLeads / 3);
    LoggedDesk desk = desk_with_long_log(28);  // past where a timed copy starts, short of the cap
    ASSERT_GT(db::log_file_bytes(*desk.app), db::LogPolicy::kShortLogBytes);
    EXPECT_GT(frames_after_change(desk, c.op, c.args), desk.filled) << "the log was copied and began again";
  }
}

// The program killed while it assigns leads (once some are assigned; on a
// quick machine the assignment may have ended): each lead it reached has its
// owner, one timeline entry and one event, the others none of them.
TEST(BulkChange, AKillMidwayLeavesEveryLeadWholeOrUntouched) {
  const auto folder = test::disk_workspace("crm-bulk-kill", kDeskRows, {{"tok", 1}});
  test::Process program(test::bridge_command(CRM_BINARY), {"CORVANTIS_CRM_DIR=" + folder.string()},
                        test::temp_folder("crm-bulk-kill-out"));
  const int port = test::announced_port(program, test::kGenerousDeadline);
  ASSERT_NE(port, 0) << program.err();
  std::thread assign([port] {
    httplib::Client client{"127.0.0.1", port};
    client.set_read_timeout(std::chrono::seconds(60));
    const Json call = {{"op", "leads.assign"}, {"args", {{"ids", every_lead()}, {"owner_id", 2}}}, {"token", "tok"}};
    (void)client.Post("/call", call.dump(), "text/plain");  // cut short by the kill
  });
  const std::string reached = "SELECT COUNT(*) FROM leads WHERE owner_id = 2";
  ASSERT_TRUE(test::wait_until([&] { return test::count_in(folder, reached) > 0; })) << program.err();
  ::kill(program.pid(), SIGKILL);
  program.wait_exit(test::kGenerousDeadline);
  assign.join();

  const std::int64_t assigned = test::count_in(folder, reached);
  EXPECT_GT(assigned, 0);
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM activities WHERE kind = 'owner'"), assigned);
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"), assigned);
  EXPECT_EQ(test::count_in(folder, R"sql(
    SELECT COUNT(*) FROM leads l WHERE (l.owner_id IS 2) <>
      EXISTS (SELECT 1 FROM activities a WHERE a.lead_id = l.id AND a.kind = 'owner'))sql"),
            0);
}

}  // namespace
