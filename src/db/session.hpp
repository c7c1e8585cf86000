// Sessions and roles: the user behind a token, and the checks an operation
// makes before it acts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include "db/connection.hpp"
#include "db/thread_safety.hpp"

namespace db {

struct App;

class BesideReaders;

// What the caller does with an operation's reply. A reply that is only written
// out (the bridge, the window) may carry members already written as JSON text
// (written_json in rows.hpp), which spares a large list from being built as
// values first; a reply that is read gets plain values.
enum class ReplyUse { read, written_out };

struct OpContext {
  std::optional<Json> user;  // the users row without password_hash
  Connection& conn;
  App* app;
  // Set when `conn` is a reader pinned to one moment of the workspace and the
  // database lock is not held: the readers for reads beside it.
  BesideReaders* beside = nullptr;
  ReplyUse reply_use = ReplyUse::read;
};

// An operation a domain runs on a road of its own, not through its dispatcher
// under the router's lock: its name and the one entry that runs it, which the
// router calls (its table, in lib/router.cpp, says how the lock is held around
// it) and tests call the same way. Exactly one of the two entries is set.
struct OwnRoad {
  // Checks the caller's session itself, without the lock held, and takes the
  // lock only around its own database steps. `client` names where the call
  // came from (caller()).
  using BeforeLock = Result<Json> (*)(App& app, const Json& args, const std::optional<std::string>& token,
                                      std::string_view client);
  // Runs once the router has checked the caller's session, for the signed-in
  // `person`, without the lock: it takes it a slice at a time, or not at all.
  using SignedIn = Result<Json> (*)(App& app, std::optional<std::int64_t> person, const Json& args);

  std::string_view name;
  BeforeLock before_lock = nullptr;
  SignedIn signed_in = nullptr;
};

// The entry of `op` in `roads`; none when no entry names it.
constexpr const OwnRoad* find_own_road(std::span<const OwnRoad> roads, std::string_view op) {
  for (const OwnRoad& road : roads)
    if (road.name == op) return &road;
  return nullptr;
}

// The user behind a session token (none for none, empty or unknown tokens,
// and for inactive users). Errors: the statement's error text.
Result<OpContext> session_user(Connection& conn, App* app, const std::optional<std::string>& token);
// "unauthorized: Sign in to continue.": the refusal of every operation that needs a signed-in user.
AppError sign_in_first();
// The signed-in user's id; sign_in_first() without a user carrying a whole-number id.
Result<std::int64_t> require_user(const OpContext& ctx);
Result<void> require_admin(const OpContext& ctx);
bool is_admin(const OpContext& ctx);
Json without_password(Json value);
// The id of the last user found by a session lookup or centre sign-in; 0 at start.
std::int64_t last_user_id();
void set_last_user_id(std::int64_t id);
// Where the calls of this thread come from while a CallerScope lives: the
// bridge names itself; otherwise "window", the program's own window.
std::string_view caller();
class CallerScope {
 public:
  explicit CallerScope(std::string_view client);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  std::string_view m_before;
};
// Sessions are stored by the SHA-256 of their token, so a copy of crm.db holds no usable token.
std::string token_digest(std::string_view token);

// The most sessions one account keeps. A person signs in from a few windows,
// browsers and devices, never dozens; a program signing one account in over
// and over would otherwise keep every session it made, each a caller of its
// own for the bridge.
inline constexpr std::int64_t kSessionsPerAccount = 40;

// Stores a new session of `user_id` under `token` (as its digest) and ends
// that account's least recently used sessions past kSessionsPerAccount
// (SessionAccounts::last_use; a session not used since the engine started
// counts as used when it was made), whose tokens are then refused as any ended session's. With the database lock held;
// `app` (when given) learns the session's account (SessionAccounts). Errors: the statements' error text; on one the
// caller hands out no token.
Result<void> open_session(Connection& conn, App* app, std::string_view token, std::optional<std::int64_t> user_id);

// Which account a session token (by its digest) belongs to, as far as the
// engine has seen: learned when a session is opened and whenever a lookup
// finds one. The bridge reads it, without the database, to let one person's
// many sessions take their turns as one caller. Only a hint for turns: a
// session ended since may still name its account, which changes no answer.
//
// It also keeps when each session was last used, noted by every lookup that
// finds it (`used`), in memory only, so that a window's poll every two
// seconds writes nothing to the workspace: a session not seen since the
// engine started is as old as the moment it was made, and one in use shows
// itself with its window's next poll.
//
// Past kMaxKept entries it starts over and learns again. Kept with the App
// (App::parts); safe from any thread.
class SessionAccounts {
 public:
  static constexpr std::size_t kMaxKept = 4096;

  void learn(const std::string& digest, std::int64_t user_id, std::optional<std::int64_t> used = std::nullopt);
  std::optional<std::int64_t> account_of(const std::string& digest) const;
  // The latest moment (Unix seconds) a lookup found the session; none when unseen.
  std::optional<std::int64_t> last_use(const std::string& digest) const;

 private:
  struct Known {
    std::int64_t user_id = 0;
    std::optional<std::int64_t> used;
  };
  std::optional<Known> known(const std::string& digest) const;

  mutable Mutex m_mutex;
  std::unordered_map<std::string, Known> m_accounts CRM_GUARDED_BY(m_mutex);
};

}  // namespace db
