// The recordings step of the sync cycle: at most three recordings that wait
// on this desk go to the centre per cycle, one after the other, each as one
// multipart request of up to 120 s. The database lock is held only to pick
// the rows and to write each answer, never while a recording is on the wire.
#include <filesystem>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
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
  WHERE r.status = 'local' AND r.attempts < 6 ORDER BY r.id LIMIT 3)sql";
constexpr std::string_view kFileGone = R"sql(
  UPDATE recordings SET status = 'failed', error = 'The recording is no longer on this device.', updated_at = ?1
  WHERE id = ?2)sql";
constexpr std::string_view kAccepted =
    "UPDATE recordings SET server_id = ?1, status = ?2, error = NULL, updated_at = ?3 WHERE id = ?4";
constexpr std::string_view kRetryLater =
    "UPDATE recordings SET attempts = attempts + 1, error = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kRefused =
    "UPDATE recordings SET status = 'failed', error = ?1, updated_at = ?2 WHERE id = ?3";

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

db::Result<void> store_accepted(db::Connection& conn, const Json& row, const centre::CentreReply& reply) {
  const std::int64_t id = whole_member(row, "id").value_or(0);
  const Json& status = db::member_or_null(reply.data, "status");
  CRM_TRY(
      db::execute_sql(conn, kAccepted,
                      {whole_member(reply.data, "id"),
                       status.is_string() ? status.get<std::string>() : std::string("uploaded"), db::now_iso(), id}));
  CRM_TRY(db::emit_event(conn, "call.finished", "", "", whole_member(row, "lead_id"), std::nullopt, db::Notify::no,
                         Json{{"recording_id", id}}));
  return {};
}

// A missing desk service, a busy or failing centre may take the recording
// later; any other refusal is final.
bool worth_retrying(std::uint16_t status) { return status == 404 || status == 429 || status >= 500; }

db::Result<void> store_answer(db::Connection& conn, const Json& row, const centre::CentreReply& reply) {
  const std::int64_t id = whole_member(row, "id").value_or(0);
  const bool taken = reply.status >= 200 && reply.status <= 299;
  if (taken && !reply.data.is_object()) {
    // Taken, but the recording's number at the centre is unknown: asked again
    // with the same key, the centre answers the same without a second upload.
    CRM_TRY(db::execute_sql(conn, kRetryLater, {std::string(kUnreadableAnswer), db::now_iso(), id}));
    return {};
  }
  if (!taken && worth_retrying(reply.status)) {
    CRM_TRY(db::execute_sql(conn, kRetryLater, {refusal_text(reply), db::now_iso(), id}));
    return {};
  }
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
  CRM_TRY(with_database(app, [&](db::Connection& conn) { return store_answer(conn, row, *reply); }));
  return {};
}

}  // namespace

SyncResult<void> upload_recordings(db::App& app) {
  const Json due = CRM_TRY(with_database(app, [](db::Connection& conn) { return db::query_json(conn, kDue); }));
  for (const Json& row : due) SYNC_TRY(upload_one(app, row));
  return {};
}

}  // namespace crm_sync
