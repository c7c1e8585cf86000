#include "db/failed_allocation.hpp"

#include <sqlite3.h>

#include <new>

#include "db/connection.hpp"

namespace db {
namespace {

thread_local std::uint64_t t_failed_allocations = 0;

// Called by operator new when the system gave it nothing: counting first lets
// a hold of the database lock tell, as the failure unwinds through it, that
// its holder met no fault of its own but a shortage of memory.
void count_and_throw() {
  ++t_failed_allocations;
  throw std::bad_alloc();
}

}  // namespace

void count_failed_allocations() { std::set_new_handler(&count_and_throw); }

std::uint64_t failed_allocations_on_this_thread() { return t_failed_allocations; }

AppError out_of_memory() {
  return app_error(ErrorCode::error,
                   "There was not enough memory to finish this request; nothing it changed was kept. Try again in a "
                   "moment.");
}

bool roll_back_open_transaction(Connection& conn) noexcept {
  sqlite3* handle = conn.handle();
  if (sqlite3_get_autocommit(handle) != 0) return true;
  // SQLite may itself be short of memory for the statement, and give it
  // back as it fails: one more try.
  for (int tries = 0; tries < 2 && sqlite3_get_autocommit(handle) == 0; ++tries)
    (void)sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(handle) != 0;
}

}  // namespace db
