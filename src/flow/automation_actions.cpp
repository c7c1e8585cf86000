// The six things an automation can do to a lead, each reported as one step, and
// the choice of the agent who gets a lead.
#include <limits>
#include <span>

#include "db/arg_bounds.hpp"
#include "db/room.hpp"
#include "flow/automations.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::int64_t kMinutesPerHour = 60;
constexpr std::int64_t kMinutesPerDay = 1440;

// Stored delays and due times come from people: the product saturates instead of overflowing.
std::int64_t saturating_times(std::int64_t value, std::int64_t factor) {
  std::int64_t product = 0;
  // The sign of `value` alone picks the limit, which is right for a positive factor; both callers
  // pass 60.
  if (__builtin_mul_overflow(value, factor, &product))
    return value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return product;
}

std::string text_member(const Json& object, std::string_view name) {
  return db::json_text(db::member_or_null(object, name));
}

Json done_step(std::string label, const std::string& run_time) {
  return Json{{"label", std::move(label)}, {"status", "done"}, {"at", run_time}};
}
// The time is null because nothing was done. send_message builds its own skipped step for a
// refused message, and that one does carry the run's time and a message id.
Json skipped_step(std::string label) {
  return Json{{"label", std::move(label)}, {"status", "skipped"}, {"at", nullptr}};
}
Json failed_step(std::string label, const std::string& run_time) {
  return Json{{"label", std::move(label)}, {"status", "failed"}, {"at", run_time}};
}

// Ends without a full stop: create_task adds one for a task's note, while the activity log takes
// the text as it stands.
std::string signature(std::string_view automation_name) {
  return "By the automation \u201c" + std::string(automation_name) + "\u201d";
}

std::optional<std::int64_t> owner_of(const Json& lead) {
  return db::whole_number(db::member_or_null(lead, "owner_id"));
}

// The lead as it is now, after an action changed it.
db::Result<void> reload(db::Connection& conn, Json& lead) {
  // The assignment goes through the reference, so the caller's own lead is replaced as well. When
  // the load fails, the old lead stays in place.
  lead = CRM_TRY(core::load_lead(conn, json_i64(lead, "id")));
  return {};
}

// What the action functions share during one call of apply_automation_actions. It owns next to
// nothing: the references and the view must outlive it, so it is not to be kept after the call.
// `lead` is a reference to a changeable Json, so a function given a const ActionRun can still
// reload it.
struct ActionRun {
  db::Connection& conn;
  std::int64_t automation_id;
  std::string_view automation_name;
  const Json& action;
  Json& lead;
  std::optional<std::int64_t> user_id;
  const std::string& run_time;

  std::int64_t lead_id() const { return json_i64(lead, "id"); }
};

// Why a message to this lead on this channel cannot leave, known before queueing.
std::optional<std::string> known_refusal(db::Connection& conn, const Json& lead, std::string_view channel) {
  // The channel's switch is looked at first, so when both reasons hold, the step names the switch
  // and not the lead's own obstacle.
  if (channel_switched_off(conn, channel)) return "the channel is switched off";
  if (const auto refusal = check_reachability(lead, channel)) return std::string(refusal->phrase);
  return std::nullopt;
}

// The sentence of the first bound of `op` that the lead of `args` has no
// room under: a step of an automation started again and again (a lead moved
// back and forth) would otherwise grow one lead's messages or follow-ups
// without end, where a person adding them by hand is refused at the bound.
db::Result<std::optional<std::string>> lead_is_full(db::Connection& conn, std::span<const db::RoomBound> bounds,
                                                    std::string_view op, const Json& args) {
  const db::OpContext nobody{.user = std::nullopt, .conn = conn, .app = nullptr};
  auto room = db::check_room(nobody, bounds, op, args);
  if (room.ok()) return std::optional<std::string>();
  // An `invalid` error is the answer "full", and its message ends up in the step's label. Any
  // other error is a failure of the check itself and goes back to the caller as one.
  if (room.error().code() != db::ErrorCode::invalid) return std::move(room).error();
  return std::optional<std::string>(room.error().message());
}

// Turns a delay in minutes into seconds, shortened by the demo speed. At a speed of 60, 10 minutes
// are 600 seconds and become 10. At 1000 the whole division gives 0, which is raised to 1, so a
// message meant to wait never counts as one to send at once.
std::int64_t scaled_wait_seconds(db::Connection& conn, std::int64_t delay_minutes) {
  if (delay_minutes < 1) return 0;
  return std::max<std::int64_t>(1, saturating_times(delay_minutes, 60) / demo_speed(conn));
}

// Queues the template's text for the lead, then reads the message's row back, because the row's
// status decides how the step is reported.
db::Result<Json> send_message(const ActionRun& run) {
  const std::string channel = text_member(run.action, "channel");
  const std::int64_t delay = std::max<std::int64_t>(0, json_i64(run.action, "delay_minutes"));
  const auto found = CRM_TRY(db::query_opt(run.conn, "SELECT id, name, subject, body FROM templates WHERE id = ?1",
                                           {json_i64(run.action, "template_id")}));
  if (!found) return failed_step("Send a message (its template was removed)", run.run_time);
  const Json& tpl = *found;
  const std::string label = send_step_label(channel, delay, text_member(tpl, "name"));
  // Asked before queueing, so a lead without room gets a skipped step and no new message.
  if (const auto full = CRM_TRY(lead_is_full(run.conn, kRoomBounds, "messages.send", {{"lead_id", run.lead_id()}})))
    return skipped_step(label + " (" + *full + ")");
  // A refusal does not stop the queueing below. It is kept to word the step if the row comes out
  // as failed.
  const auto refusal = known_refusal(run.conn, run.lead, channel);
  const Json& subject = db::member_or_null(tpl, "subject");
  const std::int64_t message_id =
      CRM_TRY(queue_message(run.conn, {.lead_id = run.lead_id(),
                                       .channel = channel,
                                       .subject = db::json_optional_text(subject),
                                       .body = text_member(tpl, "body"),
                                       .template_id = json_i64(tpl, "id"),
                                       .automation_id = run.automation_id,
                                       .delay_seconds = scaled_wait_seconds(run.conn, delay)}));
  const Json queued =
      CRM_TRY(db::query_one(run.conn, "SELECT status, send_at FROM messages WHERE id = ?1", {message_id}));
  // Any status but "failed" is reported as scheduled, at the send time the row holds, which
  // already includes the scaled delay.
  if (queued["status"] != Json("failed"))
    return Json{{"label", label}, {"status", "scheduled"}, {"at", queued["send_at"]}, {"message_id", message_id}};
  // A failed row with a refusal known beforehand is a skipped step with that reason; without one
  // it is a failed step, "not possible". Both keep the message id, since the row exists either
  // way.
  return Json{{"label", label + " (" + refusal.value_or("not possible") + ")"},
              {"status", refusal ? "skipped" : "failed"},
              {"at", run.run_time},
              {"message_id", message_id}};
}

// Who gets a follow-up: the owner, else the least busy agent, else the person running the test.
db::Result<std::optional<std::int64_t>> task_assignee(const ActionRun& run) {
  // The agent is picked by "least_busy" whatever the automation says, so a follow-up does not use
  // up a turn of the round robin. With no owner, no agent and no user the result is empty, and
  // create_task skips the step.
  if (const auto owner = owner_of(run.lead)) return owner;
  if (const auto agent = CRM_TRY(auto_assign_owner(run.conn, "least_busy")))
    return std::optional<std::int64_t>(json_i64(*agent, "id"));
  return run.user_id;
}

// The match is exact: "Call" or a missing kind becomes "follow_up".
std::string task_kind(const Json& action) {
  const std::string kind = text_member(action, "kind");
  for (std::string_view known : {"call", "trial", "meeting", "payment", "other", "follow_up"})
    if (kind == known) return kind;
  return "follow_up";
}

// Writes the task, brings the lead's next action forward and emits the event. The room and the
// assignee are settled first, so a skipped step leaves no task behind.
db::Result<Json> create_task(const ActionRun& run) {
  // The lead's id sits inside a `task` object here, where the check for "messages.send" is given
  // it at the top level.
  const Json task = {{"task", {{"lead_id", run.lead_id()}}}};
  if (const auto full = CRM_TRY(lead_is_full(run.conn, core::kRoomBounds, "tasks.create", task)))
    return skipped_step("Add a follow-up (" + *full + ")");
  const auto assignee = CRM_TRY(task_assignee(run));
  if (!assignee) return skipped_step("Nobody to give the follow-up to");
  const auto assignee_name =
      CRM_TRY(db::query_text(run.conn, "SELECT full_name FROM users WHERE id = ?1", {*assignee})).value_or("");
  std::string title = CRM_TRY(core::render_template(run.conn, text_member(run.action, "title"), run.lead_id(),
                                                    std::nullopt, kMaxFilledStepChars));
  // A template can render to nothing but blanks, and the task still needs a readable title.
  if (db::trim(title).empty()) title = "Follow up with " + text_member(run.lead, "full_name");
  // A negative due time counts as 0. So 24 hours give 1440 minutes and priority "normal", while 0
  // or -3 give a task due now with priority "high".
  const std::int64_t hours = std::max<std::int64_t>(0, json_i64(run.action, "due_in_hours"));
  const std::string due_at = db::minutes_from_now(saturating_times(hours, kMinutesPerHour));
  CRM_TRY(db::insert_row(run.conn, "tasks",
                         Json{{"lead_id", run.lead_id()},
                              {"assignee_id", *assignee},
                              {"created_by", nullptr},
                              {"title", title},
                              {"kind", task_kind(run.action)},
                              {"priority", hours < 1 ? "high" : "normal"},
                              {"due_at", due_at},
                              {"note", signature(run.automation_name) + "."},
                              {"created_at", run.run_time}}));
  // The next action only ever moves earlier, or is set where there was none: a follow-up due later
  // must not hide one that is due sooner.
  CRM_TRY(db::execute_sql(
      run.conn,
      "UPDATE leads SET next_action_at = ?1 WHERE id = ?2 AND (next_action_at IS NULL OR next_action_at > ?1)",
      {due_at, run.lead_id()}));
  CRM_TRY(db::emit_event(run.conn, "task.changed", "Follow-up added", title, run.lead_id(), *assignee, db::Notify::no,
                         Json{{"automation_id", run.automation_id}}));
  return done_step("Follow-up for " + db::first_word(assignee_name) + ": " + title, run.run_time);
}

db::Result<Json> assign_owner(const ActionRun& run) {
  // A lead that already shows an owner's name is left with that owner; the action never takes a
  // lead from one agent to give it to another.
  if (const Json& owner_name = db::member_or_null(run.lead, "owner_name"); owner_name.is_string())
    return skipped_step("Already with " + owner_name.get<std::string>());
  // Asked after the owner check, because a pick by turns is saved as it is made: a skipped step
  // must not cost an agent a turn.
  const auto agent = CRM_TRY(auto_assign_owner(run.conn, text_member(run.action, "strategy")));
  if (!agent) return skipped_step("Nobody to assign the lead to");
  const std::int64_t agent_id = json_i64(*agent, "id");
  const std::string agent_name = text_member(*agent, "full_name");
  CRM_TRY(db::execute_sql(run.conn, "UPDATE leads SET owner_id = ?1, updated_at = ?2 WHERE id = ?3",
                          {agent_id, run.run_time, run.lead_id()}));
  CRM_TRY(db::log_activity_now(run.conn, run.lead_id(), std::nullopt, "owner", std::nullopt,
                               "Assigned to " + agent_name, signature(run.automation_name),
                               Json{{"to", agent_id}, {"automation_id", run.automation_id}}));
  CRM_TRY(reload(run.conn, run.lead));
  return done_step("Assign to " + agent_name, run.run_time);
}

// Stages are found by key, so a renamed stage still matches. A key that is gone gives a failed
// step, not an error.
db::Result<Json> move_stage(const ActionRun& run) {
  const std::string key = text_member(run.action, "stage_key");
  const auto stage = CRM_TRY(db::query_opt(run.conn, "SELECT id, key, name FROM stages WHERE key = ?1", {key}));
  if (!stage) return failed_step("Move to a stage that no longer exists", run.run_time);
  const std::string stage_name = text_member(*stage, "name");
  const std::string from_key = text_member(run.lead, "stage_key");
  // Without this check, a move to the same stage would restart stage_changed_at and log a move
  // that did not happen.
  if (from_key == key) return skipped_step("Already in " + stage_name);
  CRM_TRY(db::execute_sql(run.conn,
                          "UPDATE leads SET stage_id = ?1, stage_changed_at = ?2, updated_at = ?2 WHERE id = ?3",
                          {json_i64(*stage, "id"), run.run_time, run.lead_id()}));
  CRM_TRY(db::log_activity_now(run.conn, run.lead_id(), std::nullopt, "stage", std::nullopt, "Moved to " + stage_name,
                               signature(run.automation_name),
                               Json{{"from", from_key}, {"to", key}, {"automation_id", run.automation_id}}));
  CRM_TRY(reload(run.conn, run.lead));
  return done_step("Move to " + stage_name, run.run_time);
}

db::Result<Json> add_tag(const ActionRun& run) {
  // Trimmed before the comparison below, so " vip " and "vip" are one tag.
  const std::string tag = db::trim(text_member(run.action, "tag"));
  if (tag.empty()) return skipped_step("Add a tag (none was given)");
  const Json& stored = db::member_or_null(run.lead, "tags");
  // Stored tags that are not an array count as none, and the update below then replaces them.
  Json tags = stored.is_array() ? stored : Json::array();
  // The comparison is exact, so "VIP" and "vip" are two tags. It comes before the limit, so a lead
  // with full tags that already has this one is reported as tagged.
  for (const auto& existing : tags)
    if (existing == Json(tag)) return skipped_step("Already tagged " + tag);
  // A lead keeps as many tags as a person may give it, however they come.
  if (tags.size() >= db::kMaxTags)
    return skipped_step("Add a tag (the lead already has " + std::to_string(db::kMaxTags) + " tags)");
  tags.push_back(tag);
  // The whole list is written back, not just the new tag, so it must start from the lead's present
  // tags.
  CRM_TRY(db::update_row(run.conn, "leads", run.lead_id(), Json{{"tags", tags}, {"updated_at", run.run_time}}));
  CRM_TRY(reload(run.conn, run.lead));
  return done_step("Tag: " + tag, run.run_time);
}

// Changes nothing on the lead: it emits an event with the filled-in text and, unlike create_task,
// asks for a notification. The event is addressed by the owner's id, while the owner's first name
// serves the step's label. Without an owner the id is empty and the label says "the team".
db::Result<Json> notify(const ActionRun& run) {
  const std::string text = CRM_TRY(core::render_template(run.conn, text_member(run.action, "text"), run.lead_id(),
                                                         std::nullopt, kMaxFilledStepChars));
  const Json& owner_name = db::member_or_null(run.lead, "owner_name");
  const std::string addressee = owner_name.is_string() ? db::first_word(owner_name.get<std::string>()) : "the team";
  CRM_TRY(db::emit_event(run.conn, "automation.run", text, text_member(run.lead, "full_name"), run.lead_id(),
                         owner_of(run.lead), db::Notify::yes, Json{{"automation_id", run.automation_id}}));
  return done_step("Tell " + addressee + ": " + text, run.run_time);
}

// Gives the largest unit that fits and drops the remainder: 59 is "59 min", 90 is "1 h" and 1500
// is "1 d".
std::string delay_text(std::int64_t minutes) {
  if (minutes < kMinutesPerHour) return std::to_string(minutes) + " min";
  if (minutes < kMinutesPerDay) return std::to_string(minutes / kMinutesPerHour) + " h";
  return std::to_string(minutes / kMinutesPerDay) + " d";
}

// The strict comparison keeps the earlier agent on a tie: with 3, 1 and 1 open leads the second
// agent is chosen. `best` points into `candidates`, so the agent is copied on return. No
// candidates give none.
std::optional<Json> least_busy(const Json& candidates) {
  const Json* best = nullptr;
  for (const auto& agent : candidates)
    if (!best || json_i64(agent, "open_n") < json_i64(*best, "open_n")) best = &agent;
  return best ? std::optional<Json>(*best) : std::nullopt;
}

// The first agent after the last one served, wrapping to the first.
std::optional<Json> next_in_turn(const Json& candidates, std::int64_t last_id) {
  // Takes the first agent in list order with a greater id, so turns go round evenly when the list
  // is sorted by id. With ids 2, 5 and 9, a last id of 5 gives 9, and 9 wraps to 2. The last agent
  // served need not be in the list any more: 6 also gives 9.
  if (candidates.empty()) return std::nullopt;
  for (const auto& agent : candidates)
    if (json_i64(agent, "id") > last_id) return agent;
  return candidates.front();
}

}  // namespace

// The wording has two forms, one for sending at once (0 minutes or fewer) and one with a delay:
// "sms", 90 and "Welcome" give "SMS in 1 h: Welcome". A channel other than "app" and "sms" is
// worded as e-mail. The delay shown is the one in the automation, before the demo speed shortens
// it.
std::string send_step_label(std::string_view channel, std::int64_t minutes, std::string_view template_name) {
  const std::string name(template_name);
  if (minutes <= 0) {
    if (channel == "app") return "Send to the Corvantis app: " + name;
    if (channel == "sms") return "Send an SMS: " + name;
    return "Send an e-mail: " + name;
  }
  const std::string after = delay_text(minutes);
  if (channel == "app") return "Corvantis app in " + after + ": " + name;
  if (channel == "sms") return "SMS in " + after + ": " + name;
  return "E-mail in " + after + ": " + name;
}

// Any strategy other than "least_busy" goes by turns. An empty list of candidates gives none,
// which callers must handle apart from an error.
db::Result<std::optional<Json>> auto_assign_owner(db::Connection& conn, std::string_view strategy) {
  const Json candidates = CRM_TRY(db::query_json(conn, AGENT_KEPT_OPEN_LEADS));
  if (strategy == "least_busy") return least_busy(candidates);
  const auto stored = db::stored_setting(conn, "rr_last_agent");
  // With no stored agent, or a stored value that is not a whole number, the count starts from 0,
  // so the first agent with a positive id is next.
  const std::int64_t last_id = stored ? db::whole_number(*stored).value_or(0) : 0;
  auto pick = next_in_turn(candidates, last_id);
  // Picking is what spends the turn: the agent is saved here, before the caller has written
  // anything to the lead. Call this only when the pick will be used.
  if (pick) CRM_TRY(db::save_setting(conn, "rr_last_agent", Json(json_i64(*pick, "id"))));
  return pick;
}

// Runs one action and gives its step. An action that cannot be carried out is still a successful
// result, with a "skipped" or "failed" status; the error side is for calls that fail, such as a
// database query. After an owner, stage or tag change `lead` holds the reloaded lead.
db::Result<Json> apply_automation_actions(db::Connection& conn, std::int64_t automation_id,
                                          std::string_view automation_name, const Json& action, Json& lead,
                                          std::optional<std::int64_t> user_id, const std::string& run_time) {
  // Filled by position, so the order here must follow the members of ActionRun.
  const ActionRun run{conn, automation_id, automation_name, action, lead, user_id, run_time};
  const std::string type = text_member(action, "type");
  if (type == "send_message") return send_message(run);
  if (type == "create_task") return create_task(run);
  if (type == "assign_owner") return assign_owner(run);
  if (type == "move_stage") return move_stage(run);
  if (type == "add_tag") return add_tag(run);
  if (type == "notify") return notify(run);
  // An unknown type is reported as a skipped step, not an error, so the caller still gets a step
  // to show for it.
  return skipped_step("Unknown step \u201c" + type + "\u201d");
}

}  // namespace flow
