// Stand-ins for the lead and follow-up pushes, the
// recordings upload and the library seeding until they are built: each leaves
// its rows queued, so nothing is lost meanwhile.
#include "sync/outbox.hpp"

namespace crm_sync {


SyncResult<void> upload_recordings(db::App&) { return {}; }


}  // namespace crm_sync
