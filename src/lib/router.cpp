#include "lib/router.hpp"

#include "centre/centre.hpp"
#include "core/core.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/sync.hpp"

namespace lib {
namespace {

using db::Json;

const std::string kCoreDomains[] = {"auth",    "users",     "leads",    "catalog", "activities", "tasks",
                                    "scripts", "templates", "settings", "events",  "notices",    "files"};

std::string domain_of(const std::string& op) { return op.substr(0, op.find('.')); }

bool exempt_from_sign_in(const std::string& op) {
  return op == "auth.me" || op == "auth.login" || op == "auth.accounts";
}

bool has_whole_user_id(const db::OpContext& ctx) {
  return ctx.user && db::whole_number(ctx.user->value("id", Json())).has_value();
}

db::Result<Json> unknown_domain(db::OpContext&, const std::string& op, const Json&) {
  return db::unknown_operation(op);
}

// The routes that talk to the centre and so must not hold the database lock.
std::optional<db::Result<Json>> route_before_lock(const std::shared_ptr<db::App>& app, const std::string& domain,
                                                  const std::string& op, const Json& args,
                                                  const std::optional<std::string>& token) {
  if (domain == "centre") return centre::centre_link_ops(app, op, args, token);
  if (domain == "workspace" || domain == "recordings") return crm_sync::centre_ops(app, op, args, token);
  if (op == "ai.ask" || op == "ai.draft" || op == "calls.finish") return lumoai::assistant_ops(app, op, args, token);
  if ((op == "auth.login" || op == "auth.logout") && centre::workspace_mode(*app) == "centre")
    return crm_sync::centre_ops(app, op, args, token);
  if (op == "leads.get") crm_sync::refresh_lead_from_centre(app, args);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> known_operations() {
  std::vector<std::string> names;
  for (auto list : {core::core_op_names(), insight::calls_op_names(), crm_sync::centre_op_names()})
    names.insert(names.end(), list.begin(), list.end());
  return names;
}

LockedDispatcher locked_dispatcher(const std::string& domain, const std::string& op) {
  for (const std::string& core_domain : kCoreDomains)
    if (domain == core_domain) return &core::core_ops;
  if (domain == "demo") return op == "demo.reset" ? &core::core_ops : &flow::flow_ops;
  if (domain == "messages" || domain == "automations" || domain == "campaigns") return &flow::flow_ops;
  if (domain == "calls" || domain == "reports") return &insight::calls_ops;
  if (domain == "ai") return &lumoai::assistant_report_ops;
  return &unknown_domain;
}

db::Result<Json> run_locked(db::App& app, const std::string& op, const Json& args,
                            const std::optional<std::string>& token, LockedDispatcher dispatcher) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::app_error(db::ErrorCode::error, "poisoned lock: another task failed inside");
  db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
  if (!exempt_from_sign_in(op) && !has_whole_user_id(ctx))
    return db::app_error(db::ErrorCode::unauthorized, "Sign in to continue.");
  return dispatcher(ctx, op, args);
}

db::Result<Json> dispatch_op(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                             const std::optional<std::string>& token) {
  const std::string domain = domain_of(op);
  if (auto reply = route_before_lock(app, domain, op, args, token)) return std::move(*reply);
  return run_locked(*app, op, args, token, locked_dispatcher(domain, op));
}

}  // namespace lib
