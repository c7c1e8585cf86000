// db's migration handed sync's outbox installer, its name taken in alone.
#include "db/schema.hpp"
#include "sync/sync.hpp"

using crm_sync::install;

db::Result<void> migrate(db::Connection& conn) { return db::migrate_schema(conn, &install); }
