// Functions of the pool that make themselves the loop's leader, with no lead
// the shared state handed out: neither must compile.
#include "lib/bridge_loop.hpp"

namespace lib {

void BridgeServer::Loop::wake_for_startable(Shared::Held&) {
  loop::Leading self_granted(m_role);
  m_lead.unsent = 0;
}

void BridgeServer::Loop::rescue_at(Shared::Held&, Clock::time_point) {
  loop::Leading self_granted(m_role, loop::LeadGrant{});
  m_lead.unsent = 0;
}

}  // namespace lib
