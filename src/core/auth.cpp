// Local sign-in against the workspace's own team. Tokens are random version 4
// UUIDs handed to the caller once; the sessions table keeps only their digest.
#include <map>
#include <mutex>
#include <utility>

#include "centre/centre.hpp"
#include "core/core.hpp"
#include "core/handlers.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/sign_in_throttle.hpp"
#include "db/text.hpp"
#include "seed/seed.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kActiveUserByName = "SELECT * FROM users WHERE lower(username) = ?1 AND active = 1";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";
constexpr std::string_view kSignInAccounts = R"sql(
  SELECT username, full_name, role, title, password_hash FROM users WHERE active = 1
  ORDER BY (role = 'admin') DESC, id)sql";

db::AppError wrong_credentials() { return db::invalid("The username or password is not right."); }

struct Attempt {
  std::string username;  // as typed, trimmed and lower-cased
  std::string password;
};

Attempt attempt_of(const Json& args) {
  return {db::lower_case(db::trim(db::text_member(args, "username"))), db::text_member(args, "password")};
}

// The active account of that name, with its password hash; none for none.
db::Result<std::optional<Json>> account_named(db::Connection& conn, const std::string& username) {
  Json rows = CRM_TRY(db::query_json(conn, kActiveUserByName, {username}));
  if (rows.empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(rows[0]));
}

// A hash of the engine's own parameters that no password matches in practice:
// an unknown name, or an account without a usable hash, is checked against it,
// so that the answer takes as long as for a wrong password and names cannot be
// told apart by time.
const std::string& stand_in_hash() {
  static const std::string hash = [] {
    auto made = db::hash_password("no account has this password");
    return made.ok() ? std::move(made).value() : std::string();
  }();
  return hash;
}

// Whether `password` is the account's; the same work when there is no account.
bool password_matches(const std::optional<Json>& account, const std::string& password) {
  const std::string stored = account ? db::text_member(*account, "password_hash") : std::string();
  if (stored.starts_with("$argon2")) return db::verify_password(password, stored);
  (void)db::verify_password(password, stand_in_hash());
  return false;
}

db::Result<Json> open_session(db::App& app, db::Connection& conn, const Json& account) {
  const std::string token = CRM_TRY(centre::random_uuid());
  CRM_TRY(db::open_session(conn, &app, token, db::whole_number(account.value("id", Json()))));
  return Json{{"user", db::without_password(account)}, {"token", token}};
}

db::AppError too_many_failures(std::int64_t seconds) { return db::must_wait("Too many failed sign-ins.", seconds); }

// Whether `password` opens an account stored with `hash`. The sign-in page
// offers an account with the sample password only when it really opens it: a
// person added to the sample with a password of their own would otherwise be
// a card that fails when clicked. A check costs about 19 MiB and a moment
// under the lock, so each answer is kept; the sample's accounts share one
// hash, and a person added later adds one check once.
bool opens(const std::string& password, const std::string& hash) {
  static std::mutex guard;
  static std::map<std::pair<std::string, std::string>, bool> known;
  constexpr std::size_t kKeptAnswers = 256;
  if (!hash.starts_with("$argon2")) return false;
  const std::lock_guard lock(guard);
  const auto key = std::make_pair(password, hash);
  if (const auto found = known.find(key); found != known.end()) return found->second;
  if (known.size() >= kKeptAnswers) known.clear();
  return known[key] = db::verify_password(password, hash);
}

}  // namespace

db::Result<Json> auth_me(db::OpContext& ctx, const Json&) { return ctx.user ? *ctx.user : Json(nullptr); }

db::Result<Json> sign_in(db::App& app, const Json& args, const std::optional<std::string>&, std::string_view client) {
  const Attempt attempt = attempt_of(args);
  auto& throttle = app.parts.get<db::SignInThrottle>();
  if (const std::int64_t wait = throttle.wait_for(attempt.username, client)) return too_many_failures(wait);
  std::optional<Json> account;
  {
    auto conn = app.db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    account = CRM_TRY(account_named(**conn, attempt.username));
  }
  if (!password_matches(account, attempt.password)) {
    throttle.failed(attempt.username, client);
    return wrong_credentials();
  }
  throttle.succeeded(attempt.username, client);
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  // The account may have changed while the password was checked: the session
  // is opened only for the account as it was checked.
  const auto now = CRM_TRY(account_named(**conn, attempt.username));
  if (!now || *now != *account) return wrong_credentials();
  return open_session(app, **conn, *now);
}

db::Result<Json> auth_logout(db::OpContext& ctx, const Json&) {
  if (const auto id = user_id(ctx)) CRM_TRY(db::execute_sql(ctx.conn, kEndSessions, {*id}));
  return Json(nullptr);
}

db::Result<Json> auth_accounts(db::OpContext& ctx, const Json&) {
  if (!db::setting(ctx.conn, "is_demo")) return Json::array();
  const Json rows = CRM_TRY(db::query_json(ctx.conn, kSignInAccounts));
  const std::string password = seed::sample_password();
  Json accounts = Json::array();
  for (const Json& row : rows) {
    if (!opens(password, db::text_member(row, "password_hash"))) continue;
    Json account = db::without_password(row);
    account["password"] = password;
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace core
