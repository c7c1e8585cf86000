// The desk records pull: the centre's desk service pages out every record
// changed after the records mark; each page lands in the desk cache with the
// mark in one pull transaction, and then one pass applies the cache's
// unapplied records in an order that puts what others refer to first. Records
// that wait for their lead, automation or user stay in the cache and are tried
// again on every later pass.
#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "sync/desk_records.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr int kMaxPages = 40;
constexpr std::string_view kPageSize = "500";
constexpr std::size_t kSlice = 250;

constexpr std::string_view kStoreRecord = R"sql(
  INSERT INTO desk_cache (kind, key, data_json, deleted, seq, applied) VALUES (?1, ?2, ?3, ?4, ?5, 0)
  ON CONFLICT(kind, key) DO UPDATE SET data_json = excluded.data_json, deleted = excluded.deleted,
    seq = excluded.seq, applied = 0)sql";
// Settings first, then what calls, automations and campaigns point to; the
// ORDER BY matches the index desk_cache_unapplied, so a pass reads only the
// rows it takes.
constexpr std::string_view kUnapplied = R"sql(
  SELECT kind, key, data_json, deleted FROM desk_cache WHERE applied = 0
  ORDER BY CASE kind WHEN 'setting' THEN 0 WHEN 'script' THEN 1 WHEN 'template' THEN 2
    WHEN 'automation' THEN 3 WHEN 'lead_extra' THEN 4 ELSE 5 END, seq LIMIT 2000)sql";
constexpr std::string_view kMarkApplied = "UPDATE desk_cache SET applied = 1 WHERE kind = ?1 AND key = ?2";

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

db::Result<std::int64_t> read_records_mark(db::App& app) {
  return with_database(app, [](db::Connection& conn) -> db::Result<std::int64_t> {
    const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
    return db::whole_number(db::member_or_null(marks, "records")).value_or(0);
  });
}

void switch_desk_off() {
  auto status = sync_status().lock();
  if (!status.poisoned()) status->desk = false;
}

// Where the next page starts: the centre's own word, else the newest record
// of this page, else where this page started.
std::int64_t next_mark(const centre::CentreReply& reply, const std::vector<Json>& records, std::int64_t mark) {
  if (const auto next = db::whole_number(db::member_or_null(reply.pagination, "next_after"))) return *next;
  std::optional<std::int64_t> newest;
  for (const Json& record : records)
    if (const auto seq = db::whole_number(db::member_or_null(record, "seq")))
      newest = newest ? std::max(*newest, *seq) : *seq;
  return newest.value_or(mark);
}

std::vector<Json> page_records(const centre::CentreReply& reply) {
  if (!reply.data.is_array()) return {};
  return std::vector<Json>(reply.data.begin(), reply.data.end());
}

bool more_pages(const centre::CentreReply& reply, const std::vector<Json>& records) {
  return !records.empty() && db::member_or_null(reply.pagination, "has_more") == Json(true);
}

enum class Paging { done, capped, stop_quietly };

// Reads and stores the pages after the mark, one pull transaction each: all
// of them (done), or as many as `max_pages` lets it (capped).
SyncResult<Paging> store_pages(db::App& app, int max_pages) {
  std::int64_t mark = SYNC_TRY(read_records_mark(app));
  for (int page = 0; page < max_pages; ++page) {
    const centre::QueryPairs query = {{"after", id_text(mark)}, {"page_size", std::string(kPageSize)}};
    const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/desk/records/", query));
    if (reply.status == 404) {
      switch_desk_off();  // the centre has no desk service; the next session check may find it again
      return Paging::stop_quietly;
    }
    if (!succeeded(reply)) {
      note_refused_read(reply);
      return Paging::stop_quietly;  // pages stored so far are applied on a later cycle
    }
    const std::vector<Json> records = page_records(reply);
    const std::int64_t next = next_mark(reply, records, mark);
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return store_desk_records(conn, records, next); }));
    mark = next;
    if (!more_pages(reply, records)) return Paging::done;
  }
  return Paging::capped;
}

std::string describe(const Json& row) {
  return "desk record " + text_member(row, "kind") + " " + text_member(row, "key");
}

enum class Outcome { skipped, applied, waits };

db::Result<void> apply_cache_row(db::Connection& conn, const Json& row, PullChanges& changes) {
  const Json& deleted = db::member_or_null(row, "deleted");
  const Json record = {{"kind", db::member_or_null(row, "kind")},
                       {"key", db::member_or_null(row, "key")},
                       {"data", db::member_or_null(row, "data")},
                       {"deleted", deleted == Json(true) || (deleted.is_number() && deleted != Json(0))}};
  Outcome outcome = Outcome::skipped;
  CRM_TRY(apply_skipping_failure(conn, describe(row), changes, [&](PullChanges& record_changes) -> db::Result<void> {
    const DeskApply applied = CRM_TRY(apply_desk_record(conn, record, record_changes));
    outcome = applied == DeskApply::applied ? Outcome::applied : Outcome::waits;
    return {};
  }));
  if (outcome == Outcome::waits) return {};
  CRM_TRY(db::execute_sql(conn, kMarkApplied, {text_member(row, "kind"), text_member(row, "key")}));
  return {};
}

// A pass of 2,000 records, calls graded from their reviews among them, held
// the lock for most of a second: it is written in slices, each its own pull
// transaction with the lock released between, so that other windows' polls
// get in. Only the sync thread writes the cache, so the rows read at the
// start stay as they were until their slice comes.
SyncResult<void> apply_in_slices(db::App& app, PullChanges& changes) {
  const Json rows = CRM_TRY(with_database(app, unapplied_desk_records));
  for (std::size_t from = 0; from < rows.size(); from += kSlice) {
    PullChanges slice_changes;
    SYNC_TRY(locked_pull(
        app, [&](db::Connection& conn) { return apply_desk_rows(conn, rows, from, from + kSlice, slice_changes); }));
    changes.absorb(std::move(slice_changes));
    hand_over_lock(app);
  }
  return {};
}

// Whether every page was read up to the centre's newest record.
SyncResult<bool> read_desk_records(db::App& app, int max_pages) {
  const Paging paging = SYNC_TRY(store_pages(app, max_pages));
  if (paging == Paging::stop_quietly) return false;
  PullChanges changes;
  SYNC_TRY(apply_in_slices(app, changes));
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return paging == Paging::done;
}

}  // namespace

db::Result<void> store_desk_records(db::Connection& conn, const std::vector<Json>& records, std::int64_t next_mark) {
  for (const Json& record : records) {
    const Json& data = db::member_or_null(record, "data");
    const Json& deleted = db::member_or_null(record, "deleted");
    const std::int64_t seq = db::whole_number(db::member_or_null(record, "seq")).value_or(0);
    CRM_TRY(db::execute_sql(conn, kStoreRecord,
                            {text_member(record, "kind"), text_member(record, "key"), db::to_json_text(data),
                             deleted.is_boolean() && deleted.get<bool>(), static_cast<long long>(seq)}));
  }
  return set_sync_mark(conn, "records", next_mark);
}

db::Result<Json> unapplied_desk_records(db::Connection& conn) { return db::query_json(conn, kUnapplied); }

db::Result<void> apply_desk_rows(db::Connection& conn, const Json& rows, std::size_t from, std::size_t to,
                                 PullChanges& changes) {
  for (std::size_t at = from; at < std::min(to, rows.size()); ++at) CRM_TRY(apply_cache_row(conn, rows[at], changes));
  return {};
}

db::Result<void> apply_desk_cache(db::Connection& conn, PullChanges& changes) {
  const Json rows = CRM_TRY(unapplied_desk_records(conn));
  return apply_desk_rows(conn, rows, 0, rows.size(), changes);
}

SyncResult<void> pull_desk_records(db::App& app) { return pull_desk_records_capped(app, kMaxPages); }

SyncResult<void> pull_desk_records_capped(db::App& app, int max_pages) {
  SYNC_TRY(read_desk_records(app, max_pages));
  return {};
}

SyncResult<bool> pull_desk_records_through(db::App& app) { return read_desk_records(app, kMaxPages); }

}  // namespace crm_sync
