// The seven automations every workspace starts with, and the two action
// builders they are assembled with. Fixed data: no clock, no draws.
#include "seed/sample.hpp"

namespace seed {
namespace {

// One starting automation, with its trigger held as plain fields that trigger_json turns into
// JSON. The run figures are passed through to DefaultAutomation as they stand.
struct AutomationRow {
  std::string_view name;
  std::string_view description;
  bool enabled;
  std::string_view trigger_type;
  std::string_view stage_key;  // empty: the trigger takes no stage
  int hours;                   // 0: the trigger takes no hours
  int runs_count;
  // -1 stands beside a runs_count of 0, in the one row that is switched off; 0 is a real value and
  // means today.
  int last_run_days_ago;
};

// A row's position, counted from 1, is its number: kActions and default_automation_name both refer
// to rows that way, and the story steps in calls.cpp pass the same numbers. Add new rows at the
// end, since inserting one in the middle renumbers those after it.
constexpr AutomationRow kAutomations[] = {
    {"Welcome a new lead",
     "Every new enquiry gets an owner, a welcome in the Corvantis app and by SMS, and a call on the owner's list.",
     true, "lead_created", "", 0, 148, 0},
    {"Missed call follow-up",
     "When a call is not answered, the family gets an SMS and the call comes back on the list in two hours.", true,
     "missed_call", "", 0, 61, 0},
    {"Trial lesson booked",
     "The invitation goes to the app, the details by e-mail, and the lesson is put on the owner's list.", true,
     "stage_changed", "trial", 0, 44, 0},
    {"After the trial lesson", "An hour after the lesson the family is asked how it went.", true, "stage_changed",
     "negotiation", 0, 31, 0},
    {"No reply for three days",
     "A family that has not answered for three days gets a gentle SMS, and the owner a call to make.", true, "no_reply",
     "", 72, 19, 2},
    {"Welcome to the family", "An enrolled learner's family gets a welcome in the app and the confirmation by e-mail.",
     true, "stage_changed", "enrolled", 0, 46, 0},
    {"Win back after 30 days", "Thirty days after a lead is lost, an SMS with what is new.", false, "stage_changed",
     "lost", 0, 0, -1},
};

// Decides which fields of an ActionRow are read and what they mean; a field the type does not use
// is left empty or 0.
enum class ActionType { assign_owner, send_message, create_task, add_tag };

struct ActionRow {
  // The number of the owning row in kAutomations, from 1. An action whose number matches no row is
  // never emitted.
  int automation;
  ActionType type;
  std::string_view text;  // send_message: channel; create_task: title; assign_owner: strategy; add_tag: tag
  std::string_view kind;  // create_task: the task kind
  int template_id;        // send_message
  // The unit depends on the type: 43200 on the SMS of automation 7 is minutes, 43200 / 60 / 24 =
  // 30 days, while 24 on "Prepare the trial lesson" is hours.
  int amount;             // send_message: delay in minutes; create_task: due in hours
};

// In running order within each automation.
constexpr ActionRow kActions[] = {
    {1, ActionType::assign_owner, "round_robin", "", 0, 0},
    {1, ActionType::send_message, "app", "", 1, 0},
    {1, ActionType::send_message, "sms", "", 2, 1},
    {1, ActionType::create_task, "Call the new lead", "call", 0, 0},
    {2, ActionType::send_message, "sms", "", 9, 2},
    {2, ActionType::create_task, "Call back after a missed call", "call", 0, 2},
    {3, ActionType::send_message, "app", "", 3, 0},
    {3, ActionType::send_message, "email", "", 4, 0},
    {3, ActionType::create_task, "Prepare the trial lesson", "trial", 0, 24},
    {4, ActionType::send_message, "app", "", 7, 60},
    {5, ActionType::send_message, "sms", "", 10, 0},
    {5, ActionType::create_task, "Call: no reply for three days", "call", 0, 4},
    {6, ActionType::send_message, "app", "", 15, 0},
    {6, ActionType::send_message, "email", "", 14, 0},
    {6, ActionType::add_tag, "student", "", 0, 0},
    {7, ActionType::send_message, "sms", "", 11, 43200},
};

// The add_tag case leaves the switch and is built by the last return, so the function returns a
// value on every path. A new ActionType needs its own case, or it would be written out as a tag.
Json action_json(const ActionRow& action) {
  switch (action.type) {
    case ActionType::assign_owner:
      return Json{{"type", "assign_owner"}, {"strategy", action.text}};
    case ActionType::send_message:
      return send_message_action(action.text, action.template_id, action.amount);
    case ActionType::create_task:
      return create_task_action(action.text, action.kind, action.amount);
    case ActionType::add_tag:
      break;
  }
  return Json{{"type", "add_tag"}, {"tag", action.text}};
}

// Unused settings are left out instead of being written as empty or 0. Row 5 gives type no_reply
// with hours 72 and no stage_key; row 3 gives type stage_changed with stage_key trial and no
// hours.
Json trigger_json(const AutomationRow& row) {
  Json trigger{{"type", row.trigger_type}};
  if (!row.stage_key.empty()) trigger["stage_key"] = row.stage_key;
  if (row.hours != 0) trigger["hours"] = row.hours;
  return trigger;
}

}  // namespace

Json send_message_action(std::string_view channel, std::int64_t template_id, std::int64_t delay_minutes) {
  return Json{
      {"type", "send_message"}, {"channel", channel}, {"template_id", template_id}, {"delay_minutes", delay_minutes}};
}

Json create_task_action(std::string_view title, std::string_view kind, std::int64_t due_in_hours) {
  return Json{{"type", "create_task"}, {"title", title}, {"kind", kind}, {"due_in_hours", due_in_hours}};
}

// Joins the two tables by number. Every pass scans the whole of kActions, so the actions of one
// automation keep their table order even if its rows are not next to each other.
std::vector<DefaultAutomation> seed_automations() {
  std::vector<DefaultAutomation> automations;
  int number = 0;
  for (const AutomationRow& row : kAutomations) {
    ++number;
    // Starting from an explicit array makes an automation without actions come out as [] and not
    // as null.
    Json actions = Json::array();
    for (const ActionRow& action : kActions) {
      if (action.automation == number) actions.push_back(action_json(action));
    }
    automations.push_back({std::string(row.name), std::string(row.description), row.enabled, trigger_json(row),
                           std::move(actions), row.runs_count, row.last_run_days_ago});
  }
  return automations;
}

// Counts from 1, so 2 gives "Missed call follow-up"; a number outside the table gives an empty
// view. The view points at a string literal and stays valid for the whole run.
std::string_view default_automation_name(std::int64_t number) {
  if (number < 1 || number > static_cast<std::int64_t>(std::size(kAutomations))) return {};
  return kAutomations[number - 1].name;
}

}  // namespace seed
