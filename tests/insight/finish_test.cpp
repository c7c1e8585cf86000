/*
 * Finishes calls through the calls dispatcher and reads back what that wrote: the call, its lead,
 * the tasks, the timeline and the events. Most tests open a call, finish it with an outcome and
 * query the tables, so they check the stored rows as well as the reply. A call can be finished
 * only once, so repeated cases open a new one each time. The desk's clock stands at
 * 2026-12-11T10:00:00Z, and offsets in seconds are counted from there.
 */
#include "db/connection.hpp"
#include "insight/calls_desk.hpp"

namespace test {
namespace {

using db::Json;

constexpr std::int64_t kHour = 3600, kDay = 86400;

struct FinishCall : CallsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"owner_id", ali_id}});

  // Opens an outgoing call that started ten seconds ago and has no outcome yet, so its measured
  // length is 10 unless the arguments or the transcript say otherwise.
  std::int64_t open_call(std::int64_t on_lead, std::int64_t user, Json extra = Json::object()) {
    return put_call(on_lead, user, "out", -10, std::nullopt, extra);
  }
  // The arguments are taken by value, so adding the id does not change the table of cases they
  // came from.
  Json finish(std::int64_t call, Json args, const std::string& token) {
    args["id"] = call;
    return calls_ok("calls.finish", args, token);
  }
  std::string refusal(std::int64_t call, Json args, const std::string& token) {
    args["id"] = call;
    return calls_error("calls.finish", args, token);
  }
  Json lead_row(std::int64_t id) { return row("SELECT * FROM leads WHERE id = ?1", {id}); }
  std::string stage_of(std::int64_t id) {
    return row("SELECT s.key FROM leads l JOIN stages s ON s.id = l.stage_id WHERE l.id = ?1", {id})["key"];
  }
};

// One call serves all the cases, so a refusal that closed it by mistake would turn the next case
// into a conflict. The stranger's outcome is valid, which leaves ownership as the only reason to
// refuse him.
TEST_F(FinishCall, RefusalsInOrderLeaveTheCallOpen) {
  const std::int64_t call = open_call(lead, ali_id);
  const struct {
    const char* name;
    Json args;
    const char* token;
    const char* error;
  } cases[] = {
      {"someone else's", {{"outcome", "interested"}}, "vali-token", "forbidden: This is someone else's call."},
      {"no outcome", Json::object(), "ali-token", "invalid: `outcome` is required."},
      {"capitalised outcome", {{"outcome", "Interested"}}, "ali-token", "invalid: Choose how the call ended."},
      {"call-back in words",
       {{"outcome", "callback"}, {"callback_at", "tomorrow"}},
       "ali-token",
       "invalid: The call-back time could not be read."},
      {"unknown stage",
       {{"outcome", "interested"}, {"stage_key", "moon"}},
       "ali-token",
       "invalid: There is no stage `moon`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(call, c.args, c.token), c.error);
  }
  EXPECT_EQ(refusal(999, {{"outcome", "busy"}}, ali), "not_found: That record no longer exists.");
  EXPECT_EQ(row("SELECT outcome FROM calls WHERE id = ?1", {call})["outcome"], nullptr);
  // Counts cannot be negative, so a sum of zero proves that all three tables are empty: a refused
  // finish leaves no timeline entry, event or task behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities") + count("SELECT COUNT(*) FROM events") +
                count("SELECT COUNT(*) FROM tasks"),
            0);
  finish(call, {{"outcome", "busy"}}, ali);
  EXPECT_EQ(refusal(call, {{"outcome", "busy"}}, ali), "conflict: This call has already ended.");
}

// A call's notes are kept only as long as the lead record shows them whole:
// counted in characters once trimmed, a longer one is refused and the call
// stays open.
TEST_F(FinishCall, NotesAreKeptOnlyAsLongAsTheRecordShowsThem) {
  // The text is 2000 characters but 4000 bytes, so a limit counted in bytes would refuse it.
  std::string longest;
  for (int i = 0; i < 2'000; ++i) longest += "ж";  // two bytes each
  const struct {
    const char* name;
    std::string notes;
    const char* refusal;  // null: stored, trimmed
  } cases[] = {
      {"2000 characters with blanks around", "  " + longest + "\n ", nullptr},
      {"2001 characters", longest + "x", "invalid: `notes` is longer than 2000 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t call = open_call(lead, ali_id);
    if (c.refusal) {
      EXPECT_EQ(refusal(call, {{"outcome", "interested"}, {"notes", c.notes}}, ali), c.refusal);
      EXPECT_EQ(row("SELECT outcome FROM calls WHERE id = ?1", {call})["outcome"], nullptr);
      continue;
    }
    EXPECT_EQ(finish(call, {{"outcome", "interested"}, {"notes", c.notes}}, ali)["notes"], longest);
    EXPECT_EQ(row("SELECT notes FROM calls WHERE id = ?1", {call})["notes"], longest);
  }
}

TEST_F(FinishCall, OutcomesAndTheirConsequencesByStage) {
  // A booked trial moves a lead only when there is a stage with the key `trial`, so the stage has
  // to be added before the cases run.
  add_stage("trial", 3);
  const struct {
    const char* outcome;
    const char* start_stage;
    const char* end_stage;
    // Whether the outcome counts as having spoken to the family; only then is the lead's last
    // contact time set. `updated_at` changes for the other outcomes too.
    bool contact;
  } cases[] = {{"busy", "new", "new", false},
               {"no_answer", "new", "new", false},
               {"wrong_number", "new", "new", false},
               {"interested", "new", "contacted", true},
               {"callback", "new", "contacted", true},
               {"not_interested", "new", "contacted", true},
               {"trial_booked", "new", "trial", true},
               {"trial_booked", "enrolled", "enrolled", true},
               {"trial_booked", "qualified", "trial", true},
               {"enrolled", "new", "enrolled", true},
               {"enrolled", "lost", "enrolled", true},
               {"interested", "qualified", "qualified", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " from " + c.start_stage);
    // Each lead starts with a lost reason, whatever its stage, so that clearing it on a move can
    // be told from never having had one.
    const std::int64_t id = put_lead({{"stage_id", stage(c.start_stage)}, {"lost_reason", "Too far"}});
    const Json call = finish(open_call(id, ali_id), {{"outcome", c.outcome}}, ali);
    EXPECT_EQ(call["outcome"], c.outcome);
    EXPECT_EQ(stage_of(id), c.end_stage);
    const Json row = lead_row(id);
    EXPECT_EQ(row["updated_at"], "2026-12-11T10:00:00Z");
    EXPECT_EQ(row["last_contact_at"], c.contact ? Json("2026-12-11T10:00:00Z") : Json(nullptr));
    // One side is turned into a std::string so that the texts are compared; two `const char*`
    // would compare addresses.
    const bool moved = std::string(c.start_stage) != c.end_stage;
    EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'stage' AND lead_id = " + std::to_string(id)),
              moved ? 1 : 0);
    // Only a lost stage keeps the reason a lead was lost for.
    EXPECT_EQ(row["lost_reason"], moved ? Json(nullptr) : Json("Too far"));
  }
}

TEST_F(FinishCall, TrialBookedWithoutATrialStageMovesNothing) {
  finish(open_call(lead, ali_id), {{"outcome", "trial_booked"}}, ali);
  EXPECT_EQ(stage_of(lead), "new");
}

TEST_F(FinishCall, TheAskedStageWinsAndTheSameStageWritesNothing) {
  // "busy" by itself moves nothing, so the move can come only from the stage that was asked for.
  finish(open_call(lead, ali_id), {{"outcome", "busy"}, {"stage_key", "qualified"}}, ali);
  EXPECT_EQ(stage_of(lead), "qualified");
  const Json moved = row("SELECT * FROM activities WHERE kind = 'stage'");
  EXPECT_EQ(moved["title"], "Moved to Qualified");
  EXPECT_EQ(moved["meta"], (Json{{"from", "new"}, {"to", "qualified"}}));
  EXPECT_EQ(moved["user_id"], ali_id);
  // The lead is already in the stage asked for, so the count of stage entries stays at one.
  finish(open_call(lead, ali_id), {{"outcome", "interested"}, {"stage_key", "qualified"}}, ali);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'stage'"), 1);
}

TEST_F(FinishCall, TimelineEventAndDuration) {
  const std::int64_t call =
      open_call(lead, ali_id, {{"transcript", Json::array({Json{{"at", 30}, {"who", "agent"}, {"text", "Hi"}}})}});
  const Json done = finish(call, {{"outcome", "interested"}, {"notes", "  Wants evening group "}}, ali);
  // The clock measures 10 seconds, but a line was said at 30. The length is raised to two seconds
  // past that line, 30 + 2 = 32.
  EXPECT_EQ(done["duration_sec"], 32);
  EXPECT_EQ(done["notes"], "Wants evening group");
  EXPECT_EQ(done["ended_at"], "2026-12-11T10:00:00Z");
  const Json activity = row("SELECT * FROM activities WHERE kind = 'call'");
  EXPECT_EQ(activity["title"], "Call: interested");
  EXPECT_EQ(activity["body"], "Wants evening group");
  EXPECT_EQ(activity["direction"], "out");
  EXPECT_EQ(activity["meta"], (Json{{"call_id", call}, {"outcome", "interested"}, {"duration_sec", 32}}));
  const Json event = row("SELECT * FROM events WHERE kind = 'call.finished'");
  EXPECT_EQ(event["title"], "Call: interested");
  EXPECT_EQ(event["body"], "Dilnoza Karimova");
  // The feed's event is addressed to no one user; who finished the call is kept in its data
  // instead.
  EXPECT_EQ(event["user_id"], nullptr);
  EXPECT_EQ(event["notify"], false);
  EXPECT_EQ(event["data"], (Json{{"call_id", call}, {"outcome", "interested"}, {"user_id", ali_id}}));

  const struct {
    const char* name;
    Json args;
    Json transcript;
    // The length a case must end with. A given length replaces the measured one and is held
    // between 0 and 86400 seconds, so -5 gives 0 and not the measured 10. Transcript lines can
    // then raise it: a line at 7 gives 9. The last two cases use numbers close to the top of a
    // 64-bit integer, which must end at one day and not wrap round.
    std::int64_t duration;
  } cases[] = {{"measured", Json::object(), Json::array(), 10},
               {"given", {{"duration_sec", 95}}, Json::array(), 95},
               {"negative", {{"duration_sec", -5}}, Json::array(), 0},
               {"negative with lines", {{"duration_sec", -5}}, Json::array({Json{{"at", 7}}}), 9},
               {"a whole day", {{"duration_sec", 86400}}, Json::array(), 86400},
               {"past a day", {{"duration_sec", 86401}}, Json::array(), 86400},
               {"near the 64-bit limit", {{"duration_sec", 9223372036854775748}}, Json::array(), 86400},
               {"lines past a day", Json::object(), Json::array({Json{{"at", 9223372036854775800}}}), 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["outcome"] = "busy";
    EXPECT_EQ(finish(open_call(lead, ali_id, {{"transcript", c.transcript}}), args, ali)["duration_sec"], c.duration);
  }
}

TEST_F(FinishCall, AReachedCallClosesTodaysCallFollowUps) {
  // This task is another agent's, yet it closes too: what counts is the lead, the kind and the due
  // time, not the assignee.
  const std::int64_t overdue = put_task(lead, vali_id, "call", -2 * kDay);
  const std::int64_t later_today = put_task(lead, ali_id, "call", 3 * kHour);
  // Ten hours on is 20:00Z, still the same UTC date, and yet the task must stay open. The task due
  // at 13:00Z closes, so today's end lies between the two and is not UTC midnight.
  const std::int64_t tomorrow = put_task(lead, ali_id, "call", 10 * kHour);
  // Already overdue, but of another kind, so a call does not settle it.
  const std::int64_t visit = put_task(lead, ali_id, "follow_up", -kHour);
  must(db::execute_sql(*desk.conn, "UPDATE leads SET next_action_at = ?1", {at(-2 * kDay)}));
  // A busy line reaches nobody, so the first finish must close nothing. Only the second, with the
  // same tasks still open, closes the two that are due.
  finish(open_call(lead, ali_id), {{"outcome", "busy"}}, ali);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE done_at IS NOT NULL"), 0);
  finish(open_call(lead, ali_id), {{"outcome", "callback"}}, ali);
  for (const auto& [task, closed] :
       {std::pair{overdue, true}, {later_today, true}, {tomorrow, false}, {visit, false}}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(row("SELECT done_at FROM tasks WHERE id = ?1", {task})["done_at"],
              closed ? Json("2026-12-11T10:00:00Z") : Json(nullptr));
  }
  // The next action was two days in the past, so the reached call clears it.
  EXPECT_EQ(lead_row(lead)["next_action_at"], nullptr);
  const Json event = row("SELECT * FROM events WHERE kind = 'task.changed'");
  EXPECT_EQ(event["title"], "Call made");
  EXPECT_EQ(event["user_id"], ali_id);
  EXPECT_EQ(event["data"], (Json{{"completed", 2}}));
}

TEST_F(FinishCall, AFutureNextActionStaysAndNoFollowUpsMeansNoEvent) {
  put_task(lead, ali_id, "call", 3 * kHour);
  must(db::execute_sql(*desk.conn, "UPDATE leads SET next_action_at = ?1", {at(3 * kHour)}));
  finish(open_call(lead, ali_id), {{"outcome", "interested"}}, ali);
  EXPECT_EQ(lead_row(lead)["next_action_at"], at(3 * kHour));
  // The first finish closed the only open follow-up. The second finds none, so the count below
  // stays at one event.
  finish(open_call(lead, ali_id), {{"outcome", "interested"}}, ali);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'task.changed'"), 1);
}

TEST_F(FinishCall, ACallBackThatIsNotTextIsNotGiven) {
  // Values of another type are passed over as if absent, unlike the text "tomorrow", which is
  // refused. The outcome `callback` without a time makes no task.
  for (const Json& given : {Json(5), Json(true), Json::array({"2026-12-12T10:00:00Z"}), Json::object()}) {
    SCOPED_TRACE(given.dump());
    const Json done = finish(open_call(lead, ali_id), {{"outcome", "callback"}, {"callback_at", given}}, ali);
    EXPECT_EQ(done["outcome"], "callback");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(lead_row(lead)["next_action_at"], nullptr);
}

TEST_F(FinishCall, ACallBackBecomesAFollowUpAndTheNextAction) {
  // A hot lead is what gives the follow-up its high priority below.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET temperature = 'hot'"));
  const std::int64_t call = open_call(lead, ali_id);
  // The boss finishes the agent's call, which separates the two roles: the task and the timeline
  // entry are the boss's, while the call stays the agent's. The time carries an offset, so 10:00
  // at +05:00 is stored as 05:00Z.
  finish(call, {{"outcome", "interested"}, {"callback_at", "2026-12-12T10:00:00+05:00"}, {"notes", "After school"}},
         boss);
  const Json task = row("SELECT * FROM tasks");
  EXPECT_EQ(task["title"], "Call back Dilnoza");
  EXPECT_EQ(task["kind"], "call");
  EXPECT_EQ(task["priority"], "high");
  EXPECT_EQ(task["due_at"], "2026-12-12T05:00:00Z");
  EXPECT_EQ(task["note"], "After school");
  EXPECT_EQ(task["assignee_id"], boss_id);
  EXPECT_EQ(task["created_by"], boss_id);
  EXPECT_EQ(lead_row(lead)["next_action_at"], "2026-12-12T05:00:00Z");
  const Json event = row("SELECT * FROM events WHERE kind = 'task.changed'");
  EXPECT_EQ(event["title"], "Call back Dilnoza");
  EXPECT_EQ(event["data"], (Json{{"task_id", task["id"]}}));
  EXPECT_EQ(row("SELECT user_id FROM calls WHERE id = ?1", {call})["user_id"], ali_id);
  EXPECT_EQ(row("SELECT user_id FROM activities WHERE kind = 'call'")["user_id"], boss_id);
  // Even a busy call makes a follow-up when a time is given. Fractions of a second are cut off,
  // not rounded, so 09:00:00.750 becomes 09:00:00.
  finish(open_call(lead, ali_id), {{"outcome", "busy"}, {"callback_at", "2026-12-12T09:00:00.750Z"}}, ali);
  EXPECT_EQ(row("SELECT * FROM tasks ORDER BY id DESC")["due_at"], "2026-12-12T09:00:00Z");
}

}  // namespace
}  // namespace test
