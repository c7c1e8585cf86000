// The pieces of the follow-up push that stand on their own: the note of a
// cancel and the server copy of a task.
#pragma once

#include <optional>
#include <string>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

// The note the centre keeps on every follow-up the desk cancels.
inline constexpr std::string_view kCancelNote = "Changed in Corvantis CRM.";

// The server copy of a task as the centre now holds it, with that status word.
Json follow_up_copy(const Json& task, std::string_view status);

}  // namespace crm_sync
