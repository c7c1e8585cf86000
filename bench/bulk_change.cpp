// Times `leads.assign` and `leads.bulk_move` of many leads inside the engine
// beside the raw time of the very statements they ran: SQLite's own time in
// each statement the change stepped on the workspace's connection (its
// profile, taken as the statement ran), against the change's time from call
// to reply. What lies between the two is what the engine adds: reading the
// arguments, the checks, the slices' hand-overs and the copies of the log
// between them.
//
//   cmake --build build --target bulk_change_bench
//   build/bulk_change_bench --dir /tmp/crm-big [--leads 2000] [--runs 5]
//
// It works on a copy of the workspace's crm.db, opened and migrated as the
// program opens it, with no window and no clock beside it: the figures are the
// change's own. Each run assigns the leads to one agent and back, then moves
// them between the first two open stages and back, as bench/writes.py does
// through the bridge.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "lib/domains.hpp"
#include "lib/router.hpp"
#include "support/temp_folder.hpp"
#include "sync/sync.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-admin-token";
constexpr std::int64_t kFirstLead = 10'001;  // the leads bench/writes.py changes
constexpr std::int64_t kAgent = 2;
constexpr std::int64_t kOtherAgent = 3;

// SQLite's time in the statements stepped since the last reset, and how many.
struct StatementTime {
  std::int64_t nanoseconds = 0;
  std::int64_t statements = 0;
};
StatementTime g_statements;

int on_profile(unsigned, void*, void*, void* elapsed) {
  g_statements.nanoseconds += static_cast<std::int64_t>(*static_cast<sqlite3_uint64*>(elapsed));
  ++g_statements.statements;
  return 0;
}

std::string argument(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return fallback;
}

template <class T>
T must(db::Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

std::unique_ptr<db::Connection> open_as_the_program_does(const std::string& path) {
  auto conn = must(db::open_connection(path));
  must(db::execute_batch(*conn, db::workspace_schema()));
  must(db::migrate_schema(*conn));
  must(crm_sync::install(*conn));
  return conn;
}

std::vector<std::string> first_open_stages(db::Connection& conn) {
  std::vector<std::string> keys;
  must(db::for_each_row(conn, "SELECT key FROM stages WHERE kind = 'open' ORDER BY position LIMIT 2", {},
                        [&](const db::RowView& row) { keys.emplace_back(row.text(0).value_or("")); }));
  if (keys.size() < 2) throw std::runtime_error("the workspace needs two open stages");
  return keys;
}

struct Sample {
  double engine_ms = 0;
  double statements_ms = 0;
  std::int64_t statements = 0;
};

Sample run_change(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args) {
  g_statements = {};
  const auto started = Clock::now();
  must(lib::dispatch_op(app, op, args, std::string(kToken)));
  const double engine_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return {engine_ms, static_cast<double>(g_statements.nanoseconds) / 1e6, g_statements.statements};
}

void print(const std::string& op, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.engine_ms < b.engine_ms; });
  const Sample& median = samples[samples.size() / 2];
  std::printf("%-16s engine %8.1f ms  raw statements %8.1f ms (%lld)  ratio %.2f  [fastest %.1f, slowest %.1f]\n",
              op.c_str(), median.engine_ms, median.statements_ms, static_cast<long long>(median.statements),
              median.engine_ms / median.statements_ms, samples.front().engine_ms, samples.back().engine_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argument(argc, argv, "--dir", "");
  const int leads = std::stoi(argument(argc, argv, "--leads", "2000"));
  const int runs = std::stoi(argument(argc, argv, "--runs", "5"));
  if (dir.empty() || leads < 1 || runs < 1) {
    std::fprintf(stderr, "usage: bulk_change_bench --dir WORKSPACE [--leads N] [--runs N]\n");
    return 2;
  }
  const auto copy = test::temp_folder("crm-bulk-bench");
  std::filesystem::copy_file(std::filesystem::path(dir) / "crm.db", copy / "crm.db");
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("load %.1f, %d leads, %d runs\n", load[0], leads, runs);

  lib::connect_domains();
  auto app = std::make_shared<db::App>(copy.string(), open_as_the_program_does((copy / "crm.db").string()));
  std::vector<std::string> stages;
  {
    auto conn = app->db.lock();
    sqlite3_trace_v2((*conn)->handle(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
    stages = first_open_stages(**conn);
  }
  db::Json ids = db::Json::array();
  for (std::int64_t id = kFirstLead; id < kFirstLead + leads; ++id) ids.push_back(id);

  std::vector<Sample> assigns, moves;
  for (int run = 0; run < runs; ++run) {
    for (std::int64_t owner : {kOtherAgent, kAgent})
      assigns.push_back(run_change(app, "leads.assign", {{"ids", ids}, {"owner_id", owner}}));
    for (int back = 1; back >= 0; --back)
      moves.push_back(run_change(app, "leads.bulk_move", {{"ids", ids}, {"stage_key", stages[back]}}));
  }
  print("leads.assign", assigns);
  print("leads.bulk_move", moves);

  app.reset();
  std::filesystem::remove_all(copy);
  return 0;
}
