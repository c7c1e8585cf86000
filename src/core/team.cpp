// Team accounts: listing, saving and removing people, and changing one's own
// password. People are never deleted: removal makes them inactive, which keeps
// their name on past leads, calls and follow-ups, and ends their sessions.
//
// In a workspace linked to a centre the accounts are the centre's: the
// dispatcher refuses removals, a password change is refused before its check,
// and users.save goes to the goals-only variant. Passwords are checked and
// hashed without the database lock: each takes long enough to keep every
// window waiting.
#include "centre/centre.hpp"
#include "core/core.hpp"
#include "core/handlers.hpp"
#include "db/acting_user.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/field_types.hpp"
#include "db/hold_watch.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/sign_in_throttle.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kUsersListOrder = "active DESC, (role = 'admin') DESC, full_name";
constexpr std::string_view kUserById = "SELECT * FROM users WHERE id = ?1";
constexpr std::string_view kUserExists = "SELECT id FROM users WHERE id = ?1";
constexpr std::string_view kOtherUsernames = "SELECT username FROM users WHERE id != ?1";
constexpr std::string_view kEndSessions = "DELETE FROM sessions WHERE user_id = ?1";
constexpr std::string_view kDeactivate = "UPDATE users SET active = 0 WHERE id = ?1";
constexpr std::string_view kPasswordHash = "SELECT password_hash FROM users WHERE id = ?1";
constexpr std::string_view kSetPassword = "UPDATE users SET password_hash = ?1 WHERE id = ?2";

constexpr std::string_view kWrongCurrent = "The current password is not right.";

constexpr std::size_t kMinPasswordChars = 6;
constexpr std::int64_t kMaxGoal = 1000;

db::AppError short_password() { return db::invalid("A password needs at least six characters."); }

// Whether another account's name, trimmed and lower-cased in full, is `name`.
// Compared here rather than with SQL lower(), which folds ASCII letters only:
// names written by the sample or the centre may carry other capitals. The team
// is small, so reading every name costs nothing.
db::Result<bool> username_taken(db::Connection& conn, const std::string& name, std::int64_t own_id) {
  const Json rows = CRM_TRY(db::query_json(conn, kOtherUsernames, {own_id}));
  for (const Json& row : rows) {
    const Json& other = member_or_null(row, "username");
    if (other.is_string() && db::lower_case(db::trim(other.get<std::string>())) == name) return true;
  }
  return false;
}

// Sign-in names are compared trimmed and lower-cased, so "  Aziza " and "aziza"
// are one name; the stored form is that normal form. A name that is not a text
// is not written.
db::Result<void> settle_username(db::Connection& conn, Json& values, std::int64_t own_id) {
  if (!values.contains("username")) return {};
  if (!values["username"].is_string()) {
    values.erase("username");
    return {};
  }
  const std::string name = db::lower_case(db::trim(values["username"].get<std::string>()));
  if (name.empty()) return db::invalid("A username is required.");
  if (CRM_TRY(username_taken(conn, name, own_id)))
    return db::app_error(db::ErrorCode::conflict, "That username is already taken.");
  values["username"] = name;
  return {};
}

// Only the two roles exist; anything else stored would leave a person neither
// leadership nor agent. A role that is not a text is not written.
db::Result<void> check_role(Json& values) {
  if (!values.contains("role")) return {};
  if (!values["role"].is_string()) {
    values.erase("role");
    return {};
  }
  const std::string role = values["role"];
  if (role != "admin" && role != "agent") return db::invalid("A person is either leadership or an agent.");
  return {};
}

// The new password a save sets: a non-empty text; none for none.
std::optional<std::string> new_password(const Json& user) {
  const Json& password = member_or_null(user, "password");
  if (!password.is_string() || password.get_ref<const std::string&>().empty()) return std::nullopt;
  return password.get<std::string>();
}

// Characters, not bytes: "şifre1" is six.
bool long_enough(const std::string& password) { return db::count_chars(password) >= kMinPasswordChars; }

db::Result<void> add_password_hash(const Json& user, Json& values, const std::optional<std::string>& hash) {
  const auto password = new_password(user);
  if (!password) return {};
  if (!long_enough(*password)) return short_password();
  if (!hash) return db::app_error(db::ErrorCode::error, "The password could not be stored.");
  values["password_hash"] = *hash;
  return {};
}

// `active` is stored as a flag: true and 1 keep a person, false and 0 remove
// them. Other values are not written, so that no stray value can lock a person
// out while leaving their sessions open. Gives true when the save removes.
bool settle_active(Json& values) {
  if (!values.contains("active")) return false;
  const Json& active = values["active"];
  const auto number = db::whole_number(active);
  if (active.is_boolean()) return !active.get<bool>();
  if (number && (*number == 0 || *number == 1)) {
    values["active"] = *number == 1;
    return *number == 0;
  }
  values.erase("active");
  return false;
}

db::Result<Json> add_person(db::OpContext& ctx, const Json& user, Json values) {
  if (!db::arg_opt_str(user, "username") || !db::arg_opt_str(user, "full_name"))
    return db::invalid("A name and a username are required.");
  if (!values.contains("password_hash")) return db::invalid("A new person needs a password.");
  if (!values.contains("role")) values["role"] = "agent";
  CRM_TRY(db::check_field_types(ctx.conn, "users", values));
  values["created_at"] = db::now_iso();
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "users", values));
  return load_user(ctx.conn, id);
}

db::Result<Json> change_person(db::OpContext& ctx, std::int64_t id, Json values, bool removes) {
  const bool demotes = values.contains("role") && values["role"] == "agent";
  if (user_id(ctx) == id && (removes || demotes))
    return db::invalid("You cannot take leadership or access away from yourself.");
  CRM_TRY(db::check_field_types(ctx.conn, "users", values));
  CRM_TRY(db::update_row(ctx.conn, "users", id, values));
  if (removes) CRM_TRY(db::execute_sql(ctx.conn, kEndSessions, {id}));
  return load_user(ctx.conn, id);
}

db::Result<void> check_goal(const Json& goals, std::string_view key) {
  if (!goals.contains(key)) return {};
  const auto goal = db::whole_number(goals[std::string(key)]);
  if (goal && *goal >= 0 && *goal <= kMaxGoal) return {};
  return db::invalid("`" + std::string(key) + "` must be a whole number from 0 to 1000.");
}

}  // namespace

db::Result<Json> load_user(db::Connection& conn, std::int64_t id) {
  return db::without_password(CRM_TRY(db::query_one(conn, kUserById, {id})));
}

db::Result<Json> handle_users_list(db::OpContext& ctx, const Json&) {
  static const std::string kUsersList = rows_of_kind_sql(SwitchedOffKind::users, kUsersListOrder);
  return db::query_json(ctx.conn, kUsersList);
}

db::Result<Json> handle_users_save(db::OpContext& ctx, const Json& args,
                                   const std::optional<std::string>& password_hash) {
  CRM_TRY(db::require_admin(ctx));
  const Json& user = member_or_null(args, "user");
  const auto id = db::arg_opt_i64(user, "id");
  Json values = pick_fields(user, {"username", "full_name", "role", "title", "phone", "email", "active",
                                   "daily_call_goal", "monthly_enrol_goal"});
  CRM_TRY(settle_username(ctx.conn, values, id.value_or(0)));
  CRM_TRY(check_role(values));
  CRM_TRY(add_password_hash(user, values, password_hash));
  const bool removes = settle_active(values);
  CRM_TRY(check_goal(values, "daily_call_goal"));
  CRM_TRY(check_goal(values, "monthly_enrol_goal"));
  // A person brought back counts as one added: the bound counts the active.
  CRM_TRY(db::check_room(ctx, kRoomBounds, "users.save", args));
  if (!id) return add_person(ctx, user, std::move(values));
  return change_person(ctx, *id, std::move(values), removes);
}

db::Result<Json> handle_users_save_linked(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  const Json& user = member_or_null(args, "user");
  const auto id = db::arg_opt_i64(user, "id");
  if (!id) return db::invalid(std::string(kTeamIsTheCentres));
  const Json goals = pick_fields(user, {"daily_call_goal", "monthly_enrol_goal"});
  CRM_TRY(check_goal(goals, "daily_call_goal"));
  CRM_TRY(check_goal(goals, "monthly_enrol_goal"));
  CRM_TRY(db::query_one(ctx.conn, kUserExists, {*id}));
  CRM_TRY(db::update_row(ctx.conn, "users", *id, goals));
  return load_user(ctx.conn, *id);
}

db::Result<Json> handle_users_delete(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  if (user_id(ctx) == id) return db::invalid("You cannot remove your own account.");
  CRM_TRY(db::execute_sql(ctx.conn, kDeactivate, {id}));
  CRM_TRY(db::execute_sql(ctx.conn, kEndSessions, {id}));
  return Json(nullptr);
}

namespace {

// The signed-in caller and their stored hash, as read before the check.
struct OwnPassword {
  std::int64_t user_id = 0;
  std::optional<std::string> hash;
};

// Wrong current passwords are remembered apart from sign-ins: a person who
// mistypes theirs here is not kept from signing in.
struct PasswordChangeThrottle : db::SignInThrottle {};

// The caller's id and stored hash, under a short hold; a linked workspace's
// passwords are the centre's.
db::Result<OwnPassword> own_password(db::App& app, const std::optional<std::string>& token) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  const db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  if (centre::is_linked(**conn)) return db::invalid(std::string(kPasswordIsTheCentres));
  return OwnPassword{caller, CRM_TRY(db::query_text(**conn, kPasswordHash, {caller}))};
}

db::Result<Json> store_own_password(db::App& app, const std::optional<std::string>& token, const OwnPassword& checked,
                                    const std::string& hash) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  const db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  // The password may have changed while it was checked: only the one checked is replaced.
  const auto stored = CRM_TRY(db::query_text(**conn, kPasswordHash, {caller}));
  if (caller != checked.user_id || stored != checked.hash) return db::invalid(std::string(kWrongCurrent));
  CRM_TRY(db::execute_sql(**conn, kSetPassword, {hash, caller}));
  return Json(nullptr);
}

// A save that sets a password, by leadership of an unlinked workspace, gets
// its hash made here, before the lock; any other is refused under it.
db::Result<std::optional<std::string>> hash_before_lock(db::App& app, const Json& args,
                                                        const std::optional<std::string>& token) {
  const auto password = new_password(member_or_null(args, "user"));
  if (!password || !long_enough(*password)) return std::optional<std::string>();
  {
    auto conn = app.db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    const db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
    if (!db::is_admin(ctx) || centre::is_linked(**conn)) return std::optional<std::string>();
  }
  return std::optional<std::string>(CRM_TRY(db::hash_password(*password)));
}

}  // namespace

db::Result<Json> change_own_password(db::App& app, const Json& args, const std::optional<std::string>& token,
                                     std::string_view client) {
  const std::string current = db::json_text(member_or_null(args, "current"));
  const std::string next = db::json_text(member_or_null(args, "next"));
  const OwnPassword own = CRM_TRY(own_password(app, token));
  auto& throttle = app.parts.get<PasswordChangeThrottle>();
  const std::string name = std::to_string(own.user_id);
  if (const std::int64_t wait = throttle.wait_for(name, client))
    return db::must_wait("Too many wrong passwords.", wait);
  if (!own.hash || !db::verify_password(current, *own.hash)) {
    throttle.failed(name, client);
    return db::invalid(std::string(kWrongCurrent));
  }
  throttle.succeeded(name, client);
  if (!long_enough(next)) return short_password();
  const std::string hash = CRM_TRY(db::hash_password(next));
  return store_own_password(app, token, own, hash);
}

db::Result<Json> save_person(db::App& app, const Json& args, const std::optional<std::string>& token,
                             std::string_view) {
  const std::optional<std::string> hash = CRM_TRY(hash_before_lock(app, args, token));
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  db::OpContext ctx = CRM_TRY(db::session_user(**conn, &app, token));
  CRM_TRY(db::require_user(ctx));
  const db::ActingUser acting(user_id(ctx));
  return db::in_transaction(**conn, [&] {
    if (centre::is_linked(**conn)) return handle_users_save_linked(ctx, args);
    return handle_users_save(ctx, args, hash);
  });
}

}  // namespace core
