// The centre's day. The centre keeps a fixed UTC+5 clock, so "today" is the
// date of UTC now plus five hours, and its midnight lies five hours earlier in UTC.
#include "db/clock.hpp"
#include "core/core.hpp"

namespace core {

std::pair<std::string, std::string> today_bounds() {
  const std::int64_t start = db::centre_day_start(db::centre_day(db::now_seconds()));
  return {db::format_instant(start), db::format_instant(start + db::kDaySeconds)};
}

}  // namespace core
