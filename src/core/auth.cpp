// Local sign-in against the workspace's own team. Tokens are random version 4
// UUIDs handed to the caller once; the sessions table keeps only their digest.
#include <algorithm>
#include <mutex>
#include <unordered_map>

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
#include "db/text.hpp"
#include "seed/seed.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kActiveUserByName = "SELECT * FROM users WHERE lower(username) = ?1 AND active = 1";
constexpr std::string_view kNewSession = "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";
constexpr std::string_view kSignInAccounts = R"sql(
  SELECT username, full_name, role, title FROM users WHERE active = 1 ORDER BY (role = 'admin') DESC, id)sql";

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

db::Result<Json> open_session(db::Connection& conn, const Json& account) {
  const std::string token = CRM_TRY(centre::random_uuid());
  const auto id = db::whole_number(account.value("id", Json()));
  CRM_TRY(db::execute_sql(conn, kNewSession, {db::token_digest(token), id, db::now_iso()}));
  return Json{{"user", db::without_password(account)}, {"token", token}};
}

// Failed sign-ins remembered per name and client, and per client as a whole.
// A few failures cost nothing; after them each further failure doubles the
// wait before the next attempt is checked, up to half a minute: guessing slows
// to a crawl, while the person whose name is guessed waits at most that long
// (and not at all from another client). A record is forgotten a quarter of an
// hour after its last failure.
class SignInThrottle {
 public:
  // Seconds before an attempt for `name` from `client` is checked; 0 when now.
  std::int64_t wait_for(const std::string& name, std::string_view client) {
    std::lock_guard hold(m_mutex);
    const std::int64_t now = db::now_seconds();
    return std::max(wait_of(name_key(name, client), kFreeFailuresPerName, now),
                    wait_of(client_key(client), kFreeFailuresPerClient, now));
  }

  void failed(const std::string& name, std::string_view client) {
    std::lock_guard hold(m_mutex);
    const std::int64_t now = db::now_seconds();
    if (m_records.size() >= kMostRecords) forget_old(now);
    for (const std::string& key : {name_key(name, client), client_key(client)}) {
      Record& record = m_records[key];
      ++record.failures;
      record.last = now;
    }
  }

  void succeeded(const std::string& name, std::string_view client) {
    std::lock_guard hold(m_mutex);
    m_records.erase(name_key(name, client));
    m_records.erase(client_key(client));
  }

 private:
  struct Record {
    int failures = 0;
    std::int64_t last = 0;  // the moment of the last failure, in seconds
  };
  static constexpr int kFreeFailuresPerName = 4;
  static constexpr int kFreeFailuresPerClient = 16;
  static constexpr std::int64_t kLongestWaitSeconds = 30;
  static constexpr std::int64_t kForgetAfterSeconds = 15 * 60;
  static constexpr std::size_t kMostRecords = 10000;

  static std::string name_key(const std::string& name, std::string_view client) {
    return std::string(client) + '\n' + name;
  }
  static std::string client_key(std::string_view client) { return std::string(client); }

  std::int64_t wait_of(const std::string& key, int free_failures, std::int64_t now) {
    const auto it = m_records.find(key);
    if (it == m_records.end()) return 0;
    const Record& record = it->second;
    if (now - record.last > kForgetAfterSeconds) {
      m_records.erase(it);
      return 0;
    }
    if (record.failures <= free_failures) return 0;
    const int doublings = std::min(record.failures - free_failures - 1, 5);
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << doublings, kLongestWaitSeconds);
    return std::max<std::int64_t>(record.last + wait - now, 0);
  }

  // Names sprayed by the thousand must not fill memory: the records already
  // forgotten go first, then those of a single failure.
  void forget_old(std::int64_t now) {
    std::erase_if(m_records, [now](const auto& entry) { return now - entry.second.last > kForgetAfterSeconds; });
    if (m_records.size() >= kMostRecords)
      std::erase_if(m_records, [](const auto& entry) { return entry.second.failures <= 1; });
  }

  std::mutex m_mutex;
  std::unordered_map<std::string, Record> m_records;
};

db::AppError too_many_failures(std::int64_t seconds) {
  return db::app_error(db::ErrorCode::busy, "Too many failed sign-ins. Try again in " + std::to_string(seconds) +
                                                (seconds == 1 ? " second." : " seconds."));
}

}  // namespace

db::Result<Json> auth_me(db::OpContext& ctx, const Json&) { return ctx.user ? *ctx.user : Json(nullptr); }

db::Result<Json> sign_in(db::App& app, const Json& args, std::string_view client) {
  const Attempt attempt = attempt_of(args);
  auto& throttle = app.parts.get<SignInThrottle>();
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
  return open_session(**conn, *now);
}

db::Result<Json> auth_logout(db::OpContext& ctx, const Json&) {
  if (const auto id = user_id(ctx)) CRM_TRY(db::execute_sql(ctx.conn, kEndSessions, {*id}));
  return Json(nullptr);
}

db::Result<Json> auth_accounts(db::OpContext& ctx, const Json&) {
  if (!db::setting(ctx.conn, "is_demo")) return Json::array();
  Json accounts = CRM_TRY(db::query_json(ctx.conn, kSignInAccounts));
  const std::string password = seed::sample_password();
  for (Json& account : accounts) account["password"] = password;
  return accounts;
}

}  // namespace core
