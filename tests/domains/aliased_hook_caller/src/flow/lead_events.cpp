// flow scoring a lead through core's hook, spelt through a namespace alias.
#include "core/core.hpp"

namespace desk = core;

void scored(db::Connection& conn, std::int64_t lead_id) { desk::score_lead(conn, lead_id); }
