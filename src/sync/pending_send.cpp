// Stand-ins for the senders of desk records, settings and touches until they
// are built: each leaves its outbox row queued, so nothing is lost meanwhile.
#include "sync/outbox.hpp"

namespace crm_sync {

db::Result<void> push_desk_record(db::Connection&, const OutboxRow&, DeskBatch&) { return {}; }

SyncResult<void> send_desk_records(db::App&, std::optional<std::int64_t>, const DeskBatch&) { return {}; }

db::Result<void> push_settings(db::Connection&, std::string_view, const OutboxRow&, DeskBatch&) { return {}; }

RowOutcome push_touch(db::App&, const OutboxRow&) { return {}; }

}  // namespace crm_sync
