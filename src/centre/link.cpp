#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"

#include <mutex>

namespace centre {
namespace {

std::mutex g_language_mutex;
std::string g_accept_language;

}  // namespace

db::Result<void> load_link_state(db::App& app) {
  std::string mode;
  {
    auto conn = app.db.lock();
    if (auto stored = db::stored_setting(**conn, "workspace_mode"); stored && stored->is_string())
      mode = stored->get<std::string>();
  }
  auto link = app.link.lock();
  link->mode = std::move(mode);
  return {};
}

std::string workspace_mode(db::App& app) {
  auto link = app.link.lock();
  if (link.poisoned() || link->mode.empty()) return "new";
  return link->mode;
}

void set_mode(db::App& app, std::string mode) {
  auto link = app.link.lock();
  link->mode = std::move(mode);
}

void set_connection(db::App& app, db::Json connection) {
  auto link = app.link.lock();
  link->centre = std::move(connection);
  link->centre_keys = db::Json::object();
  link->ended_users = db::Json::array();
}

void set_accept_language(std::string language) {
  std::lock_guard hold(g_language_mutex);
  g_accept_language = std::move(language);
}

std::string accept_language() {
  std::lock_guard hold(g_language_mutex);
  return g_accept_language;
}

db::Json default_features() {
  return {{"ai", false},   {"sms", false},        {"email", false},
          {"push", false}, {"recordings", false}, {"transcription", false}};
}

db::Result<db::Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                     const std::optional<std::string>& token) {
  return db::unknown_operation(op);
}

bool is_linked(db::Connection& conn) {
  auto active = db::query_value(conn, "SELECT active FROM sync_control WHERE id = 1");
  return active.ok() && active.value().is_number_integer() && active.value().get<std::int64_t>() == 1;
}

}  // namespace centre
