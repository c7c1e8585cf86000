// Automations through the real executable: the save checks and defaults, a test
// run with every form of step, the events that start runs from lead and call
// operations, a delayed SMS finished by the engine's own tick, and the clock's
// triggers with their windows, in an unlinked and a linked desk.
#include <gtest/gtest.h>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

// Three agents (one of them gone), an admin, two stages, two templates and a
// source, made before the engine opens the workspace.
constexpr const char* kRows = R"sql(
  INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('trial', 'Trial lesson', 1, 'open');
  INSERT INTO users (username, password_hash, full_name, role, active, created_at) VALUES
    ('boss', 'x', 'Boss Bossov', 'admin', 1, '2026-12-01T00:00:00Z'),
    ('ali', 'x', 'Ali Aliyev', 'agent', 1, '2026-12-01T00:00:00Z'),
    ('gone', 'x', 'Gone Agent', 'agent', 0, '2026-12-01T00:00:00Z'),
    ('dilya', 'x', 'Dilya Saidova', 'agent', 1, '2026-12-01T00:00:00Z');
  INSERT INTO templates (name, channel, category, body, usage_count, updated_at) VALUES
    ('Welcome', 'sms', 'welcome', 'Hello {{name}}', 0, '2026-12-01T00:00:00Z');
  INSERT INTO sources (key, name, kind, active) VALUES ('instagram', 'Instagram', 'social', 1);
  INSERT INTO leads (full_name, phone, email, stage_id, app_installed, consent_sms, consent_email, do_not_contact,
                     created_at, updated_at, stage_changed_at) VALUES
    ('Aziza Karimova', '+998901234567', 'aziza@example.uz', 1, 1, 1, 0, 0, '2026-12-01T00:00:00Z',
     '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');)sql";

// A step that changes nothing: an automation is switched on only with a step.
const Json kOneStep = Json::parse(R"([{"type":"wait"}])");

// The base gets an empty workspace path, so the engine has nothing to open until a test calls
// `start`. That leaves each test free to seed its own rows first. The calls below name no token
// and go out under the default given here, "boss-token".
struct AutomationsBridge : test::RunningBridge {
  AutomationsBridge() : RunningBridge({}, "boss-token") {}

  // Opens the engine on the workspace with the extra rows.
  void start(const std::string& extra = "") {
    // `extra` runs after `kRows` in one script, so it can refer to the ids made there: stages 1
    // and 2, users 1 to 4, and lead 1. Leads added by it begin at id 2. The one token belongs to
    // user 1, the admin.
    RunningBridge::start(
        test::disk_workspace("crm-automations-bridge", std::string(kRows) + extra, {{"boss-token", 1}}));
  }

  // Returns once the tick has finished at least one whole pass after this call:
  // a due job is taken by a pass that starts after the one that took the job before.
  void wait_for_two_passes() {
    // One job is not enough: a pass already under way when it is written may still take it. The
    // second is written after the first is done, so the pass that takes it is a later one.
    for (int i = 0; i < 2; ++i) {
      // Message ids begin at 1, so a `message_id` of 0 names no message and the job sends nothing.
      // Its `run_at` is the present moment, which makes it due at once.
      write(
          "INSERT INTO jobs (kind, run_at, payload_json, created_at) VALUES ('message_step', "
          "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), '{\"message_id\":0}', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
      // `MAX(id)` ties the wait to the job just written; without it the first job's finished row
      // would satisfy the second round immediately. A failed ASSERT leaves this helper but not the
      // test that called it, so the caller carries on.
      ASSERT_FALSE(wait_for_rows("SELECT id FROM jobs WHERE done = 1 AND id = (SELECT MAX(id) FROM jobs)").empty());
    }
  }
  // Gives back the id from the saved automation, for tests that go on to switch, edit or run it.
  // It is for saves expected to succeed; refusals are read through `error`.
  std::int64_t save(const Json& automation) { return data("automations.save", {{"automation", automation}})["id"]; }
};

// Sends one faulty automation after another, checks that they left nothing behind, then reads back
// what a save fills in when fields are missing.
TEST_F(AutomationsBridge, SaveChecksInOrderAndFillsDefaults) {
  start();
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  // The order shows where a case breaks two rules. The blank name comes with the bad trigger "?"
  // and the name is reported; the bad trigger comes without steps and the trigger is reported. The
  // last case gives no `enabled` and is still refused for having no step, because a missing
  // `enabled` means on.
  const Case cases[] = {
      {"no object", {{"automation", "x"}}, "invalid: An automation was expected."},
      {"blank name first",
       {{"automation", {{"name", " "}, {"trigger", {{"type", "?"}}}}}},
       "invalid: Give the automation a name."},
      {"bad trigger",
       {{"automation", {{"name", "A"}, {"trigger", {{"type", "?"}}}}}},
       "invalid: Choose what starts the automation."},
      {"actions not a list",
       {{"automation", {{"name", "A"}, {"actions", 3}}}},
       "invalid: The steps of the automation could not be read."},
      {"null description",
       {{"automation", {{"name", "A"}, {"description", nullptr}}}},
       "invalid: `description` needs a value."},
      {"switched on without a step",
       {{"automation", {{"name", "A"}}}},
       "invalid: Add at least one step before switching the automation on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("automations.save", c.args), c.expect);
  }
  // A refusal must leave no row behind, not even a partly filled one.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automations")[0]["n"], 0);

  // This one has no steps either, yet it is saved: "yes" counts as off, and the step rule applies
  // to automations being switched on.
  const Json made = data("automations.save", {{"automation", {{"name", "Welcome"}, {"enabled", "yes"}}}});
  EXPECT_EQ(made["enabled"], false);  // only true switches it on
  const Json step = Json::array({{{"type", "add_tag"}, {"tag", "new"}}});
  // Only a name and steps are given, so the values checked next are the defaults. A missing
  // description becomes an empty string, whereas the explicit null in the cases above is refused.
  const Json plain = data("automations.save", {{"automation", {{"name", "Plain"}, {"actions", step}}}});
  EXPECT_EQ(plain["enabled"], true);
  EXPECT_EQ(plain["description"], "");
  EXPECT_EQ(plain["trigger"], Json::parse(R"({"type":"lead_created"})"));
  EXPECT_EQ(plain["actions"], step);
  EXPECT_EQ(plain["runs_count"], 0);

  // Row 1 of `sync_control` with `active` 1 makes the desk a linked one. It is written while the
  // engine is running, and the next save already obeys it: `enabled` true comes back as false.
  write("INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1)");
  EXPECT_EQ(data("automations.save", {{"automation", {{"name", "Linked"}, {"enabled", true}}}})["enabled"], false);
  // Off while linked: no step needed.
  EXPECT_EQ(data("automations.list")[0]["name"], "Plain");  // enabled first
}

// An agent's automation of a hundred thousand steps is refused whole, in a
// sentence: every new lead would otherwise run each of them under the lock.
TEST_F(AutomationsBridge, AnAutomationOfManyStepsIsRefused) {
  // The request is put together as text and posted directly, and the raw reply is parsed, so both
  // the `ok` flag and the error sentence can be checked.
  start();
  std::string steps = "[";
  // Each step is 36 characters, so the list comes to about 3.6 million. The server has to accept a
  // body of that size for the refusal to come from the save's own limit of 50 steps.
  for (int i = 0; i < 100'000; ++i) steps += R"({"type":"notify","text":"{{name}}"},)";
  // Every step was added with a comma after it; the last comma is overwritten with the closing
  // bracket, which makes the list valid JSON.
  steps.back() = ']';
  const std::string body =
      R"({"op":"automations.save","token":"boss-token","args":{"automation":{"name":"Flood","actions":)" + steps +
      "}}}";
  const auto reply = client().Post("/call", body, "text/plain");
  ASSERT_TRUE(reply);
  const Json answer = Json::parse(reply->body);
  // The fallback is the failing value: a reply without `ok` reads as true here and fails the check
  // instead of passing unnoticed.
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_EQ(answer.value("error", ""), "invalid: An automation has at most 50 steps.");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automations")[0]["n"], 0);
}

// `count` automations switched on for `trigger`, each with one step, made
// before the engine opens the workspace.
std::string automations_on(int count, const char* trigger) {
  // The recursive query counts 1 to `count`, and on a table with no automations yet the ids follow
  // the same numbers. `count` must be at least 1, since the first row is made before the limit is
  // tested. No `enabled` is given, so the rows take the table's default, which is on. Being
  // inserted directly, they bypass the save's limits.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO automations (name, trigger_json, actions_json, created_at) SELECT 'On ' || i, "
         "'{\"type\":\"" +
         trigger + "\"}', '[{\"type\":\"wait\"}]', '2026-12-01T00:00:00Z' FROM n;";
}

// Every automation switched on for a trigger runs on each of its events, so
// how many may be on for one trigger is bounded at the save and the switch;
// a trigger's full set takes no automation that joins it, and leaves the
// others alone.
TEST_F(AutomationsBridge, NoMoreThanTwentyAutomationsAreSwitchedOnForOneTrigger) {
  // Twenty is exactly the bound, so the next automation to be switched on for new leads would be
  // the twenty-first.
  start(automations_on(20, "lead_created"));
  const std::string full =
      "invalid: At most 20 automations can be switched on for one trigger. Switch another one off first.";
  const Json on_new_leads = {{"name", "One more"}, {"trigger", {{"type", "lead_created"}}}, {"actions", kOneStep}};
  EXPECT_EQ(error("automations.save", {{"automation", on_new_leads}}), full);
  // Saved off, the same automation does not count towards the bound. Its id then lets the test try
  // both ways of switching it on, the toggle and a save, and both must be refused alike.
  Json off = on_new_leads;
  off["enabled"] = false;
  const std::int64_t waiting = save(off);
  EXPECT_EQ(error("automations.toggle", {{"id", waiting}, {"enabled", true}}), full);
  EXPECT_EQ(error("automations.save", {{"automation", {{"id", waiting}, {"enabled", true}}}}), full);
  // The third way in is a change of trigger. `missed_call` has room, so this one is saved switched
  // on; the edit then names only the new trigger, and the kept `enabled` would make it the
  // twenty-first for new leads.
  const std::int64_t missed = save({{"name", "Missed"}, {"trigger", {{"type", "missed_call"}}}, {"actions", kOneStep}});
  EXPECT_EQ(error("automations.save", {{"automation", {{"id", missed}, {"trigger", {{"type", "lead_created"}}}}}}),
            full);
  // Automation 1 is already among the twenty, so renaming it adds nothing and must pass even
  // though the set is full.
  EXPECT_EQ(data("automations.save", {{"automation", {{"id", 1}, {"name", "Renamed"}}}})["name"], "Renamed");
  // Switching one off brings the count to 19, and the waiting automation, refused before, now fits
  // as the twentieth.
  data("automations.toggle", {{"id", 1}, {"enabled", false}});
  EXPECT_EQ(data("automations.toggle", {{"id", waiting}, {"enabled", true}})["enabled"], true);
  // Twenty for new leads plus the one still on for missed calls, whose move to the full trigger
  // was refused.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automations WHERE enabled = 1")[0]["n"], 21);
}

// At a trigger's bound, a save or a switch that leaves as many switched on
// for it is not refused: only JSON true switches one on, a new one is saved
// off while the centre runs the desk's automations, and a kept one on for the
// trigger stays where it is.
TEST_F(AutomationsBridge, AtATriggersBoundWhatSwitchesNoneOnThereIsKept) {
  start(automations_on(20, "lead_created"));
  const Json off = {
      {"name", "Waiting"}, {"enabled", false}, {"trigger", {{"type", "lead_created"}}}, {"actions", kOneStep}};
  const std::int64_t waiting = save(off);
  // The number 1 stands where JSON true is required, so this copy is saved as off and does not run
  // into the bound.
  Json as_one = off;
  as_one["enabled"] = 1;
  const Json elsewhere = {{"name", "Missed"}, {"trigger", {{"type", "missed_call"}}}, {"actions", kOneStep}};
  // The cases share one workspace and run in order, so rows saved by one are still there for the
  // next. The last case gives neither a trigger nor `enabled`: by default it would be on for new
  // leads and over the bound, but on a linked desk it is saved off.
  const struct {
    const char* name;
    const char* op;
    Json args;
    const char* linked;  // the workspace's link, set before the call
  } cases[] = {
      {"a new one saved off", "automations.save", {{"automation", off}}, "0"},
      {"a new one whose `enabled` is 1", "automations.save", {{"automation", as_one}}, "0"},
      {"a new one for another trigger", "automations.save", {{"automation", elsewhere}}, "0"},
      {"a kept one on, renamed", "automations.save", {{"automation", {{"id", 1}, {"name", "Renamed"}}}}, "0"},
      {"a kept one on, saved on for its trigger",
       "automations.save",
       {{"automation", {{"id", 2}, {"enabled", true}, {"trigger", {{"type", "lead_created"}}}}}},
       "0"},
      {"a kept one off, saved without `enabled`",
       "automations.save",
       {{"automation", {{"id", waiting}, {"name", "W"}}}},
       "0"},
      {"a switch whose `enabled` is 1", "automations.toggle", {{"id", waiting}, {"enabled", 1}}, "0"},
      {"a switch without `enabled`", "automations.toggle", {{"id", waiting}}, "0"},
      {"a new one while linked",
       "automations.save",
       {{"automation", {{"name", "Linked"}, {"actions", kOneStep}}}},
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is written again before each case, so none depends on what the case before it left.
    write(std::string("INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, ") + c.linked + ")");
    EXPECT_TRUE(data(c.op, c.args).is_object());
    // The count looks at the trigger's text, so the automation switched on for missed calls is
    // left out. It must be 20 after each case: more would mean one slipped in, fewer that a kept
    // one was switched off.
    EXPECT_EQ(
        rows("SELECT COUNT(*) AS n FROM automations WHERE enabled = 1 AND trigger_json LIKE '%lead_created%'")[0]["n"],
        20);
  }
}

// The 199 seeded rows are far beyond the twenty allowed per trigger, which works because they are
// inserted directly. Both saves are switched off, so the refusal can come only from the total: the
// first makes 200, the second would make 201.
TEST_F(AutomationsBridge, ADeskKeepsAtMostTwoHundredAutomations) {
  start(automations_on(199, "missed_call"));
  const Json automation = {{"name", "Last"}, {"enabled", false}, {"actions", kOneStep}};
  save(automation);
  EXPECT_EQ(error("automations.save", {{"automation", automation}}),
            "invalid: There can be at most 200 automations. Delete one that is no longer needed first.");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automations")[0]["n"], 200);
}

// A run that an older build left "running" when it was killed is finished
// once the engine is open again.
TEST_F(AutomationsBridge, ARunLeftRunningByAKillIsFinishedAfterTheStart) {
  // The run is already in the table as "running" when the engine opens, with no steps recorded,
  // which is how a process killed part-way would leave it.
  start(R"sql(
    INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES
      ('Welcome', '{"type":"lead_created"}', '[{"type":"add_tag","tag":"new"}]', '2026-12-01T00:00:00Z');
    INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) VALUES
      (1, 1, 'running', '[]', '2026-12-01T10:00:00Z');)sql");
  // The clean-up may come a little after the engine begins to answer, so the test waits for the
  // status instead of reading it once.
  EXPECT_EQ(wait_for_rows("SELECT status FROM automation_runs WHERE status = 'failed'"),
            Json::parse(R"([{"status":"failed"}])"));
  // The run had an empty list of steps, so the closing step is the one entry. Its time is the
  // run's own `started_at`, 10:00, and not the moment of the clean-up.
  EXPECT_EQ(data("automations.runs")[0]["steps"],
            Json::parse(R"([{"label":"Stopped part-way when the program closed.","status":"failed",
                             "at":"2026-12-01T10:00:00Z"}])"));
}

// The automation is switched off and set for missed calls, yet the test run carries out its steps
// on the chosen lead. A step that is skipped or fails does not stop those after it.
TEST_F(AutomationsBridge, ATestRunShowsEveryFormOfStepAndTellsTheTeam) {
  start();
  // Lead 1 decides the outcomes: it consents to SMS but not to e-mail, and it is already in stage
  // "new". Template 7 does not exist. Neither active agent owns a lead, and Ali is the one chosen.
  // The delay of 2880 minutes is 2 × 24 × 60, hence "2 d" in the label.
  const std::int64_t id = save(
      {{"name", "Everything"}, {"enabled", false}, {"trigger", {{"type", "missed_call"}}}, {"actions", Json::parse(R"([
      {"type":"assign_owner","strategy":"least_busy"},
      {"type":"send_message","channel":"sms","template_id":1,"delay_minutes":2880},
      {"type":"send_message","channel":"email","template_id":1},
      {"type":"send_message","channel":"app","template_id":7},
      {"type":"move_stage","stage_key":"new"},
      {"type":"notify","text":"Call {{name}} today"},
      {"type":"wait"}])")}});
  const Json run = data("automations.test", {{"id", id}, {"lead_id", 1}});
  Json forms = Json::array();
  // The time of a step differs from run to run, so the comparison keeps just whether it has one.
  // The last two skipped steps have none, while the e-mail skipped for lack of consent does.
  for (const auto& step : run["steps"]) forms.push_back({step["label"], step["status"], step["at"].is_null()});
  EXPECT_EQ(forms, Json::parse(R"j([
    ["Assign to Ali Aliyev","done",false],
    ["SMS in 2 d: Welcome","scheduled",false],
    ["Send an e-mail: Welcome (no consent for e-mail)","skipped",false],
    ["Send a message (its template was removed)","failed",false],
    ["Already in New","skipped",true],
    ["Tell Ali: Call Aziza today","done",false],
    ["Unknown step \u201cwait\u201d","skipped",true]])j"));
  // One step is still scheduled for two days ahead, so the run stays open although the other six
  // are settled.
  EXPECT_EQ(run["status"], "running");
  EXPECT_FALSE(run["steps"][1].contains("message_id"));
  // Ordered by `seq`, the notify step's own event comes first, then a single quiet update of the
  // lead, then the summary. The summary's "7 steps" counts the skipped and failed ones too.
  EXPECT_EQ(rows("SELECT kind, title, body, notify FROM events WHERE kind IN ('automation.run', 'lead.updated') "
                 "ORDER BY seq"),
            Json::parse(R"([
    {"kind":"automation.run","title":"Call Aziza today","body":"Aziza Karimova","notify":true},
    {"kind":"lead.updated","title":"Lead updated by an automation","body":"","notify":false},
    {"kind":"automation.run","title":"Automation ran: Everything","body":"Aziza Karimova \u00b7 7 steps",
     "notify":true}])"));
  // The stored run must read back exactly as the test call returned it, and a test run counts in
  // `runs_count` like any other.
  EXPECT_EQ(data("automations.runs", {{"lead_id", 1}})[0], run);
  EXPECT_EQ(rows("SELECT runs_count FROM automations")[0]["runs_count"], 1);
}

// Two automations listen for new leads: one assigns an owner and then creates a task, the other is
// limited to one source. The order of the first one's steps matters, since the task is meant for
// the owner assigned just before it.
TEST_F(AutomationsBridge, NewLeadsGoRoundTheActiveAgentsInTurn) {
  start();
  save({{"name", "Welcome"},
        {"trigger", {{"type", "lead_created"}}},
        {"actions", Json::parse(R"([{"type":"assign_owner","strategy":"round_robin"},
                                    {"type":"create_task","title":"Call {{name}}","kind":"call"}])")}});
  save({{"name", "Instagram only"},
        {"trigger", {{"type", "lead_created"}, {"source_key", "instagram"}}},
        {"actions", kOneStep}});
  Json owners = Json::array();
  for (const char* name : {"First Family", "Second Family", "Third Family"}) {
    const Json created = data("leads.create", {{"lead", {{"full_name", name}, {"source_id", 1}}}});
    owners.push_back(created["lead"]["owner_name"]);  // the reply shows the lead after its automations
  }
  // The turn goes by user id: Ali is 2 and Dilya is 4, then it comes back to 2. User 3 is inactive
  // and user 1 is an admin, so both are passed over.
  EXPECT_EQ(owners, Json::parse(R"(["Ali Aliyev","Dilya Saidova","Ali Aliyev"])"));
  // The id of the agent served last is kept in the settings, here 2 for Ali after the third lead.
  // `rows` returns a column ending in `_json` already parsed and without that ending, so
  // `value_json` is read as `value`.
  EXPECT_EQ(rows("SELECT value_json FROM settings WHERE key = 'rr_last_agent'")[0]["value"], 2);
  // Each follow-up went to the owner just assigned.
  EXPECT_EQ(
      rows("SELECT COUNT(*) AS n FROM tasks t JOIN leads l ON l.id = t.lead_id WHERE t.assignee_id = l.owner_id")[0]
                                                                                                                 ["n"],
      3);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automation_runs WHERE automation_id = 2")[0]["n"], 3);
  // A lead without a source must not match a trigger that names one, so the count of the second
  // automation's runs stays at 3.
  data("leads.create", {{"lead", {{"full_name", "No Source Family"}}}});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automation_runs WHERE automation_id = 2")[0]["n"], 3);
}

// Each call is finished once, so two are seeded, one for each outcome. The automations are saved
// in this order to get ids 1 and 2, which the checks below rely on.
TEST_F(AutomationsBridge, ABusyCallStartsMissedCallAutomationsAndAnInterestedOneDoesNot) {
  start(R"sql(
    INSERT INTO calls (lead_id, user_id, direction, started_at) VALUES
      (1, 2, 'out', '2026-12-01T10:00:00Z'), (1, 2, 'out', '2026-12-01T11:00:00Z');)sql");
  save({{"name", "Missed"}, {"trigger", {{"type", "missed_call"}}}, {"actions", kOneStep}});
  save({{"name", "Into trial"},
        {"trigger", {{"type", "stage_changed"}, {"stage_key", "trial"}}},
        {"actions", kOneStep}});
  // "interested" must start neither automation; the table of runs is still empty afterwards.
  data("calls.finish", {{"id", 1}, {"outcome", "interested"}});
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automation_runs")[0]["n"], 0);
  data("calls.finish", {{"id", 2}, {"outcome", "busy"}});
  EXPECT_EQ(rows("SELECT automation_id FROM automation_runs"), Json::parse(R"([{"automation_id":1}])"));
  // Moving the lead into "trial" matches the trigger's `stage_key`. The earlier run of automation
  // 1 is still in the table, so just the newest row is read.
  data("leads.move", {{"id", 1}, {"stage_key", "trial"}});
  EXPECT_EQ(rows("SELECT automation_id FROM automation_runs ORDER BY id DESC LIMIT 1"),
            Json::parse(R"([{"automation_id":2}])"));
}

TEST_F(AutomationsBridge, ADelayedSmsFinishesItsRunWhenItLeaves) {
  // In the sample a minute passes in a second.
  start("INSERT INTO settings (key, value_json) VALUES ('is_demo', 'true'), ('demo_speed', '60');");
  // No call is finished in this test, so the run below comes from the test operation alone. The
  // delay of one minute is due after about one second at this speed.
  const std::int64_t id = save(
      {{"name", "Later"},
       {"trigger", {{"type", "missed_call"}}},
       {"actions", Json::parse(R"([{"type":"send_message","channel":"sms","template_id":1,"delay_minutes":1}])")}});
  const Json run = data("automations.test", {{"id", id}, {"lead_id", 1}});
  EXPECT_EQ(run["steps"][0]["label"], "SMS in 1 min: Welcome");
  EXPECT_EQ(run["steps"][0]["status"], "scheduled");
  // Nothing in the test finishes the run: the engine's tick sends the due message, marks the step
  // done and closes the run, since no other step is pending.
  const Json done = wait_for_rows("SELECT steps_json FROM automation_runs WHERE status = 'done'");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["steps"][0]["status"], "done");
  EXPECT_EQ(
      rows("SELECT COUNT(*) AS n FROM events WHERE kind = 'automation.run' AND title = 'Automation step done'")[0]["n"],
      1);
  // By the time the row is read, the message may have moved on from being sent, so the check is
  // just that it has left the queue.
  EXPECT_NE(rows("SELECT status FROM messages")[0]["status"], "queued");
}

// Rows at instants relative to the engine's clock.
std::string ago(const char* modifier) {
  // Returns SQL text and not a time; SQLite works it out when the row is inserted. It must
  // therefore stand unquoted in the statement. With "-3 hours" at 12:00 it gives 09:00, and a
  // modifier with a plus sign gives an instant ahead.
  return "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" + std::string(modifier) + "')";
}

// Two leads for each automation, with ids from 2 because lead 1 exists already. No reply after 2
// hours: 3 hours against 1. Inactive for 3 days: 4 days against 2. Overdue by 1 hour: 2 hours
// against 15 days, which is too old to start anything. Trial within 24 hours: 20 hours ahead
// against 48.
std::string timed_rows() {
  std::string sql = R"sql(
    INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES
      ('No reply', '{"type":"no_reply","hours":2}', '[]', '2026-12-01T00:00:00Z'),
      ('Inactive', '{"type":"inactive","days":3}', '[]', '2026-12-01T00:00:00Z'),
      ('Overdue', '{"type":"task_overdue","hours":1}', '[]', '2026-12-01T00:00:00Z'),
      ('Trial', '{"type":"trial_reminder","hours":24}', '[]', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, phone, stage_id, do_not_contact, last_contact_at, created_at, updated_at,
                       stage_changed_at) VALUES
      ('Unanswered Three Hours', '1', 1, 0, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Unanswered One Hour', '2', 1, 0, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Quiet Four Days', '3', 1, 0, @4d, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Quiet Two Days', '4', 1, 0, @2d, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Overdue Do Not Contact', '5', 1, 1, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Overdue Fifteen Days', '6', 1, 0, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Trial Tomorrow Morning', '7', 1, 0, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Trial In Two Days', '8', 1, 0, NULL, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at) VALUES
      (2, 'sms', 'out', 'Hi', 'delivered', @3h), (3, 'sms', 'out', 'Hi', 'delivered', @1h);
    INSERT INTO tasks (lead_id, assignee_id, title, kind, due_at, created_at) VALUES
      (6, 2, 'Call', 'call', @2h, '2026-12-01T00:00:00Z'), (7, 2, 'Call', 'call', @15d, '2026-12-01T00:00:00Z'),
      (8, 2, 'Trial', 'trial', @20hahead, '2026-12-01T00:00:00Z'),
      (9, 2, 'Trial', 'trial', @48hahead, '2026-12-01T00:00:00Z');)sql";
  const std::pair<const char*, std::string> instants[] = {
      {"@4d", ago("-4 days")},         {"@2d", ago("-2 days")},        {"@3h", ago("-3 hours")},
      {"@1h", ago("-1 hours")},        {"@2h", ago("-2 hours")},       {"@15d", ago("-15 days")},
      {"@20hahead", ago("+20 hours")}, {"@48hahead", ago("+48 hours")}};
  // Replaces each mark wherever it occurs; the search ends because the inserted text contains no
  // mark. No mark may be the beginning of another: with "@2h" and a new "@2hahead", the shorter
  // would be replaced inside the longer and spoil the SQL.
  for (const auto& [mark, value] : instants)
    for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark))
      sql.replace(at, std::string_view(mark).size(), value);
  return sql;
}

TEST_F(AutomationsBridge, TheClockStartsEachTimedTriggerInsideItsWindow) {
  start(timed_rows());
  // The first run shows that the tick has started work, possibly in the middle of a pass. The
  // whole pass that follows gives any unwanted run time to appear before the table is read.
  wait_for_rows("SELECT id FROM automation_runs");
  wait_for_two_passes();
  // One row for each automation also shows that later passes do not start the same automation
  // again for the same lead. The lead marked do-not-contact is included: that mark does not keep
  // the overdue trigger from running.
  EXPECT_EQ(rows("SELECT a.name, l.full_name FROM automation_runs r JOIN automations a ON a.id = r.automation_id "
                 "JOIN leads l ON l.id = r.lead_id ORDER BY a.id, l.id"),
            Json::parse(R"([
    {"name":"No reply","full_name":"Unanswered Three Hours"},
    {"name":"Inactive","full_name":"Quiet Four Days"},
    {"name":"Overdue","full_name":"Overdue Do Not Contact"},
    {"name":"Trial","full_name":"Trial Tomorrow Morning"}])"));
}

TEST_F(AutomationsBridge, APassTakesAtMostTwentyFiveLeadsAndTheRestWait) {
  // Two automations on the same 26 overdue leads. A pass runs the first on its
  // leads and then the second, so the second's runs mark where a pass ends.
  start(R"sql(
    INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES
      ('Overdue', '{"type":"task_overdue","hours":1}', '[]', '2026-12-01T00:00:00Z'),
      ('Overdue again', '{"type":"task_overdue","hours":1}', '[]', '2026-12-01T00:00:00Z');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 26)
    INSERT INTO leads (full_name, phone, stage_id, score, created_at, updated_at, stage_changed_at)
    SELECT 'Overdue ' || i, '9' || i, 1, 50, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'
    FROM n;
    INSERT INTO tasks (lead_id, assignee_id, title, kind, due_at, created_at)
    SELECT id, 2, 'Call', 'call', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 hours'), '2026-12-01T00:00:00Z'
    FROM leads WHERE id > 1;)sql");
  // The 26 new leads have ids 2 to 27, so lead 27 under automation 2 is the last run expected.
  // Once it is there, the others are too.
  ASSERT_FALSE(wait_for_rows("SELECT id FROM automation_runs WHERE automation_id = 2 AND lead_id = 27").empty());
  // Equal scores go lowest id first: each automation's first pass takes leads
  // 2 to 26, and the last lead waits for the next pass, after the second
  // automation's first pass.
  Json expected = Json::array();
  const auto ran = [&](int automation, int lead) {
    expected.push_back({{"automation_id", automation}, {"lead_id", lead}});
  };
  // Leads 2 to 26 are the 25 that one pass allows, first for automation 1 and then for automation
  // 2. With lead 27 added for each, 52 runs are expected, compared in the order they were made.
  for (const int automation : {1, 2})
    for (int lead = 2; lead <= 26; ++lead) ran(automation, lead);
  ran(1, 27);
  ran(2, 27);
  EXPECT_EQ(rows("SELECT automation_id, lead_id FROM automation_runs ORDER BY id"), expected);
}

// The same rows that start four runs on an unlinked desk, with the link already set when the
// engine opens.
TEST_F(AutomationsBridge, ALinkedDeskRunsNothingByTheClock) {
  start(timed_rows() + "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1);");
  // There is no run to wait for here, so the finished jobs are the proof that the tick did pass
  // over these rows. Without them the zero below could just mean that it had not started yet.
  wait_for_two_passes();
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM automation_runs")[0]["n"], 0);
}

}  // namespace
