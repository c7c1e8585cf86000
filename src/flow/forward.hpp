// What the router asks of flow before it takes the database lock.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/result.hpp"

namespace flow {

// The size checks of a campaign's audience and an automation's steps, for the
// router to run on an operation's arguments before it takes the lock: the
// refusals flow_ops gives (e.g. "invalid: The audience picks at most 100
// stages."), reached without copying or holding anything. Each checks the
// arguments of the operation its name says.
// `campaigns.save`: the audience of its `campaign`.
db::Result<void> check_saved_campaign(const nlohmann::json& args);
// `campaigns.preview`: its `segment`.
db::Result<void> check_previewed_audience(const nlohmann::json& args);
// `automations.save`: the steps of its `automation`.
db::Result<void> check_saved_automation(const nlohmann::json& args);

}  // namespace flow
