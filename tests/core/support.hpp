// Calling core's operations as the router does: a session lookup by token,
// then core_ops with the found user, or the operation's own entry.
#pragma once

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "db/acting_user.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

struct Desk {
  std::unique_ptr<db::Connection> conn = fresh_workspace();

  // Inserts a user with a real password hash (costly: use for sign-in tests only).
  std::int64_t add_user(const std::string& username, const std::string& role, const std::string& password,
                        bool active = true) {
    const std::string hash = must(db::hash_password(password));
    return add_user_with_hash(username, role, hash, active);
  }

  std::int64_t add_user_with_hash(const std::string& username, const std::string& role, const std::string& hash,
                                  bool active = true) {
    return must(db::insert_row(*conn, "users",
                               db::Json{{"username", username},
                                        {"password_hash", hash},
                                        {"full_name", username + " Full"},
                                        {"role", role},
                                        {"active", active},
                                        {"created_at", "2026-12-01T00:00:00Z"}}));
  }

  // A session for the user, stored as the engine stores it; gives the token.
  std::string sign_in_as(std::int64_t user_id, const std::string& token) {
    must(db::execute_sql(*conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                         {db::token_digest(token), user_id, "2026-12-01T00:00:00Z"}));
    return token;
  }

  // The operations the router runs on roads of their own reach the very
  // entries it runs, from the same table (core::kOwnRoads), as it calls them;
  // every other one core_ops.
  db::Result<db::Json> call(const std::string& op, const db::Json& args = db::Json::object(),
                            const std::optional<std::string>& token = std::nullopt) {
    const db::OwnRoad* own = db::find_own_road(core::kOwnRoads, op);
    if (own && own->before_lock)
      return on_app(conn, [&](db::App& app) { return own->before_lock(app, args, token, "test"); });
    db::OpContext ctx = must(db::session_user(*conn, nullptr, token));
    if (own) return as_caller(ctx, own->signed_in, args);
    return core::core_ops(ctx, op, args);
  }

  // An entry the router runs after the session check, without the lock and
  // acting for the signed-in caller: an import's rows or a bulk change's
  // leads are written a slice at a time, each slice under a hold of its own.
  db::Result<db::Json> as_caller(const db::OpContext& ctx, db::OwnRoad::SignedIn entry, const db::Json& args) {
    CRM_TRY(db::require_user(ctx));
    const std::optional<std::int64_t> person = core::user_id(ctx);
    const db::ActingUser acting(person);
    return on_app(conn, [&](db::App& app) { return entry(app, person, args); });
  }

  // The reply as compact JSON, or the error text.
  std::string answer(const std::string& op, const db::Json& args = db::Json::object(),
                     const std::optional<std::string>& token = std::nullopt) {
    const auto reply = call(op, args, token);
    return reply.ok() ? db::to_json_text(reply.value()) : reply.error().text();
  }

  void link_to_centre() {
    must(db::execute_sql(*conn, "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1)"));
  }

  std::int64_t count(const std::string& sql) { return must(db::query_i64(*conn, sql)); }
};

inline db::Json id_or_null(std::optional<std::int64_t> id) { return id ? db::Json(*id) : db::Json(nullptr); }

// Standard base64 with padding, for building file payloads.
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Fixes the engine's clock for the life of the object.
struct FixedClock {
  explicit FixedClock(const char* instant) { db::fix_clock(db::parse_instant(instant).value()); }
  ~FixedClock() { db::fix_clock(std::nullopt); }
};

}  // namespace test
