// The core's operation table. Each operation names who may call it, whether a
// workspace linked to a centre refuses it, and its handler. The checks run in
// one order for every operation: the link, then the role, then the handler,
// which reads its own arguments. The operations the router runs without
// holding the lock for them (sign-in, the import, bulk changes, saving a file)
// and the password checks and hashes (changing one's own password, saving a
// person) are not here: each has one entry of its own, listed in core.hpp's
// kOwnRoads, through which the router and the tests run it.
#include <algorithm>
#include <array>

#include "centre/centre.hpp"
#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/transaction.hpp"

namespace core {
namespace {

using db::Json;

// Who may call an operation. The router has already turned away callers without
// a session for everything but the `open` ones; `admin` is checked here, before
// any argument is read. Operations whose handler makes the leadership check
// itself (after the link test it shares with its linked variant) are `signed_in`.
enum class Role { open, signed_in, admin };

constexpr std::string_view kNoSampleWhenLinked =
    "This device works with your centre's real data: there is no sample to reset.";
constexpr std::string_view kLeadsStayWhenLinked =
    "Your centre keeps every enquiry: move the lead to Lost instead of deleting it.";

struct Route {
  std::string_view op;
  Role role;
  Handler handler;
  std::string_view refused_when_linked = {};  // empty: served in either case
};

db::Result<Json> scripts_get(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  return load_script(ctx.conn, id);
}

db::Result<Json> settings_get(db::OpContext& ctx, const Json&) { return db::load_settings(ctx.conn); }
db::Result<Json> leads_tags(db::OpContext& ctx, const Json&) { return handle_leads_tags(ctx); }
db::Result<Json> catalog_get(db::OpContext& ctx, const Json&) { return handle_catalog_get(ctx); }
db::Result<Json> scripts_list(db::OpContext& ctx, const Json&) { return handle_scripts_list(ctx); }

constexpr Role kOpen = Role::open;
constexpr Role kUser = Role::signed_in;
constexpr Role kAdmin = Role::admin;

const std::array kRoutes = {
    Route{"auth.me", kOpen, &auth_me},
    Route{"auth.logout", kUser, &auth_logout},
    Route{"auth.accounts", kOpen, &auth_accounts},
    Route{"users.list", kUser, &handle_users_list},
    Route{"users.delete", kUser, &handle_users_delete, kTeamIsTheCentres},
    Route{"catalog.get", kUser, &catalog_get},
    Route{"catalog.item", kUser, &handle_catalog_item},
    Route{"catalog.save_stage", kAdmin, &handle_catalog_save_stage},
    Route{"catalog.reorder_stages", kAdmin, &handle_catalog_reorder_stages},
    Route{"catalog.save_source", kAdmin, &handle_catalog_save_source},
    Route{"catalog.save_course", kUser, &handle_catalog_save_course},
    Route{"catalog.delete", kAdmin, &handle_catalog_delete},
    Route{"leads.list", kUser, &list_leads},
    Route{"leads.get", kUser, &handle_leads_get},
    Route{"leads.create", kUser, &handle_leads_create},
    Route{"leads.update", kUser, &handle_leads_update},
    Route{"leads.move", kUser, &handle_leads_move},
    Route{"leads.bulk_tag", kUser, &handle_leads_bulk_tag},
    Route{"leads.delete", kUser, &handle_leads_delete, kLeadsStayWhenLinked},
    Route{"leads.duplicates", kUser, &handle_leads_duplicates},
    Route{"leads.note", kUser, &handle_leads_note},
    Route{"leads.tags", kUser, &leads_tags},
    Route{"activities.recent", kUser, &handle_activities_recent},
    Route{"activities.get", kUser, &handle_activities_get},
    Route{"tasks.list", kUser, &handle_tasks_list},
    Route{"tasks.get", kUser, &handle_tasks_get},
    Route{"tasks.create", kUser, &handle_tasks_create},
    Route{"tasks.update", kUser, &handle_tasks_update},
    Route{"tasks.complete", kUser, &handle_tasks_complete},
    Route{"tasks.delete", kUser, &handle_tasks_delete},
    Route{"scripts.list", kUser, &scripts_list},
    Route{"scripts.get", kUser, &scripts_get},
    Route{"scripts.save", kUser, &handle_scripts_save},
    Route{"scripts.delete", kAdmin, &handle_scripts_delete},
    Route{"scripts.for_lead", kUser, &handle_scripts_for_lead},
    Route{"templates.list", kUser, &handle_templates_list},
    Route{"templates.save", kUser, &handle_templates_save},
    Route{"templates.delete", kUser, &handle_templates_delete},
    Route{"templates.render", kUser, &handle_templates_render},
    Route{"events.since", kUser, &events_since},
    Route{"notices.list", kUser, &list_notices},
    Route{"notices.get", kUser, &get_notice},
    Route{"notices.read", kUser, &read_notices},
    Route{"settings.get", kUser, &settings_get},
    Route{"settings.set", kUser, &set_settings},
    Route{"demo.reset", kUser, &reset_sample_op, kNoSampleWhenLinked},
};

// Operations that write nothing. Every other operation runs as one
// transaction, so a failure or a crash half-way leaves the workspace as it was.
constexpr std::string_view kOutsideTransaction[] = {
    "auth.me",      "auth.accounts",    "users.list",  "catalog.get",       "catalog.item",   "leads.list",
    "leads.get",    "leads.duplicates", "leads.tags",  "activities.recent", "activities.get", "tasks.list",
    "tasks.get",    "scripts.list",     "scripts.get", "scripts.for_lead",  "templates.list", "templates.render",
    "events.since", "notices.list",     "notices.get", "settings.get"};

bool runs_whole(std::string_view op) {
  return std::ranges::find(kOutsideTransaction, op) == std::end(kOutsideTransaction);
}

const Route* find_route(std::string_view op) {
  for (const Route& route : kRoutes)
    if (route.op == op) return &route;
  return nullptr;
}

}  // namespace

std::vector<std::string_view> core_op_names() {
  std::vector<std::string_view> names;
  for (const Route& route : kRoutes) names.push_back(route.op);
  return names;
}

db::Result<Json> core_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  const Route* route = find_route(op);
  if (!route) return db::unknown_operation(op);
  if (!route->refused_when_linked.empty() && centre::is_linked(ctx.conn))
    return db::invalid(std::string(route->refused_when_linked));
  if (route->role == Role::admin) CRM_TRY(db::require_admin(ctx));
  if (!runs_whole(op)) return route->handler(ctx, args);
  return db::in_transaction(ctx.conn, [&]() -> db::Result<Json> {
    CRM_TRY(db::check_room(ctx, kRoomBounds, op, args));
    return route->handler(ctx, args);
  });
}

}  // namespace core
