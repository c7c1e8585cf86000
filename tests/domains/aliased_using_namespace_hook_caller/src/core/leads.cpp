// core scores its leads itself.
#include "core/core.hpp"

void edited(db::Connection& conn, std::int64_t lead_id) { score_lead(conn, lead_id); }
