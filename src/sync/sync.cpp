#include "sync/sync.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"

namespace crm_sync {

db::Result<void> install(db::Connection& conn) { return {}; }

void spawn_sync_worker(std::shared_ptr<db::App> app) {}

void refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args) {}

}  // namespace crm_sync
