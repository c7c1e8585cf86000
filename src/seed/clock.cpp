// The sample clock: every sample date counts back (or forward) from the one
// moment read when the reset began, on the centre's local calendar (UTC+5), in
// its working hours and on its working days (Monday to Saturday).
#include <algorithm>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr std::int64_t kDay = 86400;

struct HourRow {
  int hour;
  int weight;
  int answered_percent;
};
// How the day's calls spread over the hours, and how often each hour answers.
constexpr HourRow kWorkingHours[] = {
    {9, 60, 49},   {10, 90, 49},  {11, 100, 55}, {12, 90, 55},  {13, 75, 45}, {14, 85, 45},
    {15, 115, 62}, {16, 115, 62}, {17, 120, 68}, {18, 100, 68}, {19, 60, 60},
};

constexpr int kEarliestToday = 9 * 60 + 40;  // before 09:40 today holds no sample step yet
constexpr int kLatestWithOffset = 1175;      // 19:35
constexpr int kLatestMinute = 1198;          // 19:58
constexpr int kMaxOffsetDraws = 13;
constexpr int kMaxTodayRedraws = 24;

int hour_factor(const HourRow& row, CallHours mode) {
  switch (mode) {
    case CallHours::answered:
      return row.answered_percent;
    case CallHours::missed:
      return 100 - row.answered_percent;
    case CallHours::any:
      break;
  }
  return 100;
}

}  // namespace

LocalDate local_date(Moment moment) { return db::centre_day(moment); }

int local_minute(Moment moment) { return static_cast<int>(db::centre_second_of_day(moment) / 60); }

bool is_sunday(LocalDate date) {
  // 1970-01-01 was a Thursday.
  return (date + 4) - db::floor_div(date + 4, 7) * 7 == 0;
}

bool is_monday(LocalDate date) { return is_sunday(date - 1); }

std::vector<LocalDate> working_days_before(Moment now, int count) {
  std::vector<LocalDate> days;
  days.reserve(static_cast<std::size_t>(count));
  for (LocalDate day = local_date(now); static_cast<int>(days.size()) < count; --day) {
    if (!is_sunday(day)) days.push_back(day);
  }
  return days;
}

Moment local_to_utc(Moment local) { return local - kLocalOffset; }

std::int64_t day_age(const SampleContext& ctx, LocalDate day) { return local_date(ctx.now) - day; }

SampleContext make_context(db::Connection& conn, Moment now) {
  return SampleContext{SampleRng(SAMPLE_SEED), {}, {}, conn, working_days_before(now), now};
}

int working_minute(SampleContext& ctx, CallHours mode) {
  std::array<int, std::size(kWorkingHours)> weights{};
  for (std::size_t i = 0; i < weights.size(); ++i)
    weights[i] = kWorkingHours[i].weight * hour_factor(kWorkingHours[i], mode);
  const int hour = kWorkingHours[ctx.rng.weighted(weights)].hour;
  const auto minute = ctx.rng.between(hour == 9 ? 10 : 0, 59);
  return hour * 60 + static_cast<int>(minute);
}

Moment working_time(SampleContext& ctx, std::size_t index, CallHours mode, int offset) {
  const auto& days = ctx.working_days;
  std::size_t at = std::min(index, days.size() - 2);
  const LocalDate today = local_date(ctx.now);
  const int now_minute = local_minute(ctx.now);
  if (days[at] == today && now_minute < kEarliestToday) ++at;
  const LocalDate day = days[at];

  const auto draw = [&] { return offset + working_minute(ctx, mode); };
  int minute = draw();
  for (int draws = 1; offset != 0 && minute > kLatestWithOffset && draws < kMaxOffsetDraws; ++draws) minute = draw();
  minute = std::min(minute, kLatestMinute);

  if (day == today) {
    // A step placed today must already have happened, a few minutes ago at least.
    const int latest = now_minute - 3;
    for (int tries = 0; minute > latest && tries < kMaxTodayRedraws; ++tries) minute = std::min(draw(), kLatestMinute);
    if (minute > latest) {
      minute = static_cast<int>(now_minute < 550 ? ctx.rng.between(545, 546) : ctx.rng.between(545, latest));
    }
  }
  return local_to_utc(day * kDay + minute * 60);
}

Moment working_time_ahead(SampleContext& ctx, int n) {
  LocalDate day = local_date(ctx.now);
  for (int found = 0; found < std::max(n, 1);) {
    ++day;
    if (!is_sunday(day)) ++found;
  }
  const auto minute = 10 * 60 + ctx.rng.between(0, 479);
  return local_to_utc(day * kDay + minute * 60);
}

}  // namespace seed
