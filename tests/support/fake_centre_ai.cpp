/*
 * Answers job submissions and polls from one AiState that both handlers share, holding its mutex
 * for the whole of each answer. A submission takes the front plan, or a default one, and stores it
 * in the job; later polls work from that stored plan, so plans queued afterwards leave the job as
 * it was.
 */
#include "support/fake_centre_ai.hpp"

namespace fake_centre {
namespace {

using State = std::shared_ptr<AiState>;

Reply submit(AiState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  AiJob job;
  job.request = request.json();
  job.key = request.bearer();
  job.received_at = std::chrono::system_clock::now();
  if (!state.plans.empty()) {
    job.plan = state.plans.front();
    state.plans.pop_front();
  }
  job.id = state.next_id++;
  Json reply = {{"status", "queued"}};
  // The job keeps its own number even when the plan answers another id or none, and a poll finds
  // it by that number.
  if (!job.plan.no_id) reply["id"] = job.plan.job_id.is_null() ? Json(job.id) : job.plan.job_id;
  state.jobs.push_back(std::move(job));
  return Reply::data(reply);
}

AiJob* find_job(AiState& state, const std::string& path) {
  // "/desk/ai/17/"
  const std::string digits = path.substr(9, path.size() - 10);
  for (AiJob& job : state.jobs)
    if (std::to_string(job.id) == digits) return &job;
  return nullptr;
}

Reply poll(AiState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  AiJob* job = find_job(state, request.path);
  if (job == nullptr) return Reply::refusal(404, "not_found", "No such job.");
  ++job->polls;
  // With running_polls at 2, polls 1 and 2 answer "running" and poll 3 gives the final status.
  // Polls made while held count too.
  if (job->plan.held || job->polls <= job->plan.running_polls) return Reply::data({{"status", "running"}});
  if (job->plan.status == "failed") return Reply::data({{"status", "failed"}, {"error_code", job->plan.error_code}});
  return Reply::data({{"status", job->plan.status}, {"text", job->plan.text}});
}

}  // namespace

void AiState::plan(AiJobPlan next) {
  std::lock_guard hold(mutex);
  plans.push_back(std::move(next));
}

void AiState::release() {
  std::lock_guard hold(mutex);
  for (AiJob& job : jobs) job.plan.held = false;
  // Queued plans are let go as well, so their jobs do not start out held.
  for (AiJobPlan& next : plans) next.held = false;
}

std::vector<AiJob> AiState::received() {
  std::lock_guard hold(mutex);
  return jobs;
}

int AiState::polls_of(std::int64_t id) {
  std::lock_guard hold(mutex);
  for (const AiJob& job : jobs)
    if (job.id == id) return job.polls;
  return 0;
}

std::shared_ptr<AiState> add_ai_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<AiState>();
  centre.on("POST", "/desk/ai/", [state](const Request& request) { return submit(*state, request); });
  centre.on("GET", "/desk/ai/*/", [state](const Request& request) { return poll(*state, request); });
  return state;
}

}  // namespace fake_centre
