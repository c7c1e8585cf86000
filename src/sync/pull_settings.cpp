// The desk's own configuration shared between the desks of one centre as
// setting records: goals, the looks of stages, source kinds and costs, the
// course list, and the workspace's hours and first-response target.
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

// A person whose goals the desk changed keeps them while the change waits.
constexpr std::string_view kSetGoals = R"sql(
  UPDATE users SET daily_call_goal = COALESCE(?1, daily_call_goal),
                   monthly_enrol_goal = COALESCE(?2, monthly_enrol_goal)
  WHERE external_id = ?3 AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.tbl = 'users' AND o.row_id = users.id))sql";
constexpr std::string_view kSettingWaits = R"sql(
  SELECT COUNT(*) FROM sync_outbox o JOIN settings s ON o.tbl = 'settings' AND o.row_id = s.rowid WHERE s.key = ?1)sql";
constexpr std::string_view kStageByKey = "SELECT id FROM stages WHERE key = ?1";
constexpr std::string_view kSourceByKey = "SELECT id FROM sources WHERE key = ?1";
constexpr std::string_view kCourseByName = "SELECT id FROM courses WHERE lower(name) = lower(?1)";
// A course removed on the desk while its removal waits, by the name the centre
// last knew it under: the list still holds it until the removal has gone.
constexpr std::string_view kRemovalWaits = R"sql(
  SELECT COUNT(*) FROM sync_outbox o JOIN sync_meta m ON m.tbl = 'courses' AND m.row_id = o.row_id
  WHERE o.tbl = 'courses' AND o.deleted = 1 AND lower(json_extract(m.server_json, '$.name')) = lower(?1))sql";
// A course renamed on the desk while its change waits, by the name the centre
// last knew it under (its server copy).
constexpr std::string_view kWaitingCourseKnownAs = R"sql(
  SELECT c.id FROM courses c JOIN sync_meta m ON m.tbl = 'courses' AND m.row_id = c.id
  WHERE lower(json_extract(m.server_json, '$.name')) = lower(?1)
    AND EXISTS (SELECT 1 FROM sync_outbox o WHERE o.tbl = 'courses' AND o.row_id = c.id)
  ORDER BY c.id LIMIT 1)sql";
constexpr std::string_view kAllCourses = "SELECT id, name FROM courses";
constexpr std::string_view kDeactivateCourse = "UPDATE courses SET active = 0 WHERE id = ?1";

db::Result<void> apply_goals(db::Connection& conn, const Json& data) {
  if (!data.is_object()) return {};
  for (auto it = data.begin(); it != data.end(); ++it) {
    const auto daily = db::whole_number(db::member_or_null(it.value(), "daily_call_goal"));
    const auto monthly = db::whole_number(db::member_or_null(it.value(), "monthly_enrol_goal"));
    if (!daily && !monthly) continue;
    CRM_TRY(db::execute_sql(conn, kSetGoals, {daily, monthly, it.key()}));
  }
  return {};
}

// Which members of a catalog row a setting record may set, and how the row is found.
struct CatalogExtras {
  std::string_view table;
  std::string_view by_key;
  std::vector<std::string_view> members;
};

db::Result<void> apply_one_extra(db::Connection& conn, const CatalogExtras& extras, const std::string& key,
                                 const Json& value) {
  Json update = Json::object();
  for (const std::string_view name : extras.members) {
    const std::string member(name);
    if (value.is_object() && value.contains(member)) update[member] = value.at(member);
  }
  const Json rows = CRM_TRY(db::query_json(conn, extras.by_key, {key}));
  if (rows.empty()) return {};
  const auto id = db::whole_number(db::member_or_null(rows[0], "id"));
  // A row with a change of the desk's waiting keeps it until it has gone,
  // also while only its setting record is still on its way.
  if (!id || CRM_TRY(has_pending_change(conn, extras.table, *id))) return {};
  if (CRM_TRY(rides_in_kept_records(conn, extras.table, *id))) return {};
  return db::update_row(conn, extras.table, *id, update);
}

// Each stage's or source's extras under a savepoint of their own: a value its
// column cannot hold (a null colour) skips that row's extras, and the catalog
// merge that lays the record over the centre's rows still lands.
db::Result<void> apply_catalog_extras(db::Connection& conn, const CatalogExtras& extras, const Json& data) {
  if (!data.is_object()) return {};
  for (auto it = data.begin(); it != data.end(); ++it) {
    auto savepoint = CRM_TRY(db::Transaction::begin(conn));
    if (auto applied = apply_one_extra(conn, extras, it.key(), it.value()); !applied.ok()) {
      std::cerr << "[crm] sync: skipped the " << extras.table << " setting of " << it.key() << ": "
                << applied.error().text() << std::endl;
      continue;  // the savepoint rolls back as it goes
    }
    CRM_TRY(savepoint.commit());
  }
  return {};
}

Json course_row(const std::string& name, const Json& element) {
  const Json& active = db::member_or_null(element, "active");
  return {{"name", name},
          {"category", db::text_member(element, "category")},
          {"price", db::whole_number(db::member_or_null(element, "price")).value_or(0)},
          {"duration_months", db::whole_number(db::member_or_null(element, "duration_months")).value_or(6)},
          {"level", db::member_or_null(element, "level")},
          {"active", active.is_boolean() ? active.get<bool>() : true}};
}

std::optional<std::string> course_name(const Json& element) {
  const Json& name = db::member_or_null(element, "name");
  if (!name.is_string()) return std::nullopt;
  std::string trimmed = db::trim(name.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

db::Result<std::optional<std::int64_t>> first_course(db::Connection& conn, std::string_view sql,
                                                     const std::string& name) {
  const Json rows = CRM_TRY(db::query_json(conn, sql, {name}));
  if (rows.empty()) return std::optional<std::int64_t>();
  return db::whole_number(db::member_or_null(rows[0], "id"));
}

// The desk's course a listed name stands for: by its name, else the one
// renamed on the desk whose change still waits, met by the name the centre
// knew it under; were it not met, the old name would come back as a course.
db::Result<std::optional<std::int64_t>> listed_course(db::Connection& conn, const std::string& name) {
  if (const auto id = CRM_TRY(first_course(conn, kCourseByName, name))) return id;
  return first_course(conn, kWaitingCourseKnownAs, name);
}

// The listed course is the row's server copy: a rename on the desk is then
// met by it until the centre's list holds the new name.
db::Result<void> upsert_course(db::Connection& conn, const std::string& name, const Json& element) {
  const auto found = CRM_TRY(listed_course(conn, name));
  if (!found && CRM_TRY(db::query_i64(conn, kRemovalWaits, {name})) > 0) return {};
  if (!found) {
    const std::int64_t id = CRM_TRY(db::insert_row(conn, "courses", course_row(name, element)));
    return save_server_copy(conn, "courses", id, Json{{"name", name}});
  }
  // A row with a change of the desk's waiting keeps it until it has gone.
  if (!CRM_TRY(has_pending_change(conn, "courses", *found)))
    CRM_TRY(db::update_row(conn, "courses", *found, course_row(name, element)));
  return save_server_copy(conn, "courses", *found, Json{{"name", name}});
}

db::Result<void> apply_courses(db::Connection& conn, const Json& data) {
  const Json list = data.is_array() ? data : Json::array();
  std::set<std::string> listed;
  for (const Json& element : list)
    if (const auto name = course_name(element)) listed.insert(db::lower_case(*name));
  for (const Json& element : list)
    if (const auto name = course_name(element)) CRM_TRY(upsert_course(conn, *name, element));
  for (const Json& row : CRM_TRY(db::query_json(conn, kAllCourses))) {
    if (listed.contains(db::lower_case(text_member(row, "name")))) continue;
    const auto id = db::whole_number(db::member_or_null(row, "id"));
    if (id && !CRM_TRY(has_pending_change(conn, "courses", *id)))
      CRM_TRY(db::execute_sql(conn, kDeactivateCourse, {*id}));
  }
  return {};
}

db::Result<void> apply_workspace(db::Connection& conn, const Json& data) {
  if (!data.is_object()) return {};
  for (const char* key : {"working_hours", "first_response_minutes"}) {
    const Json& value = db::member_or_null(data, key);
    if (value.is_null() || CRM_TRY(db::query_i64(conn, kSettingWaits, {key})) > 0) continue;
    CRM_TRY(db::save_setting(conn, key, value));
  }
  return {};
}

}  // namespace

db::Result<void> apply_desk_settings(db::Connection& conn, std::string_view key, const Json& data) {
  if (key == "goals") return apply_goals(conn, data);
  if (key == "stages")
    return apply_catalog_extras(conn, {"stages", kStageByKey, {"color", "probability", "sla_hours"}}, data);
  if (key == "sources") return apply_catalog_extras(conn, {"sources", kSourceByKey, {"kind", "monthly_cost"}}, data);
  if (key == "courses") return apply_courses(conn, data);
  if (key == "workspace") return apply_workspace(conn, data);
  return {};
}

}  // namespace crm_sync
