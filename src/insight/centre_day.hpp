// The centre's clock as the calls code writes and reads it.
// Internal to src/insight.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/clock.hpp"
#include "db/value.hpp"

namespace insight {

using db::kDaySeconds;

// "HH:MM" of the instant on the centre's clock.
std::string local_time_of_day(std::int64_t unix_seconds);
// An instant read from a JSON value: only a text that parses as RFC 3339 counts.
std::optional<std::int64_t> instant_of(const db::Json& value);

}  // namespace insight
