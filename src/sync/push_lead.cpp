// Sending one queued change of a lead to the centre. A new lead goes through
// the admissions intake; a known one is brought up to date member by member,
// in a fixed order: its stage, its owner, the student's details and the
// desk-only extras, each only when it differs from the lead's server copy.
//
// The database lock is held only for the snapshot and each step's writes,
// never across a request, so the desk's windows keep working while the centre
// answers. The row is removed only for the version that was sent: a change made
// meanwhile stays queued for the next pass.
#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/lead_push.hpp"
#include "sync/merge_lead.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStageKind = "SELECT kind FROM stages WHERE id = ?1";
constexpr std::string_view kStageNotAtCentre = "This stage is not at the centre yet.";
constexpr std::string_view kLossReasonMissing = "Not given";
constexpr std::string_view kReopened = "Reopened in Corvantis CRM.";
constexpr std::string_view kLeadUnread = "The centre did not give the lead as it stands now; the change waits.";
constexpr std::size_t kLossReasonChars = 255;

const Json& member(const Json& object, std::string_view name) { return db::member_or_null(object, name); }

std::string lead_path(std::int64_t centre_id, std::string_view tail = {}) {
  return "/crm/leads/" + id_text(centre_id) + "/" + std::string(tail);
}

// The centre's version as the next request expects it: the copy's when it
// knows one, else 1.
Json expected_version(const LeadServerCopy& copy) { return Json(copy.version.number.value_or(1)); }

KnownNumber bumped_version(const LeadServerCopy& copy) {
  const auto version = copy.version.number;
  return KnownNumber::of(version ? *version + 1 : 2);
}

// What asking the centre for the lead as it stands brought.
struct CentreRead {
  bool taken = false;  // taken in, and the snapshot read again
  LeadGone gone;       // the centre no longer has the lead
};

// Asks the centre for the lead as it stands now and takes it in as a pull
// would (a change waiting here keeps only the fields it changed), then reads
// the snapshot again. Neither taken nor gone when the centre did not give the
// lead whole, or answered 404 or 410 with a body that could not be read.
SyncResult<CentreRead> take_in_current_lead(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                            std::int64_t centre_id) {
  const centre::CentreReply reply = SYNC_TRY(centre_request(app, row.author, "GET", lead_path(centre_id)));
  // Only the centre's own answer says the lead is gone: a proxy's 404 page
  // would end the change and undo the desk's move on a lead the centre has.
  const bool read = reply.body == centre::CentreReply::Body::read;
  if (read && (reply.status == 404 || reply.status == 410)) return CentreRead{false, reply};
  if (reply_class(reply.status) != ReplyClass::accepted || !member(reply.data, "student").is_object())
    return CentreRead{};
  if (!SYNC_TRY(take_in_centre_lead(app, row.row_id, reply.data))) return CentreRead{};
  auto fresh = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<LeadSnapshot>> {
    return CRM_TRY(read_lead_snapshot(conn, row.row_id));
  }));
  if (!fresh) return CentreRead{};
  snapshot = std::move(*fresh);
  snapshot.current = true;
  return CentreRead{true, std::nullopt};
}

bool stage_to_send(const LeadSnapshot& snapshot) {
  const auto known = snapshot.copy.stage.number;
  return !known || known != db::whole_number(member(snapshot.lead, "stage_id"));
}

// ---- The stage ------------------------------------------------------------------

// Every move, and every owner change, of one lead is one request at a time:
// a second one waits until the first one's answer is taken in.
RequestName move_name(const OutboxRow& row) { return lead_request(row.row_id, LeadRequest::move); }
RequestName owner_name(const OutboxRow& row) { return lead_request(row.row_id, LeadRequest::owner); }

SyncResult<bool> left_a_lost_stage(db::App& app, const LeadServerCopy& copy) {
  const auto stage = copy.stage.number;
  if (!stage) return false;
  return with_database(app, [&](db::Connection& conn) -> SyncResult<bool> {
    return CRM_TRY(db::query_text(conn, kStageKind, {*stage})) == std::optional<std::string>("lost");
  });
}

SyncResult<Json> transition_body(db::App& app, const LeadSnapshot& snapshot, std::int64_t target) {
  Json body = {{"stage", target}, {"expected_version", expected_version(snapshot.copy)}};
  const bool into_lost = db::json_text(member(snapshot.stage, "kind")) == "lost";
  if (into_lost) {
    const std::string reason = db::trim(db::json_text(member(snapshot.lead, "lost_reason")));
    body["loss_reason"] = db::truncate_chars(reason.empty() ? kLossReasonMissing : reason, kLossReasonChars);
  }
  if (!into_lost && SYNC_TRY(left_a_lost_stage(app, snapshot.copy))) body["note"] = kReopened;
  return body;
}

// A move asked of the centre: the body, and the desk's stage it moves to.
KeptRequest move_request(std::int64_t centre_id, const Json& body, const LeadSnapshot& snapshot) {
  return {"POST", lead_path(centre_id, "transition/"), body,
          Json{{"stage", member(snapshot.lead, "stage_id")}, {"stage_row", snapshot.stage}}};
}

// After a version conflict the move's key is done with; the centre's lead
// is taken in. While the centre does not give it the move waits for a later
// pass (busy): the conflict alone does not tell whether someone moved the
// lead or changed another field, and taking it as a refusal put the lead
// back though nobody had moved it.
// The copy's version goes with the key, in one commit: it may be one a pull
// took in while the move was on its way, and a move sent under it later would
// go through over the move the conflict was about. Without a version the next
// move waits for the centre's lead (see version_known), also when the desk
// stops between the two.
SyncResult<void> forget_move_and_version(db::App& app, const OutboxRow& row) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(db::in_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(forget_request_key(conn, move_name(row)));
      LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, row.row_id));
      copy.version = KnownNumber::unknown();
      return save_lead_copy(conn, row.row_id, copy);
    }));
    return {};
  });
}

SyncResult<void> learn_after_conflict(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                      std::int64_t centre_id) {
  SYNC_TRY(forget_move_and_version(app, row));
  if (SYNC_TRY(take_in_current_lead(app, row, snapshot, centre_id)).taken) return {};
  return db::app_error(db::ErrorCode::busy, std::string(kLeadUnread));
}

// A move goes only under a version the copy holds; one dropped after a
// conflict is learnt from the centre's lead first, which may say it is gone.
SyncResult<LeadGone> version_known(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id) {
  if (snapshot.copy.version.number) return LeadGone();
  return make_current(app, row, snapshot, centre_id);
}

// A conflict says the lead changed at the centre since the desk's copy. The
// centre's lead is taken in: when its stage is still the one the move left,
// someone changed another field and the move is asked once more against the
// centre's current version, under a key of its own as another request. When
// the centre moved the lead itself, its stage stands (the person is told) and
// nothing more is sent.
SyncResult<std::optional<KeyedReply>> post_transition(db::App& app, const OutboxRow& row, std::int64_t centre_id,
                                                      LeadSnapshot& snapshot, Json body) {
  KeyedReply moved = SYNC_TRY(keyed_request(app, row.author, move_name(row), move_request(centre_id, body, snapshot)));
  if (moved.reply.code != "version_conflict") return std::optional(moved);
  SYNC_TRY(learn_after_conflict(app, row, snapshot, centre_id));
  if (!stage_to_send(snapshot)) return std::optional<KeyedReply>();
  body["expected_version"] = expected_version(snapshot.copy);
  return std::optional(
      SYNC_TRY(keyed_request(app, row.author, move_name(row), move_request(centre_id, body, snapshot))));
}

SyncResult<void> settle_moved(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                              const KeyedReply& moved) {
  snapshot.copy.version = bumped_version(snapshot.copy);
  snapshot.copy.stage = KnownNumber::of(db::whole_number(member(moved.sent.meant, "stage")));
  SYNC_TRY(record_lead_transition(app, row, snapshot.copy, moved.reply.data, member(moved.sent.meant, "stage_row"),
                                  move_name(row)));
  (void)SYNC_TRY(take_in_current_lead(app, row, snapshot, centre_id));
  return {};
}

// The centre keeps the lead where it is: so does the desk, and it says so
// (`why`), unless the lead was moved on since this move was asked; the move
// that was moved on to is then still to be sent.
SyncResult<void> settle_refused_move(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                     const KeyedReply& moved, std::string_view why) {
  const bool still_there = json_equal(member(snapshot.lead, "stage_id"), member(moved.sent.meant, "stage"));
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_request_key(conn, move_name(row)));
    if (still_there) CRM_TRY(restore_lead_stage(conn, snapshot.copy, row));
    CRM_TRY(emit_sync_failed(conn, snapshot.name() + " stays where the centre has them", why, row.row_id));
    return {};
  }));
  if (still_there && snapshot.copy.stage.number) snapshot.lead["stage_id"] = *snapshot.copy.stage.number;
  return {};
}

SyncResult<void> settle_refused_move(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                     const KeyedReply& moved) {
  return settle_refused_move(app, row, snapshot, moved, refusal_text(moved.reply));
}

// A move whose every answer came back as a refusal that could not be read
// has an outcome nobody told the desk: the centre may have taken it before a
// proxy began to answer in its place. Its key is done with, and so is the
// copy's version, as after a conflict; the centre's lead then decides:
// holding the stage asked for, the move is done; else the lead stays where
// the centre has it, as after a refusal. While the lead cannot be read the
// move waits, and the next pass reads the lead before anything is sent again.
SyncResult<void> end_unanswered_move(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                                     const KeyedReply& moved) {
  SYNC_TRY(forget_move_and_version(app, row));
  const CentreRead read = SYNC_TRY(take_in_current_lead(app, row, snapshot, centre_id));
  if (read.gone) return settle_refused_move(app, row, snapshot, {*read.gone, moved.sent});
  if (!read.taken) return db::app_error(db::ErrorCode::busy, std::string(kLeadUnread));
  if (json_equal(snapshot.copy.stage.as_json(), member(moved.sent.meant, "stage"))) return {};
  return settle_refused_move(app, row, snapshot, moved, kUnreadableAnswer);
}

// A refusal whose body could not be read does not say whether the centre
// refused the move or only met a version conflict (after which the move goes
// again against the centre's lead), and putting the lead back on it undid a
// move nobody had refused. The key stays, so the next pass asks again under
// it and the centre gives its answer once more; only a refusal unreadable
// every time ends the move.
SyncResult<void> settle_move(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                             const KeyedReply& moved) {
  const ReplyClass answer = reply_class(moved.reply.status);
  if (answer == ReplyClass::accepted || moved.reply.code == "same_stage")
    return settle_moved(app, row, snapshot, centre_id, moved);
  switch (SYNC_TRY(weigh_unread_refusal(app, move_name(row), moved.reply))) {
    case UnreadRefusal::wait:
      return unread_answer_error();
    case UnreadRefusal::ended:
      return end_unanswered_move(app, row, snapshot, centre_id, moved);
    case UnreadRefusal::none:
      break;
  }
  if (answer == ReplyClass::refused) return settle_refused_move(app, row, snapshot, moved);
  return refusal_error(moved.reply);
}

SyncResult<void> push_stage_change(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id) {
  // A move sent again that meets a conflict learns the centre's lead first:
  // what still differs then goes as a move of its own.
  const auto in_flight = SYNC_TRY(resend_kept_request(app, row.author, move_name(row)));
  const bool conflict = in_flight && in_flight->reply.code == "version_conflict";
  if (conflict) SYNC_TRY(learn_after_conflict(app, row, snapshot, centre_id));
  if (in_flight && !conflict) SYNC_TRY(settle_move(app, row, snapshot, centre_id, *in_flight));
  if (!stage_to_send(snapshot)) return {};
  if (const LeadGone gone = SYNC_TRY(version_known(app, row, snapshot, centre_id)))
    return settle_refused_move(app, row, snapshot, {*gone, move_request(centre_id, Json(), snapshot)});
  if (!stage_to_send(snapshot)) return {};
  const auto target_text = trimmed_nonblank_text(member(snapshot.stage, "external_id"));
  const auto target = target_text ? parse_whole(*target_text) : std::nullopt;
  if (!target) return db::invalid(std::string(kStageNotAtCentre));
  const Json body = SYNC_TRY(transition_body(app, snapshot, *target));
  const auto moved = SYNC_TRY(post_transition(app, row, centre_id, snapshot, body));
  if (!moved) return {};
  return settle_move(app, row, snapshot, centre_id, *moved);
}

// ---- The owner ------------------------------------------------------------------

// A refused change is recorded as sent all the same, so that it is offered once.
SyncResult<void> settle_owner(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, const KeyedReply& asked) {
  const ReplyClass answer = reply_class(asked.reply.status);
  if (answer == ReplyClass::passing) return refusal_error(asked.reply);
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    if (answer == ReplyClass::accepted)
      snapshot.copy.version = KnownNumber::of(db::whole_number(member(asked.reply.data, "version")));
    if (answer == ReplyClass::refused)
      CRM_TRY(emit_sync_failed(conn, snapshot.name() + "'s owner was not changed at the centre",
                               refusal_text(asked.reply), row.row_id));
    snapshot.copy.owner = KnownNumber::of(db::whole_number(member(asked.sent.meant, "owner")));
    CRM_TRY(save_lead_copy(conn, row.row_id, snapshot.copy));
    CRM_TRY(forget_request_key(conn, owner_name(row)));
    return {};
  });
}

// The desk takes the owner the centre holds, as a pull would: nothing of it is sent back.
db::Result<void> take_centre_owner(db::Connection& conn, const OutboxRow& row, const LeadSnapshot& snapshot) {
  return in_pull_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::update_row(conn, "leads", row.row_id, Json{{"owner_id", snapshot.copy.owner.as_json()}}));
    return {};
  });
}

// An owner change every answer to which was a refusal that could not be read
// ends by the centre's lead: holding the owner asked for, the change is done;
// else the person is told, and the desk takes the centre's owner unless its
// own was changed again since (that change is still to be sent). While the
// lead cannot be read the change waits under its key.
SyncResult<void> end_unanswered_owner(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                      std::int64_t centre_id, const KeyedReply& asked) {
  snapshot.current = false;
  if (const LeadGone gone = SYNC_TRY(make_current(app, row, snapshot, centre_id)))
    return settle_owner(app, row, snapshot, {*gone, asked.sent});
  const Json& meant = member(asked.sent.meant, "owner");
  const bool taken = json_equal(snapshot.copy.owner.as_json(), meant);
  const bool still_there = json_equal(member(snapshot.lead, "owner_id"), meant);
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_request_key(conn, owner_name(row)));
    if (taken) return {};
    if (still_there) CRM_TRY(take_centre_owner(conn, row, snapshot));
    CRM_TRY(emit_sync_failed(conn, snapshot.name() + "'s owner was not changed at the centre", kUnreadableAnswer,
                             row.row_id));
    return {};
  }));
  if (still_there) snapshot.lead["owner_id"] = snapshot.copy.owner.as_json();
  return {};
}

// An owner change's refusal whose body could not be read is asked again
// under its key, as a move's is: the centre may have taken the change.
SyncResult<void> settle_owner_answer(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                                     const KeyedReply& asked) {
  switch (SYNC_TRY(weigh_unread_refusal(app, owner_name(row), asked.reply))) {
    case UnreadRefusal::wait:
      return unread_answer_error();
    case UnreadRefusal::ended:
      return end_unanswered_owner(app, row, snapshot, centre_id, asked);
    case UnreadRefusal::none:
      break;
  }
  return settle_owner(app, row, snapshot, asked);
}

bool owner_to_send(const LeadSnapshot& snapshot) {
  return db::whole_number(member(snapshot.lead, "owner_id")) != snapshot.copy.owner.number;
}

// The owner change the desk asks for now, against the owner the copy holds.
KeptRequest owner_request(std::int64_t centre_id, const LeadSnapshot& snapshot) {
  const auto owner = db::whole_number(member(snapshot.lead, "owner_id"));
  const Json reference =
      snapshot.owner ? Json{{"id", member(*snapshot.owner, "id")}, {"kind", member(*snapshot.owner, "kind")}} : Json();
  return {"POST", lead_path(centre_id, "owner/"), Json{{"owner", reference}},
          Json{{"owner", owner ? Json(*owner) : Json()}, {"base", snapshot.copy.owner.as_json()}}};
}

// An owner change carries no version, so before one whose answer never came
// goes again the centre's lead is taken in (the desk keeps its own owner
// meanwhile): an owner that is neither the one asked for nor the one it
// replaced was set at the centre since, and stands; the person is told.
SyncResult<bool> owner_changed_elsewhere(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                         std::int64_t centre_id) {
  const auto kept = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<KeyedRequest>> {
    return CRM_TRY(kept_request(conn, owner_name(row)));
  }));
  if (!kept || !kept->request.meant.contains("base")) return false;
  if (const LeadGone gone = SYNC_TRY(make_current(app, row, snapshot, centre_id))) {
    SYNC_TRY(settle_owner(app, row, snapshot, {*gone, kept->request}));
    return true;
  }
  const Json centre_owner = snapshot.copy.owner.as_json();
  const Json& meant = kept->request.meant;
  if (json_equal(centre_owner, member(meant, "owner")) || json_equal(centre_owner, member(meant, "base"))) return false;
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(db::update_row(conn, "leads", row.row_id, Json{{"owner_id", centre_owner}}));
      CRM_TRY(forget_request_key(conn, owner_name(row)));
      return tell_given_way(conn, row.row_id, {"owner"});
    }));
    return {};
  }));
  return true;
}

SyncResult<void> push_owner_change(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id) {
  if (SYNC_TRY(owner_changed_elsewhere(app, row, snapshot, centre_id))) return {};
  if (const auto in_flight = SYNC_TRY(resend_kept_request(app, row.author, owner_name(row))))
    SYNC_TRY(settle_owner_answer(app, row, snapshot, centre_id, *in_flight));
  if (!owner_to_send(snapshot)) return {};
  if (const LeadGone gone = SYNC_TRY(make_current(app, row, snapshot, centre_id)))
    return settle_owner(app, row, snapshot, {*gone, owner_request(centre_id, snapshot)});
  if (!owner_to_send(snapshot)) return {};
  const KeyedReply asked =
      SYNC_TRY(keyed_request(app, row.author, owner_name(row), owner_request(centre_id, snapshot)));
  return settle_owner_answer(app, row, snapshot, centre_id, asked);
}

// ---- The desk-only extras ------------------------------------------------------------

// The extras ride with the pass's desk records, which settle the row once the
// centre took them.
RowOutcome queue_extras(db::App& app, const OutboxRow& row, const LeadSnapshot& snapshot, std::int64_t centre_id,
                        DeskBatch& batch) {
  const Json extras = lead_extras(snapshot);
  const bool available = desk_available();
  return with_database(app, [&](db::Connection& conn) -> RowOutcome {
    if (!available || json_equal(extras, snapshot.copy.extra_or_null())) {
      CRM_TRY(drop_outbox_row(conn, row));
      return {};
    }
    batch.push_back(
        DeskRecord{"lead_extra", id_text(centre_id), extras, false, {{row.tbl, row.row_id, row.at}}, row.author});
    return {};
  });
}

RowOutcome update_at_centre(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id,
                            DeskBatch& batch) {
  SYNC_TRY(push_stage_change(app, row, snapshot, centre_id));
  SYNC_TRY(push_owner_change(app, row, snapshot, centre_id));
  SYNC_TRY(push_student_details(app, row, snapshot, centre_id));
  return queue_extras(app, row, snapshot, centre_id, batch);
}

}  // namespace

// A field someone changed at the centre since the desk's copy then stands,
// and the change is not sent over it. While the centre gives the lead neither
// whole nor gone the change waits for a later pass: sent blind, it would
// overwrite what someone set there since.
SyncResult<LeadGone> make_current(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id) {
  if (snapshot.current) return LeadGone();
  const CentreRead read = SYNC_TRY(take_in_current_lead(app, row, snapshot, centre_id));
  if (read.taken || read.gone) return read.gone;
  return db::app_error(db::ErrorCode::busy, std::string(kLeadUnread));
}

RowOutcome push_lead(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  // A lead deleted on the desk stays at the centre: deletions are not sent.
  if (row.deleted) return finish_outbox_row(row, app);
  if (auto waiting = wait_for_author(app, row, "A lead's change", row.row_id)) return std::move(*waiting);
  auto snapshot = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<LeadSnapshot>> {
    auto read = CRM_TRY(read_lead_snapshot(conn, row.row_id));
    if (!read) CRM_TRY(drop_outbox_row(conn, row));
    return read;
  }));
  if (!snapshot) return {};
  std::optional<std::int64_t> centre_id = snapshot->centre_id();
  if (!centre_id) {
    centre_id = SYNC_TRY(intake_lead(app, row, *snapshot));
    if (!centre_id) return {};
  }
  return update_at_centre(app, row, *snapshot, *centre_id, batch);
}

}  // namespace crm_sync
