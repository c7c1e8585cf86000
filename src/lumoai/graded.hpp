// What the report cards count as graded: an agent with work in the period,
// and a first response only where a new lead of the period was measured.
#pragma once

#include <cstdint>
#include <optional>

#include "lumoai/lumoai.hpp"

namespace lumoai {

// True when the agent has no calls, messages or leads in the period: there
// is nothing to grade, so the card and the team report give no grade for it.
bool nothing_to_grade(const AgentStats& stats);
// The same test on the period's figures alone.
bool nothing_to_grade(const AgentMetrics& metrics);
// The agent's median first response, none when no new lead of the period was
// measured (an unknown time, not an instant answer).
std::optional<std::int64_t> measured_response(const AgentMetrics& metrics);

}  // namespace lumoai
