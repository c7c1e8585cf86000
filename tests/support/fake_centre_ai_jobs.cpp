/*
 * Lists the jobs of an AiState as JSON, built from the copy that received() takes, so the state's
 * lock is not held while the listing is put together.
 */
#include "support/fake_centre_ai_jobs.hpp"

#include <chrono>

namespace fake_centre {
namespace {

double epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// A member the submission lacked is listed as null, so the entries have the same shape.
Json job_listing(const AiJob& job) {
  return Json{{"id", job.id},
              {"purpose", job.request.value("purpose", Json())},
              {"system", job.request.value("system", Json())},
              {"prompt", job.request.value("prompt", Json())},
              {"received_at_ms", epoch_ms(job.received_at)}};
}

}  // namespace

void add_ai_job_listing(FakeCentre& centre, std::shared_ptr<AiState> jobs) {
  centre.on("GET", "/fake/ai-jobs/", [jobs](const Request&) {
    Json listing = Json::array();
    for (const AiJob& job : jobs->received()) listing.push_back(job_listing(job));
    return Reply::data(listing);
  });
}

}  // namespace fake_centre
