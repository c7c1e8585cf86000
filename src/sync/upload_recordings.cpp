// The recordings step of the sync cycle: at most three recordings that wait
// on this desk go to the centre per cycle, one after the other, each as one
// multipart request of up to 120 s. The database lock is held only to pick
// the rows and to write each answer, never while a recording is on the wire.
//
// A recording the centre could not take yet waits longer after each failure,
// from 15 s up to an hour, so that its twelve tries cover about four hours
// of a centre that is down; then it is given up, and the call's recording
// note and a notice say so.
#include <algorithm>
#include <filesystem>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kDue = R"sql(
  SELECT r.*, c.external_id AS call_key, c.started_at AS started_at, c.lead_id AS lead_id,
         l.external_id AS lead_ext, l.language AS language
  FROM recordings r LEFT JOIN calls c ON c.id = r.call_id LEFT JOIN leads l ON l.id = c.lead_id
  WHERE r.status = 'local' AND (r.next_try_at IS NULL OR r.next_try_at <= ?1) ORDER BY r.id LIMIT 3)sql";
constexpr std::string_view kFileGone = R"sql(
  UPDATE recordings SET status = 'failed', error = 'The recording is no longer on this device.', updated_at = ?1
  WHERE id = ?2)sql";
constexpr std::string_view kAccepted =
    "UPDATE recordings SET server_id = ?1, status = ?2, error = NULL, updated_at = ?3 WHERE id = ?4";
constexpr std::string_view kRetryLater =
    "UPDATE recordings SET attempts = ?1, next_try_at = ?2, error = ?3, updated_at = ?4 WHERE id = ?5";
constexpr std::string_view kRefused =
    "UPDATE recordings SET status = 'failed', error = ?1, updated_at = ?2, next_try_at = NULL WHERE id = ?3";
// The row the pull made of this recording's result before the upload's own
// answer could be read: the same recording, so its result joins this row.
constexpr std::string_view kPulledTwin = "SELECT id FROM recordings WHERE server_id = ?1 AND id <> ?2";
constexpr std::string_view kTakeTwinResult = R"sql(
  UPDATE recordings SET (status, transcript, review_json, error) =
    (SELECT status, transcript, review_json, error FROM recordings WHERE id = ?1)
  WHERE id = ?2)sql";
constexpr std::string_view kDropTwin = "DELETE FROM recordings WHERE id = ?1";

constexpr std::int64_t kUploadTries = 12;
constexpr std::int64_t kFirstWaitSeconds = 15;
constexpr std::int64_t kLongestWaitSeconds = 3600;
constexpr std::string_view kGivenUpTitle = "A call recording did not reach the centre";

std::optional<std::int64_t> whole_member(const Json& object, std::string_view name) {
  return db::whole_number(db::member_or_null(object, name));
}

std::string trimmed_member(const Json& object, std::string_view name) { return db::trim(text_member(object, name)); }

// The file itself, never a symbolic link's target: a link put in the
// recording's place would send whatever file it points at.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// The call's key at the centre; a call that has none gets one now and keeps
// it, so its desk record and touches name the same call later.
db::Result<std::string> call_key_for(db::App& app, const Json& row) {
  if (std::string key = trimmed_member(row, "call_key"); !key.empty()) return key;
  const std::string key = CRM_TRY(new_record_key());
  const std::int64_t call_id = whole_member(row, "call_id").value_or(0);
  CRM_TRY(with_database(app, [&](db::Connection& conn) { return store_record_key(conn, "calls", key, call_id); }));
  return key;
}

// The text parts in the order the centre reads them; the file goes last.
centre::QueryPairs upload_parts(const Json& row, const std::string& call_key) {
  centre::QueryPairs parts = {{"call", call_key},
                              {"duration_sec", id_text(whole_member(row, "duration_sec").value_or(0))}};
  if (const std::string started = text_member(row, "started_at"); !started.empty())
    parts.emplace_back("started_at", normalize_time(started));
  if (std::string lead = trimmed_member(row, "lead_ext"); !lead.empty()) parts.emplace_back("lead", std::move(lead));
  if (std::string language = trimmed_member(row, "language"); !language.empty())
    parts.emplace_back("language", std::move(language));
  return parts;
}

// One recording is one row: a result the pull already stored under the id
// the centre now gives is moved onto this row.
db::Result<void> absorb_pulled_twin(db::Connection& conn, std::int64_t id, std::optional<std::int64_t> server_id) {
  if (!server_id) return {};
  const auto twin = db::whole_number(CRM_TRY(db::query_value(conn, kPulledTwin, {*server_id, id})));
  if (!twin) return {};
  CRM_TRY(db::execute_sql(conn, kTakeTwinResult, {*twin, id}));
  CRM_TRY(db::execute_sql(conn, kDropTwin, {*twin}));
  return {};
}

db::Result<void> store_accepted(db::Connection& conn, const Json& row, const centre::CentreReply& reply) {
  const std::int64_t id = whole_member(row, "id").value_or(0);
  const Json& status = db::member_or_null(reply.data, "status");
  const auto server_id = whole_member(reply.data, "id");
  CRM_TRY(db::execute_sql(
      conn, kAccepted,
      {server_id, status.is_string() ? status.get<std::string>() : std::string("uploaded"), db::now_iso(), id}));
  CRM_TRY(absorb_pulled_twin(conn, id, server_id));
  CRM_TRY(db::emit_event(conn, "call.finished", "", "", whole_member(row, "lead_id"), std::nullopt, db::Notify::no,
                         Json{{"recording_id", id}}));
  return {};
}

// A missing desk service, a busy or failing centre may take the recording
// later; any other refusal is final.
bool worth_retrying(std::uint16_t status) { return status == 404 || status == 429 || status >= 500; }

// The wait after the n-th failed try: 15 s, doubling up to an hour.
std::string next_try_after(std::int64_t failures) {
  const std::int64_t doublings = std::clamp<std::int64_t>(failures - 1, 0, 8);
  return db::seconds_from_now(std::min(kFirstWaitSeconds << doublings, kLongestWaitSeconds));
}

db::Result<void> give_up(db::Connection& conn, const Json& row, std::string_view reason) {
  const std::int64_t id = whole_member(row, "id").value_or(0);
  const std::string sentence = "The centre did not take this recording in " + std::to_string(kUploadTries) +
                               " tries over about four hours (" + std::string(reason) +
                               "). Attach it again to send it once more.";
  CRM_TRY(forget_request_keys(conn, "recordings", id));
  CRM_TRY(db::execute_sql(conn, kRefused, {sentence, db::now_iso(), id}));
  return emit_sync_failed(conn, kGivenUpTitle, sentence, whole_member(row, "lead_id"));
}

// A failure worth another try: the recording waits longer each time, and is
// given up after its last try.
db::Result<void> try_later(db::Connection& conn, const Json& row, std::string_view reason) {
  const std::int64_t failures = whole_member(row, "attempts").value_or(0) + 1;
  if (failures >= kUploadTries) return give_up(conn, row, reason);
  CRM_TRY(db::execute_sql(conn, kRetryLater,
                          {failures, next_try_after(failures), reason, db::now_iso(), whole_member(row, "id")}));
  return {};
}

db::Result<void> store_answer(db::Connection& conn, const Json& row, const centre::CentreReply& reply) {
  const std::int64_t id = whole_member(row, "id").value_or(0);
  const bool taken = reply.status >= 200 && reply.status <= 299;
  // Taken, but the recording's number at the centre is unknown (no body, or
  // one without the number): asked again with the same key, the centre
  // answers the same without a second upload. Stored without its number, the
  // recording would never meet its result, which would come as another row.
  if (taken && !whole_member(reply.data, "id")) return try_later(conn, row, kUnreadableAnswer);
  if (!taken && worth_retrying(reply.status)) return try_later(conn, row, refusal_text(reply));
  CRM_TRY(forget_request_keys(conn, "recordings", id));
  if (taken) return store_accepted(conn, row, reply);
  CRM_TRY(db::execute_sql(conn, kRefused, {refusal_text(reply), db::now_iso(), id}));
  return {};
}

SyncResult<void> upload_one(db::App& app, const Json& row) {
  const std::string path = text_member(row, "local_path");
  if (!is_regular_file(path)) {
    CRM_TRY(with_database(app, [&](db::Connection& conn) {
      return db::execute_sql(conn, kFileGone, {db::now_iso(), whole_member(row, "id").value_or(0)});
    }));
    return {};
  }
  const std::string call_key = CRM_TRY(call_key_for(app, row));
  const RequestName name{"recordings", whole_member(row, "id").value_or(0), "upload"};
  const std::string key = SYNC_TRY(request_key(app, name));
  const auto reply =
      centre::upload_file(app, std::nullopt, "/desk/recordings/", upload_parts(row, call_key), path, key);
  if (!reply) return SyncError::offline();  // this row and the ones after it wait as they are
  // The key is forgotten in the commit that writes the answer: apart, a crash
  // between the two would upload the recording again under a new key.
  CRM_TRY(with_database(app, [&](db::Connection& conn) {
    return db::in_transaction(conn, [&] { return store_answer(conn, row, *reply); });
  }));
  return {};
}

}  // namespace

SyncResult<void> upload_recordings(db::App& app) {
  const Json due =
      CRM_TRY(with_database(app, [](db::Connection& conn) { return db::query_json(conn, kDue, {db::now_iso()}); }));
  for (const Json& row : due) SYNC_TRY(upload_one(app, row));
  return {};
}

}  // namespace crm_sync
