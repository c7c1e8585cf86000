// Automations inside flow: a run of one automation on one lead, the six actions
// it carries out, owner assignment, the clock-driven pass and the operations of
// the automations page. Internal to flow.
//
// Every function takes the connection of a caller that holds the database lock;
// none opens a transaction of its own, so what a run wrote before a failure stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "flow/messages.hpp"

namespace flow {

// ---- Runs ----------------------------------------------------------------------

// The select of an AutomationRun; callers append their own condition.
inline constexpr std::string_view RUN_SELECT =
    "SELECT r.id, r.automation_id, COALESCE(a.name, 'Removed automation') AS automation_name, r.lead_id, "
    "COALESCE(l.full_name, 'Removed lead') AS lead_name, r.status, r.steps_json, r.started_at "
    "FROM automation_runs r LEFT JOIN automations a ON a.id = r.automation_id LEFT JOIN leads l ON l.id = r.lead_id";

// Runs the automation (a row as read from `automations`) on the lead: one step
// per action, in order, then the timeline entry, the counters and the events.
// `user_id` is the person on whose behalf it runs (a test run), else none.
// Gives the run's id. Errors: a missing lead (not_found, nothing written) or a
// failing statement; a failing action is a failed step, never an error.
db::Result<std::int64_t> run_automation(db::Connection& conn, const db::Json& automation, std::int64_t lead_id,
                                        std::optional<std::int64_t> user_id);
// running while a step is scheduled; failed or skipped when every step is;
// otherwise (no steps included) done.
std::string_view run_status(const db::Json& steps);
// Whether the closing event of the run now ending may notify: three per window
// of 10 seconds that opens at the first run after the last window ran out.
bool run_notice_allowed();
// The AutomationRun of the run, or "not_found: That record no longer exists.".
db::Result<db::Json> run_json(db::Connection& conn, std::int64_t run_id);
// A RUN_SELECT row with each step reduced to `label`, `status` and `at`.
db::Json run_row_json(db::Json row);
// `automations.runs`: newest first, filtered by automation and lead, 1..500 (50).
db::Result<db::Json> list_runs(db::Connection& conn, const db::Json& args);

// ---- Actions -------------------------------------------------------------------

// Carries out one action of a run and gives its RunStep. `lead` is the Lead as
// load_lead gives it; an action that changes the owner, the stage or the tags
// replaces it with the lead as it is now. Errors: failing statements and the
// refusals of the services it calls (the run makes them failed steps).
db::Result<db::Json> apply_automation_actions(db::Connection& conn, std::int64_t automation_id,
                                              std::string_view automation_name, const db::Json& action, db::Json& lead,
                                              std::optional<std::int64_t> user_id, const std::string& run_time);
// The label of a message step: "SMS in 1 h: Welcome", "Send an SMS: Welcome", ...
std::string send_step_label(std::string_view channel, std::int64_t minutes, std::string_view template_name);
// Picks the active agent who gets the next lead: `least_busy` the one with the
// fewest leads in open stages (lowest id among equals); anything else round
// robin after the agent stored in `rr_last_agent`, wrapping, and stores the
// pick. Gives {id, full_name, open_n}, none when no active agent exists, or a
// statement's error.
db::Result<std::optional<db::Json>> auto_assign_owner(db::Connection& conn, std::string_view strategy);

// ---- Clock-driven automations ---------------------------------------------------

// True when the row's trigger type is no_reply, inactive, task_overdue or trial_reminder.
bool is_timed_trigger(const db::Json& automation);
// Runs the enabled clock-driven automations on the leads that match them now;
// failures go to the error output. The sample workspace runs at most one lead
// per pass, and after a run waits 4 to 6 minutes.
void run_timed_automations(db::Connection& conn, Sample sample);
// Starts the sample's pacing afresh, as at process start.
void forget_timed_pacing();

// ---- Operations -------------------------------------------------------------------

db::Result<db::Json> automations_list(db::Connection& conn);
db::Result<db::Json> automations_save(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_toggle(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_delete(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_test(db::Connection& conn, std::optional<std::int64_t> user_id, const db::Json& args);

}  // namespace flow
