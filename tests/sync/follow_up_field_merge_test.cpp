// A follow-up changed at the centre (by another desk or the centre's staff)
// while the desk's own change of its task waits, over real HTTP against the
// fake centre: a field the desk never touched keeps the centre's value at both
// ends, the desk's changed field goes, and where both changed the same field
// the centre's value stands and the person is told.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

constexpr const char* kTitle = "Call about the trial";
constexpr const char* kDue = "2026-12-20T09:00:00Z";
constexpr const char* kFollowUps = "/crm/leads/4021/follow-ups/";

// Why the desk's change is still waiting when the centre's change lands, and
// whether a pull comes between the centre's change and the desk's push.
enum class Wait {
  busy_push,              // its push was answered 503, then a pull
  pull_in_flight,         // it was made while the centre's list was on its way
  not_pushed_yet,         // made after the last pull; the push comes next
  busy_push_then_no_pull  // its push was answered 503; the retry comes next
};
constexpr const char* kWaitNames[] = {"503 on the push", "edited during a pull", "pushed next, no pull between",
                                      "503 on the push, retried with no pull between"};

struct FieldCase {
  const char* name;
  const char* centre_change;  // members of the centre's follow-up, as JSON
  const char* desk_edit;      // assignments on the desk's task
  // How both ends stand afterwards: the pending follow-up's purpose, due time
  // and assignee (the centre's staff id); the task holds the same.
  const char* title;
  const char* due_at;
  std::int64_t assignee;
  const char* notice_title;  // null when no notice is due
  const char* notice_body;
};

const FieldCase kCases[] = {
    {"the centre reassigns, the desk renames", R"({"assignee":{"kind":"staff","id":13}})",
     "title = 'Ask about the schedule'", "Ask about the schedule", kDue, 13, nullptr, nullptr},
    {"the centre moves the due time, the desk renames", R"({"due_at":"2026-12-22T11:00:00+00:00"})",
     "title = 'Ask about the schedule'", "Ask about the schedule", "2026-12-22T11:00:00Z", 12, nullptr, nullptr},
    {"the centre renames, the desk moves the due time", R"({"purpose":"Call about the payment"})",
     "due_at = '2026-12-21T15:00:00Z'", "Call about the payment", "2026-12-21T15:00:00Z", 12, nullptr, nullptr},
    {"the centre reassigns, the desk moves the due time", R"({"assignee":{"kind":"staff","id":13}})",
     "due_at = '2026-12-21T15:00:00Z'", kTitle, "2026-12-21T15:00:00Z", 13, nullptr, nullptr},
    {"the centre renames, the desk reassigns", R"({"purpose":"Call about the payment"})", "assignee_id = 4",
     "Call about the payment", kDue, 14, nullptr, nullptr},
    {"both rename", R"({"purpose":"Call about the payment"})", "title = 'Ask about the schedule'",
     "Call about the payment", kDue, 12,
     "The change of follow-up \u201CAsk about the schedule\u201D was not sent to the centre",
     "The title was changed at the centre meanwhile, so the centre's value stands."},
    {"both move the due time", R"({"due_at":"2026-12-22T11:00:00+00:00"})", "due_at = '2026-12-21T15:00:00Z'", kTitle,
     "2026-12-22T11:00:00Z", 12, "The change of follow-up \u201CCall about the trial\u201D was not sent to the centre",
     "The due time was changed at the centre meanwhile, so the centre's value stands."},
    {"both reassign", R"({"assignee":{"kind":"staff","id":13}})", "assignee_id = 4", kTitle, kDue, 13,
     "The change of follow-up \u201CCall about the trial\u201D was not sent to the centre",
     "The assignee was changed at the centre meanwhile, so the centre's value stands."},
};

// "2026-12-20T09:00:00Z" as the centre keeps what the desk sends.
std::string as_sent(std::string due_at) { return due_at.replace(due_at.size() - 1, 1, "+00:00"); }

struct FollowUpFieldMerge : test::DeskServiceDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
  std::int64_t lead_id = 0;

  FollowUpFieldMerge() {
    db::fix_clock(*db::parse_instant("2026-12-14T09:00:00Z"));
    fake_centre::list_follow_ups(centre, follow_ups);
    agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
    agent(3, "Bekzod Tursunov", "staff:13", std::nullopt);
    agent(4, "Dilshod Karimov", "staff:14", std::nullopt);
    lead_id = lead("4021");
    run("DELETE FROM sync_outbox");
  }
  ~FollowUpFieldMerge() override { db::fix_clock(std::nullopt); }

  // A task the centre holds as its follow-up, both ends agreeing: its centre id.
  std::int64_t known_task(std::int64_t& task_id) {
    task_id = insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 2, 2, ?2, ?3, '2026-12-14T08:00:00Z')",
        {lead_id, kTitle, kDue});
    const std::int64_t made = follow_ups->next_id;
    push();
    pull();
    EXPECT_EQ(outbox("tasks"), 0);
    EXPECT_EQ(follow_ups->stored().at(made).status, "pending");
    return made;
  }
  // The push with every retry due now.
  void push() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)crm_sync::push_outbox(*app);
  }
  // The pull's other lists are empty or missing here: only its follow-ups matter.
  void pull() { (void)crm_sync::pull_centre(*app); }
  void edit(std::int64_t task_id, const char* assignments) {
    run(std::string("UPDATE tasks SET ") + assignments + " WHERE id = ?1", {task_id});
  }

  // The desk's change waits for `wait` while the centre makes its own; then
  // the desk's next push goes, and a pull after it.
  void wait_then_push(const FieldCase& c, Wait wait, std::int64_t task_id, std::int64_t made) {
    const Json centre_change = Json::parse(c.centre_change);
    switch (wait) {
      case Wait::busy_push:
      case Wait::busy_push_then_no_pull:
        edit(task_id, c.desk_edit);
        centre.script("POST", "/crm/follow-ups/" + std::to_string(made) + "/cancel/",
                      Reply{503, R"({"message":"Try later."})"});
        push();
        ASSERT_EQ(outbox("tasks"), 1);
        follow_ups->change(made, centre_change);
        if (wait == Wait::busy_push) pull();
        break;
      case Wait::pull_in_flight: {
        follow_ups->change(made, centre_change);
        bool edited = false;
        follow_ups->while_list_answers = [&] {
          edit(task_id, c.desk_edit);
          edited = true;
        };
        pull();
        follow_ups->while_list_answers = nullptr;
        ASSERT_TRUE(edited);
        break;
      }
      case Wait::not_pushed_yet:
        edit(task_id, c.desk_edit);
        follow_ups->change(made, centre_change);
        break;
    }
    push();
    pull();
  }

  // Both ends hold the case's title, due time and assignee in one pending
  // follow-up, no follow-up was made with a value the centre had replaced,
  // and the notice is the case's.
  void expect_both_ends(const FieldCase& c, std::int64_t task_id, std::int64_t made, std::size_t creates_before) {
    const Json assignee = {{"kind", "staff"}, {"id", c.assignee}};
    std::vector<fake_centre::StoredFollowUp> pending;
    for (const auto& [id, follow_up] : follow_ups->stored())
      if (id >= made && follow_up.status == "pending") pending.push_back(follow_up);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].purpose, c.title);
    EXPECT_EQ(pending[0].due_at, as_sent(c.due_at));
    EXPECT_EQ(pending[0].assignee, assignee);
    // The desk's task holds what the centre holds, and nothing waits.
    const Json task = query("SELECT title, due_at, assignee_id, external_id FROM tasks WHERE id = ?1", {task_id});
    EXPECT_EQ(task, Json::array({{{"title", c.title},
                                  {"due_at", c.due_at},
                                  {"assignee_id", c.assignee - 10},
                                  {"external_id", std::to_string(pending[0].id)}}}));
    EXPECT_EQ(outbox("tasks"), 0);
    const auto creates = centre.requests_to("POST", kFollowUps);
    for (std::size_t i = creates_before + 1; i < creates.size(); ++i)
      EXPECT_EQ(creates[i].json(), Json({{"purpose", c.title}, {"due_at", as_sent(c.due_at)}, {"assignee", assignee}}));
    const Json seen = query("SELECT title, body FROM notices WHERE lead_id = ?1", {lead_id});
    if (c.notice_title) {
      EXPECT_EQ(seen, Json::array({{{"title", c.notice_title}, {"body", c.notice_body}}}));
    } else {
      EXPECT_TRUE(seen.empty()) << seen.dump();
    }
  }

  void run_cases(std::initializer_list<Wait> waits) {
    for (const FieldCase& c : kCases) {
      for (const Wait wait : waits) {
        SCOPED_TRACE(std::string(c.name) + ", " + kWaitNames[static_cast<int>(wait)]);
        run("DELETE FROM notices");
        const std::size_t creates_before = centre.requests_to("POST", kFollowUps).size();
        std::int64_t task_id = 0;
        const std::int64_t made = known_task(task_id);
        wait_then_push(c, wait, task_id, made);
        expect_both_ends(c, task_id, made, creates_before);
      }
    }
  }
};

TEST_F(FollowUpFieldMerge, TheCentresChangeOfAnotherFieldSurvivesAndTheSameFieldTellsThePerson) {
  run_cases({Wait::busy_push, Wait::pull_in_flight});
}

// The centre's change lands after the desk's last pull: the push itself reads
// the centre's follow-up before it replaces it.
TEST_F(FollowUpFieldMerge, AChangeAtTheCentreJustBeforeThePushIsNotUndone) {
  run_cases({Wait::not_pushed_yet, Wait::busy_push_then_no_pull});
}

// The lead holds more follow-ups at the centre than one page of its list: the
// push reads on to the page that holds the one it replaces.
TEST_F(FollowUpFieldMerge, AFollowUpPastTheFirstPageOfItsLeadIsReadToo) {
  for (int i = 0; i < 150; ++i) follow_ups->add("4021", "Earlier call " + std::to_string(i), kDue, Json());
  const FieldCase& c = kCases[1];  // the centre moves the due time, the desk renames
  std::int64_t task_id = 0;
  const std::int64_t made = known_task(task_id);
  wait_then_push(c, Wait::not_pushed_yet, task_id, made);
  expect_both_ends(c, task_id, made, 0);
  EXPECT_FALSE(centre.requests_to("GET", kFollowUps).empty());
}

// The centre cancels the follow-up while the desk's change of its open task
// waits: the cancel stands, no new follow-up is made of work called off
// there, and the person is told the change was not sent.
TEST_F(FollowUpFieldMerge, AFollowUpCancelledAtTheCentreIsNotMadeAgain) {
  constexpr const char* kCancel = R"({"status":"cancelled"})";
  const FieldCase cases[] = {
      {"the desk renames", kCancel, "title = 'Ask about the schedule'", "Ask about the schedule", kDue, 12, nullptr,
       nullptr},
      {"the desk moves the due time", kCancel, "due_at = '2026-12-21T15:00:00Z'", kTitle, kDue, 12, nullptr, nullptr},
      {"the desk reassigns", kCancel, "assignee_id = 4", kTitle, kDue, 12, nullptr, nullptr},
  };
  for (const FieldCase& c : cases) {
    for (const Wait wait : {Wait::pull_in_flight, Wait::not_pushed_yet}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kWaitNames[static_cast<int>(wait)]);
      run("DELETE FROM notices");
      std::int64_t task_id = 0;
      const std::int64_t made = known_task(task_id);
      wait_then_push(c, wait, task_id, made);

      for (const auto& [id, follow_up] : follow_ups->stored()) {
        if (id >= made) {
          EXPECT_EQ(follow_up.status, "cancelled") << id;
        }
      }
      EXPECT_EQ(outbox("tasks"), 0);
      const std::string title =
          std::string("The change of follow-up \u201C") + c.title + "\u201D was not sent to the centre";
      EXPECT_EQ(
          query("SELECT title, body FROM notices WHERE lead_id = ?1", {lead_id}),
          Json::array({{{"title", title},
                        {"body", "The status was changed at the centre meanwhile, so the centre's value stands."}}}));
    }
  }
}

// The centre completes the follow-up while the desk's change of its open task
// waits: the task is done at both ends, nothing is made anew, and the person
// is told the change was not sent.
TEST_F(FollowUpFieldMerge, AFollowUpCompletedAtTheCentreTellsThePersonTheChangeWasNotSent) {
  constexpr const char* kComplete = R"({"status":"completed"})";
  const FieldCase cases[] = {
      {"the desk renames", kComplete, "title = 'Ask about the schedule'", "Ask about the schedule", kDue, 12, nullptr,
       nullptr},
      {"the desk moves the due time", kComplete, "due_at = '2026-12-21T15:00:00Z'", kTitle, kDue, 12, nullptr, nullptr},
  };
  for (const FieldCase& c : cases) {
    for (const Wait wait : {Wait::pull_in_flight, Wait::not_pushed_yet, Wait::busy_push}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kWaitNames[static_cast<int>(wait)]);
      run("DELETE FROM notices");
      std::int64_t task_id = 0;
      const std::int64_t made = known_task(task_id);
      const std::size_t creates_before = centre.requests_to("POST", kFollowUps).size();
      wait_then_push(c, wait, task_id, made);

      EXPECT_EQ(follow_ups->stored().at(made).status, "completed");
      EXPECT_EQ(centre.requests_to("POST", kFollowUps).size(), creates_before);
      EXPECT_EQ(query("SELECT done_at IS NOT NULL AS done FROM tasks WHERE id = ?1", {task_id}),
                Json::array({{{"done", true}}}));
      EXPECT_EQ(outbox("tasks"), 0);
      // A cancel of the desk's own already on its way is refused by the
      // centre, and that refusal is what the person reads.
      const std::string title =
          wait == Wait::busy_push
              ? std::string("Follow-up \u201C") + kTitle + "\u201D was not sent to the centre"
              : std::string("The change of follow-up \u201C") + c.title + "\u201D was not sent to the centre";
      const std::string body = wait == Wait::busy_push
                                   ? "The follow-up is completed."
                                   : "The status was changed at the centre meanwhile, so the centre's value stands.";
      EXPECT_EQ(query("SELECT title, body FROM notices WHERE lead_id = ?1", {lead_id}),
                Json::array({{{"title", title}, {"body", body}}}));
    }
  }
}

// A follow-up is replaced only after the centre gave it as it stands: till
// then the change waits, and nothing at the centre is cancelled.
TEST_F(FollowUpFieldMerge, WhileTheCentreDoesNotGiveTheFollowUpTheChangeWaits) {
  struct Unread {
    const char* name;
    Reply reply;
  };
  const Unread answers[] = {{"503", Reply{503, R"({"message":"Try later."})"}},
                            {"an HTML page", Reply{200, "<html><body>Sign in to the Wi-Fi</body></html>"}},
                            {"an object, not a list", Reply{200, R"({"data":{"id":9001}})"}},
                            {"a list without it", Reply{200, R"({"data":[]})"}}};
  for (const Unread& unread : answers) {
    SCOPED_TRACE(unread.name);
    std::int64_t task_id = 0;
    const std::int64_t made = known_task(task_id);
    const std::string cancel = "/crm/follow-ups/" + std::to_string(made) + "/cancel/";
    edit(task_id, "title = 'Ask about the schedule'");
    centre.script("GET", kFollowUps, unread.reply);
    push();
    EXPECT_TRUE(centre.requests_to("POST", cancel).empty());
    EXPECT_EQ(follow_ups->stored().at(made).status, "pending");
    EXPECT_EQ(query("SELECT last_error FROM sync_outbox WHERE tbl = 'tasks'"),
              Json::array({{{"last_error",
                             "busy: The centre did not give the follow-up as it stands now; the change waits."}}}));
    // Given the next time, the change goes.
    push();
    EXPECT_EQ(centre.requests_to("POST", cancel).size(), 1u);
    EXPECT_EQ(follow_ups->stored().rbegin()->second.purpose, "Ask about the schedule");
    EXPECT_EQ(outbox("tasks"), 0);
  }
}

}  // namespace
