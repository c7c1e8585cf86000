// How a lead comes into being: the one insert with its defaults and its
// "created" entry, the announced creation, the phone's stored form and key, the
// duplicate search and the import of a sheet.
#include <chrono>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kNeedsName = "A lead needs a name.";
constexpr std::string_view kBadCreatedAt = "`created_at` must be an instant such as 2026-12-08T11:53:00Z.";

constexpr std::string_view kCoursePrice = "SELECT price FROM courses WHERE id = ?1";
constexpr std::string_view kSourceName = "SELECT name FROM sources WHERE id = ?1";
constexpr std::string_view kCourseName = "SELECT name FROM courses WHERE id = ?1";
constexpr std::string_view kStoredPhones = "SELECT phone FROM leads";
// Every write of the workspace goes through the one connection this counts on.
constexpr std::string_view kWritesSoFar = "SELECT total_changes()";

// How long an import holds the database lock at a time: well inside the wait
// a window's two-second events poll can take unnoticed.
constexpr auto kImportSlice = std::chrono::milliseconds(25);
constexpr auto kBetweenSlices = std::chrono::milliseconds(1);
// Leads inserted by one statement of an import: small enough that a batch
// takes a few milliseconds, so a slice still ends near its time.
constexpr std::size_t kImportBatch = 64;

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char ch : text)
    if (ch >= '0' && ch <= '9') digits += ch;
  return digits;
}

// A boolean member, or `fallback` when it is missing or not a boolean.
bool flag(const Json& fields, std::string_view name, bool fallback) {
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

// The catalog rows a creation reads, remembered for one operation: an import of
// thousands of rows asks for the same few stages, sources and courses, and
// nothing can change them while the operation holds the lock.
class CatalogLookups {
 public:
  explicit CatalogLookups(db::Connection& conn) : m_conn(conn) {}

  db::Result<std::int64_t> stage_id(const std::string& key) {
    if (const auto it = m_stages.find(key); it != m_stages.end()) return it->second;
    const std::int64_t id = CRM_TRY(stage_id_by_key(m_conn, key));
    return m_stages[key] = id;
  }
  db::Result<std::int64_t> price(std::int64_t course_id) {
    if (const auto it = m_prices.find(course_id); it != m_prices.end()) return it->second;
    const std::int64_t price = CRM_TRY(course_price(m_conn, course_id));
    return m_prices[course_id] = price;
  }
  // The name of a source or course, the empty text when the row is gone.
  db::Result<std::string> source_name(std::int64_t id) { return name_of(m_sources, kSourceName, id); }
  db::Result<std::string> course_name(std::int64_t id) { return name_of(m_courses, kCourseName, id); }

 private:
  db::Result<std::string> name_of(std::unordered_map<std::int64_t, std::string>& known, std::string_view sql,
                                  std::int64_t id) {
    if (const auto it = known.find(id); it != known.end()) return it->second;
    const auto name = CRM_TRY(db::query_text(m_conn, sql, {id}));
    return known[id] = name.value_or(std::string());
  }

  db::Connection& m_conn;
  std::unordered_map<std::string, std::int64_t> m_stages;
  std::unordered_map<std::int64_t, std::int64_t> m_prices;
  std::unordered_map<std::int64_t, std::string> m_sources;
  std::unordered_map<std::int64_t, std::string> m_courses;
};

db::Result<std::int64_t> lead_value(CatalogLookups& catalog, const Json& fields, std::optional<std::int64_t> course) {
  const auto value = db::arg_opt_i64(fields, "value");
  if (value && *value > 0) return *value;
  if (course) return catalog.price(*course);
  return std::int64_t{0};
}

struct Origin {
  std::optional<std::string> source;  // present when a source id was given
  std::optional<std::string> course;  // present when a course id was given
};

db::Result<Origin> lead_origin(CatalogLookups& catalog, std::optional<std::int64_t> source_id,
                               std::optional<std::int64_t> course_id) {
  Origin origin;
  if (source_id) origin.source = CRM_TRY(catalog.source_name(*source_id));
  if (course_id) origin.course = CRM_TRY(catalog.course_name(*course_id));
  return origin;
}

std::string joined_origin(const Origin& origin) {
  std::string body;
  for (const auto& part : {origin.source, origin.course}) {
    if (!part) continue;
    if (!body.empty()) body += " · ";
    body += *part;
  }
  return body;
}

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

// A lead ready to be inserted: its row, and what its "created" entry and
// announcement say.
struct NewLead {
  Json row;
  std::string name;
  std::string created_at;
  std::optional<std::int64_t> owner_id;
  std::optional<std::int64_t> source_id;
  std::optional<std::int64_t> course_id;
};

db::Result<NewLead> new_lead(CatalogLookups& catalog, const Json& fields) {
  const auto name = db::arg_opt_str(fields, "full_name");
  if (!name) return db::invalid(std::string(kNeedsName));
  const std::int64_t stage_id = CRM_TRY(catalog.stage_id(db::arg_opt_str(fields, "stage_key").value_or("new")));
  const auto course_id = db::arg_opt_i64(fields, "course_id");
  const std::int64_t value = CRM_TRY(lead_value(catalog, fields, course_id));
  const std::string now = db::now_iso();
  const std::string created_at = CRM_TRY(created_instant(fields));
  const auto owner_id = db::arg_opt_i64(fields, "owner_id");
  const auto source_id = db::arg_opt_i64(fields, "source_id");
  const auto phone = db::arg_opt_str(fields, "phone");

  Json row = {
      {"full_name", *name},
      {"phone", phone ? normalize_phone(*phone) : std::string()},
      {"email", text_or_null(db::arg_opt_str(fields, "email"))},
      {"contact_kind", db::arg_opt_str(fields, "contact_kind").value_or("parent")},
      {"student_name", text_or_null(db::arg_opt_str(fields, "student_name"))},
      {"student_age", id_or_null(db::arg_opt_i64(fields, "student_age"))},
      {"school", text_or_null(db::arg_opt_str(fields, "school"))},
      {"district", text_or_null(db::arg_opt_str(fields, "district"))},
      {"course_id", id_or_null(course_id)},
      {"source_id", id_or_null(source_id)},
      {"stage_id", stage_id},
      {"owner_id", id_or_null(owner_id)},
      {"score", 50},
      {"temperature", "warm"},
      {"value", value},
      {"language", db::arg_opt_str(fields, "language").value_or("uz")},
      {"tags", json_string_list(member_or_null(fields, "tags"))},
      {"note", db::arg_opt_str(fields, "note").value_or("")},
      {"app_installed", flag(fields, "app_installed", false)},
      {"consent_sms", flag(fields, "consent_sms", true)},
      {"consent_email", flag(fields, "consent_email", true)},
      {"do_not_contact", false},
      {"external_id", text_or_null(db::arg_opt_str(fields, "external_id"))},
      {"created_at", created_at},
      {"updated_at", now},
      {"stage_changed_at", created_at},
  };
  return NewLead{std::move(row), *name, created_at, owner_id, source_id, course_id};
}

// What follows the insert of lead `id`: its "created" entry and, when asked,
// its announcement.
db::Result<void> record_creation(db::Connection& conn, CatalogLookups& catalog, std::int64_t id, const NewLead& lead,
                                 std::optional<std::int64_t> creator, Announce announce) {
  const Origin origin = CRM_TRY(lead_origin(catalog, lead.source_id, lead.course_id));
  const std::string body = origin.source ? "From " + *origin.source : std::string();
  CRM_TRY(db::log_activity(conn, id, creator, "created", std::nullopt, "Lead created", body, Json::object(),
                           lead.created_at));
  if (announce == Announce::yes) CRM_TRY(announce_creation(conn, id, lead.name, origin, lead.owner_id, creator));
  return {};
}

db::Result<std::int64_t> create_with(db::Connection& conn, CatalogLookups& catalog, const Json& fields,
                                     std::optional<std::int64_t> creator, Announce announce) {
  const NewLead lead = CRM_TRY(new_lead(catalog, fields));
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "leads", lead.row));
  CRM_TRY(record_creation(conn, catalog, id, lead, creator, announce));
  return id;
}

// The phone keys of every stored lead, computed as the duplicate query does.
db::Result<std::unordered_set<std::string>> stored_keys(db::Connection& conn) {
  std::unordered_set<std::string> keys;
  CRM_TRY(db::for_each_row(conn, kStoredPhones, {}, [&](const db::RowView& row) {
    if (const auto phone = row.text(0)) keys.insert(stored_phone_key(*phone));
  }));
  return keys;
}

std::optional<std::string> row_phone(const Json& row) { return db::arg_opt_str(row, "phone"); }

// One sheet being imported: the keys already stored and those created by it.
// The stored keys are read once, and again only when something else wrote
// between two slices of the import.
class ImportBatch {
 public:
  // Keys read elsewhere while the connection's count of writes was `writes`.
  void preload(std::unordered_set<std::string> stored, std::int64_t writes) {
    m_stored = std::move(stored);
    m_writes_after = writes;
  }

  db::Result<void> begin_slice(db::Connection& conn) {
    if (m_stored && CRM_TRY(db::query_i64(conn, kWritesSoFar)) != m_writes_after) m_stored.reset();
    return {};
  }

  db::Result<void> end_slice(db::Connection& conn) {
    m_writes_after = CRM_TRY(db::query_i64(conn, kWritesSoFar));
    return {};
  }

  db::Result<bool> is_duplicate(db::Connection& conn, const std::string& key) {
    if (key.size() < kMinPhoneKey) return false;
    if (m_created.contains(key)) return true;
    if (!m_stored) m_stored = CRM_TRY(stored_keys(conn));
    return m_stored->contains(key);
  }

  void remember(const std::string& key, const std::optional<std::string>& phone) {
    m_created.insert(key);
    if (m_stored) m_stored->insert(stored_phone_key(phone ? normalize_phone(*phone) : std::string()));
  }

 private:
  std::unordered_set<std::string> m_created;
  std::optional<std::unordered_set<std::string>> m_stored;  // read on first need
  std::int64_t m_writes_after = 0;                          // the connection's count after the last slice
};

using Clock = std::chrono::steady_clock;

// A sheet of rows imported a slice at a time. A slice is one transaction,
// which spares a disk sync per row; it is committed on failure too, because
// the rows before a failing one stay. A crash between slices leaves the same:
// the rows of the committed slices, no summary event, and the numbers skipped
// as known when the sheet is imported again.
class SheetImport {
 public:
  SheetImport(const Json& rows, std::optional<std::int64_t> creator)
      : m_rows(rows), m_count(rows.is_array() ? rows.size() : 0), m_creator(creator) {}

  bool done() const { return m_next >= m_count; }

  // Reading every stored number takes longer than a slice on a large
  // workspace, so it is read on a snapshot without the lock; a write between
  // the snapshot and the first slice has it read again there.
  db::Result<void> preload_stored_keys(db::App& app) {
    auto opened = db::open_snapshot(app, 0);
    if (!opened.ok()) return {};  // no file to read beside: the first slice reads them
    const std::unique_ptr<db::Snapshot> snapshot = std::move(opened).value();
    std::int64_t writes = 0;
    {
      auto conn = app.db.lock();
      CRM_TRY(snapshot->pin());
      writes = CRM_TRY(db::query_i64(**conn, kWritesSoFar));
    }
    m_batch.preload(CRM_TRY(stored_keys(*snapshot->own)), writes);
    return {};
  }

  // Imports rows until `until` (at least one), then writes the summary event
  // when the sheet is done and created a lead.
  db::Result<void> slice(db::Connection& conn, Clock::time_point until) {
    CRM_TRY(m_batch.begin_slice(conn));
    db::Transaction transaction = CRM_TRY(db::Transaction::begin(conn));
    const auto imported = import_until(conn, until);
    CRM_TRY(transaction.commit());
    CRM_TRY(imported);
    if (done() && m_created > 0)
      CRM_TRY(db::emit_event(conn, "lead.created", std::to_string(m_created) + " leads imported", "", std::nullopt,
                             std::nullopt, db::Notify::no, Json{{"imported", m_created}}));
    return m_batch.end_slice(conn);
  }

  Json reply() const { return Json{{"created", m_created}, {"skipped", m_skipped}}; }

 private:
  // Rows are inserted a batch at a time: the leads of a batch in one
  // statement, so the search index takes them in one write, then each one's
  // "created" entry and score. A row that fails stops the import after the
  // rows before it, as when they went in one by one.
  db::Result<void> import_until(db::Connection& conn, Clock::time_point until) {
    CatalogLookups catalog(conn);
    while (!done()) {
      const auto started = Clock::now();
      std::vector<NewLead> batch;
      const auto taken = take_batch(conn, catalog, batch);
      if (!batch.empty()) CRM_TRY(insert_batch(conn, catalog, batch));
      CRM_TRY(taken);
      // A batch that would likely end past the slice's time (on a busy
      // machine one batch can take most of a slice) waits for the next slice.
      const auto now = Clock::now();
      if (now + (now - started) >= until) break;
    }
    return {};
  }

  // Reads rows into `batch` until it is full, the sheet ends or a row fails.
  db::Result<void> take_batch(db::Connection& conn, CatalogLookups& catalog, std::vector<NewLead>& batch) {
    while (!done() && batch.size() < kImportBatch) {
      const Json& row = m_rows[m_next];
      const auto phone = row_phone(row);
      const std::string key = phone_key(phone.value_or(std::string()));
      const bool duplicate = CRM_TRY(m_batch.is_duplicate(conn, key));
      if (!db::arg_opt_str(row, "full_name") || duplicate) {
        ++m_skipped;
      } else {
        batch.push_back(CRM_TRY(new_lead(catalog, row)));
        m_batch.remember(key, phone);
      }
      ++m_next;
    }
    return {};
  }

  db::Result<void> insert_batch(db::Connection& conn, CatalogLookups& catalog, const std::vector<NewLead>& batch) {
    std::vector<Json> rows;
    rows.reserve(batch.size());
    for (const NewLead& lead : batch) rows.push_back(lead.row);
    const std::int64_t first_id = CRM_TRY(db::insert_rows(conn, "leads", rows));
    for (std::size_t at = 0; at < batch.size(); ++at) {
      const std::int64_t id = first_id + static_cast<std::int64_t>(at);
      CRM_TRY(record_creation(conn, catalog, id, batch[at], m_creator, Announce::no));
      rescore_lead(conn, id);
      ++m_created;
    }
    return {};
  }

  const Json& m_rows;
  const std::size_t m_count;
  const std::optional<std::int64_t> m_creator;
  ImportBatch m_batch;
  std::size_t m_next = 0;
  std::int64_t m_created = 0;
  std::int64_t m_skipped = 0;
};

}  // namespace

std::string normalize_phone(std::string_view text) {
  const std::string digits = ascii_digits(text);
  if (digits.size() == 9) return "+998" + digits;
  if (digits.size() == 12 && digits.starts_with("998")) return "+" + digits;
  return db::trim(text);
}

std::string phone_key(std::string_view text) {
  const std::string digits = ascii_digits(text);
  return digits.size() >= 10 ? digits.substr(digits.size() - 9) : digits;
}

std::string stored_phone_key(std::string_view stored_phone) {
  std::string cleaned;
  for (char ch : stored_phone)
    if (ch != '+' && ch != ' ' && ch != '-' && ch != '(' && ch != ')') cleaned += ch;
  // SQLite's substr counts characters, not bytes: find where the last 9 begin.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < cleaned.size(); at += db::next_code_point(cleaned, at).length) starts.push_back(at);
  if (starts.size() <= 9) return cleaned;
  return cleaned.substr(starts[starts.size() - 9]);
}

db::Result<std::int64_t> course_price(db::Connection& conn, std::int64_t course_id) {
  return db::query_i64(conn, kCoursePrice, {course_id});
}

void rescore_lead(db::Connection& conn, std::int64_t lead_id) {
  const auto scored = score_lead(conn, lead_id);
  if (!scored.ok()) std::cerr << "[crm] rescore: " << scored.error().text() << std::endl;
}

db::Result<std::int64_t> create_lead(db::Connection& conn, const Json& fields, std::optional<std::int64_t> creator,
                                     Announce announce) {
  CatalogLookups catalog(conn);
  return create_with(conn, catalog, fields, creator, announce);
}

db::Result<std::int64_t> add_lead(db::Connection& conn, const Json& fields, std::optional<std::int64_t> creator) {
  const Json& imported = member_or_null(fields, "imported");
  if (!(imported.is_boolean() && imported.get<bool>())) return create_lead(conn, fields, creator, Announce::yes);
  const std::int64_t id = CRM_TRY(create_lead(conn, fields, creator, Announce::no));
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
  const std::string sql = std::string(LEAD_SELECT) + " WHERE " + std::string(PHONE_KEY_SQL) +
                          " = ?1 AND l.id != ?2 ORDER BY l.created_at DESC LIMIT 20";
  return db::query_json(conn, sql, {key, exclude.value_or(0)});
}

db::Result<Json> handle_leads_create(db::OpContext& ctx, const Json& args) {
  const Json& fields = member_or_null(args, "lead");
  const std::int64_t id = CRM_TRY(add_lead(ctx.conn, fields, user_id(ctx)));
  Json lead = CRM_TRY(load_lead(ctx.conn, id));
  const Json& phone = member_or_null(lead, "phone");
  Json duplicates = CRM_TRY(find_duplicate_leads(ctx.conn, phone.is_string() ? phone.get<std::string>() : "", id));
  return Json{{"lead", std::move(lead)}, {"duplicates", std::move(duplicates)}};
}

db::Result<Json> handle_leads_duplicates(db::OpContext& ctx, const Json& args) {
  const Json& phone = member_or_null(args, "phone");
  return find_duplicate_leads(ctx.conn, phone.is_string() ? db::trim(phone.get_ref<const std::string&>()) : "",
                              std::nullopt);
}

db::Result<Json> handle_leads_import(db::OpContext& ctx, const Json& args) {
  // The caller holds the lock throughout: the whole sheet is one slice.
  SheetImport sheet(member_or_null(args, "rows"), user_id(ctx));
  CRM_TRY(sheet.slice(ctx.conn, Clock::time_point::max()));
  return sheet.reply();
}

db::Result<Json> import_leads(db::App& app, std::optional<std::int64_t> creator, const Json& args) {
  SheetImport sheet(member_or_null(args, "rows"), creator);
  if (!sheet.done()) CRM_TRY(sheet.preload_stored_keys(app));
  while (true) {
    {
      auto conn = app.db.lock();
      if (conn.poisoned()) return db::poisoned_lock();
      CRM_TRY(sheet.slice(**conn, Clock::now() + kImportSlice));
    }
    if (sheet.done()) return sheet.reply();
    // The mutex is not fair: locking again at once would mostly win it back
    // before the woken waiter runs.
    std::this_thread::sleep_for(kBetweenSlices);
  }
}

}  // namespace core
