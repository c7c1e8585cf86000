// The sample centre's staff and catalog, written first into the emptied tables
// so that every row receives the id the rest of the generator counts on: the
// administrator is user 1, the agents users 2 to 6, and stages, sources,
// courses, scripts, templates and automations follow their tables' order.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "seed/sample.hpp"
#include "seed/seed.hpp"

namespace seed {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kAdminAgeDays = 420;
constexpr std::int64_t kNewAgentAgeDays = 21;
constexpr std::int64_t kPlaybookAgeDays = 34;
constexpr std::int64_t kAutomationAgeDays = 58;
// Taken off on top of the whole days, so an automation last run 0 days ago shows 47 minutes before
// the reset moment, not that moment itself.
constexpr std::int64_t kLastRunExtraSeconds = 47 * 60;
constexpr int kAgentDailyCallGoal = 6;

std::string days_before(const SampleContext& ctx, std::int64_t days) {
  return db::format_instant(ctx.now - days * kDay);
}

// Stores optional text as null, so a missing tip or subject is not mistaken for an empty one.
Json text_or_null(std::string_view text) { return text.empty() ? Json(nullptr) : Json(text); }

std::string email_of(std::string_view username) {
  return std::string(username) + "@" + std::string(SAMPLE_MAIL_DOMAIN);
}

// Agents joined 400, 340, 280 and 220 days ago; the fifth only three weeks ago.
std::int64_t agent_age_days(std::size_t index) {
  // index counts from zero in AGENT_PROFILES: the third agent gets 400 - 120 = 280 days. The
  // formula suits a short table only, as index 7 would give -20, a joining date in the future.
  return index == NEW_AGENT ? kNewAgentAgeDays : 400 - 60 * static_cast<std::int64_t>(index);
}

// The password is hashed before the first insert, so a failed hash leaves the table untouched. A
// failed insert returns at once and does not remove the rows before it.
db::Result<void> insert_team(SampleContext& ctx) {
  // One hash for all six accounts: hashing costs about 19 MiB and a noticeable
  // moment, and every sample account has the same password anyway.
  const std::string hash = CRM_TRY(db::hash_password(sample_password()));
  const Json admin{{"id", 1},
                   {"username", SAMPLE_ADMIN.username},
                   {"password_hash", hash},
                   {"full_name", SAMPLE_ADMIN.full_name},
                   {"role", "admin"},
                   {"title", "Director"},
                   {"phone", "+998901000101"},
                   {"email", email_of(SAMPLE_ADMIN.username)},
                   {"active", true},
                   {"daily_call_goal", 0},
                   {"monthly_enrol_goal", 0},
                   {"created_at", days_before(ctx, kAdminAgeDays)}};
  CRM_TRY(db::insert_row(ctx.conn, "users", admin));
  for (std::size_t i = 0; i < std::size(AGENT_PROFILES); ++i) {
    const AgentProfile& agent = AGENT_PROFILES[i];
    // The id comes from the profile, not the loop, because lead histories store
    // profile_of(owner).user_id and must land on this row. The phone ends in the same id: user 2
    // gets +998901000102, and a two-digit id would make the number too long.
    const Json row{{"id", agent.user_id},
                   {"username", agent.username},
                   {"password_hash", hash},
                   {"full_name", agent.full_name},
                   {"role", "agent"},
                   {"title", "Admissions manager"},
                   {"phone", "+99890100010" + std::to_string(agent.user_id)},
                   {"email", email_of(agent.username)},
                   {"active", true},
                   {"daily_call_goal", kAgentDailyCallGoal},
                   {"monthly_enrol_goal", agent.monthly_enrol_goal},
                   {"created_at", days_before(ctx, agent_age_days(i))}};
    CRM_TRY(db::insert_row(ctx.conn, "users", row));
  }
  return {};
}

// No ids are set here. history.cpp works them out as array index plus one, so the three tables
// have to be inserted whole, in order and while empty; a skipped entry would shift the ids after
// it.
db::Result<void> insert_pipeline(SampleContext& ctx) {
  int position = 0;
  for (const StageRow& stage : SAMPLE_STAGES) {
    // position is raised before use, so the first stage gets 1. A stage without sla_hours stores
    // null, which stays distinct from a limit of 0 hours.
    const Json row{{"key", stage.key},
                   {"name", stage.name},
                   {"position", ++position},
                   {"kind", stage.kind},
                   {"color", stage.color},
                   {"probability", stage.probability},
                   {"sla_hours", stage.sla_hours ? Json(*stage.sla_hours) : Json(nullptr)}};
    CRM_TRY(db::insert_row(ctx.conn, "stages", row));
  }
  for (const SourceRow& source : SAMPLE_SOURCES) {
    const Json row{{"key", source.key},
                   {"name", source.name},
                   {"kind", source.kind},
                   {"monthly_cost", source.monthly_cost},
                   {"active", true}};
    CRM_TRY(db::insert_row(ctx.conn, "sources", row));
  }
  for (const CourseRow& course : SAMPLE_COURSES) {
    const Json row{{"name", course.name},   {"category", course.category},
                   {"price", course.price}, {"duration_months", course.duration_months},
                   {"level", nullptr},      {"active", true}};
    CRM_TRY(db::insert_row(ctx.conn, "courses", row));
  }
  return {};
}

// The row builders leave updated_at out, so it is added here, with one shared date for scripts and
// templates. The objections are built once and each script row gets the whole list.
db::Result<void> insert_playbook(SampleContext& ctx) {
  const Json objections = script_objections_json();
  const std::string updated_at = days_before(ctx, kPlaybookAgeDays);
  for (const ScriptText& script : SAMPLE_SCRIPTS) {
    Json row = script_json(script, objections);
    row["updated_at"] = updated_at;
    CRM_TRY(db::insert_row(ctx.conn, "scripts", row));
  }
  for (const TemplateText& text : SAMPLE_TEMPLATES) {
    Json row = template_json(text);
    row["updated_at"] = updated_at;
    CRM_TRY(db::insert_row(ctx.conn, "templates", row));
  }
  return {};
}

db::Result<void> insert_automations(SampleContext& ctx) {
  const std::string created_at = days_before(ctx, kAutomationAgeDays);
  for (const DefaultAutomation& automation : seed_automations()) {
    // A negative last_run_days_ago means no run so far and becomes null. With 2, the moment is 2 *
    // 86400 + 2820 = 175620 seconds before now.
    const Json last_run =
        automation.last_run_days_ago < 0
            ? Json(nullptr)
            : Json(db::format_instant(ctx.now - automation.last_run_days_ago * kDay - kLastRunExtraSeconds));
    const Json row{{"name", automation.name},       {"description", automation.description},
                   {"enabled", automation.enabled}, {"trigger", automation.trigger},
                   {"actions", automation.actions}, {"runs_count", automation.runs_count},
                   {"last_run_at", last_run},       {"created_at", created_at}};
    CRM_TRY(db::insert_row(ctx.conn, "automations", row));
  }
  return {};
}

}  // namespace

Json script_objections_json() {
  Json objections = Json::array();
  for (const ObjectionText& objection : SAMPLE_OBJECTIONS) {
    objections.push_back(
        {{"id", objection.id}, {"trigger", objection.trigger}, {"reply", objection.reply}, {"tip", objection.tip}});
  }
  return objections;
}

// Empty tip and expects become null; the other step fields go in as they are. objections is
// copied, not moved, since insert_playbook passes the same array for the next script.
Json script_json(const ScriptText& script, const Json& objections) {
  Json steps = Json::array();
  for (const ScriptStepText& step : script.steps) {
    steps.push_back({{"id", step.id},
                     {"title", step.title},
                     {"say", step.say},
                     {"tip", text_or_null(step.tip)},
                     {"kind", step.kind},
                     {"expects", text_or_null(step.expects)},
                     {"client_says", step.client_says}});
  }
  return Json{
      {"name", script.name}, {"purpose", script.purpose}, {"description", script.description}, {"language", "en"},
      {"active", true},      {"steps", std::move(steps)}, {"objections", objections}};
}

Json template_json(const TemplateText& text) {
  return Json{{"name", text.name},         {"channel", text.channel},
              {"category", text.category}, {"subject", text_or_null(text.subject)},
              {"body", text.body},         {"language", "en"},
              {"usage_count", 0}};
}

// Compares keys in table order. An unknown key gives an empty view, not an error, so stage_change
// in history.cpp would then write a title with no stage name.
std::string_view stage_name(std::string_view key) {
  for (const StageRow& stage : SAMPLE_STAGES) {
    if (stage.key == key) return stage.name;
  }
  return {};
}

// Has to run before the lead histories, whose rows hold the user, stage, source and course ids
// made here. The first failing part ends the run.
db::Result<void> seed_catalog(SampleContext& ctx) {
  CRM_TRY(insert_team(ctx));
  CRM_TRY(insert_pipeline(ctx));
  CRM_TRY(insert_playbook(ctx));
  CRM_TRY(insert_automations(ctx));
  return {};
}

}  // namespace seed
