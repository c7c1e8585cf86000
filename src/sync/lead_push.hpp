// The lead push's own pieces, shared by push_lead.cpp (a known lead's stage,
// owner, student details and extras), lead_intake.cpp (registering a new lead)
// and lead_replies.cpp (what the centre's answers write back on the desk).
//
// The lead's server copy (lead_copy.hpp) is what the centre is known to hold,
// in local terms: each step sends only what differs from it and records what
// the centre took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/lead_copy.hpp"
#include "sync/locked.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

using db::Json;

// Never sent: the desk's own mark on a lead the centre would not register.
inline constexpr std::string_view kNotAtCentreTag = "not-at-centre";

// ---- The requests a lead's change keeps under their keys --------------------------

// What a change of one lead asks of the centre, one request of each at a time:
// its intake, a move, an owner change, a change of the student's details. Each
// is kept in sync_request_keys with its key (see outbox.hpp) until its answer,
// or for an intake the pull's listing of the lead it made, is taken in; so long
// it is on its way, the centre may hold it or not, and a pull keeps the desk's
// value of what it changes.
enum class LeadRequest { intake, move, owner, details };
// The name the request is kept under: "intake", "transition", "owner" and
// "student", as every workspace has stored them.
std::string_view request_text(LeadRequest request);
// The name of that request of lead `lead_id`.
RequestName lead_request(std::int64_t lead_id, LeadRequest request);
// Whether that request of lead `lead_id` is on its way: kept with its request,
// its answer not taken in. Caller holds the lock.
db::Result<bool> on_its_way(db::Connection& conn, std::int64_t lead_id, LeadRequest request);

// Everything a push of one lead reads before its first request, under one
// hold of the database lock.
struct LeadSnapshot {
  Json lead;            // the leads row as JSON (tags parsed, flags as booleans)
  Json stage;           // the lead's stage row
  LeadServerCopy copy;  // empty when none is stored
  std::optional<std::string> course_name;
  std::optional<Json> owner;                      // {"id", "kind"} of the owner at the centre
  std::optional<std::string> source_centre_id;    // the lead's source at the centre
  std::optional<std::string> fallback_source_id;  // "other" when it is at the centre, else the lowest
  std::optional<Json> first_open_stage;           // {id, external_id}
  std::optional<std::int64_t> branch;             // where a new lead is registered
  bool current = false;                           // read just after the centre's lead as it stands was taken in

  std::int64_t lead_id() const;
  std::string name() const;
  // "{name} could not be sent to the centre".
  std::string failure_title() const;
  // The lead's external id read as a centre id; none while the centre does not know it.
  std::optional<std::int64_t> centre_id() const;
};

// The snapshot, or none when the lead or its stage row is gone.
db::Result<std::optional<LeadSnapshot>> read_lead_snapshot(db::Connection& conn, std::int64_t lead_id);

// ---- Pieces of the lead as the centre sees it ---------------------------------

// {"email", "first_name", "last_name", "phone"}: the student's name for a
// parent contact that gives one, else the lead's own; the phone in the
// centre's form ("" without digits); the e-mail as stored, null when blank.
Json lead_contact(const Json& lead);
// The desk-only details the centre's desk service keeps as the lead's
// "lead_extra" record; the not-at-centre tag is left out.
Json lead_extras(const LeadSnapshot& snapshot);
// `branch` when given, else the setting centre_seen_branch when it holds a whole number.
std::optional<std::int64_t> intake_branch(std::optional<std::int64_t> branch, db::Connection& conn);
// Whether the centre's desk service may be used: unless a session check found none.
bool desk_available();

// ---- The centre's lead as it stands ---------------------------------------------

// The centre's answer that it no longer has the lead (404, 410), when that is
// what it said: a change of a lead gone there ends with a notice, never waits.
using LeadGone = std::optional<centre::CentreReply>;

// Before a change that carries no version of the lead goes, the centre's lead
// is taken in as a pull would (a change waiting here keeps only the fields it
// changed) unless this pass just did, and the snapshot is read again
// (`current`). None: the snapshot stands on the centre's lead as it is now.
// Else the centre's answer that the lead is gone there. Failed busy "The centre
// did not give the lead as it stands now; the change waits." while the centre
// gives it neither whole nor gone. Call without the lock.
SyncResult<LeadGone> make_current(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot, std::int64_t centre_id);

// The student's details of a known lead: only the members the desk changed,
// computed against the centre's lead as it stands, each change one request
// under one key for its whole life (see push_contact.cpp). Call without the lock.
SyncResult<void> push_student_details(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot,
                                      std::int64_t centre_id);

// ---- Write-backs (the caller holds the database lock) ---------------------------

enum class TagChange { add, remove };
// Adds the not-at-centre tag once, or removes every copy of it, in a pull
// transaction (joining the caller's when one is open); an unchanged list is not written.
db::Result<void> mark_not_at_centre(db::Connection& conn, std::int64_t lead_id, TagChange change);

// What an accepted intake brought.
struct IntakeReply {
  const Json& lead;  // the reply's data.lead
  std::optional<std::int64_t> centre_id;
  const Json& data;  // the reply's data
  const Json& contact;
};
// Inside the caller's pull transaction: the centre's ids and version on the
// lead, the tag removed, and `copy` replaced by the centre's view of the lead
// (its version, stage, owner and the contact the intake sent; the desk service
// known to hold no extras) and saved. The lead's own stage and owner stay as
// they are: the update steps compare them afterwards.
db::Result<void> apply_intake_reply(db::Connection& conn, const OutboxRow& row, const IntakeReply& reply,
                                    LeadServerCopy& copy);
// Puts the lead back into the copy's stage after the centre refused a move for
// good; nothing when the copy names no stage of the desk. Pull transaction.
db::Result<void> restore_lead_stage(db::Connection& conn, const LeadServerCopy& copy, const OutboxRow& row);
// Takes the lock: saves the copy, links the timeline entry of this move to
// the centre's stage-history entry (data.id) and forgets the move's key, in
// one pull transaction.
SyncResult<void> record_lead_transition(db::App& app, const OutboxRow& row, const LeadServerCopy& copy,
                                        const Json& data, const Json& stage, const RequestName& move);

// ---- The intake --------------------------------------------------------------------

// Registers a lead the centre does not know yet. The centre id when it took
// the lead (the snapshot's copy replaced by the centre's view); none when the
// row is settled (refused, or waiting with a notice); or the SyncError.
SyncResult<std::optional<std::int64_t>> intake_lead(db::App& app, const OutboxRow& row, LeadSnapshot& snapshot);

}  // namespace crm_sync
