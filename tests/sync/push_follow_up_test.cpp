// Follow-ups as the centre receives them, driven through the push run against
// the fake centre: which request each change of a task makes, what the task
// and its server copy hold afterwards, and how refusals and failures leave the
// outbox.
#include <gtest/gtest.h>

#include <functional>

#include "db/clock.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "sync/desk_service_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

constexpr const char* kLater = "2026-12-03T09:00:00Z";
constexpr const char* kFollowUps = "/crm/leads/4021/follow-ups/";

struct PushFollowUp : test::DeskServiceDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::int64_t lead_id = 0;

  PushFollowUp() {
    db::fix_clock(*db::parse_instant("2026-12-01T10:00:00Z"));
    agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
    agent(3, "Bekzod Tursunov", "staff:13", std::nullopt);
    lead_id = lead("4021");
    run("DELETE FROM sync_outbox");
  }
  ~PushFollowUp() override { db::fix_clock(std::nullopt); }

  std::int64_t task(const std::string& title, const char* due_at = kLater, const char* done_at = nullptr,
                    std::optional<std::int64_t> lead = std::nullopt) {
    return insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, done_at, created_at) "
        "VALUES (?1, 2, 2, ?2, ?3, ?4, '2026-12-01T09:00:00Z')",
        {lead ? db::SqlValue(*lead) : db::SqlValue(lead_id), title, due_at,
         done_at ? db::SqlValue(std::string(done_at)) : db::SqlValue(nullptr)});
  }
  void push_ok() {
    const auto result = crm_sync::push_outbox(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // The task's outbox row handed to the follow-up push alone, as the loop would.
  void push_task_row(std::int64_t id) {
    const Json rows = query(
        "SELECT tbl, row_id, ext, deleted, at, attempts FROM sync_outbox WHERE tbl = 'tasks' AND row_id = ?1", {id});
    ASSERT_EQ(rows.size(), 1u);
    const auto result = crm_sync::push_follow_up(*app, crm_sync::read_outbox_row(rows[0]));
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // The follow-up requests so far, as "create", "complete 9001", "cancel 9001".
  std::vector<std::string> sent() {
    std::vector<std::string> labels;
    for (const auto& request : centre.requests()) {
      if (request.method == "POST" && request.path == kFollowUps) labels.push_back("create");
      for (const char* verb : {"complete", "cancel"}) {
        const std::string prefix = "/crm/follow-ups/";
        const std::string suffix = std::string("/") + verb + "/";
        if (request.path.starts_with(prefix) && request.path.ends_with(suffix))
          labels.push_back(verb + std::string(" ") +
                           request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size()));
      }
    }
    return labels;
  }
  Json task_row(std::int64_t id) { return query("SELECT * FROM tasks WHERE id = ?1", {id})[0]; }
  Json copy(std::int64_t id) {
    const Json rows = query("SELECT server_json FROM sync_meta WHERE tbl = 'tasks' AND row_id = ?1", {id});
    return rows.empty() ? Json() : rows[0]["server"];
  }
  std::vector<fake_centre::Request> creates() { return centre.requests_to("POST", kFollowUps); }
};

// Every change of a task, starting from what the centre already knows of it.
TEST_F(PushFollowUp, EachChangeMakesItsRequests) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> before;      // the task as the centre got it (pushed), or as it starts
    std::function<void(std::int64_t)> change;  // made on the desk afterwards
    std::vector<std::string> requests;
    Json external_id;
    const char* status;  // of the copy afterwards; nullptr: no copy
    bool told = false;   // a notice names a change the centre never took
  };
  const auto pushed = [&](const char* done_at = nullptr) {
    return [&, done_at] {
      const std::int64_t id = task("Call about the trial lesson", kLater, done_at);
      push_ok();
      centre.clear_requests();
      return id;
    };
  };
  const auto fresh = [&](const char* done_at = nullptr) {
    return [&, done_at] { return task("Call about the trial lesson", kLater, done_at); };
  };
  const auto set = [&](const char* assignment) {
    return [&, assignment](std::int64_t id) {
      run(std::string("UPDATE tasks SET ") + assignment + " WHERE id = ?1", {id});
    };
  };
  const auto nothing = [](std::int64_t) {};
  const Case cases[] = {
      {"new task", fresh(), nothing, {"create"}, "9001", "pending"},
      {"created already done",
       fresh("2026-12-01T09:30:00Z"),
       nothing,
       {"create", "complete 9001"},
       "9001",
       "completed"},
      {"title changed",
       pushed(),
       set("title = 'Call about the group lesson'"),
       {"cancel 9001", "create"},
       "9002",
       "pending"},
      {"due time changed",
       pushed(),
       set("due_at = '2026-12-04T09:00:00Z'"),
       {"cancel 9001", "create"},
       "9002",
       "pending"},
      {"assignee changed", pushed(), set("assignee_id = 3"), {"cancel 9001", "create"}, "9002", "pending"},
      {"note, kind and priority only",
       pushed(),
       set("note = 'Bring the book', kind = 'call', priority = 'high'"),
       {},
       "9001",
       "pending"},
      {"done", pushed(), set("done_at = '2026-12-01T09:45:00Z'"), {"complete 9001"}, "9001", "completed"},
      {"changed and done in one",
       pushed(),
       set("title = 'Called', done_at = '2026-12-01T09:45:00Z'"),
       {"complete 9001"},
       "9001",
       "completed",
       true},
      {"reopened after completion",
       pushed("2026-12-01T09:30:00Z"),
       set("done_at = NULL"),
       {"create"},
       "9002",
       "pending"},
      {"done again, already completed",
       pushed("2026-12-01T09:30:00Z"),
       set("done_at = '2026-12-01T09:50:00Z'"),
       {},
       "9001",
       "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM tasks");
    run("DELETE FROM sync_meta");
    run("DELETE FROM sync_outbox");
    run("DELETE FROM notices");
    {
      std::lock_guard hold(follow_ups->mutex);
      follow_ups->next_id = 9001;
      follow_ups->follow_ups.clear();
    }
    centre.clear_requests();
    const std::int64_t id = c.before();
    c.change(id);
    push_ok();
    EXPECT_EQ(sent(), c.requests);
    EXPECT_EQ(task_row(id)["external_id"], c.external_id);
    EXPECT_EQ(copy(id)["status"], c.status);
    EXPECT_EQ(outbox("tasks"), 0);  // settled, and storing the id queued nothing
    EXPECT_EQ(notices().size(), c.told ? 1u : 0u);
  }
}

TEST_F(PushFollowUp, CreateSendsPurposeDueTimeAndAssigneeAndKeepsTheTaskInTheCopy) {
  const std::int64_t id = task("Call about the trial lesson", "2026-12-01T15:10:00+05:00");
  push_ok();
  ASSERT_EQ(creates().size(), 1u);
  EXPECT_EQ(creates()[0].body, R"({"assignee":{"id":12,"kind":"staff"},"due_at":"2026-12-01T10:10:00+00:00",)"
                               R"("purpose":"Call about the trial lesson"})");
  EXPECT_EQ(copy(id), (Json{{"assignee", 2},
                            {"due_at", "2026-12-01T15:10:00+05:00"},
                            {"status", "pending"},
                            {"title", "Call about the trial lesson"}}));
  EXPECT_EQ(follow_ups->stored().at(9001).status, "pending");
}

TEST_F(PushFollowUp, DueTimesTooCloseGoAsTwoMinutesFromNow) {
  struct Case {
    const char* due_at;
    const char* sent;
  };
  const Case cases[] = {
      {"2026-12-01T09:00:00Z", "2026-12-01T10:02:00+00:00"},      // past
      {"2026-12-01T10:00:30Z", "2026-12-01T10:02:00+00:00"},      // 30 s ahead
      {"2026-12-01T10:01:29Z", "2026-12-01T10:02:00+00:00"},      // 89 s ahead
      {"tomorrow morning", "2026-12-01T10:02:00+00:00"},          // not a time
      {"2026-12-01T10:01:30Z", "2026-12-01T10:01:30+00:00"},      // 90 s ahead: as stored
      {"2026-12-01T10:10:00.750Z", "2026-12-01T10:10:00+00:00"},  // ten minutes ahead, fractions dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.due_at);
    centre.clear_requests();
    const std::int64_t id = task("Call", c.due_at);
    push_ok();
    ASSERT_EQ(creates().size(), 1u);
    EXPECT_EQ(creates()[0].json()["due_at"], c.sent);
    EXPECT_EQ(copy(id)["due_at"], c.due_at);  // the copy keeps what the desk holds
  }
}

TEST_F(PushFollowUp, PurposeIsTheTitleCutTo500CharactersNotBytes) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\u0451";  // two bytes each
  follow_ups->close_lead("4021");
  const std::int64_t id = task(title);
  push_ok();
  ASSERT_EQ(creates().size(), 1u);
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "\u0451";
  EXPECT_EQ(creates()[0].json()["purpose"], cut);
  // Refused as closed: the notice names the task by its whole title.
  const Json notice = notices();
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0]["title"], "Follow-up \u201C" + title + "\u201D was not sent to the centre");
  EXPECT_EQ(notice[0]["body"], "The lead is closed at the centre, so the follow-up stays on this device.");
  EXPECT_EQ(notice[0]["lead_id"], lead_id);
  EXPECT_TRUE(task_row(id)["external_id"].is_null());
  EXPECT_EQ(outbox("tasks"), 0);
}

TEST_F(PushFollowUp, AnAssigneeTheCentreDoesNotKnowIsDroppedOnce) {
  follow_ups->refuse_assignees();
  const std::int64_t id = task("Call");
  push_ok();
  const auto posts = creates();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[0].json().contains("assignee"));
  EXPECT_FALSE(posts[1].json().contains("assignee"));
  EXPECT_EQ(task_row(id)["external_id"], "9001");
  EXPECT_TRUE(notices().empty());

  // A 400 about something else is a refusal, not a reason to drop the assignee.
  centre.clear_requests();
  centre.script(
      "POST", kFollowUps,
      Reply{400, R"({"code":"invalid","message":"The request is not valid.","errors":{"purpose":["Too long."]}})"});
  const std::int64_t other = task("Visit");
  push_ok();
  EXPECT_EQ(creates().size(), 1u);
  EXPECT_TRUE(task_row(other)["external_id"].is_null());
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_NE(notices()[0]["body"].get<std::string>().find("Too long."), std::string::npos);
  EXPECT_EQ(outbox("tasks"), 0);
}

// Only a completion or cancel the centre took, or one whose follow-up is no
// longer there, counts as done; a refusal tells everyone; limits and failures retry.
TEST_F(PushFollowUp, CompletionAndCancelAnswers) {
  struct Case {
    const char* name;
    bool deleted;  // the task was deleted (cancel) rather than done (complete)
    int status;
    bool kept;    // the outbox row waits for a retry
    bool notice;  // sync.failed
    const char* copy_status;
  };
  const Case cases[] = {
      {"complete 404", false, 404, false, false, "completed"}, {"complete 410", false, 410, false, false, "completed"},
      {"complete 409", false, 409, false, true, "pending"},    {"complete 422", false, 422, false, true, "pending"},
      {"complete 503", false, 503, true, false, "pending"},    {"complete 429", false, 429, true, false, "pending"},
      {"cancel 404", true, 404, false, false, nullptr},        {"cancel 409", true, 409, false, true, nullptr},
      {"cancel 503", true, 503, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM notices");
    run("DELETE FROM sync_outbox");
    const std::int64_t id = task("Call");
    push_ok();
    const std::string id_text = task_row(id)["external_id"];
    centre.clear_requests();
    if (c.deleted)
      run("DELETE FROM tasks WHERE id = ?1", {id});
    else
      run("UPDATE tasks SET done_at = '2026-12-01T09:45:00Z' WHERE id = ?1", {id});
    const std::string path = "/crm/follow-ups/" + id_text + (c.deleted ? "/cancel/" : "/complete/");
    centre.script("POST", path, Reply::refusal(c.status, "refused", "Not now."));
    push_ok();
    ASSERT_EQ(centre.requests_to("POST", path).size(), 1u);
    EXPECT_EQ(outbox("tasks"), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(count("SELECT attempts FROM sync_outbox WHERE tbl = 'tasks'"), 1);
    }
    EXPECT_EQ(notices().size(), c.notice ? 1u : 0u);
    if (c.deleted) {
      EXPECT_EQ(centre.requests_to("POST", path)[0].body, R"({"note":"Changed in Corvantis CRM."})");
    } else {
      EXPECT_EQ(copy(id)["status"], c.copy_status);
    }
  }
}

TEST_F(PushFollowUp, ACancelRefusedBeforeARecreateLeavesTheOldFollowUp) {
  const std::int64_t id = task("Call");
  push_ok();
  centre.clear_requests();
  run("UPDATE tasks SET title = 'Call again' WHERE id = ?1", {id});
  centre.script("POST", "/crm/follow-ups/9001/cancel/", Reply::refusal(503, "unavailable", "Down."));
  push_ok();
  EXPECT_EQ(sent(), std::vector<std::string>{"cancel 9001"});
  EXPECT_EQ(outbox("tasks"), 1);  // retried later: the cancel first, then the create

  centre.script("POST", "/crm/follow-ups/9001/cancel/", Reply::refusal(403, "forbidden", "Not yours."));
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();
  EXPECT_EQ(sent(), (std::vector<std::string>{"cancel 9001", "cancel 9001"}));  // no second follow-up beside it
  EXPECT_EQ(task_row(id)["external_id"], "9001");
  EXPECT_EQ(outbox("tasks"), 0);
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(PushFollowUp, TasksThatNeverReachTheCentre) {
  const std::int64_t queued_lead = lead(std::nullopt);  // its intake is still in the outbox
  const std::int64_t local_lead = lead(std::nullopt);
  run("DELETE FROM sync_outbox WHERE tbl = 'leads' AND row_id = ?1", {local_lead});
  struct Case {
    const char* name;
    std::function<std::int64_t()> make;
    std::int64_t rows_left;
  };
  const Case cases[] = {
      {"lead still on its way", [&] { return task("Call", kLater, nullptr, queued_lead); }, 1},
      {"lead that never goes", [&] { return task("Call", kLater, nullptr, local_lead); }, 0},
      {"no lead",
       [&] {
         const std::int64_t id = task("Call");
         run("UPDATE tasks SET lead_id = NULL WHERE id = ?1", {id});
         return id;
       },
       0},
      {"deleted before it was sent",
       [&] {
         const std::int64_t id = task("Call");
         run("DELETE FROM tasks WHERE id = ?1", {id});
         return id;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM sync_outbox WHERE tbl = 'tasks'");
    push_task_row(c.make());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(outbox("tasks"), c.rows_left);
    EXPECT_EQ(count("SELECT COALESCE(MAX(attempts), 0) FROM sync_outbox WHERE tbl = 'tasks'"),
              0);  // no attempt counted
  }
}

// Without the centre's number the follow-up could never be changed later, and
// a fresh creation would make a second one: the row waits and asks again with
// the same key.
TEST_F(PushFollowUp, ACreateAnsweredWithoutANumberIsAskedAgainWithItsKey) {
  centre.script("POST", kFollowUps, Reply::data({{"id", "9001"}}, 201));
  const std::int64_t id = task("Call");
  push_ok();
  EXPECT_TRUE(task_row(id)["external_id"].is_null());
  EXPECT_EQ(query("SELECT last_error FROM sync_outbox WHERE tbl = 'tasks'")[0]["last_error"],
            "error: The centre did not say under which number it keeps this follow-up.");
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();
  EXPECT_EQ(sent(), (std::vector<std::string>{"create", "create"}));
  EXPECT_EQ(creates()[0].header("Idempotency-Key"), creates()[1].header("Idempotency-Key"));
  EXPECT_EQ(task_row(id)["external_id"], "9001");
  EXPECT_EQ(outbox("tasks"), 0);
}

TEST_F(PushFollowUp, AnEditMadeWhileTheCreateIsOutIsSentNext) {
  centre.on("POST", kFollowUps, [&](const fake_centre::Request&) {
    run("UPDATE tasks SET title = 'Call at noon'");  // another window edits the task meanwhile
    return Reply::data({{"id", 9001}}, 201);
  });
  const std::int64_t id = task("Call");
  push_ok();
  EXPECT_EQ(task_row(id)["external_id"], "9001");
  EXPECT_EQ(outbox("tasks"), 1);  // the newer version stays
  EXPECT_EQ(copy(id)["title"], "Call");
}

TEST_F(PushFollowUp, UnreachableOrFailingCentreKeepsTheRow) {
  task("Call");
  centre.script("POST", kFollowUps, Reply{500, "{}", {}, {}, true});
  auto result = crm_sync::push_outbox(*app);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_offline());
  EXPECT_EQ(outbox("tasks"), 1);

  centre.script("POST", kFollowUps, Reply::refusal(502, "bad_gateway", "Upstream."));
  push_ok();  // a failure worth retrying reschedules the row
  EXPECT_EQ(count("SELECT attempts FROM sync_outbox WHERE tbl = 'tasks'"), 1);
  EXPECT_TRUE(notices().empty());
}

}  // namespace

// The centre made the follow-up, or completed or cancelled it, and its answer
// was lost or unreadable: the retry carries the same key, the centre answers
// as it did the first time, and it holds one follow-up, with its number on the task.
TEST_F(PushFollowUp, ALostAnswerNeverMakesASecondFollowUp) {
  struct Case {
    const char* name;
    bool pushed_first;   // the task reached the centre before the change
    const char* change;  // SQL assignment made on the desk, or nullptr
    std::string path;    // the request whose answer goes astray
    fake_centre::AfterFault fault;
    const char* status;  // of the one follow-up at the centre afterwards
  };
  const Case cases[] = {
      {"create, answer lost", false, nullptr, kFollowUps, fake_centre::AfterFault::lose_reply, "pending"},
      {"create, answer unreadable", false, nullptr, kFollowUps, fake_centre::AfterFault::garble_body, "pending"},
      {"complete, answer lost", true, "done_at = '2026-12-01T09:45:00Z'", "/crm/follow-ups/9001/complete/",
       fake_centre::AfterFault::lose_reply, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard hold(follow_ups->mutex);
      follow_ups->follow_ups.clear();
      follow_ups->next_id = 9001;
    }
    const std::int64_t id = task("Call about the trial lesson");
    if (c.pushed_first) push_ok();
    if (c.change) run(std::string("UPDATE tasks SET ") + c.change + " WHERE id = ?1", {id});
    centre.clear_requests();
    centre.script_after("POST", c.path, c.fault);
    (void)crm_sync::push_outbox(*app);  // a lost answer ends the run as offline
    run("UPDATE sync_outbox SET next_try_at = NULL");
    push_ok();

    const auto posts = centre.requests_to("POST", c.path);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
    const auto held = follow_ups->stored();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->second.status, c.status);
    EXPECT_EQ(task_row(id)["external_id"], "9001");
    EXPECT_EQ(outbox("tasks"), 0);
    run("DELETE FROM tasks");
  }
}

// Until the centre's number is known, a rename waits for it: the creation is
// asked again with its first key, and the rename then goes as a new request.
TEST_F(PushFollowUp, ARenameBeforeTheNumberIsKnownFollowsTheFirstCreation) {
  const std::int64_t id = task("Call about the trial lesson");
  centre.script_after("POST", kFollowUps, fake_centre::AfterFault::garble_body);
  push_ok();
  EXPECT_TRUE(task_row(id)["external_id"].is_null());
  run("UPDATE tasks SET title = 'Call about the group lesson' WHERE id = ?1", {id});
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();  // the first creation's answer, read at last
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();  // the rename

  const auto posts = creates();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
  EXPECT_NE(posts[1].header("Idempotency-Key"), posts[2].header("Idempotency-Key"));
  EXPECT_EQ(posts[2].json()["purpose"], "Call about the group lesson");
  const auto held = follow_ups->stored();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.at(9001).status, "cancelled");
  EXPECT_EQ(held.at(9002).status, "pending");
  EXPECT_EQ(task_row(id)["external_id"], "9002");
}

// A second change made while the first request's answer is lost goes after
// that request, never under its key: the first is asked again as it went,
// its answer taken in, and then what still differs is sent.
TEST_F(PushFollowUp, ASecondChangeAfterALostAnswerFollowsTheFirstRequest) {
  struct Case {
    const char* name;
    const char* first;   // the change whose answer is lost, after the task was pushed (none: the creation)
    const char* second;  // the change made before the retry
    const char* status;  // of the follow-up standing for the task; none when it was deleted
  };
  const Case cases[] = {
      {"deleted before the number was known", nullptr, nullptr, nullptr},
      {"reopened after a lost completion", "done_at = '2026-12-15T08:00:00Z'", "done_at = NULL", "pending"},
      {"renamed back after a lost rename", "title = 'Call about the group lesson'",
       "title = 'Call about the trial lesson'", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = task("Call about the trial lesson");
    if (c.first) {
      push_ok();
      run(std::string("UPDATE tasks SET ") + c.first + " WHERE id = ?1", {id});
    }
    centre.set_faults(std::nullopt);
    const std::string lost = c.first == nullptr                         ? std::string(kFollowUps)
                             : std::string(c.first).starts_with("done") ? "/crm/follow-ups/9001/complete/"
                                                                        : "/crm/follow-ups/9001/cancel/";
    centre.script_after("POST", lost, fake_centre::AfterFault::lose_reply);
    (void)crm_sync::push_outbox(*app);
    if (c.second)
      run(std::string("UPDATE tasks SET ") + c.second + " WHERE id = ?1", {id});
    else
      run("DELETE FROM tasks WHERE id = ?1", {id});
    for (int pass = 0; pass < 3; ++pass) {
      run("UPDATE sync_outbox SET next_try_at = NULL");
      push_ok();
    }

    EXPECT_EQ(outbox("tasks"), 0);
    int pending = 0;
    for (const auto& [number, held] : follow_ups->stored()) pending += held.status == "pending";
    if (!c.status) {
      EXPECT_EQ(pending, 0);
    } else {
      EXPECT_EQ(pending, 1);
      const Json row = task_row(id);
      const auto standing = follow_ups->stored().at(std::stoll(row["external_id"].get<std::string>()));
      EXPECT_EQ(standing.status, c.status);
      EXPECT_EQ(standing.purpose, row["title"]);
    }
    run("DELETE FROM tasks");
    run("DELETE FROM sync_outbox");
    std::lock_guard hold(follow_ups->mutex);
    follow_ups->follow_ups.clear();
    follow_ups->next_id = 9001;
  }
}
