#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<db::Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                   const std::optional<std::string>& token) {
  if (op == "ai.draft") return draft_op(app, args, token);
  return db::unknown_operation(op);
}

db::Result<db::Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  if (op == "ai.lead") return lead_brief_op(ctx, args);
  return db::unknown_operation(op);
}

}  // namespace lumoai
