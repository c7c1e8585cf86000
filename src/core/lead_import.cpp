// The import of a sheet of leads. What each row settles by itself (its name,
// its phone's stored form and key, its texts and instants) is read before the
// database lock is taken, and so, from the catalog's answers an earlier slice
// read, is what the catalog settles (its stage, value and score, and its
// "created" entry); the lock is then taken a slice at a time, and a slice
// reads the catalog's answers again, checks duplicates and inserts.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <unordered_set>
#include <vector>

#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/app.hpp"
#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/hold_watch.hpp"
#include "db/os_files.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "db/transaction.hpp"

namespace core {
namespace {

using db::Json;
using Clock = std::chrono::steady_clock;

// Leads inserted by one statement of an import. A window that asks for the
// lock waits behind the batch under way, the slice's search index write and
// its commit; on a computer whose cores are all busy the holder is paused as
// well, so a batch of 64 (17 ms quiet) held the lock 35 to 55 ms there. With
// the rows readied before the lock a batch is its inserts alone, and half as
// many rows keep a window's wait short without more holds when nobody waits
// (a slice still runs its time).
constexpr std::size_t kImportBatch = 32;
// An import's first batch; each batch after it takes twice the rows of the
// one before, up to kImportBatch. A slice ends once the batch just done says
// that another would overrun it, but nothing says how long the first batch
// takes, and it runs cold: its statements prepared the first time, the
// writer's page cache holding none of the indexes' pages the new leads go
// to. After the workspace opened, a first batch of 32 held the lock 30 to
// 130 ms, and a window that asked meanwhile waited all of it.
constexpr std::size_t kFirstImportBatch = 4;

// The phone keys, of those in the JSON array ?1, that a stored lead has: one
// seek in the phone key's index per key, in one statement for a batch's rows
// instead of one statement per row.
const std::string kKeysStored = "SELECT " + std::string(PHONE_KEY_SQL) + " AS key FROM leads l WHERE " +
                                std::string(PHONE_KEY_SQL) + " IN (SELECT value FROM json_each(?1))";

// How many rows of the sheet are read ahead of a slice, before the lock is
// taken: more than a slice inserts in its time. Reading the whole sheet at
// once kept every row's draft alive until the end, and on 10,000 rows growing
// the heap for them (page faults, mostly) cost about as much as the drafts
// themselves; a window's memory is given back as its rows go in and serves
// the next window.
constexpr std::size_t kRowsReadAhead = 1024;

// A lead settled and scored, ready to insert, and its "created" entry (whose
// lead id is known once the lead is inserted).
struct ReadyLead {
  NewLead lead;
  Json entry;
};

// A row of the sheet as read before the lock: its phone key and the lead it
// drafts, none when the row names nobody or is refused; why it is refused;
// and, once the catalog's answers it needs are known, the lead ready to insert.
struct SheetRow {
  std::string key;
  std::optional<LeadDraft> draft;
  std::optional<std::string> refusal;
  std::optional<ReadyLead> ready;
};

// One cell too long is that row's fault alone: the row is skipped with its
// reason and the rest of the sheet goes in. A row that names nobody (a blank
// line of the sheet) is skipped without one.
SheetRow read_row(const Json& row) {
  SheetRow read;
  if (const auto bounded = db::check_row_bounds(row); !bounded.ok()) {
    read.refusal = bounded.error().message();
    return read;
  }
  read.key = phone_key(db::arg_opt_str(row, "phone").value_or(std::string()));
  auto draft = draft_lead(row);
  if (draft.ok())
    read.draft = std::move(draft).value();
  else if (db::arg_opt_str(row, "full_name"))
    read.refusal = draft.error().message();
  return read;
}

// The new lead's score, set in its row before the insert: a lead that has
// just been created has no calls or messages, so its record settles it.
db::Result<void> score_before_insert(CatalogLookups& catalog, const std::string& stage_key, NewLead& lead) {
  const CatalogLookups::Stage stage = CRM_TRY(catalog.stage(stage_key));
  Json record = db::ObjectBuilder()
                    .add("stage_key", stage_key)
                    .add("stage_name", stage.name)
                    .add("stage_kind", stage.kind)
                    .add("do_not_contact", false)
                    .add("app_installed", lead.row["app_installed"])
                    .add("value", lead.row["value"])
                    .add("tags", lead.row["tags"])
                    .add("created_at", lead.created_at)
                    .done();
  if (lead.source_id) {
    const CatalogLookups::Source source = CRM_TRY(catalog.source(*lead.source_id));
    record["source_key"] = source.key;
    record["source_name"] = source.name;
  }
  NewLeadScore scored = score_new_lead(record);
  lead.row["score"] = scored.score;
  lead.row["temperature"] = std::move(scored.temperature);
  return {};
}

db::Result<ReadyLead> ready_lead(CatalogLookups& catalog, LeadDraft draft, std::optional<std::int64_t> creator) {
  const std::string stage_key = draft.stage_key;
  NewLead lead = CRM_TRY(settle_lead(catalog, std::move(draft)));
  CRM_TRY(score_before_insert(catalog, stage_key, lead));
  Json entry = CRM_TRY(creation_entry(catalog, 0, lead, creator));
  return ReadyLead{std::move(lead), std::move(entry)};
}

// Readies the rows not ready yet whose catalog answers `catalog` remembers,
// reading no database; a row it cannot ready stays as it was.
template <class Rows>
void ready_from_answers_known(CatalogLookups& catalog, std::optional<std::int64_t> creator, Rows& rows) {
  catalog.read_on(nullptr);
  for (SheetRow& row : rows) {
    if (!row.draft || row.ready) continue;
    catalog.clear_missed();
    auto ready = ready_lead(catalog, *row.draft, creator);
    if (ready.ok() && !catalog.missed()) row.ready = std::move(ready).value();
  }
}

// The sheet's rows from `from` up to `until`, read and readied from the
// answers `catalog` remembers.
std::vector<SheetRow> read_and_ready(const Json& sheet, std::size_t from, std::size_t until, CatalogLookups catalog,
                                     std::optional<std::int64_t> creator) {
  std::vector<SheetRow> rows;
  rows.reserve(until - from);
  for (std::size_t at = from; at < until; ++at) rows.push_back(read_row(sheet[at]));
  ready_from_answers_known(catalog, creator, rows);
  return rows;
}

// An import stores the sheet's leads; a preview only settles each row as the
// import would, and tells which rows it would skip as numbers already known.
enum class ImportMode { store, preview };

// A sheet of rows imported a slice at a time. A slice is one transaction,
// which spares a disk sync per row; it is committed on failure too, because
// the rows before a failing one stay. A crash between slices leaves the same:
// the rows of the committed slices, no summary event, and the numbers skipped
// as known when the sheet is imported again.
class SheetImport {
 public:
  // `rows` must outlive the import; a sheet that is no array has no rows.
  SheetImport(const Json& rows, std::optional<std::int64_t> creator, ImportMode mode)
      : m_creator(creator), m_mode(mode), m_sheet(rows.is_array() ? &rows : nullptr) {}

  bool done() const { return m_next >= sheet_size(); }

  // Reads the rows up to kRowsReadAhead ahead of the next one to import,
  // and readies those whose catalog answers an earlier slice read; takes no
  // lock and reads no database. A row it cannot ready (a stage, source or
  // course no slice has read yet, or a refusal) is settled under the lock.
  void read_ahead() {
    const std::size_t until = std::min(sheet_size(), m_next + kRowsReadAhead);
    for (std::size_t at = m_next + m_rows.size(); at < until; ++at) m_rows.push_back(read_row((*m_sheet)[at]));
    ready_from_answers_known(m_catalog, m_creator, m_rows);
  }

  // Starts reading and readying, on a thread of its own beside the slice
  // about to run, as many rows past those read ahead as the last slice took,
  // so that the next read_ahead finds them ready. Readying is about an eighth
  // of an import's work; on a computer whose cores are all busy the thread
  // that writes gets about half a core, and readying after each slice
  // lengthened the import by its whole share. The thread reads the sheet and
  // its own copy of the catalog's answers, never the database nor anything
  // the slice changes. When no thread can be started the rows are readied
  // after the slice, on this one, as before.
  void ready_beside_slice() {
    const std::size_t from = m_next + m_rows.size();
    const std::size_t until = std::min(sheet_size(), from + m_last_slice_rows);
    if (from >= until) return;
    m_readied_beside = std::async(std::launch::async | std::launch::deferred, read_and_ready, std::cref(*m_sheet), from,
                                  until, m_catalog, m_creator);
  }

  // Adds the rows readied beside the last slice after those read ahead; rows
  // readied from answers the slice then found changed are settled again.
  void take_rows_readied_beside() {
    if (!m_readied_beside.valid()) return;
    for (SheetRow& row : m_readied_beside.get()) {
      if (m_catalog_changed) row.ready.reset();
      m_rows.push_back(std::move(row));
    }
  }

  // Imports the rows read ahead until `time` is up (at least one batch),
  // then writes the summary event when the sheet is done and created a lead.
  db::Result<void> slice(db::Connection& conn, WriteSliceTime time) {
    // A preview writes nothing, so it needs neither a transaction nor the held search index.
    if (m_mode == ImportMode::preview) return import_until(conn, time);
    db::Transaction transaction = CRM_TRY(db::Transaction::begin(conn));
    // The slice's leads go into the search index in one write before the
    // commit (see db::HeldLeadSearch), on failure too: the rows kept are
    // searchable.
    db::HeldLeadSearch held = CRM_TRY(db::HeldLeadSearch::hold(conn));
    const auto imported = import_until(conn, time);
    CRM_TRY(held.index_and_end(conn));
    CRM_TRY(transaction.commit());
    m_kept = m_created;
    CRM_TRY(imported);
    if (done() && m_created > 0)
      CRM_TRY(db::emit_event(conn, "lead.created", std::to_string(m_created) + " leads imported", "", std::nullopt,
                             std::nullopt, db::Notify::no, Json{{"imported", m_created}}));
    return {};
  }

  // {created, skipped}, and `refused` when rows were refused (see
  // import_leads); a preview adds `duplicates`, the positions in the sheet
  // (from 0) of the rows skipped because their number is stored or came earlier.
  Json reply() const {
    Json reply = {{"created", m_created}, {"skipped", m_skipped}};
    if (!m_refused.empty()) reply["refused"] = m_refused;
    if (m_mode == ImportMode::preview) reply["duplicates"] = m_duplicates;
    return reply;
  }
  // The leads created by the slices committed so far.
  std::int64_t kept() const { return m_kept; }

 private:
  // Rows are inserted a batch at a time: the leads of a batch in one
  // statement, so the search index takes them in one write, then their
  // "created" entries in another. A row that fails stops the import after the
  // rows before it, as when they went in one by one.
  db::Result<void> import_until(db::Connection& conn, WriteSliceTime& time) {
    const std::size_t first = m_next;
    read_catalog_again(conn);
    const auto imported = import_batches(conn, time);
    m_last_slice_rows = m_next - first;
    return imported;
  }

  db::Result<void> import_batches(db::Connection& conn, WriteSliceTime& time) {
    while (!m_rows.empty()) {
      std::vector<ReadyLead> batch;
      const auto taken = take_batch(conn, batch);
      if (m_mode == ImportMode::preview)
        m_created += static_cast<std::int64_t>(batch.size());
      else if (!batch.empty())
        CRM_TRY(insert_batch(conn, batch));
      CRM_TRY(taken);
      // On a busy machine one batch can take most of a slice.
      if (!time.room_for_another()) break;
    }
    return {};
  }

  // The catalog's answers as they are now: another window may have changed
  // a stage, source or course while the lock was let go, and then every row
  // readied before the lock is settled again under it.
  void read_catalog_again(db::Connection& conn) {
    m_catalog.read_on(&conn);
    m_catalog_changed = m_catalog.read_again();
    if (!m_catalog_changed) return;
    for (SheetRow& row : m_rows) row.ready.reset();
  }

  // Settles rows into `batch` until it is full, the rows read ahead end or a
  // row fails. The stored numbers are looked up for the rows ahead a batch at
  // a time; the answer serves this batch only, so a lead stored by someone
  // else between two slices is never missed.
  db::Result<void> take_batch(db::Connection& conn, std::vector<ReadyLead>& batch) {
    StoredKeys stored;
    const std::size_t size = m_batch_size;
    m_batch_size = std::min(kImportBatch, 2 * m_batch_size);
    while (!m_rows.empty() && batch.size() < size) {
      if (m_next >= stored.rows_until) CRM_TRY(look_ahead(conn, size, stored));
      SheetRow& row = m_rows.front();
      if (!row.draft) {
        ++m_skipped;
        if (row.refusal) m_refused.push_back(Json{{"row", m_next}, {"reason", std::move(*row.refusal)}});
      } else if (is_duplicate(stored, row.key)) {
        ++m_skipped;
        m_duplicates.push_back(m_next);
      } else {
        if (!row.ready) row.ready = CRM_TRY(ready_lead(m_catalog, std::move(*row.draft), m_creator));
        batch.push_back(std::move(*row.ready));
        m_created_keys.insert(row.key);
      }
      m_rows.pop_front();
      ++m_next;
    }
    return {};
  }

  // The phone keys stored leads have, of the rows from the one where the
  // look-up began up to `rows_until`.
  struct StoredKeys {
    std::unordered_set<std::string> keys;
    std::size_t rows_until = 0;
  };

  // Looks up the keys of the next `batch` rows read ahead.
  db::Result<void> look_ahead(db::Connection& conn, std::size_t batch, StoredKeys& stored) {
    const std::size_t rows = std::min(m_rows.size(), batch);
    stored.rows_until = m_next + rows;
    Json keys = Json::array();
    for (std::size_t at = 0; at < rows; ++at)
      if (m_rows[at].draft && m_rows[at].key.size() >= kMinPhoneKey) keys.push_back(m_rows[at].key);
    if (keys.empty()) return {};
    return db::for_each_row(conn, kKeysStored, {keys.dump()}, [&stored](const db::RowView& row) {
      if (const auto key = row.text(0)) stored.keys.emplace(*key);
    });
  }

  // A number stored before, or created earlier in this sheet. A number of the
  // sheet not yet inserted is among the sheet's own keys: a stored form that
  // is a key (digits only) is the key of the row it came from.
  bool is_duplicate(const StoredKeys& stored, const std::string& key) const {
    if (key.size() < kMinPhoneKey) return false;
    return m_created_keys.contains(key) || stored.keys.contains(key);
  }

  db::Result<void> insert_batch(db::Connection& conn, std::vector<ReadyLead>& batch) {
    // A batch goes in whole or not at all: a full disk can fail its second
    // statement after the first, and the slice still commits the rows before
    // it, so its leads would be kept without their entries and uncounted.
    db::Transaction whole_batch = CRM_TRY(db::Transaction::begin(conn));
    std::vector<Json> rows;
    rows.reserve(batch.size());
    for (ReadyLead& ready : batch) rows.push_back(std::move(ready.lead.row));
    const std::int64_t first_id = CRM_TRY(db::insert_rows(conn, "leads", rows));
    std::vector<Json> entries;
    entries.reserve(batch.size());
    for (std::size_t at = 0; at < batch.size(); ++at) {
      batch[at].entry["lead_id"] = first_id + static_cast<std::int64_t>(at);
      entries.push_back(std::move(batch[at].entry));
    }
    CRM_TRY(db::insert_rows(conn, "activities", entries));
    CRM_TRY(whole_batch.commit());
    m_created += static_cast<std::int64_t>(batch.size());
    return {};
  }

  std::size_t sheet_size() const { return m_sheet ? m_sheet->size() : 0; }

  const std::optional<std::int64_t> m_creator;
  const ImportMode m_mode;
  const Json* m_sheet;
  // The catalog's answers, read under the lock and used before it.
  CatalogLookups m_catalog;
  // Whether the last slice found the catalog's answers changed.
  bool m_catalog_changed = false;
  // The rows the last slice took, and those read and readied beside it.
  std::size_t m_last_slice_rows = 0;
  std::future<std::vector<SheetRow>> m_readied_beside;
  // The rows read ahead, from the next one to import.
  std::deque<SheetRow> m_rows;
  std::unordered_set<std::string> m_created_keys;
  std::size_t m_next = 0;
  // The rows the next batch takes.
  std::size_t m_batch_size = kFirstImportBatch;
  std::int64_t m_created = 0;
  std::int64_t m_kept = 0;
  std::int64_t m_skipped = 0;
  std::vector<std::size_t> m_duplicates;
  Json m_refused = Json::array();
};

// A disk that filled up after some slices were committed leaves those leads
// in the workspace: the person is told how many, so that the sheet is not
// imported again whole. (A bad row's refusal names the row's fault alone.)
db::AppError kept_before_failure(const db::AppError& failure, std::int64_t kept) {
  const std::string leads = kept == 1 ? "1 lead was" : std::to_string(kept) + " leads were";
  return db::app_error(failure.code(), failure.message() + " " + leads + " imported before the import stopped.");
}

db::Result<void> import_in_slices(db::App& app, SheetImport& sheet) {
  while (true) {
    sheet.take_rows_readied_beside();
    sheet.read_ahead();
    sheet.ready_beside_slice();
    {
      auto conn = app.db.lock();
      const db::TimedHold timed;  // each slice is a hold of its own in the hold report
      if (conn.poisoned()) return db::poisoned_lock();
      const auto started = Clock::now();
      CRM_TRY(db::set_page_cache(**conn, kLongWritePageCacheKiB));
      CRM_TRY(sheet.slice(**conn, WriteSliceTime(app, started, &WriteSliceLengths::import_usual)));
    }
    if (sheet.done()) return {};
    db::hand_over_lock(app);
  }
}

}  // namespace

void restore_page_cache(db::App& app) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (!conn.poisoned()) (void)db::set_page_cache(**conn, db::kPageCacheKiB);
}

db::Result<Json> import_leads(db::App& app, std::optional<std::int64_t> creator, const Json& args) {
  const ImportMode mode = member_or_null(args, "preview") == true ? ImportMode::preview : ImportMode::store;
  SheetImport sheet(member_or_null(args, "rows"), creator, mode);
  const auto imported = import_in_slices(app, sheet);
  restore_page_cache(app);
  if (!imported.ok() && imported.error().message() == db::kDiskFull && sheet.kept() > 0)
    return kept_before_failure(imported.error(), sheet.kept());
  CRM_TRY(imported);
  return sheet.reply();
}

}  // namespace core
