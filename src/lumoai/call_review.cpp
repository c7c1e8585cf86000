// The assistant's part in a call. Its review is not built yet: until it is,
// no call is reviewed and no centre review is requested.
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

using db::Json;

bool is_language(const std::string& text) { return text == "uz" || text == "ru" || text == "en"; }

}  // namespace

db::Result<Json> review_call_locally(db::Connection&, std::int64_t) { return Json(nullptr); }

std::string answer_language(db::Connection& conn, const Json& args) {
  if (auto lang = db::arg_opt_str(args, "lang"); lang && is_language(*lang)) return *lang;
  const auto setting = db::stored_setting(conn, "ui_language");
  if (setting && setting->is_string() && is_language(setting->get<std::string>())) return setting->get<std::string>();
  return "en";
}

db::Result<std::optional<ReviewRequest>> build_review_request(db::OpContext&, std::int64_t, const std::string&) {
  return std::optional<ReviewRequest>();
}

Json request_call_review(const std::shared_ptr<db::App>&, Json reply, const std::optional<ReviewRequest>&) {
  return reply;
}

}  // namespace lumoai
