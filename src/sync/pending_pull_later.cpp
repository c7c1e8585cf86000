// The steps of the pull that later work brings. Each one pulls nothing and
// succeeds, so the pull keeps its order in the meantime.
#include "sync/pull.hpp"

namespace crm_sync {

SyncResult<void> pull_desk_records(db::App&) { return {}; }
SyncResult<void> pull_message_statuses(db::App&) { return {}; }
SyncResult<void> pull_incoming_messages(db::App&) { return {}; }
SyncResult<void> pull_team_activity(db::App&, bool) { return {}; }

}  // namespace crm_sync
