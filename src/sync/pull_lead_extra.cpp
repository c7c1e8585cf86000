// The desk-only fields of a lead (age, school, consents, the contact person,
// the course…) that the desks of one centre share as lead_extra records.
#include <array>
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLeadName = "SELECT full_name FROM leads WHERE id = ?1";
constexpr std::string_view kLeadContactKind = "SELECT contact_kind FROM leads WHERE id = ?1";
constexpr std::string_view kCourseByName = "SELECT id FROM courses WHERE lower(name) = lower(?1)";

// Written as they come when present and not null; never cleared here.
constexpr std::array<std::string_view, 11> kPlainMembers = {
    "student_age", "school",        "district",    "value",         "language",      "tags",
    "note",        "app_installed", "consent_sms", "consent_email", "do_not_contact"};

db::Result<void> add_contact(db::Connection& conn, std::int64_t lead_id, const Json& data, Json& update) {
  const auto kind = trimmed_nonblank_text(db::member_or_null(data, "contact_kind"));
  if (!kind) return {};
  update["contact_kind"] = *kind;
  const auto parent = trimmed_nonblank_text(db::member_or_null(data, "contact_name"));
  if (*kind != "parent" || !parent) return {};
  const auto present_name = CRM_TRY(db::query_text(conn, kLeadName, {lead_id})).value_or("");
  const auto present_kind = CRM_TRY(db::query_text(conn, kLeadContactKind, {lead_id})).value_or("");
  // A lead stored under the student's name keeps it as the student's.
  if (present_kind != "parent") update["student_name"] = present_name;
  update["full_name"] = *parent;
  return {};
}

db::Result<void> add_course(db::Connection& conn, const Json& data, Json& update) {
  const auto course = trimmed_nonblank_text(db::member_or_null(data, "course"));
  if (!course) return {};
  const Json rows = CRM_TRY(db::query_json(conn, kCourseByName, {*course}));
  if (!rows.empty()) {
    const auto id = db::whole_number(db::member_or_null(rows[0], "id"));
    update["course_id"] = id ? Json(*id) : Json();
    return {};
  }
  const Json row = {{"name", *course},      {"category", ""},   {"price", 0},
                    {"duration_months", 6}, {"level", nullptr}, {"active", true}};
  update["course_id"] = CRM_TRY(db::insert_row(conn, "courses", row));
  return {};
}

// A lead holds at most db::kMaxTags tags on the desk; a record another desk or
// an older build sent may carry more, and only the first are kept.
void bound_tags(std::int64_t lead_id, Json& update) {
  const auto found = update.find("tags");
  if (found == update.end() || !found->is_array() || found->size() <= db::kMaxTags) return;
  std::cerr << "[crm] sync: lead " << lead_id << " came with " << found->size() << " tags; the first " << db::kMaxTags
            << " are kept." << std::endl;
  found->erase(found->begin() + static_cast<std::ptrdiff_t>(db::kMaxTags), found->end());
}

}  // namespace

db::Result<void> apply_lead_extra(db::Connection& conn, std::int64_t lead_id, const Json& data) {
  Json update = Json::object();
  for (const std::string_view member : kPlainMembers) {
    const Json& value = db::member_or_null(data, member);
    if (!value.is_null()) update[std::string(member)] = value;
  }
  bound_tags(lead_id, update);
  CRM_TRY(add_contact(conn, lead_id, data, update));
  CRM_TRY(add_course(conn, data, update));
  if (update.empty()) return {};
  return db::update_row(conn, "leads", lead_id, update);
}

}  // namespace crm_sync
