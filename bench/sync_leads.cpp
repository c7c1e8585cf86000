// Times the registration of new leads at the centre inside the engine: 1,000
// new leads (one outbox row each) pushed run after run to a fake centre on
// loopback, as the sync thread does: one intake request a lead, then the
// leads' extras as desk records, 100 a request. Prints the leads per second
// and how long another thread waited for the database lock meanwhile (a probe
// takes it every millisecond), beside the same probe with nothing pushed.
//
//   cmake --build build --target sync_leads_bench
//   build/sync_leads_bench [--leads 1000]
//
// The workspace is a new file in a temporary folder, with the engine's schema
// and triggers and a catalogue the centre knows; the fake centre takes every lead.
#include <cstdio>
#include <string>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "linked_workspace.hpp"
#include "lock_probe.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/fake_centre_leads.hpp"
#include "sync/outbox.hpp"
#include "sync/sync.hpp"

namespace {

using bench::must;

int leads_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--leads") return std::atoi(argv[i + 1]);
  return 1000;
}

constexpr std::string_view kCatalogue = R"sql(
  INSERT INTO stages (id, key, name, position, kind, external_id) VALUES
    (1, 'new', 'New', 10, 'open', '11'), (2, 'trial', 'Trial', 20, 'open', '12'),
    (3, 'won', 'Enrolled', 30, 'won', '13');
  INSERT INTO sources (id, key, name, external_id) VALUES (1, 'instagram', 'Instagram', '31'), (2, 'other', 'Other', '39');
  INSERT INTO courses (id, name) VALUES (1, 'IELTS');)sql";

// A new lead as a person enters it; every tenth one is already enrolled, so
// its push also moves it on at the centre after the intake.
constexpr std::string_view kNewLead = R"sql(
  INSERT INTO leads (full_name, phone, contact_kind, student_name, stage_id, source_id, owner_id, course_id, note,
                     tags_json, created_at, updated_at, stage_changed_at)
  VALUES (?1, ?2, 'parent', ?3, ?4, 1, 1, 1, 'Asked about the evening group.', '["ielts"]', 'x', 'x', 'x'))sql";

void fill(db::Connection& conn, int leads) {
  must(db::execute_batch(conn, kCatalogue));
  must(db::execute_sql(conn, "DELETE FROM sync_outbox"));  // the catalogue is the centre's already
  must(db::save_setting(conn, "centre_branch", 3));
  must(db::execute_batch(conn, "BEGIN"));
  for (int i = 0; i < leads; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "90%07d", i);
    must(db::execute_sql(conn, kNewLead,
                         {"Parent " + std::to_string(i), std::string(phone),
                          "Student " + std::to_string(i) + " Karimov", i % 10 == 0 ? 3 : 1}));
  }
  must(db::execute_batch(conn, "COMMIT"));
}

std::int64_t queued(db::App& app) {
  auto held = app.db.lock();
  return must(db::query_i64(**held, "SELECT COUNT(*) FROM sync_outbox"));
}

std::size_t transitions(const fake_centre::FakeCentre& centre) {
  const auto requests = centre.requests();
  return static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [](const auto& request) { return request.path.ends_with("/transition/"); }));
}

}  // namespace

int main(int argc, char** argv) {
  const int leads = leads_argument(argc, argv);
  fake_centre::FakeCentre centre;
  auto auth = fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  auth->live_keys["key-1"] = "admin";
  auto desk = fake_centre::add_desk_endpoints(centre);
  auto registered = fake_centre::add_lead_endpoints(centre);

  auto workspace = bench::linked_workspace("crm-leads-bench", centre.base_url(),
                                           [leads](db::Connection& conn) { fill(conn, leads); });
  db::App& app = workspace.app();

  bench::LockProbe idle(app);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bench::print_waits("lock waits, nothing pushed", idle.stop());

  bench::LockProbe busy(app);
  const auto started = bench::Clock::now();
  std::vector<double> run_ms;
  while (queued(app) > 0) {
    const auto run_started = bench::Clock::now();
    const auto pushed = crm_sync::push_outbox(app);
    run_ms.push_back(bench::ms_since(run_started));
    if (!pushed.ok()) {
      std::fprintf(stderr, "push failed: %s\n", pushed.error().printed().c_str());
      return 1;
    }
  }
  const double elapsed = bench::ms_since(started);
  bench::print_waits("lock waits while pushing", busy.stop());
  std::sort(run_ms.begin(), run_ms.end());
  std::printf(
      "%d leads in %.0f ms: %.0f leads/s; %zu runs (median %.1f ms, longest %.1f ms); %zu intakes, %zu "
      "transitions, %zu extras stored, %zu leads at the centre\n",
      leads, elapsed, leads / (elapsed / 1000), run_ms.size(), run_ms[run_ms.size() / 2], run_ms.back(),
      centre.requests_to("POST", "/crm/admissions/intake/").size(), transitions(centre), desk->stored().size(),
      registered->leads.size());
  return 0;
}
