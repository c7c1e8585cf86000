#include "insight/insight.hpp"

namespace insight {

db::Result<db::Json> calls_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  (void)ctx;
  (void)args;
  return db::unknown_operation(op);
}

db::Result<std::int64_t> call_queue_items(db::Connection& conn, bool only_user, std::int64_t user_id) {
  (void)conn;
  (void)only_user;
  (void)user_id;
  return std::int64_t{0};
}

}  // namespace insight
