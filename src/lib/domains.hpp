// The hand-over between domains: the work of the domains built on core (the
// automations, the assistant, the calls) that core's operations start, handed
// to core as hooks so that every domain depends on the ones below it only.
#pragma once

namespace lib {

// Installs core's hooks. Call once at start-up, before other threads exist.
void connect_domains();

}  // namespace lib
