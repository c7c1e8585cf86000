// The reads and writes the daily pass shares with the scoring and the
// reviews (daily_pass.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "db/connection.hpp"
#include "db/rows.hpp"

namespace lumoai {

// The answered calls that have no review yet, in id order: those with ids
// after `after`, at most `most` of them.
db::Result<std::vector<std::int64_t>> unreviewed_calls_after(db::Connection& conn, std::int64_t after,
                                                             std::int64_t most);
// How many answered calls have no review yet, counted up to `most`.
db::Result<std::int64_t> count_unreviewed_calls(db::Connection& conn, std::int64_t most);
// Scores a lead (a Lead record, or the daily pass's read of one) and stores
// its score and temperature when they changed. Errors: as intel::score_lead,
// or the failed write.
db::Result<void> store_lead_score(db::Connection& conn, const db::Json& lead);

}  // namespace lumoai
