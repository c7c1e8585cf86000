// The request wrapper of the sync, the refusal sentence, and the outbox and
// server-copy bookkeeping every sender settles its rows with.
#include "sync/outbox.hpp"

#include <algorithm>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kEndedSession = "Your session with the centre has ended. Sign in again.";
constexpr std::string_view kRetry = R"sql(
  UPDATE sync_outbox SET attempts = attempts + 1, next_try_at = ?1, last_error = ?2
  WHERE tbl = ?3 AND row_id = ?4)sql";
// Every change waits for its author's own key with a `forbidden` error.
constexpr std::string_view kWakeAuthorRows = R"sql(
  UPDATE sync_outbox SET next_try_at = NULL
  WHERE author_id = ?1 AND next_try_at IS NOT NULL AND last_error LIKE 'forbidden:%')sql";
constexpr std::string_view kDropVersion = "DELETE FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2 AND at = ?3";
constexpr std::string_view kDropEveryVersion = "DELETE FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kServerCopy = "SELECT server_json FROM sync_meta WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kPending = "SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";

// The retry delay doubles from 15 s and stops growing after the sixth failure.
constexpr std::int64_t kFirstRetrySeconds = 15;
constexpr std::int64_t kMaxDoublings = 6;

// Takes a JSON true or the number 1 as true; null, other numbers and anything without a
// whole-number reading are false.
bool reads_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return db::whole_number(value) == 1;
}

// The error text of the first field error, in name order, when it holds one.
std::optional<std::string> first_field_error(const Json& errors) {
  // Only the first member is looked at: when it holds neither a text nor an array that begins with
  // one, the answer is none, even if a later field has an error text.
  if (!errors.is_object() || errors.empty()) return std::nullopt;
  const auto first = errors.begin();  // nlohmann's object keeps its members sorted by name
  const Json& value = first.value();
  if (value.is_string() && !value.get<std::string>().empty()) return first.key() + ": " + value.get<std::string>();
  if (value.is_array() && !value.empty() && value[0].is_string() && !value[0].get<std::string>().empty())
    return first.key() + ": " + value[0].get<std::string>();
  return std::nullopt;
}

}  // namespace

// centre_request gives this code for a 401, which is how a caller tells an ended session from
// other failures.
bool SyncError::ended_session() const {
  return m_failure.has_value() && m_failure->code() == db::ErrorCode::unauthorized;
}

std::string SyncError::printed() const {
  // Has to come first: the line below reads m_failure, which must hold an error by then.
  if (is_offline()) return "Offline";
  // Dumping the text as JSON puts it in quotes and escapes any quotes or line breaks inside it.
  return "Failed(" + Json(m_failure->text()).dump() + ")";
}

// A missing column reads as null and falls back to a default, such as 0 attempts or no author. An
// `ext` that is blank after trimming stays unset, so a caller need not tell blank from absent.
OutboxRow read_outbox_row(const Json& row) {
  OutboxRow out;
  out.tbl = db::json_text(row.value("tbl", Json()));
  out.row_id = db::whole_number(row.value("row_id", Json())).value_or(0);
  if (const Json ext = row.value("ext", Json()); ext.is_string())
    if (std::string trimmed = db::trim(ext.get<std::string>()); !trimmed.empty()) out.ext = std::move(trimmed);
  out.deleted = reads_true(row.value("deleted", Json()));
  out.at = db::json_text(row.value("at", Json()));
  out.attempts = db::whole_number(row.value("attempts", Json())).value_or(0);
  out.author = db::whole_number(row.value("author_id", Json()));
  return out;
}

// The first batch takes the settings and scripts, the second all other records; both keep the
// order of the input.
std::pair<DeskBatch, DeskBatch> split_admin_records(const DeskBatch& batch) {
  std::pair<DeskBatch, DeskBatch> split;
  for (const DeskRecord& record : batch) {
    const bool admin_only = record.kind == "setting" || record.kind == "script";
    (admin_only ? split.first : split.second).push_back(record);
  }
  return split;
}

// Sends one request and sorts out what came back. Only a spent request allowance, no reply, a 401
// or an oversized body becomes an error. Every other answer is returned as a reply, a 404 or a 500
// included, so the caller must still look at its status and body.
SyncResult<centre::CentreReply> centre_request(db::App& app, std::optional<std::int64_t> user, std::string_view method,
                                               std::string_view path, const centre::QueryPairs& query,
                                               const std::optional<Json>& body, const centre::RequestOptions& options) {
  // The allowance is taken before sending, so a request that ends offline has used it up as well.
  if (!take_cycle_request()) {
    note_cycle_trouble(std::string(kCycleRequestsSpent));
    return db::app_error(db::ErrorCode::error, std::string(kCycleRequestsSpent));
  }
  auto reply = centre::request_as(app, user, method, path, query, body, options);
  if (!reply) return SyncError::offline();
  // Tested before the body, so an ended session is reported as such even when its answer is
  // oversized.
  if (reply->status == 401) return db::app_error(db::ErrorCode::unauthorized, std::string(kEndedSession));
  if (reply->body == centre::CentreReply::Body::oversized) {
    note_cycle_trouble(std::string(kOversizedAnswer));
    return db::app_error(db::ErrorCode::error, std::string(kOversizedAnswer));
  }
  // Noting trouble does not stop the request: the reply still goes back to the caller, here and in
  // the two checks below.
  if (reply->status >= 500) note_cycle_trouble(refusal_text(*reply));
  const bool taken = reply->status >= 200 && reply->status <= 299;
  if (taken && reply->body == centre::CentreReply::Body::foreign) note_wrong_answer(path);
  if (taken && reply->body == centre::CentreReply::Body::unreadable) note_cycle_trouble(std::string(kUnreadableAnswer));
  return std::move(*reply);
}

void note_refused_read(const centre::CentreReply& reply) {
  if (reply.status < 200 || reply.status > 299) note_cycle_trouble(refusal_text(reply));
}

SyncResult<centre::CentreReply> centre_get(db::App& app, std::string_view path) {
  return centre_request(app, std::nullopt, "GET", path);
}

// The status error's message, followed by the first field error in brackets: with errors {"phone":
// ["too short"]} the text ends in " (phone: too short)".
std::string refusal_text(const centre::CentreReply& reply) {
  const std::string message = centre::status_error(reply).message();
  if (const auto field = first_field_error(reply.errors)) return message + " (" + *field + ")";
  return message;
}

db::AppError refusal_error(const centre::CentreReply& reply) {
  return db::app_error(centre::status_error(reply).code(), refusal_text(reply));
}

// Waits 15 s after 0 earlier attempts, 120 s after 3 (15 shifted left by 3) and 960 s from 6 on.
// The clamp also keeps the shift count from going negative.
std::string retry_time(std::int64_t attempts) {
  const std::int64_t doublings = std::clamp<std::int64_t>(attempts, 0, kMaxDoublings);
  return db::seconds_from_now(kFirstRetrySeconds << doublings);
}

// The delay comes from the attempts in `row` as it was read, while the statement raises the stored
// count by itself. A first failure therefore waits 15 s and leaves the count at 1.
db::Result<std::int64_t> schedule_outbox_retry(db::Connection& conn, const OutboxRow& row, std::string_view error) {
  return db::execute_sql(conn, kRetry, {retry_time(row.attempts), error, row.tbl, row.row_id});
}

db::Result<std::int64_t> wake_rows_of_author(db::Connection& conn, std::int64_t author) {
  return db::execute_sql(conn, kWakeAuthorRows, {author});
}

// Matches `at` too, so a change recorded under another `at` while this one was being sent stays
// queued. In that case 0 is returned and the request keys are kept, as the row is still waiting.
db::Result<std::int64_t> drop_outbox_row(db::Connection& conn, const OutboxRow& row) {
  const std::int64_t dropped = CRM_TRY(db::execute_sql(conn, kDropVersion, {row.tbl, row.row_id, row.at}));
  if (dropped > 0) CRM_TRY(forget_request_keys(conn, row.tbl, row.row_id));
  return dropped;
}

// Gives the row up whatever its `at`, unlike drop_outbox_row, and raises the notice in its place.
// The steps open no transaction here, so undoing them together after a failure rests with the
// caller's.
db::Result<void> fail_outbox_row(db::Connection& conn, const OutboxRow& row, std::string_view title,
                                 std::string_view body, std::optional<std::int64_t> lead_id) {
  CRM_TRY(db::execute_sql(conn, kDropEveryVersion, {row.tbl, row.row_id}));
  CRM_TRY(forget_request_keys(conn, row.tbl, row.row_id));
  return emit_sync_failed(conn, title, body, lead_id);
}

db::Result<void> emit_sync_failed(db::Connection& conn, std::string_view title, std::string_view body,
                                  std::optional<std::int64_t> lead_id) {
  CRM_TRY(db::emit_event(conn, "sync.failed", title, body, lead_id, std::nullopt, db::Notify::yes, Json::object()));
  return {};
}

// An absent row and a copy that is not an object both give an empty object, so callers can look up
// members without a check. The column is selected as server_json but read under `server`; a name
// that did not match would quietly give an empty copy too.
db::Result<Json> load_server_copy(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  const Json rows = CRM_TRY(db::query_json(conn, kServerCopy, {tbl, row_id}));
  if (rows.empty()) return Json::object();
  const Json copy = rows[0].value("server", Json());
  return copy.is_object() ? copy : Json::object();
}

// Counts rows whatever their next_try_at, so a change put off until a later retry is still
// pending.
db::Result<bool> has_pending_change(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  return CRM_TRY(db::query_i64(conn, kPending, {tbl, row_id})) > 0;
}

// Brings a time to UTC with the ending "+00:00", so that one instant written with different
// offsets gets the same offset. Text that cannot be read as a time comes back exactly as given,
// blank included, so the result is not certain to be a time.
std::string normalize_time(std::string_view text) {
  std::string readable(text);
  // A blank may stand between the date and the time.
  if (readable.size() > 10 && readable[10] == ' ') readable[10] = 'T';
  const auto instant = db::parse_instant(readable);
  if (!instant) return std::string(text);
  std::string utc = db::format_instant(*instant);
  utc.pop_back();  // the "Z"
  return utc + "+00:00";
}

}  // namespace crm_sync
