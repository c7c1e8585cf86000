#include <mutex>

#include "db/db.hpp"

namespace db {
namespace {

std::mutex g_shared_mutex;
std::shared_ptr<App> g_shared_app;

}  // namespace

void set_shared_app(std::shared_ptr<App> app) {
  std::lock_guard hold(g_shared_mutex);
  if (!g_shared_app) g_shared_app = std::move(app);
}

std::shared_ptr<App> shared_app() {
  std::lock_guard hold(g_shared_mutex);
  return g_shared_app;
}

}  // namespace db
