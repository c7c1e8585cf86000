// flow scoring a lead through core's hook, its namespace taken in whole.
#include "core/core.hpp"

using namespace core;

void scored(db::Connection& conn, std::int64_t lead_id) { score_lead(conn, lead_id); }
