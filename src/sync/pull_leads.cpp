// One lead record of the centre merged into the desk's leads: merged leads
// removed, new ones inserted with the desk's defaults, known ones updated
// unless the desk holds a change of them that the centre has not taken yet.
#include <array>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/lead_push.hpp"
#include "sync/merge_lead.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLeadStageAndKind = "SELECT stage_id, contact_kind FROM leads WHERE id = ?1";
constexpr std::string_view kLeadName = "SELECT full_name FROM leads WHERE id = ?1";
constexpr std::array<std::string_view, 7> kLeadRemoval = {"DELETE FROM activities WHERE lead_id = ?1",
                                                          "DELETE FROM tasks WHERE lead_id = ?1",
                                                          "DELETE FROM messages WHERE lead_id = ?1",
                                                          "DELETE FROM calls WHERE lead_id = ?1",
                                                          "DELETE FROM lead_threads WHERE lead_id = ?1",
                                                          "DELETE FROM leads WHERE id = ?1",
                                                          "DELETE FROM sync_meta WHERE tbl = 'leads' AND row_id = ?1"};

Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// A member copied by the row convention: a number as an integer, anything else as NULL.
Json whole_or_null(const Json& value) {
  if (value.is_number_float()) return db::round_whole(value.get<double>());
  return id_or_null(db::whole_number(value));
}

// What a lead record says, read once before anything is written.
struct CentreLead {
  std::string centre_id;
  std::int64_t stage_id = 0;
  std::optional<std::int64_t> source_id;
  std::optional<std::int64_t> owner_id;
  std::string name;
  std::string phone;
  std::optional<std::string> email;
  std::string updated;
  std::string created;
  std::optional<std::string> loss;
  std::optional<Json> extra;
  Json contact;
  Json version;
  Json student_id;
};

db::Result<void> read_people_and_catalog(db::Connection& conn, const Json& record, CentreLead& lead) {
  lead.source_id = CRM_TRY(local_source_id(conn, db::member_or_null(record, "initial_source")));
  lead.owner_id = CRM_TRY(ensure_principal_user(conn, db::member_or_null(record, "owner")));
  return {};
}

void read_contact(const Json& record, CentreLead& lead) {
  const Json& student = db::member_or_null(record, "student");
  lead.name = db::trim(text_member(student, "full_name"));
  lead.phone = phone_for_centre(text_member(student, "phone"));
  lead.email = trimmed_nonblank_text(db::member_or_null(student, "email"));
  lead.student_id = whole_or_null(db::member_or_null(student, "id"));
  const auto [first, last] = split_full_name(lead.name);
  lead.contact = {
      {"first_name", first}, {"last_name", last}, {"phone", lead.phone}, {"email", text_or_null(lead.email)}};
}

void read_times(const Json& record, CentreLead& lead) {
  lead.updated = utc_time_text(db::member_or_null(record, "updated_at")).value_or(db::now_iso());
  lead.created = utc_time_text(db::member_or_null(record, "created_at")).value_or(lead.updated);
}

db::Result<void> remember_branch(db::Connection& conn, const Json& record) {
  if (const auto branch = db::whole_number(db::member_or_null(record, "branch")))
    CRM_TRY(db::save_setting(conn, "centre_seen_branch", *branch));
  return {};
}

// What a lead record tells of the centre's lead, taken into its copy. The
// extras are not the record's: they come from the desk service.
void take_centre_view(LeadServerCopy& copy, const CentreLead& lead) {
  copy.version = KnownNumber::of(db::whole_number(lead.version));
  copy.stage = KnownNumber::of(lead.stage_id);
  copy.owner = KnownNumber::of(lead.owner_id);
  copy.contact = KnownContact::read(lead.contact);
}

// The centre's copy of a known lead brought up to date, other members kept.
db::Result<void> refresh_lead_copy(db::Connection& conn, std::int64_t lead_id, const CentreLead& lead) {
  LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, lead_id));
  take_centre_view(copy, lead);
  return save_lead_copy(conn, lead_id, copy);
}

// The desk's leads whose intake went to the centre and still waits for its
// answer: the key of the intake is kept in their server copy. Asked for each
// pulled lead, so it starts from the few leads the centre has not numbered
// (`leads_external`): from the server copies it read every pulled lead's copy
// again, and a first pull of 40,000 leads took ten minutes.
// Each comes with the intake request kept for it (as `intake`), whose contact
// is the one the centre registered.
constexpr std::string_view kWaitingIntakes = R"sql(
  SELECT l.*, k.request_json AS intake_json
  FROM leads l CROSS JOIN sync_meta m ON m.tbl = 'leads' AND m.row_id = l.id
  LEFT JOIN sync_request_keys k ON k.tbl = 'leads' AND k.row_id = l.id AND k.request = ?1
  WHERE l.external_id IS NULL AND json_extract(m.server_json, '$.idem') IS NOT NULL)sql";
constexpr std::string_view kAdoptCentreLead = "UPDATE leads SET external_id = ?1, student_id = ?2 WHERE id = ?3";

bool same_person(const Json& sent, const CentreLead& lead) {
  const auto folded = [](const Json& contact, const char* name) {
    return db::lower_case(db::trim(text_member(contact, name)));
  };
  if (folded(sent, "first_name") != folded(lead.contact, "first_name")) return false;
  const std::string phone = text_member(sent, "phone");
  if (!phone.empty()) return phone == lead.phone;
  const Json& email = db::member_or_null(sent, "email");
  return email.is_string() && lead.email && db::lower_case(email.get<std::string>()) == db::lower_case(*lead.email);
}

// The contact a waiting intake went with: the kept request's, since the lead
// may have been corrected since; the lead's own when no request is kept.
Json intake_contact(const Json& row) {
  const Json& sent = db::member_or_null(db::member_or_null(db::member_or_null(row, "intake"), "meant"), "contact");
  return sent.is_object() ? sent : lead_contact(row);
}

// A lead the centre lists that an intake of this desk made while its answer
// never arrived or could not be read: the same person, registered once, is
// the desk's own lead, never a second one beside it.
db::Result<std::optional<std::int64_t>> answer_to_waiting_intake(db::Connection& conn, const CentreLead& lead) {
  const Json waiting = CRM_TRY(db::query_json(conn, kWaitingIntakes, {std::string(request_text(LeadRequest::intake))}));
  for (const Json& row : waiting) {
    if (!same_person(intake_contact(row), lead)) continue;
    const std::int64_t id = db::whole_number(db::member_or_null(row, "id")).value_or(0);
    const auto student = db::whole_number(lead.student_id);
    CRM_TRY(db::execute_sql(conn, kAdoptCentreLead,
                            {lead.centre_id, student ? db::SqlValue(*student) : db::SqlValue(nullptr), id}));
    CRM_TRY(mark_not_at_centre(conn, id, TagChange::remove));
    // The listing answers the intake: a correction made since goes as a
    // change of the student's details, never under the intake's key.
    CRM_TRY(forget_request_key(conn, lead_request(id, LeadRequest::intake)));
    return std::optional<std::int64_t>(id);
  }
  return std::optional<std::int64_t>();
}

// The lead's own fields the desk keeps over the centre's, because the desk
// changed them and its change is still to be sent.
struct DeskKeeps {
  bool stage = false;
  bool owner = false;
  bool name = false;
  bool phone = false;
  bool email = false;
};

Json contact_name(const Json& contact) {
  return Json{db::member_or_null(contact, "first_name"), db::member_or_null(contact, "last_name")};
}

// A field has no base while the copy does not hold it, or while the desk's
// request changing it is on its way (the centre may have taken it or not),
// however many pulls come before its answer: the desk keeps its own value
// then, and its push settles the field.
db::Result<bool> without_base(db::Connection& conn, std::int64_t lead_id, bool base_known, LeadRequest request) {
  if (!base_known) return true;
  return on_its_way(conn, lead_id, request);
}

// Compares the lead row with its copy (the base) and the centre's record,
// field by field. A copy that knows no contact, or a change of it on its way,
// gives the desk's details no base: they stay as the desk has them.
db::Result<DeskKeeps> desk_keeps(db::Connection& conn, const LeadServerCopy& base, const Json& row,
                                 const CentreLead& lead, GivenWay& given_way) {
  const auto keeps = [&](const Json& base_value, const Json& desk, const Json& centre, std::string_view name) {
    return merge_field(base_value, desk, centre, name, given_way) == FieldSide::desk;
  };
  const std::int64_t lead_id = db::whole_number(db::member_or_null(row, "id")).value_or(0);
  DeskKeeps kept;
  kept.stage = CRM_TRY(without_base(conn, lead_id, base.stage.known, LeadRequest::move)) ||
               keeps(base.stage.as_json(), db::member_or_null(row, "stage_id"), lead.stage_id, "stage");
  kept.owner = CRM_TRY(without_base(conn, lead_id, base.owner.known, LeadRequest::owner)) ||
               keeps(base.owner.as_json(), db::member_or_null(row, "owner_id"), id_or_null(lead.owner_id), "owner");
  const bool contact_known = base.contact.state == ContactState::known;
  if (CRM_TRY(without_base(conn, lead_id, contact_known, LeadRequest::details))) {
    kept.name = kept.phone = kept.email = true;
    return kept;
  }
  const Json& known = base.contact.details;
  const Json desk = lead_contact(row);
  kept.name = keeps(contact_name(known), contact_name(desk), contact_name(lead.contact), "name");
  kept.phone = keeps(db::member_or_null(known, "phone"), desk["phone"], lead.contact["phone"], "phone");
  kept.email = keeps(db::member_or_null(known, "email"), desk["email"], lead.contact["email"], "e-mail");
  return kept;
}

db::Result<std::int64_t> update_known_lead(db::Connection& conn, std::int64_t lead_id, const CentreLead& lead,
                                           PullChanges& changes, const DeskKeeps& kept = {}) {
  const Json row = CRM_TRY(db::query_one(conn, kLeadStageAndKind, {lead_id}));
  const auto stored_stage = db::whole_number(db::member_or_null(row, "stage_id"));
  const bool stage_changed = !kept.stage && stored_stage != lead.stage_id;
  Json update = {{"source_id", id_or_null(lead.source_id)},
                 {"server_version", lead.version},
                 {"student_id", lead.student_id},
                 {"updated_at", lead.updated}};
  if (!kept.phone) update["phone"] = lead.phone;
  if (!kept.email) update["email"] = text_or_null(lead.email);
  if (!kept.owner) update["owner_id"] = id_or_null(lead.owner_id);
  // The reason a lost lead was lost goes with its stage.
  if (!kept.stage) {
    update["stage_id"] = lead.stage_id;
    update["lost_reason"] = text_or_null(lead.loss);
  }
  // A lead kept under the parent's name takes the centre's student name beside it.
  const bool parent_lead = text_member(row, "contact_kind") == "parent" && extra_has_parent_contact(lead.extra);
  if (!kept.name) update[parent_lead ? "student_name" : "full_name"] = lead.name;
  if (stage_changed) {
    update["stage_changed_at"] = lead.updated;
    update["history_synced_at"] = nullptr;  // the stage history is taken in again
  }
  CRM_TRY(db::update_row(conn, "leads", lead_id, update));
  changes.leads_changed = true;
  changes.rescore.push_back(lead_id);
  return lead_id;
}

// While the desk's move is on its way the centre may have taken it or not, so
// the copy keeps the stage the move left: should the move then meet a
// conflict, a move made at the centre meanwhile is told from the desk's own
// and stands, instead of being taken for the base the desk's move replaces.
db::Result<void> keep_stage_left(db::Connection& conn, std::int64_t lead_id, const LeadServerCopy& base) {
  if (!base.stage.known || !CRM_TRY(on_its_way(conn, lead_id, LeadRequest::move))) return {};
  LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, lead_id));
  copy.stage = base.stage;
  return save_lead_copy(conn, lead_id, copy);
}

// A lead with a change waiting takes every field the desk did not change
// (see merge_lead.hpp); its copy becomes the centre's view all the same, so
// that the push sends exactly the desk's changes against it.
db::Result<void> merge_changed_lead(db::Connection& conn, std::int64_t lead_id, const CentreLead& lead,
                                    PullChanges& changes) {
  const LeadServerCopy base = CRM_TRY(load_lead_copy(conn, lead_id));
  const auto snapshot = CRM_TRY(read_lead_snapshot(conn, lead_id));
  if (!snapshot) return {};
  GivenWay given_way;
  const DeskKeeps kept = CRM_TRY(desk_keeps(conn, base, snapshot->lead, lead, given_way));
  CRM_TRY(refresh_lead_copy(conn, lead_id, lead));
  CRM_TRY(keep_stage_left(conn, lead_id, base));
  CRM_TRY(update_known_lead(conn, lead_id, lead, changes, kept));
  if (lead.extra) CRM_TRY(merge_lead_extra(conn, lead_id, base.extra_or_null(), *lead.extra, given_way));
  return tell_given_way(conn, lead_id, given_way);
}

db::Result<void> merge_known_lead(db::Connection& conn, std::int64_t lead_id, const CentreLead& lead,
                                  PullChanges& changes) {
  if (CRM_TRY(has_pending_change(conn, "leads", lead_id))) return merge_changed_lead(conn, lead_id, lead, changes);
  CRM_TRY(refresh_lead_copy(conn, lead_id, lead));
  CRM_TRY(update_known_lead(conn, lead_id, lead, changes));
  if (lead.extra) CRM_TRY(apply_lead_extra(conn, lead_id, *lead.extra));
  return {};
}

db::Result<std::int64_t> insert_new_lead(db::Connection& conn, const Json& record, const CentreLead& lead,
                                         PullChanges& changes) {
  const Json row = {{"full_name", lead.name},
                    {"student_name", nullptr},
                    {"phone", lead.phone},
                    {"email", text_or_null(lead.email)},
                    {"contact_kind", "student"},
                    {"course_id", nullptr},
                    {"source_id", id_or_null(lead.source_id)},
                    {"stage_id", lead.stage_id},
                    {"owner_id", id_or_null(lead.owner_id)},
                    {"score", 50},
                    {"temperature", "warm"},
                    {"value", 0},
                    {"language", "uz"},
                    {"tags", Json::array()},
                    {"note", ""},
                    {"app_installed", false},
                    {"consent_sms", true},
                    {"consent_email", true},
                    {"do_not_contact", false},
                    {"lost_reason", text_or_null(lead.loss)},
                    {"external_id", lead.centre_id},
                    {"student_id", lead.student_id},
                    {"server_version", lead.version},
                    {"created_at", lead.created},
                    {"updated_at", lead.updated},
                    {"stage_changed_at", lead.updated},
                    {"history_synced_at", nullptr},
                    {"next_action_at", text_or_null(utc_time_text(db::member_or_null(record, "next_follow_up_at")))}};
  const std::int64_t lead_id = CRM_TRY(db::insert_row(conn, "leads", row));
  if (lead.extra) CRM_TRY(apply_lead_extra(conn, lead_id, *lead.extra));
  LeadServerCopy copy{.extra = lead.extra.value_or(Json())};
  take_centre_view(copy, lead);
  CRM_TRY(save_lead_copy(conn, lead_id, copy));
  const auto stored_name = CRM_TRY(db::query_text(conn, kLeadName, {lead_id}));
  changes.leads_changed = true;
  changes.rescore.push_back(lead_id);
  changes.new_leads.push_back({stored_name.value_or(lead.name), lead_id, lead.owner_id});
  return lead_id;
}

}  // namespace

db::Result<std::optional<std::int64_t>> apply_centre_lead(db::Connection& conn, const Json& record,
                                                          PullChanges& changes) {
  using Outcome = std::optional<std::int64_t>;
  const auto centre_id = db::whole_number(db::member_or_null(record, "id"));
  if (!centre_id) return Outcome();
  CentreLead lead{.centre_id = id_text(*centre_id)};
  auto local = CRM_TRY(local_id_by_external(conn, "leads", lead.centre_id));
  if (db::member_or_null(record, "state") == Json("merged")) {
    if (local) {
      CRM_TRY(delete_local_lead(conn, *local));
      changes.leads_changed = true;
    }
    return Outcome();
  }
  const auto stage = CRM_TRY(ensure_centre_stage(conn, db::member_or_null(record, "stage")));
  if (!stage) return Outcome();
  lead.stage_id = *stage;
  CRM_TRY(read_people_and_catalog(conn, record, lead));
  read_contact(record, lead);
  read_times(record, lead);
  lead.loss = trimmed_nonblank_text(db::member_or_null(record, "loss_reason"));
  lead.version = whole_or_null(db::member_or_null(record, "version"));
  lead.extra = CRM_TRY(desk_cache_entry(conn, "lead_extra", lead.centre_id));
  CRM_TRY(remember_branch(conn, record));
  if (!local) local = CRM_TRY(answer_to_waiting_intake(conn, lead));
  if (!local)
    local = CRM_TRY(insert_new_lead(conn, record, lead, changes));
  else
    CRM_TRY(merge_known_lead(conn, *local, lead, changes));
  // The follow-ups the centre listed before the lead arrived.
  CRM_TRY(place_waiting_follow_ups(conn, lead.centre_id, changes));
  return local;
}

db::Result<void> delete_local_lead(db::Connection& conn, std::int64_t lead_id) {
  for (const std::string_view statement : kLeadRemoval) CRM_TRY(db::execute_sql(conn, statement, {lead_id}));
  return {};
}

db::Result<std::optional<std::int64_t>> local_source_id(db::Connection& conn, const Json& reference) {
  const auto id = db::whole_number(db::member_or_null(reference, "id"));
  if (!id) return std::optional<std::int64_t>();
  return local_id_by_external(conn, "sources", id_text(*id));
}

bool extra_has_parent_contact(const std::optional<Json>& extra) {
  if (!extra) return false;
  if (db::member_or_null(*extra, "contact_kind") != Json("parent")) return false;
  return trimmed_nonblank_text(db::member_or_null(*extra, "contact_name")).has_value();
}

}  // namespace crm_sync
