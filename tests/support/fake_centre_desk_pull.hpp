// The fake centre's desk service as a desk reads it: GET /desk/records/ with
// "after" and "page_size" gives the latest version of each record whose seq
// is after the mark, in seq order, with "next_after" and "has_more".
#pragma once

#include <memory>

#include "support/fake_centre.hpp"

namespace fake_centre {

struct DeskState;

// Registers GET /desk/records/ over the records of `state` (404 while the
// desk service is switched off). Called by add_desk_endpoints.
void add_desk_records_listing(FakeCentre& centre, std::shared_ptr<DeskState> state);

}  // namespace fake_centre
