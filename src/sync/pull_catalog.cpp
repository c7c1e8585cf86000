// The centre's pipeline and lead sources as the desk's stages and sources.
// A row with a change of its own waiting in the outbox keeps it: only its
// server copy follows the centre, so the push that comes next compares
// against the centre's present state; an item that answers a creation still
// waiting for its answer is that row. While any stage's change waits, the
// stages keep the desk's order and only new ones are put at its end. The desk's own extras (colours,
// probabilities, SLA hours, source kinds and costs) travel as setting records
// and are laid over again after every merge. Each record is merged under a
// savepoint of its own: one the desk cannot store is skipped with a log line.
#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStageByKey = "SELECT id FROM stages WHERE key = ?1";
constexpr std::string_view kSourceByKey = "SELECT id FROM sources WHERE key = ?1";
constexpr std::string_view kStageById = "SELECT id FROM stages WHERE id = ?1";
constexpr std::string_view kSourceById = "SELECT id FROM sources WHERE id = ?1";
constexpr std::string_view kAdoptStage = "UPDATE stages SET external_id = ?1 WHERE id = ?2";
constexpr std::string_view kAdoptSource = "UPDATE sources SET external_id = ?1 WHERE id = ?2";
// The rows whose creation went to the centre and waits for its answer, each
// with the creation as it was sent (`request`).
constexpr std::string_view kWaitingCreations =
    "SELECT row_id, request_json FROM sync_request_keys WHERE tbl = ?1 AND request = ?2 ORDER BY row_id";
constexpr std::string_view kStagesInUse = "SELECT DISTINCT stage_id FROM leads";
constexpr std::string_view kLinkedStages = "SELECT id, external_id FROM stages WHERE external_id IS NOT NULL";
constexpr std::string_view kDeleteStage = "DELETE FROM stages WHERE id = ?1";
constexpr std::string_view kLinkedStageKey = "SELECT id, key FROM stages WHERE external_id = ?1";
constexpr std::string_view kStageKey = "SELECT key FROM stages WHERE id = ?1";
constexpr std::string_view kSetStageKey = "UPDATE stages SET key = ?1 WHERE id = ?2";
constexpr std::string_view kNextPosition = "SELECT COALESCE(MAX(position), 0) + 1 FROM stages";
constexpr std::string_view kStageChangesWaiting = "SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'stages'";
// A row removed on the desk whose removal has not gone to the centre yet.
constexpr std::string_view kRemovalWaits =
    "SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1 AND deleted = 1 AND trim(ext) = ?2";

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

// The statements that find and link one kind's rows.
struct CatalogTable {
  std::string_view name;
  std::string_view by_key;
  std::string_view by_id;
  std::string_view adopt;
};
constexpr CatalogTable kStages = {"stages", kStageByKey, kStageById, kAdoptStage};
constexpr CatalogTable kSources = {"sources", kSourceByKey, kSourceById, kAdoptSource};

// Where a centre record lands on the desk: its row, none for a new one;
// skipped when it was made by a creation whose row the desk has removed since
// (the push then removes it at the centre too).
struct Placement {
  std::optional<std::int64_t> row;
  bool skipped = false;
};

// The row whose creation went with this slug and still waits for its answer.
// The desk's own key may differ from what was sent (a source's key goes as a
// slug), so the creation is met by what it sent.
db::Result<std::optional<std::int64_t>> waiting_creation(db::Connection& conn, std::string_view table,
                                                         const std::string& slug) {
  const Json waiting = CRM_TRY(db::query_json(conn, kWaitingCreations, {table, kCatalogCreateRequest}));
  for (const Json& row : waiting) {
    const Json& sent = db::member_or_null(db::member_or_null(row, "request"), "body");
    if (text_member(sent, "slug") == slug) return db::whole_number(db::member_or_null(row, "row_id"));
  }
  return std::optional<std::int64_t>();
}

// The row whose waiting creation made the record, which takes the centre's id
// now; none when no creation waits for it.
db::Result<std::optional<Placement>> answered_creation(db::Connection& conn, const CatalogTable& table,
                                                       const std::string& id_text, const std::string& slug) {
  const auto created = CRM_TRY(waiting_creation(conn, table.name, slug));
  if (!created) return std::optional<Placement>();
  if (!CRM_TRY(db::query_opt(conn, table.by_id, {*created}))) return std::optional(Placement{.skipped = true});
  CRM_TRY(db::execute_sql(conn, table.adopt, {id_text, *created}));
  return std::optional(Placement{created});
}

// The local row of a centre record: by its external id, else the row whose
// waiting creation made it, else by its key. A record whose row the desk has
// removed is skipped while the removal waits: it is not brought back.
db::Result<Placement> place(db::Connection& conn, const CatalogTable& table, const std::string& id_text,
                            const std::string& slug) {
  if (auto found = CRM_TRY(local_id_by_external(conn, table.name, id_text))) return Placement{found};
  if (CRM_TRY(db::query_i64(conn, kRemovalWaits, {table.name, id_text})) > 0) return Placement{.skipped = true};
  if (const auto answered = CRM_TRY(answered_creation(conn, table, id_text, slug))) return *answered;
  return Placement{CRM_TRY(first_id(conn, table.by_key, slug))};
}

// A row with a change waiting: the pulled copy goes to its server copy only.
db::Result<bool> keeps_desk_change(db::Connection& conn, std::string_view table, const Placement& local) {
  if (!local.row) return false;
  return has_pending_change(conn, table, *local.row);
}

// One record under a savepoint of its own: a record the desk cannot store is
// skipped with a log line, and the rest of the list still lands.
db::Result<void> merge_skipping_failure(db::Connection& conn, std::string_view kind, const Json& record,
                                        const std::function<db::Result<void>()>& merge) {
  PullChanges unused;
  return apply_skipping_failure(conn, std::string(kind) + " " + db::to_json_text(db::member_or_null(record, "id")),
                                unused, [&](PullChanges&) { return merge(); });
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

// What the centre holds of a stage, as the push compares against it.
Json stage_copy(const Json& record, const std::string& kind, bool active) {
  return {{"name", text_member(record, "name")},
          {"kind", kind},
          {"position", position_as_received(record)},
          {"active", active}};
}

struct StageMerge {
  std::set<std::int64_t> used;
  std::int64_t divisor = 1;
  std::int64_t position = 0;
  std::int64_t open = 0;
  std::set<std::string> handled;
  // A change of a stage waits on the desk: the order is one thing the desk
  // may have changed (a reorder moves several stages, its push may be half
  // done), so no stage is renumbered to the centre's order until it is sent.
  bool order_waiting = false;
};

db::Result<void> merge_stage(db::Connection& conn, const Json& record, StageMerge& merge) {
  const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
  if (!centre_id) return {};
  const std::string slug = text_member(record, "slug");
  const std::string id = id_text(*centre_id);
  // Listed, even if it cannot be stored: no dropped stage to remove.
  merge.handled.insert(id);
  const Placement placed = CRM_TRY(place(conn, kStages, id, slug));
  if (placed.skipped) return {};
  const std::string kind = stage_kind(record);
  if (CRM_TRY(keeps_desk_change(conn, "stages", placed))) {
    ++merge.position;
    if (kind == "open") ++merge.open;
    const bool listed_active = !is_false(db::member_or_null(record, "is_active"));
    return save_server_copy(conn, "stages", *placed.row, stage_copy(record, kind, listed_active));
  }
  auto local = placed.row;
  bool active = true;
  if (is_false(db::member_or_null(record, "is_active"))) {
    if (!local) return {};
    if (!merge.used.contains(*local)) {
      CRM_TRY(db::execute_sql(conn, kDeleteStage, {*local}));
      return {};
    }
    active = false;
  }
  ++merge.position;
  Json row = {{"key", slug}, {"name", text_member(record, "name")}, {"kind", kind}, {"external_id", id}};
  if (!merge.order_waiting)
    row["position"] = merge.position;
  else if (!local)
    row["position"] = CRM_TRY(db::query_i64(conn, kNextPosition));
  if (local) {
    CRM_TRY(db::update_row(conn, "stages", *local, row));
  } else {
    row.update(new_stage_look(kind, merge.open, merge.divisor));
    local = CRM_TRY(db::insert_row(conn, "stages", row));
  }
  if (kind == "open") ++merge.open;
  return save_server_copy(conn, "stages", *local, stage_copy(record, kind, active));
}

// Stages the centre no longer lists go, unless a lead still stands in them
// or the desk has a change of theirs waiting.
db::Result<void> remove_dropped_stages(db::Connection& conn, const StageMerge& merge) {
  for (const Json& row : CRM_TRY(db::query_json(conn, kLinkedStages))) {
    const auto id = db::whole_number(db::member_or_null(row, "id"));
    const Json& external = db::member_or_null(row, "external_id");
    if (!id || !external.is_string()) continue;
    if (merge.handled.contains(external.get<std::string>()) || merge.used.contains(*id)) continue;
    if (CRM_TRY(has_pending_change(conn, "stages", *id))) continue;
    CRM_TRY(db::execute_sql(conn, kDeleteStage, {*id}));
  }
  return {};
}

db::Result<void> lay_setting_record(db::Connection& conn, std::string_view key) {
  if (const auto data = CRM_TRY(desk_cache_entry(conn, "setting", key))) CRM_TRY(apply_desk_settings(conn, key, *data));
  return {};
}

// A stage whose slug the centre changed, with the key it had on the desk.
struct MovingKey {
  std::int64_t row;
  std::string key;
};

std::string set_aside_key(std::int64_t row) { return "~moving-" + std::to_string(row); }

// Stages that take each other's slugs at the centre (two swapped, or a ring
// of renames) would each clash with a key another still holds on the desk,
// and neither could ever be stored: their keys are set aside first, so that
// the merge writes the new ones as one step. A stage with a change of the
// desk waiting keeps its key, as the merge leaves it.
db::Result<std::vector<MovingKey>> set_aside_moving_keys(db::Connection& conn, const std::vector<Json>& list) {
  std::vector<MovingKey> moving;
  for (const Json& record : list) {
    const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
    if (!centre_id) continue;
    const Json rows = CRM_TRY(db::query_json(conn, kLinkedStageKey, {id_text(*centre_id)}));
    if (rows.empty()) continue;
    const std::int64_t row = db::whole_number(db::member_or_null(rows[0], "id")).value_or(0);
    const std::string key = text_member(rows[0], "key");
    if (key == text_member(record, "slug") || CRM_TRY(has_pending_change(conn, "stages", row))) continue;
    CRM_TRY(db::execute_sql(conn, kSetStageKey, {set_aside_key(row), row}));
    moving.push_back({row, key});
  }
  return moving;
}

// A stage whose merge failed gets its own key back where it is still free.
db::Result<void> restore_keys_set_aside(db::Connection& conn, const std::vector<MovingKey>& moving) {
  for (const MovingKey& stage : moving) {
    const auto key = CRM_TRY(db::query_text(conn, kStageKey, {stage.row}));
    if (key != set_aside_key(stage.row)) continue;
    if (CRM_TRY(first_id(conn, kStageByKey, stage.key))) continue;
    CRM_TRY(db::execute_sql(conn, kSetStageKey, {stage.key, stage.row}));
  }
  return {};
}

db::Result<void> merge_stages(db::Connection& conn, const Json& data) {
  const std::vector<Json> list = sorted_stages(data);
  StageMerge merge{.used = CRM_TRY(stages_in_use(conn)),
                   .divisor = open_divisor(list),
                   .order_waiting = CRM_TRY(db::query_i64(conn, kStageChangesWaiting)) > 0};
  const std::vector<MovingKey> moving = CRM_TRY(set_aside_moving_keys(conn, list));
  for (const Json& record : list)
    CRM_TRY(merge_skipping_failure(conn, "centre stage", record, [&] { return merge_stage(conn, record, merge); }));
  CRM_TRY(restore_keys_set_aside(conn, moving));
  CRM_TRY(remove_dropped_stages(conn, merge));
  return lay_setting_record(conn, "stages");
}

db::Result<void> merge_source(db::Connection& conn, const Json& record) {
  const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
  if (!centre_id) return {};
  const std::string slug = text_member(record, "slug");
  const std::string id = id_text(*centre_id);
  const Placement placed = CRM_TRY(place(conn, kSources, id, slug));
  if (placed.skipped) return {};
  const Json& retired = db::member_or_null(record, "retired_at");
  const bool active = !is_false(db::member_or_null(record, "is_active")) && retired.is_null();
  const Json copy = {{"name", text_member(record, "name")}, {"active", active}};
  if (CRM_TRY(keeps_desk_change(conn, "sources", placed))) return save_server_copy(conn, "sources", *placed.row, copy);
  auto local = placed.row;
  Json row = {{"key", slug}, {"name", text_member(record, "name")}, {"active", active}, {"external_id", id}};
  if (local) {
    CRM_TRY(db::update_row(conn, "sources", *local, row));
  } else {
    row["kind"] = source_kind_of_slug(slug);
    row["monthly_cost"] = 0;
    local = CRM_TRY(db::insert_row(conn, "sources", row));
  }
  return save_server_copy(conn, "sources", *local, copy);
}

db::Result<void> merge_sources(db::Connection& conn, const Json& data) {
  if (data.is_array())
    for (const Json& record : data)
      CRM_TRY(merge_skipping_failure(conn, "centre source", record, [&] { return merge_source(conn, record); }));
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
  // A stage the desk made, whose creation's answer has not been read yet.
  const auto answered = CRM_TRY(answered_creation(conn, kStages, id, text_member(reference, "slug")));
  if (answered && answered->row) return answered->row;
  const std::int64_t position = CRM_TRY(db::query_i64(conn, kNextPosition));
  const Json row = {{"key", text_member(reference, "slug")},
                    {"name", text_member(reference, "name")},
                    {"position", position},
                    {"kind", stage_kind(reference)},
                    {"color", "var(--c-subtle)"},
                    {"probability", 0},
                    {"sla_hours", nullptr},
                    {"external_id", id}};
  return std::optional<std::int64_t>(CRM_TRY(db::insert_row(conn, "stages", row)));
}

}  // namespace crm_sync
