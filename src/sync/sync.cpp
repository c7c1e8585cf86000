#include "sync/sync.hpp"

namespace crm_sync {

db::Result<void> install(db::Connection& conn) {
  (void)conn;
  return {};
}

bool is_linked(db::Connection& conn) {
  auto active = db::query_value(conn, "SELECT active FROM sync_control WHERE id = 1");
  return active.ok() && active.value().is_number_integer() && active.value().get<std::int64_t>() == 1;
}

void spawn_sync_worker(std::shared_ptr<db::App> app) { (void)app; }

void refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args) {
  (void)app;
  (void)args;
}

}  // namespace crm_sync
