// One Idempotency-Key per request a change makes, across all its attempts.
//
// A centre that applied a request and then lost its answer must see the retry
// as the same request, or it makes the change twice: a second follow-up, a
// note written twice. So the key is stored, and committed, before the first
// attempt leaves, and kept until the centre's answer to that request has been
// taken in; a kill in between finds it again after the restart.
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kKeptKey =
    "SELECT key FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2 AND request = ?3";
constexpr std::string_view kKeepKey =
    "INSERT OR IGNORE INTO sync_request_keys (tbl, row_id, request, key) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kForgetKey = "DELETE FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2 AND request = ?3";
constexpr std::string_view kForgetRowKeys = "DELETE FROM sync_request_keys WHERE tbl = ?1 AND row_id = ?2";

constexpr std::string_view kKeyPrefix = "crm-";

}  // namespace

db::Result<std::string> kept_request_key(db::Connection& conn, const RequestName& name) {
  if (auto kept = CRM_TRY(db::query_text(conn, kKeptKey, {name.tbl, name.row_id, name.request}))) return *kept;
  const std::string key = std::string(kKeyPrefix) + CRM_TRY(new_record_key());
  CRM_TRY(db::execute_sql(conn, kKeepKey, {name.tbl, name.row_id, name.request, key}));
  return key;
}

SyncResult<std::string> request_key(db::App& app, const RequestName& name) {
  return with_database(
      app, [&](db::Connection& conn) -> SyncResult<std::string> { return CRM_TRY(kept_request_key(conn, name)); });
}

db::Result<void> forget_request_key(db::Connection& conn, const RequestName& name) {
  CRM_TRY(db::execute_sql(conn, kForgetKey, {name.tbl, name.row_id, name.request}));
  return {};
}

db::Result<void> forget_request_keys(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  CRM_TRY(db::execute_sql(conn, kForgetRowKeys, {std::string(tbl), row_id}));
  return {};
}

SyncResult<centre::CentreReply> keyed_request(db::App& app, std::optional<std::int64_t> user, const RequestName& name,
                                              std::string_view method, std::string_view path,
                                              const std::optional<Json>& body) {
  centre::RequestOptions options;
  options.idempotency_key = SYNC_TRY(request_key(app, name));
  return centre_request(app, user, method, path, {}, body, options);
}

}  // namespace crm_sync
