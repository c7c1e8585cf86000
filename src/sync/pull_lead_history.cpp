// A lead's past as the centre holds it: its touches and stage moves, taken
// into the lead's timeline, and the lead's stage and contact times brought in
// line with them. Both lists are read before the lock is taken; they are
// applied in one pull transaction, each entry under a savepoint of its own so
// that one entry the desk cannot store does not keep the others out.
#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStageChangedAt = "UPDATE leads SET stage_changed_at = ?1 WHERE id = ?2";
// The latest contact only moves forward: an older touch never hides a newer call.
constexpr std::string_view kLastContactAt =
    "UPDATE leads SET last_contact_at = ?1 WHERE id = ?2 AND (last_contact_at IS NULL OR last_contact_at < ?1)";
constexpr std::string_view kHistorySyncedAt = "UPDATE leads SET history_synced_at = ?1 WHERE id = ?2";

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

std::optional<centre::RequestOptions> next_options(const RequestTimer& timer) {
  return timer ? timer() : std::optional(centre::RequestOptions());
}

const Json& as_list(const Json& data) {
  static const Json kEmpty = Json::array();
  return data.is_array() ? data : kEmpty;
}

void keep_latest(std::optional<std::string>& kept, const std::string& time) {
  if (!kept || time > *kept) kept = time;
}

struct StageShape {
  std::string kind;
  std::string title;
  Json meta;
  std::optional<std::string> stage_key;  // none for the lead's creation
};

StageShape stage_shape(const Json& entry) {
  const Json& from = db::member_or_null(entry, "from_stage");
  if (from.is_null()) return {"created", "Lead created", Json::object(), std::nullopt};
  const Json& to = db::member_or_null(entry, "to_stage");
  const std::string key = text_member(to, "slug");
  return {"stage", "Moved to " + text_member(to, "name"), Json{{"from", db::member_or_null(from, "slug")}, {"to", key}},
          key};
}

std::string stage_body(const Json& entry) {
  if (auto loss = trimmed_nonblank_text(db::member_or_null(entry, "loss_reason"))) return *loss;
  return trimmed_nonblank_text(db::member_or_null(entry, "note")).value_or("");
}

std::string entry_name(std::string_view what, const Json& entry) {
  return std::string(what) + " " + db::to_json_text(db::member_or_null(entry, "id"));
}

using EntryApply = db::Result<std::optional<PulledEntryTime>> (*)(db::Connection&, std::int64_t, const Json&);

// Applies each entry under its own savepoint; the times of those that report one.
db::Result<std::vector<PulledEntryTime>> apply_entries(db::Connection& conn, std::int64_t lead_id, const Json& list,
                                                       std::string_view what, EntryApply apply) {
  std::vector<PulledEntryTime> times;
  PullChanges unused;
  for (const Json& entry : list) {
    CRM_TRY(apply_skipping_failure(conn, entry_name(what, entry), unused, [&](PullChanges&) -> db::Result<void> {
      if (const auto reported = CRM_TRY(apply(conn, lead_id, entry))) times.push_back(*reported);
      return {};
    }));
  }
  return times;
}

}  // namespace

db::Result<std::optional<PulledEntryTime>> apply_stage_entry(db::Connection& conn, std::int64_t lead_id,
                                                             const Json& entry) {
  const auto id = db::whole_number(db::member_or_null(entry, "id"));
  if (!id) return std::optional<PulledEntryTime>();
  const std::string external_id = "stage:" + id_text(*id);
  const PulledEntryTime reported{utc_time_text(db::member_or_null(entry, "created_at")).value_or(db::now_iso()), false};
  if (CRM_TRY(local_id_by_external(conn, "activities", external_id))) return std::optional(reported);
  const StageShape shape = stage_shape(entry);
  const std::string body = stage_body(entry);
  if (const auto paired =
          CRM_TRY(find_unlinked_activity(conn, lead_id, shape.kind, reported.time, body, shape.stage_key))) {
    CRM_TRY(link_activity(conn, *paired, external_id));
    return std::optional(reported);
  }
  const auto user = CRM_TRY(ensure_principal_user(conn, db::member_or_null(entry, "actor")));
  const std::int64_t activity_id = CRM_TRY(
      db::log_activity(conn, lead_id, user, shape.kind, std::nullopt, shape.title, body, shape.meta, reported.time));
  CRM_TRY(link_activity(conn, activity_id, external_id));
  return std::optional(reported);
}

db::Result<void> apply_lead_history(db::Connection& conn, std::int64_t lead_id, const Json& touches,
                                    const Json& stages) {
  // Read before anything is written: a stage move of the desk's own, not yet
  // sent, keeps its stage time.
  const bool pending = CRM_TRY(has_pending_change(conn, "leads", lead_id));
  std::optional<std::string> last_outbound;
  for (const PulledEntryTime& touch : CRM_TRY(apply_entries(conn, lead_id, touches, "touch", &apply_touch)))
    if (touch.outbound) keep_latest(last_outbound, touch.time);
  std::optional<std::string> last_stage;
  for (const PulledEntryTime& entry : CRM_TRY(apply_entries(conn, lead_id, stages, "stage entry", &apply_stage_entry)))
    keep_latest(last_stage, entry.time);
  if (!pending && last_stage) CRM_TRY(db::execute_sql(conn, kStageChangedAt, {*last_stage, lead_id}));
  if (last_outbound) CRM_TRY(db::execute_sql(conn, kLastContactAt, {*last_outbound, lead_id}));
  return mark_history_synced(conn, lead_id);
}

db::Result<void> mark_history_synced(db::Connection& conn, std::int64_t lead_id) {
  CRM_TRY(db::execute_sql(conn, kHistorySyncedAt, {db::now_iso(), lead_id}));
  return {};
}

SyncResult<bool> pull_lead_history(db::App& app, std::int64_t lead_id, std::string_view centre_id,
                                   const RequestTimer& timer) {
  const centre::QueryPairs query = {{"page_size", "100"}};
  const std::string base = "/crm/leads/" + std::string(centre_id);
  const auto touches_options = next_options(timer);
  if (!touches_options) return false;
  const auto touches =
      SYNC_TRY(centre_request(app, std::nullopt, "GET", base + "/touches/", query, {}, *touches_options));
  // Touches without the stage moves would mark the history synced half read.
  const auto stages_options = next_options(timer);
  if (!stages_options) return false;
  const auto stages =
      SYNC_TRY(centre_request(app, std::nullopt, "GET", base + "/stage-history/", query, {}, *stages_options));
  if (!succeeded(touches) || !succeeded(stages)) {
    // A refused history still counts as pulled, so the lead stops being
    // chosen as never synced; the feed names it again when it changes.
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return mark_history_synced(conn, lead_id); }));
    return false;
  }
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) {
    return apply_lead_history(conn, lead_id, as_list(touches.data), as_list(stages.data));
  }));
  return true;
}

}  // namespace crm_sync
