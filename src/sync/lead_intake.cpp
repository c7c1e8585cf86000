// Registering a lead the centre does not know yet through its admissions
// intake, which creates the student and the lead there in one request.
//
// The intake must never register one person twice: its Idempotency-Key is
// kept in the lead's server copy from the first attempt until the centre says
// under which id it keeps the lead, so every retry, after a dropped connection
// or a busy centre alike, repeats the same request.
#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/lead_push.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kIntakePath = "/crm/admissions/intake/";
constexpr std::string_view kKeyPrefix = "crm-intake-";
constexpr std::size_t kNoteChars = 2000;

constexpr std::string_view kNoWayToReach = "The centre needs a phone number or an e-mail to register a person.";
constexpr std::string_view kNoBranch =
    "Your account is not attached to a branch of the centre, so the centre cannot tell where to register this "
    "person.";
constexpr std::string_view kCatalogMissing = "The centre's stages and sources are not here yet.";
constexpr std::string_view kNotPermitted =
    "Your account may not register new people at the centre (it needs the students and CRM permissions).";
constexpr std::string_view kAlreadyThere =
    "This person is already registered at the centre: find them in Leads instead of adding them again.";
constexpr std::string_view kNoIdBody =
    "The centre took the request but did not say under which number it keeps this person. The desk asks again "
    "later with the same request, so nobody is registered twice.";
constexpr std::string_view kNoIdError = "The centre did not say under which number it keeps this person.";

const Json& member(const Json& object, std::string_view name) { return db::member_or_null(object, name); }

// A centre id kept as text, as the intake sends it: 0 when it does not parse.
std::int64_t id_or_zero(const std::string& text) { return parse_whole(text).value_or(0); }

// The first open stage stands in for a won or lost one: the centre takes new
// people into the open part of its pipeline, and the stage step moves them on.
std::optional<std::string> intake_stage(const LeadSnapshot& snapshot) {
  if (db::json_text(member(snapshot.stage, "kind")) == "open")
    return trimmed_nonblank_text(member(snapshot.stage, "external_id"));
  if (!snapshot.first_open_stage) return std::nullopt;
  return trimmed_nonblank_text(member(*snapshot.first_open_stage, "external_id"));
}

std::optional<std::string> intake_source(const LeadSnapshot& snapshot) {
  return snapshot.source_centre_id ? snapshot.source_centre_id : snapshot.fallback_source_id;
}

Json student_part(std::int64_t branch, const Json& contact) {
  const std::string first = db::json_text(member(contact, "first_name"));
  const std::string last = db::json_text(member(contact, "last_name"));
  Json student = {
      {"branch", branch}, {"first_name", first}, {"last_name", last.empty() ? first : last}, {"status", "lead"}};
  if (const std::string phone = db::json_text(member(contact, "phone")); !phone.empty()) student["phone"] = phone;
  if (!member(contact, "email").is_null()) student["email"] = member(contact, "email");
  return student;
}

Json lead_part(const LeadSnapshot& snapshot, const std::string& stage, const std::string& source) {
  Json lead = {{"stage", id_or_zero(stage)}, {"source", id_or_zero(source)}};
  if (snapshot.owner)
    lead["owner"] = {{"kind", member(*snapshot.owner, "kind")}, {"id", member(*snapshot.owner, "id")}};
  const std::string notes = db::truncate_chars(db::json_text(member(snapshot.lead, "note")), kNoteChars);
  if (!db::trim(notes).empty()) lead["notes"] = notes;
  return lead;
}

Json intake_body(const LeadSnapshot& snapshot, const Json& contact, const std::string& stage,
                 const std::string& source) {
  Json body = {{"student", student_part(*snapshot.branch, contact)}, {"lead", lead_part(snapshot, stage, source)}};
  const std::string phone = db::json_text(member(contact, "phone"));
  if (db::json_text(member(snapshot.lead, "contact_kind")) == "parent" && !phone.empty())
    body["contact_methods"] = Json::array({{{"type", "phone"},
                                            {"value", phone},
                                            {"contact_name", snapshot.name()},
                                            {"relationship", "parent"},
                                            {"is_primary", true}}});
  return body;
}

// The centre will not take this lead as it stands: the lead is marked, the
// row leaves the outbox and everyone is told. Editing the lead queues it anew.
SyncResult<std::optional<std::int64_t>> give_up(db::App& app, const OutboxRow& row, const LeadSnapshot& snapshot,
                                                std::string_view body) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<std::int64_t>> {
    CRM_TRY(mark_not_at_centre(conn, row.row_id, TagChange::add));
    CRM_TRY(fail_outbox_row(conn, row, snapshot.failure_title(), body, row.row_id));
    return std::optional<std::int64_t>();
  });
}

RequestName intake_name(const OutboxRow& row) { return lead_request(row.row_id, LeadRequest::intake); }

// The intake of this lead: the one kept from an earlier attempt, body and
// all, else this one under a new key, saved before it is ever sent. Its key
// also stays in the server copy, where the pull finds the leads whose intake
// waits for its answer.
SyncResult<KeyedRequest> kept_intake(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                     const KeptRequest& fresh) {
  const std::optional<std::string>& older = snapshot.copy.intake_key;
  const std::string key = older.value_or(std::string(kKeyPrefix) + CRM_TRY(new_record_key()));
  return with_database(app, [&](db::Connection& conn) -> SyncResult<KeyedRequest> {
    KeyedRequest keyed = CRM_TRY(keep_request(conn, intake_name(row), fresh, key));
    if (older != keyed.key) {
      snapshot.copy.intake_key = keyed.key;
      CRM_TRY(save_lead_copy(conn, row.row_id, snapshot.copy));
    }
    return keyed;
  });
}

std::string_view refusal_body(const centre::CentreReply& reply, const std::string& fallback) {
  if (reply.status == 403) return kNotPermitted;
  if (reply.status == 409 && reply.code == "possible_duplicate_student") return kAlreadyThere;
  return fallback;
}

// A success that names no lead cannot be linked to anything. Sending a fresh
// intake would register the person a second time, so the row backs off and
// asks again with the same key; the desk says so once.
SyncResult<std::optional<std::int64_t>> wait_for_centre_id(db::App& app, const OutboxRow& row,
                                                           const LeadSnapshot& snapshot) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<std::int64_t>> {
    if (row.attempts == 0) CRM_TRY(emit_sync_failed(conn, snapshot.failure_title(), kNoIdBody, row.row_id));
    return db::app_error(db::ErrorCode::error, std::string(kNoIdError));
  });
}

SyncResult<std::optional<std::int64_t>> take_accepted(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                                      const centre::CentreReply& reply, const Json& contact) {
  const Json& lead = member(reply.data, "lead");
  const auto centre_id = db::whole_number(member(lead, "id"));
  if (!centre_id) return wait_for_centre_id(app, row, snapshot);
  return with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<std::int64_t>> {
    LeadServerCopy copy = snapshot.copy;
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(forget_request_key(conn, intake_name(row)));
      return apply_intake_reply(conn, row, IntakeReply{lead, centre_id, reply.data, contact}, copy);
    }));
    snapshot.copy = std::move(copy);
    // The update steps that follow compare the lead with what the centre took,
    // and a correction of the student's details needs the student's number.
    snapshot.lead["student_id"] = member(member(reply.data, "student"), "id");
    return centre_id;
  });
}

SyncResult<std::optional<std::int64_t>> send_intake(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                                    const KeyedRequest& intake) {
  const centre::CentreReply reply = SYNC_TRY(send_keyed(app, row.author, intake));
  // A refusal whose body could not be read may answer an intake the centre
  // registered: given up on it, the pull would bring the person in twice.
  const UnreadRefusal unread = SYNC_TRY(weigh_unread_refusal(app, intake_name(row), reply));
  if (unread == UnreadRefusal::wait) return unread_answer_error();
  if (unread == UnreadRefusal::ended) return give_up(app, row, snapshot, kUnreadableAnswer);
  switch (reply_class(reply.status)) {
    case ReplyClass::accepted:
      return take_accepted(app, row, snapshot, reply, member(intake.request.meant, "contact"));
    case ReplyClass::passing:
      return refusal_error(reply);
    case ReplyClass::refused:
      break;
  }
  const std::string text = refusal_text(reply);
  return give_up(app, row, snapshot, refusal_body(reply, text));
}

}  // namespace

SyncResult<std::optional<std::int64_t>> intake_lead(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot) {
  // An intake on its way goes again as it first went, whatever the lead holds
  // now: the contact it carried is what the centre holds, and a correction
  // made since goes after it as a change of the student's details.
  const auto in_flight =
      SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<KeyedRequest>> {
        return CRM_TRY(kept_request(conn, intake_name(row)));
      }));
  if (in_flight) return send_intake(app, row, snapshot, *in_flight);
  const Json contact = lead_contact(snapshot.lead);
  if (db::json_text(member(contact, "phone")).empty() && member(contact, "email").is_null())
    return give_up(app, row, snapshot, kNoWayToReach);
  if (!snapshot.branch) return give_up(app, row, snapshot, kNoBranch);
  const auto stage = intake_stage(snapshot);
  const auto source = intake_source(snapshot);
  if (!stage || !source) return db::invalid(std::string(kCatalogMissing));
  const KeptRequest fresh{"POST", std::string(kIntakePath), intake_body(snapshot, contact, *stage, *source),
                          Json{{"contact", contact}}};
  return send_intake(app, row, snapshot, SYNC_TRY(kept_intake(app, row, snapshot, fresh)));
}

}  // namespace crm_sync
