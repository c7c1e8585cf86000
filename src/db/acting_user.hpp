// The person behind the operation a thread is running, as the database sees
// it: the outbox records them as the author of the changes they queue, so
// that each change goes to the centre under its author's own key.
//
// The value belongs to the thread, not to the connection: the workspace has
// one writing connection that the router's threads and the background
// threads (the clock, the sync) take in turn under the database lock, and
// background work must never find a person's name left on it. A thread that
// never opens an ActingUser scope acts for nobody.
#pragma once

#include <cstdint>
#include <optional>

#include "db/result.hpp"

namespace db {

class Connection;

// The user this thread acts for; none outside an ActingUser scope.
std::optional<std::int64_t> acting_user();

// Acts for `user` (none: for nobody) until the scope ends, however it ends
// (a return, an error, an exception); then the value before it is back.
class ActingUser {
 public:
  explicit ActingUser(std::optional<std::int64_t> user);
  ~ActingUser();
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;

 private:
  std::optional<std::int64_t> m_before;
};

// The SQL function crm_acting_user(): acting_user() of the calling thread, or
// NULL. Registered on every connection this program opens.
// Errors: "error: " and the library's description.
Result<void> register_acting_user(Connection& conn);

}  // namespace db
