// The sample reset: one immediate transaction that throws the business data
// away, restarts its numbering, writes the sample settings and generates the
// demo centre step by step. Every row is written inside that transaction, so a
// failure anywhere leaves the workspace exactly as it was and a success is a
// single commit.
#include <cstdlib>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "db/transaction.hpp"
#include "seed/sample.hpp"
#include "seed/seed.hpp"

namespace seed {
namespace {

constexpr std::string_view kDefaultSamplePassword = "plumwheel";

// Emptied in this order. Settings, sessions and everything of the centre link
// keep their rows: a reset rebuilds the demo, not the device.
constexpr std::string_view kBusinessTables[] = {"users",           "stages",     "sources",   "courses",
                                                "leads",           "activities", "tasks",     "scripts",
                                                "calls",           "templates",  "messages",  "automations",
                                                "automation_runs", "jobs",       "campaigns", "ai_conversations",
                                                "ai_messages",     "events",     "notices"};

constexpr std::string_view kRestartNumbering = "DELETE FROM sqlite_sequence";

// Counters that depend on the whole generated history, so they are settled
// once at the end instead of being kept up while rows are written.
constexpr std::string_view kNextActions = R"sql(
  UPDATE leads SET next_action_at = (SELECT MIN(due_at) FROM tasks WHERE tasks.lead_id = leads.id AND tasks.done_at IS NULL))sql";
constexpr std::string_view kTemplateUsage = R"sql(
  UPDATE templates SET usage_count = (SELECT COUNT(*) FROM messages WHERE messages.template_id = templates.id))sql";
constexpr std::string_view kLastRuns = R"sql(
  UPDATE automations SET last_run_at = COALESCE((SELECT MAX(started_at) FROM automation_runs
                                                 WHERE automation_runs.automation_id = automations.id), last_run_at))sql";

db::Result<void> empty_business_tables(db::Connection& conn) {
  for (std::string_view table : kBusinessTables) CRM_TRY(db::execute_sql(conn, "DELETE FROM " + std::string(table)));
  CRM_TRY(db::execute_sql(conn, kRestartNumbering));
  return {};
}

// A centre name or branch the user has set survives the reset.
db::Result<void> save_unless_stored(db::Connection& conn, std::string_view key, std::string_view value) {
  if (db::stored_setting(conn, key)) return {};
  return db::save_setting(conn, key, std::string(value));
}

db::Result<void> save_sample_settings(db::Connection& conn) {
  CRM_TRY(db::save_setting(conn, "is_demo", true));
  CRM_TRY(db::save_setting(conn, "demo_activity", true));
  CRM_TRY(db::save_setting(conn, "demo_speed", 60));
  CRM_TRY(save_unless_stored(conn, "centre_name", SAMPLE_CENTRE));
  CRM_TRY(save_unless_stored(conn, "branch", SAMPLE_BRANCH));
  return {};
}

db::Result<void> settle_counters(db::Connection& conn) {
  CRM_TRY(db::execute_sql(conn, kNextActions));
  CRM_TRY(db::execute_sql(conn, kTemplateUsage));
  CRM_TRY(db::execute_sql(conn, kLastRuns));
  return {};
}

// The generation in its fixed order. The steps draw from one generator, so
// changing their order changes every row after the change.
db::Result<void> seed_sample(db::Connection& conn) {
  CRM_TRY(empty_business_tables(conn));
  CRM_TRY(save_sample_settings(conn));
  SampleContext ctx = make_context(conn, db::now_seconds());
  CRM_TRY(seed_catalog(ctx));
  const std::vector<SampleLead> placed = plan_sample_leads(ctx);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    CRM_TRY(seed_lead_history(ctx, static_cast<std::int64_t>(i) + 1, placed[i]));
  }
  CRM_TRY(seed_tasks(ctx, placed));
  CRM_TRY(seed_campaigns(ctx, placed));
  CRM_TRY(seed_feed(ctx, placed));
  CRM_TRY(settle_counters(conn));
  return {};
}

}  // namespace

std::string sample_password() {
  const char* configured = std::getenv("CORVANTIS_CRM_SAMPLE_PASSWORD");
  if (configured && *configured) return configured;
  return std::string(kDefaultSamplePassword);
}

db::Result<void> reset_sample(db::Connection& conn, const BeforeCommit& before_commit) {
  return db::in_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(seed_sample(conn));
    if (before_commit) CRM_TRY(before_commit(conn));
    return {};
  });
}

}  // namespace seed
