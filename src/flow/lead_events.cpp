// Stand-in for the automations' reaction to lead events until the automations
// are built: nothing runs yet, so there is nothing to do.
#include "db/connection.hpp"
#include "flow/flow.hpp"

namespace flow {

void on_lead_event(db::Connection& conn, const core::LeadEvent& event) {}

}  // namespace flow
