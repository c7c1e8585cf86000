#include "centre/centre.hpp"

namespace centre {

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

db::Result<db::Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op,
                                     const db::Json& args, const std::optional<std::string>& token) {
  (void)app;
  (void)args;
  (void)token;
  return db::unknown_operation(op);
}

}  // namespace centre
