// How a lead comes into being: the one insert with its defaults and its
// "created" entry, the announced creation, the phone's stored form and key and
// the duplicate search. The import of a sheet is in lead_import.cpp.
#include <iostream>

#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/field_types.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kNeedsName = "A lead needs a name.";
constexpr std::string_view kBadCreatedAt = "`created_at` must be an instant such as 2026-12-08T11:53:00Z.";

constexpr std::string_view kCoursePrice = "SELECT price FROM courses WHERE id = ?1";
constexpr std::string_view kStageFacts = "SELECT name, kind FROM stages WHERE id = ?1";
constexpr std::string_view kSourceFacts = "SELECT name, key FROM sources WHERE id = ?1";
constexpr std::string_view kCourseName = "SELECT name FROM courses WHERE id = ?1";

// A boolean member, or `fallback` when it is missing or not a boolean.
bool flag(const Json& fields, std::string_view name, bool fallback) {
  // The string "true" and the number 1 are not JSON booleans, so both give `fallback`.
  const Json& value = member_or_null(fields, name);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json id_or_null(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

// Instants from outside are kept in the engine's one text form, so that they
// compare and sort with the instants it writes itself.
db::Result<std::string> created_instant(const Json& fields) {
  const auto given = db::arg_opt_str(fields, "created_at");
  if (!given) return db::now_iso();
  const auto seconds = db::parse_instant(*given);
  if (!seconds) return db::invalid(std::string(kBadCreatedAt));
  return db::format_instant(*seconds);
}

// A value above zero wins, then the course's price, then 0. A draft with value 0 and a course
// priced 700 is therefore worth 700, the same as a draft with no value.
db::Result<std::int64_t> lead_value(CatalogLookups& catalog, const LeadDraft& draft) {
  if (draft.value && *draft.value > 0) return *draft.value;
  if (draft.course_id) return catalog.price(*draft.course_id);
  return std::int64_t{0};
}

struct Origin {
  std::optional<std::string> source;  // present when a source id was given
  std::optional<std::string> course;  // present when a course id was given
};

db::Result<Origin> lead_origin(CatalogLookups& catalog, std::optional<std::int64_t> source_id,
                               std::optional<std::int64_t> course_id) {
  Origin origin;
  if (source_id) origin.source = CRM_TRY(catalog.source(*source_id)).name;
  if (course_id) origin.course = CRM_TRY(catalog.course_name(*course_id));
  return origin;
}

// The separator goes in only when something stands before it: source "Website" and course "Chess"
// give "Website · Chess", and a course alone gives "Chess".
std::string joined_origin(const Origin& origin) {
  std::string body;
  for (const auto& part : {origin.source, origin.course}) {
    if (!part) continue;
    if (!body.empty()) body += " · ";
    body += *part;
  }
  return body;
}

// The lead is scored before anything is sent out. `announce_lead_event` runs last, and a failed
// `emit_event` returns before it.
db::Result<void> announce_creation(db::Connection& conn, std::int64_t id, const std::string& name, const Origin& origin,
                                   std::optional<std::int64_t> owner, std::optional<std::int64_t> creator) {
  rescore_lead(conn, id);
  // Nobody needs telling about a lead they created for themselves.
  const bool own_lead = owner && creator && *owner == *creator;
  CRM_TRY(db::emit_event(conn, "lead.created", "New lead: " + name, joined_origin(origin), id, owner,
                         own_lead ? db::Notify::no : db::Notify::yes, Json{{"lead_id", id}}));
  announce_lead_event(conn, LeadCreated{id});
  return {};
}

// Fields are checked and the open values settled before `insert_row`, so a missing name or a bad
// instant is refused with no lead row written. The timeline entry needs the new id and so comes
// after the insert.
db::Result<std::int64_t> create_with(db::Connection& conn, CatalogLookups& catalog, const Json& fields,
                                     std::optional<std::int64_t> creator, Announce announce) {
  LeadDraft draft = CRM_TRY(draft_lead(fields));
  const NewLead lead = CRM_TRY(settle_lead(catalog, std::move(draft)));
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "leads", lead.row));
  const Origin origin = CRM_TRY(lead_origin(catalog, lead.source_id, lead.course_id));
  const std::string body = origin.source ? "From " + *origin.source : std::string();
  // The entry bears the lead's own `created_at`, so a lead given a past instant has its "created"
  // entry at that instant, not at the time of the insert.
  CRM_TRY(db::log_activity(conn, id, creator, "created", std::nullopt, "Lead created", body, Json::object(),
                           lead.created_at));
  if (announce == Announce::yes) CRM_TRY(announce_creation(conn, id, lead.name, origin, lead.owner_id, creator));
  return id;
}

}  // namespace

// A remembered answer is returned without a read; otherwise `read` is called and its answer kept.
// A failed read returns before the assignment, so errors are not remembered and the next call
// tries again. The template is defined in this source file, so its callers must be here too.
template <class Key, class Value, class Read>
db::Result<Value> CatalogLookups::remembered(std::unordered_map<Key, Value>& answers, const Key& key,
                                             const Read& read) {
  if (const auto it = answers.find(key); it != answers.end()) return it->second;
  if (!m_conn) {
    // With no connection the result is still ok but holds an empty value, and `m_missed` is what
    // tells it from a real answer. The empty value is not stored, so it cannot pass for a
    // remembered one later.
    m_missed = true;
    return Value{};
  }
  Value value = CRM_TRY(read(key));
  return answers[key] = std::move(value);
}

// Dereferences `m_conn`, so it may run only where a connection exists; `remembered` and
// `read_again` both test that first. An error from `stage_id_by_key` is passed on, while a missing
// facts row just leaves name and kind empty.
db::Result<CatalogLookups::Stage> CatalogLookups::read_stage(const std::string& key) {
  Stage stage;
  stage.id = CRM_TRY(stage_id_by_key(*m_conn, key));
  const auto facts = CRM_TRY(db::query_opt(*m_conn, kStageFacts, {stage.id}));
  if (facts) {
    stage.name = db::json_text(member_or_null(*facts, "name"));
    stage.kind = db::json_text(member_or_null(*facts, "kind"));
  }
  return stage;
}

// An id with no row is not an error: it gives an empty name and key, and `remembered` keeps that
// answer too.
db::Result<CatalogLookups::Source> CatalogLookups::read_source(std::int64_t id) {
  const auto row = CRM_TRY(db::query_opt(*m_conn, kSourceFacts, {id}));
  Source source;
  if (row) {
    source.name = db::json_text(member_or_null(*row, "name"));
    source.key = db::json_text(member_or_null(*row, "key"));
  }
  return source;
}

db::Result<std::string> CatalogLookups::read_course_name(std::int64_t id) {
  const auto name = CRM_TRY(db::query_text(*m_conn, kCourseName, {id}));
  return name.value_or(std::string());
}

db::Result<CatalogLookups::Stage> CatalogLookups::stage(const std::string& key) {
  return remembered(m_stages, key, [this](const std::string& at) { return read_stage(at); });
}

db::Result<std::int64_t> CatalogLookups::price(std::int64_t course_id) {
  return remembered(m_prices, course_id, [this](std::int64_t at) { return course_price(*m_conn, at); });
}

db::Result<CatalogLookups::Source> CatalogLookups::source(std::int64_t id) {
  return remembered(m_sources, id, [this](std::int64_t at) { return read_source(at); });
}

db::Result<std::string> CatalogLookups::course_name(std::int64_t id) {
  return remembered(m_courses, id, [this](std::int64_t at) { return read_course_name(at); });
}

namespace {

// Reads every remembered answer of `answers` again with `read`: whether any
// changed. One that cannot be read now is forgotten.
template <class Key, class Value, class Read>
bool read_all_again(std::unordered_map<Key, Value>& answers, const Read& read) {
  bool changed = false;
  // The loop header has no step because each branch moves the iterator itself: `erase` returns the
  // next element, and a second step there would skip an answer or run past the end.
  for (auto it = answers.begin(); it != answers.end();) {
    auto now = read(it->first);
    if (!now.ok()) {
      it = answers.erase(it);
      changed = true;
      continue;
    }
    if (now.value() != it->second) {
      it->second = std::move(now).value();
      changed = true;
    }
    ++it;
  }
  return changed;
}

}  // namespace

bool CatalogLookups::read_again() {
  // Without a connection nothing is compared, so false here means "not checked" rather than "still
  // the same".
  if (!m_conn) return false;
  // Every map is read again, whatever an earlier one found.
  const bool stages = read_all_again(m_stages, [this](const std::string& at) { return read_stage(at); });
  const bool prices = read_all_again(m_prices, [this](std::int64_t at) { return course_price(*m_conn, at); });
  const bool sources = read_all_again(m_sources, [this](std::int64_t at) { return read_source(at); });
  const bool courses = read_all_again(m_courses, [this](std::int64_t at) { return read_course_name(at); });
  return stages || prices || sources || courses;
}

// Builds what follows from the fields alone, without a connection; what depends on stored stages
// and prices is left to `settle_lead`.
db::Result<LeadDraft> draft_lead(const Json& fields) {
  CRM_TRY(db::check_text_lengths(fields));
  const auto name = db::arg_opt_str(fields, "full_name");
  if (!name) return db::invalid(std::string(kNeedsName));
  const auto course_id = db::arg_opt_i64(fields, "course_id");
  const auto owner_id = db::arg_opt_i64(fields, "owner_id");
  const auto source_id = db::arg_opt_i64(fields, "source_id");
  const auto phone = db::arg_opt_str(fields, "phone");

  LeadDraft draft;
  // `stage_id`, `value`, `created_at` and `stage_changed_at` are added by `settle_lead`, so this
  // row must not be inserted as it stands. Score, temperature and `do_not_contact` start at fixed
  // values whatever the fields say.
  draft.row = db::ObjectBuilder()
                  .add("full_name", *name)
                  .add("phone", phone ? normalize_phone(*phone) : std::string())
                  .add("email", text_or_null(db::arg_opt_str(fields, "email")))
                  .add("contact_kind", db::arg_opt_str(fields, "contact_kind").value_or("parent"))
                  .add("student_name", text_or_null(db::arg_opt_str(fields, "student_name")))
                  .add("student_age", id_or_null(db::arg_opt_i64(fields, "student_age")))
                  .add("school", text_or_null(db::arg_opt_str(fields, "school")))
                  .add("district", text_or_null(db::arg_opt_str(fields, "district")))
                  .add("course_id", id_or_null(course_id))
                  .add("source_id", id_or_null(source_id))
                  .add("owner_id", id_or_null(owner_id))
                  .add("score", 50)
                  .add("temperature", "warm")
                  .add("language", db::arg_opt_str(fields, "language").value_or("uz"))
                  .add("tags", json_string_list(member_or_null(fields, "tags")))
                  .add("note", db::arg_opt_str(fields, "note").value_or(""))
                  .add("app_installed", flag(fields, "app_installed", false))
                  .add("consent_sms", flag(fields, "consent_sms", true))
                  .add("consent_email", flag(fields, "consent_email", true))
                  .add("do_not_contact", false)
                  .add("external_id", text_or_null(db::arg_opt_str(fields, "external_id")))
                  .add("updated_at", db::now_iso())
                  .done();
  draft.name = *name;
  draft.stage_key = CRM_TRY(db::arg_opt_text(fields, "stage_key", db::kMaxNameChars)).value_or("new");
  draft.value = db::arg_opt_i64(fields, "value");
  // The result is stored with its error still inside: a malformed instant does not fail the draft
  // but surfaces in `settle_lead`.
  draft.created_at = created_instant(fields);
  draft.owner_id = owner_id;
  draft.source_id = source_id;
  draft.course_id = course_id;
  return draft;
}

// The order decides which error is reported: a stage that cannot be resolved hides a failed price,
// and either hides a bad `created_at`.
db::Result<NewLead> settle_lead(CatalogLookups& catalog, LeadDraft draft) {
  const CatalogLookups::Stage stage = CRM_TRY(catalog.stage(draft.stage_key));
  const std::int64_t value = CRM_TRY(lead_value(catalog, draft));
  const std::string created_at = CRM_TRY(std::move(draft.created_at));
  draft.row["stage_id"] = stage.id;
  draft.row["value"] = value;
  draft.row["created_at"] = created_at;
  // The first stage counts as entered when the lead was created, so a lead dated a month back has
  // been in its stage for that month.
  draft.row["stage_changed_at"] = created_at;
  return NewLead{std::move(draft.row), std::move(draft.name), created_at,
                 draft.owner_id,       draft.source_id,       draft.course_id};
}

// Gives the entry that `create_with` logs, as a row for the caller. Kind, title and body are
// spelled out in both places, so a change to one must be made in the other to keep the entries
// alike.
db::Result<Json> creation_entry(CatalogLookups& catalog, std::int64_t id, const NewLead& lead,
                                std::optional<std::int64_t> creator) {
  const Origin origin = CRM_TRY(lead_origin(catalog, lead.source_id, lead.course_id));
  const std::string body = origin.source ? "From " + *origin.source : std::string();
  return db::activity_row(id, creator, "created", std::nullopt, "Lead created", body, Json::object(), lead.created_at);
}

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') digits += ch;
  return digits;
}

// Nine digits are taken as a national number and twelve beginning with 998 as a full one: "90 000
// 00 01" and "998-90-000-00-01" both become "+998900000001". Anything else, such as ten digits, is
// only trimmed.
std::string normalize_phone(std::string_view text) {
  const std::string digits = ascii_digits(text);
  if (digits.size() == 9) return "+998" + digits;
  if (digits.size() == 12 && digits.starts_with("998")) return "+" + digits;
  return db::trim(text);
}

// The last nine digits, so a number matches with or without its country code: "+998900000001" has
// twelve digits, and dropping the first three gives "900000001". Nine digits or fewer are returned
// whole.
std::string phone_key(std::string_view text) {
  const std::string digits = ascii_digits(text);
  return digits.size() >= 10 ? digits.substr(digits.size() - 9) : digits;
}

db::Result<std::int64_t> course_price(db::Connection& conn, std::int64_t course_id) {
  return db::query_i64(conn, kCoursePrice, {course_id});
}

// A failed scoring is written to the error stream and not returned, so it does not fail the
// creation or edit that asked for it.
void rescore_lead(db::Connection& conn, std::int64_t lead_id) {
  const auto scored = score_lead(conn, lead_id);
  if (!scored.ok()) std::cerr << "[crm] rescore: " << scored.error().text() << std::endl;
}

db::Result<std::int64_t> create_lead(db::Connection& conn, const Json& fields, std::optional<std::int64_t> creator,
                                     Announce announce) {
  CatalogLookups catalog(conn);
  return create_with(conn, catalog, fields, creator, announce);
}

// Only the boolean true selects the quiet path. There the event has no owner and `Notify::no`, and
// `LeadCreated` is not announced, because `announce_creation` is skipped.
db::Result<std::int64_t> add_lead(db::Connection& conn, const Json& fields, std::optional<std::int64_t> creator) {
  const Json& imported = member_or_null(fields, "imported");
  if (!(imported.is_boolean() && imported.get<bool>())) return create_lead(conn, fields, creator, Announce::yes);
  const std::int64_t id = CRM_TRY(create_lead(conn, fields, creator, Announce::no));
  // `announce_creation` would have done the scoring; `Announce::no` left it out, so it is done
  // here, before the event.
  rescore_lead(conn, id);
  const std::string name = db::arg_opt_str(fields, "full_name").value_or("");
  CRM_TRY(db::emit_event(conn, "lead.created", "Imported: " + name, "", id, std::nullopt, db::Notify::no,
                         Json{{"lead_id", id}, {"imported", true}}));
  return id;
}

db::Result<Json> find_duplicate_leads(db::Connection& conn, std::string_view phone,
                                      std::optional<std::int64_t> exclude) {
  const std::string key = phone_key(phone);
  if (key.size() < kMinPhoneKey) return Json::array();
  // `PHONE_KEY_SQL` has to form the same key from a stored phone as `phone_key` does, or equal
  // numbers stop matching. With no lead to exclude, ?2 is 0, which leaves none out as long as no
  // lead has the id 0.
  const std::string sql = std::string(LEAD_SELECT) + " WHERE " + std::string(PHONE_KEY_SQL) +
                          " = ?1 AND l.id != ?2 ORDER BY l.created_at DESC LIMIT 20";
  return db::query_json(conn, sql, {key, exclude.value_or(0)});
}

db::Result<Json> handle_leads_create(db::OpContext& ctx, const Json& args) {
  const Json& fields = member_or_null(args, "lead");
  const std::int64_t id = CRM_TRY(add_lead(ctx.conn, fields, user_id(ctx)));
  Json lead = CRM_TRY(load_lead(ctx.conn, id));
  // `phone` refers into `lead`, so the search must finish before `lead` is moved into the reply.
  // Duplicates are only reported: the new lead is already inserted.
  const Json& phone = member_or_null(lead, "phone");
  Json duplicates = CRM_TRY(find_duplicate_leads(ctx.conn, db::json_text(phone), id));
  return Json{{"lead", std::move(lead)}, {"duplicates", std::move(duplicates)}};
}

db::Result<Json> handle_leads_duplicates(db::OpContext& ctx, const Json& args) {
  const Json& phone = member_or_null(args, "phone");
  return find_duplicate_leads(ctx.conn, db::trim(db::json_text(phone)), std::nullopt);
}

}  // namespace core
