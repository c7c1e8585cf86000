#include "sync/sync.hpp"
#include "sync/locked.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "db/thread.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kForgetKey = "DELETE FROM centre_keys WHERE user_id = ?1";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";

constexpr auto kCycleEvery = std::chrono::seconds(10);
constexpr std::string_view kSignInSentence = "Sign in to bring your centre's changes in.";

}  // namespace

// The people whose key the centre refused are signed out here too, so that
// they sign in again and bring a fresh key. A failing delete is tried again
// only when the centre refuses that person's next key.
void end_dropped_sessions(db::App& app) {
  const auto ended = centre::take_ended_sessions(app);
  if (ended.empty()) return;
  auto conn = lock_database(app);
  if (conn.poisoned()) return;
  for (const std::int64_t user_id : ended) {
    (void)db::execute_sql(**conn, kForgetKey, {user_id});
    (void)db::execute_sql(**conn, kEndSessions, {user_id});
  }
}

namespace {

bool cycle_due() {
  if (sync_now_flag().exchange(false)) return true;
  auto status = sync_status().lock();
  if (status.poisoned()) return false;
  const auto now = Clock::now();
  if (status->backed_off_until && now < *status->backed_off_until) return false;
  return !status->last_cycle_at || now - *status->last_cycle_at >= kCycleEvery;
}

void ask_for_a_sign_in() {
  auto status = sync_status().lock();
  if (status.poisoned()) return;
  status->state = "error";
  status->message = std::string(kSignInSentence);
}

}  // namespace

void answer_sign_in_ask() {
  auto status = sync_status().lock();
  if (status.poisoned() || status->state != "error" || status->message != kSignInSentence) return;
  status->state = "syncing";
  status->message.reset();
}

void sync_tick(db::App& app) {
  const db::HoldingOperation holding(kSyncHolds);
  if (centre::workspace_mode(app) != "centre") return;
  end_dropped_sessions(app);
  if (!centre::has_any_key(app)) return ask_for_a_sign_in();
  if (auto sent = send_queued_messages(app); !sent.ok())
    std::cerr << "[crm] messages: " << sent.error().printed() << std::endl;
  if (!cycle_due()) return;
  if (auto cycle = run_sync_cycle(app); !cycle.ok())
    std::cerr << "[crm] sync: \"" << cycle_failure_text(cycle.error()) << "\"" << std::endl;
}

namespace {

// A tick that threw left the status where the cycle was ("syncing") and ended
// the thread; now the interface shows the failure and the next cycle, after
// the usual pause, tries again.
void show_failed_tick(const std::string& what) {
  std::cerr << "[crm] sync: the tick failed: " << what << std::endl;
  auto status = sync_status().lock();
  if (status.poisoned()) return;
  status->state = "error";
  status->message = "The sync stopped on an unexpected failure (" + what + "). It tries again shortly.";
  status->last_cycle_at = Clock::now();
}

}  // namespace

void run_tick_surviving(db::App& app, const std::function<void(db::App&)>& tick) {
  try {
    tick(app);
  } catch (const std::exception& failure) {
    show_failed_tick(failure.what());
  } catch (...) {
    show_failed_tick("unknown failure");
  }
}

namespace {

// Wakes once a second; cycles are at least 10 s apart unless asked for.
void run_sync_worker(const std::shared_ptr<db::App>& app) {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // With no memory even to show a failed tick, the failure ends that tick alone.
    try {
      run_tick_surviving(*app, sync_tick);
    } catch (...) {
    }
  }
}

}  // namespace

void spawn_sync_worker(std::shared_ptr<db::App> app) {
  {
    const db::HoldingOperation holding(kSyncHolds);
    auto conn = lock_database(*app);
    if (conn.poisoned()) return;
    if (const auto desk = db::stored_setting(**conn, "centre_desk"); desk && desk->is_boolean()) {
      auto status = sync_status().lock();
      if (!status.poisoned()) status->desk = desk->get<bool>();
    }
    if (const auto language = db::stored_setting(**conn, "ui_language"); language && language->is_string())
      centre::set_accept_language(language->get<std::string>());
  }
  try {
    db::Thread([app] {
      try {
        run_sync_worker(app);
      } catch (const std::exception& failure) {
        std::cerr << "[crm] sync: the thread stopped: " << failure.what() << std::endl;
      }
    }).detach();
  } catch (const std::system_error&) {
    std::cerr << "failed to spawn thread" << std::endl;
    std::_Exit(101);
  }
}

}  // namespace crm_sync
