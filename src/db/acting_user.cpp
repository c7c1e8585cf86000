/*
 * Keeps one optional user id per thread; scopes set and restore it, and the SQL function reads it
 * when a statement calls it, on the thread running that statement.
 */
#include "db/acting_user.hpp"

#include <sqlite3.h>

#include "db/connection.hpp"

namespace db {
namespace {

thread_local std::optional<std::int64_t> t_acting_user;

void acting_user_function(sqlite3_context* context, int, sqlite3_value**) {
  if (t_acting_user) {
    sqlite3_result_int64(context, *t_acting_user);
  } else {
    sqlite3_result_null(context);
  }
}

}  // namespace

std::optional<std::int64_t> acting_user() { return t_acting_user; }

// Saved before the body overwrites it, so scopes nest: 7 inside 5 gives 5 again.
ActingUser::ActingUser(std::optional<std::int64_t> user) : m_before(t_acting_user) { t_acting_user = user; }

// Must run on the thread that opened the scope, inner scopes first.
ActingUser::~ActingUser() { t_acting_user = m_before; }

Result<void> register_acting_user(Connection& conn) {
  // Not deterministic: the same statement gives another person's id on another thread.
  const int rc = sqlite3_create_function_v2(conn.handle(), "crm_acting_user", 0, SQLITE_UTF8, nullptr,
                                            &acting_user_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return app_error(ErrorCode::error, sqlite3_errmsg(conn.handle()));
  return {};
}

}  // namespace db
