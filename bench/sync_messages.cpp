// Times the messages pass of a linked desk inside the engine: 1,000 SMS queued
// for 100 families, sent to a fake centre on loopback one pass after another
// (the sync thread runs one pass a second and each pass sends one message).
// Prints how long a pass takes beside the one-second budget it has, whether
// every pass sent exactly one message, the statements a pass runs under the
// lock timed straight on the connection, and how long another thread waited
// for the database lock meanwhile (a probe takes it every millisecond).
//
//   cmake --build build --target sync_messages_bench
//   build/sync_messages_bench [--messages 1000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "flow/flow.hpp"
#include "linked_workspace.hpp"
#include "lock_probe.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_messages.hpp"
#include "sync/forward.hpp"
#include "sync/outbox.hpp"
#include "sync/sync.hpp"

namespace {

using bench::Clock;
using bench::LockProbe;
using bench::ms_since;
using bench::must;

constexpr int kFamilies = 100;
// The two statements a pass runs under the lock before it asks the centre.
constexpr const char* kDropSettledRows =
    "DELETE FROM sync_outbox WHERE tbl = 'messages' AND row_id NOT IN "
    "(SELECT id FROM messages WHERE status = 'queued' AND direction = 'out')";
constexpr const char* kDueMessage =
    "SELECT m.*, l.external_id AS lead_ext, l.student_id AS student_id, l.full_name AS lead_name, "
    "l.student_name AS learner, l.app_contact_id AS contact, o.attempts AS outbox_attempts "
    "FROM sync_outbox o JOIN messages m ON m.id = o.row_id JOIN leads l ON l.id = m.lead_id "
    "WHERE o.tbl = 'messages' AND (o.next_try_at IS NULL OR o.next_try_at <= ?1) "
    "AND (m.send_at IS NULL OR m.send_at <= ?1) ORDER BY m.send_at, m.id LIMIT 1";

int messages_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--messages") return std::atoi(argv[i + 1]);
  return 1000;
}

void print_spread(const char* what, std::vector<double> values, double limit) {
  std::sort(values.begin(), values.end());
  const auto at = [&](std::size_t permille) {
    return values[std::min(values.size() - 1, values.size() * permille / 1000)];
  };
  std::printf(
      "%s: median %.3f ms, p99 %.3f ms, longest %.3f ms, over %.0f ms: %zu (of %zu)\n", what, at(500), at(990),
      values.back(), limit,
      static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; })),
      values.size());
}

void fill_workspace(db::Connection& conn, int messages) {
  must(db::execute_batch(conn, "BEGIN"));
  for (int i = 1; i <= kFamilies; ++i)
    must(db::execute_sql(conn,
                         "INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at, "
                         "external_id) VALUES (?1, 'Family ' || ?1, 1, 'x', 'x', 'x', ?2)",
                         {i, std::to_string(5000 + i)}));
  for (int i = 0; i < messages; ++i)
    must(db::execute_sql(conn,
                         "INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at) "
                         "VALUES (?1, 1, 'sms', 'out', 'Trial lesson on Saturday at 10:00.', 'queued', ?2)",
                         {1 + i % kFamilies, db::now_iso()}));
  must(db::execute_sql(conn, "DELETE FROM sync_outbox WHERE tbl <> 'messages'"));
  must(db::execute_batch(conn, "COMMIT"));
}

// The pass's own statements, timed straight on the connection with the queue as it stands.
std::vector<double> time_statements(db::App& app, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto held = app.db.lock();
    const auto started = Clock::now();
    must(db::execute_sql(**held, kDropSettledRows));
    must(db::query_opt(**held, kDueMessage, {db::now_iso()}));
    times.push_back(ms_since(started));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = messages_argument(argc, argv);
  crm_sync::set_message_status_hook(&flow::apply_message_status);
  fake_centre::FakeCentre centre;
  auto auth = fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  auth->live_keys["key-1"] = "admin";
  auto sent = fake_centre::add_message_endpoints(centre);

  auto workspace = bench::linked_workspace("crm-messages-bench", centre.base_url(),
                                           [messages](db::Connection& conn) { fill_workspace(conn, messages); });
  db::App& app = workspace.app();

  print_spread("the pass's statements under the lock, all queued", time_statements(app, 200), 50);

  LockProbe idle(app);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  print_spread("lock waits, nothing sent", idle.stop(), 50);

  LockProbe busy(app);
  std::vector<double> pass_ms;
  int uneven = 0;
  for (int pass = 0; pass < messages; ++pass) {
    const std::size_t before = centre.requests_to("POST", "/desk/messages/").size();
    const auto started = Clock::now();
    const auto result = crm_sync::send_queued_messages(app);
    pass_ms.push_back(ms_since(started));
    if (!result.ok()) {
      std::fprintf(stderr, "pass failed: %s\n", result.error().printed().c_str());
      return 1;
    }
    if (centre.requests_to("POST", "/desk/messages/").size() != before + 1) ++uneven;
  }
  print_spread("lock waits while sending", busy.stop(), 50);
  print_spread("one pass (budget: 1,000 ms)", pass_ms, 50);
  std::int64_t left = 0;
  {
    auto held = app.db.lock();
    left = must(db::query_i64(**held, "SELECT COUNT(*) FROM messages WHERE status = 'queued'"));
  }
  std::printf("%d passes, %d sent other than one message, %lld still queued, %zu taken by the centre\n", messages,
              uneven, static_cast<long long>(left), sent->desk_messages.size());
  print_spread("the pass's statements under the lock, queue emptied", time_statements(app, 200), 50);
  return 0;
}
