// Changing a lead once it exists: its details, notes on its timeline, tags in
// bulk, the tags in use, and deletion with everything that hangs on it.
#include <algorithm>
#include <map>

#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/field_types.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kNeedsName = "A lead needs a name.";

// The lead fields an edit may write, in the order of the form.
const std::initializer_list<std::string_view> LEAD_PATCH_FIELDS = {
    "full_name",   "phone",         "email",          "contact_kind", "student_name",  "student_age", "school",
    "district",    "course_id",     "source_id",      "language",     "tags",          "note",        "app_installed",
    "consent_sms", "consent_email", "do_not_contact", "value",        "next_action_at"};

constexpr std::string_view kTouchLead = "UPDATE leads SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kLeadTags = "SELECT tags_json FROM leads WHERE id = ?1";
constexpr std::string_view kTaggedLeads = "SELECT tags_json FROM leads WHERE tags_json != '[]'";

// What hangs on a lead, deleted before the lead itself, in this order.
constexpr std::string_view kLeadTables[] = {"activities", "tasks", "messages", "calls", "automation_runs", "notices"};

// A member that is present but null counts as there, which lets an edit tell "set to nothing" from
// "not mentioned".
bool has(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Folds only A to Z: "VIP" equals "vip", while letters outside ASCII must match byte for byte.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The columns of the patch, checked and put in their stored form.
db::Result<Json> patch_fields(db::Connection& conn, const Json& lead, const Json& patch) {
  Json fields = pick_fields(patch, LEAD_PATCH_FIELDS);
  // An emptied form field becomes null before the checks below. `full_name` and `phone` are not in
  // this list: a name that is sent must hold text, and an empty phone stays a text.
  blank_fields_to_null(fields, {"email", "student_name", "school", "district", "next_action_at"});
  if (fields.contains("full_name") && !db::arg_opt_str(fields, "full_name"))
    return db::invalid(std::string(kNeedsName));
  if (fields.contains("phone") && fields["phone"].is_string())
    fields["phone"] = normalize_phone(fields["phone"].get_ref<const std::string&>());
  const auto course = db::arg_opt_i64(fields, "course_id");
  // Resending the course a lead already has must not reset its worth. With course 3 and value 400,
  // a patch of course 3 keeps 400, while course 5 priced 900 sets 900. A null course brings no
  // price, so the value stays.
  const auto current = db::whole_number(lead.value("course_id", Json(nullptr)));
  // A new course brings its price, unless the edit says what the lead is worth.
  if (course && course != current && !fields.contains("value")) fields["value"] = CRM_TRY(course_price(conn, *course));
  // Stored as sent, a flag such as `do_not_contact: "yes"` would make a lead
  // callable that the call queue never shows.
  CRM_TRY(db::check_field_types(conn, "leads", fields));
  return fields;
}

}  // namespace

// Strings of nothing but whitespace become null in place; missing keys and members of other types
// are left alone.
void blank_fields_to_null(Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return;
  for (std::string_view key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_string() && db::trim(it->get_ref<const std::string&>()).empty()) *it = nullptr;
  }
}

db::Result<Json> handle_leads_update(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const Json lead = CRM_TRY(load_lead(ctx.conn, id));
  const Json& patch = member_or_null(args, "patch");
  Json fields = CRM_TRY(patch_fields(ctx.conn, lead, patch));
  // Set on every edit, so the update has a column to write even when the patch holds only an owner
  // or a stage.
  fields["updated_at"] = db::now_iso();
  CRM_TRY(db::update_row(ctx.conn, "leads", id, fields));
  // Owner and stage are not among LEAD_PATCH_FIELDS and go through their own functions. Presence
  // is tested, not the value, so an explicit null is passed on too, while a patch without
  // `owner_id` leaves the owner alone.
  if (has(patch, "owner_id")) CRM_TRY(set_lead_owner(ctx.conn, id, db::whole_number(patch["owner_id"]), user_id(ctx)));
  if (const auto stage_key = CRM_TRY(db::arg_opt_text(patch, "stage_key", db::kMaxNameChars)))
    CRM_TRY(move_lead_stage(ctx.conn, id, *stage_key, CRM_TRY(lost_reason_arg(patch)), user_id(ctx)));
  // Scoring waits until fields, owner and stage are all written, and the lead is loaded again
  // after it, so the reply shows the final state.
  rescore_lead(ctx.conn, id);
  CRM_TRY(emit_lead_change(ctx.conn, "lead.updated", id));
  return load_lead(ctx.conn, id);
}

db::Result<Json> handle_leads_note(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string body = CRM_TRY(db::arg_text(args, "body", db::kMaxBodyChars));
  // The lead is checked before the note is logged, so an unknown id fails without writing an
  // entry.
  CRM_TRY(require_lead(ctx.conn, id));
  const std::int64_t note =
      CRM_TRY(db::log_activity_now(ctx.conn, id, user_id(ctx), "note", std::nullopt, "Note", body, Json::object()));
  CRM_TRY(db::execute_sql(ctx.conn, kTouchLead, {db::now_iso(), id}));
  CRM_TRY(emit_lead_change(ctx.conn, "lead.updated", id));
  return db::query_one(ctx.conn, std::string(ACTIVITY_SELECT) + " WHERE a.id = ?1", {note});
}

db::Result<Json> handle_leads_bulk_tag(db::OpContext& ctx, const Json& args) {
  const std::string tag = CRM_TRY(db::arg_text(args, "tag", db::kMaxNameChars));
  std::int64_t changed = 0;
  const std::vector<std::int64_t> ids = CRM_TRY(db::arg_ids(args, "ids"));
  for (const std::int64_t id : ids) {
    const auto row = CRM_TRY(db::query_opt(ctx.conn, kLeadTags, {id}));
    // An id with no lead is passed over, not an error, so one deleted lead does not stop the rest
    // of the batch.
    if (!row) continue;
    std::vector<std::string> tags = json_string_list(row->value("tags", Json(nullptr)));
    if (std::ranges::any_of(tags, [&](const std::string& t) { return same_ascii_case_insensitive(t, tag); })) continue;
    // A lead that holds as many tags as one may keeps them; the others get the tag.
    if (tags.size() >= db::kMaxTags) continue;
    tags.push_back(tag);
    // The whole list is written back, old tags first. `changed` counts only leads written here,
    // not those skipped above.
    CRM_TRY(db::update_row(ctx.conn, "leads", id, Json{{"tags", tags}, {"updated_at", db::now_iso()}}));
    ++changed;
  }
  // One event without a lead id stands for the whole batch, and none is sent when no lead changed.
  if (changed > 0) CRM_TRY(emit_lead_change(ctx.conn, "lead.updated", std::nullopt));
  return Json{{"changed", changed}};
}

db::Result<Json> handle_leads_tags(db::OpContext& ctx) {
  const Json rows = CRM_TRY(db::query_json(ctx.conn, kTaggedLeads));
  // Tags are counted by exact text, so "VIP" and "vip" are two entries here, although bulk tagging
  // treats them as the same tag.
  std::map<std::string, std::int64_t> counts;  // byte order, as the tie-break wants
  for (const Json& row : rows)
    for (const std::string& tag : json_string_list(row.value("tags", Json(nullptr)))) ++counts[tag];
  std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
  // The sort must be stable to keep the map's order among equal counts: art 3, new 5 and vip 3
  // come out as new, art, vip.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
  Json reply = Json::array();
  for (const auto& [tag, count] : sorted) reply.push_back(Json{{"tag", tag}, {"count", count}});
  return reply;
}

db::Result<Json> handle_leads_delete(db::OpContext& ctx, const Json& args) {
  const std::vector<std::int64_t> ids = CRM_TRY(db::arg_ids(args, "ids"));
  // Without ids there is nothing to delete, so no statement is run and no event is sent.
  if (ids.empty()) return Json{{"changed", 0}};
  const db::Values values(ids.begin(), ids.end());
  const std::string marks = db::placeholders(ids.size());
  // The same marks and values serve each table. An error in one returns at once, before the leads
  // themselves are touched.
  for (std::string_view table : kLeadTables)
    CRM_TRY(db::execute_sql_with(ctx.conn, "DELETE FROM " + std::string(table) + " WHERE lead_id IN (" + marks + ")",
                                 values));
  // The count comes from this statement alone, so rows removed from the other tables are not in
  // `changed`.
  const std::int64_t changed =
      CRM_TRY(db::execute_sql_with(ctx.conn, "DELETE FROM leads WHERE id IN (" + marks + ")", values));
  CRM_TRY(emit_lead_change(ctx.conn, "lead.updated", std::nullopt));
  return Json{{"changed", changed}};
}

}  // namespace core
