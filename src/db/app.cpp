#include <filesystem>
#include <mutex>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace db {
namespace {

std::mutex g_shared_mutex;
std::shared_ptr<App> g_shared_app;

}  // namespace

void set_shared_app(std::shared_ptr<App> app) {
  std::lock_guard hold(g_shared_mutex);
  if (!g_shared_app) g_shared_app = std::move(app);
}

Result<std::unique_ptr<Connection>> open_reader(const App& app) {
  auto conn = CRM_TRY(open_read_only((std::filesystem::path(app.folder) / "crm.db").string()));
  CRM_TRY(set_busy_timeout(*conn, 5000));
  return conn;
}

std::shared_ptr<App> shared_app() {
  std::lock_guard hold(g_shared_mutex);
  return g_shared_app;
}

}  // namespace db
