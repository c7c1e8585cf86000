/*
 * Settles, for each extra of a lead, whether the desk's or the centre's value is kept, and tells
 * the person which desk changes lost. merge_lead_extra reads the lead as it stands now, puts each
 * field's three values through merge_field, and writes the centre's winners in a single call at
 * the end. Fields changed at both ends gather in the caller's `given_way`, which nothing here
 * clears. The tell_given_way functions turn that list into one notice, so they belong after the
 * merging.
 */
#include "sync/merge_lead.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "sync/lead_push.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLeadName = "SELECT full_name FROM leads WHERE id = ?1";

// The extras as the centre's desk service keeps them, each with the words the
// person reads in a notice. The contact kind and the parent's name are one
// field: the desk writes them together.
struct ExtraField {
  // A field with one member leaves the second name empty, and members_of passes over it.
  std::array<std::string_view, 2> members;
  std::string_view words;
};
constexpr ExtraField kExtraFields[] = {{{"contact_kind", "contact_name"}, "contact person"},
                                       {{"course", {}}, "course"},
                                       {{"tags", {}}, "tags"},
                                       {{"student_age", {}}, "age"},
                                       {{"school", {}}, "school"},
                                       {{"district", {}}, "district"},
                                       {{"value", {}}, "value"},
                                       {{"language", {}}, "language"},
                                       {{"note", {}}, "note"},
                                       {{"app_installed", {}}, "app mark"},
                                       {{"consent_sms", {}}, "SMS consent"},
                                       {{"consent_email", {}}, "e-mail consent"},
                                       {{"do_not_contact", {}}, "do-not-contact mark"}};

// A member the object lacks is picked as null, so absent and null compare equal in the merge, and
// a centre value that is missing goes into `taken` as null rather than being left out.
Json members_of(const Json& object, const ExtraField& field) {
  Json picked = Json::object();
  for (const std::string_view name : field.members)
    if (!name.empty()) picked[std::string(name)] = db::member_or_null(object, name);
  return picked;
}

}  // namespace

std::string listed_fields(const GivenWay& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// With base 5, desk 7 and centre 7 the centre's value is kept and no name is noted, since both
// ends agree. With base 5, desk 7 and centre 9 it is kept too, but the name is added.
FieldSide merge_field(const Json& base, const Json& desk, const Json& centre, std::string_view name,
                      GivenWay& given_way) {
  if (json_equal(desk, base) || json_equal(desk, centre)) return FieldSide::centre;
  if (json_equal(centre, base)) return FieldSide::desk;
  given_way.emplace_back(name);
  return FieldSide::centre;
}

db::Result<void> merge_lead_extra(db::Connection& conn, std::int64_t lead_id, const Json& base, const Json& centre,
                                  GivenWay& given_way) {
  if (!base.is_object() || !centre.is_object()) return {};
  const auto snapshot = CRM_TRY(read_lead_snapshot(conn, lead_id));
  // No snapshot of the lead means there is nothing to merge into, which counts as success.
  if (!snapshot) return {};
  const Json desk = lead_extras(*snapshot);
  Json taken = Json::object();
  for (const ExtraField& field : kExtraFields) {
    const Json centre_value = members_of(centre, field);
    if (merge_field(members_of(base, field), members_of(desk, field), centre_value, field.words, given_way) ==
        FieldSide::centre)
      taken.update(centre_value);
  }
  return apply_lead_extra(conn, lead_id, taken);
}

db::Result<void> tell_given_way(db::Connection& conn, std::string_view change, std::optional<std::int64_t> lead_id,
                                const GivenWay& given_way) {
  if (given_way.empty()) return {};
  // One name gives "The course was changed ... value stands."; two give "The course and tags were
  // changed ... values stand."
  const bool one = given_way.size() == 1;
  return emit_sync_failed(conn, std::string(change) + " was not sent to the centre",
                          "The " + listed_fields(given_way) + (one ? " was" : " were") +
                              " changed at the centre meanwhile, so the centre's " +
                              (one ? "value stands." : "values stand."),
                          lead_id);
}

db::Result<void> tell_given_way(db::Connection& conn, std::int64_t lead_id, const GivenWay& given_way) {
  // Checked here as well, so that an empty list costs no query for the lead's name.
  if (given_way.empty()) return {};
  const std::string name = CRM_TRY(db::query_text(conn, kLeadName, {lead_id})).value_or("A lead");
  return tell_given_way(conn, name + "'s change", lead_id, given_way);
}

}  // namespace crm_sync
