// Local sign-in against the workspace's own team. Tokens are random version 4
// UUIDs handed to the caller once; the sessions table keeps only their digest.
#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "seed/seed.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kActiveUserByName = "SELECT * FROM users WHERE lower(username) = ?1 AND active = 1";
constexpr std::string_view kNewSession = "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";
constexpr std::string_view kSignInAccounts = R"sql(
  SELECT username, full_name, role, title FROM users WHERE active = 1 ORDER BY (role = 'admin') DESC, id)sql";

db::AppError wrong_credentials() { return db::invalid("The username or password is not right."); }

db::Result<std::string> new_token() {
  db::Blob bytes = CRM_TRY(db::secure_random(16));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
    token += kHex[bytes[i] >> 4];
    token += kHex[bytes[i] & 0x0F];
  }
  return token;
}

}  // namespace

db::Result<Json> auth_me(db::OpContext& ctx, const Json&) { return ctx.user ? *ctx.user : Json(nullptr); }

db::Result<Json> auth_login(db::OpContext& ctx, const Json& args) {
  const std::string username = db::lower_case(db::trim(db::text_member(args, "username")));
  const std::string password = db::text_member(args, "password");
  const Json rows = CRM_TRY(db::query_json(ctx.conn, kActiveUserByName, {username}));
  if (rows.empty()) return wrong_credentials();
  const Json& user = rows[0];
  const Json hash = user.value("password_hash", Json());
  if (!db::verify_password(password, db::json_text(hash))) return wrong_credentials();
  const std::string token = CRM_TRY(new_token());
  const auto id = db::whole_number(user.value("id", Json()));
  CRM_TRY(db::execute_sql(ctx.conn, kNewSession, {db::token_digest(token), id, db::now_iso()}));
  return Json{{"user", db::without_password(user)}, {"token", token}};
}

db::Result<Json> auth_logout(db::OpContext& ctx, const Json&) {
  if (const auto id = user_id(ctx)) CRM_TRY(db::execute_sql(ctx.conn, kEndSessions, {*id}));
  return Json(nullptr);
}

db::Result<Json> auth_accounts(db::OpContext& ctx, const Json&) {
  if (!db::setting(ctx.conn, "is_demo")) return Json::array();
  Json accounts = CRM_TRY(db::query_json(ctx.conn, kSignInAccounts));
  const std::string password = seed::sample_password();
  for (Json& account : accounts) account["password"] = password;
  return accounts;
}

}  // namespace core
