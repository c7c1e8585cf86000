// Operations whose builders are not written yet answer as an operation the
// engine does not know, as they did before the assistant routed them.
#include "db/args.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<db::Json> build_nudges(db::Connection&) { return db::unknown_operation("ai.insights"); }

db::Result<db::Json> team_report(db::OpContext&, std::int64_t, const std::string&) {
  return db::unknown_operation("ai.team");
}

db::Result<db::Json> agent_report(db::OpContext&, std::int64_t, std::int64_t, const std::string&) {
  return db::unknown_operation("ai.agent");
}

}  // namespace lumoai
