// One run of one automation on one lead, whatever started it, and the run
// records the automations page reads.
#include <atomic>
#include <new>

#include "db/transaction.hpp"
#include "flow/automations.hpp"

namespace flow {
namespace {

using db::Json;

// A run stores its steps as it closes, in the transaction that inserted it:
// a row still running with no steps outside a run was left by a build whose
// runs were not whole, killed part-way. Its step tells when it stopped.
constexpr std::string_view kFinishCutShortRuns = R"sql(
  UPDATE automation_runs SET status = 'failed',
         steps_json = json_set(?1, '$[0].at', started_at)
  WHERE id IN (SELECT value FROM json_each(?2)) AND status = 'running' AND steps_json = '[]')sql";
constexpr std::string_view kCutShortRuns =
    "SELECT id FROM automation_runs WHERE status = 'running' AND steps_json = '[]' ORDER BY id";

// The one step of a run cut short, its moment filled in from the run's start.
std::string cut_short_steps() {
  const Json step{{"label", "Stopped part-way when the program closed."}, {"status", "failed"}};
  return db::to_json_text(Json::array({step}));
}

constexpr std::int64_t kNoticeWindowSeconds = 10;
constexpr std::int64_t kNoticesPerWindow = 3;

// The second the current notice window opened, and how many runs asked in it.
std::atomic<std::int64_t> RUN_NOTICE_WINDOW{0};
std::atomic<std::int64_t> RUN_NOTICE_COUNT{0};

// The message of an error text: what follows its code and ": ".
std::string error_message(const std::string& text) {
  const auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

std::string joined_labels(const Json& steps) {
  std::string body;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i != 0) body += " \u00b7 ";
    body += db::json_text(db::member_or_null(steps[i], "label"));
  }
  return body;
}

bool every_step_is(const Json& steps, std::string_view status) {
  for (const auto& step : steps)
    if (db::member_or_null(step, "status") != Json(status)) return false;
  return true;
}

struct RunHead {
  std::int64_t automation_id;
  std::string name;
  Json actions;
};

RunHead read_head(const Json& automation) {
  return {json_i64(automation, "id"), db::json_text(db::member_or_null(automation, "name")),
          bounded_steps(db::member_or_null(automation, "actions"))};
}

Json carry_out_actions(db::Connection& conn, const RunHead& head, Json& lead, std::optional<std::int64_t> user_id,
                       const std::string& run_time) {
  Json steps = Json::array();
  for (const auto& action : head.actions) {
    auto step = apply_automation_actions(conn, head.automation_id, head.name, action, lead, user_id, run_time);
    if (step.ok()) {
      steps.push_back(std::move(step).value());
      continue;
    }
    steps.push_back(Json{{"label", error_message(step.error().text())}, {"status", "failed"}, {"at", run_time}});
  }
  return steps;
}

// The timeline entry, the counters, the stored steps and the two events.
db::Result<void> close_run(db::Connection& conn, const RunHead& head, std::int64_t lead_id, std::int64_t run_id,
                           const Json& steps, const std::string& lead_name, const std::string& run_time) {
  const Json run_ref{{"automation_id", head.automation_id}, {"run_id", run_id}};
  CRM_TRY(db::log_activity_now(conn, lead_id, std::nullopt, "automation", std::nullopt, "Automation: " + head.name,
                               joined_labels(steps), run_ref));
  CRM_TRY(db::execute_sql(conn, "UPDATE automations SET runs_count = runs_count + 1, last_run_at = ?1 WHERE id = ?2",
                          {run_time, head.automation_id}));
  CRM_TRY(db::update_row(conn, "automation_runs", run_id, Json{{"steps", steps}, {"status", run_status(steps)}}));
  CRM_TRY(db::emit_event(conn, "lead.updated", "Lead updated by an automation", "", lead_id, std::nullopt,
                         db::Notify::no, Json{{"automation_id", head.automation_id}}));
  const std::string body =
      lead_name + " \u00b7 " + std::to_string(steps.size()) + (steps.size() == 1 ? " step" : " steps");
  const db::Notify notify = run_notice_allowed() ? db::Notify::yes : db::Notify::no;
  CRM_TRY(db::emit_event(conn, "automation.run", "Automation ran: " + head.name, body, lead_id, std::nullopt, notify,
                         run_ref));
  return {};
}

db::Result<std::int64_t> run_whole(db::Connection& conn, const RunHead& head, std::int64_t lead_id,
                                   std::optional<std::int64_t> user_id) {
  Json lead = CRM_TRY(core::load_lead(conn, lead_id));
  const std::string lead_name = db::json_text(db::member_or_null(lead, "full_name"));
  const std::string run_time = db::now_iso();
  const std::int64_t run_id = CRM_TRY(db::insert_row(conn, "automation_runs",
                                                     Json{{"automation_id", head.automation_id},
                                                          {"lead_id", lead_id},
                                                          {"status", "running"},
                                                          {"steps", Json::array()},
                                                          {"started_at", run_time}}));
  const Json steps = carry_out_actions(conn, head, lead, user_id, run_time);
  CRM_TRY(close_run(conn, head, lead_id, run_id, steps, lead_name, run_time));
  return run_id;
}

constexpr std::string_view kOutOfMemory = "There was not enough memory to run this automation.";

// A run that could not be carried out is still shown, as failed with the reason.
db::Result<std::int64_t> record_failed_run(db::Connection& conn, std::int64_t automation_id, std::int64_t lead_id) {
  const std::string run_time = db::now_iso();
  const Json step{{"label", kOutOfMemory}, {"status", "failed"}, {"at", run_time}};
  CRM_TRY(db::insert_row(conn, "automation_runs",
                         Json{{"automation_id", automation_id},
                              {"lead_id", lead_id},
                              {"status", "failed"},
                              {"steps", Json::array({step})},
                              {"started_at", run_time}}));
  return db::app_error(db::ErrorCode::error, std::string(kOutOfMemory));
}

}  // namespace

// A run is whole: its own transaction, or a savepoint inside the caller's, so
// a kill or a failure leaves it wholly done or not begun, and a failing run
// never takes the caller's other writes with it. Memory that runs out fails
// this run alone: the run is rolled back, recorded as failed, and the caller
// goes on.
db::Result<std::int64_t> run_automation(db::Connection& conn, const Json& automation, std::int64_t lead_id,
                                        std::optional<std::int64_t> user_id) {
  try {
    const RunHead head = read_head(automation);
    return db::in_transaction(conn, [&] { return run_whole(conn, head, lead_id, user_id); });
  } catch (const std::bad_alloc&) {
    return record_failed_run(conn, json_i64(automation, "id"), lead_id);
  }
}

db::Result<void> finish_cut_short_runs(db::Connection& conn) {
  return finish_cut_short_runs(conn, CRM_TRY(find_cut_short_runs(conn)));
}

db::Result<std::vector<std::int64_t>> find_cut_short_runs(db::Connection& reader) {
  std::vector<std::int64_t> found;
  CRM_TRY(db::for_each_row(reader, kCutShortRuns, {}, [&](const db::RowView& row) {
    if (const auto id = row.integer(0)) found.push_back(*id);
  }));
  return found;
}

db::Result<void> finish_cut_short_runs(db::Connection& conn, const std::vector<std::int64_t>& found) {
  if (found.empty()) return {};
  CRM_TRY(db::execute_sql(conn, kFinishCutShortRuns, {cut_short_steps(), Json(found).dump()}));
  return {};
}

std::string_view run_status(const Json& steps) {
  if (!steps.is_array() || steps.empty()) return "done";
  for (const auto& step : steps)
    if (db::member_or_null(step, "status") == Json("scheduled")) return "running";
  if (every_step_is(steps, "failed")) return "failed";
  if (every_step_is(steps, "skipped")) return "skipped";
  return "done";
}

bool run_notice_allowed() {
  const std::int64_t now = db::now_seconds();
  if (now - RUN_NOTICE_WINDOW.load() >= kNoticeWindowSeconds || now < RUN_NOTICE_WINDOW.load()) {
    RUN_NOTICE_WINDOW.store(now);
    RUN_NOTICE_COUNT.store(0);
  }
  return RUN_NOTICE_COUNT.fetch_add(1) < kNoticesPerWindow;
}

Json run_row_json(Json row) {
  Json steps = Json::array();
  if (const Json& stored = db::member_or_null(row, "steps"); stored.is_array()) {
    for (const auto& step : stored) {
      steps.push_back(Json{{"label", db::member_or_null(step, "label")},
                           {"status", db::member_or_null(step, "status")},
                           {"at", db::member_or_null(step, "at")}});
    }
  }
  row["steps"] = std::move(steps);
  return row;
}

db::Result<Json> run_json(db::Connection& conn, std::int64_t run_id) {
  Json row = CRM_TRY(db::query_one(conn, std::string(RUN_SELECT) + " WHERE r.id = ?1", {run_id}));
  return run_row_json(std::move(row));
}

db::Result<Json> list_runs(db::Connection& conn, const Json& args) {
  std::string sql = std::string(RUN_SELECT) + " WHERE 1 = 1";
  db::Values values;
  if (const auto automation_id = db::arg_opt_i64(args, "automation_id")) {
    sql += " AND r.automation_id = ?";
    values.emplace_back(*automation_id);
  }
  if (const auto lead_id = db::arg_opt_i64(args, "lead_id")) {
    sql += " AND r.lead_id = ?";
    values.emplace_back(*lead_id);
  }
  // The page after a run already shown, so that every run can be reached
  // however many there are.
  if (const auto before = db::arg_opt_i64(args, "before")) {
    sql += " AND (r.started_at, r.id) < (SELECT b.started_at, b.id FROM automation_runs b WHERE b.id = ?)";
    values.emplace_back(*before);
  }
  sql += " ORDER BY r.started_at DESC, r.id DESC LIMIT ?";
  values.emplace_back(std::clamp<std::int64_t>(db::arg_opt_i64(args, "limit").value_or(50), 1, 500));
  Json rows = CRM_TRY(db::query_json_with(conn, sql, values));
  for (auto& row : rows) row = run_row_json(std::move(row));
  return rows;
}

}  // namespace flow
