// Allocations the engine could not have. A request that meets one fails
// alone: its transaction is rolled back, the database lock stays sound (see
// DatabaseHold) and the request is answered out_of_memory().
#pragma once

#include <cstdint>

#include "db/result.hpp"

namespace db {

class Connection;

// Makes every failed operator new count on its thread before it throws
// std::bad_alloc. Process-wide and idempotent; DatabaseLock calls it as it is
// made, before any holder can meet a failed allocation.
void count_failed_allocations();

// How many allocations failed on the calling thread so far.
std::uint64_t failed_allocations_on_this_thread();

// "error: There was not enough memory to finish this request; nothing it
// changed was kept. Try again in a moment."
AppError out_of_memory();

// Rolls back the transaction open on `conn`, if any, allocating nothing of
// its own; gives whether the connection is back in autocommit. Never throws,
// so a destructor may call it while a failure unwinds.
bool roll_back_open_transaction(Connection& conn) noexcept;

}  // namespace db
