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
