// The road of `calls.finish`: the router hands it here before taking the
// database lock, because the centre's review of the call may take seconds and
// must not hold the desk's database while it waits. The local work happens
// under the lock; the centre is asked after it is released.
//
// The assistant's review and live advice are not built yet: until they are,
// no call is reviewed, no hint is given and no centre review is requested.
#include <iostream>

#include "insight/insight.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

bool is_language(const std::string& text) { return text == "uz" || text == "ru" || text == "en"; }

}  // namespace

db::Result<std::optional<std::string>> script_step_advice(db::Connection&, std::int64_t,
                                                          const std::optional<std::string>&) {
  return std::optional<std::string>();
}

db::Result<Json> review_call_locally(db::Connection&, std::int64_t) { return Json(nullptr); }

std::string answer_language(db::Connection& conn, const Json& args) {
  const Json& lang = args.is_object() ? args.value("lang", Json()) : Json();
  if (lang.is_string() && is_language(lang.get<std::string>())) return lang.get<std::string>();
  const auto setting = db::stored_setting(conn, "ui_language");
  if (setting && setting->is_string()) return setting->get<std::string>();
  return "en";
}

db::Result<std::optional<ReviewRequest>> build_review_request(db::OpContext&, std::int64_t, const std::string&) {
  return std::optional<ReviewRequest>();
}

Json request_call_review(const std::shared_ptr<db::App>&, Json reply, const std::optional<ReviewRequest>&) {
  return reply;
}

db::Result<Json> finish_call_road(const std::shared_ptr<db::App>& app, const Json& args,
                                  const std::optional<std::string>& token) {
  std::optional<ReviewRequest> request;
  Json reply;
  {
    auto conn = app->db.lock();
    if (conn.poisoned()) return db::app_error(db::ErrorCode::error, "poisoned lock: another task failed inside");
    db::OpContext ctx = CRM_TRY(db::session_user(**conn, app.get(), token));
    if (!ctx.user || !db::whole_number(ctx.user->value("id", Json())))
      return db::app_error(db::ErrorCode::unauthorized, "Sign in to continue.");
    reply = CRM_TRY(insight::calls_ops(ctx, "calls.finish", args));
    const auto call_id = db::whole_number(reply.value("id", Json()));
    auto built = build_review_request(ctx, call_id.value_or(0), answer_language(**conn, args));
    if (built.ok()) {
      request = std::move(built).value();
    } else {
      std::cerr << "[crm] LumoAI review: " << built.error().text() << std::endl;
    }
  }
  return request_call_review(app, std::move(reply), request);
}

}  // namespace lumoai
