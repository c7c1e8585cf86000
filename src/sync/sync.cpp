#include "sync/sync.hpp"

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "sync/internal.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kForgetKey = "DELETE FROM centre_keys WHERE user_id = ?1";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";

// The people whose key the centre refused are signed out here too, so that
// they sign in again and bring a fresh key. A failing delete is tried again
// only when the centre refuses that person's next key.
void end_dropped_sessions(db::App& app) {
  const auto ended = centre::take_ended_sessions(app);
  if (ended.empty()) return;
  auto conn = app.db.lock();
  if (conn.poisoned()) return;
  for (const std::int64_t user_id : ended) {
    (void)db::execute_sql(**conn, kForgetKey, {user_id});
    (void)db::execute_sql(**conn, kEndSessions, {user_id});
  }
}

// Once a second. The pushes and pulls of the cycle join this loop.
void run_sync_worker(const std::shared_ptr<db::App>& app) {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (centre::workspace_mode(*app) == "centre") end_dropped_sessions(*app);
  }
}

}  // namespace

db::Result<void> install(db::Connection& conn) { return {}; }

void spawn_sync_worker(std::shared_ptr<db::App> app) {
  {
    auto conn = app->db.lock();
    if (conn.poisoned()) return;
    if (const auto desk = db::stored_setting(**conn, "centre_desk"); desk && desk->is_boolean()) {
      auto status = sync_status().lock();
      if (!status.poisoned()) status->desk = desk->get<bool>();
    }
    if (const auto language = db::stored_setting(**conn, "ui_language"); language && language->is_string())
      centre::set_accept_language(language->get<std::string>());
  }
  try {
    std::thread([app] {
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

void refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args) {}

}  // namespace crm_sync
