// db's migration handed sync's outbox installer, which no list names.
#include "db/schema.hpp"
#include "sync/sync.hpp"

db::Result<void> migrate(db::Connection& conn) { return db::migrate_schema(conn, &crm_sync::install); }
