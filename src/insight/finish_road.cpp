// The road of `calls.finish`: the router hands it here before taking the
// database lock, because the centre's review of the call may take seconds and
// must not hold the desk's database while it waits. The local work happens
// under the lock; the centre is asked after it is released.
#include <iostream>

#include "db/acting_user.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/hold_watch.hpp"
#include "db/reader_pool.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"
#include "insight/live.hpp"
#include "lumoai/lumoai.hpp"

namespace insight {
namespace {

using db::Json;

// What was said in the call and what it tells the call's review.
db::Result<std::optional<SaidSoFar>> read_and_hear(db::Connection& conn, std::int64_t call_id) {
  auto said = CRM_TRY(read_said_so_far(conn, call_id));
  if (said) said->heard = CRM_TRY(lumoai::hear_call(conn, call_id, said->transcript));
  return said;
}

// What was said in the call, read on a reader beside the lock for a signed-in
// caller, so that the finish under the lock only checks that no line came
// since. None where there is no reader (a workspace in memory) or nothing to
// read: the finish then reads it under the lock.
std::optional<SaidSoFar> said_before_lock(db::App& app, const Json& args) {
  const auto id = db::arg_opt_i64(args, "id");
  if (!id || !db::acting_user()) return std::nullopt;
  auto taken = app.readers->take();
  if (!taken.ok()) return std::nullopt;
  std::unique_ptr<db::Connection> reader = std::move(taken).value();
  auto said = read_and_hear(*reader, *id);
  app.readers->give_back(std::move(reader));
  if (!said.ok()) return std::nullopt;
  return std::move(said).value();
}

}  // namespace

db::Result<Json> finish_call_road(const std::shared_ptr<db::App>& app, const Json& args,
                                  const std::optional<std::string>& token) {
  std::optional<lumoai::ReviewRequest> request;
  Json reply;
  std::optional<SaidSoFar> said = said_before_lock(*app, args);
  {
    auto conn = app->db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    db::OpContext ctx = CRM_TRY(db::session_user(**conn, app.get(), token));
    CRM_TRY(db::require_user(ctx));
    reply = CRM_TRY(finish_call_written(ctx, args, std::move(said)));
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
