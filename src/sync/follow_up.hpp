// The pieces of the follow-up push that stand on their own: the cancel
// request and the storing of a follow-up the centre has just created.
#pragma once

#include <optional>
#include <string>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

// The note the centre keeps on every follow-up the desk cancels.
inline constexpr std::string_view kCancelNote = "Changed in Corvantis CRM.";

// POST /crm/follow-ups/{id}/cancel/ with the note under the row's author's
// key (none: the background key) and the key kept for that cancel; the reply
// whatever its status, or the SyncError. Call without the database lock.
SyncResult<centre::CentreReply> cancel_follow_up(db::App& app, const OutboxRow& row, std::int64_t follow_up_id);

// After the centre created a follow-up: the task gets the centre's id (NULL
// when none came back) and its first server copy {assignee, due_at, status
// "pending", title}; the creation's key is forgotten. Runs as the body of a pull transaction, so the new id is
// not itself queued as a change. Caller holds the database lock.
db::Result<void> apply_follow_up_created(db::Connection& conn, const std::optional<std::int64_t>& follow_up_id,
                                         const OutboxRow& row, const Json& task);

// The server copy of a task as the centre now holds it, with that status word.
Json follow_up_copy(const Json& task, std::string_view status);

}  // namespace crm_sync
