#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

db::Result<db::Json> draft(const std::shared_ptr<db::App>& app, const db::Json& args,
                           const std::optional<std::string>& token) {
  db::Json prepared;
  std::int64_t user_id = 0;
  {
    auto conn = app->db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    db::OpContext ctx = CRM_TRY(db::session_user(**conn, app.get(), token));
    user_id = CRM_TRY(db::require_user(ctx));
    prepared = CRM_TRY(draft_message(ctx, args));
  }
  return draft_remotely(app, user_id, std::move(prepared));
}

db::Result<db::Json> lead(db::OpContext& ctx, const db::Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  return build_lead_brief(ctx.conn, lead_id);
}

}  // namespace

db::Result<db::Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                   const std::optional<std::string>& token) {
  if (op == "ai.draft") return draft(app, args, token);
  return db::unknown_operation(op);
}

db::Result<db::Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const db::Json& args) {
  if (op == "ai.lead") return lead(ctx, args);
  return db::unknown_operation(op);
}

}  // namespace lumoai
