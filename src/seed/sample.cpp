// The sample reset. Until the demo centre's generator lands, the reset empties
// the workspace and marks it as the sample; the transaction, the renumbering and
// the commit hook are already the real ones.
#include <cstdlib>

#include "seed/seed.hpp"

namespace seed {
namespace {

constexpr std::string_view kDefaultSamplePassword = "plumwheel";

constexpr std::string_view kEmptyTables = R"sql(
  DELETE FROM users; DELETE FROM stages; DELETE FROM sources; DELETE FROM courses; DELETE FROM leads;
  DELETE FROM activities; DELETE FROM tasks; DELETE FROM scripts; DELETE FROM calls; DELETE FROM templates;
  DELETE FROM messages; DELETE FROM automations; DELETE FROM automation_runs; DELETE FROM jobs;
  DELETE FROM campaigns; DELETE FROM ai_conversations; DELETE FROM ai_messages; DELETE FROM events;
  DELETE FROM notices; DELETE FROM sqlite_sequence;)sql";

db::Result<void> regenerate(db::Connection& conn, const BeforeCommit& before_commit) {
  CRM_TRY(db::execute_batch(conn, kEmptyTables));
  CRM_TRY(db::save_setting(conn, "is_demo", true));
  if (before_commit) CRM_TRY(before_commit(conn));
  return {};
}

}  // namespace

std::string sample_password() {
  const char* configured = std::getenv("CORVANTIS_CRM_SAMPLE_PASSWORD");
  if (configured && *configured) return configured;
  return std::string(kDefaultSamplePassword);
}

db::Result<void> reset_sample(db::Connection& conn, const BeforeCommit& before_commit) {
  CRM_TRY(db::execute_batch(conn, "BEGIN IMMEDIATE"));
  auto built = regenerate(conn, before_commit);
  if (!built.ok()) {
    (void)db::execute_batch(conn, "ROLLBACK");
    return built;
  }
  auto committed = db::execute_batch(conn, "COMMIT");
  // A commit that fails leaves the transaction open; close it so the connection
  // is usable by the next operation.
  if (!committed.ok()) (void)db::execute_batch(conn, "ROLLBACK");
  return committed;
}

}  // namespace seed
