#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<db::Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                   const std::optional<std::string>& token) {
  return db::unknown_operation(op);
}

db::Result<db::Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  if (auto card = report_card_ops(ctx, op, args)) return std::move(*card);
  return db::unknown_operation(op);
}

db::Result<void> score_daily_pass(db::Connection& conn) { return {}; }

}  // namespace lumoai
