// A follow-up is one task on the desk however its requests fared: a creation
// whose answer was lost and that the pull listed first, a change made while
// that answer was missing, a rename whose new follow-up the centre refused
// for a while, and a reopened follow-up whose completed one the centre still
// lists. Pushed and pulled against the fake centre over real HTTP.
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

constexpr const char* kLater = "2026-12-20T09:00:00Z";
constexpr const char* kFollowUps = "/crm/leads/4021/follow-ups/";

struct FollowUpMatching : test::DeskServiceDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
  std::int64_t lead_id = 0;

  FollowUpMatching() {
    db::fix_clock(*db::parse_instant("2026-12-14T09:00:00Z"));
    fake_centre::list_follow_ups(centre, follow_ups);
    agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
    lead_id = lead("4021");
    run("DELETE FROM sync_outbox");
  }
  ~FollowUpMatching() override { db::fix_clock(std::nullopt); }

  std::int64_t task(const std::string& title) {
    return insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 2, 2, ?2, ?3, '2026-12-14T08:00:00Z')",
        {lead_id, title, kLater});
  }
  // The push with every retry due now; a failing row is the centre's fault here.
  void push() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)crm_sync::push_outbox(*app);
  }
  // The pull's other lists are empty or missing here: only its follow-ups matter.
  void pull() { (void)crm_sync::pull_centre(*app); }
  Json tasks() { return query("SELECT id, title, external_id FROM tasks ORDER BY id"); }
  Json task_row(std::int64_t id) { return query("SELECT id, title, external_id FROM tasks WHERE id = ?1", {id}); }
  std::vector<std::string> held() {
    std::vector<std::string> out;
    for (const auto& [id, follow_up] : follow_ups->stored())
      out.push_back(std::to_string(id) + " " + follow_up.status + " " + follow_up.purpose);
    return out;
  }
};

// The pull of the same cycle lists the follow-up the lost answer would have
// named: it is the waiting task, never a second one, and the retry settles it.
TEST_F(FollowUpMatching, ACreationWhoseAnswerWasLostIsTheTaskThePullLists) {
  const AfterFault faults[] = {AfterFault::garble_body, AfterFault::gateway_timeout, AfterFault::lose_reply};
  for (const AfterFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string title = "Call about the trial " + std::to_string(static_cast<int>(fault));
    const std::int64_t id = task(title);
    const std::string centre_id = std::to_string(follow_ups->next_id);
    centre.script_after("POST", kFollowUps, fault);
    push();
    ASSERT_EQ(outbox("tasks"), 1);
    pull();
    EXPECT_EQ(query("SELECT id, title, external_id FROM tasks WHERE external_id = ?1", {centre_id}),
              Json::array({{{"id", id}, {"title", title}, {"external_id", centre_id}}}));
    push();
    pull();
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id = ?1", {centre_id}), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 3);
  EXPECT_EQ(held().size(), 3u);
}

// Renamed or moved before the lost answer was read, the task is still the
// follow-up its creation made: the pull matches what was sent, not what the
// task holds now, and the change goes after it as a cancel and a create.
TEST_F(FollowUpMatching, ATaskChangedAfterItsCreationsAnswerWasLostIsTheFollowUpThePullLists) {
  struct Case {
    const char* name;
    const char* change;
    const char* title;
    const char* due_at;  // as the centre keeps it
  };
  const Case cases[] = {
      {"renamed", "title = 'Call about the payment'", "Call about the payment", "2026-12-20T09:00:00+00:00"},
      {"moved", "due_at = '2026-12-21T15:00:00Z'", "Call about the trial", "2026-12-21T15:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = task("Call about the trial");
    const std::int64_t made = follow_ups->next_id;
    centre.script_after("POST", kFollowUps, AfterFault::garble_body);
    push();
    run(std::string("UPDATE tasks SET ") + c.change + " WHERE id = ?1", {id});
    pull();
    EXPECT_EQ(task_row(id), Json::array({{{"id", id}, {"title", c.title}, {"external_id", std::to_string(made)}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id = ?1", {std::to_string(made)}), 1);
    for (int pass = 0; pass < 2; ++pass) {
      push();
      pull();
    }
    EXPECT_EQ(task_row(id), Json::array({{{"id", id}, {"title", c.title}, {"external_id", std::to_string(made + 1)}}}));
    const auto stored = follow_ups->stored();
    EXPECT_EQ(stored.at(made).status, "cancelled");
    EXPECT_EQ(stored.at(made + 1).status, "pending");
    EXPECT_EQ(stored.at(made + 1).purpose, c.title);
    EXPECT_EQ(stored.at(made + 1).due_at, c.due_at);
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 2);
}

// A follow-up the pull cannot tell from its creation (the centre changed its
// purpose meanwhile) comes in as a task of its own; the retry's answer names
// that follow-up, and the two become one task again before the rename goes.
TEST_F(FollowUpMatching, ARetryThatLearnsAnIdAnotherTaskHoldsMergesThem) {
  const std::int64_t id = task("Call about the trial");
  centre.script_after("POST", kFollowUps, AfterFault::garble_body);
  push();
  {
    std::lock_guard hold(follow_ups->mutex);
    follow_ups->follow_ups.at(9001).purpose = "Call about the trial lesson";
  }
  run("UPDATE tasks SET title = 'Call about the payment' WHERE id = ?1", {id});
  pull();
  ASSERT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id = '9001'"), 1);
  push();
  EXPECT_EQ(query("SELECT id FROM tasks"), Json::array({{{"id", id}}}));
  for (int pass = 0; pass < 3; ++pass) {
    push();
    pull();
  }
  EXPECT_EQ(tasks(), Json::array({{{"id", id}, {"title", "Call about the payment"}, {"external_id", "9002"}}}));
  EXPECT_EQ(held(), (std::vector<std::string>{"9001 cancelled Call about the trial lesson",
                                              "9002 pending Call about the payment"}));
  EXPECT_EQ(outbox("tasks"), 0);
}

// A rename is a cancel and a create. With the cancel through and the create
// refused for a while, the pull sees the old follow-up cancelled: the task
// still gets its new follow-up, and no pull deletes it meanwhile.
TEST_F(FollowUpMatching, ARenameWhoseCreateWasRefusedStillMakesTheNewFollowUp) {
  struct Case {
    const char* name;
    std::function<void(fake_centre::FakeCentre&, std::int64_t)> fault;
  };
  const Case cases[] = {
      {"create busy",
       [](auto& centre, std::int64_t) { centre.script("POST", kFollowUps, Reply::refusal(503, "unavailable")); }},
      {"cancel made, answered 504",
       [](auto& centre, std::int64_t old_id) {
         centre.script_after("POST", "/crm/follow-ups/" + std::to_string(old_id) + "/cancel/",
                             AfterFault::gateway_timeout);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string renamed = std::string("Call about the payment, ") + c.name;
    const std::int64_t id = task(std::string("Call about the trial, ") + c.name);
    const std::int64_t old_id = follow_ups->next_id;
    push();
    pull();
    run("UPDATE tasks SET title = ?1 WHERE id = ?2", {renamed, id});
    c.fault(centre, old_id);
    push();
    pull();
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = ?1", {id}), 1);
    push();
    pull();
    pull();
    EXPECT_EQ(query("SELECT title, external_id FROM tasks WHERE id = ?1", {id}),
              Json::array({{{"title", renamed}, {"external_id", std::to_string(old_id + 1)}}}));
    const auto stored = follow_ups->stored();
    EXPECT_EQ(stored.at(old_id).status, "cancelled");
    EXPECT_EQ(stored.at(old_id + 1).status, "pending");
    EXPECT_EQ(stored.at(old_id + 1).purpose, renamed);
    EXPECT_EQ(outbox("tasks"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_EQ(held().size(), 4u);
}

// The centre cannot reopen a follow-up: a reopened task is a new one there,
// and the completed one it replaced, still listed, is not brought back.
TEST_F(FollowUpMatching, AReopenedFollowUpLeavesNoDoneTaskBehind) {
  const std::int64_t id = task("Call about the trial");
  push();
  run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {"2026-12-14T09:00:00Z", id});
  push();
  pull();
  for (int reopen = 0; reopen < 2; ++reopen) {
    run("UPDATE tasks SET done_at = NULL WHERE id = ?1", {id});
    push();
    pull();
    run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {"2026-12-14T09:00:00Z", id});
    push();
    pull();
  }
  EXPECT_EQ(query("SELECT id, external_id FROM tasks"), Json::array({{{"id", id}, {"external_id", "9003"}}}));
  EXPECT_EQ(held(),
            (std::vector<std::string>{"9001 completed Call about the trial", "9002 completed Call about the trial",
                                      "9003 completed Call about the trial"}));
  EXPECT_EQ(outbox("tasks"), 0);
}

// The centre cannot rename or move a completed follow-up: a done task renamed
// or moved on the desk keeps what the person gave it, and the pulls that list
// the completed follow-up as it was do not take it back.
TEST_F(FollowUpMatching, ADoneTaskChangedOnTheDeskKeepsItsChangeThroughThePull) {
  const std::int64_t id = task("Call about the trial");
  push();
  run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {"2026-12-14T09:00:00Z", id});
  push();
  pull();
  run("UPDATE tasks SET title = 'Called about the trial', due_at = '2026-12-19T09:00:00Z' WHERE id = ?1", {id});
  push();
  pull();
  pull();
  EXPECT_EQ(query("SELECT title, due_at, done_at IS NOT NULL AS done FROM tasks"),
            Json::parse(R"([{"title":"Called about the trial","due_at":"2026-12-19T09:00:00Z","done":true}])"));
  EXPECT_EQ(held(), (std::vector<std::string>{"9001 completed Call about the trial"}));
  EXPECT_EQ(outbox("tasks"), 0);
}

// The centre cannot cancel a completed follow-up, so deleting a done task
// sends nothing and the centre goes on listing the follow-up as completed:
// no pull brings the task back as a done task, whether the deletion was
// sent already or still waits, and a rename the centre never took leaves
// nothing under the old title either.
TEST_F(FollowUpMatching, ADeletedDoneTaskNeverComesBack) {
  struct Case {
    const char* name;
    bool renamed;             // renamed just before it was done
    bool pulled_before_push;  // a pull came between the deletion and its push
  };
  const Case cases[] = {{"complete, delete", false, false},
                        {"rename, complete, delete", true, false},
                        {"complete, delete, pulled before the push", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string centre_id = std::to_string(follow_ups->next_id);
    const std::int64_t id = task(std::string("Call back: ") + c.name);
    push();
    pull();
    if (c.renamed) run("UPDATE tasks SET title = 'Renamed before it was done' WHERE id = ?1", {id});
    run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {"2026-12-14T09:00:00Z", id});
    push();
    pull();
    ASSERT_EQ(follow_ups->stored().at(std::stoll(centre_id)).status, "completed");
    run("DELETE FROM tasks WHERE id = ?1", {id});
    if (c.pulled_before_push) pull();
    push();
    pull();
    pull();
    EXPECT_EQ(query("SELECT id, title, done_at FROM tasks WHERE external_id = ?1", {centre_id}), Json::array());
    EXPECT_EQ(follow_ups->stored().at(std::stoll(centre_id)).status, "completed");
    EXPECT_EQ(outbox("tasks"), 0);
  }
}

// The centre completed the follow-up while a rename of the task waited on
// the desk: the task is done, the rename stays the desk's, and no new pending
// follow-up undoes the completion. A completion the desk sent itself, whose
// answer was lost before the task was reopened and renamed, is no news of
// the centre's: the task stays open and goes again as a new follow-up.
TEST_F(FollowUpMatching, ACompletionAtTheCentreIsNotUndoneByARenameOnTheDesk) {
  struct Case {
    const char* name;
    bool completed_by_desk;  // else by the centre's staff
    const char* held_after;  // the newest follow-up at the centre
    bool done;
  };
  const Case cases[] = {
      {"completed at the centre", false, "completed Call about the trial", true},
      {"the desk's completion, answer lost, then reopened", true, "pending Call about the trial lesson", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM tasks");
    const std::int64_t first = follow_ups->next_id;
    const std::int64_t id = task("Call about the trial");
    push();
    pull();
    if (c.completed_by_desk) {
      run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {"2026-12-14T09:00:00Z", id});
      centre.script_after("POST", "/crm/follow-ups/" + std::to_string(first) + "/complete/", AfterFault::lose_reply);
      push();
      run("UPDATE tasks SET done_at = NULL WHERE id = ?1", {id});
    } else {
      follow_ups->complete(first);
    }
    run("UPDATE tasks SET title = 'Call about the trial lesson' WHERE id = ?1", {id});
    pull();
    push();
    pull();
    EXPECT_EQ(query("SELECT title, done_at IS NOT NULL AS done FROM tasks"),
              Json::array({{{"title", "Call about the trial lesson"}, {"done", c.done}}}));
    const auto stored = follow_ups->stored();
    EXPECT_EQ(stored.at(first).status, "completed");
    const auto& newest = stored.rbegin()->second;
    EXPECT_EQ(newest.status + " " + newest.purpose, c.held_after);
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE id = ?1 AND next_action_at IS NULL", {lead_id}), c.done ? 1 : 0);
  }
}

}  // namespace
