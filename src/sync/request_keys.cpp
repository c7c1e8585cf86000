// One Idempotency-Key per request a change makes, across all its attempts.
//
// A centre that applied a request and then lost its answer must see the retry
// as the same request, or it makes the change twice: a second follow-up, a
// note written twice. So the key is stored, and committed, before the first
// attempt leaves, and kept until the centre's answer to that request has been
// taken in; a kill in between finds it again after the restart.
//
// The request itself is kept with its key. A change made while the answer is
// outstanding must not ride under the old key: the centre would answer the
// first request again (or refuse a different body under a used key), and the
// desk would take that answer for the new state. So the retry sends exactly
// what was sent first, and the change goes after it as a request of its own.
#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kKeptKey =
    "SELECT key, request_json FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2 AND request = ?3";
constexpr std::string_view kKeepKey = R"sql(
  INSERT OR IGNORE INTO sync_request_keys (tbl, row_id, request, key, request_json) VALUES (?1, ?2, ?3, ?4, ?5))sql";
constexpr std::string_view kKeepRequest =
    "UPDATE sync_request_keys SET request_json = ?4 WHERE tbl = ?1 AND row_id = ?2 AND request = ?3";
constexpr std::string_view kForgetKey = "DELETE FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2 AND request = ?3";
constexpr std::string_view kForgetRowKeys = "DELETE FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kRowKeys = "SELECT COUNT(*) FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kCountUnreadRefusal = R"sql(
  UPDATE sync_request_keys SET unread_refusals = unread_refusals + 1
  WHERE tbl = ?1 AND row_id = ?2 AND request = ?3 RETURNING unread_refusals)sql";

constexpr std::string_view kKeyPrefix = "crm-";

std::string stored_form(const KeptRequest& request) {
  return Json{{"method", request.method}, {"path", request.path}, {"body", request.body}, {"meant", request.meant}}
      .dump();
}

// The kept request of a row read by the query helpers, which give the
// request_json column back parsed, as `request`.
std::optional<KeptRequest> read_stored(const Json& row) {
  const Json& parsed = db::member_or_null(row, "request");
  if (!parsed.is_object() || !parsed.value("method", Json()).is_string() || !parsed.value("path", Json()).is_string())
    return std::nullopt;
  return KeptRequest{parsed["method"].get<std::string>(), parsed["path"].get<std::string>(),
                     parsed.value("body", Json()), parsed.value("meant", Json())};
}

std::optional<Json> body_of(const KeptRequest& request) {
  if (request.body.is_null()) return std::nullopt;
  return request.body;
}

}  // namespace

db::Result<std::string> kept_request_key(db::Connection& conn, const RequestName& name) {
  if (const auto kept = CRM_TRY(db::query_opt(conn, kKeptKey, {name.tbl, name.row_id, name.request})))
    return db::text_member(*kept, "key");
  const std::string key = std::string(kKeyPrefix) + CRM_TRY(new_record_key());
  CRM_TRY(db::execute_sql(conn, kKeepKey, {name.tbl, name.row_id, name.request, key, nullptr}));
  return key;
}

SyncResult<std::string> request_key(db::App& app, const RequestName& name) {
  return with_database(
      app, [&](db::Connection& conn) -> SyncResult<std::string> { return CRM_TRY(kept_request_key(conn, name)); });
}

db::Result<std::optional<KeyedRequest>> kept_request(db::Connection& conn, const RequestName& name) {
  const auto kept = CRM_TRY(db::query_opt(conn, kKeptKey, {name.tbl, name.row_id, name.request}));
  if (!kept) return std::optional<KeyedRequest>();
  auto request = read_stored(*kept);
  if (!request) return std::optional<KeyedRequest>();
  return std::optional<KeyedRequest>(KeyedRequest{db::text_member(*kept, "key"), std::move(*request)});
}

db::Result<KeyedRequest> keep_request(db::Connection& conn, const RequestName& name, const KeptRequest& fresh,
                                      const std::optional<std::string>& key) {
  const auto kept = CRM_TRY(db::query_opt(conn, kKeptKey, {name.tbl, name.row_id, name.request}));
  if (kept) {
    if (auto request = read_stored(*kept)) return KeyedRequest{db::text_member(*kept, "key"), std::move(*request)};
    CRM_TRY(db::execute_sql(conn, kKeepRequest, {name.tbl, name.row_id, name.request, stored_form(fresh)}));
    return KeyedRequest{db::text_member(*kept, "key"), fresh};
  }
  const std::string chosen = key ? *key : std::string(kKeyPrefix) + CRM_TRY(new_record_key());
  CRM_TRY(db::execute_sql(conn, kKeepKey, {name.tbl, name.row_id, name.request, chosen, stored_form(fresh)}));
  return KeyedRequest{chosen, fresh};
}

db::Result<bool> has_kept_requests(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  return CRM_TRY(db::query_i64(conn, kRowKeys, {tbl, row_id})) > 0;
}

db::Result<void> forget_request_key(db::Connection& conn, const RequestName& name) {
  CRM_TRY(db::execute_sql(conn, kForgetKey, {name.tbl, name.row_id, name.request}));
  return {};
}

db::Result<void> forget_request_keys(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  CRM_TRY(db::execute_sql(conn, kForgetRowKeys, {std::string(tbl), row_id}));
  return {};
}

SyncResult<centre::CentreReply> send_keyed(db::App& app, std::optional<std::int64_t> user, const KeyedRequest& keyed,
                                           const centre::RequestOptions& options) {
  centre::RequestOptions keyed_options = options;
  keyed_options.idempotency_key = keyed.key;
  return centre_request(app, user, keyed.request.method, keyed.request.path, {}, body_of(keyed.request), keyed_options);
}

SyncResult<KeyedReply> keyed_request(db::App& app, std::optional<std::int64_t> user, const RequestName& name,
                                     const KeptRequest& fresh, const centre::RequestOptions& options) {
  const KeyedRequest keyed = SYNC_TRY(with_database(
      app, [&](db::Connection& conn) -> SyncResult<KeyedRequest> { return CRM_TRY(keep_request(conn, name, fresh)); }));
  centre::CentreReply reply = SYNC_TRY(send_keyed(app, user, keyed, options));
  return KeyedReply{std::move(reply), keyed.request};
}

SyncResult<centre::CentreReply> keyed_request(db::App& app, std::optional<std::int64_t> user, const RequestName& name,
                                              std::string_view method, std::string_view path,
                                              const std::optional<Json>& body) {
  const KeptRequest fresh{std::string(method), std::string(path), body.value_or(Json()), nullptr};
  return SYNC_TRY(keyed_request(app, user, name, fresh)).reply;
}

SyncResult<std::optional<KeyedReply>> resend_kept_request(db::App& app, std::optional<std::int64_t> user,
                                                          const RequestName& name) {
  const auto keyed = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<KeyedRequest>> {
    return CRM_TRY(kept_request(conn, name));
  }));
  if (!keyed) return std::optional<KeyedReply>();
  centre::CentreReply reply = SYNC_TRY(send_keyed(app, user, *keyed));
  return std::optional<KeyedReply>(KeyedReply{std::move(reply), keyed->request});
}

// A gateway that garbles the body of an answer after the centre wrote is a
// one-off: asked again under the same key, the centre gives its kept answer
// once more, readable. A proxy that answers every attempt with a page of its
// own (an HTML 403 or 400) never lets that answer through, and waiting on it
// would keep the change queued for ever; so the count is kept with the key,
// across restarts, and dies with it once an answer is taken in.
SyncResult<UnreadRefusal> weigh_unread_refusal(db::App& app, const RequestName& name,
                                               const centre::CentreReply& reply) {
  const bool unread = reply_class(reply.status) == ReplyClass::refused && reply.body != centre::CentreReply::Body::read;
  if (!unread) return UnreadRefusal::none;
  const Json counted = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<Json> {
    return CRM_TRY(db::query_json(conn, kCountUnreadRefusal, {name.tbl, name.row_id, name.request}));
  }));
  const auto met = counted.empty() ? std::nullopt : db::whole_number(db::member_or_null(counted[0], "unread_refusals"));
  // A request no longer kept has nothing to ask again under: it ends.
  if (met && *met < kUnreadRefusalsAtMost) return UnreadRefusal::wait;
  return UnreadRefusal::ended;
}

db::AppError unread_answer_error() { return db::app_error(db::ErrorCode::busy, std::string(kUnreadableAnswer)); }

}  // namespace crm_sync
