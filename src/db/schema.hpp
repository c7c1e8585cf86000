#pragma once

#include <string_view>

namespace db {

// The whole workspace schema as one batch of SQL statements, meant for a single
// sqlite3_exec on every open. Every statement is idempotent: on an existing
// workspace it changes nothing. The text has static storage; the view never dangles.
std::string_view workspace_schema();

}  // namespace db
