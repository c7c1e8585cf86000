// Session lookup and role checks. Tokens are kept only as their SHA-256, so a
// copy of the workspace file carries no token that could sign anyone in.
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "db/app.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"

namespace db {
namespace {

// ?1 is the token's digest, not the token. The join drops the sessions of an inactive account
// without deleting them, so they work again if the account is made active. u.* brings
// password_hash along, which session_user takes out before anyone sees the row.
constexpr std::string_view kSessionUser = R"sql(
  SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id
  WHERE s.token = ?1 AND u.active = 1)sql";

constexpr std::string_view kNewSession = "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)";
// Newest first: a new row takes the next row id.
constexpr std::string_view kAccountSessions = R"sql(
  SELECT token, created_at FROM sessions WHERE user_id = ?1 ORDER BY rowid DESC)sql";
constexpr std::string_view kEndSession = "DELETE FROM sessions WHERE token = ?1";

// One row of the account's sessions as it is ranked for ending. used is the later of the creation
// time and the last use known in memory; it stays 0 when neither can be read, which ranks the
// session last and so ends it first.
struct KeptSession {
  std::string digest;
  std::int64_t used = 0;
};

// The account's sessions, the most recently used first (of two used in the
// same second, the newer); a session has been in use at least since it was made.
Result<std::vector<KeptSession>> sessions_by_use(Connection& conn, const SessionAccounts* uses, std::int64_t user_id) {
  std::vector<KeptSession> kept;
  for (const Json& row : CRM_TRY(query_json(conn, kAccountSessions, {user_id}))) {
    KeptSession session{json_text(row.value("token", Json())), 0};
    session.used = parse_instant(json_text(row.value("created_at", Json()))).value_or(0);
    // Last uses live in SessionAccounts, not in the table. A session made at 1,000 and last used
    // at 5,000 ranks by 5,000; without an entry there, or with no SessionAccounts given, it ranks
    // by 1,000.
    if (uses)
      if (const auto last = uses->last_use(session.digest)) session.used = std::max(session.used, *last);
    kept.push_back(std::move(session));
  }
  // The sort has to be stable: rows arrive newest first, and equal times must keep that order.
  // Otherwise a session just opened could lose its place to an older one used in the same second,
  // and be ended by its own sign-in.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const KeptSession& a, const KeptSession& b) { return a.used > b.used; });
  return kept;
}

// Ends the account's sessions past the bound, the least recently used first.
Result<void> end_least_used_sessions(Connection& conn, const SessionAccounts* uses, std::int64_t user_id) {
  const std::vector<KeptSession> kept = CRM_TRY(sessions_by_use(conn, uses, user_id));
  // The list runs from most to least recently used, so the index equal to the bound is the first
  // to go. With a bound of 3 and 5 sessions, those at 3 and 4 are deleted; with 3 or fewer the
  // loop does not run. The first failed delete ends the loop and is returned.
  for (std::size_t i = static_cast<std::size_t>(kSessionsPerAccount); i < kept.size(); ++i)
    CRM_TRY(execute_sql(conn, kEndSession, {kept[i].digest}));
  return {};
}

// Shared by the whole process and 0 until an account is set. Relaxed order is enough for a lone
// number, but it must not be used to signal that other data is ready.
std::atomic<std::int64_t> g_last_user_id{0};
// Each thread has its own caller, "window" until a CallerScope changes it, so work handed to
// another thread does not take the name along.
thread_local std::string_view t_caller = "window";

}  // namespace

AppError sign_in_first() { return app_error(ErrorCode::unauthorized, "Sign in to continue."); }

// The digest as 64 lower-case hex characters. Stored sessions are looked up by this exact text, so
// a change of case or hash would leave every existing session unmatched.
std::string token_digest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // The high half of the byte comes first: 0xA7 gives 10, then 7, written "a7".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

std::string_view caller() { return t_caller; }

// The view is kept without copying its text, so the client's text must outlive the scope. Scopes
// may nest on one thread, each putting back the name it found; end them in reverse order on the
// thread that began them.
CallerScope::CallerScope(std::string_view client) : m_before(t_caller) { t_caller = client; }

CallerScope::~CallerScope() { t_caller = m_before; }

std::int64_t last_user_id() { return g_last_user_id.load(std::memory_order_relaxed); }

void set_last_user_id(std::int64_t id) { g_last_user_id.store(id, std::memory_order_relaxed); }

// A value that is not an object comes back unchanged, and an object without the field is no error.
Json without_password(Json value) {
  if (value.is_object()) value.erase("password_hash");
  return value;
}

// A missing, empty or unknown token, or one of an inactive account, gives a context without a user
// rather than an error; errors here come from the database. Operations that need an account must
// therefore ask require_user or require_admin. The user row is read afresh on each call, so a
// changed role counts from the next lookup.
Result<OpContext> session_user(Connection& conn, App* app, const std::optional<std::string>& token) {
  OpContext ctx{std::nullopt, conn, app};
  if (!token || token->empty()) return ctx;
  const std::string digest = token_digest(*token);
  auto row = CRM_TRY(query_opt(conn, kSessionUser, {digest}));
  if (!row) return ctx;
  ctx.user = without_password(std::move(*row));
  // A row whose id is not a whole number still becomes the user, but nothing is learned from it
  // and require_user turns it away.
  if (auto id = whole_number(ctx.user->value("id", Json()))) {
    set_last_user_id(*id);
    if (app) app->parts.get<SessionAccounts>().learn(digest, *id, now_seconds());
  }
  return ctx;
}

Result<void> open_session(Connection& conn, App* app, std::string_view token, std::optional<std::int64_t> user_id) {
  const std::string digest = token_digest(token);
  // The new row goes in before the trimming, so it counts towards the bound and the account ends
  // up with at most kSessionsPerAccount sessions.
  CRM_TRY(execute_sql(conn, kNewSession, {digest, user_id, now_iso()}));
  if (user_id) CRM_TRY(end_least_used_sessions(conn, app ? &app->parts.get<SessionAccounts>() : nullptr, *user_id));
  // Learned after both statements have succeeded, so a failed sign-in leaves no entry. No time of
  // use is given; until the session is looked up, its created_at ranks it.
  if (app && user_id) app->parts.get<SessionAccounts>().learn(digest, *user_id);
  return {};
}

void SessionAccounts::learn(const std::string& digest, std::int64_t user_id, std::optional<std::int64_t> used) {
  MutexLock hold(m_mutex);
  if (const auto it = m_accounts.find(digest); it != m_accounts.end()) {
    it->second.user_id = user_id;
    // A time of use moves forward only: with 50 kept, 40 changes nothing and 60 replaces it. A
    // call without a time leaves the kept one alone.
    if (used) it->second.used = std::max(it->second.used.value_or(*used), *used);
    return;
  }
  // A full map is emptied whole, which bounds its memory. What is lost is the last uses: until
  // sessions are seen again they rank by creation time. Known digests return above, so an update
  // does not trigger this.
  if (m_accounts.size() >= kMaxKept) m_accounts.clear();
  m_accounts.emplace(digest, Known{user_id, used});
}

// Gives back a copy made under the lock, so account_of and last_use can read it after the lock is
// released.
std::optional<SessionAccounts::Known> SessionAccounts::known(const std::string& digest) const {
  MutexLock hold(m_mutex);
  const auto it = m_accounts.find(digest);
  if (it == m_accounts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> SessionAccounts::account_of(const std::string& digest) const {
  const auto found = known(digest);
  return found ? std::optional(found->user_id) : std::nullopt;
}

// Empty both for a digest not known and for one learned without a time of use; sessions_by_use
// treats the two alike.
std::optional<std::int64_t> SessionAccounts::last_use(const std::string& digest) const {
  const auto found = known(digest);
  return found ? found->used : std::nullopt;
}

Result<std::int64_t> require_user(const OpContext& ctx) {
  if (!ctx.user) return sign_in_first();
  auto id = whole_number(ctx.user->value("id", Json()));
  if (!id) return sign_in_first();
  return *id;
}

Result<void> require_admin(const OpContext& ctx) {
  // Checked first so that a caller who is not signed in gets unauthorized, and forbidden is left
  // for a signed-in account without the role.
  CRM_TRY(require_user(ctx));
  if (!is_admin(ctx)) return app_error(ErrorCode::forbidden, "Only the centre's leadership can do this.");
  return {};
}

bool is_admin(const OpContext& ctx) {
  if (!ctx.user) return false;
  const auto role = ctx.user->find("role");
  // The match is exact: a role that is absent, null, not a string or written "Admin" counts as not
  // an admin.
  return role != ctx.user->end() && role->is_string() && role->get<std::string>() == "admin";
}

}  // namespace db
