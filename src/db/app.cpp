#include <filesystem>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace db {
AppError poisoned_lock() { return app_error(ErrorCode::error, "poisoned lock: another task failed inside"); }

Result<std::unique_ptr<Connection>> open_reader(const App& app) {
  auto conn = CRM_TRY(open_read_only((std::filesystem::path(app.folder) / "crm.db").string()));
  CRM_TRY(set_busy_timeout(*conn, 5000));
  return conn;
}

}  // namespace db
