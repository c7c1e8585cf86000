// The centre link: the workspace mode, the linked centre, the HTTP client that
// talks to it, and the sign-in of its people.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace centre {

using db::Json;

// The linked centre: where its interface lives and what it said about itself
// when the workspace was linked.
struct CentreConnection {
  std::string origin;    // scheme, host and port when needed, no trailing slash
  std::string host;      // the host name as the address parser left it
  std::string base;      // origin + "/api/v1": every centre URL is base + path
  std::string slug;      // from the sign-in at link time; empty until then
  std::string name;      // likewise
  std::string timezone;  // likewise
};

// ---- Link state -------------------------------------------------------------
// Each accessor takes the link lock for its own duration only, copies or
// changes one thing and lets go. When a holder failed inside the lock, readers
// answer their "nothing" value and writers change nothing.

// The link state lives with the App (`centre/link.hpp`), in memory only.
// Fills the App's link state from the stored settings and `centre_keys`.
// Called once at start-up, before other threads exist. Errors: the poisoned
// lock, or the statement's error text.
db::Result<void> load_link_state(db::App& app);
// True only when row 1 of sync_control is active: the workspace is linked to a centre.
bool is_linked(db::Connection& conn);
// `new`, `sample` or `centre`; `new` when no mode is held or the lock is poisoned.
std::string workspace_mode(db::App& app);
// Changes the mode held in the link state; callers write the setting
// `workspace_mode` themselves, in the same database steps.
void set_mode(db::App& app, std::string mode);
// Replaces the linked centre. With none, every held key and ended session goes too.
void set_connection(db::App& app, std::optional<CentreConnection> connection);
std::optional<CentreConnection> connection(db::App& app);
// Mode "centre", a connection, and at least one key held.
bool is_signed_in(db::App& app);
bool has_any_key(db::App& app);
std::optional<std::string> key_of(db::App& app, std::int64_t user_id);
// Every (user id, key) pair; the keys stay held.
std::vector<std::pair<std::int64_t, std::string>> all_keys(db::App& app);
// Removes and returns the user's key.
std::optional<std::string> take_key(db::App& app, std::int64_t user_id);
enum class Role { agent, admin };
// Holds the user's key (replacing an earlier one) and takes the user off the
// list of ended sessions.
void remember_key(db::App& app, std::int64_t user_id, std::string key, Role role);
// The users whose key the centre refused since the last call; the list is emptied.
std::vector<std::int64_t> take_ended_sessions(db::App& app);
// The six feature switches of a centre that offers none of its optional services.
Json default_features();
// The stored form of a connection: its six members as JSON strings.
Json connection_json(const CentreConnection& connection);

// ---- The centre's address ---------------------------------------------------

// Turns a typed address into a connection with `origin`, `host` and `base`.
// Forgives a missing scheme, trailing slashes, a path and a sibling
// application's label. Errors: `invalid` with a sentence showing an example.
db::Result<CentreConnection> parse_centre_address(std::string_view typed);
// The centre's name, else its slug made readable, else its host.
std::string centre_display_name(const CentreConnection& connection);
// "bright-future_school" gives "Bright Future School".
std::string prettify_slug(std::string_view slug);
// The origin without its scheme (the host and port), for messages.
std::string host_label(const CentreConnection& connection);

// ---- The HTTP client --------------------------------------------------------

struct RequestOptions {
  std::optional<std::string> idempotency_key;  // absent: a fresh one for every method but GET and HEAD
  std::optional<std::string> if_match;
  std::optional<std::chrono::milliseconds> timeout;  // absent: request_timeout(), 25 s
};

// One answer of the centre, whatever its status.
struct CentreReply {
  std::string code;                 // the body's "code" when a string
  std::string message;              // the body's "message" when a string, not trimmed
  std::optional<std::string> etag;  // the ETag header when printable
  Json data;                        // the body's "data", else null
  Json pagination;                  // the body's "pagination", else null
  Json errors;                      // the body's "errors", else null
  std::uint16_t status = 0;
  // How the body could be read: whole (JSON, or nothing at all), begun as
  // JSON but not readable whole (nested too deep, cut short), not JSON at all
  // (an HTML page of a network's sign-in or of a proxy), or larger than the
  // client reads (then nothing of it is kept).
  enum class Body { read, unreadable, foreign, oversized };
  Body body = Body::read;
  std::optional<std::int64_t> date;  // the Date header in Unix seconds, when it reads as an HTTP date
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The language every later request asks for ("uz", "ru" or "en"); "en" is
// sent while none or an empty one is stored.
void set_accept_language(std::string language);
std::string accept_language();

// The most bytes of one answer the client reads (80 MiB, far above any answer
// the centre gives); a larger answer is marked oversized and nothing of it is
// kept. Tests lower it so that an answer past it stays small. Any thread.
inline constexpr std::size_t kAnswerLimit = 80u << 20;
std::size_t answer_limit();
void set_answer_limit(std::size_t bytes);

// How long the client waits for a request's answer when the request names no
// time-out of its own (RequestOptions::timeout): kRequestTimeout. A seam for
// tests, which shorten it so that a centre that answers late costs them a
// few seconds rather than the desk's 25; a request made after the change
// waits the new time. Any thread.
inline constexpr std::chrono::milliseconds kRequestTimeout{25'000};
std::chrono::milliseconds request_timeout();
void set_request_timeout_for_tests(std::chrono::milliseconds timeout);

// The engine's stop: from now on no request leaves for a centre, and those
// on the wire are given up within about a second; each answers none, as from
// a centre that cannot be reached, so a kept Idempotency-Key stays kept for
// the next start. For the rest of the process. Any thread.
void stop_requests();

// While one lives, requests are held back as after stop_requests(); they go
// again once every pause has ended. For leaving a centre without waiting for
// its answers (an unlink). Any thread.
class RequestPause {
 public:
  RequestPause();
  ~RequestPause();
  RequestPause(const RequestPause&) = delete;
  RequestPause& operator=(const RequestPause&) = delete;
};

// One request to `base` + `path` on the calling thread. `key` empty: no
// Authorization. Answers none when the centre cannot be reached, the request
// cannot be made or the method is not a method; any HTTP status is a reply.
// Safe to call from any thread; connections are kept per base.
std::optional<CentreReply> run_request(const CentreConnection& connection, std::string_view key,
                                       std::string_view method, std::string_view path, const QueryPairs& query,
                                       const std::optional<Json>& body, const RequestOptions& options = {});
// Reads one HTTP answer into a reply: a body that is not JSON counts as null
// and is marked unreadable, or foreign when it does not even begin as JSON.
CentreReply parse_envelope(int status, const std::optional<std::string>& etag, std::string_view body);
// A fresh random UUID (version 4), lower case and hyphenated.
db::Result<std::string> random_uuid();

// ---- Errors and the generic call --------------------------------------------

// The error text of a reply that is not a success (a 2xx gets the last row's text).
db::AppError status_error(const CentreReply& reply);
// One request to the linked centre on behalf of `person` (none: background
// work, see pick_key). Answers the reply's data, a list as {items, pagination},
// or the error text of a refusal or of a centre that cannot be reached.
// Must not be called with the database lock held.
db::Result<Json> call_centre(db::App& app, std::optional<std::int64_t> person, std::string_view method,
                             std::string_view path, const QueryPairs& query, const std::optional<Json>& body);

// ---- Requests as a person -----------------------------------------------------

// The stand-in reply for a request nobody's key can carry: status 401, code
// "no_session". Nothing is sent when it is used.
CentreReply no_session_reply();
struct PickedKey {
  std::int64_t user_id;
  std::string key;
};
// A given person's own key, or none: a person's request never borrows
// another's key. No person (background work): an admin's key, preferring the
// latest signed-in user, else the latest user's key, else the highest id's.
std::optional<PickedKey> pick_key(db::App& app, std::optional<std::int64_t> person);
// One request to the linked centre with the picked key. A 401 drops that key
// (unless the person has signed in again meanwhile) and lists the person's
// session as ended. Must not be called with the database lock held.
std::optional<CentreReply> request_as(db::App& app, std::optional<std::int64_t> person, std::string_view method,
                                      std::string_view path, const QueryPairs& query, const std::optional<Json>& body,
                                      const RequestOptions& options = {});
// A multipart POST of `fields` and the file at `file_path` (as part "file"),
// with a 120 s time-out and `idempotency_key` (empty: a fresh one). The file
// is opened once without following a symbolic link and sent from that
// descriptor. None when it is not a regular file that opens, or the centre
// cannot be reached. A 401 answer
// keeps the key.
std::optional<CentreReply> upload_file(db::App& app, std::optional<std::int64_t> person, std::string_view path,
                                       const QueryPairs& fields, const std::string& file_path,
                                       std::string_view idempotency_key = {});

// ---- Sign-in ---------------------------------------------------------------------

// A person signed in at the centre: their fresh key and what the desk keeps
// about them and the centre. `user` holds principal_kind, principal_id,
// username, full_name, phone, email, role ("admin" or "agent"), title,
// branch_ids, branch_name and messaging_user_id; `centre` holds slug, name and
// timezone.
struct CentreSignIn {
  std::string key;
  Json user;
  Json centre;
  Json features;
  bool desk = false;              // the centre has the desk service
  bool password_changed = false;  // a one-time password was replaced by the new one
};

// Signs a person in at the centre: role login, the one-time password change
// when the centre asks for one and `new_password` is given, desk session and
// users/me. A refusal after a key was handed out signs that key out again.
// Errors: the sign-in's sentences; "offline: …" when the centre cannot be
// reached or failed; `password_change` / `password_weak` for the new-password step.
// Reads and writes nothing local; call it with no lock held.
db::Result<CentreSignIn> sign_in_centre(const CentreConnection& connection, std::string_view username,
                                        std::string_view password, const std::optional<std::string>& new_password);
// Ends one centre session (POST /auth/logout/, 5 s); the outcome is dropped.
void sign_out_key(const CentreConnection& connection, const std::string& key);
// As sign_out_key for each key, one after another on a thread of its own, so
// that the caller does not wait for a slow centre (on the caller's thread
// when no thread can be started).
void sign_out_keys_beside(const CentreConnection& connection, std::vector<std::string> keys);
// Whether the list grants "area:action": the exact text, "area:*" or "*:*".
bool has_permission(const std::vector<std::string>& permissions, std::string_view wanted);
// The trimmed text of `value` when it is a non-blank string, else `fallback` trimmed.
std::string json_text_or(const Json& value, std::string_view fallback);

// ---- Operations -------------------------------------------------------------

// The workspace operations that `centre.disconnect` and `centre.import_leads`
// stand for. They live in the sync domain, above this one; lib hands them in.
// Each is called WITHOUT the database lock, checks the caller's session itself
// and fails with the workspace operation's error texts.
struct WorkspaceOps {
  virtual ~WorkspaceOps() = default;
  // Unlinks the workspace from its centre, as `workspace.unlink` does.
  virtual db::Result<void> unlink(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) = 0;
  // Runs a sync cycle now and waits for it, as `workspace.sync_now` does.
  virtual db::Result<void> sync_now(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) = 0;
};
// The seven-member centre status object; never asks the centre.
Json centre_status(db::App& app);
// `centre.` operations: called WITHOUT the database lock. Any role may call
// them; an unknown name still needs a session first.
db::Result<Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                 const std::optional<std::string>& token, WorkspaceOps& workspace);
// The names centre_link_ops knows.
std::vector<std::string_view> centre_link_op_names();

}  // namespace centre
