// What the sync domain's files share: the process-wide sync status, the
// cycle, the local accounts of the centre's people and the session check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/guarded.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

using db::Json;
using Clock = std::chrono::steady_clock;

struct SyncStatus {
  std::string state = "idle";  // idle, syncing, offline, error
  std::optional<std::string> message;
  std::optional<std::string> last_success_at;
  std::optional<bool> desk;  // whether the centre has the desk service; unknown at first
  std::optional<Clock::time_point> session_checked_at;
  std::optional<Clock::time_point> last_cycle_at;
  std::optional<Clock::time_point> offline_at;
  std::optional<Clock::time_point> stages_pulled_at;  // throttles of the pull
  std::optional<Clock::time_point> owners_pulled_at;
  // When each list ("leads", "followups") was last walked whole in this
  // process: a start walks them again.
  std::map<std::string, Clock::time_point, std::less<>> walked_whole_at;
  // After cycles that met a centre answering nonsense, the sync thread's
  // own cycles wait until then (a person's ask does not).
  std::optional<Clock::time_point> backed_off_until;
  int back_offs = 0;  // cycles in a row that met such answers
};

// Process-wide: one linked workspace per process.
db::Guarded<SyncStatus>& sync_status();
// Set to ask the sync thread for one more cycle.
std::atomic<bool>& sync_now_flag();
// Held by a cycle from its start to its end, so cycles never overlap.
std::mutex& cycle_lock();

// Keeps what went wrong in the cycle running on this thread without ending it
// (a centre that answered 5xx, an answer that could not be read, a step that
// failed while the others went on): the first text is kept, and the cycle
// then ends in `error` with it instead of saying it synced. Does nothing on a
// thread that runs no cycle.
void note_cycle_trouble(std::string text);
// The centre answered `path` with what that path never returns (a body of
// another shape, a page that is not JSON at all, a list without an end):
// noted as the cycle's trouble, and the next cycles of the sync thread wait
// longer (from 20 s, doubling up to 10 minutes) until one meets none.
// Answers the sentence, for a step that stops on it.
std::string note_wrong_answer(std::string_view path);
// A list walk cut short after `pages` pages while the centre still said more
// followed and its last pages brought nothing new: noted like a wrong answer.
void note_list_without_end(std::string_view path, int pages);
// A list walk cut short by its page cap while its pages still brought new
// records (the first pull of a big centre): nothing went wrong, and the sync
// thread runs the next cycle at once, which goes on where this one stopped.
void note_list_goes_on();
// Counts one request of the cycle running on this thread: false once the
// cycle has sent kCycleRequests (then nothing more is sent in it). Always
// true on a thread that runs no cycle.
inline constexpr int kCycleRequests = 800;
bool take_cycle_request();
// How many requests the running cycle may still send (kCycleRequests on a
// thread that runs no cycle).
int cycle_requests_left();
inline constexpr std::string_view kCycleRequestsSpent =
    "This sync asked the centre as many times as one sync may: the rest goes in the next one.";
// The text a failed cycle is written with: "offline" when the centre could not
// be reached, else the error text.
std::string cycle_failure_text(const db::AppError& failure);

// One cycle of the link: the session check when due (the centre's features
// and desk flag), the push, the recordings upload, the pull and the default
// library once. The failure text when it fails; the status tells the
// interface either way, and `ended`, when given, gets the status as this
// cycle left it. Call with no lock held.
db::Result<void> run_sync_cycle(db::App& app, SyncStatus* ended = nullptr);

// One tick of the sync thread: in centre mode, the sign-out of dropped
// sessions, then with a key held the messages pass and, when asked for or at
// least 10 s after the last one ended, a cycle; without a key, the status
// asks for a sign-in. Call with no lock held.
void sync_tick(db::App& app);
// Runs `tick` (the sync thread's: sync_tick) so that a throw never ends the
// thread: it is logged, and the status becomes `error` with its text until
// the next cycle, which waits the usual 10 s.
void run_tick_surviving(db::App& app, const std::function<void(db::App&)>& tick);
// Called when someone has just signed in with a centre key: a status that
// asks for a sign-in says a cycle is coming instead (the sign-in wakes one),
// so the interface never shows that ask to the person who answered it.
void answer_sign_in_ask();
// Signs out on this desk the people whose centre key the centre refused:
// their key and sessions go. Touches the database only when there are some.
void end_dropped_sessions(db::App& app);

// The time a lead refresh is given: `budget` from `start`, read on `now`
// (the steady clock; tests hand in a clock of their own, so that what the
// budget allows does not depend on how busy the machine is).
struct RefreshWindow {
  Clock::time_point start;
  Clock::duration budget;
  std::function<Clock::time_point()> now = &Clock::now;
};
// The refresh of one opened lead: its record with `options`, then its history
// and its follow-ups, each of their requests started only while the window
// leaves time for it and given no more than what is left, less a short
// reserve for the opening's answer; a 429 on the record pauses every refresh
// for 30 s. Call with no lock held.
SyncResult<void> refresh_lead(db::App& app, std::string_view centre_id, const centre::RequestOptions& options,
                              const RefreshWindow& window, std::int64_t lead_id);
// Forgets when each lead was last refreshed and the last 429, as in a fresh
// process (tests).
void forget_lead_refreshes();

// The signed-in user's id. Errors: "unauthorized: Sign in to continue.".
db::Result<std::int64_t> require_session_user(db::App& app, const std::optional<std::string>& token);
// Whether the user holds a centre key (none: false).
bool holds_centre_key(db::App& app, std::optional<std::int64_t> user_id);

// Appends the two statements (drop, create) of one outbox trigger to `batch`.
// `watched`: the UPDATE trigger's columns, empty for every column; `row_id`
// and `ext`: SQL over NEW or OLD; `extra_condition`: empty or " AND …";
// `author`: SQL of the change's author (NULL: the person acting, if any).
void install_trigger(std::string& batch, std::string_view table, std::string_view operation, std::string_view watched,
                     std::string_view row_id, std::string_view ext, int deleted, std::string_view extra_condition,
                     std::string_view author);
// Every outbox trigger, dropped and created again, as one batch of statements;
// with them the program connection's own temporary triggers that stamp the
// acting person (crm_acting_user()) on the rows its operations queue.
std::string outbox_trigger_batch();
// The outbox's tables (outbox_tables.cpp): made where missing, with the
// columns a workspace of an older build lacks.
db::Result<void> keep_outbox_tables(db::Connection& conn);

// Runs `work` in one IMMEDIATE transaction with sync_control.pulling = 1, so
// the outbox records nothing of it; a failure rolls it all back. Inside an
// open transaction no transaction statement is run: the pulling value is put
// back as it was, and the owner of the transaction decides what stays, even
// of failed writes. The caller holds the database lock.
db::Result<void> in_pull_transaction(db::Connection& conn, const std::function<db::Result<void>()>& work);
// A user name nobody holds (compared through lower()): the name trimmed and
// lower-cased, else with "-2", "-3", … appended.
db::Result<std::string> unique_username(db::Connection& conn, std::string_view name);
// The id of the row of `table` ("users", "leads", …) with that external id.
db::Result<std::optional<std::int64_t>> local_id_by_external(db::Connection& conn, std::string_view table,
                                                             std::string_view external_id);
// The settings a sign-in brings: features, desk flag, branch, centre name, time zone.
db::Result<void> store_centre_settings(db::Connection& conn, const centre::CentreSignIn& sign_in);

struct CentreUser {
  Json user;  // the users row without password_hash
  std::string token;
};
// After a successful sign-in at the centre: writes the person's local account,
// key, session and settings in one pull transaction, then holds the key.
db::Result<CentreUser> remember_centre_user(db::App& app, const centre::CentreSignIn& sign_in,
                                            const std::string& password);
// The local user of a principal named in the centre's data ({kind, id,
// display_name}); created inactive when first met. None for an unusable reference.
db::Result<std::optional<std::int64_t>> ensure_principal_user(db::Connection& conn, const Json& reference);

// The stage and source pushes of the push loop: the centre's stages and
// sources are objects of its CRM, each request settling the row by its reply.
RowOutcome push_stage(db::App& app, const OutboxRow& row, DeskBatch& batch);
RowOutcome push_source(db::App& app, const OutboxRow& row, DeskBatch& batch);
// Of the stage list ({id, external_id, position, server} in position order):
// (id, the `position` of its centre copy as it stands) of each stage whose
// external_id is text.
using KnownPositions = std::vector<std::pair<std::int64_t, Json>>;
KnownPositions known_stage_positions(const Json& stage_list);
// The greatest whole-number `position` among the copies of the whole list, or none.
std::optional<std::int64_t> highest_known_position(const Json& stage_list);
// Whether the known positions are anything but 10, 20, 30, … in order.
bool positions_differ(const KnownPositions& known);

// auth.login and auth.logout of a linked desk.
db::Result<Json> centre_login(const std::shared_ptr<db::App>& app, const Json& args);
db::Result<Json> centre_logout(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token);

}  // namespace crm_sync
