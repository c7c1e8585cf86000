// The two things that place a lead on the desk: its pipeline stage and its
// owner, changed one lead at a time (in bulk, see leads_bulk.cpp).
#include "core/handlers.hpp"
#include "core/hooks.hpp"
#include "core/leads.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kSayWhyLost = "Say why the lead was lost.";

constexpr std::string_view kStageByKey = "SELECT * FROM stages WHERE key = ?1";
// What a move or an owner change reads of the lead, as load_lead gives it (a
// lead whose stage row is gone is not found either): a bulk change of 2,000
// leads read each whole record with its two counts for these five members.
constexpr std::string_view kLeadPlace = R"sql(
  SELECT l.full_name, l.owner_id, s.key AS stage_key, s.name AS stage_name, c.name AS course_name
  FROM leads l CROSS JOIN stages s ON s.id = l.stage_id LEFT JOIN courses c ON c.id = l.course_id
  WHERE l.id = ?1)sql";
// The reason is overwritten on every move, so moving a lead out of a lost stage clears the reason
// stored there. Both time columns share ?2 and so always match after a move.
constexpr std::string_view kMoveLead = R"sql(
  UPDATE leads SET stage_id = ?1, stage_changed_at = ?2, updated_at = ?2, lost_reason = ?3 WHERE id = ?4)sql";
// A deactivated user yields no row, exactly like an id that does not exist, so both end in the
// same refusal.
constexpr std::string_view kActiveUserName = "SELECT full_name FROM users WHERE id = ?1 AND active = 1";
constexpr std::string_view kSetOwner = "UPDATE leads SET owner_id = ?1, updated_at = ?2 WHERE id = ?3";

Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

// "Stage · Course" of a lead, leaving out what it does not have.
std::string stage_and_course(const Json& lead) {
  std::string body;
  // The order of the keys is the order in the text. A lead in stage "New" on course "English"
  // gives "New · English"; with no course, the left join makes course_name null, the string check
  // skips it, and the result is "New" with no separator.
  for (std::string_view key : {"stage_name", "course_name"}) {
    const auto it = lead.find(key);
    if (it == lead.end() || !it->is_string()) continue;
    if (!body.empty()) body += " · ";
    body += it->get<std::string>();
  }
  return body;
}

// Tells the new owner about the lead, or only signals that the lead changed when there is nobody
// else to tell.
db::Result<void> announce_owner(db::Connection& conn, const Json& lead, std::int64_t lead_id,
                                std::optional<std::int64_t> owner, std::optional<std::int64_t> actor) {
  // An unassigned lead has no one to notify, and someone who takes a lead needs no notice of it.
  // With owner 7 and actor 7 this plain event is sent; with owner 7 and no actor the two differ,
  // so user 7 is notified below.
  if (!owner || owner == actor) return emit_lead_change(conn, "lead.updated", lead_id);
  CRM_TRY(db::emit_event(conn, "lead.updated", "A lead was assigned to you: " + db::text_member(lead, "full_name"),
                         stage_and_course(lead), lead_id, owner, db::Notify::yes, Json{{"owner_id", *owner}}));
  return {};
}

}  // namespace

db::AppError not_on_team() { return db::invalid("That person is not on the team."); }

db::Result<std::optional<std::string>> lost_reason_arg(const Json& args) {
  return db::arg_opt_text(args, "lost_reason", db::kMaxDescriptionChars);
}

db::Result<bool> move_lead_stage(db::Connection& conn, std::int64_t lead_id, std::string_view stage_key,
                                 std::optional<std::string> lost_reason, std::optional<std::int64_t> actor) {
  // Same move, with the default handler from lead_events(); the longer overload lets a caller
  // supply its own automations.
  return move_lead_stage(conn, lead_id, stage_key, std::move(lost_reason), actor, lead_events());
}

db::Result<bool> move_lead_stage(db::Connection& conn, std::int64_t lead_id, std::string_view stage_key,
                                 std::optional<std::string> lost_reason, std::optional<std::int64_t> actor,
                                 const LeadEventHandler& automations) {
  const Json lead = CRM_TRY(db::query_one(conn, kLeadPlace, {lead_id}));
  const std::string from_key = db::text_member(lead, "stage_key");
  // This comes before the stage and reason checks, so repeating a lead's current stage writes
  // nothing, logs nothing and ignores any reason passed with it.
  if (from_key == stage_key) return false;
  const auto stage = CRM_TRY(db::query_opt(conn, kStageByKey, {stage_key}));
  if (!stage) return db::invalid("There is no stage `" + std::string(stage_key) + "`.");
  // The stage's kind decides, not its key, so a move from one lost stage to another asks for a
  // reason again.
  const bool lost = db::text_member(*stage, "kind") == "lost";
  if (lost && !lost_reason) return db::invalid(std::string(kSayWhyLost));

  const std::string now = db::now_iso();
  const std::string to_name = db::text_member(*stage, "name");
  // A reason sent with a move to any other kind of stage is dropped rather than stored.
  const std::optional<std::string> kept_reason = lost ? lost_reason : std::nullopt;
  // All refusals come before this first write, so a refused move leaves the lead as it was.
  CRM_TRY(db::execute_sql(conn, kMoveLead, {db::json_to_i64((*stage)["id"]), now, kept_reason, lead_id}));
  // The lead was read before the update, so its stage_name is still that of the stage it left.
  const Json meta = {{"from", from_key},
                     {"to", std::string(stage_key)},
                     {"from_name", lead.value("stage_name", Json(nullptr))},
                     {"to_name", to_name}};
  CRM_TRY(db::log_activity_now(conn, lead_id, actor, "stage", std::nullopt, "Moved to " + to_name,
                               kept_reason.value_or(""), meta));
  CRM_TRY(db::emit_event(conn, "lead.updated", "", "", lead_id, std::nullopt, db::Notify::no,
                         Json{{"stage_key", std::string(stage_key)}, {"from", from_key}}));
  // The announcement scores the lead again once its automations have run;
  // no reader of the score comes before them.
  announce_lead_event(conn, LeadStageChanged{from_key, std::string(stage_key), lead_id}, automations);
  return true;
}

db::Result<bool> set_lead_owner(db::Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> owner,
                                std::optional<std::int64_t> actor) {
  const Json lead = CRM_TRY(db::query_one(conn, kLeadPlace, {lead_id}));
  const auto current = db::whole_number(lead.value("owner_id", Json(nullptr)));
  // Two empty optionals compare equal, so clearing the owner of an unowned lead changes nothing.
  // Keeping the same owner also returns here, before the check that the user is active.
  if (current == owner) return false;
  std::string title = "Unassigned";
  if (owner) {
    const auto name = CRM_TRY(db::query_opt(conn, kActiveUserName, {*owner}));
    if (!name) return not_on_team();
    title = "Assigned to " + db::text_member(*name, "full_name");
  }
  CRM_TRY(db::execute_sql(conn, kSetOwner, {owner, db::now_iso(), lead_id}));
  CRM_TRY(db::log_activity_now(conn, lead_id, actor, "owner", std::nullopt, title, "",
                               Json{{"from", id_or_null(current)}, {"to", id_or_null(owner)}}));
  // The lead read before the update still serves here: the notice uses its name, stage and course,
  // which an owner change does not touch.
  CRM_TRY(announce_owner(conn, lead, lead_id, owner, actor));
  return true;
}

db::Result<Json> handle_leads_move(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string stage_key = CRM_TRY(db::arg_text(args, "stage_key", db::kMaxNameChars));
  const auto reason = CRM_TRY(lost_reason_arg(args));
  // The returned bool is ignored: a move to the stage the lead is already in still answers with
  // the lead.
  CRM_TRY(move_lead_stage(ctx.conn, id, stage_key, reason, user_id(ctx)));
  // Loaded after the move, so the answer carries the new stage.
  return load_lead(ctx.conn, id);
}

}  // namespace core
