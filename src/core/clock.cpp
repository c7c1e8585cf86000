// The centre's day. The centre keeps a fixed UTC+5 clock, so "today" is the
// date of UTC now plus five hours, and its midnight lies five hours earlier in UTC.
#include "core/core.hpp"
#include "db/clock.hpp"

namespace core {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_to_day(std::int64_t seconds) {
  const std::int64_t days = seconds / kDay - (seconds % kDay < 0 ? 1 : 0);
  return days * kDay;
}

}  // namespace

std::pair<std::string, std::string> today_bounds() {
  const std::int64_t local_now = db::now_seconds() + db::CENTRE_OFFSET_SECONDS;
  const std::int64_t start = floor_to_day(local_now) - db::CENTRE_OFFSET_SECONDS;
  return {db::format_instant(start), db::format_instant(start + kDay)};
}

}  // namespace core
