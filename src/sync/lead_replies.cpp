// What the lead push reads before it talks to the centre, and what the
// centre's answers write back on the desk: the snapshot, the contact and the
// extras as the centre receives them, the not-at-centre tag, the accepted
// intake, a refused or accepted stage move and the server copy.
#include <algorithm>
#include <cstdlib>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/lead_push.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

// The stage join drops a lead whose stage row is gone, as the lead record does.
constexpr std::string_view kLead = "SELECT l.* FROM leads l CROSS JOIN stages s ON s.id = l.stage_id WHERE l.id = ?1";
constexpr std::string_view kStage = "SELECT * FROM stages WHERE id = ?1";
constexpr std::string_view kCourseName = "SELECT name FROM courses WHERE id = ?1";
constexpr std::string_view kSourceCentreId = "SELECT external_id FROM sources WHERE id = ?1";
// The comparison with 'other' yields 1 or 0, so sorting it descending puts that source first when
// it carries an external id. Without such a row the lowest id wins, which keeps the choice the
// same from one push to the next.
constexpr std::string_view kFallbackSource =
    "SELECT external_id FROM sources WHERE external_id IS NOT NULL ORDER BY (key = 'other') DESC, id LIMIT 1";
constexpr std::string_view kFirstOpenStage =
    "SELECT id, external_id FROM stages WHERE kind = 'open' AND external_id IS NOT NULL ORDER BY position LIMIT 1";
constexpr std::string_view kTags = "SELECT tags_json FROM leads WHERE id = ?1";
constexpr std::string_view kWriteTags = "UPDATE leads SET tags_json = ?1 WHERE id = ?2";
constexpr std::string_view kStoreCentreIds =
    "UPDATE leads SET external_id = ?1, student_id = ?2, server_version = ?3 WHERE id = ?4";
constexpr std::string_view kMoveLead = "UPDATE leads SET stage_id = ?1 WHERE id = ?2";
// Only entries with no external id qualify, so one already linked to a stage-history entry is not
// linked again. The newest come first, which unlinked_move relies on when it takes the first
// match.
constexpr std::string_view kUnlinkedMoves = R"sql(
  SELECT id, created_at FROM activities
  WHERE lead_id = ?1 AND kind = 'stage' AND external_id IS NULL AND json_extract(meta_json, '$.to') = ?2
  ORDER BY created_at DESC, id DESC LIMIT 20)sql";
constexpr std::string_view kLinkActivity = "UPDATE activities SET external_id = ?1 WHERE id = ?2";
// A move the desk logged is the one the centre recorded when both fall within this span.
constexpr std::int64_t kSameMoveSeconds = 900;

const Json& member(const Json& object, std::string_view name) { return db::member_or_null(object, name); }

// Absent and blank text both come out as none, so a source stored with an empty external id counts
// as one without a centre id.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed_nonblank_text(Json(*text));
}

// Fills the fields only a registration needs. A lead without a source leaves source_centre_id
// empty, while the fallback source is read either way.
db::Result<void> read_intake_parts(db::Connection& conn, LeadSnapshot& snapshot) {
  if (const auto source = db::whole_number(member(snapshot.lead, "source_id")))
    snapshot.source_centre_id = trimmed(CRM_TRY(db::query_text(conn, kSourceCentreId, {*source})));
  snapshot.fallback_source_id = trimmed(CRM_TRY(db::query_text(conn, kFallbackSource)));
  snapshot.first_open_stage = CRM_TRY(db::query_opt(conn, kFirstOpenStage));
  const auto branch = db::stored_setting(conn, "centre_branch");
  // A stored centre_branch that is not a whole number is passed on as none, so intake_branch then
  // turns to the branch seen at the centre.
  snapshot.branch = intake_branch(branch ? db::whole_number(*branch) : std::nullopt, conn);
  return {};
}

// The newest timeline entry of this move the desk logged itself and has not linked yet.
db::Result<std::optional<std::int64_t>> unlinked_move(db::Connection& conn, std::int64_t lead_id,
                                                      const std::string& stage_key) {
  const Json rows = CRM_TRY(db::query_json(conn, kUnlinkedMoves, {lead_id, stage_key}));
  // The entry's age is measured against the desk's clock at this moment, not against a time in the
  // centre's reply.
  const std::int64_t now = db::now_seconds();
  for (const Json& row : rows) {
    const auto at = db::parse_instant(db::json_text(member(row, "created_at")));
    // The difference counts in both directions, so an entry stamped slightly ahead still matches.
    // One 900 seconds old is taken, one 901 seconds old is passed over, and one whose time cannot
    // be parsed is skipped.
    if (at && std::llabs(now - *at) <= kSameMoveSeconds) return db::whole_number(member(row, "id"));
  }
  return std::optional<std::int64_t>();
}

}  // namespace

std::int64_t LeadSnapshot::lead_id() const { return db::whole_number(member(lead, "id")).value_or(0); }

std::string LeadSnapshot::name() const { return db::json_text(member(lead, "full_name")); }

std::string LeadSnapshot::failure_title() const { return name() + " could not be sent to the centre"; }

// None covers an external id that is missing, blank or not a whole number. read_lead_snapshot
// takes each of these as a lead still to be registered.
std::optional<std::int64_t> LeadSnapshot::centre_id() const {
  const auto text = trimmed_nonblank_text(member(lead, "external_id"));
  return text ? parse_whole(*text) : std::nullopt;
}

db::Result<std::optional<LeadSnapshot>> read_lead_snapshot(db::Connection& conn, std::int64_t lead_id) {
  auto lead = CRM_TRY(db::query_opt(conn, kLead, {lead_id}));
  if (!lead) return std::optional<LeadSnapshot>();
  LeadSnapshot snapshot;
  snapshot.lead = std::move(*lead);
  // The join in kLead has already shown that the stage row exists, and the caller's hold of the
  // lock keeps it there, so exactly one row is expected here.
  snapshot.stage = CRM_TRY(db::query_one(conn, kStage, {db::json_to_i64(member(snapshot.lead, "stage_id"))}));
  snapshot.copy = CRM_TRY(load_lead_copy(conn, lead_id));
  if (const auto course = db::whole_number(member(snapshot.lead, "course_id")))
    snapshot.course_name = CRM_TRY(db::query_text(conn, kCourseName, {*course}));
  snapshot.owner = CRM_TRY(principal_ref(conn, db::whole_number(member(snapshot.lead, "owner_id"))));
  // For a lead the centre knows, the sources, first open stage and branch stay empty. Code that
  // runs for known leads must not read them.
  if (!snapshot.centre_id()) CRM_TRY(read_intake_parts(conn, snapshot));
  return std::optional<LeadSnapshot>(std::move(snapshot));
}

Json lead_contact(const Json& lead) {
  std::string name = db::json_text(member(lead, "full_name"));
  // For a parent contact full_name is the parent's, which lead_extras sends as contact_name. A
  // blank student_name falls back to full_name, so the contact still has a name.
  if (db::json_text(member(lead, "contact_kind")) == "parent")
    if (trimmed_nonblank_text(member(lead, "student_name"))) name = db::json_text(member(lead, "student_name"));
  auto [first, last] = split_full_name(name);
  const Json& email = member(lead, "email");
  return {{"email", trimmed_nonblank_text(email) ? email : Json()},
          {"first_name", first},
          {"last_name", last},
          {"phone", phone_for_centre(db::json_text(member(lead, "phone")))}};
}

Json lead_extras(const LeadSnapshot& snapshot) {
  const Json& lead = snapshot.lead;
  const Json& kind = member(lead, "contact_kind");
  Json tags = member(lead, "tags");
  // A list that held only the not-at-centre tag becomes an empty array, while tags that are no
  // array at all become null.
  if (tags.is_array()) {
    Json kept = Json::array();
    for (const Json& tag : tags)
      if (!(tag.is_string() && tag.get_ref<const std::string&>() == kNotAtCentreTag)) kept.push_back(tag);
    tags = std::move(kept);
  } else {
    tags = nullptr;
  }
  Json extras = {{"contact_kind", kind.is_string() ? kind : Json("")},
                 {"contact_name", kind == "parent" ? member(lead, "full_name") : Json()},
                 {"course", snapshot.course_name ? Json(*snapshot.course_name) : Json()},
                 {"tags", tags}};
  // These go out under their own column names, and a column the lead lacks is sent as null, so
  // every extras record has the same set of members.
  for (const char* column : {"student_age", "school", "district", "value", "language", "note", "app_installed",
                             "consent_sms", "consent_email", "do_not_contact"})
    extras[column] = member(lead, column);
  return extras;
}

std::optional<std::int64_t> intake_branch(std::optional<std::int64_t> branch, db::Connection& conn) {
  if (branch) return branch;
  const auto seen = db::stored_setting(conn, "centre_seen_branch");
  return seen ? db::whole_number(*seen) : std::nullopt;
}

bool desk_available() {
  // Comparing with false, instead of testing for true, means only a recorded false turns the desk
  // service off.
  auto status = sync_status().lock();  // a poisoned mark does not hide one flag
  return status->desk != false;
}

db::Result<void> mark_not_at_centre(db::Connection& conn, std::int64_t lead_id, TagChange change) {
  const Json rows = CRM_TRY(db::query_json(conn, kTags, {lead_id}));
  const Json& stored = rows.empty() ? Json() : member(rows[0], "tags");
  Json tags = stored.is_array() ? stored : Json::array();
  const auto is_tag = [](const Json& tag) {
    return tag.is_string() && tag.get_ref<const std::string&>() == kNotAtCentreTag;
  };
  const bool found = std::any_of(tags.begin(), tags.end(), is_tag);
  // Nothing to do when the list is already as asked: adding with the tag present compares true
  // with true, removing with it absent compares false with false. Both return before a transaction
  // is opened.
  if (found == (change == TagChange::add)) return {};
  if (change == TagChange::add) {
    tags.push_back(kNotAtCentreTag);
  } else {
    // The list is rebuilt without the tag, so duplicates go in one pass and the other tags keep
    // their order.
    Json kept = Json::array();
    for (const Json& tag : tags)
      if (!is_tag(tag)) kept.push_back(tag);
    tags = std::move(kept);
  }
  return in_pull_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kWriteTags, {tags.dump(), lead_id}));
    return {};
  });
}

db::Result<void> apply_intake_reply(db::Connection& conn, const OutboxRow& row, const IntakeReply& reply,
                                    LeadServerCopy& copy) {
  // The stage and owner found for the reply go into the server copy only. Writing them to the lead
  // as well would hide the differences the later update steps look for.
  const auto stage = CRM_TRY(ensure_centre_stage(conn, member(reply.lead, "stage")));
  const db::SqlValue centre_id = reply.centre_id ? db::SqlValue(id_text(*reply.centre_id)) : db::SqlValue(nullptr);
  const auto student = db::whole_number(member(member(reply.data, "student"), "id"));
  const auto version = db::whole_number(member(reply.lead, "version"));
  // All three columns are overwritten, so an id or version the reply does not give is stored as
  // null.
  CRM_TRY(db::execute_sql(conn, kStoreCentreIds,
                          {centre_id, student ? db::SqlValue(*student) : db::SqlValue(nullptr),
                           version ? db::SqlValue(*version) : db::SqlValue(nullptr), row.row_id}));
  CRM_TRY(mark_not_at_centre(conn, row.row_id, TagChange::remove));
  const auto owner = CRM_TRY(ensure_principal_user(conn, member(reply.lead, "owner")));
  // The whole copy is replaced, so nothing from an earlier one survives. The contact is the one
  // the intake sent, which lets a later change of details be compared with it.
  copy = LeadServerCopy{.version = KnownNumber::of(version),
                        .stage = KnownNumber::of(stage),
                        .owner = KnownNumber::of(owner),
                        .contact = KnownContact::read(reply.contact),
                        .extra = Json()};
  return save_lead_copy(conn, row.row_id, copy);
}

db::Result<void> restore_lead_stage(db::Connection& conn, const LeadServerCopy& copy, const OutboxRow& row) {
  const auto stage = copy.stage.number;
  // Without a known stage there is nothing to go back to, and the lead stays where the desk put
  // it.
  if (!stage) return {};
  return in_pull_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kMoveLead, {*stage, row.row_id}));
    return {};
  });
}

SyncResult<void> record_lead_transition(db::App& app, const OutboxRow& row, const LeadServerCopy& copy,
                                        const Json& data, const Json& stage, const RequestName& move) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    // The saved copy, the forgotten key and the timeline link share one transaction, so the move
    // does not stop counting as on its way while the copy still shows the old stage.
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      CRM_TRY(save_lead_copy(conn, row.row_id, copy));
      CRM_TRY(forget_request_key(conn, move));
      const auto entry = db::whole_number(member(data, "id"));
      // A reply without an entry id still settles the move: the copy is saved and the key
      // forgotten, and only the link is left out.
      if (!entry) return {};
      const auto activity = CRM_TRY(unlinked_move(conn, row.row_id, db::json_text(member(stage, "key"))));
      // The prefix marks the id as a stage-history entry: entry 57 is stored as "stage:57". With
      // no matching timeline entry nothing is written, and that is not an error.
      if (activity) CRM_TRY(db::execute_sql(conn, kLinkActivity, {"stage:" + id_text(*entry), *activity}));
      return {};
    }));
    return {};
  });
}

}  // namespace crm_sync
