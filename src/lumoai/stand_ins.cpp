// Operations whose builders are not written yet answer as an operation the
// engine does not know, as they did before the assistant routed them.
#include "db/args.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<db::Json> build_nudges(db::Connection&) { return db::unknown_operation("ai.insights"); }

}  // namespace lumoai
