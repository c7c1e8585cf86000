// The results of uploaded recordings coming back from the centre: one page of
// the results stream per pull, folded into the recordings and, when a review
// arrives, into the call it grades.
#include <algorithm>

#include <iostream>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/recordings.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kPageSize = "100";
constexpr std::string_view kByServerId = "SELECT id, call_id FROM recordings WHERE server_id = ?1";
constexpr std::string_view kFold = R"sql(
  UPDATE recordings SET status = ?1, transcript = ?2, review_json = ?3, error = ?4, updated_at = ?5
  WHERE id = ?6)sql";
// This desk's upload of the result's call that went out and whose answer was
// never read: the result is that recording, not another desk's.
constexpr std::string_view kWaitingUpload = R"sql(
  SELECT r.id, r.call_id FROM recordings r JOIN calls c ON c.id = r.call_id
  WHERE r.status = 'local' AND r.server_id IS NULL AND c.external_id = ?1
    AND EXISTS (SELECT 1 FROM sync_request_keys k WHERE k.tbl = 'recordings' AND k.row_id = r.id)
  ORDER BY r.id LIMIT 1)sql";
constexpr std::string_view kTakeServerId = "UPDATE recordings SET server_id = ?1 WHERE id = ?2";
constexpr std::string_view kKeepTranscript =
    "UPDATE calls SET server_transcript = COALESCE(?1, server_transcript) WHERE id = ?2";

// The transcript a result brings, as the recording keeps it.
Json kept_transcript_or_null(const Json& item) {
  const auto text = kept_transcript_text(db::member_or_null(item, "transcript"));
  return text ? Json(*text) : Json();
}

std::int64_t recordings_mark(db::Connection& conn) {
  const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
  return db::whole_number(db::member_or_null(marks, "recordings")).value_or(0);
}

// The centre's review of the call, when the item brings one.
std::optional<Json> review_of(const Json& item) {
  const Json& review = db::member_or_null(item, "review");
  if (!review.is_object()) return std::nullopt;
  return review;
}

// A result for a recording this desk never sent (another desk's) becomes a row of its own.
db::Result<std::optional<std::int64_t>> insert_foreign_result(db::Connection& conn, std::int64_t server_id,
                                                              const Json& item) {
  std::optional<std::int64_t> call_id;
  if (const Json& key = db::member_or_null(item, "call_key"); key.is_string())
    call_id = CRM_TRY(local_id_by_external(conn, "calls", key.get<std::string>()));
  const auto review = review_of(item);
  const std::string now = db::now_iso();
  CRM_TRY(db::insert_row(conn, "recordings",
                         Json{{"call_id", call_id ? Json(*call_id) : Json()},
                              {"server_id", server_id},
                              {"status", text_member(item, "status")},
                              {"duration_sec", db::whole_number(db::member_or_null(item, "duration_sec")).value_or(0)},
                              {"transcript", kept_transcript_or_null(item)},
                              {"review", review ? *review : Json()},
                              {"error", db::member_or_null(item, "error")},
                              {"created_at", now},
                              {"updated_at", now}}));
  return call_id;
}

db::Result<void> fold_into_row(db::Connection& conn, std::int64_t row_id, const Json& item) {
  const auto review = review_of(item);
  CRM_TRY(db::execute_sql(conn, kFold,
                          {text_member(item, "status"), kept_transcript_text(db::member_or_null(item, "transcript")),
                           review ? std::optional(db::to_json_text(*review)) : std::nullopt,
                           db::json_optional_text(db::member_or_null(item, "error")), db::now_iso(), row_id}));
  return {};
}

// The review grades the call, its transcript is kept, and the call's copy of
// what the centre sent remembers both.
db::Result<void> grade_call(db::Connection& conn, std::int64_t call_id, const Json& item, const Json& review,
                            PullChanges& changes) {
  CRM_TRY(lumoai::score_call_rubric(conn, call_id, review));
  CRM_TRY(
      db::execute_sql(conn, kKeepTranscript, {kept_transcript_text(db::member_or_null(item, "transcript")), call_id}));
  Json copy = CRM_TRY(load_server_copy(conn, "calls", call_id));
  copy["server_review"] = review;
  copy["transcript_text"] = db::member_or_null(item, "transcript");
  copy["recording_id"] = db::member_or_null(item, "id");
  CRM_TRY(save_server_copy(conn, "calls", call_id, copy));
  changes.calls_changed = true;
  return {};
}

// The row a result belongs to: the one holding its id, else this desk's
// upload whose answer was lost (which then takes the id, and its upload is
// answered), else none.
db::Result<Json> rows_of_result(db::Connection& conn, std::int64_t server_id, const Json& item) {
  Json rows = CRM_TRY(db::query_json(conn, kByServerId, {server_id}));
  const Json& call_key = db::member_or_null(item, "call_key");
  if (!rows.empty() || !call_key.is_string()) return rows;
  rows = CRM_TRY(db::query_json(conn, kWaitingUpload, {call_key.get<std::string>()}));
  if (rows.empty()) return rows;
  const std::int64_t id = rows[0].value("id", std::int64_t{0});
  CRM_TRY(db::execute_sql(conn, kTakeServerId, {server_id, id}));
  CRM_TRY(forget_request_keys(conn, "recordings", id));
  return rows;
}

db::Result<void> apply_item(db::Connection& conn, std::int64_t server_id, const Json& item, PullChanges& changes) {
  const Json rows = CRM_TRY(rows_of_result(conn, server_id, item));
  std::optional<std::int64_t> call_id;
  if (rows.empty()) {
    call_id = CRM_TRY(insert_foreign_result(conn, server_id, item));
  } else {
    CRM_TRY(fold_into_row(conn, rows[0].value("id", std::int64_t{0}), item));
    call_id = db::whole_number(db::member_or_null(rows[0], "call_id"));
  }
  const auto review = review_of(item);
  if (!review || !call_id) return {};
  // A call deleted since its upload cannot take the review; the recording
  // itself still follows the centre.
  return apply_skipping_failure(
      conn, "the review of call " + id_text(*call_id), changes,
      [&](PullChanges& call_changes) { return grade_call(conn, *call_id, item, *review, call_changes); });
}

}  // namespace

db::Result<void> apply_recording_result(db::Connection& conn, std::int64_t mark, const Json& items,
                                        PullChanges& changes) {
  std::int64_t running = mark;
  for (const Json& item : items) {
    running = std::max(running, db::whole_number(db::member_or_null(item, "seq")).value_or(0));
    const auto server_id = db::whole_number(db::member_or_null(item, "id"));
    if (!server_id) continue;
    CRM_TRY(apply_skipping_failure(
        conn, "recording result " + id_text(*server_id), changes,
        [&](PullChanges& item_changes) { return apply_item(conn, *server_id, item, item_changes); }));
  }
  return set_sync_mark(conn, "recordings", running);
}

namespace {

SyncResult<centre::CentreReply> results_after(db::App& app, std::int64_t mark, std::string_view page_size) {
  return centre_request(app, std::nullopt, "GET", "/desk/recordings/",
                        {{"after", id_text(mark)}, {"page_size", std::string(page_size)}});
}

bool too_large(const SyncResult<centre::CentreReply>& reply) {
  return !reply.ok() && !reply.error().is_offline() && reply.error().failure().message() == kOversizedAnswer;
}

// The single result after `mark` was too large to read. That is proven only
// when the results after `mark + 1`, asked one at a time, come back readable
// and one at most (then the result after `mark` has exactly `mark + 1` as its
// seq: were it higher, it would be the first after `mark + 1` too), and the
// result after `mark` is still too large when asked again (a gateway's
// passing fault is not the record's). A centre that does not keep to the
// page size, or whose answers stay too large, proves nothing.
SyncResult<bool> proven_alone_too_large(db::App& app, std::int64_t mark) {
  const auto next = results_after(app, mark + 1, "1");
  if (!next.ok()) return too_large(next) ? SyncResult<bool>(false) : SyncResult<bool>(next.error());
  const centre::CentreReply& reply = next.value();
  if (reply.status < 200 || reply.status > 299 || !reply.data.is_array() || reply.data.size() > 1) return false;
  const auto again = results_after(app, mark, "1");
  if (!again.ok() && !too_large(again)) return again.error();
  return too_large(again);
}

// The result right after the mark is larger than the desk reads even alone:
// it can never be read, so the stream moves past that one result rather than
// stopping there for good, and the cycle says what happened. Without that
// proof the mark stays where it is.
SyncResult<void> skip_unreadable_result(db::App& app, std::int64_t mark, SyncError failure) {
  if (!SYNC_TRY(proven_alone_too_large(app, mark))) return failure;
  std::cerr << "[crm] sync: skipped the recording result " << mark + 1 << ": " << kOversizedAnswer << std::endl;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return set_sync_mark(conn, "recordings", mark + 1); }));
  return failure;
}

}  // namespace

SyncResult<void> pull_recording_results(db::App& app) {
  const std::int64_t mark = CRM_TRY(
      with_database(app, [](db::Connection& conn) -> db::Result<std::int64_t> { return recordings_mark(conn); }));
  auto asked = results_after(app, mark, kPageSize);
  if (too_large(asked)) asked = results_after(app, mark, "1");  // the results before the large one still come
  if (too_large(asked)) return skip_unreadable_result(app, mark, std::move(asked).error());
  const centre::CentreReply reply = SYNC_TRY(std::move(asked));
  note_refused_read(reply);
  if (reply.status < 200 || reply.status > 299) return {};  // asked again at the next pull
  if (!reply.data.is_array() || reply.data.empty()) return {};
  PullChanges changes;
  CRM_TRY(with_database(app, [&](db::Connection& conn) {
    return in_pull_transaction(conn, [&] { return apply_recording_result(conn, mark, reply.data, changes); });
  }));
  CRM_TRY(announce_pulled(std::move(changes), app));
  return {};
}

}  // namespace crm_sync
