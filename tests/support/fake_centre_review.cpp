/*
 * Plays an AI job service whose POST only notes when a job was submitted, while each GET works out
 * the status from the time passed since, so no thread or timer is needed.
 */
#include "support/fake_centre_review.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace fake_centre {
namespace {

using Clock = std::chrono::steady_clock;

struct Jobs {
  std::mutex mutex;
  std::map<std::int64_t, Clock::time_point> submitted;
  std::int64_t next_id = 41;
};

std::int64_t job_id_of(const std::string& path) {
  // "/desk/ai/{id}/"
  const std::string prefix = "/desk/ai/";
  // Drops the prefix and the closing slash: "/desk/ai/42/" has 12 characters, 12 - 9 - 1 leaves 2,
  // "42".
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 1);
  return std::stoll(id);
}

}  // namespace

void answer_review_jobs(FakeCentre& centre, ReviewJobs script) {
  auto jobs = std::make_shared<Jobs>();
  centre.on("POST", "/desk/ai/", [jobs](const Request&) {
    std::lock_guard hold(jobs->mutex);
    // Raised before use, so the first job is 42.
    const std::int64_t id = ++jobs->next_id;
    jobs->submitted[id] = Clock::now();
    return Reply::data(Json{{"id", id}, {"status", "queued"}}, 201);
  });
  centre.on("GET", "/desk/ai/*/", [jobs, script](const Request& request) {
    std::lock_guard hold(jobs->mutex);
    const std::int64_t id = job_id_of(request.path);
    const auto found = jobs->submitted.find(id);
    if (found == jobs->submitted.end()) return Reply::refusal(404, "not_found", "No such job.");
    // An unset ready_after stops the test before it is dereferenced, and the job stays "running".
    const bool ready = script.ready_after && Clock::now() - found->second >= *script.ready_after;
    if (!ready) return Reply::data(Json{{"id", id}, {"status", "running"}});
    if (script.fails) return Reply::data(Json{{"id", id}, {"status", "failed"}, {"error_code", "model_error"}});
    return Reply::data(Json{{"id", id}, {"status", "done"}, {"text", script.answer}});
  });
}

}  // namespace fake_centre
