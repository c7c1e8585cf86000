// flow calls a hook of core's that no entry lets it call.
#include "core/core.hpp"

void scored(db::Connection& conn, std::int64_t lead_id) { core::score_lead(conn, lead_id); }
