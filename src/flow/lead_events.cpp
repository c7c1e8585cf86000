// What flow does when something happens to a lead. No automation runs yet, and
// the lead operations score their own changes; a family's reply is scored here.
#include <iostream>

#include "db/connection.hpp"
#include "flow/flow.hpp"

namespace flow {

void on_lead_event(db::Connection& conn, const core::LeadEvent& event) {
  const auto* touched = std::get_if<core::LeadTouched>(&event);
  if (!touched) return;
  auto scored = core::score_lead(conn, touched->lead_id);
  if (!scored.ok()) std::cerr << "[crm] lumoai: " << scored.error().text() << std::endl;
}

}  // namespace flow
