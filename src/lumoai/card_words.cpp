// The small pieces the report cards are written with: marks, the hour window,
// the insight card's shape and the hour families answer best.
#include <algorithm>
#include <array>
#include <cstdio>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kRecentCalls = R"sql(
SELECT started_at, outcome FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1)sql";

bool answered(std::string_view outcome) {
  return outcome == "interested" || outcome == "trial_booked" || outcome == "enrolled" || outcome == "callback" ||
         outcome == "not_interested";
}

std::int64_t share(std::int64_t part, std::int64_t whole) {
  return whole < 1 ? 0 : db::round_whole(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

Json make_card(std::string_view id, std::string_view tone, std::string_view title, std::string_view detail,
               std::string_view metric, std::string_view label, std::string_view route) {
  return {{"id", id},         {"tone", tone},     {"title", title},
          {"detail", detail}, {"metric", metric}, {"action", {{"label", label}, {"route", route}}}};
}

double tenth(double mark) { return static_cast<double>(db::round_whole(mark * 10.0)) / 10.0; }

std::string mark_text(double mark) {
  std::array<char, 48> out{};
  std::snprintf(out.data(), out.size(), "%.1f", tenth(mark));
  return out.data();
}

std::string hour_window(std::int64_t hour) {
  std::array<char, 64> out{};
  std::snprintf(out.data(), out.size(), "%02lld:00\u2013%02lld:00", static_cast<long long>(hour),
                static_cast<long long>(hour + 2));
  return out.data();
}

db::Result<std::optional<BestHour>> answer_rate_by_hour(db::Connection& conn) {
  std::array<std::int64_t, 24> calls{}, reached{};
  std::int64_t all = 0, all_reached = 0;
  CRM_TRY(db::for_each_row(conn, kRecentCalls, {db::days_ago(90)}, [&](const db::RowView& row) {
    const auto at = db::parse_instant(row.text(0).value_or(std::string_view()));
    if (!at) return;
    const auto hour = static_cast<std::size_t>(db::centre_second_of_day(*at) / 3600);
    const bool yes = answered(row.text(1).value_or(std::string_view()));
    ++calls[hour], ++all;
    if (yes) ++reached[hour], ++all_reached;
  }));
  const std::int64_t enough = std::max<std::int64_t>(3, std::min<std::int64_t>(12, all / 20));
  std::optional<BestHour> best;
  for (std::size_t h = 8; h <= 20; ++h) {
    if (calls[h] < enough || reached[h] < 1) continue;
    // Compared exactly: a / b > c / d as a × d > c × b.
    if (best && reached[h] * best->calls <= reached[best->hour] * calls[h]) continue;
    best = BestHour{static_cast<std::int64_t>(h), share(reached[h], calls[h]), calls[h], 0};
  }
  if (best) best->overall = share(all_reached, all);
  return best;
}

}  // namespace lumoai
