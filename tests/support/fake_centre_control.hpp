// What a browser test or a person trying the fake-centre program may change
// while it runs, over HTTP, since they cannot reach into its memory:
//   POST /fake/script/ {"method", "path", "status", "code", "message", "errors"}
//     answers the next request to `method` `path` with that refusal, once;
//   POST /fake/leads/ {"id", "name", "stage_id", "owner_id"} lists a new lead,
//     changed now, for the desks' next pull, and answers it when a desk
//     opens it (GET /crm/leads/{id}/);
//   POST /fake/lead-copy/ {"id", "name"} renames a lead, changed now, in the
//     record a desk reads when it opens the lead. The pull's lists keep the
//     old record, so the change reaches a desk only through opening the lead,
//     whenever its sync cycles run.
#pragma once

#include <memory>

#include "support/fake_centre.hpp"
#include "support/fake_centre_history.hpp"
#include "support/fake_centre_pull.hpp"

namespace fake_centre {

void add_control_endpoints(FakeCentre& centre, std::shared_ptr<PullState> lists,
                           std::shared_ptr<HistoryState> histories);

}  // namespace fake_centre
