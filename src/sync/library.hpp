// The stages the default library's automations are fitted to on this desk.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crm_sync {

struct LibraryStages {
  std::set<std::string> all;        // every stage key of the workspace
  std::vector<std::string> open;    // the open stages' keys, in pipeline order
  std::optional<std::string> won;   // the first won stage
  std::optional<std::string> lost;  // the first lost stage
};

// The workspace's stage for a stage key of the default automations: the key
// itself when the workspace has it; else "lost" and "enrolled" the first lost
// and won stage, "trial" the third open stage and "negotiation" the fourth
// (the last open stage when there are fewer); none otherwise.
std::optional<std::string> library_stage_key(const LibraryStages& stages, std::string_view key);

}  // namespace crm_sync
