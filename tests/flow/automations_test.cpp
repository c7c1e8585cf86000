// Automations in process: one run with every form a step can take, the run's
// status, owner assignment, the save checks, the events that start runs and the
// message step that finishes when its message leaves.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "db/arg_bounds.hpp"
#include "flow/automations.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

// The fixture for the tests that need a database. GoogleTest builds a fresh one for each test, so
// ids counted from 1 and a fixed starting time can be written straight into the expectations. The
// clock is declared before the desk, so it is already set while the desk is built and is still
// there when the desk is torn down.
struct Automations : ::testing::Test {
  FlowClock clock{"2026-12-08T11:53:00Z"};
  FlowDesk desk;

  Automations() {
    // Tests refer to these two rows by number: template_id 1 is the SMS template and source_id 1
    // is the source with the key instagram. Adding rows ahead of them would shift those numbers.
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO templates (name, channel, category, subject, body, usage_count, updated_at) VALUES
        ('Welcome', 'sms', 'welcome', NULL, 'Hello {{name}}', 0, '2026-12-01T00:00:00Z');
      INSERT INTO sources (key, name, kind, active) VALUES ('instagram', 'Instagram', 'social', 1);)sql"));
  }

  // An automation without steps is saved switched off; these runs want it on
  // as an older build may have stored it.
  std::int64_t add_automation(const Json& trigger, const Json& actions, bool enabled = true) {
    // A save that asks for an enabled automation with an empty list of steps is refused, so
    // `enabled` is passed on only when there are steps. An empty list is saved switched off and
    // changed by the statement below.
    const Json saved = desk.data(
        "automations.save",
        {{"automation",
          {{"name", "Rule"}, {"trigger", trigger}, {"actions", actions}, {"enabled", enabled && !actions.empty()}}}});
    // Written straight to the table because automations.toggle refuses to switch on an automation
    // without steps, just as the save does.
    if (enabled && actions.empty())
      must(db::execute_sql(*desk.conn, "UPDATE automations SET enabled = 1 WHERE id = ?1",
                           {saved["id"].get<std::int64_t>()}));
    // The id comes back through the Json value's implicit conversion to std::int64_t, so a save
    // that answered without a numeric id would throw here instead of handing a wrong id to the
    // test.
    return saved["id"];
  }
  // Steps as an older build or another desk may have stored them, blank
  // members included, which a save now refuses.
  void store_steps(std::int64_t id, const Json& actions) {
    // Goes round automations.save and its checks, so a run can be given steps with blank text, a
    // missing template or an unknown channel. The automation has to be saved first, since this
    // updates an existing row.
    must(db::execute_sql(*desk.conn, "UPDATE automations SET actions_json = ?1 WHERE id = ?2", {actions.dump(), id}));
  }
  // The column is steps_json but the row is read by the key "steps": the query helpers drop the
  // _json ending and hand the text back parsed. Other tests read actions_json as "actions" in the
  // same way.
  Json run_steps(std::int64_t run_id) {
    return must(db::query_one(*desk.conn, "SELECT steps_json FROM automation_runs WHERE id = ?1", {run_id}))["steps"];
  }
  // Reads the status stored in the row, which flow::run_status works out from the steps. Tests
  // call it again after a tick or a message status to see whether the run has moved on.
  std::string run_status(std::int64_t run_id) {
    return must(db::query_text(*desk.conn, "SELECT status FROM automation_runs WHERE id = ?1", {run_id})).value_or("");
  }
};

// A lead holding all the tags a person may give it takes no more from an
// automation: the step is skipped and the tags are kept as they were.
TEST_F(Automations, ATagStepLeavesALeadWithEveryTagItMayHoldAsItIs) {
  // The loop starts at 1 and so makes one tag fewer than db::kMaxTags. With the bound of 50 named
  // in the label below, the lead starts with 49 tags: "vip" becomes the fiftieth and is done, and
  // "late" finds the lead full.
  Json tags = Json::array();
  for (std::size_t i = 1; i < db::kMaxTags; ++i) tags.push_back("tag " + std::to_string(i));
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"tags", tags}});
  const std::int64_t id = add_automation({{"type", "missed_call"}}, Json::array(), false);
  store_steps(id, Json::parse(R"([{"type":"add_tag","tag":"vip"},{"type":"add_tag","tag":"late"}])"));
  // The automation is saved switched off and still runs: automations.test does not ask whether it
  // is enabled. The other tests that save with `enabled` false and then run it lean on this too.
  const Json run = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  EXPECT_EQ(run["steps"], Json::parse(R"j([
    {"label":"Tag: vip","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Add a tag (the lead already has 50 tags)","status":"skipped","at":null}])j"));
  // The new tag is expected at the end, after the tags the lead already had, and "late" must be
  // missing. Comparing the whole list also shows that no older tag was dropped to make room.
  tags.push_back("vip");
  EXPECT_EQ(must(core::load_lead(*desk.conn, lead))["tags"], tags);
}

// One run through the step types and the ways each can end, then a check of what the run left
// behind: the lead, the follow-up, the messages, the activities, the counters and the events.
// Steps run in order and see what earlier ones changed, which is why several types are repeated,
// so moving a step in the list changes the expected labels after it.
TEST_F(Automations, ATestRunRecordsEveryFormOfStep) {
  // Refusing e-mail is what makes the e-mail step end as skipped further down; the SMS steps are
  // not touched by it.
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"consent_email", false}});
  // The repeats are deliberate. The first assign_owner gives the lead an owner, so the second
  // finds nothing to do; the second move to "trial" and the second "vip" work the same way. "  vip
  // " is trimmed before it is stored, or the plain "vip" after it would count as a new tag.
  const Json actions = Json::parse(R"([
    {"type":"assign_owner","strategy":"round_robin"},
    {"type":"assign_owner"},
    {"type":"send_message","channel":"sms","template_id":1,"delay_minutes":90},
    {"type":"send_message","channel":"sms","template_id":99},
    {"type":"send_message","channel":"email","template_id":1},
    {"type":"send_message","channel":"fax","template_id":1},
    {"type":"create_task","title":"  ","kind":"Call"},
    {"type":"move_stage","stage_key":"trial"},
    {"type":"move_stage","stage_key":"trial"},
    {"type":"move_stage","stage_key":"gone"},
    {"type":"add_tag","tag":"  vip "},
    {"type":"add_tag","tag":"vip"},
    {"type":"add_tag","tag":" "},
    {"type":"notify","text":"Call back today"},
    {"type":"jump"}])");
  const std::int64_t id = add_automation({{"type", "missed_call"}}, Json::array(), false);
  // Saving these steps through automations.save would be refused, for instance for the blank
  // follow-up title and the blank tag, so they are put into the row directly.
  store_steps(id, actions);
  const Json run = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  const std::string at = "2026-12-08T11:53:00Z";
  // Steps that changed nothing carry a null time, but the e-mail held back for lack of consent
  // carries one, as a message row was written for it. The SMS label rounds 90 minutes down to "1
  // h" while its time is exact: 11:53 plus 90 minutes is 13:23. The raw string uses the delimiter
  // j because labels ending in a bracket and a quote would close a plain one.
  const Json expected = Json::parse(R"j([
    {"label":"Assign to Ali Aliyev","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Already with Ali Aliyev","status":"skipped","at":null},
    {"label":"SMS in 1 h: Welcome","status":"scheduled","at":"2026-12-08T13:23:00Z"},
    {"label":"Send a message (its template was removed)","status":"failed","at":"2026-12-08T11:53:00Z"},
    {"label":"Send an e-mail: Welcome (no consent for e-mail)","status":"skipped","at":"2026-12-08T11:53:00Z"},
    {"label":"Choose how to send it: the Corvantis app, SMS or e-mail.","status":"failed","at":"2026-12-08T11:53:00Z"},
    {"label":"Follow-up for Ali: Follow up with Aziza Karimova","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Move to Trial lesson","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Already in Trial lesson","status":"skipped","at":null},
    {"label":"Move to a stage that no longer exists","status":"failed","at":"2026-12-08T11:53:00Z"},
    {"label":"Tag: vip","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Already tagged vip","status":"skipped","at":null},
    {"label":"Add a tag (none was given)","status":"skipped","at":null},
    {"label":"Tell Ali: Call back today","status":"done","at":"2026-12-08T11:53:00Z"},
    {"label":"Unknown step \u201cjump\u201d","status":"skipped","at":null}])j");
  EXPECT_EQ(run["steps"], expected);
  EXPECT_EQ(run["status"], "running");  // the delayed SMS has not left
  EXPECT_EQ(run["automation_name"], "Rule");
  EXPECT_EQ(run["lead_name"], "Aziza Karimova");

  // The stored steps keep the message ids the operations leave out.
  const Json stored = run_steps(run["id"]);
  // Message ids sit at the places of the steps that wrote a message: index 2 is the SMS and index
  // 4 the e-mail without consent. Index 3 named a template that does not exist, so no message was
  // written and no id was used up between the two.
  EXPECT_EQ(stored[2]["message_id"], 1);
  EXPECT_EQ(stored[4]["message_id"], 2);
  EXPECT_FALSE(stored[3].contains("message_id"));

  const Json lead_row = must(core::load_lead(*desk.conn, lead));
  // The owner was picked by round robin and is the one active agent on this desk. The same id is
  // expected as the assignee of the follow-up below.
  EXPECT_EQ(lead_row["owner_id"], desk.ali);
  EXPECT_EQ(lead_row["stage_key"], "trial");
  EXPECT_EQ(lead_row["tags"], Json::parse(R"(["vip"])"));
  const Json task = desk.rows("SELECT assignee_id, title, kind, priority, due_at, note, created_by FROM tasks")[0];
  // The blank title falls back to one made from the lead's full name, and "Call" with a capital is
  // not taken as a kind, so "follow_up" is stored. Without due_in_hours it is due at once and gets
  // high priority; a follow-up due in 24 hours gets normal priority in a later test. created_by
  // stays null even though a person started the run.
  EXPECT_EQ(task, Json::parse(R"({"assignee_id":2,"title":"Follow up with Aziza Karimova","kind":"follow_up",
    "priority":"high","due_at":"2026-12-08T11:53:00Z","note":"By the automation \u201cRule\u201d.","created_by":null})"));
  // The e-mail step counts as skipped in the run, yet its message row is kept with the status
  // "failed". The delayed SMS waits as "queued".
  EXPECT_EQ(desk.rows("SELECT status FROM messages ORDER BY id"),
            Json::parse(R"([{"status":"queued"},{"status":"failed"}])"));

  // The traces: owner and stage entries, the run's entry with every label, counters, events.
  const Json activities =
      desk.rows("SELECT kind, title, body FROM activities WHERE kind IN ('owner','stage','automation') ORDER BY id");
  // Two assignments and three moves were tried, but only those that changed the lead leave an
  // entry, plus one for the run itself. This is an ASSERT because the lines below index into the
  // list.
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[0]["title"], "Assigned to Ali Aliyev");
  EXPECT_EQ(activities[1]["title"], "Moved to Trial lesson");
  EXPECT_EQ(activities[2]["title"], "Automation: Rule");
  // rfind with a start position of 0 can match only at the beginning, so a result of 0 means the
  // body starts with these labels. It checks the order and the separator without spelling out all
  // fifteen labels.
  EXPECT_EQ(
      activities[2]["body"].get<std::string>().rfind("Assign to Ali Aliyev \u00b7 Already with Ali Aliyev \u00b7 ", 0),
      0u);
  EXPECT_EQ(desk.rows("SELECT runs_count, last_run_at FROM automations"),
            Json::parse(R"([{"runs_count":1,"last_run_at":"2026-12-08T11:53:00Z"}])"));
  // Ordering by seq gives the order in which the events were written: those of single steps come
  // while the run goes on, and the two about the whole run come at its end. The owner, the stage
  // and the tag all changed, but the lead gets one lead.updated event for the run, not three.
  const Json events = desk.rows(
      "SELECT kind, title, body, user_id FROM events WHERE kind IN ('automation.run','lead.updated','task.changed') "
      "ORDER BY seq");
  EXPECT_EQ(events, Json::parse(R"([
    {"kind":"task.changed","title":"Follow-up added","body":"Follow up with Aziza Karimova","user_id":2},
    {"kind":"automation.run","title":"Call back today","body":"Aziza Karimova","user_id":2},
    {"kind":"lead.updated","title":"Lead updated by an automation","body":"","user_id":null},
    {"kind":"automation.run","title":"Automation ran: Rule","body":"Aziza Karimova \u00b7 15 steps","user_id":null}])"));
}

// Pins the rule that turns step statuses into a run status. A scheduled step keeps the run
// "running"; a run is "failed" or "skipped" only if its steps all ended that way; other mixes are
// "done". The empty list needs its own case, since "all failed" holds trivially for no steps, yet
// the answer must be "done". A step without a status counts as not failed.
TEST_F(Automations, RunStatusFollowsTheSteps) {
  struct Case {
    const char* name;
    const char* steps;
    const char* status;
  };
  const Case cases[] = {
      {"no steps", "[]", "done"},
      {"one scheduled among done", R"([{"status":"done"},{"status":"scheduled"}])", "running"},
      {"all failed", R"([{"status":"failed"},{"status":"failed"}])", "failed"},
      {"all skipped", R"([{"status":"skipped"}])", "skipped"},
      {"done and failed", R"([{"status":"done"},{"status":"failed"}])", "done"},
      {"failed and skipped", R"([{"status":"failed"},{"status":"skipped"}])", "done"},
      {"a step without status beside a failed one", R"([{"status":"failed"},{}])", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run_status is called on bare lists of statuses, without labels or times, which shows that it
    // looks at nothing else in a step.
    EXPECT_EQ(flow::run_status(Json::parse(c.steps)), c.status);
  }
}

// Needs no database, so it does not use the fixture. The label shows the delay in the largest unit
// that fits, rounded down: 59 stays minutes, 90 / 60 gives 1 h, 1439 / 60 gives 23 h and 2880 /
// 1440 gives 2 d. Without a delay the wording changes from "SMS in" to "Send an SMS". A channel
// that is not known gets the e-mail wording.
TEST(SendStepLabel, ShowsTheDelayAsTheAutomationStatesIt) {
  struct Case {
    const char* channel;
    std::int64_t minutes;
    const char* label;
  };
  const Case cases[] = {
      {"app", 0, "Send to the Corvantis app: Hi"},
      {"sms", 0, "Send an SMS: Hi"},
      {"email", 0, "Send an e-mail: Hi"},
      {"fax", 0, "Send an e-mail: Hi"},
      {"sms", 59, "SMS in 59 min: Hi"},
      {"sms", 90, "SMS in 1 h: Hi"},
      {"app", 1439, "Corvantis app in 23 h: Hi"},
      {"email", 2880, "E-mail in 2 d: Hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(flow::send_step_label(c.channel, c.minutes, "Hi"), c.label);
  }
}

// Round robin keeps the id of the last agent picked in the setting rr_last_agent and takes the
// next higher id among active agents, going back to the lowest when there is none. Comparing ids,
// not places in a list, lets the turn go on after the stored agent has left.
TEST_F(Automations, RoundRobinWrapsAndSkipsAgentsWhoLeft) {
  // Agents 3, 5 and 9 (ids 4, 6, 7 and 8 are an admin and agents who left).
  must(db::execute_batch(*desk.conn, R"sql(
    INSERT INTO users (id, username, password_hash, full_name, role, active, created_at) VALUES
      (3, 'a3', 'x', 'Agent Three', 'agent', 1, '2026-12-01T00:00:00Z'),
      (4, 'a4', 'x', 'Admin Four', 'admin', 1, '2026-12-01T00:00:00Z'),
      (5, 'a5', 'x', 'Agent Five', 'agent', 1, '2026-12-01T00:00:00Z'),
      (7, 'a7', 'x', 'Agent Seven', 'agent', 0, '2026-12-01T00:00:00Z'),
      (9, 'a9', 'x', 'Agent Nine', 'agent', 1, '2026-12-01T00:00:00Z');
    UPDATE users SET active = 0 WHERE id = 2;)sql"));
  struct Case {
    const char* name;
    std::optional<std::int64_t> last;
    std::int64_t picked;
  };
  // With agents 3, 5 and 9 active: after 5 the next higher id is 9; after 9 there is none, so 3 is
  // picked; after 7, who is no longer active, the next higher is still 9. With no stored turn the
  // lowest id, 3, begins.
  const Case cases[] = {
      {"no turn yet", std::nullopt, 3}, {"after 5", 5, 9}, {"after 9: wraps", 9, 3}, {"after one who left", 7, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pick of the case before has stored its own turn. Without this delete, "no turn yet"
    // would hold only by being the first case in the table.
    must(db::execute_sql(*desk.conn, "DELETE FROM settings WHERE key = 'rr_last_agent'"));
    if (c.last) desk.set("rr_last_agent", *c.last);
    const auto agent = must(flow::auto_assign_owner(*desk.conn, "round_robin"));
    // The result is an optional that is empty when no agent can be picked, so it is checked before
    // it is dereferenced.
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)["id"], c.picked);
    // The pick itself must move the turn on, or the same agent would be given each new lead.
    EXPECT_EQ(db::stored_setting(*desk.conn, "rr_last_agent"), Json(c.picked));
  }
}

// least_busy compares the number of open leads per agent. The agent with two lost leads must win
// over the one with a single open lead, which fails if closed leads are counted. The second half
// covers the case where no agent is active at all.
TEST_F(Automations, LeastBusyCountsOnlyOpenLeadsAndLeavesTheTurnAlone) {
  // The leads below use stage_id 3 for this lost stage, so it has to be the third stage on the
  // desk. Its kind, not its key or name, is what marks a lead as closed for the count.
  must(db::execute_batch(*desk.conn, R"sql(
    INSERT INTO stages (key, name, color, position, kind) VALUES ('lost', 'Lost', '#333333', 9, 'lost');
    INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
      (3, 'a3', 'x', 'Agent Three', 'agent', '2026-12-01T00:00:00Z');)sql"));
  desk.add_lead("Open One", {{"owner_id", 2}});
  desk.add_lead("Lost One", {{"owner_id", 3}, {"stage_id", 3}});
  desk.add_lead("Lost Two", {{"owner_id", 3}, {"stage_id", 3}});
  const auto agent = must(flow::auto_assign_owner(*desk.conn, "least_busy"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, Json::parse(R"({"id":3,"full_name":"Agent Three","open_n":0})"));
  // Picking by load leaves rr_last_agent unset, so automations using the two strategies side by
  // side do not disturb each other's order.
  EXPECT_FALSE(db::stored_setting(*desk.conn, "rr_last_agent"));
  // With no active agent round robin gives an empty optional, not an error, and stores no turn. A
  // stored turn here would name nobody.
  must(db::execute_sql(*desk.conn, "UPDATE users SET active = 0 WHERE role = 'agent'"));
  EXPECT_FALSE(must(flow::auto_assign_owner(*desk.conn, "round_robin")));
  EXPECT_FALSE(db::stored_setting(*desk.conn, "rr_last_agent"));
}

// Covers who gets a follow-up when the lead has no owner and no agent is active. A run started by
// a person falls back to that person; a run started without one has nobody left, so the step is
// skipped and the run with it.
TEST_F(Automations, AFollowUpGoesToTheRunnerOnlyWhenNobodyElseCan) {
  must(db::execute_sql(*desk.conn, "UPDATE users SET active = 0 WHERE role = 'agent'"));
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  const std::int64_t id = add_automation(
      {{"type", "lead_created"}}, Json::parse(R"([{"type":"create_task","title":"Call {{name}}","due_in_hours":24}])"));
  const Json tested = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  // {{name}} in a step's title becomes the first name, while the title made up for a blank one
  // uses the full name.
  EXPECT_EQ(tested["steps"][0]["label"], "Follow-up for Boss: Call Aziza");
  // Due 24 hours after the run, which is the same time on the next day, and so of normal priority.
  EXPECT_EQ(desk.rows("SELECT priority, due_at FROM tasks"),
            Json::parse(R"([{"priority":"normal","due_at":"2026-12-09T11:53:00Z"}])"));
  // A second lead, because the first already holds the follow-up from the test run.
  const std::int64_t other = desk.add_lead("Other Family");
  // std::nullopt stands for no person behind the run, as when an event starts it. The query has no
  // WHERE because this test saves a single automation.
  const auto run_id = must(flow::run_automation(
      *desk.conn, must(db::query_one(*desk.conn, "SELECT * FROM automations")), other, std::nullopt));
  EXPECT_EQ(run_steps(run_id),
            Json::parse(R"([{"label":"Nobody to give the follow-up to","status":"skipped","at":null}])"));
  EXPECT_EQ(run_status(run_id), "skipped");
}

// A lead that holds as many messages or follow-ups as one may gets no more
// from an automation: the steps are passed over with the bound's sentence and
// write nothing, and a lead with room still gets them.
TEST_F(Automations, AFullLeadIsPassedOverWithTheBoundsSentence) {
  // The first lead is filled to both bounds with plain SQL, far quicker than 5000 operations and
  // without going through the code that enforces the bounds.
  const std::int64_t full = desk.add_lead("Aziza Karimova");
  must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
    SELECT ?1, 'sms', 'out', 'Hi', 'delivered', 'x' FROM n)sql",
                       {full}));
  // These follow-ups have done_at set, so finished ones count towards the 300 as well. A count of
  // open follow-ups alone would let the step through and fail the test.
  must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at)
    SELECT ?1, 1, 't', 'x', 'x', 'x' FROM n)sql",
                       {full}));
  const std::int64_t id = add_automation(
      {{"type", "lead_created"}},
      Json::parse(
          R"([{"type":"send_message","channel":"sms","template_id":1},{"type":"create_task","title":"Call"}])"));
  const Json tested = desk.data("automations.test", {{"id", id}, {"lead_id", full}});
  EXPECT_EQ(tested["steps"], Json::parse(R"j([
    {"label":"Send an SMS: Welcome (One lead can hold at most 5000 messages.)","status":"skipped","at":null},
    {"label":"Add a follow-up (One lead can have at most 300 follow-ups. Delete one that is no longer needed first.)",
     "status":"skipped","at":null}])j"));
  // Exactly the numbers put in above: the skipped steps left no half-written or failed row behind,
  // unlike a message held back for lack of consent, which does leave one.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages"), 5'000);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks"), 300);

  const std::int64_t roomy = desk.add_lead("Other Family");
  const Json other = desk.data("automations.test", {{"id", id}, {"lead_id", roomy}});
  // The step has no delay and is still "scheduled", not "done": a message counts as done when it
  // leaves, and the run only queues it.
  EXPECT_EQ(other["steps"][0]["status"], "scheduled");
  EXPECT_EQ(other["steps"][1]["status"], "done");
}

// Turning the largest 64-bit number of minutes or hours into seconds, or adding it to the current
// time, would overflow a signed integer, which is undefined behaviour. Both values have to be held
// at a ceiling before the arithmetic.
TEST_F(Automations, HugeDelaysAndDueTimesSaturate) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  // The outer braces hold two objects, not name and value pairs, so the Json value becomes a list
  // of two steps.
  const std::int64_t id = add_automation(
      {{"type", "lead_created"}},
      Json{{{"type", "send_message"}, {"channel", "sms"}, {"template_id", 1}, {"delay_minutes", INT64_MAX}},
           {{"type", "create_task"}, {"title", "Later"}, {"due_in_hours", INT64_MAX}}});
  const Json run = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  EXPECT_EQ(run["steps"][0]["status"], "scheduled");
  EXPECT_EQ(run["steps"][1]["status"], "done");
  const std::string send_at = desk.rows("SELECT send_at FROM messages")[0]["send_at"];
  const std::string due_at = desk.rows("SELECT due_at FROM tasks")[0]["due_at"];
  // Twenty characters is the length of a time with a four-digit year, such as the clock's own.
  // Times are stored and compared as text, so a fifth digit in the year would sort before nearer
  // times.
  EXPECT_EQ(send_at.size(), 20u);
  EXPECT_EQ(send_at, due_at);  // both held at the last instant the engine writes
  // A comparison of text: it holds for a year of 9000 or later and fails if the sum wrapped round
  // to a past or near date.
  EXPECT_GT(send_at, "9000");
}

// Each case is refused with the sentence shown, and the count at the end proves that none of them
// left a row. `answer` gives a refusal as its kind, a colon and its sentence, so both the kind and
// the wording are pinned.
TEST_F(Automations, SaveRefusesInOrderAndWritesNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  // Several cases break two rules to fix which one is reported. The blank name comes with a bad
  // trigger, and the name wins. Those with the name "A" have no steps and would be switched on by
  // default, which is refused too, yet the trigger, the null members and the missing record are
  // reported first. Trigger types are matched by case, so "Lead_created" is unknown.
  const Case cases[] = {
      {"no automation", Json::object(), "invalid: An automation was expected."},
      {"automation as a list", {{"automation", Json::array()}}, "invalid: An automation was expected."},
      {"blank name before bad trigger",
       {{"automation", {{"name", "  "}, {"trigger", {{"type", "x"}}}}}},
       "invalid: Give the automation a name."},
      {"name not text", {{"automation", {{"name", 5}}}}, "invalid: Give the automation a name."},
      {"new without name", {{"automation", {{"description", "d"}}}}, "invalid: Give the automation a name."},
      {"unknown trigger",
       {{"automation", {{"name", "A"}, {"trigger", {{"type", "Lead_created"}}}}}},
       "invalid: Choose what starts the automation."},
      {"trigger without type",
       {{"automation", {{"name", "A"}, {"trigger", Json::object()}}}},
       "invalid: Choose what starts the automation."},
      {"trigger as text",
       {{"automation", {{"name", "A"}, {"trigger", "no_reply"}}}},
       "invalid: Choose what starts the automation."},
      {"actions as object",
       {{"automation", {{"name", "A"}, {"actions", Json::object()}}}},
       "invalid: The steps of the automation could not be read."},
      {"null description",
       {{"automation", {{"name", "A"}, {"description", nullptr}}}},
       "invalid: `description` needs a value."},
      {"null enabled", {{"automation", {{"name", "A"}, {"enabled", nullptr}}}}, "invalid: `enabled` needs a value."},
      {"update of a missing one",
       {{"automation", {{"id", 42}, {"name", "A"}}}},
       "not_found: That record no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("automations.save", c.args), c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automations"), 0);
}

// A save with no id makes a record and fills in what was left out; a save with an id changes the
// members given and keeps the others. The text of the name is kept with its outer blanks, although
// a name of nothing but blanks is refused.
TEST_F(Automations, SaveFillsDefaultsAndUpdatesOnlyWhatIsGiven) {
  const Json step = Json::array({{{"type", "notify"}, {"text", "New lead"}}});
  // runs_count and created_at are passed in on purpose: they belong to the program, and the checks
  // below expect 0 and the clock's time, not the 9 and "x" given here.
  const Json made =
      desk.data("automations.save",
                {{"automation", {{"name", " Welcome "}, {"actions", step}, {"runs_count", 9}, {"created_at", "x"}}}});
  EXPECT_EQ(made["name"], " Welcome ");
  EXPECT_EQ(made["description"], "");
  EXPECT_EQ(made["enabled"], true);
  EXPECT_EQ(made["trigger"], Json::parse(R"({"type":"lead_created"})"));
  EXPECT_EQ(made["actions"], step);
  EXPECT_EQ(made["runs_count"], 0);
  EXPECT_EQ(made["created_at"], "2026-12-08T11:53:00Z");
  EXPECT_EQ(made["last_run_at"], nullptr);

  const std::int64_t id = made["id"];
  // An update holding nothing but the id answers with the same record. The name is required for a
  // new automation only, and no default is written over a stored value.
  EXPECT_EQ(desk.data("automations.save", {{"automation", {{"id", id}}}}), made);
  // `enabled` counts as on only for a real true. The text "yes" switches the automation off
  // without an error, while null is refused in the test above.
  const Json off = desk.data("automations.save", {{"automation", {{"id", id}, {"enabled", "yes"}}}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["name"], " Welcome ");

  // An id that is not a positive whole number does not name a record, so the save makes a new
  // automation instead of changing the first one. Text is not converted, so "1" is not taken for
  // 1.
  for (const Json& not_an_id : {Json(0), Json(-3), Json("1"), Json(1.5)}) {
    SCOPED_TRACE(not_an_id.dump());
    const Json other =
        desk.data("automations.save", {{"automation", {{"id", not_an_id}, {"name", "New"}, {"actions", step}}}});
    EXPECT_NE(other["id"], id);
  }
}

TEST_F(Automations, ANewAutomationSavedWhileLinkedIsOff) {
  // Marks the desk as linked: this row is what the save looks at before it decides whether a new
  // automation may start switched on.
  must(db::execute_sql(*desk.conn, "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1)"));
  // `enabled` is true and there is one step, so the link is the only reason left for it to come
  // back off. The step type "jump" is unknown to a run but is accepted by the save.
  const Json made = desk.data("automations.save",
                              {{"automation", {{"name", "A"}, {"enabled", true}, {"actions", {{{"type", "jump"}}}}}}});
  EXPECT_EQ(made["enabled"], false);
  // The link affects how a new automation starts, not what may be done later: switching it on by
  // hand still works.
  EXPECT_EQ(desk.data("automations.toggle", {{"id", made["id"]}, {"enabled", true}})["enabled"], true);
}

TEST_F(Automations, ToggleDeleteAndTheRunsList) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  // This one is enabled without steps through the helper, and `other` is off with one step. The
  // two toggles below swap that, which gives the list something to sort.
  const std::int64_t id = add_automation({{"type", "lead_created"}}, Json::array());
  const std::int64_t other = add_automation({{"type", "no_reply"}}, Json::parse(R"([{"type":"jump"}])"), false);
  // An id given as text counts as missing, and a number that matches no row is reported as not
  // found.
  EXPECT_EQ(desk.answer("automations.toggle", {{"id", "1"}}), "invalid: `id` is required.");
  EXPECT_EQ(desk.answer("automations.toggle", {{"id", 77}}), "not_found: That record no longer exists.");
  // Anything but a real true means off, including the text "true" and the number 1. Switching off
  // needs no steps, so it works on this automation although it has none.
  for (const Json& value : {Json("true"), Json(1), Json(nullptr)})
    EXPECT_EQ(desk.data("automations.toggle", {{"id", id}, {"enabled", value}})["enabled"], false);
  EXPECT_EQ(desk.data("automations.toggle", {{"id", other}, {"enabled", true}})["enabled"], true);
  // Enabled first, then by id.
  const Json listed = desk.data("automations.list");
  EXPECT_EQ(listed[0]["id"], other);
  EXPECT_EQ(listed[1]["id"], id);

  // Three runs for one automation and then one for the other make four, numbered 1 to 4. The
  // counts below rest on this split.
  for (int i = 0; i < 3; ++i) desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  desk.data("automations.test", {{"id", other}, {"lead_id", lead}});
  EXPECT_EQ(desk.data("automations.runs").size(), 4u);
  // A limit of 0 is raised to 1 rather than read as "none" or "no limit".
  EXPECT_EQ(desk.data("automations.runs", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(desk.data("automations.runs", {{"automation_id", id}}).size(), 3u);
  // A filter of the wrong type is passed over, not refused: with the text "1" all four runs come
  // back, while the number gives three.
  EXPECT_EQ(desk.data("automations.runs", {{"automation_id", "1"}}).size(), 4u);
  EXPECT_EQ(desk.data("automations.runs", {{"lead_id", lead + 1}}).size(), 0u);
  EXPECT_EQ(desk.data("automations.runs")[0]["id"], 4);  // newest first

  // Runs outlive their lead. They stay in the list, with a fixed text in the place of the name
  // that can no longer be looked up.
  must(db::execute_sql(*desk.conn, "DELETE FROM leads"));
  EXPECT_EQ(desk.data("automations.runs", {{"automation_id", other}})[0]["lead_name"], "Removed lead");
  // Deleting an automation takes its three runs with it, which leaves the single run of the other
  // one. Deleting an id that does not exist answers the same way, so a repeated delete does no
  // harm.
  EXPECT_EQ(desk.answer("automations.delete", {{"id", id}}), "null");
  EXPECT_EQ(desk.answer("automations.delete", {{"id", 999}}), "null");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automation_runs"), 1);
  EXPECT_EQ(desk.answer("automations.test", {{"id", other}, {"lead_id", lead}}),
            "not_found: That record no longer exists.");
  EXPECT_EQ(desk.answer("automations.test", Json::object()), "invalid: `id` is required.");
  EXPECT_EQ(desk.answer("automations.test", {{"id", other}}), "invalid: `lead_id` is required.");
  // The refused test runs above were turned away before a run was recorded, so the count has not
  // moved.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automation_runs"), 1);
}

// Every run writes its event, but the notices shown to people are held to three in ten seconds, so
// a burst of runs does not flood them.
TEST_F(Automations, OnlyThreeRunsInTenSecondsNotify) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  const std::int64_t id = add_automation({{"type", "lead_created"}}, Json::array());
  clock.advance(100);  // out of any window an earlier test opened
  // Five runs in the same second give three notices. The run nine seconds later is still inside
  // the window and gives none; the one a second after that gives the fourth. The events count all
  // 5 + 1 + 1 = 7 runs.
  for (int i = 0; i < 5; ++i) desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  clock.advance(9);
  desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  clock.advance(1);
  desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE kind = 'automation.run'"), 7);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices WHERE kind = 'automation.run'"), 4);
}

// Checks which automations an event starts. The numbers in the cases are automation ids, which
// follow the order of the six saves below, so a new automation has to be added at the end.
TEST_F(Automations, EventsStartTheMatchingEnabledAutomations) {
  add_automation({{"type", "missed_call"}}, Json::array());
  add_automation({{"type", "stage_changed"}, {"stage_key", "trial"}}, Json::array());
  // The stage key is a number, not text, and is treated as if none were given: this automation,
  // number 3, runs on a move into any stage.
  add_automation({{"type", "stage_changed"}, {"stage_key", 5}}, Json::array());
  // With a source_key the automation waits for leads from that source; number 5, saved next, has
  // none and takes new leads whatever their source.
  add_automation({{"type", "lead_created"}, {"source_key", "instagram"}}, Json::array());
  add_automation({{"type", "lead_created"}}, Json::array());
  // Number 6 would match the missed calls but is switched off, so it must not appear in any case.
  add_automation({{"type", "missed_call"}}, Json::array(), false);
  const std::int64_t plain = desk.add_lead("Plain Family");
  const std::int64_t insta = desk.add_lead("Insta Family", {{"source_id", 1}});
  struct Case {
    const char* name;
    core::LeadEvent event;
    std::vector<std::int64_t> automations;
  };
  // The outcomes "busy" and "no_answer" count as missed calls, and case matters, so "Busy" starts
  // nothing. For a move it is the stage entered that is compared, not the one left: moving from
  // "trial" to "new" starts number 3 but not number 2.
  const Case cases[] = {
      {"busy call", core::LeadCallEnded{"busy", 1, plain}, {1}},
      {"unanswered call", core::LeadCallEnded{"no_answer", 1, plain}, {1}},
      {"interested call", core::LeadCallEnded{"interested", 1, plain}, {}},
      {"Busy in capitals", core::LeadCallEnded{"Busy", 1, plain}, {}},
      {"move into trial", core::LeadStageChanged{"new", "trial", plain}, {2, 3}},
      {"move into new", core::LeadStageChanged{"trial", "new", plain}, {3}},
      {"created without a source", core::LeadCreated{plain}, {5}},
      {"created from instagram", core::LeadCreated{insta}, {4, 5}},
      {"a reply", core::LeadTouched{plain}, {}},
      {"a task done", core::LeadTaskDone{plain, 1}, {}},
  };
  // Each event alone, and every event through one handler kept for them all
  // (as a slice of a bulk move keeps it): the same runs, in the same order.
  const core::LeadEventHandler kept = flow::on_lead_events();
  const std::pair<const char*, core::LeadEventHandler> ways[] = {{"alone", &flow::on_lead_event}, {"kept", kept}};
  for (const auto& [way, handle] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      // Cleared before each event so that the query below sees the runs of this event alone.
      must(db::execute_sql(*desk.conn, "DELETE FROM automation_runs"));
      handle(*desk.conn, c.event);
      Json ran = Json::array();
      // Run ids rise in the order the runs were started, so comparing lists in this order also
      // pins that matching automations start by their own id.
      for (const auto& row : desk.rows("SELECT automation_id FROM automation_runs ORDER BY id"))
        ran.push_back(row["automation_id"]);
      EXPECT_EQ(ran, Json(c.automations));
    }
  }
}

// Follows a delayed message from being scheduled to leaving. Its run stays open until a tick at or
// after the send time, and the same step is then marked done in place.
TEST_F(Automations, ADelayedMessageFinishesItsRunWhenItLeaves) {
  // On a demo desk delays are divided by demo_speed: 2 minutes are 120 seconds, and 120 / 60
  // leaves 2 seconds. The label still states the delay as the automation gives it.
  desk.set("is_demo", true);
  desk.set("demo_speed", 60);
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  const std::int64_t id = add_automation(
      {{"type", "lead_created"}},
      Json::parse(
          R"([{"type":"send_message","channel":"sms","template_id":1,"delay_minutes":2},{"type":"add_tag","tag":"x"}])"));
  const Json run = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  EXPECT_EQ(run["steps"][0]["at"], "2026-12-08T11:53:02Z");  // two minutes at 60 times the speed
  // This tick comes before the message is due and must change nothing. The tag step is already
  // done, but the scheduled one keeps the run "running".
  must(flow::flow_tick(*desk.conn));
  EXPECT_EQ(run_status(run["id"]), "running");
  clock.advance(2);
  must(flow::flow_tick(*desk.conn));
  // The stored step keeps its label and gains the status "done". Its message_id is how a message
  // that leaves is matched to the step waiting for it.
  EXPECT_EQ(run_steps(run["id"])[0], Json::parse(R"({"label":"SMS in 2 min: Welcome","status":"done",
    "at":"2026-12-08T11:53:02Z","message_id":1})"));
  EXPECT_EQ(run_status(run["id"]), "done");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE title = 'Automation step done'"), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM activities WHERE kind = 'sms' AND title = 'SMS sent'"), 1);
}

// Here a status reported from outside moves the message on, not the tick. Reports can come one
// after another for the same message, so the run must be finished by the first that shows it has
// left, and not again by the next.
TEST_F(Automations, TheCentresStatusesReachTheMessageAndItsRun) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  const std::int64_t id = add_automation({{"type", "lead_created"}},
                                         Json::parse(R"([{"type":"send_message","channel":"sms","template_id":1}])"));
  const Json run = desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  // A message a person wrote, belonging to no run. It shows that a status for such a message is
  // handled without a step to finish.
  const std::int64_t by_hand = desk.add_message(lead, {{"user_id", 2}, {"status", "sending"}});

  // Message 1 is the one the run queued. "sending" is already enough to set sent_at and to finish
  // the step and its run.
  must(flow::apply_message_status(*desk.conn, 1, "sending", std::nullopt));
  EXPECT_EQ(run_status(run["id"]), "done");
  EXPECT_EQ(desk.rows("SELECT status, sent_at FROM messages WHERE id = 1"),
            Json::parse(R"([{"status":"sending","sent_at":"2026-12-08T11:53:00Z"}])"));
  clock.advance(5);
  must(flow::apply_message_status(*desk.conn, 1, "sent", std::nullopt));
  // Five seconds later "sent" arrives, and sent_at keeps its first value. The event for the
  // finished step is also still the only one.
  EXPECT_EQ(desk.rows("SELECT sent_at FROM messages WHERE id = 1")[0]["sent_at"], "2026-12-08T11:53:00Z");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE title = 'Automation step done'"), 1);

  // No reason was given for the failure, so a general sentence is stored in its place, and a
  // notice tells the user concerned.
  must(flow::apply_message_status(*desk.conn, by_hand, "failed", std::nullopt));
  EXPECT_EQ(desk.rows("SELECT error FROM messages WHERE id = ?1", {by_hand})[0]["error"], "It could not be sent.");
  EXPECT_EQ(desk.rows("SELECT title, body, user_id FROM notices WHERE kind = 'message.status'"),
            Json::parse(R"([{"title":"Message to Aziza Karimova was not sent","body":"","user_id":2}])"));
  must(flow::apply_message_status(*desk.conn, 999, "sent", std::nullopt));  // nothing to do
}

// The bounds checked on a save: 50 steps, 500 characters for a text in a step, and a size for a
// whole step and for the trigger. The first step over a bound is named by its place, counted from
// 1.
TEST_F(Automations, SaveBoundsTheStepsAndEveryTextInThem) {
  const std::string long_text(501, 'x');
  const Json title_step{{"type", "create_task"}, {"title", std::string(500, 'x')}};
  // Round brackets matter here: they make a list of 51 copies of the step. Curly braces would make
  // a list of two values, the number 51 and one step.
  const Json fifty_one(51, Json{{"type", "notify"}, {"text", "hi"}});
  struct Case {
    const char* name;
    Json automation;
    const char* expect;
  };
  const Case cases[] = {
      {"51 steps", {{"name", "A"}, {"actions", fifty_one}}, "invalid: An automation has at most 50 steps."},
      {"a title of 501 characters",
       {{"name", "A"}, {"actions", {title_step, {{"type", "create_task"}, {"title", long_text}}}}},
       "invalid: Step 2: `title` is longer than 500 characters."},
      {"a notice of 501 characters",
       {{"name", "A"}, {"actions", {{{"type", "notify"}, {"text", long_text}}}}},
       "invalid: Step 1: `text` is longer than 500 characters."},
      {"a tag of 501 Cyrillic letters",
       {{"name", "A"},
        {"actions",
         {{{"type", "add_tag"},
           {"tag",
            [] {
              // The letter takes two bytes in UTF-8, so this text has 501 characters in 1002
              // bytes. It is built in a loop because std::string's fill constructor repeats a
              // single char.
              std::string tag;
              for (int i = 0; i < 501; ++i) tag += "\u0436";
              return tag;
            }()}}}}},
       "invalid: Step 1: `tag` is longer than 500 characters."},
      {"a step carrying a large list",
       {{"name", "A"}, {"actions", {{{"type", "notify"}, {"extra", Json(std::vector<int>(2000, 7))}}}}},
       "invalid: Step 1 is too large to keep."},
      {"a trigger of a megabyte",
       {{"name", "A"}, {"trigger", {{"type", "lead_created"}, {"source_key", std::string(1 << 20, 's')}}}},
       "invalid: The trigger of the automation is too large to keep."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("automations.save", {{"automation", c.automation}}), c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automations"), 0);

  // Exactly at both bounds, 50 steps with titles of 500 characters, and stored unchanged. It shows
  // that the limits themselves are still allowed.
  const Json fifty(50, title_step);
  const Json saved = desk.data("automations.save", {{"automation", {{"name", "A"}, {"actions", fifty}}}});
  EXPECT_EQ(saved["actions"], fifty);
  // The same bound holds for an update of a stored automation, which can leave out the name.
  const Json longer = Json{{"id", saved["id"]}, {"actions", Json(51, title_step)}};
  EXPECT_EQ(desk.answer("automations.save", {{"automation", longer}}), "invalid: An automation has at most 50 steps.");
}

// A step without what it cannot do without would run on every lead and do
// nothing (or hand out a follow-up with no title): it is refused naming the
// step and its member, and nothing is stored.
TEST_F(Automations, SaveRefusesAStepWithoutItsRequiredMember) {
  // Every `step` here is placed second, behind a valid one, which is why the expected sentences
  // all say "Step 2".
  struct Case {
    const char* name;
    Json step;
    const char* expect;
  };
  // A member counts as missing when it is absent, null, empty or made of blanks, and for a
  // template also when it is 0, which can be no row's id.
  const Case cases[] = {
      {"a follow-up with an empty title",
       {{"type", "create_task"}, {"title", ""}, {"kind", "call"}},
       "invalid: Step 2: `title` is required."},
      {"a follow-up with a title of blanks",
       {{"type", "create_task"}, {"title", "   "}},
       "invalid: Step 2: `title` is required."},
      {"a message without a template",
       {{"type", "send_message"}, {"channel", "sms"}, {"delay_minutes", 0}},
       "invalid: Step 2: `template_id` is required."},
      {"a message with template 0",
       {{"type", "send_message"}, {"channel", "sms"}, {"template_id", 0}},
       "invalid: Step 2: `template_id` is required."},
      {"a move without a stage",
       {{"type", "move_stage"}, {"stage_key", ""}},
       "invalid: Step 2: `stage_key` is required."},
      {"a tag without text", {{"type", "add_tag"}, {"tag", nullptr}}, "invalid: Step 2: `tag` is required."},
      {"a notice without text", {{"type", "notify"}}, "invalid: Step 2: `text` is required."},
  };
  const Json first = {{"type", "assign_owner"}, {"strategy", "round_robin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused with `enabled` false as well: a step that cannot work is not accepted as a draft to
    // be completed later.
    for (const bool enabled : {false, true})
      EXPECT_EQ(desk.answer("automations.save",
                            {{"automation", {{"name", "A"}, {"enabled", enabled}, {"actions", {first, c.step}}}}}),
                c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automations"), 0);

  // The counterpart: one step of each type with the member it needs, saved and given back
  // unchanged.
  const Json filled = {first,
                       {{"type", "create_task"}, {"title", "Call {{name}}"}},
                       {{"type", "send_message"}, {"channel", "sms"}, {"template_id", 1}},
                       {{"type", "move_stage"}, {"stage_key", "contacted"}},
                       {{"type", "add_tag"}, {"tag", "vip"}},
                       {{"type", "notify"}, {"text", "New lead"}}};
  const Json saved =
      desk.data("automations.save", {{"automation", {{"name", "A"}, {"enabled", false}, {"actions", filled}}}});
  EXPECT_EQ(saved["actions"], filled);
  EXPECT_EQ(
      desk.answer("automations.save",
                  {{"automation", {{"id", saved["id"]}, {"actions", {first, {{"type", "notify"}, {"text", ""}}}}}}}),
      "invalid: Step 2: `text` is required.");
  // The refused update wrote nothing: the stored steps are still the full list, not the shorter
  // one with the blank notice.
  EXPECT_EQ(desk.rows("SELECT actions_json FROM automations")[0]["actions"], filled);
}

TEST_F(Automations, OnlyAnAutomationWithStepsCanBeSwitchedOn) {
  const std::string refused = "invalid: Add at least one step before switching the automation on.";
  const Json step = Json::array({{{"type", "notify"}, {"text", "New lead"}}});
  // `enabled` is left out and defaults to on, so even this bare save is refused. Saying false
  // outright, as below, is what makes an automation without steps acceptable.
  EXPECT_EQ(desk.answer("automations.save", {{"automation", {{"name", "A"}}}}), refused);
  EXPECT_EQ(desk.answer("automations.save", {{"automation", {{"name", "A"}, {"actions", Json::array()}}}}), refused);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automations"), 0);

  const Json off = desk.data("automations.save", {{"automation", {{"name", "A"}, {"enabled", false}}}});
  EXPECT_EQ(desk.answer("automations.toggle", {{"id", off["id"]}, {"enabled", true}}), refused);
  // The update gives no steps, so the check has to look at the stored ones, and those are empty.
  // Looking only at the members given would let this through.
  EXPECT_EQ(desk.answer("automations.save", {{"automation", {{"id", off["id"]}, {"enabled", true}}}}), refused);
  // Steps and switch given together are judged as they will be after the save, so one call can do
  // both.
  const Json on =
      desk.data("automations.save", {{"automation", {{"id", off["id"]}, {"enabled", true}, {"actions", step}}}});
  EXPECT_EQ(on["enabled"], true);
  // The rule also holds the other way round: the steps of an automation that is on cannot be
  // emptied. The row read below still has its step.
  EXPECT_EQ(desk.answer("automations.save", {{"automation", {{"id", off["id"]}, {"actions", Json::array()}}}}),
            refused);
  EXPECT_EQ(desk.rows("SELECT actions_json FROM automations")[0]["actions"], step);
  EXPECT_EQ(desk.data("automations.toggle", {{"id", off["id"]}, {"enabled", false}})["enabled"], false);
}

// Stored by an older build, or by another desk: a million steps of a few
// bytes; one step with a title of two million characters.
TEST_F(Automations, AStoredAutomationPastTheBoundsIsReadAndRunWithinThem) {
  // Each entry is 29 bytes with its comma, so the list is about 29 MB of text. The last comma is
  // overwritten with the closing bracket, which makes it valid JSON.
  std::string many = "[";
  for (int i = 0; i < 1'000'000; ++i) many += R"({"type":"add_tag","tag":"t"},)";
  many.back() = ']';
  const std::string huge = R"([{"type":"create_task","title":")" + std::string(2'000'000, 't') + R"("}])";
  // Inserted directly, since a save would refuse both. The names of a million characters test that
  // the name is bounded as well as the steps.
  for (const std::string& actions : {many, huge})
    must(db::execute_sql(*desk.conn,
                         "INSERT INTO automations (name, description, enabled, trigger_json, actions_json, created_at) "
                         "VALUES (?1, '', 1, '{\"type\":\"lead_created\"}', ?2, '2026-12-01T00:00:00Z')",
                         {std::string(1'000'000, 'n'), actions}));
  const Json listed = desk.data("automations.list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"].get<std::string>().size(), 300u);
  // Of the million steps the first 50 are given, whole and in order. The other automation keeps
  // its single step with the title cut to 500 characters.
  EXPECT_EQ(listed[0]["actions"], Json(50, Json{{"type", "add_tag"}, {"tag", "t"}}));
  EXPECT_EQ(listed[1]["actions"], Json::array({{{"type", "create_task"}, {"title", std::string(500, 't')}}}));
  // Bounds the whole answer: two names of 300, fifty short steps of under 30 bytes and one title
  // of 500 come to well below 5000 bytes, though the stored rows hold tens of megabytes.
  EXPECT_LT(db::to_json_text(listed).size(), 5'000u);

  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  // An event and a test run must use the same bounded reading as the list: 50 steps are recorded,
  // not a million, and the follow-up gets the shortened title.
  flow::on_lead_event(*desk.conn, core::LeadCreated{lead});
  EXPECT_EQ(desk.rows("SELECT json_array_length(steps_json) AS n FROM automation_runs ORDER BY id"),
            Json::parse(R"([{"n":50},{"n":1}])"));
  EXPECT_EQ(desk.count("SELECT length(title) FROM tasks"), 500);
  const Json run = desk.data("automations.test", {{"id", listed[0]["id"]}, {"lead_id", lead}});
  EXPECT_EQ(run["steps"].size(), 50u);
}

// What a stored automation past the bounds loses when it is read, the list
// names in `cut`, so the page can say that it shows it in part.
TEST_F(Automations, AStoredAutomationReadInPartNamesWhatItLeftOut) {
  std::string many_steps = "[";
  for (int i = 0; i < 51; ++i) many_steps += R"({"type":"add_tag","tag":"t"},)";
  many_steps.back() = ']';
  // `column` is the one column overwritten with `stored`, and `cut` is the list of member names
  // expected back. The names are those of the answer, so actions_json is reported as "actions".
  struct Case {
    const char* name;
    const char* column;
    std::string stored;
    Json cut;
  };
  // The pairs sit on both sides of a bound: a name of 300 is whole and one of 301 is cut, and 50
  // steps against 51. The spaced list has extra line breaks and blanks but the same content, so it
  // must not be reported: what counts is what was lost, not the length of the text.
  const Case cases[] = {
      {"as a save keeps it", "name", "Welcome", Json::array()},
      {"a long name", "name", std::string(301, 'n'), Json::array({"name"})},
      {"a name at the bound", "name", std::string(300, 'n'), Json::array()},
      {"a long description", "description", std::string(2'001, 'd'), Json::array({"description"})},
      {"fifty-one steps", "actions_json", many_steps, Json::array({"actions"})},
      {"fifty steps, spaced", "actions_json", Json(50, Json{{"type", "add_tag"}, {"tag", "t"}}).dump(2), Json::array()},
      {"a long step text", "actions_json", Json::array({{{"type", "notify"}, {"text", std::string(501, 'x')}}}).dump(),
       Json::array({"actions"})},
      {"steps past what is read", "actions_json",
       R"([{"type":"notify","text":")" + std::string(300'000, 'x') + R"("}])", Json::array({"actions"})},
      {"a long stage in the trigger", "trigger_json",
       Json{{"type", "stage_changed"}, {"stage_key", std::string(301, 's')}}.dump(), Json::array({"trigger"})},
      {"a trigger past what is read", "trigger_json",
       Json{{"type", "stage_changed"}, {"note", std::string(2'000, 's')}}.dump(), Json::array({"trigger"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_sql(*desk.conn, "DELETE FROM automations"));
    const std::int64_t id =
        add_automation({{"type", "lead_created"}}, Json::parse(R"([{"type":"add_tag","tag":"t"}])"));
    // The column name is joined into the statement because SQL parameters can stand for values,
    // not names. It comes from the table above; the stored text itself is bound.
    must(db::execute_sql(*desk.conn, "UPDATE automations SET " + std::string(c.column) + " = ?1 WHERE id = ?2",
                         {c.stored, id}));
    const Json listed = desk.data("automations.list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["cut"], c.cut);
    // The answer to a toggle carries the same `cut` as the list, so a page that replaces its copy
    // with that answer keeps the mark.
    EXPECT_EQ(desk.data("automations.toggle", {{"id", id}, {"enabled", false}})["cut"], c.cut);
  }
}

// However many runs there are, a page after the last run shown reaches the
// next ones, in the same order, until none are left.
TEST_F(Automations, TheRunsListReachesEveryRunAPageAfterTheLastShown) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  const std::int64_t id = add_automation({{"type", "lead_created"}}, Json::parse(R"([{"type":"add_tag","tag":"t"}])"));
  // Runs of one second share their start time: the id orders them.
  for (int i = 0; i < 7; ++i) desk.data("automations.test", {{"id", id}, {"lead_id", lead}});
  // The filter is taken by value, so adding the limit or `before` to it leaves the caller's own
  // filter unchanged for the next page.
  const auto runs = [&](Json filter, const Json& more) {
    filter.update(more);
    return desk.data("automations.runs", filter);
  };
  for (const Json& filter : {Json{{"automation_id", id}}, Json{{"lead_id", lead}}, Json::object()}) {
    SCOPED_TRACE(filter.dump());
    // Read in one go as the reference the pages must add up to, order included.
    const Json all = runs(filter, {{"limit", 500}});
    ASSERT_GE(all.size(), 7u);
    Json read = Json::array();
    Json page = runs(filter, {{"limit", 3}});
    // Seven runs at three a page come as 3, 3 and 1, and then an empty page ends the loop. The
    // count of pages stops it if `before` were ignored, when the first page would come back for
    // ever; the comparison below then fails.
    for (int pages = 0; !page.empty() && pages < 10; ++pages) {
      for (const Json& run : page) read.push_back(run);
      page = runs(filter, {{"limit", 3}, {"before", read.back()["id"]}});
    }
    EXPECT_EQ(read, all);
  }
  const Json all = runs({{"automation_id", id}}, Json::object());
  // `before` leaves out the run it names: after the newest of seven there are six, and after the
  // oldest there are none.
  EXPECT_EQ(runs({{"automation_id", id}}, {{"before", all[0]["id"]}}).size(), 6u);
  EXPECT_EQ(runs({{"automation_id", id}}, {{"before", all[6]["id"]}}), Json::array());
}

// Works on flow::bounded_automation alone, with a row built by hand. A long stored text is read
// only up to a bound, so it can end at any character, and what is left must still give steps that
// can be used.
TEST(AutomationBounds, AStoredListCutAnywhereKeepsItsWholeSteps) {
  struct Case {
    const char* name;
    const char* text;
    const char* steps;
  };
  // A cut inside a text closes that text and keeps the step, so "bcd" stays. A cut after a
  // member's name leaves nothing to keep, and the step is dropped. Brackets, commas and an escaped
  // quote inside texts must not be taken for the structure of the list.
  const Case cases[] = {
      {"whole", R"([{"type":"a"},{"type":"b"}])", R"([{"type":"a"},{"type":"b"}])"},
      {"cut inside a text", R"([{"type":"a"},{"type":"bcd)", R"([{"type":"a"},{"type":"bcd"}])"},
      {"cut after a name", R"([{"type":"a"},{"type":)", R"([{"type":"a"}])"},
      {"cut inside the first", R"([{"type":)", "[]"},
      {"brackets and commas in texts", R"([{"t":"],[{,"},{"t":"\"]"},[1,2],3)",
       R"([{"t":"],[{,"},{"t":"\"]"},[1,2],3])"},
      {"not a list", R"({"type":"a"})", "[]"},
      {"empty", "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is broken off in every case, to show that it is read on its own: it comes back
    // as an empty object and does not spoil the steps.
    const Json row{{"id", 1}, {"trigger_text", "{\"type\":"}, {"actions_text", c.text}};
    const Json read = flow::bounded_automation(row);
    EXPECT_EQ(read["actions"], Json::parse(c.steps));
    EXPECT_EQ(read["trigger"], Json::object());
  }
}

// A run is one transaction: a step's follow-up and the run's own row stay
// only when the whole run could be written.
TEST_F(Automations, ARunThatCannotCloseLeavesNothing) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  add_automation({{"type", "lead_created"}}, Json::parse(R"([{"type":"create_task","title":"Call"}])"));
  // The steps of a run are written to its row when it closes, after they have been carried out.
  // Failing exactly that update means that the follow-up already exists inside the transaction and
  // has to be rolled back with the run's row.
  must(db::execute_batch(*desk.conn, R"sql(
    CREATE TRIGGER refuse_run_close BEFORE UPDATE OF steps_json ON automation_runs
    BEGIN SELECT RAISE(ABORT, 'disk full'); END;)sql"));
  // Started by an event, the failure does not come back to the test as an exception; the two
  // counts show that nothing stayed.
  flow::on_lead_event(*desk.conn, core::LeadCreated{lead});
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM automation_runs"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks"), 0);
  // Started by hand, the same failure is reported with the database's own text, and the rollback
  // is the same.
  EXPECT_EQ(desk.answer("automations.test", {{"id", 1}, {"lead_id", lead}}), "error: disk full");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks") + desk.count("SELECT COUNT(*) FROM automation_runs"), 0);
}

// The clock's first pass finishes them from the ids read ahead beside the
// lock, or looks through every run when nothing was read ahead; a run found
// ahead that is no longer cut short when the pass comes is left as it is.
TEST_F(Automations, RunsCutShortByAnOlderBuildAreFinishedAsFailed) {
  // One way of reaching the same result. The expectation after the loop is shared, so the three
  // ways must agree on each row.
  struct Way {
    const char* name;
    std::function<void(db::Connection&)> finish;
  };
  const Way ways[] = {
      {"every run looked through", [](db::Connection& conn) { must(flow::finish_cut_short_runs(conn)); }},
      {"the runs read ahead",
       [](db::Connection& conn) { must(flow::finish_cut_short_runs(conn, must(flow::find_cut_short_runs(conn)))); }},
      {"a run read ahead that went on meanwhile", [](db::Connection& conn) {
         // Run 1 alone counts as cut short: it is "running" with no steps recorded. Runs 2 and 3
         // are added by hand to stand for runs that changed between the reading and the pass, so
         // finish_cut_short_runs has to check each id again and not rely on the list.
         std::vector<std::int64_t> found = must(flow::find_cut_short_runs(conn));
         EXPECT_EQ(found.size(), 1U);
         found.push_back(2);  // running with a step still scheduled
         found.push_back(3);  // done
         must(flow::finish_cut_short_runs(conn, found));
       }}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Clearing the table's row in sqlite_sequence makes AUTOINCREMENT count from 1 again, so the
    // ids are 1, 2 and 3 for each way. The ids pushed above depend on that.
    must(db::execute_batch(*desk.conn, R"sql(
      DELETE FROM automation_runs;
      DELETE FROM sqlite_sequence WHERE name = 'automation_runs';
      INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) VALUES
        (1, 1, 'running', '[]', '2026-12-01T10:00:00Z'),
        (1, 1, 'running', '[{"label":"SMS in 1 h: Welcome","status":"scheduled","at":"2026-12-01T11:00:00Z"}]',
         '2026-12-01T10:00:00Z'),
        (1, 1, 'done', '[]', '2026-12-01T10:00:00Z');)sql"));
    way.finish(*desk.conn);
    // The failed run gets one step that says what happened, dated with the run's own start, as no
    // later time is known for it. The run waiting for its SMS stays as it is, because the message
    // can still leave and finish it.
    EXPECT_EQ(desk.rows("SELECT status, steps_json FROM automation_runs ORDER BY id"), Json::parse(R"([
      {"status":"failed","steps":[{"label":"Stopped part-way when the program closed.","status":"failed",
                                   "at":"2026-12-01T10:00:00Z"}]},
      {"status":"running","steps":[{"label":"SMS in 1 h: Welcome","status":"scheduled","at":"2026-12-01T11:00:00Z"}]},
      {"status":"done","steps":[]}])"));
  }
}

// Memory that runs out during a run fails that run, never the process.
TEST_F(Automations, ARunOutOfMemoryFailsAlone) {
  const std::int64_t lead = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  Json step{{"type", "notify"}};
  // 96 << 20 is 96 MiB of text in one step. Moving the step into the list below avoids a second
  // copy here.
  step["text"] = std::string(96 << 20, 'x');
  // Handed straight to run_automation and not saved, since a save would refuse the text. The id 7
  // needs no row in automations and is used below to find the run.
  Json automation{{"id", 7}, {"name", "Huge"}, {"actions", Json::array()}};
  automation["actions"].push_back(std::move(step));
  const auto run_short_of_memory = [&] {
    malloc_trim(0);  // memory earlier tests freed would otherwise be there to take
    // The first number in statm is the size of the process's address space in pages, which is also
    // what RLIMIT_AS limits, so the two can be added up directly.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The present size plus 16 MiB: enough for ordinary work and for recording the failure, but
    // not for another copy of the 96 MiB text.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
    const rlimit bound{limit, limit};
    // From here on a large allocation fails, and C++ reports that as std::bad_alloc. The limit is
    // not lifted again, which is acceptable because this runs in a child process.
    setrlimit(RLIMIT_AS, &bound);
    const auto run = flow::run_automation(*desk.conn, automation, lead, std::nullopt);
    const bool failed_alone =
        !run.ok() && run.error().text() == "error: There was not enough memory to run this automation.";
    // The run must also be on record as failed, so writing that down has to manage with the little
    // memory that is left.
    const auto recorded = db::query_text(*desk.conn, "SELECT status FROM automation_runs WHERE automation_id = 7");
    // The exit code carries the verdict to the parent process. _Exit leaves at once, without
    // destructors or exit handlers, which might themselves need memory.
    std::_Exit(failed_alone && recorded.ok() && recorded.value() == "failed" ? 0 : 1);
  };
  // EXPECT_EXIT runs the statement in a child process, so neither the memory limit nor the exit
  // reaches the other tests. A crash or an uncaught exception would end the child without code 0
  // and fail the test.
  EXPECT_EXIT(run_short_of_memory(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
