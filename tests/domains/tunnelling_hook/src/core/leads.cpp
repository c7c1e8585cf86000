// core announces what happens to leads, but never scores one itself.
#include "core/core.hpp"

void move(db::Connection& conn, const core::LeadEvent& event) { core::announce_lead_event(conn, event); }
