// flow reaching the assistant through a hook core never calls.
#include "core/core.hpp"

void scored(db::Connection& conn, std::int64_t lead_id) { core::score_lead(conn, lead_id); }
