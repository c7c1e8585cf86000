// The student's details of a lead the centre knows: its name, phone and
// e-mail as the centre keeps them on the student.
//
// A PATCH carries no version of the lead, and another desk may correct the
// same details at any time. So a change of them keeps one Idempotency-Key for
// its whole life: when its answer never came (a dropped connection, a time-out,
// a 504 from a gateway, the desk killed), the very request goes again under
// that key, after a restart too, and the centre answers it as it did the
// first time instead of making it again. Only once that answer is taken in is
// the centre's lead read and what still differs sent, as a new request under a
// new key: a value someone set at the centre after the lost answer then stands,
// where sending the desk's value again would have wiped it at both ends.
#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "sync/lead_push.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStudentsRefused =
    "Your account may not change a person's details at the centre. Someone who manages the students' records in "
    "Orvel can change them.";

const Json& member(const Json& object, std::string_view name) { return db::member_or_null(object, name); }

RequestName details_name(const OutboxRow& row) { return lead_request(row.row_id, LeadRequest::details); }

std::string student_path(std::int64_t student) { return "/students/" + id_text(student) + "/"; }

// The members of the student's details the desk changed: those that differ
// from the copy. A copy that never held a contact gives none: the desk cannot
// tell what the centre has, and would overwrite details someone keeps there.
// A copy an older build marked as having a change on its way counts every
// member the desk holds a value for as changed.
Json changed_contact(const LeadSnapshot& snapshot) {
  const KnownContact& copied = snapshot.copy.contact;
  Json changed = Json::object();
  if (copied.state == ContactState::none) return changed;
  const Json& known = copied.details;
  const Json contact = lead_contact(snapshot.lead);
  for (const auto& [name, value] : contact.items())
    if (!json_equal(member(known, name), value)) changed[name] = value;
  return changed;
}

// What a request of the details means, kept with it: the contact the copy
// holds once the centre took it, and the ETag it was first sent under.
Json details_meant(const LeadSnapshot& snapshot, const std::optional<std::string>& etag) {
  return Json{{"contact", lead_contact(snapshot.lead)}, {"etag", etag ? Json(*etag) : Json()}};
}

centre::RequestOptions matching(const Json& meant) {
  centre::RequestOptions options;
  const Json& etag = member(meant, "etag");
  if (etag.is_string()) options.if_match = etag.get<std::string>();
  return options;
}

// Takes in the end of a request of the details: the copy holds the contact
// the request meant (a refused one too, so that it is offered once, and the
// person is told `refused`), and its key is done with. The copy is read
// afresh, since a pull may have written it while the request was out.
SyncResult<void> record_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, const Json& meant,
                                const std::optional<std::string>& refused) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    auto whole = CRM_TRY(db::Transaction::begin(conn));
    if (refused)
      CRM_TRY(
          emit_sync_failed(conn, snapshot.name() + "'s details were not changed at the centre", *refused, row.row_id));
    LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, row.row_id));
    copy.contact = KnownContact::read(member(meant, "contact"));
    CRM_TRY(save_lead_copy(conn, row.row_id, copy));
    CRM_TRY(forget_request_key(conn, details_name(row)));
    CRM_TRY(whole.commit());
    snapshot.copy = std::move(copy);
    return {};
  });
}

std::string refusal_of_details(const centre::CentreReply& reply) {
  return reply.status == 403 ? std::string(kStudentsRefused) : refusal_text(reply);
}

// A request of the details every answer to which was a refusal that could
// not be read ends by the centre's lead: holding the details asked for, they
// were taken; else the person is told, as after a refusal. While the lead
// cannot be read the request waits under its key.
SyncResult<void> end_unanswered_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                        std::int64_t centre_id, const Json& meant) {
  snapshot.current = false;
  if (const LeadGone gone = SYNC_TRY(make_current(app, row, snapshot, centre_id)))
    return record_details(app, row, snapshot, meant, refusal_of_details(*gone));
  const bool taken = snapshot.copy.contact == KnownContact::read(member(meant, "contact"));
  return record_details(app, row, snapshot, meant,
                        taken ? std::nullopt : std::optional<std::string>(kUnreadableAnswer));
}

// The centre's answer to a request of the details, taken in. A refusal whose
// body could not be read is asked again under the key: a gateway may have
// garbled the answer to details the centre took.
SyncResult<void> settle_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                                const centre::CentreReply& reply, const Json& meant) {
  const ReplyClass answer = reply_class(reply.status);
  if (answer == ReplyClass::passing) return refusal_error(reply);
  switch (SYNC_TRY(weigh_unread_refusal(app, details_name(row), reply))) {
    case UnreadRefusal::wait:
      return unread_answer_error();
    case UnreadRefusal::ended:
      return end_unanswered_details(app, row, snapshot, centre_id, meant);
    case UnreadRefusal::none:
      break;
  }
  const bool refused = answer == ReplyClass::refused;
  return record_details(app, row, snapshot, meant,
                        refused ? std::optional<std::string>(refusal_of_details(reply)) : std::nullopt);
}

// A request of the details still waiting for its answer goes again as it was
// first sent, under its key and its ETag. Whether one was answered now.
SyncResult<bool> settle_kept_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                     std::int64_t centre_id) {
  const auto kept = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<KeyedRequest>> {
    return CRM_TRY(kept_request(conn, details_name(row)));
  }));
  if (!kept) return false;
  const centre::CentreReply reply = SYNC_TRY(send_keyed(app, row.author, *kept, matching(kept->request.meant)));
  SYNC_TRY(settle_details(app, row, snapshot, centre_id, reply, kept->request.meant));
  return true;
}

// Keeps the request under a new key before it is ever sent. Until its answer
// is taken in, the kept request is the change on its way, so that a pull
// meanwhile keeps the desk's details as they are: the centre may hold them
// already or not.
SyncResult<KeyedRequest> keep_details_request(db::App& app, const OutboxRow& row, const KeptRequest& request) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<KeyedRequest> {
    return CRM_TRY(keep_request(conn, details_name(row), request));
  });
}

// Whether an accepted read gave the student's record itself: a 200 whose
// body cannot be read, or holds no record (a proxy's page, a cut answer), is
// no answer, and its missing ETag says nothing of the centre.
bool gives_the_record(const centre::CentreReply& reply) {
  return reply.body == centre::CentreReply::Body::read && reply.data.is_object();
}

// The student's record is read for its ETag first. While the centre does not
// give it (busy, failing, an answer that cannot be read) the change waits:
// sent without If-Match it would go over whatever someone set there since,
// and, kept under its key, again when it is retried much later. A refused
// read (the student gone, no right to the record) ends the change as a
// refused PATCH would.
SyncResult<void> send_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                              std::int64_t student, const Json& changed) {
  const std::string path = student_path(student);
  const centre::CentreReply current = SYNC_TRY(centre_request(app, row.author, "GET", path));
  const ReplyClass read = reply_class(current.status);
  if (read == ReplyClass::passing) return refusal_error(current);
  if (read == ReplyClass::refused)
    return record_details(app, row, snapshot, details_meant(snapshot, {}), refusal_of_details(current));
  if (!gives_the_record(current)) return db::app_error(db::ErrorCode::error, std::string(kUnreadableAnswer));
  const KeptRequest fresh{"PATCH", path, changed, details_meant(snapshot, current.etag)};
  const KeyedRequest keyed = SYNC_TRY(keep_details_request(app, row, fresh));
  const centre::CentreReply reply = SYNC_TRY(send_keyed(app, row.author, keyed, matching(keyed.request.meant)));
  return settle_details(app, row, snapshot, centre_id, reply, keyed.request.meant);
}

}  // namespace

SyncResult<void> push_student_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                      std::int64_t centre_id) {
  const bool answered = SYNC_TRY(settle_kept_details(app, row, snapshot, centre_id));
  const bool to_send = !changed_contact(snapshot).empty() && !member(snapshot.lead, "student_id").is_null();
  if (!answered && !to_send) return {};
  // Once a kept request is answered, the centre's lead is read as it stands
  // now, whatever this pass read before: someone may have changed the details
  // there after the centre took them, and that change stands.
  if (answered) snapshot.current = false;
  if (const LeadGone gone = SYNC_TRY(make_current(app, row, snapshot, centre_id)))
    return to_send ? record_details(app, row, snapshot, details_meant(snapshot, {}), refusal_of_details(*gone))
                   : SyncResult<void>();
  const Json changed = changed_contact(snapshot);
  const auto student = db::whole_number(member(snapshot.lead, "student_id"));
  if (changed.empty() || !student) return {};
  return send_details(app, row, snapshot, centre_id, *student, changed);
}

}  // namespace crm_sync
