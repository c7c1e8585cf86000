// Indexes beyond the schema's own, added at every start. Each one exists because
// a measured read needed it; none changes what any query returns.
#include "db/db.hpp"

namespace db {
namespace {

constexpr std::string_view kPerformanceIndexes = R"sql(
  CREATE INDEX IF NOT EXISTS tasks_lead ON tasks (lead_id);)sql";

}  // namespace

Result<void> add_performance_indexes(Connection& conn) { return execute_batch(conn, kPerformanceIndexes); }

}  // namespace db
