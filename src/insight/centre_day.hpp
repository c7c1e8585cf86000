// The centre's clock as the calls code reads it: UTC+5 with no daylight saving.
// Internal to src/insight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/clock.hpp"

namespace insight {

inline constexpr std::int64_t kDaySeconds = 86400;

// The centre's calendar day of an instant, counted in days since 1970-01-01.
inline std::int64_t local_day(std::int64_t unix_seconds) {
  const std::int64_t local = unix_seconds + db::CENTRE_OFFSET_SECONDS;
  return local / kDaySeconds - (local % kDaySeconds < 0 ? 1 : 0);
}
// The instant at which a centre day begins.
inline std::int64_t local_day_start(std::int64_t day) { return day * kDaySeconds - db::CENTRE_OFFSET_SECONDS; }
// The start of the centre day after the one `now` falls in.
inline std::int64_t end_of_local_day(std::int64_t now) { return local_day_start(local_day(now) + 1); }
// "HH:MM" of the instant on the centre's clock.
std::string local_time_of_day(std::int64_t unix_seconds);
// An instant read from a JSON value: only a text that parses as RFC 3339 counts.
std::optional<std::int64_t> instant_of(const db::Json& value);

}  // namespace insight
