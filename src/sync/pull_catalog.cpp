// The centre's pipeline and lead sources as the desk's stages and sources.
// The centre's copy wins over unsent local edits (the cycle pushes before it
// pulls); the desk's own extras (colours, probabilities, SLA hours, source
// kinds and costs) travel as setting records and are laid over again after
// every merge.
#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStageByKey = "SELECT id FROM stages WHERE key = ?1";
constexpr std::string_view kSourceByKey = "SELECT id FROM sources WHERE key = ?1";
constexpr std::string_view kStagesInUse = "SELECT DISTINCT stage_id FROM leads";
constexpr std::string_view kLinkedStages = "SELECT id, external_id FROM stages WHERE external_id IS NOT NULL";
constexpr std::string_view kDeleteStage = "DELETE FROM stages WHERE id = ?1";
constexpr std::string_view kNextPosition = "SELECT COALESCE(MAX(position), 0) + 1 FROM stages";

constexpr std::array<std::string_view, 6> kOpenColours = {"var(--c-chart-6)", "var(--c-chart-1)", "var(--c-chart-7)",
                                                          "var(--c-chart-8)", "var(--c-chart-4)", "var(--c-chart-2)"};

struct SourceWords {
  std::string_view kind;
  std::array<std::string_view, 5> words;
};
constexpr std::array<SourceWords, 5> kSourceWords = {{
    {"social", {"instagram", "facebook", "social", "tiktok", "youtube"}},
    {"messenger", {"telegram", "whatsapp"}},
    {"web", {"web", "site", "form"}},
    {"referral", {"referral", "friend"}},
    {"call", {"phone", "call"}},
}};

std::string stage_kind(const Json& record) {
  const std::string category = text_member(record, "category");
  if (category == "won" || category == "lost") return category;
  return "open";
}

bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

Json position_as_received(const Json& record) {
  return record.is_object() && record.contains("position") ? record.at("position") : Json();
}

db::Result<std::optional<std::int64_t>> first_id(db::Connection& conn, std::string_view sql, std::string_view key) {
  const Json rows = CRM_TRY(db::query_json(conn, sql, {key}));
  if (rows.empty()) return std::optional<std::int64_t>();
  return db::whole_number(db::member_or_null(rows[0], "id"));
}

// The local row of a centre record: by its external id, else by its key.
db::Result<std::optional<std::int64_t>> find_local(db::Connection& conn, std::string_view table,
                                                   std::string_view by_key, const std::string& id_text,
                                                   const std::string& slug) {
  if (auto found = CRM_TRY(local_id_by_external(conn, table, id_text))) return found;
  return first_id(conn, by_key, slug);
}

db::Result<std::set<std::int64_t>> stages_in_use(db::Connection& conn) {
  std::set<std::int64_t> used;
  for (const Json& row : CRM_TRY(db::query_json(conn, kStagesInUse)))
    if (const auto id = db::whole_number(db::member_or_null(row, "stage_id"))) used.insert(*id);
  return used;
}

// Sorted by position (0 when not a whole number), the centre's order kept among equals.
std::vector<Json> sorted_stages(const Json& data) {
  std::vector<Json> list;
  if (data.is_array()) list.assign(data.begin(), data.end());
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return db::whole_number(db::member_or_null(a, "position")).value_or(0) <
           db::whole_number(db::member_or_null(b, "position")).value_or(0);
  });
  return list;
}

std::int64_t open_divisor(const std::vector<Json>& list) {
  std::int64_t open = 0;
  for (const Json& record : list)
    if (text_member(record, "category") == "open" && !is_false(db::member_or_null(record, "is_active"))) ++open;
  return std::max<std::int64_t>(open - 1, 1);
}

// How a stage first met in the pipeline looks until the desk's records say otherwise.
Json new_stage_look(const std::string& kind, std::int64_t open_counter, std::int64_t divisor) {
  if (kind == "won") return {{"color", "var(--c-success)"}, {"probability", 100}, {"sla_hours", nullptr}};
  if (kind == "lost") return {{"color", "var(--c-subtle)"}, {"probability", 0}, {"sla_hours", nullptr}};
  // Stages of other categories are open too without counting towards the
  // divisor, so the spread can run past 100: a probability stays a percentage.
  const std::int64_t probability = std::clamp<std::int64_t>(10 + open_counter * 70 / divisor, 0, 100);
  return {{"color", kOpenColours[static_cast<std::size_t>(open_counter % 6)]},
          {"probability", probability},
          {"sla_hours", open_counter == 0 ? Json(1) : Json(72)}};
}

struct StageMerge {
  std::set<std::int64_t> used;
  std::int64_t divisor = 1;
  std::int64_t position = 0;
  std::int64_t open = 0;
  std::set<std::string> handled;
};

db::Result<void> merge_stage(db::Connection& conn, const Json& record, StageMerge& merge) {
  const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
  if (!centre_id) return {};
  const std::string slug = text_member(record, "slug");
  const std::string id = id_text(*centre_id);
  auto local = CRM_TRY(find_local(conn, "stages", kStageByKey, id, slug));
  bool active = true;
  if (is_false(db::member_or_null(record, "is_active"))) {
    if (!local) return {};
    if (!merge.used.contains(*local)) {
      CRM_TRY(db::execute_sql(conn, kDeleteStage, {*local}));
      return {};
    }
    active = false;
  }
  const std::string kind = stage_kind(record);
  ++merge.position;
  Json row = {{"key", slug},
              {"name", text_member(record, "name")},
              {"position", merge.position},
              {"kind", kind},
              {"external_id", id}};
  if (local) {
    CRM_TRY(db::update_row(conn, "stages", *local, row));
  } else {
    row.update(new_stage_look(kind, merge.open, merge.divisor));
    local = CRM_TRY(db::insert_row(conn, "stages", row));
  }
  if (kind == "open") ++merge.open;
  CRM_TRY(save_server_copy(
      conn, "stages", *local,
      Json{{"name", row["name"]}, {"kind", kind}, {"position", position_as_received(record)}, {"active", active}}));
  merge.handled.insert(id);
  return {};
}

// Stages the centre no longer lists go, unless a lead still stands in them.
db::Result<void> remove_dropped_stages(db::Connection& conn, const StageMerge& merge) {
  for (const Json& row : CRM_TRY(db::query_json(conn, kLinkedStages))) {
    const auto id = db::whole_number(db::member_or_null(row, "id"));
    const Json& external = db::member_or_null(row, "external_id");
    if (!id || !external.is_string()) continue;
    if (merge.handled.contains(external.get<std::string>()) || merge.used.contains(*id)) continue;
    CRM_TRY(db::execute_sql(conn, kDeleteStage, {*id}));
  }
  return {};
}

db::Result<void> lay_setting_record(db::Connection& conn, std::string_view key) {
  if (const auto data = CRM_TRY(desk_cache_entry(conn, "setting", key))) CRM_TRY(apply_desk_settings(conn, key, *data));
  return {};
}

db::Result<void> merge_stages(db::Connection& conn, const Json& data) {
  const std::vector<Json> list = sorted_stages(data);
  StageMerge merge{.used = CRM_TRY(stages_in_use(conn)), .divisor = open_divisor(list)};
  for (const Json& record : list) CRM_TRY(merge_stage(conn, record, merge));
  CRM_TRY(remove_dropped_stages(conn, merge));
  return lay_setting_record(conn, "stages");
}

db::Result<void> merge_source(db::Connection& conn, const Json& record) {
  const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
  if (!centre_id) return {};
  const std::string slug = text_member(record, "slug");
  const std::string id = id_text(*centre_id);
  auto local = CRM_TRY(find_local(conn, "sources", kSourceByKey, id, slug));
  const Json& retired = db::member_or_null(record, "retired_at");
  const bool active = !is_false(db::member_or_null(record, "is_active")) && retired.is_null();
  Json row = {{"key", slug}, {"name", text_member(record, "name")}, {"active", active}, {"external_id", id}};
  if (local) {
    CRM_TRY(db::update_row(conn, "sources", *local, row));
  } else {
    row["kind"] = source_kind_of_slug(slug);
    row["monthly_cost"] = 0;
    local = CRM_TRY(db::insert_row(conn, "sources", row));
  }
  return save_server_copy(conn, "sources", *local, Json{{"name", row["name"]}, {"active", active}});
}

db::Result<void> merge_sources(db::Connection& conn, const Json& data) {
  if (data.is_array())
    for (const Json& record : data) CRM_TRY(merge_source(conn, record));
  return lay_setting_record(conn, "sources");
}

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

}  // namespace

std::string source_kind_of_slug(std::string_view slug) {
  const std::string lowered = db::lower_case(slug);
  for (const SourceWords& row : kSourceWords)
    for (const std::string_view word : row.words)
      if (!word.empty() && lowered.find(word) != std::string::npos) return std::string(row.kind);
  return "offline";
}

db::Result<void> apply_centre_stages(db::Connection& conn, const centre::CentreReply& stages,
                                     const centre::CentreReply& sources) {
  CRM_TRY(merge_stages(conn, stages.data));
  if (!succeeded(sources)) return {};
  return merge_sources(conn, sources.data);
}

db::Result<std::optional<std::int64_t>> ensure_centre_stage(db::Connection& conn, const Json& reference) {
  const auto centre_id = db::whole_number(db::member_or_null(reference, "id"));
  if (!centre_id) return std::optional<std::int64_t>();
  const std::string id = id_text(*centre_id);
  if (auto found = CRM_TRY(local_id_by_external(conn, "stages", id))) return found;
  const Json row = {{"key", text_member(reference, "slug")},
                    {"name", text_member(reference, "name")},
                    {"position", CRM_TRY(db::query_i64(conn, kNextPosition))},
                    {"kind", stage_kind(reference)},
                    {"color", "var(--c-subtle)"},
                    {"probability", 0},
                    {"sla_hours", nullptr},
                    {"external_id", id}};
  return std::optional<std::int64_t>(CRM_TRY(db::insert_row(conn, "stages", row)));
}

}  // namespace crm_sync
