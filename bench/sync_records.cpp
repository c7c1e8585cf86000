// Times the push of a linked desk's own records inside the engine: 10,000 new
// message templates (one outbox row each) pushed run after run to a fake centre
// on loopback, 300 rows a run and 100 records a request, as the sync thread
// does. Prints the rows per second and how long another thread waited for the
// database lock meanwhile (a probe takes it every millisecond), beside the
// same probe with nothing being pushed.
//
//   cmake --build build --target sync_records_bench
//   build/sync_records_bench [--records 10000]
//
// The workspace is a new file in a temporary folder, with the engine's schema
// and triggers; the fake centre takes every record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "linked_workspace.hpp"
#include "lock_probe.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_desk.hpp"
#include "sync/outbox.hpp"
#include "sync/sync.hpp"

namespace {

using bench::Clock;
using bench::LockProbe;
using bench::ms_since;
using bench::must;
using bench::print_waits;

int records_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--records") return std::atoi(argv[i + 1]);
  return 10000;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = records_argument(argc, argv);
  fake_centre::FakeCentre centre;
  auto auth = fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  auth->live_keys["key-1"] = "admin";
  auto desk = fake_centre::add_desk_endpoints(centre);

  auto workspace = bench::linked_workspace("crm-sync-bench", centre.base_url(), [records](db::Connection& conn) {
    must(db::execute_batch(conn, "BEGIN"));
    for (int i = 0; i < records; ++i)
      must(db::execute_sql(conn,
                           "INSERT INTO templates (name, channel, category, body, updated_at) VALUES (?1, 'sms', "
                           "'follow_up', 'Assalomu alaykum, {name}! Trial lesson on Saturday at 10:00.', 'T')",
                           {"Template " + std::to_string(i)}));
    must(db::execute_batch(conn, "COMMIT"));
  });
  db::App& app = workspace.app();

  LockProbe idle(app);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  print_waits("lock waits, nothing pushed", idle.stop());

  LockProbe busy(app);
  const auto started = Clock::now();
  int runs = 0;
  std::vector<double> run_ms;
  for (;;) {
    std::int64_t left = 0;
    {
      auto held = app.db.lock();
      left = must(db::query_i64(**held, "SELECT COUNT(*) FROM sync_outbox"));
    }
    if (left == 0) break;
    const auto run_started = Clock::now();
    const auto pushed = crm_sync::push_outbox(app);
    run_ms.push_back(ms_since(run_started));
    if (!pushed.ok()) {
      std::fprintf(stderr, "push failed: %s\n", pushed.error().printed().c_str());
      return 1;
    }
    ++runs;
  }
  const double elapsed = ms_since(started);
  print_waits("lock waits while pushing", busy.stop());
  std::sort(run_ms.begin(), run_ms.end());
  std::printf(
      "%d records in %.0f ms: %.0f rows/s; %d runs (median %.1f ms, longest %.1f ms), %zu requests, %zu stored\n",
      records, elapsed, records / (elapsed / 1000), runs, run_ms[run_ms.size() / 2], run_ms.back(),
      centre.requests_to("POST", "/desk/records/").size(), desk->stored().size());
  return 0;
}
