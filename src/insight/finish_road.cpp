// The road of `calls.finish`: the router hands it here before taking the
// database lock, because the centre's review of the call may take seconds and
// must not hold the desk's database while it waits. The local work happens
// under the lock; the centre is asked after it is released.
#include <iostream>

#include "db/app.hpp"
#include "db/args.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {

using db::Json;

db::Result<Json> finish_call_road(const std::shared_ptr<db::App>& app, const Json& args,
                                  const std::optional<std::string>& token) {
  std::optional<lumoai::ReviewRequest> request;
  Json reply;
  {
    auto conn = app->db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    db::OpContext ctx = CRM_TRY(db::session_user(**conn, app.get(), token));
    CRM_TRY(db::require_user(ctx));
    reply = CRM_TRY(calls_ops(ctx, "calls.finish", args));
    const auto call_id = db::whole_number(reply.value("id", Json()));
    auto built = lumoai::build_review_request(ctx, call_id.value_or(0), lumoai::answer_language(**conn, args));
    if (built.ok()) {
      request = std::move(built).value();
    } else {
      std::cerr << "[crm] LumoAI review: " << built.error().text() << std::endl;
    }
  }
  const auto read_call = [&](db::Connection& conn) -> db::Result<std::optional<Json>> {
    db::OpContext ctx = CRM_TRY(db::session_user(conn, app.get(), token));
    auto call = calls_ops(ctx, "calls.get", Json{{"id", request ? request->call_id : 0}});
    if (!call.ok()) return std::optional<Json>();
    return std::optional<Json>(std::move(call).value());
  };
  return lumoai::request_call_review(app, std::move(reply), request, read_call);
}

}  // namespace insight
