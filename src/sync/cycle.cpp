// The sync status the interface reads, and one sync cycle: the session check
// that brings the centre's features and desk flag, the push, the recordings,
// the pull, the library seeding, and the state the cycle ends in.
#include <iostream>

#include "db/clock.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/pull.hpp"

namespace crm_sync {
namespace {

constexpr auto kSessionCheckEvery = std::chrono::seconds(300);
constexpr std::string_view kOfflineSentence =
    "The centre cannot be reached. Your work is kept here and goes when the connection is back.";
constexpr std::string_view kNoDeskSentence =
    "This centre's server does not have the Corvantis CRM service yet: leads, stages and follow-ups are shared, "
    "while calls, scripts, messages and LumoAI stay on this device until it is added.";
constexpr std::string_view kLibrarySeeded =
    "SELECT COUNT(*) FROM desk_cache WHERE kind = 'setting' AND key = 'library_seeded'";
// A change the centre refused and that waits for its retry, or a recording
// it has not taken yet: until they are through the desk has not synced.
// Changes that wait for their author to sign in are told apart by notices.
constexpr std::string_view kRefusedAndWaiting = R"sql(
  SELECT last_error AS error FROM sync_outbox
  WHERE last_error IS NOT NULL AND last_error NOT LIKE 'forbidden:%'
  UNION ALL
  SELECT error FROM recordings WHERE status = 'local' AND error IS NOT NULL
  LIMIT 1)sql";
constexpr std::string_view kAdminWithKey = R"sql(
  SELECT COUNT(*) FROM users u JOIN centre_keys k ON k.user_id = u.id WHERE u.id = ?1 AND u.role = 'admin')sql";

constexpr auto kFirstBackOff = std::chrono::seconds(20);
constexpr auto kLongestBackOff = std::chrono::minutes(10);

// What the cycle that runs on this thread met so far.
struct CycleNotes {
  std::optional<std::string> trouble;  // the first thing that did not come in or go out
  int requests = 0;                    // sent to the centre
  bool wrong_answers = false;          // the centre answered what its paths never return
  bool list_goes_on = false;           // a long list was cut with more of it to read
};

thread_local CycleNotes* t_cycle = nullptr;

template <class Change>
void change_status(Change change) {
  auto status = sync_status().lock();
  if (!status.poisoned()) change(*status);
}

bool session_check_due() {
  auto status = sync_status().lock();
  if (status.poisoned()) return false;
  return !status->session_checked_at || Clock::now() - *status->session_checked_at >= kSessionCheckEvery;
}

// Whether the desk-only steps may run: only a centre known to lack the desk
// service stops them.
bool desk_not_missing() {
  auto status = sync_status().lock();
  return status.poisoned() || status->desk != false;
}

db::Result<void> store_session_answer(db::App& app, const Json& features, bool desk) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(db::save_setting(**conn, "centre_features", features));
  CRM_TRY(db::save_setting(**conn, "centre_desk", desk));
  return {};
}

// Asks the centre for the desk session: its features and whether it has the
// desk service. Another status saves nothing and the cycle goes on.
SyncResult<void> check_session(db::App& app) {
  const auto reply = SYNC_TRY(centre_get(app, "/desk/session/"));
  std::optional<bool> desk;
  if (reply.status >= 200 && reply.status <= 299) {
    const Json features = reply.data.is_object() ? reply.data.value("features", Json()) : Json();
    CRM_TRY(store_session_answer(app, features, true));
    desk = true;
  } else if (reply.status == 404) {
    CRM_TRY(store_session_answer(app, centre::default_features(), false));
    desk = false;
  } else {
    note_refused_read(reply);  // an account that lost its permission has not synced
  }
  change_status([&](SyncStatus& status) {
    status.session_checked_at = Clock::now();
    if (desk) status.desk = *desk;
  });
  return {};
}

// The default library goes to the centre once, on behalf of an administrator
// who holds a centre key and made the latest request.
SyncResult<void> seed_library_once(db::App& app) {
  const std::int64_t person = db::last_user_id();
  {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    if (CRM_TRY(db::query_i64(**conn, kLibrarySeeded)) > 0) return {};
    if (CRM_TRY(db::query_i64(**conn, kAdminWithKey, {person})) == 0) return {};
  }
  return seed_library(app, person);
}

// The sentence of a kept error: its text without the code in front.
std::string sentence_of(std::string_view error) {
  const std::size_t colon = error.find(": ");
  const bool coded = colon != std::string_view::npos &&
                     error.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
  return std::string(coded ? error.substr(colon + 2) : error);
}

SyncResult<void> note_changes_still_refused(db::App& app) {
  const Json waiting =
      CRM_TRY(with_database(app, [](db::Connection& conn) { return db::query_value(conn, kRefusedAndWaiting); }));
  if (waiting.is_string()) note_cycle_trouble(sentence_of(waiting.get<std::string>()));
  return {};
}

SyncResult<void> run_steps(db::App& app) {
  if (session_check_due()) SYNC_TRY(check_session(app));
  SYNC_TRY(push_outbox(app));
  if (desk_not_missing()) SYNC_TRY(upload_recordings(app));
  SYNC_TRY(pull_centre_capped(app, cycle_page_caps()));
  if (desk_not_missing()) SYNC_TRY(seed_library_once(app));
  return note_changes_still_refused(app);
}

// A centre that answers nonsense is asked less often each cycle it does.
void back_off(SyncStatus& status, bool wrong_answers) {
  if (!wrong_answers) {
    status.back_offs = 0;
    status.backed_off_until.reset();
    return;
  }
  const Clock::duration wait =
      std::min<Clock::duration>(kFirstBackOff * (1 << std::min(status.back_offs, 6)), kLongestBackOff);
  ++status.back_offs;
  status.backed_off_until = Clock::now() + wait;
}

void finish_cycle(const SyncResult<void>& outcome, const CycleNotes& notes) {
  const std::optional<std::string>& trouble = notes.trouble;
  change_status([&](SyncStatus& status) {
    status.last_cycle_at = Clock::now();
    back_off(status, notes.wrong_answers);
    if (outcome.ok() && trouble) {
      // Something did not come in or go out: the last clean cycle stays the last.
      status.state = "error";
      status.message = *trouble;
      status.offline_at.reset();
    } else if (outcome.ok() && notes.list_goes_on) {
      // The rest of a long list comes with the next cycle, which starts at once.
      status.state = "syncing";
      status.message.reset();
      status.offline_at.reset();
      sync_now_flag() = true;
    } else if (outcome.ok()) {
      status.state = "idle";
      status.message = status.desk == false ? std::optional<std::string>(kNoDeskSentence) : std::nullopt;
      status.last_success_at = db::now_iso();
      status.offline_at.reset();
    } else if (outcome.error().is_offline()) {
      status.state = "offline";
      status.message = std::string(kOfflineSentence);
      status.offline_at = Clock::now();
    } else {
      status.state = "error";
      status.message = outcome.error().failure().message();
    }
  });
}

}  // namespace

db::Guarded<SyncStatus>& sync_status() {
  static db::Guarded<SyncStatus> status;
  return status;
}

PullPageCaps& cycle_page_caps() {
  static PullPageCaps caps;
  return caps;
}

std::atomic<bool>& sync_now_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::mutex& cycle_lock() {
  static std::mutex lock;
  return lock;
}

void note_cycle_trouble(std::string text) {
  if (t_cycle && !t_cycle->trouble) t_cycle->trouble = std::move(text);
}

std::string note_wrong_answer(std::string_view path) {
  std::string sentence = "The centre's answer to " + std::string(path) +
                         " is not what it gives there (a network's sign-in page or a proxy may stand in between): "
                         "the desk asks again in a while.";
  if (t_cycle) t_cycle->wrong_answers = true;
  note_cycle_trouble(sentence);
  return sentence;
}

void note_list_without_end(std::string_view path, int pages) {
  if (t_cycle) t_cycle->wrong_answers = true;
  note_cycle_trouble("The centre's list " + std::string(path) + " did not end after " + std::to_string(pages) +
                     " pages: the rest comes with the next syncs.");
}

void note_list_goes_on() {
  if (t_cycle) t_cycle->list_goes_on = true;
}

bool take_cycle_request() {
  if (!t_cycle) return true;
  if (t_cycle->requests >= kCycleRequests) return false;
  ++t_cycle->requests;
  return true;
}

int cycle_requests_left() { return t_cycle ? kCycleRequests - t_cycle->requests : kCycleRequests; }

std::string cycle_failure_text(const db::AppError& failure) {
  return failure.code() == db::ErrorCode::offline ? std::string("offline") : failure.text();
}

db::Result<void> run_sync_cycle(db::App& app, SyncStatus* ended) {
  // Also run by the link's call before it answers: its holds are the sync's.
  const db::HoldingOperation holding(kSyncHolds);
  std::lock_guard cycle(cycle_lock());
  change_status([](SyncStatus& status) { status.state = "syncing"; });
  CycleNotes notes;
  t_cycle = &notes;
  const SyncResult<void> outcome = run_steps(app);
  t_cycle = nullptr;
  finish_cycle(outcome, notes);
  const std::optional<std::string>& trouble = notes.trouble;
  if (ended) {
    // Read before the cycle lock goes: a cycle waiting for it starts "syncing" at once.
    auto status = sync_status().lock();
    if (!status.poisoned()) *ended = *status;
  }
  if (outcome.ok() && trouble) return db::app_error(db::ErrorCode::error, *trouble);
  if (outcome.ok()) return {};
  if (outcome.error().is_offline()) return db::app_error(db::ErrorCode::offline, "The centre cannot be reached.");
  return outcome.error().failure();
}

}  // namespace crm_sync
