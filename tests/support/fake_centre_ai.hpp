// The fake centre's AI job service: POST /desk/ai/ takes a job and GET
// /desk/ai/{id}/ answers its status, from plans a test queues up. Every
// submitted job is kept, so tests read the system text and prompt received.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

// How one job goes: `running_polls` answers of "running", then the final
// status; `held` keeps it running until the test lets it go.
struct AiJobPlan {
  int running_polls = 0;
  bool held = false;
  std::string status = "done";  // "done" or "failed" (or anything else: never ends)
  Json text = "An answer from the centre.";
  Json error_code;     // for "failed"
  Json job_id;         // the id the submission answers; null: the next number
  bool no_id = false;  // the submission's answer leaves `id` out
};

// A job as the fake received it.
struct AiJob {
  std::int64_t id = 0;
  Json request;     // the submission's body: client_key, max_tokens, prompt, purpose, system
  std::string key;  // the Bearer key it came with
  AiJobPlan plan;
  int polls = 0;
  std::chrono::system_clock::time_point received_at;  // when the submission arrived
};

struct AiState {
  std::mutex mutex;
  std::deque<AiJobPlan> plans;  // taken one per submission; empty: answer at once
  std::vector<AiJob> jobs;
  std::int64_t next_id = 17;

  void plan(AiJobPlan plan);
  // Lets every held job end at its next poll.
  void release();
  std::vector<AiJob> received();
  int polls_of(std::int64_t id);
};

std::shared_ptr<AiState> add_ai_endpoints(FakeCentre& centre);

}  // namespace fake_centre
