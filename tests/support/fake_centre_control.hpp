// What a browser test or a person trying the fake-centre program may change
// while it runs, over HTTP, since they cannot reach into its memory:
//   POST /fake/script/ {"method", "path", "status", "code", "message", "errors"}
//     answers the next request to `method` `path` with that refusal, once;
//   POST /fake/leads/ {"id", "name", "stage_id", "owner_id"} lists a new lead,
//     changed now, for the desks' next pull, held by the centre like every
//     other: a desk opens it (GET /crm/leads/{id}/), moves it and hands it on;
//   POST /fake/lead-copy/ {"id", "name"} renames a lead, changed now, in the
//     record a desk reads when it opens the lead. The pull's lists keep the
//     old record, so the change reaches a desk only through opening the lead,
//     whenever its sync cycles run.
#pragma once

#include <memory>

#include "support/fake_centre.hpp"
#include "support/fake_centre_leads.hpp"

namespace fake_centre {

// `leads` must be linked to the lists the pulls walk (LeadsState::list).
void add_control_endpoints(FakeCentre& centre, std::shared_ptr<LeadsState> leads);

}  // namespace fake_centre
