// Stand-in for the pull until it is built: it brings nothing in.
#include "sync/outbox.hpp"

namespace crm_sync {

SyncResult<void> pull_centre(db::App&) { return {}; }

}  // namespace crm_sync
