// `fake-centre --port N`: the fake centre as a program, for browser tests and
// for a person trying the link on this machine. Its people:
//   director / director-pass   leadership
//   aziza / aziza-pass         an admissions agent
//   newcomer / first-time-1    must choose their own password first
// POST /fake/delay/ {"ms": N} makes every later answer wait N ms (benchmarks);
// POST /fake/script/, /fake/leads/ and /fake/lead-copy/ script a refusal, list
// a new lead and change a lead where only opening it sees (fake_centre_control.hpp).
// GET /fake/ai-jobs/ lists the questions received, with what came with them
// and when (fake_centre_ai_jobs.hpp; benchmarks).
// POST /fake/recording-results/ {item} adds a recording result; GET
// /fake/recording-uploads/ lists the recordings taken (browser tests).
// --pull-sample LEADS FOLLOW_UPS fills the CRM lists the desk pulls (benchmarks).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "support/fake_centre.hpp"
#include "support/fake_centre_ai.hpp"
#include "support/fake_centre_ai_jobs.hpp"
#include "support/fake_centre_catalog.hpp"
#include "support/fake_centre_control.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_history.hpp"
#include "support/fake_centre_leads.hpp"
#include "support/fake_centre_messages.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/fake_centre_recordings.hpp"

namespace {

std::vector<fake_centre::Account> people() {
  fake_centre::Account director{.username = "director", .password = "director-pass", .principal_id = 1};
  director.full_name = "Dilnoza Karimova";
  director.email = "director@bright.example";
  fake_centre::Account agent{.username = "aziza", .password = "aziza-pass", .principal_id = 2};
  agent.full_name = "Aziza Rahimova";
  agent.permissions = {"crm:read"};
  agent.desk_role = "agent";
  agent.title = "Admissions";
  fake_centre::Account newcomer{.username = "newcomer", .password = "first-time-1", .principal_id = 3};
  newcomer.full_name = "Jasur Tursunov";
  newcomer.must_change_password = true;
  newcomer.permissions = {"crm:read"};
  newcomer.desk_role = "agent";
  return {director, agent, newcomer};
}

// The two counts after --pull-sample, or none.
std::optional<std::pair<long, long>> pull_sample_argument(int argc, char** argv) {
  for (int i = 1; i + 2 < argc; ++i)
    if (std::string(argv[i]) == "--pull-sample") return std::make_pair(std::atol(argv[i + 1]), std::atol(argv[i + 2]));
  return std::nullopt;
}

int port_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") return std::atoi(argv[i + 1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

  fake_centre::FakeCentre centre(port_argument(argc, argv));
  fake_centre::add_auth_endpoints(centre, {}, people());
  const auto ai_jobs = fake_centre::add_ai_endpoints(centre);  // every question answered at once with a stock text
  fake_centre::add_ai_job_listing(centre, ai_jobs);
  fake_centre::add_catalog_endpoints(centre);
  fake_centre::add_desk_endpoints(centre);  // desk records and touches, all taken
  const auto follow_ups = fake_centre::add_follow_up_endpoints(centre);
  fake_centre::add_message_endpoints(centre);
  const auto leads = fake_centre::add_lead_endpoints(centre);  // intake, leads, transitions, owners and students
  const auto recordings = fake_centre::add_recording_endpoints(centre);  // uploads taken, results as added
  const auto pull_lists = fake_centre::add_pull_endpoints(centre);
  if (const auto sample = pull_sample_argument(argc, argv))
    fake_centre::fill_pull_sample(*pull_lists, sample->first, sample->second);
  // One lead, whoever asks: the lists the pulls walk hold every lead the
  // centre holds (the sample's, the ones /fake/leads/ adds, the ones a desk
  // registers), and each lead answers when a desk opens, moves or hands it on.
  {
    std::lock_guard hold(leads->mutex);
    leads->list = pull_lists;
    leads->listed_at = fake_centre::utc_now;
  }
  leads->hold_listed();
  // The histories group answers a lead's own page too: it gives the leads'.
  const auto histories = fake_centre::add_history_endpoints(centre);
  {
    std::lock_guard hold(histories->mutex);
    histories->other_leads = [leads](std::int64_t id) { return leads->page(id); };
  }
  // A lead's follow-ups are the ones the desk pushed, not the history's.
  fake_centre::list_lead_follow_ups(centre, follow_ups);
  fake_centre::add_control_endpoints(centre, leads);
  centre.on("POST", "/fake/delay/", [&centre](const fake_centre::Request& request) {
    const fake_centre::Json body = request.json();
    centre.set_delay(std::chrono::milliseconds(body.is_object() ? body.value("ms", 0) : 0));
    return fake_centre::Reply::data(fake_centre::Json::object());
  });
  centre.on("POST", "/fake/recording-results/", [recordings](const fake_centre::Request& request) {
    std::lock_guard hold(recordings->mutex);
    recordings->add_result(request.json());
    return fake_centre::Reply::data(fake_centre::Json::object());
  });
  centre.on("GET", "/fake/recording-uploads/", [recordings](const fake_centre::Request&) {
    std::lock_guard hold(recordings->mutex);
    fake_centre::Json uploads = fake_centre::Json::array();
    for (const auto& upload : recordings->uploads)
      uploads.push_back({{"id", upload.id},
                         {"parts", upload.part_names},
                         {"call", upload.fields.count("call") ? upload.fields.at("call") : ""},
                         {"filename", upload.filename},
                         {"bytes", upload.bytes}});
    return fake_centre::Reply::data(uploads);
  });
  std::cout << "fake centre listening on " << centre.base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  centre.stop();
  return 0;
}
