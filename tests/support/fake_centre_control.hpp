// What a browser test or a person trying the fake-centre program may change
// while it runs, over HTTP, since they cannot reach into its memory:
//   POST /fake/script/ {"method", "path", "status", "code", "message", "errors"}
//     answers the next request to `method` `path` with that refusal, once;
//   POST /fake/leads/ {"id", "name", "stage_id", "owner_id"} lists a new lead,
//     changed now, for the desks' next pull.
#pragma once

#include <memory>

#include "support/fake_centre.hpp"
#include "support/fake_centre_pull.hpp"

namespace fake_centre {

void add_control_endpoints(FakeCentre& centre, std::shared_ptr<PullState> lists);

}  // namespace fake_centre
