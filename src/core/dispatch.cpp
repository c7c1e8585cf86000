#include "core/core.hpp"

namespace core {

db::Result<db::Json> core_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  (void)ctx;
  (void)args;
  return db::unknown_operation(op);
}

}  // namespace core
