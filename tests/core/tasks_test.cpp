/*
 * Drives the follow-up operations (create, update, complete, delete, list) through the desk, with
 * the clock fixed so that default due times and completion times are exact. Each test starts from
 * a fresh workspace with two signed-in users and one stage. Rows are either made through the
 * operations, to see their side effects, or inserted directly, to set up states without them.
 * Besides the reply, the tests read what a call leaves elsewhere: the lead's next action time, the
 * timeline's activities, the events and the notices.
 */
#include "core/support.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;

// `Desk::answer` gives a failure as its code and message in one string, so a match on these checks
// both.
constexpr const char* kNoTitle = "invalid: Say what needs to be done.";
constexpr const char* kNoId = "invalid: `id` is required.";
constexpr const char* kGone = "not_found: That record no longer exists.";
constexpr const char* kBadDue = "invalid: The due time could not be read.";

struct TasksTest : ::testing::Test {
  // Declared first so that the time is fixed before the workspace is made and released after it is
  // gone.
  test::FixedClock clock{"2026-12-08T11:53:00Z"};
  test::Desk desk;
  // The desk builds full names as the username plus " Full", which is where "aziza Full" and
  // "bobur Full" in the checks come from.
  std::int64_t admin = desk.add_user_with_hash("aziza", "admin", "x");
  std::int64_t agent = desk.add_user_with_hash("bobur", "agent", "x");
  std::string admin_token = desk.sign_in_as(admin, "admin-token");
  std::string agent_token = desk.sign_in_as(agent, "agent-token");
  std::int64_t stage =
      test::must(db::insert_row(*desk.conn, "stages", Json{{"key", "new"}, {"name", "New"}, {"position", 1}}));

  // Inserted directly, so a test that counts events or activities sees just those of the
  // operations it calls.
  std::int64_t add_lead(const std::string& name) {
    return test::must(db::insert_row(*desk.conn, "leads",
                                     Json{{"full_name", name},
                                          {"phone", "+998901234567"},
                                          {"stage_id", stage},
                                          {"created_at", "2026-12-01T00:00:00Z"},
                                          {"updated_at", "2026-12-01T00:00:00Z"},
                                          {"stage_changed_at", "2026-12-01T00:00:00Z"}}));
  }

  // A follow-up written straight to the table, so list tests control every column.
  std::int64_t add_task(const std::string& title, const std::string& due_at, Json done_at = nullptr,
                        Json lead_id = nullptr, std::optional<std::int64_t> assignee = std::nullopt) {
    // `created_by` is left out and stays null, which the update test relies on. Without an
    // assignee the follow-up goes to the agent.
    return test::must(db::insert_row(*desk.conn, "tasks",
                                     Json{{"title", title},
                                          {"due_at", due_at},
                                          {"done_at", done_at},
                                          {"lead_id", lead_id},
                                          {"assignee_id", assignee.value_or(agent)},
                                          {"created_at", "2026-12-01T00:00:00Z"}}));
  }

  // For calls that should succeed; refusals go through `desk.answer`, which keeps the error text.
  Json create(const Json& task, const std::string& token) {
    return test::must(desk.call("tasks.create", Json{{"task", task}}, token));
  }

  // Reads the stored column instead of working out the earliest due time here, so a lead that an
  // operation forgot to recompute shows up.
  Json next_action(std::int64_t lead) {
    return test::must(db::query_value(*desk.conn, "SELECT next_action_at FROM leads WHERE id = ?1", {lead}));
  }

  // Keeps the reply's order, so comparing with a list checks sorting as well as filtering. The
  // caller is the agent, yet follow-ups of other assignees are listed too.
  std::vector<std::string> titles(const Json& args) {
    std::vector<std::string> out;
    for (const Json& task : test::must(desk.call("tasks.list", args, agent_token))) out.push_back(task["title"]);
    return out;
  }

  // Ordered by `seq`, so index 0 is the oldest event and `back()` the newest.
  Json events() { return test::must(db::query_json(*desk.conn, "SELECT * FROM events ORDER BY seq")); }
};

TEST_F(TasksTest, CreateWithOnlyATitleGivesTheCallersFollowUpInAnHour) {
  const Json task = create(Json{{"title", "  Call back  "}}, agent_token);
  EXPECT_EQ(task["title"], "Call back");
  EXPECT_EQ(task["assignee_id"], agent);
  EXPECT_EQ(task["created_by"], agent);
  EXPECT_EQ(task["assignee_name"], "bobur Full");
  // No due time was sent, so it is the fixed clock plus one hour: 11:53 becomes 12:53.
  EXPECT_EQ(task["due_at"], "2026-12-08T12:53:00Z");
  EXPECT_EQ(task["kind"], "follow_up");
  EXPECT_EQ(task["priority"], "normal");
  EXPECT_EQ(task["note"], "");
  EXPECT_EQ(task["created_at"], "2026-12-08T11:53:00Z");
  EXPECT_TRUE(task["lead_id"].is_null());
  EXPECT_TRUE(task["lead_name"].is_null());
  EXPECT_TRUE(task["done_at"].is_null());

  const Json all = events();
  // An ASSERT, because the lines below index into the list and can't run on an empty one.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "task.changed");
  EXPECT_EQ(all[0]["title"], "");
  EXPECT_EQ(all[0]["body"], "");
  // The caller planned this for themselves, so the event names no recipient, carries no text and
  // raises no notice. With no lead there is no timeline to write to either.
  EXPECT_TRUE(all[0]["user_id"].is_null());
  EXPECT_TRUE(all[0]["lead_id"].is_null());
  EXPECT_EQ(all[0]["notify"], false);
  EXPECT_EQ(all[0]["data"], Json::object());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM activities"), 0);
}

TEST_F(TasksTest, CreateKeepsGivenValuesTrimmedAndBlankOnesAsDefaults) {
  // Values are trimmed before the check for blank: " trial " is kept as "trial", while a priority
  // or due time of three spaces counts as not sent and gets the default.
  const Json task = create(Json{{"title", "Trial"},
                                {"kind", " trial "},
                                {"priority", "   "},
                                {"note", " bring the book "},
                                {"due_at", "   "}},
                           agent_token);
  EXPECT_EQ(task["kind"], "trial");
  EXPECT_EQ(task["priority"], "normal");
  EXPECT_EQ(task["note"], "bring the book");
  EXPECT_EQ(task["due_at"], "2026-12-08T12:53:00Z");
  // Kinds and priorities are a vocabulary of the callers, not checked here.
  EXPECT_EQ(create(Json{{"title", "x"}, {"kind", "visit"}, {"priority", 3}}, agent_token)["kind"], "visit");
}

TEST_F(TasksTest, CreateForSomeoneElseNotifiesThatPerson) {
  const std::int64_t lead = add_lead("Dilnoza Karimova");
  // The admin creates and the agent is assigned; that difference is what turns the quiet event
  // into one with a title, a recipient and a notice.
  const Json task =
      create(Json{{"title", "Confirm the trial"}, {"assignee_id", agent}, {"lead_id", lead}}, admin_token);
  EXPECT_EQ(task["lead_name"], "Dilnoza Karimova");
  EXPECT_EQ(task["lead_phone"], "+998901234567");
  const Json all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["title"], "A follow-up for you: Confirm the trial");
  // The body names the caller, not the assignee.
  EXPECT_EQ(all[0]["body"], "From aziza Full");
  EXPECT_EQ(all[0]["user_id"], agent);
  EXPECT_EQ(all[0]["lead_id"], lead);
  EXPECT_EQ(all[0]["notify"], true);
  EXPECT_EQ(all[0]["data"], (Json{{"task_id", task["id"]}}));
  // The notice is a row of its own beside the event, addressed to the same person with the same
  // title.
  const Json notice = test::must(db::query_one(*desk.conn, "SELECT * FROM notices"));
  EXPECT_EQ(notice["user_id"], agent);
  EXPECT_EQ(notice["title"], "A follow-up for you: Confirm the trial");
}

TEST_F(TasksTest, CreateWithALeadPlansItOnTheTimeline) {
  const std::int64_t lead = add_lead("Sardor");
  const Json task = create(Json{{"title", "Call"}, {"lead_id", lead}, {"due_at", "2026-12-09T09:00:00Z"}}, agent_token);
  // A lead is what brings the activity: the same call without one leaves the table empty, as the
  // first test shows.
  const Json activity = test::must(db::query_one(*desk.conn, "SELECT * FROM activities"));
  EXPECT_EQ(activity["lead_id"], lead);
  EXPECT_EQ(activity["user_id"], agent);
  EXPECT_EQ(activity["kind"], "task");
  EXPECT_TRUE(activity["direction"].is_null());
  EXPECT_EQ(activity["title"], "Follow-up planned: Call");
  EXPECT_EQ(activity["body"], "");
  // `meta` ties the entry to its follow-up and keeps the due time it was planned with.
  EXPECT_EQ(activity["meta"], (Json{{"due_at", "2026-12-09T09:00:00Z"}, {"task_id", task["id"]}}));
  EXPECT_EQ(activity["created_at"], "2026-12-08T11:53:00Z");
}

TEST_F(TasksTest, RefusesFollowUpsWithoutATitle) {
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"no task", Json::object()},
      {"task not an object", {{"task", "Call"}}},
      {"no title", {{"task", Json::object()}}},
      {"title of blanks", {{"task", {{"title", " \t\u00a0"}}}}},
      {"title as a number", {{"task", {{"title", 5}}}}},
      {"args not an object", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("tasks.create", c.args, agent_token), kNoTitle);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks"), 0);
  // The title is valid here, so the missing session is the one thing left to refuse.
  EXPECT_EQ(desk.answer("tasks.create", Json{{"task", {{"title", "x"}}}}), "unauthorized: Sign in to continue.");
}

TEST_F(TasksTest, DueTimesAreStoredInTheEnginesFormOrRefused) {
  const struct {
    const char* sent;
    const char* stored;
  } cases[] = {
      {"2026-12-09T10:00:00Z", "2026-12-09T10:00:00Z"},
      {" 2026-12-09T10:00:00Z\n", "2026-12-09T10:00:00Z"},
      {"2026-12-09T10:00:00+05:00", "2026-12-09T05:00:00Z"},
      {"2026-12-09T10:00:00.750Z", "2026-12-09T10:00:00Z"},
  };
  // Stored times are in UTC with whole seconds: 10:00 at +05:00 becomes 05:00Z, and 10:00:00.750
  // is cut to 10:00:00, not rounded up. Blanks around the value are dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(create(Json{{"title", "x"}, {"due_at", c.sent}}, agent_token)["due_at"], c.stored);
  }
  const std::int64_t before = desk.count("SELECT COUNT(*) FROM tasks");
  // A date without a time is refused, not read as midnight, and so is month 13.
  for (const char* sent : {"tomorrow", "2026-12-09", "2026-13-09T10:00:00Z"}) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(desk.answer("tasks.create", Json{{"task", {{"title", "x"}, {"due_at", sent}}}}, agent_token), kBadDue);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks"), before);

  const std::int64_t id = add_task("x", "2026-12-09T10:00:00Z");
  // Update is stricter than create: a blank due time gets the default on create, but here it is
  // refused, since the record already has one that would be lost.
  for (const Json& sent : {Json("soon"), Json(""), Json(nullptr), Json(12)}) {
    SCOPED_TRACE(sent.dump());
    EXPECT_EQ(desk.answer("tasks.update", Json{{"id", id}, {"patch", {{"due_at", sent}}}}, agent_token), kBadDue);
  }
  const Json moved = test::must(
      desk.call("tasks.update", Json{{"id", id}, {"patch", {{"due_at", "2026-12-10T09:30:00+05:00"}}}}, agent_token));
  // 09:30 at +05:00 is 04:30Z, so update converts offsets just as create does.
  EXPECT_EQ(moved["due_at"], "2026-12-10T04:30:00Z");
}

TEST_F(TasksTest, NextActionFollowsTheEarliestOpenFollowUp) {
  const std::int64_t lead = add_lead("Madina");
  // The later one is created first, so the second create has to move the lead's time back; keeping
  // the first or the latest value would fail differently at each step.
  const Json later =
      create(Json{{"title", "later"}, {"lead_id", lead}, {"due_at", "2026-12-10T09:00:00Z"}}, agent_token);
  EXPECT_EQ(next_action(lead), "2026-12-10T09:00:00Z");
  const Json sooner =
      create(Json{{"title", "sooner"}, {"lead_id", lead}, {"due_at", "2026-12-09T09:00:00Z"}}, agent_token);
  EXPECT_EQ(next_action(lead), "2026-12-09T09:00:00Z");

  // A completed follow-up no longer counts, so the lead falls back to the one on the 10th.
  // Reopening it brings the 9th back.
  test::must(desk.call("tasks.complete", Json{{"id", sooner["id"]}}, agent_token));
  EXPECT_EQ(next_action(lead), "2026-12-10T09:00:00Z");
  test::must(desk.call("tasks.complete", Json{{"id", sooner["id"]}, {"done", false}}, agent_token));
  EXPECT_EQ(next_action(lead), "2026-12-09T09:00:00Z");
  // Moves `sooner` behind `later`, to the 11th, so the other follow-up is now the earliest
  // although it wasn't touched itself.
  test::must(desk.call("tasks.update", Json{{"id", sooner["id"]}, {"patch", {{"due_at", "2026-12-11T09:00:00Z"}}}},
                       agent_token));
  EXPECT_EQ(next_action(lead), "2026-12-10T09:00:00Z");

  // With `later` deleted, the follow-up moved to the 11th is the one still open. Completing that
  // too leaves none, and the column becomes null instead of keeping an old time.
  test::must(desk.call("tasks.delete", Json{{"id", later["id"]}}, agent_token));
  EXPECT_EQ(next_action(lead), "2026-12-11T09:00:00Z");
  test::must(desk.call("tasks.complete", Json{{"id", sooner["id"]}}, agent_token));
  EXPECT_TRUE(next_action(lead).is_null());
}

TEST_F(TasksTest, MovingAFollowUpToAnotherLeadRecomputesBoth) {
  const std::int64_t a = add_lead("A");
  const std::int64_t b = add_lead("B");
  const Json task = create(Json{{"title", "x"}, {"lead_id", a}, {"due_at", "2026-12-09T09:00:00Z"}}, agent_token);
  // B already has a follow-up on the 12th, so the one arriving on the 9th must win by being
  // earlier, not by being the sole one.
  add_task("b's own", "2026-12-12T09:00:00Z", nullptr, b);
  test::must(desk.call("tasks.update", Json{{"id", task["id"]}, {"patch", {{"lead_id", b}}}}, agent_token));
  // The lead left behind must be recomputed as well; handling just the new lead would leave A
  // pointing at a follow-up it no longer has.
  EXPECT_TRUE(next_action(a).is_null());
  EXPECT_EQ(next_action(b), "2026-12-09T09:00:00Z");
  // Detaching it from any lead leaves B with its own follow-up only.
  test::must(desk.call("tasks.update", Json{{"id", task["id"]}, {"patch", {{"lead_id", nullptr}}}}, agent_token));
  EXPECT_EQ(next_action(b), "2026-12-12T09:00:00Z");
}

TEST_F(TasksTest, UpdateWritesOnlyTheAllowedKeys) {
  const std::int64_t lead = add_lead("Nodira");
  const std::int64_t id = add_task("old", "2026-12-09T09:00:00Z", nullptr, lead);
  // The patch mixes writable keys with `done_at`, `created_by` and `external_id`, which are
  // dropped without an error. Completion goes through its own operation, which also writes the
  // timeline entry.
  const Json after = test::must(desk.call("tasks.update",
                                          Json{{"id", id},
                                               {"patch",
                                                {{"title", "  new  "},
                                                 {"priority", "high"},
                                                 {"assignee_id", admin},
                                                 {"done_at", "2026-12-08T00:00:00Z"},
                                                 {"created_by", 99},
                                                 {"external_id", "x"}}}},
                                          agent_token));
  // Update stores the title as sent, spaces included, whereas create trims it.
  EXPECT_EQ(after["title"], "  new  ");
  EXPECT_EQ(after["priority"], "high");
  EXPECT_EQ(after["assignee_name"], "aziza Full");
  EXPECT_TRUE(after["done_at"].is_null());
  EXPECT_TRUE(after["created_by"].is_null());
  EXPECT_TRUE(after["external_id"].is_null());
  // A change of assignee tells nobody: one quiet event for the lead.
  const Json all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["lead_id"], lead);
  EXPECT_EQ(all[0]["notify"], false);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices"), 0);

  // A call without a patch succeeds and returns the record as it stands.
  EXPECT_EQ(test::must(desk.call("tasks.update", Json{{"id", id}}, agent_token))["title"], "  new  ");
}

// An unknown id for delete isn't among these cases, because delete answers null for it instead of
// refusing.
TEST_F(TasksTest, UpdateAndCompleteRefuseBadIds) {
  const std::int64_t id = add_task("x", "2026-12-09T09:00:00Z");
  const struct {
    const char* op;
    Json args;
    const char* expect;
  } cases[] = {
      {"tasks.update", Json::object(), kNoId},
      {"tasks.update", {{"id", "1"}}, kNoId},
      {"tasks.update", {{"id", 1.5}}, kNoId},
      {"tasks.update", {{"id", 999}}, kGone},
      {"tasks.update", {{"id", id}, {"patch", {{"title", "  "}}}}, kNoTitle},
      {"tasks.update", {{"id", id}, {"patch", {{"title", nullptr}}}}, kNoTitle},
      {"tasks.complete", {{"id", nullptr}}, kNoId},
      {"tasks.complete", {{"id", 999}}, kGone},
      {"tasks.delete", Json::object(), kNoId},
  };
  // An id has to be a JSON integer: the text "1" and 1.5 get the same answer as a missing id,
  // while 999 is well formed and fails at the lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + std::string(" ") + c.args.dump());
    EXPECT_EQ(desk.answer(c.op, c.args, agent_token), c.expect);
  }
  // The table still holds the follow-up with its first title, so no refused call wrote or deleted
  // anything.
  EXPECT_EQ(test::must(db::query_one(*desk.conn, "SELECT title FROM tasks"))["title"], "x");
}

TEST_F(TasksTest, CompletingLogsHandsOnAndReopeningLogsNothing) {
  const std::int64_t lead = add_lead("Jasur");
  const std::int64_t id = add_task("Send the schedule", "2026-12-09T09:00:00Z", nullptr, lead);
  const Json done = test::must(desk.call("tasks.complete", Json{{"id", id}}, agent_token));
  EXPECT_EQ(done["done_at"], "2026-12-08T11:53:00Z");
  const Json activity = test::must(db::query_one(*desk.conn, "SELECT * FROM activities"));
  EXPECT_EQ(activity["title"], "Done: Send the schedule");
  EXPECT_EQ(activity["user_id"], agent);
  // Unlike the entry for a planned follow-up, this one carries no due time.
  EXPECT_EQ(activity["meta"], (Json{{"task_id", id}}));
  EXPECT_EQ(events().size(), 1u);

  // Asking for the state it is already in writes and emits nothing.
  {
    // Three hours on, a second write would show 15:00 instead of 11:53. When the block ends, the
    // clock is released and doesn't go back to the fixture's time, so the checks after it compare
    // no current time.
    test::FixedClock later("2026-12-08T15:00:00Z");
    EXPECT_EQ(test::must(desk.call("tasks.complete", Json{{"id", id}, {"done", true}}, agent_token))["done_at"],
              "2026-12-08T11:53:00Z");
  }
  EXPECT_EQ(events().size(), 1u);

  const Json open = test::must(desk.call("tasks.complete", Json{{"id", id}, {"done", false}}, agent_token));
  EXPECT_TRUE(open["done_at"].is_null());
  // Still the one entry from the completion, while the event count rises to 2: screens hear of a
  // reopening, the timeline doesn't.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM activities"), 1);
  EXPECT_EQ(events().size(), 2u);
  // Reopening what is already open returns the same record and adds no event, the mirror of the
  // repeated completion above.
  EXPECT_EQ(test::must(desk.call("tasks.complete", Json{{"id", id}, {"done", false}}, agent_token)), open);
  EXPECT_EQ(events().size(), 2u);
}

// Just the boolean false reopens. The text "false", 0 and null are all taken as a plain request to
// complete.
TEST_F(TasksTest, DoneThatIsNotABooleanCompletes) {
  for (const Json& done : {Json("false"), Json(0), Json(nullptr)}) {
    SCOPED_TRACE(done.dump());
    // Each value gets an open follow-up of its own, so a pass can't rest on the completion before
    // it.
    const std::int64_t id = add_task("x", "2026-12-09T09:00:00Z");
    EXPECT_EQ(test::must(desk.call("tasks.complete", Json{{"id", id}, {"done", done}}, agent_token))["done_at"],
              "2026-12-08T11:53:00Z");
  }
}

TEST_F(TasksTest, DeleteRecomputesTheLeadAndAnswersNullForUnknownIds) {
  const std::int64_t lead = add_lead("Kamola");
  const Json task = create(Json{{"title", "x"}, {"lead_id", lead}}, agent_token);
  // Success is JSON null, which `answer` gives as the text "null".
  EXPECT_EQ(desk.answer("tasks.delete", Json{{"id", task["id"]}}, agent_token), "null");
  EXPECT_TRUE(next_action(lead).is_null());
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM tasks"), 0);
  // Counted beforehand because the create and the delete above have added events of their own.
  const std::size_t before = events().size();
  EXPECT_EQ(desk.answer("tasks.delete", Json{{"id", 4242}}, agent_token), "null");
  // Deleting an unknown id still emits one event. There was no record to take a lead from, so its
  // `lead_id` is null.
  ASSERT_EQ(events().size(), before + 1);
  EXPECT_TRUE(events().back()["lead_id"].is_null());
}

// The clock stands at 2026-12-08T11:53:00Z: the centre's day runs from
// 2026-12-07T19:00:00Z to 2026-12-08T19:00:00Z.
TEST_F(TasksTest, ScopesFollowTheCentresDay) {
  // The times sit on both sides of each edge: 18:59:59Z is still yesterday, 19:00:00Z is the first
  // second of today, and the next 19:00:00Z is already tomorrow.
  add_task("last evening", "2026-12-07T18:59:59Z");
  add_task("midnight", "2026-12-07T19:00:00Z");
  add_task("this morning", "2026-12-08T10:00:00Z");
  // Due exactly at the clock's time: it belongs to today but isn't overdue yet, so the overdue
  // test has to be strictly earlier than now.
  add_task("right now", "2026-12-08T11:53:00Z");
  add_task("this afternoon", "2026-12-08T12:00:00Z");
  add_task("last second", "2026-12-08T18:59:59Z");
  add_task("tomorrow", "2026-12-08T19:00:00Z");
  // Due time and completion order disagree on purpose. "done late" was due a week earlier but
  // completed an hour later, and it comes first in the done list, which puts the newest completion
  // on top.
  add_task("done early", "2026-12-08T09:00:00Z", "2026-12-08T09:30:00Z");
  add_task("done late", "2026-12-01T09:00:00Z", "2026-12-08T10:30:00Z");
  using Titles = std::vector<std::string>;
  const struct {
    Json scope;
    Titles expect;
  } cases[] = {
      {"open", {"last evening", "midnight", "this morning", "right now", "this afternoon", "last second", "tomorrow"}},
      {nullptr, {"last evening", "midnight", "this morning", "right now", "this afternoon", "last second", "tomorrow"}},
      {42, {"last evening", "midnight", "this morning", "right now", "this afternoon", "last second", "tomorrow"}},
      {"today", {"midnight", "this morning", "right now", "this afternoon", "last second"}},
      {"overdue", {"last evening", "midnight", "this morning"}},
      {"upcoming", {"tomorrow"}},
      {"done", {"done late", "done early"}},
      {"all",
       {"last evening", "midnight", "this morning", "right now", "this afternoon", "last second", "tomorrow",
        "done late", "done early"}},
      {"Open",
       {"last evening", "midnight", "this morning", "right now", "this afternoon", "last second", "tomorrow",
        "done late", "done early"}},
  };
  // Scopes overlap: "midnight" and "this morning" are both today and overdue. Upcoming starts with
  // the next day, so "this afternoon" isn't in it. A null or numeric scope means open, while text
  // that matches no scope, such as "Open" with a capital, lists everything, open follow-ups before
  // done ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.dump());
    EXPECT_EQ(titles(Json{{"scope", c.scope}}), c.expect);
  }
  // Leaving the scope out gives the open list, the first case above.
  EXPECT_EQ(titles(Json::object()), cases[0].expect);
}

TEST_F(TasksTest, ScopesAtTheVeryStartOfTheCentresDay) {
  // Replaces the fixture's time for the rest of the test. The clock now stands on the boundary
  // itself, where taking the wrong side would shift the whole day.
  test::FixedClock midnight("2026-12-08T19:00:00Z");
  add_task("yesterday's last", "2026-12-08T18:59:59Z");
  // Due at this very second, so it is in today and not in overdue; the one 24 hours later opens
  // tomorrow.
  add_task("today's first", "2026-12-08T19:00:00Z");
  add_task("tomorrow's first", "2026-12-09T19:00:00Z");
  EXPECT_EQ(titles(Json{{"scope", "today"}}), std::vector<std::string>{"today's first"});
  EXPECT_EQ(titles(Json{{"scope", "overdue"}}), std::vector<std::string>{"yesterday's last"});
  EXPECT_EQ(titles(Json{{"scope", "upcoming"}}), std::vector<std::string>{"tomorrow's first"});
}

TEST_F(TasksTest, ListFiltersByAssigneeAndLeadAndTiesByEntryOrder) {
  const std::int64_t lead = add_lead("L");
  add_task("b", "2026-12-09T09:00:00Z", nullptr, lead);
  add_task("a", "2026-12-09T09:00:00Z", nullptr, lead);
  add_task("admin's", "2026-12-09T09:00:00Z", nullptr, lead, admin);
  add_task("no lead", "2026-12-09T09:00:00Z");
  // All three share a due time, so the order comes from the tie-break. "b" was entered before "a",
  // which rules out sorting by title.
  EXPECT_EQ(titles(Json{{"lead_id", lead}}), (std::vector<std::string>{"b", "a", "admin's"}));
  EXPECT_EQ(titles(Json{{"assignee_id", agent}}), (std::vector<std::string>{"b", "a", "no lead"}));
  // Both filters apply together: the admin has one follow-up on this lead, and the agent's two are
  // left out.
  EXPECT_EQ(titles(Json{{"assignee_id", admin}, {"lead_id", lead}}), std::vector<std::string>{"admin's"});
  // Ids sent as text are not filters.
  EXPECT_EQ(titles(Json{{"assignee_id", std::to_string(admin)}, {"lead_id", "1"}}).size(), 4u);
}

TEST_F(TasksTest, ListsAreCappedNewestCompletionFirst) {
  for (int i = 0; i < 120; ++i) {
    // Padded to two digits to keep the instants well formed: i = 65 gives 11:05. Completion times
    // therefore rise with i, from 10:00 for 0 to 11:59 for 119.
    const std::string minute = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    const std::string hour = i < 60 ? "10" : "11";
    add_task("done " + std::to_string(i), "2026-12-01T09:00:00Z", "2026-12-05T" + hour + ":" + minute + ":00Z");
  }
  // One more than the cap of 500, so a missing limit would show.
  for (int i = 0; i < 501; ++i) add_task("open", "2026-12-09T09:00:00Z");
  const std::vector<std::string> done = titles(Json{{"scope", "done"}});
  // An ASSERT, since `front()` and `back()` on an empty vector are undefined.
  ASSERT_EQ(done.size(), 100u);
  EXPECT_EQ(done.front(), "done 119");
  // Of 120 completions the newest 100 stay, numbers 119 down to 20; the oldest twenty are cut.
  EXPECT_EQ(done.back(), "done 20");
  EXPECT_EQ(titles(Json{{"scope", "open"}}).size(), 500u);
  // There are 621 rows in all, and the cap holds for the mixed list as well.
  EXPECT_EQ(titles(Json{{"scope", "all"}}).size(), 500u);
}

}  // namespace
