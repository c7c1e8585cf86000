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
constexpr std::string_view kKeepTranscript =
    "UPDATE calls SET server_transcript = COALESCE(?1, server_transcript) WHERE id = ?2";

std::int64_t recordings_mark(db::Connection& conn) {
  const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
  return db::whole_number(db::member_or_null(marks, "recordings")).value_or(0);
}

std::optional<std::string> optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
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
                              {"transcript", db::member_or_null(item, "transcript")},
                              {"review", review ? *review : Json()},
                              {"error", db::member_or_null(item, "error")},
                              {"created_at", now},
                              {"updated_at", now}}));
  return call_id;
}

db::Result<void> fold_into_row(db::Connection& conn, std::int64_t row_id, const Json& item) {
  const auto review = review_of(item);
  CRM_TRY(db::execute_sql(conn, kFold,
                          {text_member(item, "status"), optional_text(db::member_or_null(item, "transcript")),
                           review ? std::optional(db::to_json_text(*review)) : std::nullopt,
                           optional_text(db::member_or_null(item, "error")), db::now_iso(), row_id}));
  return {};
}

// The review grades the call, its transcript is kept, and the call's copy of
// what the centre sent remembers both.
db::Result<void> grade_call(db::Connection& conn, std::int64_t call_id, const Json& item, const Json& review,
                            PullChanges& changes) {
  CRM_TRY(lumoai::score_call_rubric(conn, call_id, review));
  CRM_TRY(db::execute_sql(conn, kKeepTranscript, {optional_text(db::member_or_null(item, "transcript")), call_id}));
  Json copy = CRM_TRY(load_server_copy(conn, "calls", call_id));
  copy["server_review"] = review;
  copy["transcript_text"] = db::member_or_null(item, "transcript");
  copy["recording_id"] = db::member_or_null(item, "id");
  CRM_TRY(save_server_copy(conn, "calls", call_id, copy));
  changes.calls_changed = true;
  return {};
}

db::Result<void> apply_item(db::Connection& conn, std::int64_t server_id, const Json& item, PullChanges& changes) {
  const Json rows = CRM_TRY(db::query_json(conn, kByServerId, {server_id}));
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

// The result right after the mark is larger than the desk reads even alone:
// it can never be read, so the stream moves past it rather than stopping
// there for good, and the cycle says what happened.
SyncResult<void> skip_unreadable_result(db::App& app, std::int64_t mark, SyncError failure) {
  std::cerr << "[crm] sync: skipped the recording result after " << mark << ": " << kOversizedAnswer << std::endl;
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
