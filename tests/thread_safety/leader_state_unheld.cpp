// A function of the pool that touches the loop's leader state without
// holding the lead: Clang's check must refuse this file.
#include "lib/bridge_loop.hpp"

namespace lib {

void BridgeServer::Loop::wake_for_startable(Shared::Held&) { m_lead.unsent = 0; }

}  // namespace lib
