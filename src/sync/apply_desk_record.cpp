// One record of the centre's desk service written into the local tables.
// Other desks of the centre send their calls, scripts, templates, automations,
// runs and campaigns this way; the row a record stands for is the one whose
// external_id is the record's key, so later versions update it in place.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "db/answer_budget.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/said_lines.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/desk_records.hpp"
#include "sync/internal.hpp"
#include "sync/lead_copy.hpp"
#include "sync/merge_lead.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

using db::member_or_null;

// Turns one JSON record into a change of the local tables and tells the caller whether it was
// applied or has to wait. apply_desk_record sorts by kind: settings and lead extras have their own
// paths, the kinds in kTableKinds share apply_table_record, and other kinds count as applied
// without a change. For a table kind, a row builder translates the centre's keys into local ids
// and gives no row while a needed one is missing. Changes waiting to be pushed win over the
// record, but a deletion wins over them. What the pull must refresh afterwards is collected in
// PullChanges.
constexpr std::string_view kCallUser = "SELECT user_id FROM calls WHERE id = ?1";
// Needed because an update leaves out columns the row does not name; a review withdrawn at the
// centre would otherwise stay on the call.
constexpr std::string_view kClearCallReview = "UPDATE calls SET ai_json = NULL WHERE id = ?1";
// COALESCE keeps the stored transcript when the new one is null.
constexpr std::string_view kKeepServerTranscript =
    "UPDATE calls SET server_transcript = COALESCE(?1, server_transcript) WHERE id = ?2";
// A day: no call lasts longer, and the reports' sums stay bounded.
constexpr std::int64_t kLongestCall = 86400;

// The kinds that stand for rows of a table. Table names reach SQL only from
// this list, never from a record's text.
struct TableKind {
  std::string_view kind;
  std::string_view table;
  std::string_view delete_row;
  // The list read with every row, which a row pulled from the centre may not
  // grow past what one answer sends either.
  std::optional<db::WholeList> whole_list = std::nullopt;
};
// Calls and automation runs have no whole_list, so no list budget is checked for them. A kind
// added here also needs its own branch in row_for.
constexpr std::array<TableKind, 6> kTableKinds = {{
    {"call", "calls", "DELETE FROM calls WHERE id = ?1"},
    {"script", "scripts", "DELETE FROM scripts WHERE id = ?1", db::WholeList::scripts},
    {"template", "templates", "DELETE FROM templates WHERE id = ?1", db::WholeList::templates},
    {"automation", "automations", "DELETE FROM automations WHERE id = ?1", db::WholeList::automations},
    {"automation_run", "automation_runs", "DELETE FROM automation_runs WHERE id = ?1"},
    {"campaign", "campaigns", "DELETE FROM campaigns WHERE id = ?1", db::WholeList::campaigns},
}};

// The pointer leads into the constant table above, so it stays valid and must not be freed. Null
// means a kind that has no table.
const TableKind* table_kind(std::string_view kind) {
  const auto found =
      std::find_if(kTableKinds.begin(), kTableKinds.end(), [&](const TableKind& table) { return table.kind == kind; });
  return found == kTableKinds.end() ? nullptr : &*found;
}

// The readings of a member the columns below use.
Json text_or(const Json& data, std::string_view name, Json fallback) {
  // A member of the wrong type is treated like a missing one, so a number where text belongs gives
  // the fallback. An empty text is still text and is kept.
  const Json& value = member_or_null(data, name);
  return value.is_string() ? value : fallback;
}
Json whole_or(const Json& data, std::string_view name, std::int64_t fallback) {
  // A value that is not a whole number gives the fallback instead of an error, so one odd count
  // does not stop the record.
  return db::whole_number(member_or_null(data, name)).value_or(fallback);
}
Json flag_or(const Json& data, std::string_view name, bool fallback) {
  // Takes a JSON true or false and nothing else: a 1 or the text "true" gives the fallback.
  const Json& value = member_or_null(data, name);
  return value.is_boolean() ? value : Json(fallback);
}
Json array_or_empty(const Json& data, std::string_view name) {
  const Json& value = member_or_null(data, name);
  return value.is_array() ? value : Json::array();
}
// An empty id becomes null, which is how the builders store a link to a row that is not here.
Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(); }
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// `key` is matched against external_id for table kinds, names the lead for an extra and the
// setting for a setting.
struct Record {
  std::string kind;
  std::string key;
  Json data;
  bool deleted = false;
};

// Just a JSON true marks a deletion. A missing or differently typed member reads as an ordinary
// version, so a malformed record does not remove a row.
Record read_record(const Json& record) {
  const Json& deleted = member_or_null(record, "deleted");
  return {text_member(record, "kind"), text_member(record, "key"), member_or_null(record, "data"),
          deleted.is_boolean() && deleted.get<bool>()};
}

// ---- Rows per kind: none while a row the record needs is not here yet ----------

using Row = std::optional<Json>;

// Finds who made the call. The principal comes first and may add an inactive user through
// ensure_principal_user, so a call by a colleague not seen here before still gets a caller.
db::Result<std::optional<std::int64_t>> call_user(db::Connection& conn, const Json& data,
                                                  std::optional<std::int64_t> call_id) {
  if (const Json& user = member_or_null(data, "user"); user.is_string())
    if (auto found = CRM_TRY(user_id_by_principal(conn, user.get_ref<const std::string&>()))) return found;
  if (!call_id) return std::optional<std::int64_t>();
  // A call already here keeps its caller when the record names nobody usable.
  const auto present = db::query_value(conn, kCallUser, {*call_id});
  // A failed read counts as no caller, which makes the record wait instead of ending in an error.
  return present.ok() ? db::whole_number(present.value()) : std::nullopt;
}

// The lead and the caller are required, the script is not: an unknown script is stored as null.
// The lead is looked up first, so a call that waits for its lead does not add a user on the way.
db::Result<Row> call_row(db::Connection& conn, const Json& data, std::optional<std::int64_t> call_id,
                         PullChanges& changes) {
  const auto centre_lead = db::whole_number(member_or_null(data, "lead"));
  if (!centre_lead) return Row();
  const auto lead = CRM_TRY(lead_id_by_centre_id(conn, *centre_lead));
  if (!lead) return Row();
  const auto user = CRM_TRY(call_user(conn, data, call_id));
  if (!user) return Row();
  std::optional<std::int64_t> script;
  if (const Json& key = member_or_null(data, "script"); key.is_string())
    script = CRM_TRY(local_id_by_external(conn, "scripts", key.get_ref<const std::string&>()));
  // Set after the last return without a row, so a call that has to wait reports no change.
  changes.calls_changed = true;
  // A missing length counts as 0, and the clamp below turns -5 into 0 and 90000 into 86400.
  const std::int64_t duration = db::whole_number(member_or_null(data, "duration_sec")).value_or(0);
  Json row = {{"lead_id", *lead},
              {"user_id", *user},
              {"direction", text_or(data, "direction", "out")},
              {"started_at", text_or(data, "started_at", db::now_iso())},
              {"ended_at", member_or_null(data, "ended_at")},
              {"duration_sec", std::clamp<std::int64_t>(duration, 0, kLongestCall)},
              {"outcome", member_or_null(data, "outcome")},
              {"script_id", id_or_null(script)},
              {"steps_done", array_or_empty(data, "steps_done")},
              {"steps_total", whole_or(data, "steps_total", 0)},
              {"notes", text_or(data, "notes", "")},
              {"transcript", db::bounded_transcript(member_or_null(data, "transcript"))},
              {"server_transcript", text_or_null(kept_transcript_text(member_or_null(data, "transcript_text")))}};
  // A call without a review keeps ai_json NULL, which is what "not reviewed"
  // means to the reports and the review pass (a JSON text "null" would not).
  if (const Json& ai = member_or_null(data, "ai"); ai.is_object()) row["ai"] = ai;
  return Row(std::move(row));
}

// Scripts refer to no other rows, so this builder always has a row to give. Members the record
// lacks are written as null or as their fallback, so a record has to carry the full version and
// not just what changed.
Row script_row(const Json& data) {
  return Json{{"name", member_or_null(data, "name")},
              {"purpose", member_or_null(data, "purpose")},
              {"description", text_or(data, "description", "")},
              {"language", text_or(data, "language", "en")},
              {"active", flag_or(data, "active", true)},
              {"steps", member_or_null(data, "steps")},
              {"objections", member_or_null(data, "objections")},
              {"updated_at", text_or(data, "updated_at", db::now_iso())}};
}

// Like a script, a template waits for nothing. usage_count is taken over from the record, not
// added to the local count.
Row template_row(const Json& data) {
  return Json{{"name", member_or_null(data, "name")},
              {"channel", member_or_null(data, "channel")},
              {"category", text_or(data, "category", "other")},
              {"subject", member_or_null(data, "subject")},
              {"body", text_or(data, "body", "")},
              {"language", text_or(data, "language", "en")},
              {"usage_count", whole_or(data, "usage_count", 0)},
              {"updated_at", text_or(data, "updated_at", db::now_iso())}};
}

// Other desks name a message template by its key; this desk's actions hold
// its own template id (null when the template is not here).
db::Result<Json> actions_with_template_ids(db::Connection& conn, const Json& data) {
  // An action {"template_key": "welcome"} becomes {"template_id": 12} when that template is row 12
  // here, and {"template_id": null} when it is not. Actions without a template_key pass through
  // unchanged. The key is looked up before it is erased, since the lookup reads it from the action
  // itself.
  Json actions = array_or_empty(data, "actions");
  for (Json& action : actions) {
    if (!action.is_object() || !action.contains("template_key")) continue;
    const auto template_id = CRM_TRY(template_id_by_key(conn, action["template_key"]));
    action.erase("template_key");
    action["template_id"] = id_or_null(template_id);
  }
  return actions;
}

db::Result<Row> automation_row(db::Connection& conn, const Json& data) {
  // Unlike a script, an automation the record does not switch on stays off.
  Json actions = CRM_TRY(actions_with_template_ids(conn, data));
  return Row(Json{{"name", member_or_null(data, "name")},
                  {"description", text_or(data, "description", "")},
                  {"enabled", flag_or(data, "enabled", false)},
                  {"trigger", member_or_null(data, "trigger")},
                  {"actions", std::move(actions)},
                  {"runs_count", whole_or(data, "runs_count", 0)},
                  {"last_run_at", member_or_null(data, "last_run_at")},
                  {"created_at", text_or(data, "created_at", db::now_iso())}});
}

// A run means nothing without its automation and its lead, so it waits until both have arrived.
db::Result<Row> automation_run_row(db::Connection& conn, const Json& data) {
  const Json& automation_key = member_or_null(data, "automation");
  if (!automation_key.is_string()) return Row();
  const auto automation =
      CRM_TRY(local_id_by_external(conn, "automations", automation_key.get_ref<const std::string&>()));
  if (!automation) return Row();
  const auto centre_lead = db::whole_number(member_or_null(data, "lead"));
  if (!centre_lead) return Row();
  const auto lead = CRM_TRY(lead_id_by_centre_id(conn, *centre_lead));
  if (!lead) return Row();
  return Row(Json{{"automation_id", *automation},
                  {"lead_id", *lead},
                  {"status", text_or(data, "status", "done")},
                  {"steps", member_or_null(data, "steps")},
                  {"started_at", text_or(data, "started_at", db::now_iso())}});
}

// Unlike a run, a campaign never waits: an unknown author or template is stored as null. A valid
// author not seen here before is added as an inactive user.
db::Result<Row> campaign_row(db::Connection& conn, const Json& data) {
  std::optional<std::int64_t> author;
  if (const Json& created_by = member_or_null(data, "created_by"); created_by.is_string())
    author = CRM_TRY(user_id_by_principal(conn, created_by.get_ref<const std::string&>()));
  const auto template_id = CRM_TRY(template_id_by_key(conn, member_or_null(data, "template")));
  return Row(Json{{"name", member_or_null(data, "name")},
                  {"channel", member_or_null(data, "channel")},
                  {"subject", member_or_null(data, "subject")},
                  {"body", text_or(data, "body", "")},
                  {"template_id", id_or_null(template_id)},
                  {"segment", member_or_null(data, "segment")},
                  {"status", text_or(data, "status", "draft")},
                  {"scheduled_at", member_or_null(data, "scheduled_at")},
                  {"sent_at", member_or_null(data, "sent_at")},
                  {"created_by", id_or_null(author)},
                  {"created_at", text_or(data, "created_at", db::now_iso())},
                  {"stats", member_or_null(data, "stats")}});
}

// `found` is the id of the row already here, if there is one, and just calls use it, to keep their
// caller.
db::Result<Row> row_for(db::Connection& conn, std::string_view kind, const Json& data,
                        std::optional<std::int64_t> found, PullChanges& changes) {
  if (kind == "call") return call_row(conn, data, found, changes);
  if (kind == "script") return script_row(data);
  if (kind == "template") return template_row(data);
  if (kind == "automation") return automation_row(conn, data);
  if (kind == "automation_run") return automation_run_row(conn, data);
  // What is left is taken to be a campaign. That holds while the kinds come from kTableKinds and
  // each of the others has its branch above; a new kind without one would be written with campaign
  // columns.
  return campaign_row(conn, data);
}

// ---- Writing -------------------------------------------------------------------------

// The centre's copy of a call is what it last said of the recording and its review.
db::Result<void> keep_call_copy(db::Connection& conn, std::int64_t call_id, const Json& data) {
  // Replaces all three members, so one the record lacks becomes null. merge_call_review, used
  // while a local change waits, keeps the older values instead.
  CRM_TRY(save_server_copy(conn, "calls", call_id,
                           Json{{"recording_id", member_or_null(data, "recording_id")},
                                {"transcript_text", member_or_null(data, "transcript_text")},
                                {"server_review", member_or_null(data, "server_review")}}));
  const Json& review = member_or_null(data, "server_review");
  // Scoring works on the call's row, so the caller must have written that row first.
  if (review.is_object()) CRM_TRY(lumoai::score_call_rubric(conn, call_id, review));
  return {};
}

db::Result<DeskApply> apply_table_record(db::Connection& conn, const TableKind& table, const Record& record,
                                         PullChanges& changes) {
  // The same lookup decides between deleting, updating and inserting, so a record that arrives
  // twice updates its row instead of adding a second one.
  const auto found = CRM_TRY(local_id_by_external(conn, table.table, record.key));
  if (record.deleted) {
    // The centre's deletion wins even over a change waiting here.
    if (found) CRM_TRY(db::execute_sql(conn, table.delete_row, {*found}));
    return DeskApply::applied;
  }
  if (found && CRM_TRY(has_pending_change(conn, table.table, *found))) {
    // The local change goes to the centre and wins there; only what the
    // centre alone knows of a call, its recording's review, is taken in.
    if (table.kind == "call") CRM_TRY(merge_call_review(conn, *found, record.data));
    return DeskApply::applied;
  }
  // Collected apart from the caller's changes and merged in at the very end, so a record that
  // waits or fails does not make the pull refresh anything.
  PullChanges row_changes;
  auto row = CRM_TRY(row_for(conn, table.kind, record.data, found, row_changes));
  // No row means that something the record refers to has not arrived. Nothing has been written to
  // this table yet, so the same record can be tried again later.
  if (!row) return DeskApply::waits;
  (*row)["external_id"] = record.key;
  std::int64_t id = 0;
  if (found) {
    id = *found;
    CRM_TRY(db::update_row(conn, table.table, id, *row));
    // Matters just for an update; a freshly inserted call without "ai" has no older review to
    // clear.
    if (table.kind == "call" && !row->contains("ai")) CRM_TRY(db::execute_sql(conn, kClearCallReview, {id}));
  } else {
    id = CRM_TRY(db::insert_row(conn, table.table, *row));
  }
  // The record's own savepoint rolls the row back: it is skipped and logged.
  if (table.whole_list && CRM_TRY(db::past_list_budget(conn, *table.whole_list)))
    return db::invalid("This " + std::string(table.kind) + " would make its list too large to send.");
  if (table.kind == "call") CRM_TRY(keep_call_copy(conn, id, record.data));
  changes.absorb(std::move(row_changes));
  return DeskApply::applied;
}

// Stores the desk fields of a lead that the centre keeps apart from the lead itself. The record's
// key is the lead's external_id, and the record waits until that lead is here.
db::Result<DeskApply> apply_lead_extra_record(db::Connection& conn, const Record& record, PullChanges& changes) {
  const auto lead = CRM_TRY(local_id_by_external(conn, "leads", record.key));
  if (!lead) return DeskApply::waits;
  LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, *lead));
  // The previous copy is the base of the merge below: comparing it with the record shows what the
  // centre changed, and comparing it with the row shows what was changed here. It has to be taken
  // before copy.extra is overwritten.
  const Json base = copy.extra_or_null();
  copy.extra = record.data;
  CRM_TRY(save_lead_copy(conn, *lead, copy));
  // A lead changed here keeps the fields it changed until its own push has gone.
  if (CRM_TRY(has_pending_change(conn, "leads", *lead))) {
    // Filled by the merge with the local values that gave way to the centre's, and passed on so
    // that the loss does not go unnoticed.
    GivenWay given_way;
    CRM_TRY(merge_lead_extra(conn, *lead, base, record.data, given_way));
    CRM_TRY(tell_given_way(conn, *lead, given_way));
  } else {
    CRM_TRY(apply_lead_extra(conn, *lead, record.data));
  }
  // Done after either branch, since a merge can change the lead's fields just as a plain write
  // can.
  changes.rescore.push_back(*lead);
  changes.leads_changed = true;
  return DeskApply::applied;
}

}  // namespace

// The way in for a single record. Run it inside a savepoint: a record can fail after its row has
// been written, and the error alone does not undo that write.
db::Result<DeskApply> apply_desk_record(db::Connection& conn, const Json& json, PullChanges& changes) {
  const Record record = read_record(json);
  if (record.kind == "setting") {
    // Deleted settings and deleted lead extras are accepted without touching anything, so the last
    // values received stay in place.
    if (record.deleted) return DeskApply::applied;
    CRM_TRY(apply_desk_settings(conn, record.key, record.data));
    changes.settings_changed = true;
    return DeskApply::applied;
  }
  if (record.kind == "lead_extra") {
    if (record.deleted) return DeskApply::applied;
    return apply_lead_extra_record(conn, record, changes);
  }
  if (const TableKind* table = table_kind(record.kind)) return apply_table_record(conn, *table, record, changes);
  return DeskApply::applied;  // a kind this desk does not keep
}

db::Result<std::optional<std::int64_t>> lead_id_by_centre_id(db::Connection& conn, std::int64_t centre_id) {
  // A lead's external_id is the centre's number as text, without the kind in front that users
  // have.
  return local_id_by_external(conn, "leads", id_text(centre_id));
}

// More than a lookup: a well-formed principal without a row gets one through
// ensure_principal_user. "agent:12" splits at the first colon into kind "agent" and id 12; a text
// without a colon or without a whole number after it gives an empty result and adds nobody.
db::Result<std::optional<std::int64_t>> user_id_by_principal(db::Connection& conn, std::string_view principal) {
  const std::size_t colon = principal.find(':');
  if (colon == std::string_view::npos) return std::optional<std::int64_t>();
  const auto id = parse_whole(principal.substr(colon + 1));
  if (!id) return std::optional<std::int64_t>();
  return ensure_principal_user(conn, Json{{"kind", std::string(principal.substr(0, colon))}, {"id", *id}});
}

// The result is empty both for a key that is not text and for a template that is not here; the
// callers store null in either case.
db::Result<std::optional<std::int64_t>> template_id_by_key(db::Connection& conn, const Json& key) {
  if (!key.is_string()) return std::optional<std::int64_t>();
  return local_id_by_external(conn, "templates", key.get_ref<const std::string&>());
}

// Takes in what the centre alone knows of a call while a local change to it waits, and leaves the
// other columns of the row alone.
db::Result<void> merge_call_review(db::Connection& conn, std::int64_t call_id, const Json& data) {
  Json copy = CRM_TRY(load_server_copy(conn, "calls", call_id));
  // Null or missing members are passed over, so a record that comes without a transcript does not
  // erase the one already in the copy.
  for (const char* member : {"recording_id", "transcript_text", "server_review"})
    if (const Json& value = member_or_null(data, member); !value.is_null()) copy[member] = value;
  CRM_TRY(save_server_copy(conn, "calls", call_id, copy));
  const Json& review = member_or_null(data, "server_review");
  // Without a review the copy is all that changes; the call's score and its server_transcript are
  // left as they were.
  if (!review.is_object()) return {};
  CRM_TRY(lumoai::score_call_rubric(conn, call_id, review));
  // When no usable transcript comes with the review this is empty, and the statement then keeps
  // the text the call already has.
  const auto transcript = kept_transcript_text(member_or_null(data, "transcript_text"));
  CRM_TRY(db::execute_sql(conn, kKeepServerTranscript, {transcript, call_id}));
  return {};
}

}  // namespace crm_sync
