// The pieces of follow-ups the push and the pull share: the note of a cancel,
// the purpose's length, the lead's next action and the server copy of a task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

// The note the centre keeps on every follow-up the desk cancels.
inline constexpr std::string_view kCancelNote = "Changed in Corvantis CRM.";

// The longest purpose the centre is sent; a longer title goes cut to it.
inline constexpr std::size_t kPurposeChars = 500;

// Sets lead ?1's next action to the earliest due time of its open tasks,
// after a task of the lead came, went or changed.
inline constexpr std::string_view kLeadNextAction = R"sql(
  UPDATE leads SET next_action_at = (SELECT MIN(due_at) FROM tasks
                                     WHERE tasks.lead_id = leads.id AND tasks.done_at IS NULL)
  WHERE id = ?1)sql";

// "The change of follow-up “{title}”": how a notice names a change of the task.
std::string follow_up_change(const Json& task);

// The server copy of a task as the centre now holds it, with that status word.
Json follow_up_copy(const Json& task, std::string_view status);

// The names under which a task's creation keeps its key: with its assignee,
// and without one once the centre said it does not know them.
inline constexpr std::string_view kCreateRequest = "create";
inline constexpr std::string_view kCreateUnassignedRequest = "create:unassigned";
// The names under which a task's completion and its follow-up's cancel keep their keys.
inline constexpr std::string_view kCompleteRequest = "complete";
inline constexpr std::string_view kCancelRequest = "cancel";

// Gives task `task_id` the centre's follow-up `centre_id` and forgets its
// creation's keys. Another task holding that id (the pull brought the new
// follow-up in before the desk read its creation's answer) is the same
// follow-up: it is removed with its copy, queued change and keys, so that
// one change stays one task. An id the task held before is remembered as
// replaced; so is `centre_id` itself when the task was deleted meanwhile.
// Runs in the caller's pull transaction, under the lock.
db::Result<void> give_follow_up_id(db::Connection& conn, std::int64_t task_id, const std::string& centre_id);

// Whether the desk gave this centre follow-up up: a task of the desk has a
// new one instead, or the task was deleted (its deletion waiting to be sent,
// or sent, whatever the centre made of it: a completed follow-up cannot be
// cancelled, and a cancel may be refused). A pull never brings such a
// follow-up back as a task.
db::Result<bool> is_given_up_follow_up(db::Connection& conn, const std::string& centre_id);
// Task `task_id` stays on this desk alone: the centre refused for good the
// follow-up that was to replace `centre_id` (cancelled or completed there),
// or the centre cancelled `centre_id` while the task's change waited: the task
// lets go of it, and `centre_id` is remembered as replaced, so no pull deletes
// or closes the task for it. Its next change is a creation. Runs in the
// caller's pull transaction, under the lock.
db::Result<void> keep_task_on_desk(db::Connection& conn, std::int64_t task_id, const std::string& centre_id);
// Remembers follow-up `centre_id` as given up with the deleted task `task_id`.
db::Result<void> give_up_follow_up(db::Connection& conn, const std::string& centre_id, std::int64_t task_id);

}  // namespace crm_sync
