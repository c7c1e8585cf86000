// What start-up hands the sync domain from the domains above the graph's
// reach: the messages pipeline lives in flow, which sync may not use, so lib
// passes in flow's handling of a message's new status once, before the sync
// thread starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace crm_sync {

// What follows a message's new status ("sending", "sent", "delivered",
// "failed", "unknown") as the centre reports it: the message row, its
// timeline entry, an automation's step and the status event. Runs under the
// caller's database lock, inside its transaction.
using MessageStatusHook = std::function<db::Result<void>(
    db::Connection&, std::int64_t message_id, std::string_view status, std::optional<std::string_view> reason)>;
// Replaces the hook; an empty one makes every outcome an error, so that no
// message is settled without its status written.
void set_message_status_hook(MessageStatusHook hook);

}  // namespace crm_sync
