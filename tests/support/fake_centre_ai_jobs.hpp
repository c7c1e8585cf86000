// What a benchmark outside the fake-centre program may read of the questions
// it received, since it cannot reach into the program's memory:
//   GET /fake/ai-jobs/ lists every submitted job, oldest first: its id,
//     purpose, system text, prompt and the wall-clock instant it arrived
//     (milliseconds since 1970), so a bench can time a question's way from
//     the desk to the centre and weigh what travelled with it.
#pragma once

#include <memory>

#include "support/fake_centre.hpp"
#include "support/fake_centre_ai.hpp"

namespace fake_centre {

void add_ai_job_listing(FakeCentre& centre, std::shared_ptr<AiState> jobs);

}  // namespace fake_centre
