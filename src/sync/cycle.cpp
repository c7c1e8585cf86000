// The sync status the interface reads, and the cycle as far as this build
// goes: the session check that brings the centre's features and desk flag.
// Pushing and pulling records join the cycle here.
#include <iostream>

#include "db/clock.hpp"
#include "db/settings.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

constexpr auto kSessionCheckEvery = std::chrono::seconds(300);
constexpr std::string_view kOfflineSentence = "The centre cannot be reached. Changes wait here until it can.";
constexpr std::string_view kNoDeskSentence = "Your centre does not have the desk service yet.";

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

db::Result<void> store_features(db::App& app, const Json& features) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  return db::save_setting(**conn, "centre_features", features);
}

enum class Outcome { done, offline };

// Asks the centre for the desk session with a background key.
db::Result<Outcome> check_session(db::App& app) {
  const auto reply = centre::request_as(app, std::nullopt, "GET", "/desk/session/", {}, std::nullopt);
  if (!reply) return Outcome::offline;
  if (reply->status == 401)
    return db::app_error(db::ErrorCode::unauthorized, "Your session with the centre has ended. Sign in again.");
  const bool success = reply->status >= 200 && reply->status <= 299;
  if (!success && reply->status != 404) return centre::status_error(*reply);
  const Json features = reply->data.is_object() ? reply->data.value("features", Json()) : Json();
  CRM_TRY(store_features(app, success && features.is_object() ? features : centre::default_features()));
  change_status([&](SyncStatus& status) {
    status.desk = success;
    status.session_checked_at = Clock::now();
  });
  return Outcome::done;
}

void finish_cycle(const db::Result<Outcome>& outcome) {
  change_status([&](SyncStatus& status) {
    status.last_cycle_at = Clock::now();
    if (!outcome.ok()) {
      status.state = "error";
      const std::string text = outcome.error().message();
      status.message = text;
      return;
    }
    if (outcome.value() == Outcome::offline) {
      status.state = "offline";
      status.message = std::string(kOfflineSentence);
      if (!status.offline_at) status.offline_at = Clock::now();
      return;
    }
    status.state = "idle";
    status.message = status.desk == false ? std::optional<std::string>(kNoDeskSentence) : std::nullopt;
    status.last_success_at = db::now_iso();
    status.offline_at.reset();
  });
}

}  // namespace

db::Guarded<SyncStatus>& sync_status() {
  static db::Guarded<SyncStatus> status;
  return status;
}

std::atomic<bool>& sync_now_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::mutex& cycle_lock() {
  static std::mutex lock;
  return lock;
}

db::Result<void> run_sync_cycle(db::App& app) {
  std::lock_guard cycle(cycle_lock());
  change_status([](SyncStatus& status) { status.state = "syncing"; });
  db::Result<Outcome> outcome = Outcome::done;
  if (session_check_due()) outcome = check_session(app);
  finish_cycle(outcome);
  if (!outcome.ok()) return outcome.error();
  if (outcome.value() == Outcome::offline)
    return db::app_error(db::ErrorCode::offline, "The centre cannot be reached.");
  return {};
}

}  // namespace crm_sync
