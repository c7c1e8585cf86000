// What the router asks of flow before it takes the database lock.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/result.hpp"

namespace flow {

// The size checks of a campaign's audience and an automation's steps, for the
// router to run on `op`'s arguments before it takes the lock: the refusals
// flow_ops gives (e.g. "invalid: The audience picks at most 100 stages."),
// reached without copying or holding anything. Other operations pass.
db::Result<void> check_arguments_before_lock(std::string_view op, const nlohmann::json& args);

}  // namespace flow
