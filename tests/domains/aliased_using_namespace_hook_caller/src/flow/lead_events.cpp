// The same call, with the namespace taken in through an alias of it.
#include "core/core.hpp"

namespace desk = core;
using namespace desk;

void scored(db::Connection& conn, std::int64_t lead_id) {
  const auto score = [&] { score_lead(conn, lead_id); };
  score();
}
