// Signing in and out on a linked desk: through the centre when it answers,
// against the password of the last online sign-in when it cannot be reached,
// and only for a person whose centre key is still held.
#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/sign_in_throttle.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLinkedUserByName = R"sql(
  SELECT * FROM users WHERE lower(username) = lower(?1) AND active = 1 AND external_id IS NOT NULL)sql";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";
constexpr std::string_view kForgetKey = "DELETE FROM centre_keys WHERE user_id = ?1";

db::AppError wrong_credentials() { return db::invalid("The username or password is not right."); }

std::optional<std::string> nonempty_text(const Json& args, const char* name) {
  const Json value = args.is_object() ? args.value(name, Json()) : Json();
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

constexpr std::string_view kTooManyFailures = "Too many failed sign-ins.";

// The linked account of that name as stored, under a short hold; none for none.
db::Result<std::optional<Json>> linked_account(db::App& app, const std::string& username) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  Json rows = CRM_TRY(db::query_json(**conn, kLinkedUserByName, {username}));
  if (rows.empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(rows[0]));
}

// The offline sign-in answers the centre's own offline error for every
// refusal, so that it never tells which part of the check failed. The
// password is checked without the lock, between two short holds; the session
// is opened only for the account as it was checked.
db::Result<Json> offline_sign_in(db::App& app, const std::string& username, const std::string& password,
                                 const db::AppError& offline) {
  const auto account = CRM_TRY(linked_account(app, username));
  if (!account) return offline;
  if (!db::verify_password(password, db::json_text(account->value("password_hash", Json())))) return offline;
  const auto id = db::whole_number(account->value("id", Json()));
  if (!holds_centre_key(app, id)) return offline;
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  const Json now = CRM_TRY(db::query_json(**conn, kLinkedUserByName, {username}));
  if (now.empty() || now[0] != *account) return offline;
  const std::string token = CRM_TRY(centre::random_uuid());
  CRM_TRY(db::open_session(**conn, &app, token, *id));
  return Json{{"user", db::without_password(*account)}, {"token", token}};
}

// Whether a refusal counts as a failed guess: a wrong password, at the centre
// or against the password of the last online sign-in.
bool is_failed_guess(const db::AppError& refusal) {
  return refusal.code() == db::ErrorCode::offline ||
         (refusal.code() == db::ErrorCode::invalid && refusal.message() == wrong_credentials().message());
}

// The sign-in through the centre, or against the last online sign-in's
// password when it cannot be reached.
db::Result<Json> checked_sign_in(const std::shared_ptr<db::App>& app, const centre::CentreConnection& linked,
                                 const std::string& username, const std::string& password,
                                 const std::optional<std::string>& new_password) {
  auto sign_in = centre::sign_in_centre(linked, username, password, new_password);
  if (!sign_in.ok()) {
    if (sign_in.error().code() == db::ErrorCode::offline)
      return offline_sign_in(*app, username, password, sign_in.error());
    return sign_in.error();
  }
  const std::string slug = sign_in.value().centre.value("slug", Json()).is_string()
                               ? sign_in.value().centre["slug"].get<std::string>()
                               : std::string();
  if (!linked.slug.empty() && !slug.empty() && slug != linked.slug) {
    centre::sign_out_key(linked, sign_in.value().key);
    return db::invalid("This account belongs to another centre.");
  }
  const std::string& kept = sign_in.value().password_changed && new_password ? *new_password : password;
  const CentreUser user = CRM_TRY(remember_centre_user(*app, sign_in.value(), kept));
  return Json{{"user", user.user}, {"token", user.token}};
}

}  // namespace

// Wrong passwords slow down as they do on an unlinked desk, at the centre
// and offline alike: guessing at the centre, or at the stored password of the
// last online sign-in, gets a growing wait per name (see db::SignInThrottle).
db::Result<Json> centre_login(const std::shared_ptr<db::App>& app, const Json& args) {
  const auto username = db::arg_opt_str(args, "username");
  const auto password = nonempty_text(args, "password");
  if (!username || !password) return wrong_credentials();
  const auto linked = centre::connection(*app);
  if (!linked) return db::invalid("This device is not linked to a centre.");
  auto& throttle = app->parts.get<db::SignInThrottle>();
  const std::string name = db::lower_case(db::trim(*username));
  const std::string_view client = db::caller();
  if (const std::int64_t wait = throttle.wait_for(name, client)) return db::must_wait(kTooManyFailures, wait);
  auto signed_in = checked_sign_in(app, *linked, *username, *password, nonempty_text(args, "new_password"));
  if (signed_in.ok())
    throttle.succeeded(name, client);
  else if (is_failed_guess(signed_in.error()))
    throttle.failed(name, client);
  return signed_in;
}

db::Result<Json> centre_logout(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) {
  const auto user_id = require_session_user(*app, token);
  if (!user_id.ok()) return Json();
  const auto linked = centre::connection(*app);
  const auto key = centre::take_key(*app, user_id.value());
  if (linked && key) centre::sign_out_key(*linked, *key);
  auto conn = lock_database(*app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(db::execute_sql(**conn, kEndSessions, {user_id.value()}));
  CRM_TRY(db::execute_sql(**conn, kForgetKey, {user_id.value()}));
  return Json();
}

}  // namespace crm_sync
