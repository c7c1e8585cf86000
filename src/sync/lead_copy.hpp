// A lead's server copy: what the centre is known to hold of one lead, in
// local terms (the desk's ids for its stage and owner). The lead push sends
// only what differs from it, and the pull merges a waiting change against it
// (its base). Kept in sync_meta as one JSON object
// {version, stage, owner, contact, extra, idem}; this is its one reader and
// writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace crm_sync {

using db::Json;

// A whole number of the centre's lead as the copy holds it (its version, or
// the desk's id of its stage or owner): unknown while the copy never took it
// in or dropped it, else known, with none when the centre held nothing the
// desk can name (no owner, a stage the desk has no row for, no version).
// Stored as the number or null; left out while unknown.
struct KnownNumber {
  bool known = false;
  std::optional<std::int64_t> number;

  static KnownNumber unknown() { return {}; }
  static KnownNumber of(std::optional<std::int64_t> number) { return {true, number}; }
  // The number, else null: the form the lead's own columns are compared in.
  Json as_json() const;
  bool operator==(const KnownNumber&) const = default;
};

// What the copy says of the student's details at the centre.
enum class ContactState {
  none,  // never read: the desk cannot tell what the centre has, and sends nothing
  // An older build's mark of a change of them out and unanswered. The change's
  // kept request says so (on_its_way in lead_push.hpp); this build reads the
  // mark, keeps it as it was and writes it no more.
  on_its_way,
  known,  // the details as the centre last held them
};

struct KnownContact {
  ContactState state = ContactState::none;
  Json details;  // the known details; an empty object on its way, null with none

  static KnownContact none() { return {}; }
  // Details as a request meant them or the copy stored them: an object with
  // members is known, an empty one on its way, anything else none.
  static KnownContact read(const Json& stored);
  bool operator==(const KnownContact&) const = default;
};

struct LeadServerCopy {
  KnownNumber version;  // the centre's version the next move goes under
  KnownNumber stage;    // the desk's stage the centre has the lead in
  KnownNumber owner;    // the desk's user the centre has as the lead's owner
  KnownContact contact;
  // The lead_extra record of the centre's desk service: null when it holds
  // none, none while it was never read.
  std::optional<Json> extra;
  // The Idempotency-Key of the intake on its way, until the centre's id of
  // the lead is known; the pull finds the waiting intakes by it.
  std::optional<std::string> intake_key;
  // Members this build does not read, kept as they were so that a copy
  // written by another build loses nothing.
  Json other_members = Json::object();

  // The extras for a comparison: null when none are known.
  Json extra_or_null() const { return extra.value_or(Json()); }
  bool operator==(const LeadServerCopy&) const = default;
};

// The copy as stored; every member missing (or stored in a form no build
// writes) reads as unknown. `stored` not an object: an empty copy.
LeadServerCopy read_lead_copy(const Json& stored);
// The stored form: unknown members left out, the others as read_lead_copy takes them.
Json stored_lead_copy(const LeadServerCopy& copy);

// The copy of lead `lead_id`; empty when none is stored. Caller holds the lock.
db::Result<LeadServerCopy> load_lead_copy(db::Connection& conn, std::int64_t lead_id);
// Stores the copy of lead `lead_id`, replacing the one before. Caller holds the lock.
db::Result<void> save_lead_copy(db::Connection& conn, std::int64_t lead_id, const LeadServerCopy& copy);

}  // namespace crm_sync
