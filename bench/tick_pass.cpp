// Times the once-a-second flow pass inside the engine: how long one pass holds
// the database lock with nothing due, and while queued messages are sent and
// delivered, beside the raw SQLite time of the statements an idle pass runs;
// then the clock's automations (the seven of the workspace, all switched on)
// while they work through the leads they find and once nothing is due, with
// the other three clock triggers switched on too; then a pass while a campaign
// to 10,000 families goes out.
//
//   cmake --build build --target tick_pass_bench
//   build/tick_pass_bench --dir /tmp/crm-big [--passes 2000] [--queued 300] [--campaign-seconds 20]
//                         [--campaign-families 10000] [--only-campaign | --only-automations]
//
// It works on a copy of the workspace's crm.db (the pass sends messages), opened
// and migrated as the program opens it. The idle passes run back to back; the
// clean-up of finished jobs, which runs every 20 seconds, is timed apart. The
// first round switches the clock's automations off, as a desk without them.
// Each pass reads ahead on a second connection first, as the tick thread does,
// so the figures are the time the locked pass holds the lock; the read-ahead's
// own time is printed beside them.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "flow/automations.hpp"
#include "flow/flow.hpp"
#include "lib/domains.hpp"
#include "support/temp_folder.hpp"
#include "sync/sync.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double median = 0, p99 = 0, longest = 0;
};

Figures figures(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
          samples.back()};
}

void print(const char* what, const Figures& f, std::size_t n) {
  std::printf("%-58s median %.3f ms, p99 %.3f ms, longest %.3f ms (%zu)\n", what, f.median, f.p99, f.longest, n);
}

std::string argument(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return fallback;
}

db::Connection& must_open(std::unique_ptr<db::Connection>& conn, const std::string& path) {
  auto opened = db::open_connection(path);
  if (!opened.ok()) throw std::runtime_error(opened.error().text());
  conn = std::move(opened).value();
  for (auto step :
       {db::execute_batch(*conn, db::workspace_schema()), db::migrate_schema(*conn), crm_sync::install(*conn)})
    if (!step.ok()) throw std::runtime_error(step.error().text());
  return *conn;
}

// The statements of a pass with nothing due (a workspace not linked), prepared
// once, bound to the pass time and stepped to their end, each run timed as a
// whole: the raw floor under the engine's pass.
constexpr const char* kIdleStatements[] = {
    "SELECT active FROM sync_control WHERE id = 1",
    "SELECT EXISTS (SELECT 1 FROM messages INDEXED BY messages_queued_due "
    "WHERE direction = 'out' AND status = 'queued' AND COALESCE(send_at, '') <= ?1)",
    "SELECT EXISTS (SELECT 1 FROM jobs WHERE done = 0 AND run_at <= ?1 "
    "AND kind IN ('message_step', 'reply', 'campaign_batch') ORDER BY run_at, id LIMIT 400)",
};

std::string now_instant() {
  const std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

std::vector<double> raw_idle_pass(const std::string& path, int runs) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : kIdleStatements) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      std::printf("raw: %s: %s\n", sql, sqlite3_errmsg(handle));
      return {};
    }
    statements.push_back(stmt);
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const std::string pass_time = now_instant();
    for (sqlite3_stmt* stmt : statements) {
      if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_text(stmt, 1, pass_time.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
      }
      sqlite3_reset(stmt);
    }
    samples.push_back(ms_since(start));
  }
  for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return samples;
}

void queue_messages(db::Connection& conn, int n) {
  auto queued = db::execute_sql(conn, R"sql(
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?1)
    INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at, send_at)
    SELECT 10 + i, 2, 'sms', 'out', 'Bench', 'queued', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'),
           strftime('%Y-%m-%dT%H:%M:%SZ', 'now') FROM k)sql",
                                {n});
  if (!queued.ok()) throw std::runtime_error(queued.error().text());
}

void execute(db::Connection& conn, std::string_view sql, db::Params params = {}) {
  auto done = db::execute_sql(conn, sql, params);
  if (!done.ok()) throw std::runtime_error(done.error().text());
}

std::int64_t count(db::Connection& conn, std::string_view sql) {
  auto n = db::query_i64(conn, sql);
  if (!n.ok()) throw std::runtime_error(n.error().text());
  return n.value();
}

// The connection the tick thread reads ahead on, the lull of its clock
// automations it keeps from pass to pass, and the read-ahead times and single
// holds of the lock of the passes timed since the last `print_read_ahead`.
db::Connection* READER = nullptr;
std::optional<flow::TimedLull> TIMED_LULL;
std::vector<double> READ_AHEAD_MS;
std::vector<double> HOLD_MS;
std::vector<double> FIRST_HOLD_MS;
// The holds in which an automation made its first run of a pass, and the
// holds with any automation run, while the automation runs are watched.
bool WATCH_RUNS = false;
std::vector<double> FIRST_RUN_HOLD_MS;
std::vector<double> RUN_HOLD_MS;

// The automations that made a run since `after` (a run's id), and the latest run's id.
std::vector<std::int64_t> automations_run_since(db::Connection& conn, std::int64_t& after) {
  auto rows = db::query_json(conn, "SELECT id, automation_id FROM automation_runs WHERE id > ?1 ORDER BY id", {after});
  if (!rows.ok()) throw std::runtime_error(rows.error().text());
  std::vector<std::int64_t> automations;
  for (const auto& row : rows.value()) {
    after = row["id"].get<std::int64_t>();
    automations.push_back(row["automation_id"].get<std::int64_t>());
  }
  return automations;
}

// Files a hold that just ended under the automation figures, its runs read
// after the hold's time was taken.
void note_run_hold(db::Connection& conn, double held, std::int64_t& last_run, std::vector<std::int64_t>& ran) {
  const auto automations = automations_run_since(conn, last_run);
  if (automations.empty()) return;
  RUN_HOLD_MS.push_back(held);
  bool first = false;
  for (const std::int64_t automation : automations) {
    if (std::find(ran.begin(), ran.end(), automation) != ran.end()) continue;
    ran.push_back(automation);
    first = true;
  }
  if (first) FIRST_RUN_HOLD_MS.push_back(held);
}

// One pass as the tick thread runs it: the read ahead without the lock, then
// the pass that holds it, giving it up between automation runs as the tick
// does (here to nobody). Gives the locked pass's time, its breaks left out.
double timed_pass(db::Connection& conn) {
  auto start = Clock::now();
  auto ahead = flow::read_ahead(*READER, flow::CutShortRuns::finished, &TIMED_LULL);
  READ_AHEAD_MS.push_back(ms_since(start));
  std::int64_t last_run = 0;
  if (WATCH_RUNS) automations_run_since(conn, last_run);
  std::vector<std::int64_t> ran;
  double locked = 0;
  auto hold_start = Clock::now();
  const auto hold_ended = [&] {
    HOLD_MS.push_back(ms_since(hold_start));
    locked += HOLD_MS.back();
    if (WATCH_RUNS) note_run_hold(conn, HOLD_MS.back(), last_run, ran);
  };
  const flow::LockBreak pause = [&]() -> db::Connection* {
    if (locked == 0) FIRST_HOLD_MS.push_back(ms_since(hold_start));
    hold_ended();
    hold_start = Clock::now();
    return &conn;
  };
  (void)flow::flow_tick(conn, ahead.ok() ? ahead.value() : flow::ReadAhead{}, pause);
  hold_ended();
  return locked;
}

void print_read_ahead() {
  print("  their read ahead, without the lock", figures(READ_AHEAD_MS), READ_AHEAD_MS.size());
  print("  their single holds of the lock", figures(HOLD_MS), HOLD_MS.size());
  if (!FIRST_HOLD_MS.empty())
    print("  of them the first of a pass (due jobs, first run)", figures(FIRST_HOLD_MS), FIRST_HOLD_MS.size());
  if (!RUN_HOLD_MS.empty()) {
    print("  of them those with an automation run", figures(RUN_HOLD_MS), RUN_HOLD_MS.size());
    print("  of them each automation's first run in a pass", figures(FIRST_RUN_HOLD_MS), FIRST_RUN_HOLD_MS.size());
  }
  FIRST_HOLD_MS.clear();
  RUN_HOLD_MS.clear();
  FIRST_RUN_HOLD_MS.clear();
  READ_AHEAD_MS.clear();
  HOLD_MS.clear();
}

// `n` passes back to back, each timed whole.
std::vector<double> passes_back_to_back(db::Connection& conn, int n) {
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) samples.push_back(timed_pass(conn));
  return samples;
}

// Passes 50 ms apart for `seconds`, as the tick would run them with its due work.
std::vector<double> passes_for(db::Connection& conn, int seconds) {
  std::vector<double> samples;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    samples.push_back(timed_pass(conn));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return samples;
}

std::int64_t no_reply_automation(db::Connection& conn) {
  return count(conn, "SELECT id FROM automations WHERE json_extract(trigger_json, '$.type') = 'no_reply' LIMIT 1");
}

// Two runs of the no-reply automation on every lead it would take now, as on a
// desk that has worked through its backlog: a pass then finds nothing to do.
void mark_no_reply_handled(db::Connection& conn) {
  const std::int64_t automation = no_reply_automation(conn);
  auto leads = db::query_json(
      conn, flow::NO_REPLY_LEADS,
      {db::days_ago(14), db::seconds_from_now(-72 * 3600), automation, db::days_ago(1), std::int64_t{1'000'000}});
  if (!leads.ok()) throw std::runtime_error(leads.error().text());
  for (const auto& row : leads.value())
    for (int k = 0; k < 2; ++k)
      execute(conn,
              "INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) "
              "VALUES (?1, ?2, 'done', '[]', ?3)",
              {automation, row["id"].get<std::int64_t>(), db::now_iso()});
  std::printf("marked %zu leads as run twice by the no-reply automation\n", leads.value().size());
}

// The other three clock triggers, each with an action that writes little.
void add_other_timed_automations(db::Connection& conn) {
  execute(conn, R"sql(
    INSERT INTO automations (name, enabled, trigger_json, actions_json, created_at) VALUES
      ('Quiet for two weeks', 1, '{"type":"inactive","days":14}',
       '[{"type":"create_task","title":"Call {{name}}","kind":"call","due_in_hours":2}]', ?1),
      ('Overdue follow-up', 1, '{"type":"task_overdue","hours":1}',
       '[{"type":"notify","text":"{{name}}: a follow-up is late"}]', ?1),
      ('Trial tomorrow', 1, '{"type":"trial_reminder","hours":24}',
       '[{"type":"send_message","channel":"sms","template_id":2,"delay_minutes":0}]', ?1))sql",
          {db::now_iso()});
}

// The no-reply read of a pass stepped straight through SQLite, prepared once,
// with the engine's page cache size: the raw floor under the clock's pass.
std::vector<double> raw_no_reply(const std::string& path, std::int64_t automation, int runs) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(handle, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  const std::string sql(flow::NO_REPLY_LEADS);
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::printf("raw: %s\n", sqlite3_errmsg(handle));
    sqlite3_close(handle);
    return {};
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const std::string texts[] = {db::days_ago(14), db::seconds_from_now(-72 * 3600), db::days_ago(1)};
    sqlite3_bind_text(stmt, 1, texts[0].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, texts[1].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, automation);
    sqlite3_bind_text(stmt, 4, texts[2].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 5, 25);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt);
    samples.push_back(ms_since(start));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return samples;
}

void time_clock_automations(db::Connection& conn, const std::string& path, int passes) {
  execute(conn, "UPDATE automations SET enabled = 1");
  const std::int64_t before = count(conn, "SELECT COUNT(*) FROM automation_runs");
  WATCH_RUNS = true;
  print("engine: passes, the seven automations, with leads to run", figures(passes_back_to_back(conn, 40)), 40);
  WATCH_RUNS = false;
  print_read_ahead();
  std::printf("runs made: %lld\n",
              static_cast<long long>(count(conn, "SELECT COUNT(*) FROM automation_runs") - before));
  mark_no_reply_handled(conn);
  (void)flow::flow_tick(conn);
  print("engine: passes, the seven automations, nothing due", figures(passes_back_to_back(conn, passes)), passes);
  print_read_ahead();
  const std::int64_t no_reply = no_reply_automation(conn);
  print("raw SQLite: the no-reply read, nothing due", figures(raw_no_reply(path, no_reply, 200)), 200);
  add_other_timed_automations(conn);
  const std::int64_t with_four = count(conn, "SELECT COUNT(*) FROM automation_runs");
  WATCH_RUNS = true;
  print("engine: passes, all four clock triggers, leads to run", figures(passes_back_to_back(conn, 40)), 40);
  WATCH_RUNS = false;
  print_read_ahead();
  std::printf("runs made: %lld\n",
              static_cast<long long>(count(conn, "SELECT COUNT(*) FROM automation_runs") - with_four));
  execute(conn, "UPDATE automations SET enabled = 0");
}

// A campaign by SMS to `families` tagged families (10,000 by default), due
// now: the first pass starts it (its audience read and the first job), the
// next ones queue a batch a second and send and deliver what the batches
// queued; then the messages sent a second over those passes.
void time_campaign(db::Connection& conn, int seconds, int families) {
  execute(conn, R"sql(UPDATE leads SET tags_json = '["bench-open-day"]', consent_sms = 1, do_not_contact = 0
                      WHERE id IN (SELECT id FROM leads WHERE phone <> '' ORDER BY id LIMIT ?1))sql",
          {families});
  execute(conn, R"sql(
    INSERT INTO campaigns (name, channel, body, segment_json, status, scheduled_at, created_by, created_at)
    VALUES ('Open day', 'sms', 'Come to the open day, {{name}}!', '{"tags":["bench-open-day"]}', 'scheduled', ?1, 1, ?1))sql",
          {db::now_iso()});
  const double locked = timed_pass(conn);
  std::printf(
      "engine: the pass that starts a campaign to %d families: %.3f ms in %zu holds, longest %.3f ms "
      "(read ahead %.3f ms)\n",
      families, locked, HOLD_MS.size(), *std::max_element(HOLD_MS.begin(), HOLD_MS.end()), READ_AHEAD_MS.back());
  READ_AHEAD_MS.clear();
  HOLD_MS.clear();
  constexpr std::string_view kSent =
      "SELECT COUNT(*) FROM messages WHERE campaign_id = (SELECT MAX(id) FROM campaigns) AND status <> 'queued'";
  const std::int64_t sent_before = count(conn, kSent);
  const auto started = Clock::now();
  const auto samples = passes_for(conn, seconds);
  std::printf("messages sent a second: %.0f\n",
              static_cast<double>(count(conn, kSent) - sent_before) / (ms_since(started) / 1000));
  const std::string what = "engine: passes while it goes out (" + std::to_string(seconds) + " s)";
  print(what.c_str(), figures(samples), samples.size());
  print_read_ahead();
  std::printf("campaign messages so far: %lld\n",
              static_cast<long long>(count(conn,
                                           "SELECT COUNT(*) FROM messages WHERE campaign_id IS NOT NULL "
                                           "AND campaign_id = (SELECT MAX(id) FROM campaigns)")));
}

// The passes with nothing due, while `queued` messages go out, and with the
// clock's automations.
void time_passes(db::Connection& conn, const std::string& path, int passes, int queued) {
  // The first pass cleans up finished jobs; the next one is 20 s away.
  auto start = Clock::now();
  (void)flow::flow_tick(conn);
  std::printf("first pass (with the clean-up of finished jobs): %.3f ms\n", ms_since(start));
  READ_AHEAD_MS.clear();
  HOLD_MS.clear();
  const auto idle = passes_back_to_back(conn, passes);
  print("engine: a pass with nothing due", figures(idle), idle.size());
  print_read_ahead();
  const auto raw = raw_idle_pass(path, passes);
  print("raw SQLite: the statements of a pass with nothing due", figures(raw), raw.size());

  queue_messages(conn, queued);
  std::vector<double> busy;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    busy.push_back(timed_pass(conn));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string what = "engine: passes while " + std::to_string(queued) + " messages go out (4 s)";
  print(what.c_str(), figures(busy), busy.size());
  print_read_ahead();
  const auto left = db::query_i64(conn, "SELECT COUNT(*) FROM messages WHERE body = 'Bench' AND status = 'queued'");
  std::printf("still queued afterwards: %lld\n", static_cast<long long>(left.ok() ? left.value() : -1));
  time_clock_automations(conn, path, passes);
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argument(argc, argv, "--dir", "");
  const int passes = std::stoi(argument(argc, argv, "--passes", "2000"));
  const int queued = std::stoi(argument(argc, argv, "--queued", "300"));
  const int campaign_seconds = std::stoi(argument(argc, argv, "--campaign-seconds", "20"));
  const int campaign_families = std::stoi(argument(argc, argv, "--campaign-families", "10000"));
  if (dir.empty()) {
    std::fprintf(stderr,
                 "usage: tick_pass_bench --dir WORKSPACE [--passes N] [--queued N] [--campaign-seconds N] "
                 "[--campaign-families N] [--only-campaign | --only-automations]\n");
    return 2;
  }
  const auto copy = test::temp_folder("crm-tick-bench");
  const std::string path = (copy / "crm.db").string();
  std::filesystem::copy_file(std::filesystem::path(dir) / "crm.db", path);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("load %.1f\n", load[0]);
  lib::connect_domains();
  std::unique_ptr<db::Connection> owned;
  db::Connection& conn = must_open(owned, path);
  std::unique_ptr<db::Connection> reader;
  READER = &must_open(reader, path);
  execute(conn, "UPDATE automations SET enabled = 0");

  if (has_flag(argc, argv, "--only-automations")) {
    time_clock_automations(conn, path, passes);
  } else {
    if (!has_flag(argc, argv, "--only-campaign")) time_passes(conn, path, passes, queued);
    time_campaign(conn, campaign_seconds, campaign_families);
  }
  reader.reset();
  owned.reset();
  std::filesystem::remove_all(copy);
  return 0;
}
