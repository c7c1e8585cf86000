// What follows a message's status as the centre reports it, and the finishing of
// an automation's message step once its message has left.
#include "flow/automations.hpp"
#include "flow/flow.hpp"

namespace flow {
namespace {

using db::Json;

// Stored as the message's error when the centre gives no reason; the writer's event then carries
// an empty text instead.
constexpr std::string_view kRefusedWithoutReason = "It could not be sent.";
// Only this many of the newest running runs are looked through; a message queued by an older one
// finds no step to finish.
constexpr std::int64_t kRunsSearched = 5;

std::optional<std::int64_t> optional_id(const Json& row, std::string_view name) {
  return db::whole_number(db::member_or_null(row, name));
}

// The writer of a refused message hears of it; an automatic one is only announced.
db::Result<void> apply_refusal(db::Connection& conn, const Json& message, std::optional<std::string_view> reason) {
  const std::int64_t id = json_i64(message, "id");
  const std::int64_t lead_id = json_i64(message, "lead_id");
  const std::string channel = db::json_text(db::member_or_null(message, "channel"));
  CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = 'failed', error = ?1 WHERE id = ?2",
                          {std::string(reason.value_or(kRefusedWithoutReason)), id}));
  const auto writer = optional_id(message, "user_id");
  // Without a writer, or with a negative id, there is nobody to address, so the plain status event
  // is all that goes out.
  if (!writer || *writer < 0) return emit_message_status(conn, lead_id, id, "failed", channel);
  const auto lead_name =
      CRM_TRY(db::query_text(conn, "SELECT full_name FROM leads WHERE id = ?1", {lead_id})).value_or("");
  CRM_TRY(db::emit_event(conn, "message.status", "Message to " + lead_name + " was not sent",
                         std::string(reason.value_or("")), lead_id, *writer, db::Notify::yes,
                         Json{{"message_id", id}, {"status", "failed"}, {"channel", channel}}));
  return {};
}

// Takes each reported status but `failed`: stores it, puts an automatic message on the timeline,
// finishes its automation step and announces it last.
db::Result<void> apply_accepted(db::Connection& conn, const Json& message, std::string_view status,
                                const std::string& now) {
  const std::int64_t id = json_i64(message, "id");
  const std::int64_t lead_id = json_i64(message, "lead_id");
  const std::string channel = db::json_text(db::member_or_null(message, "channel"));
  // The first report sets `sent_at` and later ones keep it: `sending` at 10:00:00 followed by
  // `sent` at 10:00:05 leaves 10:00:00.
  CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = ?1, sent_at = COALESCE(sent_at, ?2) WHERE id = ?3",
                          {status, now, id}));
  const auto automation_id = optional_id(message, "automation_id");
  const auto campaign_id = optional_id(message, "campaign_id");
  // A hand-written message went on the timeline when it was written, so logging it here would show
  // it twice.
  if (automation_id || campaign_id) {
    CRM_TRY(log_message_activity(conn, {.lead_id = lead_id,
                                        .channel = channel,
                                        .subject = db::json_optional_text(db::member_or_null(message, "subject")),
                                        .body = db::json_text(db::member_or_null(message, "body")),
                                        .message_id = id,
                                        .automation_id = automation_id,
                                        .campaign_id = campaign_id}));
  }
  if (automation_id) CRM_TRY(complete_automation_step(conn, *automation_id, lead_id, id, now));
  // The row keeps `sending`, but the event says `queued` for it; other statuses are announced as
  // stored.
  return emit_message_status(conn, lead_id, id, status == "sending" ? "queued" : status, channel);
}

// The first step, newest run first, that queued the message; none when no run holds it.
std::optional<std::pair<std::size_t, std::size_t>> find_step(const Json& runs, std::int64_t message_id) {
  // The pair is run index, then step index. With runs 12 and 9 read in that order, a message held
  // by the second step of run 9 gives {1, 1}.
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Json& steps = db::member_or_null(runs[r], "steps");
    if (!steps.is_array()) continue;
    for (std::size_t s = 0; s < steps.size(); ++s)
      if (optional_id(steps[s], "message_id") == message_id) return std::pair{r, s};
  }
  return std::nullopt;
}

}  // namespace

// A message that no longer exists counts as success and changes nothing. `reason` matters only for
// `failed`.
db::Result<void> apply_message_status(db::Connection& conn, std::int64_t message_id, std::string_view status,
                                      std::optional<std::string_view> reason) {
  const auto message = CRM_TRY(db::query_opt(
      conn,
      "SELECT id, lead_id, channel, user_id, automation_id, campaign_id, subject, body, status FROM messages "
      "WHERE id = ?1",
      {message_id}));
  if (!message) return {};
  if (status == "failed") return apply_refusal(conn, *message, reason);
  return apply_accepted(conn, *message, status, db::now_iso());
}

// Also called by the sandbox sender in jobs.cpp. Only runs still `running` are read, so a call for
// a run that has ended changes nothing.
db::Result<void> complete_automation_step(db::Connection& conn, std::int64_t automation_id, std::int64_t lead_id,
                                          std::int64_t message_id, const std::string& at) {
  const Json runs = CRM_TRY(db::query_json(conn,
                                           "SELECT id, steps_json FROM automation_runs WHERE automation_id = ?1 AND "
                                           "lead_id = ?2 AND status = 'running' ORDER BY id DESC LIMIT ?3",
                                           {automation_id, lead_id, kRunsSearched}));
  const auto found = find_step(runs, message_id);
  // Finding no step is no error, so the caller goes on to announce the message's status.
  if (!found) return {};
  const auto [run_index, step_index] = *found;
  // The whole list is copied, changed in one step and written back, which relies on the caller's
  // database lock to keep other changes from being overwritten.
  Json steps = runs[run_index]["steps"];
  steps[step_index]["status"] = "done";
  steps[step_index]["at"] = at;
  const std::int64_t run_id = json_i64(runs[run_index], "id");
  // The run's status is worked out from all its steps, so the step must be marked done before
  // this.
  CRM_TRY(db::update_row(conn, "automation_runs", run_id, Json{{"steps", steps}, {"status", run_status(steps)}}));
  CRM_TRY(db::emit_event(conn, "automation.run", "Automation step done", "", lead_id, std::nullopt, db::Notify::no,
                         Json{{"automation_id", automation_id}, {"run_id", run_id}}));
  return {};
}

}  // namespace flow
