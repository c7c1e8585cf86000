// The one reader and writer of a lead's server copy. Every member is read in
// the forms the desk has ever stored it in, so that a workspace written by an
// older build reads as that build read it, and written back in the same form.
#include "sync/lead_copy.hpp"

#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {
namespace {

constexpr const char* kVersion = "version";
constexpr const char* kStage = "stage";
constexpr const char* kOwner = "owner";
constexpr const char* kContact = "contact";
constexpr const char* kExtra = "extra";
// Besides this reader, the pull finds the leads whose intake waits by this
// member in SQL (kWaitingIntakes in pull_leads.cpp).
constexpr const char* kIntakeKey = "idem";

// Takes member `name` out of `members`: none when it is not there.
std::optional<Json> take_member(Json& members, const char* name) {
  const auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  Json value = std::move(*found);
  members.erase(found);
  return value;
}

// A stored null, or a value that is no whole number, is a known none.
KnownNumber read_number(const std::optional<Json>& stored) {
  if (!stored) return KnownNumber::unknown();
  return KnownNumber::of(db::whole_number(*stored));
}

void write_number(Json& out, const char* name, const KnownNumber& value) {
  if (value.known) out[name] = value.as_json();
}

}  // namespace

Json KnownNumber::as_json() const { return number ? Json(*number) : Json(); }

KnownContact KnownContact::read(const Json& stored) {
  if (!stored.is_object()) return none();
  if (stored.empty()) return {ContactState::on_its_way, Json::object()};
  return {ContactState::known, stored};
}

LeadServerCopy read_lead_copy(const Json& stored) {
  LeadServerCopy copy;
  if (!stored.is_object()) return copy;
  Json members = stored;
  copy.version = read_number(take_member(members, kVersion));
  copy.stage = read_number(take_member(members, kStage));
  copy.owner = read_number(take_member(members, kOwner));
  copy.contact = KnownContact::read(take_member(members, kContact).value_or(Json()));
  copy.extra = take_member(members, kExtra);
  copy.intake_key = db::json_optional_text(take_member(members, kIntakeKey).value_or(Json()));
  copy.other_members = std::move(members);
  return copy;
}

Json stored_lead_copy(const LeadServerCopy& copy) {
  Json out = copy.other_members.is_object() ? copy.other_members : Json::object();
  write_number(out, kVersion, copy.version);
  write_number(out, kStage, copy.stage);
  write_number(out, kOwner, copy.owner);
  if (copy.contact.state != ContactState::none) out[kContact] = copy.contact.details;
  if (copy.extra) out[kExtra] = *copy.extra;
  if (copy.intake_key) out[kIntakeKey] = *copy.intake_key;
  return out;
}

db::Result<LeadServerCopy> load_lead_copy(db::Connection& conn, std::int64_t lead_id) {
  return read_lead_copy(CRM_TRY(load_server_copy(conn, "leads", lead_id)));
}

db::Result<void> save_lead_copy(db::Connection& conn, std::int64_t lead_id, const LeadServerCopy& copy) {
  return save_server_copy(conn, "leads", lead_id, stored_lead_copy(copy));
}

}  // namespace crm_sync
