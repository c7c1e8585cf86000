// The `centre.` operations: a small face of the link beside the workspace
// operations. They check the session under a short database lock and never
// ask the centre themselves.
#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/session.hpp"

namespace centre {
namespace {

db::Result<void> check_session(db::App& app, const std::optional<std::string>& token) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  const db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
  CRM_TRY(db::require_user(ctx));
  return {};
}

}  // namespace

Json centre_status(db::App& app) {
  const bool connected = is_signed_in(app);
  const auto linked = connection(app);
  const bool in_centre_mode = workspace_mode(app) == "centre";
  if (!linked || !in_centre_mode)
    return {{"connected", false},   {"url", nullptr},        {"username", nullptr}, {"centre_name", nullptr},
            {"user_name", nullptr}, {"checked_at", nullptr}, {"error", nullptr}};
  return {{"connected", connected},
          {"url", linked->origin},
          {"username", nullptr},
          {"centre_name", centre_display_name(*linked)},
          {"user_name", nullptr},
          {"checked_at", db::now_iso()},
          {"error", connected ? Json() : Json("Sign in again to reach the centre.")}};
}

db::Result<Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                 const std::optional<std::string>& token, WorkspaceOps& workspace) {
  CRM_TRY(check_session(*app, token));
  if (op == "centre.status") return centre_status(*app);
  if (op == "centre.connect") return db::invalid("Sign in with your centre from Settings → Corvantis centre.");
  if (op == "centre.disconnect") {
    CRM_TRY(workspace.unlink(app, token));
    return centre_status(*app);
  }
  if (op == "centre.import_leads") {
    CRM_TRY(workspace.sync_now(app, token));
    return Json{{"imported", 0}, {"skipped", 0}};
  }
  return db::unknown_operation(op);
}

}  // namespace centre
