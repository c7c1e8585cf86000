// The desk's configuration that the centre's CRM has no place for travels as
// five "setting" records, each holding its whole group as it is now: the
// people's goals, the stages' colours and odds, the sources' kinds and costs,
// the course list and the workspace's hours.
#include <algorithm>

#include "db/rows.hpp"
#include "db/settings.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kGoals = R"sql(
  SELECT external_id, daily_call_goal, monthly_enrol_goal FROM users WHERE external_id IS NOT NULL)sql";
constexpr std::string_view kStages = "SELECT key, color, probability, sla_hours FROM stages";
constexpr std::string_view kSources = "SELECT key, kind, monthly_cost FROM sources";
constexpr std::string_view kCourses =
    "SELECT name, category, price, duration_months, level, active FROM courses ORDER BY id";

// One member per row, named by `name_column`; on equal names the later row wins.
db::Result<Json> keyed_object(db::Connection& conn, std::string_view sql, std::string_view name_column) {
  const Json rows = CRM_TRY(db::query_json(conn, sql));
  Json out = Json::object();
  for (const Json& row : rows) {
    Json inner = row;
    inner.erase(std::string(name_column));
    out[db::json_text(row[std::string(name_column)])] = std::move(inner);
  }
  return out;
}

Json workspace_data(db::Connection& conn) {
  const Json settings = db::load_settings(conn);
  return {{"first_response_minutes", db::member_or_null(settings, "first_response_minutes")},
          {"working_hours", db::member_or_null(settings, "working_hours")}};
}

}  // namespace

db::Result<Json> settings_record_data(db::Connection& conn, std::string_view key) {
  if (key == "goals") return keyed_object(conn, kGoals, "external_id");
  if (key == "stages") return keyed_object(conn, kStages, "key");
  if (key == "sources") return keyed_object(conn, kSources, "key");
  if (key == "courses") return db::query_json(conn, kCourses);
  return workspace_data(conn);
}

db::Result<void> push_settings(db::Connection& conn, std::string_view key, const OutboxRow& row, DeskBatch& batch) {
  Json data = CRM_TRY(settings_record_data(conn, key));
  const OutboxEntry entry{row.tbl, row.row_id, row.at};
  // One record per group and run: the latest data, settling every entry that asked for it.
  const auto same = [&](const DeskRecord& record) { return record.kind == "setting" && record.key == key; };
  if (const auto found = std::find_if(batch.begin(), batch.end(), same); found != batch.end()) {
    found->data = std::move(data);
    found->outbox_entries.push_back(entry);
    return {};
  }
  batch.push_back(DeskRecord{"setting", std::string(key), std::move(data), false, {entry}});
  return {};
}

}  // namespace crm_sync
