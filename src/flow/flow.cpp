#include "flow/flow.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace flow {

db::Result<db::Json> flow_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  return db::unknown_operation(op);
}

db::Result<void> flow_tick(db::Connection& conn) { return {}; }

}  // namespace flow
