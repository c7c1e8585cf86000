// The centre's AI service as a call review sees it, scripted per test: the
// job is taken at once and its answer is ready only after a set time, so a
// test can make the centre quick, late or silent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_centre.hpp"

namespace fake_centre {

struct ReviewJobs {
  std::string answer;  // the model's text when the job is done
  // How long after its submission a job is done; none: it never is.
  std::optional<std::chrono::milliseconds> ready_after;
  bool fails = false;  // the job ends "failed" instead of "done"
};

// Answers POST /desk/ai/ with a new job id and GET /desk/ai/{id}/ with the
// job's status: "running" until it is ready, then "done" with `answer` (or
// "failed"). Replaces any earlier handlers of those two endpoints.
void answer_review_jobs(FakeCentre& centre, ReviewJobs jobs);

}  // namespace fake_centre
