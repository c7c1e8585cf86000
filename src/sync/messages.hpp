// Messages through the centre: the sending pass (SMS and e-mail through the
// centre's desk message service, app messages into its messaging threads),
// the outcome each one ends with, and the receiving steps that bring back
// delivery statuses, the messages the centre's staff wrote and the families'
// replies. Private to the sync domain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"

namespace crm_sync {

using db::Json;

// ---- Sending (send_messages.cpp, send_app_messages.cpp) ----------------------

// The local status of a centre's status word: sent, delivered and unknown stay,
// failed and skipped become "failed", anything else (empty included) "sending".
std::string message_status_word(std::string_view centre_status);

// A fresh identity for an SMS or e-mail at the desk message service: a random
// UUID (version 4) as 32 lower-case hex digits.
db::Result<std::string> new_client_key();

// Settles one message for good: stores `external_id` when given, applies the
// status through core's message_status hook, drops the message's outbox row
// and the keys of its requests and, unless it failed, queues its app activity
// as a touch. One pull
// transaction; takes the database lock itself. Errors: the first failing
// statement (all rolled back) or a poisoned lock.
db::Result<void> record_message_result(db::App& app, std::int64_t message_id, std::string_view status,
                                       std::optional<std::string> failure, std::optional<std::string> external_id);

// The app road of one due message (the row of the due query: the message's
// columns with lead_ext, student_id, lead_name, learner and contact).
SyncResult<void> send_app_message(db::App& app, const Json& message);

// The outbox row of a message as the retry bookkeeping sees it: no attempts
// yet, whatever is stored, so that every retry comes 15 s later.
OutboxRow message_retry_row(std::int64_t message_id);

// The author whose key carries a message: its `user_id` when a whole number.
std::optional<std::int64_t> message_author(const Json& message);

// Whether the message waits for its author to sign in: an author who holds
// no centre key on this desk is told once and the message is retried in 15 s.
SyncResult<bool> held_for_author(db::App& app, const Json& message);

// ---- Receiving (pull_messages.cpp) ------------------------------------------

// Applies one page of the centre's message log (in page order) and stores the
// highest `seq` (at least `mark`) as the mark "messages". Each item runs under
// a savepoint of its own: one that cannot be stored is logged and skipped, the
// mark moves past it all the same. Runs inside the caller's pull transaction.
db::Result<void> apply_message_statuses(db::Connection& conn, std::int64_t mark, const Json& items,
                                        PullChanges& changes);

// Thread id → the id of its newest message, from the items of the thread list
// (items without a whole-number id are passed over; the later item of a
// thread wins; a missing newest id is 0).
std::map<std::int64_t, std::int64_t> map_thread_last_message(const Json& items);

// Stores the family's new messages of one page of a thread (`thread` is the
// lead_threads row {lead_id, thread_id, contact_user_id, last_message_id}),
// each with its activity, its touch in the outbox, the lead's last contact and
// a notice to the owner, then moves the thread's last_message_id past every
// item read. Runs inside the caller's pull transaction.
db::Result<void> store_incoming_message(db::Connection& conn, const Json& thread, const Json& items,
                                        PullChanges& changes);

}  // namespace crm_sync
