// Stand-ins for the lead and follow-up pushes, the messages pass and the
// library seeding until they are built: each leaves its rows queued, so
// nothing is lost meanwhile.
#include "sync/outbox.hpp"

namespace crm_sync {

RowOutcome push_lead(db::App&, const OutboxRow&, DeskBatch&) { return {}; }

RowOutcome push_follow_up(db::App&, const OutboxRow&) { return {}; }

SyncResult<void> seed_library(db::App&, std::int64_t) { return {}; }

SyncResult<void> send_queued_messages(db::App&) { return {}; }

}  // namespace crm_sync
