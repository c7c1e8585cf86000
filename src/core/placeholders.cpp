// Stand-ins for the handlers of the leads, follow-ups, team, catalog, scripts
// and templates work, which are built separately. Each answers as the
// operation did before it existed; whoever builds a handler deletes its
// stand-in here and defines it in a file of its own.
#include "core/handlers.hpp"

namespace core {
namespace {

db::AppError not_built(std::string_view op) { return db::unknown_operation(op); }

}  // namespace

using db::Json;

db::Result<Json> handle_auth_change_password(db::OpContext&, const Json&) { return not_built("auth.change_password"); }
db::Result<Json> handle_users_list(db::OpContext&, const Json&) { return not_built("users.list"); }
db::Result<Json> handle_users_save(db::OpContext&, const Json&) { return not_built("users.save"); }
db::Result<Json> handle_users_save_linked(db::OpContext&, const Json&) { return not_built("users.save"); }
db::Result<Json> handle_users_delete(db::OpContext&, const Json&) { return not_built("users.delete"); }
db::Result<Json> handle_catalog_get(db::OpContext&) { return not_built("catalog.get"); }
db::Result<Json> handle_catalog_save_stage(db::OpContext&, const Json&) { return not_built("catalog.save_stage"); }
db::Result<Json> handle_catalog_reorder_stages(db::OpContext&, const Json&) {
  return not_built("catalog.reorder_stages");
}
db::Result<Json> handle_catalog_save_source(db::OpContext&, const Json&) { return not_built("catalog.save_source"); }
db::Result<Json> handle_catalog_save_course(db::OpContext&, const Json&) { return not_built("catalog.save_course"); }
db::Result<Json> handle_catalog_delete(db::OpContext&, const Json&) { return not_built("catalog.delete"); }
db::Result<Json> handle_scripts_list(db::OpContext&) { return not_built("scripts.list"); }
db::Result<Json> handle_scripts_save(db::OpContext&, const Json&) { return not_built("scripts.save"); }
db::Result<Json> handle_scripts_delete(db::OpContext&, const Json&) { return not_built("scripts.delete"); }
db::Result<Json> handle_scripts_for_lead(db::OpContext&, const Json&) { return not_built("scripts.for_lead"); }
db::Result<Json> handle_templates_list(db::OpContext&, const Json&) { return not_built("templates.list"); }
db::Result<Json> handle_templates_save(db::OpContext&, const Json&) { return not_built("templates.save"); }
db::Result<Json> handle_templates_delete(db::OpContext&, const Json&) { return not_built("templates.delete"); }
db::Result<Json> handle_templates_render(db::OpContext&, const Json&) { return not_built("templates.render"); }
db::Result<Json> load_script(db::Connection&, std::int64_t) { return not_built("scripts.get"); }

}  // namespace core
