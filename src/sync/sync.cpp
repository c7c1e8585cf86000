#include "sync/sync.hpp"

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "sync/internal.hpp"

namespace crm_sync {

db::Result<void> install(db::Connection& conn) { return {}; }

// What the sync thread starts from: the desk flag and the interface language
// the workspace last knew. The thread's loop joins with the sync cycle.
void spawn_sync_worker(std::shared_ptr<db::App> app) {
  auto conn = app->db.lock();
  if (conn.poisoned()) return;
  if (const auto desk = db::stored_setting(**conn, "centre_desk"); desk && desk->is_boolean()) {
    auto status = sync_status().lock();
    if (!status.poisoned()) status->desk = desk->get<bool>();
  }
  if (const auto language = db::stored_setting(**conn, "ui_language"); language && language->is_string())
    centre::set_accept_language(language->get<std::string>());
}

void refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args) {}

}  // namespace crm_sync
