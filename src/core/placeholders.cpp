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


}  // namespace core
