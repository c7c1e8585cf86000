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
#include "lumoai/lead_intel.hpp"

namespace lumoai {
namespace {

using db::Json;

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

// The cards read the desk's best calling window as the lead brief and the
// analyst do: one rule for every place that names the hour families answer.
db::Result<std::optional<BestHour>> answer_rate_by_hour(db::Connection& conn) {
  const auto window = CRM_TRY(intel::desk_best_window(conn));
  if (!window) return std::optional<BestHour>();
  return std::optional<BestHour>(BestHour{window->hour, window->rate, window->calls, window->day_rate});
}

}  // namespace lumoai
