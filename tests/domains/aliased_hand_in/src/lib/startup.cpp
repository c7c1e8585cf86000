// The same hand-in, spelt through a namespace alias.
#include "db/schema.hpp"
#include "sync/sync.hpp"

namespace outbox = crm_sync;

db::Result<void> migrate(db::Connection& conn) { return db::migrate_schema(conn, &outbox::install); }
