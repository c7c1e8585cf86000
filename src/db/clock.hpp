// The clock and the one text form of an instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// Every instant the engine writes is UTC text of exactly 20 characters,
// "2026-12-08T11:53:00Z", so instants compare and sort as text. The centre's
// day and clock are UTC+5 with no daylight saving.
inline constexpr std::int64_t CENTRE_OFFSET_SECONDS = 5 * 3600;
inline constexpr std::int64_t kDaySeconds = 86400;

// `a / b` rounded towards negative infinity; `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
// The centre's calendar day of an instant, counted in days since 1970-01-01.
std::int64_t centre_day(std::int64_t unix_seconds);
// The instant at which a centre day begins.
std::int64_t centre_day_start(std::int64_t day);
// Seconds since the centre's midnight at the instant, 0 to 86399.
std::int64_t centre_second_of_day(std::int64_t unix_seconds);

// Seconds since 1970 on the system clock, or on the fixed clock while one is set.
std::int64_t now_seconds();
// Fixes the clock at an instant (tests), or gives it back to the system with none.
void fix_clock(std::optional<std::int64_t> unix_seconds);
// The 20-character text of an instant; instants outside the years 1 to 9999 are
// clamped to the nearest end of that range.
std::string format_instant(std::int64_t unix_seconds);
// An instant's UTC calendar date and time of day, clamped as format_instant
// clamps it; add CENTRE_OFFSET_SECONDS first for the centre's clock.
struct CivilTime {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
};
CivilTime civil_time(std::int64_t unix_seconds);
// Reads an RFC 3339 instant ("2026-12-08T11:53:00Z", optional fraction, "Z" or
// an offset such as "+05:00"); none for anything else.
std::optional<std::int64_t> parse_instant(std::string_view text);
std::string now_iso();
// Offsets from now; amounts that would leave the years 1 to 9999 are clamped.
std::string minutes_from_now(std::int64_t minutes);
std::string seconds_from_now(std::int64_t seconds);
std::string days_ago(std::int64_t days);

}  // namespace db
