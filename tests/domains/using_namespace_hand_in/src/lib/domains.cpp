// A setter of sync's given a function, its namespace taken in whole.
#include "flow/flow.hpp"
#include "sync/sync.hpp"

using namespace crm_sync;

void connect_domains() { set_trigger_installer(&flow::install_triggers); }
