// What the person did to a task on the desk either reaches the centre or is
// told of, and a task deleted on the desk stays deleted: edits of a task that
// is then completed, and deletions of tasks whose requests were answered late,
// refused or lost, pushed and pulled against the fake centre over real HTTP.
#include <gtest/gtest.h>

#include <functional>

#include "db/clock.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;
using fake_centre::AfterFault;
using fake_centre::Reply;

constexpr const char* kTitle = "Call back";
constexpr const char* kDue = "2027-01-01T09:00:00Z";
constexpr const char* kFollowUps = "/crm/leads/4021/follow-ups/";

struct FollowUpDeskChanges : test::DeskServiceDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
  std::int64_t lead_id = 0;

  FollowUpDeskChanges() {
    db::fix_clock(*db::parse_instant("2026-12-30T09:00:00Z"));
    fake_centre::list_follow_ups(centre, follow_ups);
    agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
    agent(3, "Bekzod Tursunov", "staff:13", std::nullopt);
    lead_id = lead("4021");
    run("DELETE FROM sync_outbox");
  }
  ~FollowUpDeskChanges() override { db::fix_clock(std::nullopt); }

  // A task the centre holds as a pending follow-up, both ends agreeing.
  std::int64_t known_task() {
    const std::int64_t id = insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 2, 2, ?2, ?3, '2026-12-30T08:00:00Z')",
        {lead_id, kTitle, kDue});
    push();
    pull();
    EXPECT_EQ(outbox("tasks"), 0);
    return id;
  }
  // The push with every retry due now; a failing row is the centre's doing here.
  void push() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)crm_sync::push_outbox(*app);
  }
  void pull() { (void)crm_sync::pull_centre(*app); }
  void edit(std::int64_t id, const std::string& assignments) {
    run("UPDATE tasks SET " + assignments + " WHERE id = ?1", {id});
  }
  void complete(std::int64_t id) { edit(id, "done_at = '2026-12-30T09:30:00Z'"); }
  // Someone at the centre touches every follow-up it holds, so the next pull lists them all again.
  void centre_touches_all() {
    for (const auto& [id, held] : follow_ups->stored()) follow_ups->change(id, Json::object());
  }
  // The follow-ups the centre holds, as "9001 completed Call back".
  std::vector<std::string> held() {
    std::vector<std::string> out;
    for (const auto& [id, follow_up] : follow_ups->stored())
      out.push_back(std::to_string(id) + " " + follow_up.status + " " + follow_up.purpose);
    return out;
  }
  // A fresh start for the next case: the centre numbers its follow-ups from 9001 again.
  void reset() {
    for (const char* table : {"tasks", "notices", "sync_outbox", "sync_meta", "sync_request_keys",
                              "sync_replaced_follow_ups", "sync_waiting_follow_ups"})
      run(std::string("DELETE FROM ") + table);
    centre.clear_requests();
    std::lock_guard hold(follow_ups->mutex);
    follow_ups->follow_ups.clear();
    follow_ups->next_id = 9001;
  }
};

// A task renamed, moved or reassigned on the desk and then completed: the
// centre completes its follow-up, which it cannot change any more, so the
// desk's edits that had not reached it are named in a notice; the task keeps
// them through the pulls that follow.
TEST_F(FollowUpDeskChanges, EditsOfACompletedTaskTheCentreNeverTookAreToldOf) {
  constexpr const char* kRenamed = "title = 'Call back at six', due_at = '2027-01-02T09:00:00Z'";
  struct Case {
    const char* name;
    const char* edit;
    bool list_leaves_it_out;  // the edit's push found no follow-up in the lead's list, and waited
    bool pushed_between;      // the edit was pushed before the completion
    std::vector<std::string> held;
    const char* notice_body;  // null: no notice
  };
  const Case cases[] = {
      {"renamed and moved while the list left it out, then completed",
       kRenamed,
       true,
       false,
       {"9001 completed Call back"},
       "The centre completed the follow-up with its earlier title and due time: a completed follow-up cannot be "
       "changed there."},
      {"renamed and moved, then completed, in one push",
       kRenamed,
       false,
       false,
       {"9001 completed Call back"},
       "The centre completed the follow-up with its earlier title and due time: a completed follow-up cannot be "
       "changed there."},
      {"reassigned, then completed, in one push",
       "assignee_id = 3",
       false,
       false,
       {"9001 completed Call back"},
       "The centre completed the follow-up with its earlier assignee: a completed follow-up cannot be changed there."},
      {"renamed and moved, pushed, then completed",
       kRenamed,
       false,
       true,
       {"9001 cancelled Call back", "9002 completed Call back at six"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = known_task();
    edit(id, c.edit);
    const Json edited = query("SELECT title, due_at, assignee_id FROM tasks WHERE id = ?1", {id});
    if (c.list_leaves_it_out) {
      centre.script("GET", kFollowUps, Reply{200, R"({"data":[]})"});
      push();
      ASSERT_EQ(outbox("tasks"), 1);
    }
    if (c.pushed_between) push();
    complete(id);
    push();
    centre_touches_all();
    pull();

    EXPECT_EQ(held(), c.held);
    EXPECT_EQ(query("SELECT title, due_at, assignee_id FROM tasks WHERE id = ?1", {id}), edited);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE done_at IS NOT NULL"), 1);
    EXPECT_EQ(outbox("tasks"), 0);
    const Json seen = query("SELECT title, body, lead_id FROM notices");
    if (c.notice_body) {
      const std::string title = "The change of follow-up \u201C" + edited[0]["title"].get<std::string>() +
                                "\u201D was not sent to the centre";
      EXPECT_EQ(seen, Json::array({{{"title", title}, {"body", c.notice_body}, {"lead_id", lead_id}}}));
    } else {
      EXPECT_EQ(seen, Json::array());
    }
  }
}

// A deletion on the desk stands whatever became of the task's requests: the
// follow-up a reopened task was to be made anew as is made and cancelled, and
// neither it nor the completed one it replaced, nor one whose cancel the
// centre refused, comes back when the centre lists them again.
TEST_F(FollowUpDeskChanges, ADeletedTaskStaysDeletedWhateverTheCentreAnswered) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> before_delete;  // after the task is known at the centre as 9001
    std::vector<std::string> held;
    std::size_t notices;
  };
  const auto completed_then_reopened_with = [&](std::function<void()> script) {
    return [&, script](std::int64_t id) {
      complete(id);
      push();
      pull();
      edit(id, "done_at = NULL");
      script();
      push();
    };
  };
  const Case cases[] = {
      {"completed, reopened (answered 429), deleted",
       completed_then_reopened_with(
           [&] { centre.script("POST", kFollowUps, Reply::refusal(429, "throttled", "Slow down.")); }),
       {"9001 completed Call back", "9002 cancelled Call back"},
       0},
      {"completed, reopened (answered 503), deleted",
       completed_then_reopened_with(
           [&] { centre.script("POST", kFollowUps, Reply::refusal(503, "unavailable", "Down.")); }),
       {"9001 completed Call back", "9002 cancelled Call back"},
       0},
      {"completed, reopened (answer lost), deleted",
       completed_then_reopened_with([&] { centre.script_after("POST", kFollowUps, AfterFault::lose_reply); }),
       {"9001 completed Call back", "9002 cancelled Call back"},
       0},
      {"completed, reopened (refused), deleted",
       completed_then_reopened_with(
           [&] { centre.script("POST", kFollowUps, Reply::refusal(403, "forbidden", "Not yours.")); }),
       {"9001 completed Call back"},
       1},
      {"completed, reopened (answered 429), completed again, deleted",
       [&](std::int64_t id) {
         completed_then_reopened_with(
             [&] { centre.script("POST", kFollowUps, Reply::refusal(429, "throttled", "Slow down.")); })(id);
         complete(id);
       },
       {"9001 completed Call back", "9002 cancelled Call back"},
       0},
      {"completed (answer lost), deleted",
       [&](std::int64_t id) {
         complete(id);
         centre.script_after("POST", "/crm/follow-ups/9001/complete/", AfterFault::lose_reply);
         push();
       },
       {"9001 completed Call back"},
       0},
      {"renamed (cancel answered 429), deleted",
       [&](std::int64_t id) {
         edit(id, "title = 'Call back at six'");
         centre.script("POST", "/crm/follow-ups/9001/cancel/", Reply::refusal(429, "throttled", "Slow down."));
         push();
       },
       {"9001 cancelled Call back"},
       0},
      {"renamed (create answer lost), deleted",
       [&](std::int64_t id) {
         edit(id, "title = 'Call back at six'");
         centre.script_after("POST", kFollowUps, AfterFault::lose_reply);
         push();
       },
       {"9001 cancelled Call back", "9002 cancelled Call back at six"},
       0},
      {"renamed while the list left it out, deleted",
       [&](std::int64_t id) {
         edit(id, "title = 'Call back at six'");
         centre.script("GET", kFollowUps, Reply{200, R"({"data":[]})"});
         push();
       },
       {"9001 cancelled Call back"},
       0},
      {"completed at the centre unseen, deleted (cancel refused)",
       [&](std::int64_t) { follow_ups->complete(9001); },
       {"9001 completed Call back"},
       1},
      {"pending, deleted (cancel refused)",
       [&](std::int64_t) {
         centre.script("POST", "/crm/follow-ups/9001/cancel/", Reply::refusal(403, "forbidden", "Not yours."));
       },
       {"9001 pending Call back"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = known_task();
    c.before_delete(id);
    run("DELETE FROM tasks WHERE id = ?1", {id});
    push();
    push();
    centre_touches_all();
    pull();
    pull();

    EXPECT_EQ(query("SELECT id, title, external_id, done_at FROM tasks"), Json::array());
    EXPECT_EQ(held(), c.held);
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_EQ(notices().size(), c.notices);
  }
}

// A task deleted while the answer to its creation is missing: the pull that
// lists the follow-up that creation made does not bring the task back, and
// the push cancels the follow-up once it knows its number.
TEST_F(FollowUpDeskChanges, ATaskDeletedBeforeItsNumberWasKnownIsNotBroughtBackByThePull) {
  struct Case {
    const char* name;
    bool retry_fails;  // the creation's retry is answered 503 before the pull
  };
  const Case cases[] = {{"pulled before the retry", false}, {"retry answered 503, then pulled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 2, 2, ?2, ?3, '2026-12-30T08:00:00Z')",
        {lead_id, kTitle, kDue});
    centre.script_after("POST", kFollowUps, AfterFault::lose_reply);
    push();
    run("DELETE FROM tasks WHERE id = ?1", {id});
    if (c.retry_fails) {
      centre.script_in_front("POST", kFollowUps, Reply::refusal(503, "unavailable", "Down."));
      push();
      ASSERT_EQ(centre.requests_to("POST", kFollowUps).size(), 2u);
    }
    pull();
    EXPECT_EQ(query("SELECT id, title, external_id FROM tasks"), Json::array());
    push();
    centre_touches_all();
    pull();

    EXPECT_EQ(query("SELECT id, title, external_id FROM tasks"), Json::array());
    EXPECT_EQ(held(), std::vector<std::string>{"9001 cancelled Call back"});
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_TRUE(notices().empty());
  }
}

// The centre refuses for good the follow-up a renamed or reopened task was to
// be made anew as (the lead closed there): the task stays on this desk as the
// person left it, as the notice says, and the pulls that list the follow-up it
// replaced, cancelled or completed, neither delete it nor close it again.
TEST_F(FollowUpDeskChanges, ATaskWhoseNewFollowUpWasRefusedStaysAsTheDeskHasIt) {
  struct Case {
    const char* name;
    bool completed_first;
    const char* change;
    const char* held;
  };
  const Case cases[] = {
      {"renamed", false, "title = 'Call back at six'", "9001 cancelled Call back"},
      {"reopened", true, "done_at = NULL", "9001 completed Call back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = known_task();
    if (c.completed_first) {
      complete(id);
      push();
      pull();
    }
    edit(id, c.change);
    const Json edited = query("SELECT title, due_at, done_at FROM tasks WHERE id = ?1", {id});
    follow_ups->close_lead("4021");
    push();
    centre_touches_all();
    pull();
    pull();

    EXPECT_EQ(query("SELECT title, due_at, done_at FROM tasks WHERE id = ?1", {id}), edited);
    EXPECT_EQ(held(), std::vector<std::string>{c.held});
    EXPECT_EQ(outbox("tasks"), 0);
    const Json seen = query("SELECT body FROM notices");
    EXPECT_EQ(seen,
              Json::parse(R"([{"body":"The lead is closed at the centre, so the follow-up stays on this device."}])"));
    std::lock_guard hold(follow_ups->mutex);
    follow_ups->closed_leads.clear();
  }
}

// The centre cannot change a completed follow-up: a done task renamed, moved
// or reassigned on the desk keeps its change, and the person is told once for
// each change, not again at every later edit of the task (a note) or pull.
// The lead's owner standing in for an assignee the centre never gave is no
// change of the person's.
TEST_F(FollowUpDeskChanges, ChangesOfADoneTaskAreToldOfOnce) {
  struct Case {
    const char* name;
    std::function<std::int64_t()> done_task;  // a task done at both ends
    const char* change;                       // made on the desk afterwards; null: none
    const char* notice_body;                  // null: no notice
  };
  const auto completed = [&] {
    const std::int64_t id = known_task();
    complete(id);
    push();
    pull();
    return id;
  };
  const auto renamed_then_completed = [&] {
    const std::int64_t id = known_task();
    edit(id, "title = 'Call back at six'");
    complete(id);
    push();
    return id;
  };
  const auto unassigned_at_centre = [&] {
    run("UPDATE leads SET owner_id = 3 WHERE id = ?1", {lead_id});
    follow_ups->add("4021", kTitle, "2027-01-01T09:00:00+00:00", Json());
    pull();
    const std::int64_t id = count("SELECT id FROM tasks");
    complete(id);
    push();
    run("UPDATE leads SET owner_id = NULL WHERE id = ?1", {lead_id});
    return id;
  };
  const Case cases[] = {
      {"renamed after its completion", completed, "title = 'Call back at six'",
       "The centre completed the follow-up with its earlier title: a completed follow-up cannot be changed there."},
      {"moved after its completion", completed, "due_at = '2027-01-02T09:00:00Z'",
       "The centre completed the follow-up with its earlier due time: a completed follow-up cannot be changed there."},
      {"reassigned after its completion", completed, "assignee_id = 3",
       "The centre completed the follow-up with its earlier assignee: a completed follow-up cannot be changed there."},
      {"renamed, then completed", renamed_then_completed, nullptr,
       "The centre completed the follow-up with its earlier title: a completed follow-up cannot be changed there."},
      {"unassigned at the centre, completed on the desk", unassigned_at_centre, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = c.done_task();
    if (c.change) edit(id, c.change);
    push();
    const Json changed = query("SELECT title, due_at, assignee_id FROM tasks WHERE id = ?1", {id});
    for (const char* note : {"Left a message", "Called twice"}) {
      centre_touches_all();
      pull();
      edit(id, std::string("note = '") + note + "'");
      push();
    }

    EXPECT_EQ(query("SELECT title, due_at, assignee_id FROM tasks WHERE id = ?1", {id}), changed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE done_at IS NOT NULL"), 1);
    EXPECT_EQ(outbox("tasks"), 0);
    const Json seen = query("SELECT body FROM notices");
    if (c.notice_body) {
      EXPECT_EQ(seen, Json::array({{{"body", c.notice_body}}}));
    } else {
      EXPECT_EQ(seen, Json::array());
    }
  }
}

// Renames, completions and reopenings in every order, with one answer lost,
// limited or refused on the way: the follow-up that stands for the task at
// the centre ends as the desk has it, or the person is told what did not go.
TEST_F(FollowUpDeskChanges, ChangesInAnyOrderEndSentOrTold) {
  constexpr const char* kRename = "title = 'Call back at six'";
  constexpr const char* kReopen = "done_at = NULL";
  constexpr const char* kComplete = "done_at = '2026-12-30T09:30:00Z'";
  const auto limited = [&](const std::string& path) {
    return [&, path] { centre.script("POST", path, Reply::refusal(429, "throttled", "Slow down.")); };
  };
  const auto lost = [&](const std::string& path) {
    return [&, path] { centre.script_after("POST", path, AfterFault::lose_reply); };
  };
  struct Step {
    const char* change;
    std::function<void()> answer;  // what meets this change's push; null: answered as asked
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after the task is known at the centre as 9001
    std::vector<std::string> held;
    const char* notice_body;  // null: none
  };
  const Case cases[] = {
      {"completed, reopened (answered 429), renamed",
       {{kComplete, nullptr}, {kReopen, limited(kFollowUps)}, {kRename, nullptr}},
       {"9001 completed Call back", "9002 cancelled Call back", "9003 pending Call back at six"},
       nullptr},
      {"renamed (cancel answer lost), completed",
       {{kRename, lost("/crm/follow-ups/9001/cancel/")}, {kComplete, nullptr}},
       {"9001 cancelled Call back", "9002 completed Call back at six"},
       nullptr},
      {"completed (answered 429), renamed",
       {{kComplete, limited("/crm/follow-ups/9001/complete/")}, {kRename, nullptr}},
       {"9001 completed Call back"},
       "The centre completed the follow-up with its earlier title: a completed follow-up cannot be changed there."},
      {"completed (answer lost), reopened and renamed",
       {{kComplete, lost("/crm/follow-ups/9001/complete/")}, {kReopen, nullptr}, {kRename, nullptr}},
       {"9001 completed Call back", "9002 cancelled Call back", "9003 pending Call back at six"},
       nullptr},
      {"renamed (the new follow-up refused), completed",
       {{kRename, [&] { centre.script("POST", kFollowUps, Reply::refusal(403, "forbidden", "Not yours.")); }},
        {kComplete, nullptr}},
       {"9001 cancelled Call back", "9002 completed Call back at six"},
       "Not yours."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = known_task();
    for (const Step& step : c.steps) {
      edit(id, step.change);
      if (step.answer) step.answer();
      push();
    }
    push();
    centre_touches_all();
    pull();

    EXPECT_EQ(held(), c.held);
    const Json task = query("SELECT title, done_at IS NOT NULL AS done, external_id FROM tasks WHERE id = ?1", {id});
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(outbox("tasks"), 0);
    const Json seen = query("SELECT body FROM notices");
    if (c.notice_body) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_NE(seen[0]["body"].get<std::string>().find(c.notice_body), std::string::npos) << seen.dump();
      continue;
    }
    EXPECT_EQ(seen, Json::array());
    // Nothing told: the follow-up standing for the task is the task.
    const auto standing = follow_ups->stored().at(std::stoll(task[0]["external_id"].get<std::string>()));
    EXPECT_EQ(standing.purpose, task[0]["title"]);
    EXPECT_EQ(standing.status, task[0]["done"] == true ? "completed" : "pending");
  }
}

// The centre cancels the follow-up while the desk's rename of the task waits:
// the rename is not sent and the person is told, and the task stays on this
// desk as they left it, through the pulls that list the cancelled follow-up
// again, until it is done or deleted here.
TEST_F(FollowUpDeskChanges, ATaskKeptAfterTheCentresCancelStaysThroughLaterPulls) {
  const std::int64_t id = known_task();
  follow_ups->change(9001, Json{{"status", "cancelled"}});
  edit(id, "title = 'Call back at six'");
  pull();
  push();
  ASSERT_EQ(notices().size(), 1u);
  for (int again = 0; again < 2; ++again) {
    centre_touches_all();
    pull();
  }

  EXPECT_EQ(query("SELECT title, done_at FROM tasks WHERE id = ?1", {id}),
            Json::parse(R"([{"title":"Call back at six","done_at":null}])"));
  EXPECT_EQ(held(), std::vector<std::string>{"9001 cancelled Call back"});
  EXPECT_EQ(outbox("tasks"), 0);
  EXPECT_EQ(notices().size(), 1u);
}

}  // namespace

// The centre moved a follow-up while the desk completed its task, the
// completion's answer was lost, and the task was then reopened on the desk:
// its successor carries the centre's due time, which the desk never changed,
// whether a pull came between or not. Made from the desk's copy, it undid the
// centre's move at both ends.
TEST_F(FollowUpDeskChanges, AReopenedTaskKeepsWhatTheCentreSetBeforeItsCompletion) {
  constexpr const char* kMoved = "2027-01-05T09:00:00Z";
  const struct {
    const char* name;
    AfterFault fault;
    bool pull_between;
  } cases[] = {
      {"answer lost", AfterFault::lose_reply, false},
      {"answer lost, a pull between", AfterFault::lose_reply, true},
      {"answer garbled", AfterFault::garble_body, false},
      {"a gateway's 504, a pull between", AfterFault::gateway_timeout, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t task = known_task();
    complete(task);
    follow_ups->change(9001, {{"due_at", kMoved}});
    centre.script_after("POST", "/crm/follow-ups/9001/complete/", c.fault);
    push();
    if (c.pull_between) pull();
    edit(task, "done_at = NULL");
    push();
    pull();
    EXPECT_EQ(held(), (std::vector<std::string>{"9001 completed Call back", "9002 pending Call back"}));
    EXPECT_EQ(db::parse_instant(follow_ups->stored().at(9002).due_at), db::parse_instant(kMoved));
    EXPECT_EQ(query("SELECT due_at FROM tasks WHERE id = ?1", {task})[0]["due_at"], kMoved);
    EXPECT_EQ(outbox("tasks"), 0);
  }
}

namespace {

// A task completed on the desk whose follow-up the centre then cancels, with
// the completion's answer lost or read: the centre's cancel stands, the task
// goes, and the person is told that the completion recorded here was not kept.
TEST_F(FollowUpDeskChanges, ACompletedTaskCancelledAtTheCentreIsToldOf) {
  struct Case {
    const char* name;
    bool answer_lost;
  };
  const Case cases[] = {{"the completion's answer lost", true}, {"the completion's answer read", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t id = known_task();
    complete(id);
    if (c.answer_lost) centre.script_after("POST", "/crm/follow-ups/9001/complete/", AfterFault::lose_reply);
    push();
    push();
    ASSERT_EQ(held(), std::vector<std::string>{"9001 completed Call back"});
    follow_ups->change(9001, {{"status", "cancelled"}});
    pull();
    pull();
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1", {id}), 0);
    EXPECT_EQ(query("SELECT title, body, lead_id FROM notices"),
              Json::parse(R"([{"title":"The completion of follow-up \u201cCall back\u201d was not kept",
                               "body":"The follow-up was cancelled at the centre, so the centre's cancel stands and it is no longer on this desk.",
                               "lead_id":)" +
                          std::to_string(lead_id) + "}]"));
  }
}

}  // namespace
