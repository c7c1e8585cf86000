// Times the follow-up push inside the engine: 1,000 new tasks on leads the
// centre already knows (one outbox row each) pushed run after run to a fake
// centre on loopback, 300 rows a run, one create request a task, as the sync
// thread does. Prints the time taken and how long another thread waited for
// the database lock meanwhile (a probe takes it every millisecond), beside the
// same probe with nothing being pushed.
//
//   cmake --build build --target sync_follow_ups_bench
//   build/sync_follow_ups_bench [--follow-ups 1000]
//
// The workspace is a new file in a temporary folder, with the engine's schema
// and triggers; the fake centre creates every follow-up.
#include <string>

#include "linked_workspace.hpp"
#include "lock_probe.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "sync/outbox.hpp"
#include "sync/sync.hpp"

namespace {

using bench::Clock;
using bench::must;

int follow_ups_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--follow-ups") return std::atoi(argv[i + 1]);
  return 1000;
}

// One lead per task, already at the centre, so every row goes straight to a create.
void fill(db::Connection& conn, int follow_ups) {
  must(db::execute_batch(conn, "BEGIN"));
  for (int i = 0; i < follow_ups; ++i) {
    must(db::execute_sql(
        conn,
        "INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at, external_id) "
        "VALUES (?1, 1, 'x', 'x', 'x', ?2)",
        {"Lead " + std::to_string(i), std::to_string(50000 + i)}));
    must(db::execute_sql(conn,
                         "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
                         "VALUES (?1, 1, 1, 'Call about the trial lesson', '2031-01-01T09:00:00Z', 'x')",
                         {db::last_insert_id(conn)}));
  }
  must(db::execute_sql(conn, "DELETE FROM sync_outbox WHERE tbl = 'leads'"));
  must(db::execute_batch(conn, "COMMIT"));
}

}  // namespace

int main(int argc, char** argv) {
  const int follow_ups = follow_ups_argument(argc, argv);
  fake_centre::FakeCentre centre;
  auto auth = fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  auth->live_keys["key-1"] = "admin";
  auto created = fake_centre::add_follow_up_endpoints(centre);

  auto workspace = bench::linked_workspace("crm-follow-up-bench", centre.base_url(),
                                           [follow_ups](db::Connection& conn) { fill(conn, follow_ups); });
  db::App& app = workspace.app();

  bench::LockProbe idle(app);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bench::print_waits("lock waits, nothing pushed", idle.stop());

  bench::LockProbe busy(app);
  const auto started = Clock::now();
  int runs = 0;
  for (;;) {
    std::int64_t left = 0;
    {
      auto held = app.db.lock();
      left = must(db::query_i64(**held, "SELECT COUNT(*) FROM sync_outbox"));
    }
    if (left == 0) break;
    const auto pushed = crm_sync::push_outbox(app);
    if (!pushed.ok()) {
      std::fprintf(stderr, "push failed: %s\n", pushed.error().printed().c_str());
      return 1;
    }
    ++runs;
  }
  const double elapsed = bench::ms_since(started);
  bench::print_waits("lock waits while pushing", busy.stop());
  std::printf("%d follow-ups in %.0f ms (%.2f ms each); %d runs, %zu created at the centre\n", follow_ups, elapsed,
              elapsed / follow_ups, runs, created->stored().size());
  return 0;
}
