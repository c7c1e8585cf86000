// The clock and the one text form of an instant. Dates are computed on the
// proleptic Gregorian calendar from a count of days, so no C library time zone
// state is touched and every year from 1 to 9999 works the same way.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

#include "db/clock.hpp"

namespace db {
namespace {

// The lowest 64-bit value marks the clock as unset, so it can't itself be used as a fixed instant.
constexpr std::int64_t kNoFixedClock = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kFirstInstant = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastInstant = 253402300799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kDay = 86400;

std::atomic<std::int64_t> g_fixed_now{kNoFixedClock};

struct Date {
  std::int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
Date date_from_days(std::int64_t days) {
  // Moves the origin from 1970-01-01 to 0000-03-01. Years then start in March, so a leap day falls
  // last and doesn't shift the other months.
  days += 719468;
  // An era is 400 years, exactly 146097 days. Division truncates towards zero, so a negative count
  // is lowered first to land in the earlier era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year, 0 to 399. The
  // last term matters on the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives 399, where
  // 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so January and February are 10 and 11 and belong to the next
  // civil year, hence the 1 added on return.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The inverse of date_from_days, with the same March-based year. It doesn't check the date, so
// parse_instant validates the fields first.
std::int64_t days_from_date(const Date& date) {
  const std::int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The month must already be 1 to 12, as it indexes the table.
int days_in_month(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t clamp_instant(std::int64_t seconds) {
  return seconds < kFirstInstant ? kFirstInstant : seconds > kLastInstant ? kLastInstant : seconds;
}

// now + amount * unit, clamped to the writable range without overflowing on the way.
std::int64_t offset_from_now(std::int64_t amount, std::int64_t unit) {
  constexpr std::int64_t kSpan = kLastInstant - kFirstInstant;
  // Comparing by division keeps the product below from overflowing. In days the limit is 3652058;
  // one more exceeds the whole range from any instant in it.
  if (amount > kSpan / unit) return kLastInstant;
  if (amount < -kSpan / unit) return kFirstInstant;
  return clamp_instant(now_seconds() + amount * unit);
}

// Reads exactly `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Leaves the position alone on a mismatch, so callers can try alternatives in turn, such as 'T'
// then 't'.
bool take(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

// "Z", "z" or "+HH:MM"/"-HH:MM" at `at`, as seconds east of UTC.
std::optional<std::int64_t> zone_offset(std::string_view text, std::size_t& at) {
  if (take(text, at, 'Z') || take(text, at, 'z')) return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = digits(text, at, 2);
  if (!hours || !take(text, at, ':')) return std::nullopt;
  const auto minutes = digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // "+05:00" gives 18000 and "-05:30" gives -19800.
  return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

std::int64_t now_seconds() {
  // Relaxed order is enough because the value stands alone and publishes no other data.
  const std::int64_t fixed = g_fixed_now.load(std::memory_order_relaxed);
  if (fixed != kNoFixedClock) return fixed;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

void fix_clock(std::optional<std::int64_t> unix_seconds) {
  g_fixed_now.store(unix_seconds.value_or(kNoFixedClock), std::memory_order_relaxed);
}

CivilTime civil_time(std::int64_t unix_seconds) {
  const std::int64_t seconds = clamp_instant(unix_seconds);
  // Rounding down keeps the time of day between 0 and 86399 before 1970 too: -1 is day -1, second
  // 86399, or 23:59:59 on 1969-12-31.
  const std::int64_t days = floor_div(seconds, kDay);
  const int in_day = static_cast<int>(seconds - days * kDay);
  const Date date = date_from_days(days);
  return {date.year, date.month, date.day, in_day / 3600, in_day / 60 % 60, in_day % 60};
}

std::string format_instant(std::int64_t unix_seconds) {
  const CivilTime at = civil_time(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(at.year), at.month,
                at.day, at.hour, at.minute, at.second);
  return text;
}

std::optional<std::int64_t> parse_instant(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !take(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !take(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || !(take(text, at, 'T') || take(text, at, 't'))) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !take(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  // A fraction needs at least one digit and is then dropped, so "11:53:00.999Z" reads as 11:53:00.
  if (take(text, at, '.')) {
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  const auto offset = zone_offset(text, at);
  if (!offset || at != text.size()) return std::nullopt;
  // The month is tested before days_in_month uses it; the order of these conditions matters.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  // A leap second written as 60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::int64_t days = days_from_date({*year, *month, *day});
  // Local time minus its offset is UTC: 05:00 at "+05:00" is 00:00Z.
  const std::int64_t seconds = days * kDay + *hour * 3600 + *minute * 60 + *second - *offset;
  // The offset can push a valid date out of range: 0001-01-01T00:00:00+05:00 falls five hours too
  // early.
  if (seconds < kFirstInstant || seconds > kLastInstant) return std::nullopt;
  return seconds;
}

std::string now_iso() { return format_instant(now_seconds()); }

std::string minutes_from_now(std::int64_t minutes) { return format_instant(offset_from_now(minutes, 60)); }

std::string seconds_from_now(std::int64_t seconds) { return format_instant(offset_from_now(seconds, 1)); }

std::string days_ago(std::int64_t days) {
  // The lowest value has no positive counterpart, so negating it would overflow. Negative days lie
  // ahead, hence the last instant.
  if (days == std::numeric_limits<std::int64_t>::min()) return format_instant(kLastInstant);
  return format_instant(offset_from_now(-days, kDay));
}

// Subtracts one when there is a remainder and the signs differ: -1 / 86400 truncates to 0 and
// becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::int64_t centre_day(std::int64_t unix_seconds) {
  // The centre's day turns at 19:00 UTC: 68400 + 18000 = 86400, which is already day 1.
  return floor_div(unix_seconds + CENTRE_OFFSET_SECONDS, kDaySeconds);
}

std::int64_t centre_day_start(std::int64_t day) { return day * kDaySeconds - CENTRE_OFFSET_SECONDS; }

std::int64_t centre_second_of_day(std::int64_t unix_seconds) {
  return unix_seconds + CENTRE_OFFSET_SECONDS - centre_day(unix_seconds) * kDaySeconds;
}

}  // namespace db
