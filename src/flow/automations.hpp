// Automations inside flow: a run of one automation on one lead, the six actions
// it carries out, owner assignment, the clock-driven pass and the operations of
// the automations page. Internal to flow.
//
// Every function takes the connection of a caller that holds the database lock.
// A run is whole (its own transaction, or a savepoint of the caller's); the
// operations are made whole by the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "flow/flow.hpp"
#include "flow/messages.hpp"

namespace flow {

// ---- Bounds ----------------------------------------------------------------------

// A person writes a handful of steps; an automation runs at most this many,
// whatever is stored, and a save refuses more.
inline constexpr std::size_t kMaxSteps = 50;
// The longest text of a step (a follow-up's title, a notice, a tag), in
// characters; a stored longer one is cut when it is read.
inline constexpr std::size_t kMaxStepTextChars = 500;
// The longest text a step fills in for a lead (a follow-up's title, a notice).
inline constexpr std::size_t kMaxFilledStepChars = 2'000;

// Refuses steps that are not a list of at most kMaxSteps small steps, each
// text of a step at most kMaxStepTextChars characters, and a trigger larger
// than a trigger needs: "invalid: An automation has at most 50 steps.",
// "invalid: Step {n}: `{member}` is longer than 500 characters.",
// "invalid: Step {n} is too large to keep.", "invalid: The trigger of the
// automation is too large to keep.". Reads the `trigger` and `actions` of
// `automation` where they stand, copying nothing.
db::Result<void> check_automation_size(const db::Json& row);

// Every automation read goes through this select and bounded_automation: the
// texts cut to what a save keeps, the trigger and the steps read as text and
// then only as far as a save allows. An automation stored by an older build
// or another desk, with a million steps or a title of forty million
// characters, is read as its first steps with their texts cut, so no run,
// list or test of it can hold the lock for long or fill memory. The `*_past`
// members say which texts were stored longer than they are read.
inline constexpr std::string_view AUTOMATION_SELECT = R"sql(
  SELECT id, substr(name, 1, 300) AS name, substr(description, 1, 2000) AS description, enabled,
         substr(trigger_json, 1, 1024) AS trigger_text, substr(actions_json, 1, 204864) AS actions_text,
         runs_count, last_run_at, created_at, substr(external_id, 1, 200) AS external_id,
         substr(name, 301, 1) <> '' AS name_past, substr(description, 2001, 1) <> '' AS description_past,
         substr(trigger_json, 1025, 1) <> '' AS trigger_past, substr(actions_json, 204865, 1) <> '' AS actions_past
  FROM automations)sql";
// A row of AUTOMATION_SELECT as the Automation record: `trigger` an object
// ({} when unreadable), `actions` at most kMaxSteps steps, each text cut to
// kMaxStepTextChars characters; `cut` names, of `name`, `description`,
// `trigger` and `actions`, those that lost part of what was stored (`[]`
// when none), so that the page says what it does not show.
db::Json bounded_automation(db::Json row);
// The automations of AUTOMATION_SELECT with `where_and_order` appended, each bounded.
db::Result<db::Json> read_automations(db::Connection& conn, std::string_view where_and_order, db::Params params = {});
// The actions a run carries out: the first kMaxSteps of `actions` (none when
// it is not a list), each text cut to kMaxStepTextChars characters.
db::Json bounded_steps(const db::Json& actions);

// ---- Runs ----------------------------------------------------------------------

// The select of an AutomationRun; callers append their own condition.
inline constexpr std::string_view RUN_SELECT =
    "SELECT r.id, r.automation_id, COALESCE(a.name, 'Removed automation') AS automation_name, r.lead_id, "
    "COALESCE(l.full_name, 'Removed lead') AS lead_name, r.status, r.steps_json, r.started_at "
    "FROM automation_runs r LEFT JOIN automations a ON a.id = r.automation_id LEFT JOIN leads l ON l.id = r.lead_id";

// Runs the automation (a row as read from `automations`) on the lead: one step
// per action, in order, at most kMaxSteps, then the timeline entry, the
// counters and the events, all in one transaction (a savepoint inside the
// caller's). `user_id` is the person on whose behalf it runs (a test run),
// else none. Gives the run's id. Errors: a missing lead (not_found) or a
// failing statement, with nothing of the run written; a failing action is a
// failed step, never an error. Memory running out rolls the run back, records
// it failed and gives "error: There was not enough memory to run this
// automation."; it never leaves the run.
db::Result<std::int64_t> run_automation(db::Connection& conn, const db::Json& automation, std::int64_t lead_id,
                                        std::optional<std::int64_t> user_id);
// Marks failed, with one step saying why, every run still `running` with no
// steps: left by a build whose runs were not whole when it was killed during
// one. Runs are whole now, so none of them is under way. Errors: the
// statement's.
db::Result<void> finish_cut_short_runs(db::Connection& conn);
// The ids of those runs: a read of every run, for a reader without the lock.
db::Result<std::vector<std::int64_t>> find_cut_short_runs(db::Connection& reader);
// Finishes those of `found` still cut short, reading no other run.
db::Result<void> finish_cut_short_runs(db::Connection& conn, const std::vector<std::int64_t>& found);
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
// `automations.runs`: newest first, filtered by automation and lead, 1..500 (50);
// with `before`, a run's id, only the runs listed after it.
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
// The active agents in id order with their open leads (`open_n`), counted
// stage by stage in the index of leads by stage and owner: counted by owner,
// each lead's row was read for its stage, 0.4-0.6 s of a new lead's hold of
// the lock on a 100,000-lead workspace whose rows no longer fit the cache.
inline constexpr std::string_view AGENT_OPEN_LEADS = R"sql(
    SELECT u.id, u.full_name,
           (SELECT COUNT(*) FROM stages st CROSS JOIN leads l INDEXED BY leads_stage_owner
            WHERE st.kind = 'open' AND l.stage_id = st.id AND l.owner_id = u.id) AS open_n
    FROM users u WHERE u.active = 1 AND u.role = 'agent' ORDER BY u.id)sql";
// The same figures as kept by the workspace's triggers (`owner_open_leads`),
// which the pick reads: counted, they still walked every open lead's index
// entry, 100-230 ms of a new lead's hold on 130,000 leads.
inline constexpr std::string_view AGENT_KEPT_OPEN_LEADS = R"sql(
    SELECT u.id, u.full_name, COALESCE((SELECT o.open_n FROM owner_open_leads o WHERE o.owner_id = u.id), 0) AS open_n
    FROM users u WHERE u.active = 1 AND u.role = 'agent' ORDER BY u.id)sql";

// ---- Clock-driven automations ---------------------------------------------------

// The leads each clock trigger takes, best first: ?1..?2 the window, ?3 the
// automation, ?4 the start of its no-repeat window, ?5 the cap. They run every
// second under the database lock, so each starts from an index over its window
// and asks about each lead it meets in a fixed order, cheapest first: the runs
// (a small index that stays in memory), then the lead's stage and consent
// (from a narrow index instead of its scattered row), and only then what needs
// a seek in the large message indexes. On a centre that has worked through its
// backlog nearly every lead the window holds was run already, so most stop at
// the first question. With sampled statistics SQLite took the few automations
// for a reason to scan every run per lead, hence the named indexes; SQLite asks
// the questions of one table in the order written, plain comparisons first.
//
// No reply: a lead's latest message is outgoing and inside the window exactly
// when one of the window's outgoing messages is the lead's latest, so the read
// walks the window's outgoing messages (each lead meets its latest at most
// once) instead of every lead whose conversation touched the window. A lead
// whose stage row is missing has no stage kind, so it is not open, as with a
// join.
inline constexpr std::string_view NO_REPLY_LEADS = R"sql(
  SELECT l.id FROM messages c INDEXED BY messages_out_created_lead CROSS JOIN leads l INDEXED BY leads_id_stage_score
  WHERE c.direction = 'out' AND c.created_at BETWEEN ?1 AND ?2
    AND (SELECT COUNT(*) FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = c.lead_id) < 2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = c.lead_id AND r.started_at >= ?4)
    AND l.id = c.lead_id AND l.do_not_contact = 0
    AND (SELECT st.kind FROM stages st WHERE st.id = l.stage_id) = 'open'
    AND c.id = (SELECT m.id FROM messages m INDEXED BY messages_lead WHERE m.lead_id = l.id
                ORDER BY m.created_at DESC, m.id DESC LIMIT 1)
    AND NOT EXISTS (SELECT 1 FROM messages q INDEXED BY messages_queued_lead WHERE q.lead_id = l.id AND q.status = 'queued')
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

// Inactive: the first condition repeats the last-contact window in a form the
// index on last contact answers, so only the leads inside it are looked at.
inline constexpr std::string_view INACTIVE_LEADS = R"sql(
  SELECT l.id FROM leads l JOIN stages st ON st.id = l.stage_id
  WHERE l.id IN (SELECT c.id FROM leads c WHERE (c.last_contact_at IS NULL) = 0 AND c.last_contact_at BETWEEN ?1 AND ?2)
    AND st.kind = 'open' AND l.do_not_contact = 0 AND l.last_contact_at IS NOT NULL
    AND l.last_contact_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND (SELECT COUNT(*) FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id) < 2
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

// An overdue follow-up: the window's open follow-ups with their lead, from one
// index; a lead run lately is passed over before its row is read.
inline constexpr std::string_view TASK_OVERDUE_LEADS = R"sql(
  SELECT DISTINCT l.id FROM tasks t INDEXED BY tasks_open_due_lead
    CROSS JOIN leads l INDEXED BY leads_id_stage_score CROSS JOIN stages st
  WHERE t.done_at IS NULL AND t.due_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = t.lead_id AND r.started_at >= ?4)
    AND l.id = t.lead_id AND st.id = l.stage_id AND st.kind = 'open'
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

inline constexpr std::string_view TRIAL_REMINDER_LEADS = R"sql(
  SELECT DISTINCT l.id FROM leads l JOIN stages st ON st.id = l.stage_id JOIN tasks t ON t.lead_id = l.id
  WHERE st.kind = 'open' AND l.do_not_contact = 0 AND t.kind = 'trial' AND t.done_at IS NULL
    AND t.due_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
  ORDER BY l.id LIMIT ?5)sql";

// The same four reads asked only about the leads a read beside the lock found
// (?6, a JSON array of lead ids): the pass holds the lock for a lookup per lead
// found instead of walking the whole window again. For any lead of ?6 each
// gives what its read above gives, in the same order.
inline constexpr std::string_view NO_REPLY_AGAIN = R"sql(
  SELECT l.id FROM json_each(?6) j CROSS JOIN leads l INDEXED BY leads_id_stage_score CROSS JOIN messages c
  WHERE l.id = j.value AND l.do_not_contact = 0
    AND (SELECT COUNT(*) FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id) < 2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND (SELECT st.kind FROM stages st WHERE st.id = l.stage_id) = 'open'
    AND c.id = (SELECT m.id FROM messages m INDEXED BY messages_lead WHERE m.lead_id = l.id
                ORDER BY m.created_at DESC, m.id DESC LIMIT 1)
    AND c.direction = 'out' AND c.created_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM messages q INDEXED BY messages_queued_lead WHERE q.lead_id = l.id AND q.status = 'queued')
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

inline constexpr std::string_view INACTIVE_AGAIN = R"sql(
  SELECT l.id FROM json_each(?6) j CROSS JOIN leads l CROSS JOIN stages st
  WHERE l.id = j.value AND st.id = l.stage_id AND st.kind = 'open' AND l.do_not_contact = 0
    AND l.last_contact_at IS NOT NULL AND l.last_contact_at BETWEEN ?1 AND ?2
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND (SELECT COUNT(*) FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id) < 2
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

inline constexpr std::string_view TASK_OVERDUE_AGAIN = R"sql(
  SELECT l.id FROM json_each(?6) j CROSS JOIN leads l INDEXED BY leads_id_stage_score CROSS JOIN stages st
  WHERE l.id = j.value AND st.id = l.stage_id AND st.kind = 'open'
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND EXISTS (SELECT 1 FROM tasks t INDEXED BY tasks_open_lead WHERE t.lead_id = l.id AND t.done_at IS NULL
                AND t.due_at BETWEEN ?1 AND ?2)
  ORDER BY l.score DESC, l.id LIMIT ?5)sql";

inline constexpr std::string_view TRIAL_REMINDER_AGAIN = R"sql(
  SELECT l.id FROM json_each(?6) j CROSS JOIN leads l CROSS JOIN stages st
  WHERE l.id = j.value AND st.id = l.stage_id AND st.kind = 'open' AND l.do_not_contact = 0
    AND NOT EXISTS (SELECT 1 FROM automation_runs r INDEXED BY automation_runs_automation_lead WHERE r.automation_id = ?3 AND r.lead_id = l.id AND r.started_at >= ?4)
    AND EXISTS (SELECT 1 FROM tasks t INDEXED BY tasks_open_lead WHERE t.lead_id = l.id AND t.kind = 'trial'
                AND t.done_at IS NULL AND t.due_at BETWEEN ?1 AND ?2)
  ORDER BY l.id LIMIT ?5)sql";

// Without a write, a lead comes into one of the four reads above only when a
// window's moving edge (?2) passes a stored instant: an outgoing message, a
// last contact, an open follow-up's due time (any kind: the trial lesson's
// read is then asked a little early, never late). Each gives the first such
// instant past the edge ?1, from the index the read walks, in one seek.
inline constexpr std::string_view NO_REPLY_NEXT = R"sql(
  SELECT created_at FROM messages INDEXED BY messages_out_created
  WHERE direction = 'out' AND created_at > ?1 ORDER BY created_at LIMIT 1)sql";
inline constexpr std::string_view INACTIVE_NEXT = R"sql(
  SELECT last_contact_at FROM leads INDEXED BY leads_last_contact
  WHERE (last_contact_at IS NULL) = 0 AND last_contact_at > ?1 ORDER BY last_contact_at LIMIT 1)sql";
inline constexpr std::string_view OPEN_TASK_NEXT = R"sql(
  SELECT due_at FROM tasks INDEXED BY tasks_open_due
  WHERE done_at IS NULL AND due_at > ?1 ORDER BY due_at LIMIT 1)sql";
// And when the no-repeat window (from ?2 on) lets go of the automation ?1's
// earliest run inside it.
inline constexpr std::string_view RUN_IN_WINDOW_NEXT = R"sql(
  SELECT started_at FROM automation_runs INDEXED BY automation_runs_automation_started
  WHERE automation_id = ?1 AND started_at >= ?2 ORDER BY started_at LIMIT 1)sql";

// True when the row's trigger type is no_reply, inactive, task_overdue or trial_reminder.
bool is_timed_trigger(const db::Json& automation);
// Runs the enabled clock-driven automations on the leads that match them now;
// failures go to the error output. The sample workspace runs at most one lead
// per pass, and after a run waits 4 to 6 minutes.
void run_timed_automations(db::Connection& conn, Sample sample);
// The pass of run_timed_automations on the work a read just before found: each
// automation puts its leads found in the order its read gives them now, asks
// about each alone just before its run, and stops at the pass's cap of leads
// taken; `pause` may give the lock up after each run, so that a hold does one
// lead's work. The runs and their order are those of a pass that read
// everything under the lock at that moment, bar leads that came due after the
// read; a lead that stops qualifying during the pass leaves its place to the
// next found.
// Gives the connection to go on with, none when the lock came back poisoned.
db::Connection* run_found_timed_work(db::Connection& conn, Sample sample, const std::vector<TimedWork>& found,
                                     const LockBreak& pause);
// The enabled clock automations that find leads to handle now, with those
// leads, read as the pass would (an empty list while the sample waits for its
// next pass): a few more than a pass runs, so that one that stopped
// qualifying in between leaves its place to the next. Reads only: for a
// connection of its own, without the database lock. With a `lull` (see
// read_ahead), nothing is read while it lasts, and a read that finds no lead
// begins one.
db::Result<std::vector<TimedWork>> find_timed_leads(db::Connection& reader, Sample sample,
                                                    std::optional<TimedLull>* lull = nullptr);
// Starts the sample's pacing afresh, as at process start.
void forget_timed_pacing();

// ---- Operations -------------------------------------------------------------------

db::Result<db::Json> automations_list(db::Connection& conn);
db::Result<db::Json> automations_save(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_toggle(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_delete(db::Connection& conn, const db::Json& args);
db::Result<db::Json> automations_test(db::Connection& conn, std::optional<std::int64_t> user_id, const db::Json& args);

}  // namespace flow
