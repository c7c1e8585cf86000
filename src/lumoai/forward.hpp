// What start-up needs of the assistant beside its operations: whether the
// daily pass is short enough to run before the desk answers, and the pass a
// slice at a time after it does; and how many readers the team's figures read
// on at once, for the reports made of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "db/connection.hpp"

namespace lumoai {

// The readers the team's figures of one period read on at once beside the
// caller's connection: its calls, messages and reviews one each, and its
// first contacts and leads handled in three parts each.
inline constexpr std::size_t kPeriodFiguresReaders = 9;

// Whether the daily pass (score_daily_pass) has so much to do, calls to
// review and leads to score, that start-up leaves it to DailyPassSlices after
// the desk answers.
db::Result<bool> daily_pass_is_long(db::Connection& conn);

// The daily pass a slice at a time, beside a desk that answers: the same
// reviews and scores as score_daily_pass, the leads scored in id order with
// the last one kept in the setting `lumoai_scoring_progress` for the day, so
// that a start after the program stopped midway goes on from there. One
// object for one run of the pass, on one thread.
class DailyPassSlices {
 public:
  // Runs the next slice in one transaction, for about `budget` (a slice ends
  // after the review or the score that reaches it): first the waiting
  // reviews, then the scores; gives true once the pass is done for the day,
  // at once when it has nothing to do. The caller holds the lock. Errors: a
  // failed statement of the pass itself; that slice's writes are then undone.
  db::Result<bool> next(db::Connection& conn, std::chrono::microseconds budget);

 private:
  db::Result<bool> review_until(db::Connection& conn, std::chrono::steady_clock::time_point until);
  db::Result<bool> score_until(db::Connection& conn, std::chrono::steady_clock::time_point until);

  std::int64_t m_reviewed_to = 0;  // the calls up to this one were reviewed or passed over
};

}  // namespace lumoai
