// The steps of the pull that later work brings. Each one pulls nothing and
// succeeds, so the pull keeps its order in the meantime.
#include "sync/pull.hpp"

namespace crm_sync {

SyncResult<void> pull_recording_results(db::App&) { return {}; }

}  // namespace crm_sync
