// Times the desk records pull inside the engine: a fake centre on loopback
// holds 20,000 desk records of other desks (calls, a third of them with the
// centre's review, message templates and automation runs); pulls run one
// after another, as the sync thread runs them, until every record is applied.
// Prints each pull's time, the waits of a thread that takes the database lock
// every millisecond meanwhile (its longest wait is the longest hold of the
// lock, plus the machine's noise; the WAL is checkpointed beside the lock as
// the program does), and beside them the raw SQLite time of one
// page's cache writes (500 upserts in one transaction, prepared once).
//
//   cmake --build build --target desk_records_pull_bench
//   build/desk_records_pull_bench [--records 20000]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "linked_workspace.hpp"
#include "lock_probe.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_desk.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync.hpp"

namespace {

using bench::Clock;
using bench::LockProbe;
using bench::ms_since;
using bench::must;
using Json = nlohmann::json;

constexpr int kLeads = 5000;

int records_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--records") return std::atoi(argv[i + 1]);
  return 20000;
}

Json call_data(int i) {
  Json data = {{"lead", 1 + i % kLeads},
               {"user", "staff:" + std::to_string(1 + i % 7)},
               {"direction", "out"},
               {"started_at", "2026-12-01T09:00:00Z"},
               {"ended_at", "2026-12-01T09:04:00Z"},
               {"duration_sec", 240},
               {"outcome", "interested"},
               {"steps_done", {0, 1, 2}},
               {"steps_total", 5},
               {"notes", "Asked about the Saturday group and the price."},
               {"transcript", Json::array()},
               {"transcript_text", nullptr},
               {"recording_id", nullptr},
               {"server_review", nullptr}};
  if (i % 3 == 0)
    data["server_review"] = {{"summary", "Warm call; the parent wants a trial lesson."},
                             {"rubric", {{"greeting", 8}, {"needs", 7}, {"close", 6}}},
                             {"next_step", "Book the trial."}};
  return data;
}

void fill_centre(fake_centre::DeskState& desk, int records) {
  desk.put("automation", "auto-1", {{"name", "Welcome"}, {"enabled", true}, {"actions", Json::array()}});
  for (int i = 1; i < records; ++i) {
    const std::string key = "rec-" + std::to_string(i);
    if (i % 5 == 0)
      desk.put("template", key,
               {{"name", "Template " + std::to_string(i)}, {"channel", "sms"}, {"body", "Assalomu alaykum, {name}!"}});
    else if (i % 5 == 1)
      desk.put("automation_run", key, {{"automation", "auto-1"}, {"lead", 1 + i % kLeads}, {"status", "done"}});
    else
      desk.put("call", key, call_data(i));
  }
}

// One page's cache writes straight through SQLite: the raw figure beside the engine's.
double raw_page_store_ms(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  sqlite3_open((folder / "raw.db").string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE desk_cache (kind TEXT NOT NULL, key TEXT NOT NULL, "
               "data_json TEXT NOT NULL DEFAULT '{}', deleted INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL "
               "DEFAULT 0, applied INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (kind, key))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO desk_cache (kind, key, data_json, deleted, seq, applied) VALUES (?1, ?2, ?3, ?4, "
                     "?5, 0) ON CONFLICT(kind, key) DO UPDATE SET data_json = excluded.data_json, deleted = "
                     "excluded.deleted, seq = excluded.seq, applied = 0",
                     -1, &upsert, nullptr);
  std::vector<double> pages;
  for (int page = 0; page < 40; ++page) {
    const auto started = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < 500; ++i) {
      const std::string key = "rec-" + std::to_string(page * 500 + i);
      const std::string data = call_data(i).dump();
      sqlite3_bind_text(upsert, 1, "call", -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 3, data.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(upsert, 4, 0);
      sqlite3_bind_int64(upsert, 5, page * 500 + i);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    pages.push_back(ms_since(started));
  }
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  std::sort(pages.begin(), pages.end());
  return pages[pages.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int records = records_argument(argc, argv);
  fake_centre::FakeCentre centre;
  auto auth = fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  auth->live_keys["key-1"] = "admin";
  auto desk = fake_centre::add_desk_endpoints(centre);
  fill_centre(*desk, records);

  auto workspace = bench::linked_workspace("crm-desk-pull-bench", centre.base_url(), [](db::Connection& conn) {
    must(db::execute_batch(conn, "BEGIN"));
    must(db::execute_sql(conn, "INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')"));
    for (int i = 1; i <= kLeads; ++i)
      must(db::execute_sql(conn,
                           "INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at, "
                           "external_id) VALUES (?1, 1, 'x', 'x', 'x', ?2)",
                           {"Student " + std::to_string(i), std::to_string(i)}));
    must(db::execute_batch(conn, "COMMIT"));
  });
  db::App& app = workspace.app();
  const std::filesystem::path& folder = workspace.folder();

  // As in the program, a checkpointer beside the workspace's connection takes
  // the WAL's checkpoints every second, outside the database lock.
  auto checkpointer = must(db::open_checkpointer(app));
  std::atomic<bool> stop_checkpoints{false};
  std::thread checkpoints([&] {
    while (!stop_checkpoints) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (const auto turn = app.log_keeper.copy_turn(app.db)) must(turn.copy(*checkpointer));
    }
  });

  LockProbe idle(app);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bench::print_waits("lock waits, nothing pulled", idle.stop(), 200);

  LockProbe busy(app);
  const auto started = Clock::now();
  std::vector<double> pull_ms;
  for (;;) {
    const auto pull_started = Clock::now();
    const auto pulled = crm_sync::pull_desk_records(app);
    pull_ms.push_back(ms_since(pull_started));
    if (!pulled.ok()) {
      std::fprintf(stderr, "pull failed: %s\n", pulled.error().printed().c_str());
      return 1;
    }
    auto held = app.db.lock();
    if (must(db::query_i64(**held, "SELECT COUNT(*) FROM desk_cache WHERE applied = 0")) == 0) break;
  }
  const double elapsed = ms_since(started);
  bench::print_waits("lock waits while pulling", busy.stop(), 200);
  stop_checkpoints = true;
  checkpoints.join();
  std::int64_t calls = 0;
  {
    auto held = app.db.lock();
    calls = must(db::query_i64(**held, "SELECT COUNT(*) FROM calls"));
  }
  std::printf("%d records in %.0f ms over %zu pulls (first %.0f ms, longest %.0f ms), %zu requests, %lld calls\n",
              records, elapsed, pull_ms.size(), pull_ms.front(), *std::max_element(pull_ms.begin(), pull_ms.end()),
              centre.requests_to("GET", "/desk/records/").size(), static_cast<long long>(calls));
  std::printf("raw SQLite: one page of 500 cache upserts in one transaction, median %.2f ms\n",
              raw_page_store_ms(folder));
  return 0;
}
