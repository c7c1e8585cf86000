// Call scripts as other modules see them: the purpose that fits a lead's stage,
// the usage figures drawn from finished calls, and the filling of a script's
// texts for one lead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/connection.hpp"

namespace core {

struct ScriptUsage {
  std::int64_t used = 0;          // finished calls made with the script
  std::int64_t success_rate = 0;  // whole percent of answered calls that went well
};
using ScriptUsageMap = std::unordered_map<std::int64_t, ScriptUsage>;

// Each script's finished calls, answered calls and calls that went well, read
// from the index of calls made with a script alone: a desk that calls without
// scripts reads nothing, where every call was read before.
inline constexpr std::string_view SCRIPT_USAGE = R"sql(
  SELECT script_id, COUNT(*) AS used,
         SUM(outcome IN ('interested', 'trial_booked', 'enrolled', 'callback', 'not_interested')) AS answered,
         SUM(outcome IN ('interested', 'trial_booked', 'enrolled')) AS good
  FROM calls WHERE script_id IS NOT NULL AND outcome IS NOT NULL GROUP BY script_id)sql";

// The figures of every script that has finished calls. Errors: the query's error text.
db::Result<ScriptUsageMap> script_usage_stats(db::Connection& conn);
// The script object with `usage_count` and `success_rate` set (0 and 0 when the
// map has no figures for its id).
db::Json add_script_stats(db::Json script, const ScriptUsageMap& usage);
// A copy of a step or objection list in which every element is an object with a
// unique text id: a kept id is trimmed; a missing, blank or repeated one becomes
// `prefix` and the first free number from the element's position on ("s3").
// A value that is not an array gives an empty array.
db::Json normalize_script_items(const db::Json& value, std::string_view prefix);
// For every object of `items`, each listed member that is text is filled for the
// lead (render_template with `sender` as the acting user). Anything that is
// not an array is left alone. The first failure stops and is returned.
db::Result<void> render_list_fields(db::Connection& conn, db::Json& items, std::initializer_list<std::string_view> keys,
                                    std::int64_t lead_id, std::optional<std::int64_t> sender);

}  // namespace core
