// The hand-over between domains: what core's operations start in the domains
// built on it (the automations, the assistant, the calls), handed to core as
// hooks; the calls and reports the assistant's facts brief reads; and flow's
// handling of a message status for sync; and the sync's workspace operations
// the centre's link stands for. So every domain depends on the ones below it
// only; src/README.md draws these edges.
#pragma once

namespace centre {
struct WorkspaceOps;
}

namespace lib {

// Installs the hooks and readers. Call once at start-up, before other threads exist.
void connect_domains();
// The sync's workspace operations that the centre's link stands for.
centre::WorkspaceOps& workspace_ops();

}  // namespace lib
