// Times the once-a-second flow pass inside the engine: how long one pass holds
// the database lock with nothing due, and while queued messages are sent and
// delivered, beside the raw SQLite time of the statements an idle pass runs.
//
//   cmake --build build --target tick_pass_bench
//   build/tick_pass_bench --dir /tmp/crm-big [--passes 2000] [--queued 300]
//
// It works on a copy of the workspace's crm.db (the pass sends messages), opened
// and migrated as the program opens it. The idle passes run back to back; the
// clean-up of finished jobs, which runs every 20 seconds, is timed apart.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "flow/flow.hpp"
#include "lib/domains.hpp"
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
  for (auto step : {db::execute_batch(*conn, db::workspace_schema()), db::migrate_schema(*conn, &crm_sync::install)})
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

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argument(argc, argv, "--dir", "");
  const int passes = std::stoi(argument(argc, argv, "--passes", "2000"));
  const int queued = std::stoi(argument(argc, argv, "--queued", "300"));
  if (dir.empty()) {
    std::fprintf(stderr, "usage: tick_pass_bench --dir WORKSPACE [--passes N] [--queued N]\n");
    return 2;
  }
  const auto copy = std::filesystem::temp_directory_path() / ("crm-tick-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(copy);
  const std::string path = (copy / "crm.db").string();
  std::filesystem::copy_file(std::filesystem::path(dir) / "crm.db", path);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("load %.1f\n", load[0]);
  lib::connect_domains();
  std::unique_ptr<db::Connection> owned;
  db::Connection& conn = must_open(owned, path);

  // The first pass cleans up finished jobs; the next one is 20 s away.
  auto start = Clock::now();
  (void)flow::flow_tick(conn);
  std::printf("first pass (with the clean-up of finished jobs): %.3f ms\n", ms_since(start));
  std::vector<double> idle;
  for (int i = 0; i < passes; ++i) {
    start = Clock::now();
    (void)flow::flow_tick(conn);
    idle.push_back(ms_since(start));
  }
  print("engine: a pass with nothing due", figures(idle), idle.size());
  const auto raw = raw_idle_pass(path, passes);
  print("raw SQLite: the statements of a pass with nothing due", figures(raw), raw.size());

  queue_messages(conn, queued);
  std::vector<double> busy;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    start = Clock::now();
    (void)flow::flow_tick(conn);
    busy.push_back(ms_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string what = "engine: passes while " + std::to_string(queued) + " messages go out (4 s)";
  print(what.c_str(), figures(busy), busy.size());
  const auto left = db::query_i64(conn, "SELECT COUNT(*) FROM messages WHERE body = 'Bench' AND status = 'queued'");
  std::printf("still queued afterwards: %lld\n", static_cast<long long>(left.ok() ? left.value() : -1));
  owned.reset();
  std::filesystem::remove_all(copy);
  return 0;
}
