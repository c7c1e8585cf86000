// The `centre.` operations: a small face of the link beside the workspace
// operations. They check the session under a short database lock and never
// ask the centre themselves.
#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/session.hpp"

namespace centre {
namespace {

// Answers the link operations by name. centre_link_ops first has check_session require a user
// behind the token, then finds the operation in kLinkRoutes and runs its handler. Disconnecting
// and importing pass the token on to WorkspaceOps and hand back its error, while centre_status
// puts the status together from the link state in memory. The database lock of check_session ends
// when it returns, so no handler runs under it.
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
  // Every field but connected is null here, so the answer keeps its shape, and a connection held
  // outside centre mode does not show.
  if (!linked || !in_centre_mode)
    return {{"connected", false},   {"url", nullptr},        {"username", nullptr}, {"centre_name", nullptr},
            {"user_name", nullptr}, {"checked_at", nullptr}, {"error", nullptr}};
  // A link in centre mode without keys still shows its address and name, with connected false and
  // an error asking for a new sign-in. checked_at is the time of this call, not of an exchange
  // with the centre.
  return {{"connected", connected},
          {"url", linked->origin},
          {"username", nullptr},
          {"centre_name", centre_display_name(*linked)},
          {"user_name", nullptr},
          {"checked_at", db::now_iso()},
          {"error", connected ? Json() : Json("Sign in again to reach the centre.")}};
}

namespace {

db::Result<Json> status_op(const std::shared_ptr<db::App>& app, const std::optional<std::string>&, WorkspaceOps&) {
  return centre_status(*app);
}

db::Result<Json> connect_op(const std::shared_ptr<db::App>&, const std::optional<std::string>&, WorkspaceOps&) {
  return db::invalid("Sign in with your centre from Settings → Corvantis centre.");
}

db::Result<Json> disconnect_op(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token,
                               WorkspaceOps& workspace) {
  // A failed unlink returns its error at once; otherwise the status is read afterwards and shows
  // the state that unlink left.
  CRM_TRY(workspace.unlink(app, token));
  return centre_status(*app);
}

db::Result<Json> import_leads_op(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token,
                                 WorkspaceOps& workspace) {
  CRM_TRY(workspace.sync_now(app, token));
  return Json{{"imported", 0}, {"skipped", 0}};
}

struct LinkRoute {
  std::string_view op;
  db::Result<Json> (*handler)(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token,
                              WorkspaceOps& workspace);
};

// Both the dispatch and centre_link_op_names read this table, so one new row serves both.
constexpr LinkRoute kLinkRoutes[] = {{"centre.status", &status_op},
                                     {"centre.connect", &connect_op},
                                     {"centre.disconnect", &disconnect_op},
                                     {"centre.import_leads", &import_leads_op}};

}  // namespace

db::Result<Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op, const Json&,
                                 const std::optional<std::string>& token, WorkspaceOps& workspace) {
  // The session comes first, so an unknown name without a valid session gets the session's error.
  CRM_TRY(check_session(*app, token));
  for (const LinkRoute& route : kLinkRoutes)
    if (route.op == op) return route.handler(app, token, workspace);
  return db::unknown_operation(op);
}

std::vector<std::string_view> centre_link_op_names() {
  std::vector<std::string_view> names;
  for (const LinkRoute& route : kLinkRoutes) names.push_back(route.op);
  return names;
}

}  // namespace centre
