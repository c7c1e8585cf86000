#include <algorithm>
#include <limits>
#include <set>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "insight/calls_desk.hpp"
#include "support/statement_plans.hpp"

namespace test {
namespace {

using db::Json;

constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;

struct CallQueue : CallsDesk {
  Json queue(const std::string& token, Json args = Json::object()) { return calls_ok("calls.queue", args, token); }

  // The queue item of one lead, or null.
  Json item_for(const Json& items, std::int64_t lead_id) {
    for (const Json& item : items)
      if (item["lead"]["id"] == lead_id) return item;
    return nullptr;
  }

  // A lead that no new-lead rule proposes: contacted, and warm.
  std::int64_t contacted_lead(Json fields = Json::object()) {
    fields["stage_id"] = stage("contacted");
    return put_lead(fields);
  }

  // The queue as written straight into a reply.
  Json written_queue(const std::string& token) {
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, token));
    ctx.reply_use = db::ReplyUse::written_out;
    return must(insight::calls_ops(ctx, "calls.queue", Json::object()));
  }

  void expect_item(const Json& items, std::int64_t lead_id, const char* kind, const char* reason,
                   std::int64_t priority) {
    const Json item = item_for(items, lead_id);
    ASSERT_FALSE(item.is_null()) << "lead " << lead_id << " is not in the queue";
    EXPECT_EQ(item["kind"], kind);
    EXPECT_EQ(item["reason"], reason);
    EXPECT_EQ(item["priority"], priority);
  }
};

TEST_F(CallQueue, NewLeadsByTimeWaited) {
  const struct {
    const char* name;
    std::int64_t age;
    const char* reason;
    std::int64_t priority;
  } cases[] = {{"30 seconds", 30, "New lead · just came in", 1000},
               {"150 minutes", 150 * kMinute, "New lead · waiting 2 h", 1150},
               {"20 hours", 20 * kHour, "New lead · waiting 20 h", 1900},
               {"3 days", 3 * kDay, "New lead · waiting 3 days", 1900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = put_lead({{"created_at", at(-c.age)}});
    expect_item(queue(boss), lead, "new", c.reason, c.priority);
    EXPECT_EQ(item_for(queue(boss), lead)["task_id"], nullptr);
  }
}

TEST_F(CallQueue, NewLeadLeavesAfterItsFirstFinishedCallAndComesBackAsRetry) {
  const std::int64_t lead = put_lead({{"created_at", at(-5 * kHour)}});
  put_call(lead, ali_id, "out", -2 * kHour - 1, "no_answer");
  expect_item(queue(boss), lead, "retry", "No answer once · try again", 540);
}

TEST_F(CallQueue, FollowUpsDueByTheEndOfTheCentresDay) {
  const struct {
    const char* name;
    const char* kind;
    std::int64_t due;
    const char* reason;  // null: not listed
    std::int64_t priority;
  } cases[] = {{"call-back in 20 minutes", "call", 20 * kMinute, "Call-back promised 15:20", 670},
               {"follow-up in 4 hours", "follow_up", 3 * kHour + 58 * kMinute, "Follow-up due 18:58", 648},
               {"call-back 25 minutes late", "call", -25 * kMinute, "Call-back promised 14:35 · late", 802},
               {"follow-up 25 minutes late", "follow_up", -25 * kMinute, "Follow-up was due 14:35", 802},
               {"due yesterday", "follow_up", -kDay, "Overdue since yesterday", 880},
               {"due 12 days ago", "call", -12 * kDay, "Overdue for 12 days", 970},
               {"due 23:59 local today", "call", 8 * kHour + 59 * kMinute, "Call-back promised 23:59", 618},
               {"due tomorrow local", "call", 9 * kHour, nullptr, 0},
               {"a trial is no follow-up", "meeting", -kHour, nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = contacted_lead();
    const std::int64_t task = put_task(lead, ali_id, c.kind, c.due);
    const Json items = queue(boss);
    if (!c.reason) {
      EXPECT_TRUE(item_for(items, lead).is_null());
      continue;
    }
    expect_item(items, lead, std::string(c.kind) == "call" ? "callback" : "follow_up", c.reason, c.priority);
    EXPECT_EQ(item_for(items, lead)["task_id"], task);
    EXPECT_EQ(item_for(items, lead)["due_at"], at(c.due));
  }
}

TEST_F(CallQueue, FollowUpSkippedWhenSomeoneTriedSinceItBecameCurrent) {
  const std::int64_t tried = contacted_lead();
  put_task(tried, ali_id, "follow_up", kHour, -3 * kHour);
  put_call(tried, ali_id, "out", -30 * kMinute, "interested");
  const std::int64_t older_try = contacted_lead();
  put_task(older_try, ali_id, "follow_up", kHour, -10 * kMinute);
  put_call(older_try, ali_id, "out", -30 * kMinute, "interested");
  const Json items = queue(boss);
  EXPECT_TRUE(item_for(items, tried).is_null());
  expect_item(items, older_try, "follow_up", "Follow-up due 16:00", 666);
}

// Two follow-ups of one lead with the same priority: the one due first is
// shown, and of two due at the same time the older record.
TEST_F(CallQueue, TiedFollowUpsOfOneLeadShowTheEarliestDue) {
  const struct {
    const char* name;
    std::int64_t first_due, second_due;  // created in this order
    bool second_wins;
    const char* reason;
  } cases[] = {{"later record due earlier", -12 * kDay, -15 * kDay, true, "Overdue for 15 days"},
               {"older record due earlier", -15 * kDay, -12 * kDay, false, "Overdue for 15 days"},
               {"due at the same time", -11 * kDay, -11 * kDay, false, "Overdue for 11 days"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = contacted_lead();
    const std::int64_t first = put_task(lead, ali_id, "call", c.first_due);
    const std::int64_t second = put_task(lead, ali_id, "follow_up", c.second_due);
    const Json items = queue(boss);
    expect_item(items, lead, c.second_wins ? "follow_up" : "callback", c.reason, 970);
    EXPECT_EQ(item_for(items, lead)["task_id"], c.second_wins ? second : first);
  }
}

// An agent's follow-ups of one lead are those given to them and, when the
// lead is theirs, those given to anyone else: the one due first is shown
// whoever it was given to, and of two due at the same time the older record.
TEST_F(CallQueue, AnAgentsTiedFollowUpsOfOneLeadShowTheEarliestDueWhoeverHasThem) {
  const struct {
    const char* name;
    std::int64_t ali_due, vali_due;  // ali's created first
    bool valis_wins;
  } cases[] = {{"vali's due earlier", -12 * kDay, -15 * kDay, true},
               {"ali's due earlier", -15 * kDay, -12 * kDay, false},
               {"due at the same time", -11 * kDay, -11 * kDay, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = contacted_lead({{"owner_id", ali_id}});
    const std::int64_t alis = put_task(lead, ali_id, "call", c.ali_due);
    const std::int64_t valis = put_task(lead, vali_id, "follow_up", c.vali_due);
    EXPECT_EQ(item_for(queue(ali), lead)["task_id"], c.valis_wins ? valis : alis);
  }
}

// A family that asked not to be called stays out of an agent's queue through
// any of its follow-ups long overdue, whether the lead or the follow-up is theirs.
TEST_F(CallQueue, AnAgentsOverdueFollowUpsOfFamiliesNotToBeCalledAreLeftOut) {
  const struct {
    const char* name;
    std::int64_t owner, assignee;
  } cases[] = {{"ali's lead, vali's follow-up", ali_id, vali_id},
               {"vali's lead, ali's follow-up", vali_id, ali_id},
               {"ali's lead and follow-up", ali_id, ali_id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t asked_not = contacted_lead({{"owner_id", c.owner}, {"do_not_contact", true}});
    put_task(asked_not, c.assignee, "call", -12 * kDay);
    const std::int64_t callable = contacted_lead({{"owner_id", c.owner}});
    put_task(callable, c.assignee, "call", -12 * kDay);
    const Json items = queue(ali);
    EXPECT_TRUE(item_for(items, asked_not).is_null());
    expect_item(items, callable, "callback", "Overdue for 12 days", 970);
  }
}

TEST_F(CallQueue, MissedAndUnansweredCalls) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> calls;  // outcome, started (direction out unless "in:")
    const char* kind;
    const char* reason;
    std::int64_t priority;
  } cases[] = {
      {"missed just now", {{"in:no_answer", -30}}, "callback", "Missed their call just now · call back", 950},
      {"missed 3 hours ago", {{"in:busy", -3 * kHour}}, "callback", "Missed their call 3 h ago · call back", 950},
      {"busy twice", {{"busy", -5 * kHour}, {"no_answer", -3 * kHour}}, "retry", "No answer twice · try again", 530},
      {"three times after a talk",
       {{"interested", -9 * kHour}, {"busy", -7 * kHour}, {"no_answer", -5 * kHour}, {"busy", -3 * kHour}},
       "retry",
       "No answer 3 times · try again",
       520},
      {"tried an hour ago", {{"no_answer", -kHour}}, nullptr, nullptr, 0},
      {"five tries",
       {{"busy", -9 * kHour}, {"busy", -8 * kHour}, {"busy", -7 * kHour}, {"busy", -6 * kHour}, {"busy", -5 * kHour}},
       nullptr,
       nullptr,
       0},
      {"answered last", {{"no_answer", -5 * kHour}, {"interested", -3 * kHour}}, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = contacted_lead();
    for (const auto& [outcome, started] : c.calls) {
      const std::string text = outcome;
      const bool in = text.rfind("in:", 0) == 0;
      put_call(lead, ali_id, in ? "in" : "out", started, in ? text.substr(3) : text);
    }
    const Json items = queue(boss);
    if (!c.kind) {
      EXPECT_TRUE(item_for(items, lead).is_null());
      continue;
    }
    expect_item(items, lead, c.kind, c.reason, c.priority);
  }
}

TEST_F(CallQueue, TrialLessonsToConfirmOrFollowUp) {
  const std::int64_t trial = add_stage("trial", 2);
  const struct {
    const char* name;
    std::int64_t due;
    std::optional<std::int64_t> last_talk;
    const char* reason;
    std::int64_t priority;
  } cases[] = {{"today at 18:00", 3 * kHour, std::nullopt, "Trial lesson today 18:00 · confirm", 710},
               {"tomorrow", 20 * kHour, std::nullopt, "Trial lesson tomorrow · confirm", 700},
               {"spoken to 10 hours ago", 3 * kHour, -10 * kHour, nullptr, 0},
               {"two hours after it", -2 * kHour, std::nullopt, "Trial lesson was at 13:00 · ask how it went", 720},
               {"talked since the lesson", -2 * kHour, -kHour, nullptr, 0},
               {"30 hours ahead", 30 * kHour, std::nullopt, nullptr, 0},
               {"13 hours ago", -13 * kHour, std::nullopt, nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = put_lead({{"stage_id", trial}});
    const std::int64_t task = put_task(lead, ali_id, "trial", c.due);
    if (c.last_talk) put_call(lead, ali_id, "out", *c.last_talk, "interested");
    const Json items = queue(boss);
    if (!c.reason) {
      EXPECT_TRUE(item_for(items, lead).is_null());
      continue;
    }
    expect_item(items, lead, "trial", c.reason, c.priority);
    EXPECT_EQ(item_for(items, lead)["task_id"], task);
  }
}

TEST_F(CallQueue, HotLeadsGoneQuiet) {
  const struct {
    const char* name;
    std::int64_t silent;
    const char* reason;
    std::int64_t priority;
  } cases[] = {{"2 days", 2 * kDay, nullptr, 0},
               {"5 days", 5 * kDay, "Hot lead · silent for 5 days", 405},
               {"90 days", 90 * kDay, "Hot lead · silent for 90 days", 460}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = contacted_lead({{"temperature", "hot"}, {"last_contact_at", at(-c.silent)}});
    const Json items = queue(boss);
    if (!c.reason) {
      EXPECT_TRUE(item_for(items, lead).is_null());
      continue;
    }
    expect_item(items, lead, "hot", c.reason, c.priority);
  }
  const std::int64_t never_contacted = contacted_lead({{"temperature", "hot"}, {"created_at", at(-4 * kDay)}});
  expect_item(queue(boss), never_contacted, "hot", "Hot lead · silent for 4 days", 404);
  const std::int64_t asked_not = contacted_lead({{"temperature", "hot"}, {"do_not_contact", true}});
  EXPECT_TRUE(item_for(queue(boss), asked_not).is_null());
}

TEST_F(CallQueue, OneItemPerLeadUnderItsHighestPriorityInQueueOrder) {
  const std::int64_t lead = put_lead({{"created_at", at(-kHour)}});
  put_task(lead, ali_id, "call", -8 * kDay);
  const std::int64_t later = contacted_lead();
  put_task(later, ali_id, "call", -8 * kDay);
  put_call(later, ali_id, "in", -kHour, "no_answer");
  const Json items = queue(boss);
  ASSERT_EQ(items.size(), 2u);
  expect_item(items, lead, "new", "New lead · waiting 1 h", 1060);
  // 950 from an overdue follow-up beats the equal 950 of a missed call: the earlier source wins.
  expect_item(items, later, "callback", "Overdue for 8 days", 950);
  EXPECT_EQ(items[0]["lead"]["id"], lead);
  EXPECT_EQ(items[0]["lead"]["stage_key"], "new");
}

TEST_F(CallQueue, AnAgentSeesTheirOwnAndUnownedLeadsAndTheirFollowUps) {
  const std::int64_t own = put_lead({{"owner_id", ali_id}});
  const std::int64_t nobodys = put_lead({});
  const std::int64_t others = put_lead({{"owner_id", vali_id}});
  const std::int64_t others_with_task = contacted_lead({{"owner_id", vali_id}});
  put_task(others_with_task, ali_id, "call", -kHour);
  const auto ids = [&](const Json& items) {
    std::set<std::int64_t> out;
    for (const Json& item : items) out.insert(item["lead"]["id"].get<std::int64_t>());
    return out;
  };
  EXPECT_EQ(ids(queue(ali)), (std::set<std::int64_t>{own, nobodys, others_with_task}));
  EXPECT_EQ(ids(queue(ali, {{"user_id", vali_id}})), (std::set<std::int64_t>{own, nobodys, others_with_task}));
  EXPECT_EQ(ids(queue(vali)), (std::set<std::int64_t>{nobodys, others, others_with_task}));
  EXPECT_EQ(ids(queue(boss)), (std::set<std::int64_t>{own, nobodys, others, others_with_task}));
  EXPECT_EQ(ids(queue(boss, {{"user_id", vali_id}})), (std::set<std::int64_t>{nobodys, others, others_with_task}));
  EXPECT_EQ(ids(queue(boss, {{"user_id", "2"}})).size(), 4u);
  EXPECT_EQ(must(insight::call_queue_items(*desk.conn, true, ali_id)), 3);
  EXPECT_EQ(must(insight::call_queue_items(*desk.conn, false, 0)), 4);
}

TEST_F(CallQueue, AtMostFortyItemsAndTheBadgeCountsThem) {
  for (int i = 0; i < 45; ++i) put_lead({{"created_at", at(-i * kMinute - kHour)}});
  const Json items = queue(boss);
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items[0]["priority"], 1104);
  EXPECT_EQ(items[39]["priority"], 1065);
  EXPECT_EQ(must(insight::call_queue_items(*desk.conn, false, 0)), 40);
}

TEST_F(CallQueue, SuggestedScriptByStage) {
  const std::int64_t fresh = put_lead({});
  const std::int64_t enrolled =
      put_lead({{"stage_id", stage("enrolled")}, {"temperature", "hot"}, {"created_at", at(-9 * kDay)}});
  EXPECT_EQ(item_for(queue(boss), fresh)["script_id"], nullptr);
  put_script("Old first call", "first_call", false);
  const std::int64_t any = put_script("Payment talk", "payment", true);
  const std::int64_t first = put_script("First call", "first_call", true);
  EXPECT_EQ(item_for(queue(boss), fresh)["script_id"], first);
  // An enrolled lead is in a won stage: not open, so no hot-lead item for it.
  EXPECT_TRUE(item_for(queue(boss), enrolled).is_null());
  EXPECT_EQ(must(insight::pick_script_for_lead(*desk.conn, "enrolled", "won")), std::optional<std::int64_t>(any));
  const std::int64_t follow = put_script("After enrolment", "follow_up", true);
  EXPECT_EQ(must(insight::pick_script_for_lead(*desk.conn, "enrolled", "won")), std::optional<std::int64_t>(follow));
}

TEST_F(CallQueue, RefusesACallerWithoutAnId) {
  db::OpContext ctx{std::nullopt, *desk.conn, nullptr};
  EXPECT_EQ(error_of(insight::calls_ops(ctx, "calls.queue", Json::object())), "unauthorized: Sign in to continue.");
  EXPECT_EQ(error_of(insight::calls_ops(ctx, "calls.ring", Json::object())),
            "not_found: Unknown operation `calls.ring`.");
  EXPECT_EQ(error_of(insight::calls_ops(ctx, "reports.today", Json::object())), "unauthorized: Sign in to continue.");
  EXPECT_EQ(error_of(insight::calls_ops(ctx, "reports.weekly", Json::object())),
            "not_found: Unknown operation `reports.weekly`.");
}

}  // namespace
}  // namespace test

namespace test {
namespace {

struct CallQueueCut : CallsDesk {};

// Sources that cannot reach the first 40 are not read; what they would have
// added must not be missed when there is room for it.
TEST_F(CallQueueCut, LowerSourcesFillTheRoomTheHigherOnesLeave) {
  for (int i = 0; i < 39; ++i) put_lead({{"created_at", at(-3600)}});
  const std::int64_t missed = put_lead({{"stage_id", stage("contacted")}});
  put_call(missed, ali_id, "in", -3600, "no_answer");
  db::Json items = calls_ok("calls.queue", db::Json::object(), boss);
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items[39]["lead"]["id"], missed);
  const std::int64_t fortieth = put_lead({{"created_at", at(-3600)}});
  items = calls_ok("calls.queue", db::Json::object(), boss);
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items[39]["lead"]["id"], fortieth);
  EXPECT_EQ(must(insight::call_queue_items(*desk.conn, false, 0)), 40);
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// The new leads are read in id order only until 40 of them share the top
// priority (15 hours of waiting or more); the queue must be the one a full
// read of the stage gives: priority first, then the lower lead id.
struct NewLeadWalk : CallsDesk {
  enum class Kind { callable, called, do_not_contact, vali_owns, overdue_follow_up };
  struct Group {
    int count;
    std::int64_t waited;  // seconds since the lead came in
    Kind kind;
  };
  struct Run {
    int group, first, count;  // the queue places held by leads first..first+count-1 of a group
  };

  std::vector<std::int64_t> put_group(const Group& g) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < g.count; ++i) {
      db::Json fields = {{"created_at", at(-g.waited)}};
      if (g.kind == Kind::do_not_contact) fields["do_not_contact"] = true;
      if (g.kind == Kind::vali_owns) fields["owner_id"] = vali_id;
      if (g.kind == Kind::overdue_follow_up) fields["stage_id"] = stage("contacted");
      ids.push_back(put_lead(fields));
      if (g.kind == Kind::called) put_call(ids.back(), ali_id, "out", -g.waited / 2, "no_answer");
      if (g.kind == Kind::overdue_follow_up) put_task(ids.back(), ali_id, "call", -8 * 86400);
    }
    return ids;
  }

  void clear() {
    for (const char* sql : {"DELETE FROM leads", "DELETE FROM calls", "DELETE FROM tasks"})
      must(db::execute_sql(*desk.conn, sql));
  }
};

TEST_F(NewLeadWalk, TheFirstFortyAreThoseOfTheWholeStage) {
  constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  using K = Kind;
  const struct {
    const char* name;
    std::vector<Group> groups;  // put in this order, so ids rise from group to group
    bool as_ali;
    std::vector<Run> expect;
  } cases[] = {
      {"ties at the ceiling after a page of younger leads",
       {{30, kHour, K::callable}, {50, 2 * kDay, K::callable}},
       false,
       {{1, 0, 40}}},
      {"called and do-not-contact leads are passed over",
       {{40, 2 * kDay, K::called},
        {20, 2 * kDay, K::do_not_contact},
        {10, kHour, K::callable},
        {45, 20 * kHour, K::callable}},
       false,
       {{3, 0, 40}}},
      {"the ceiling is reached at 15 hours",
       {{45, 899 * kMinute, K::callable}, {41, 900 * kMinute, K::callable}},
       false,
       {{1, 0, 40}}},
      {"too few at the ceiling: the younger follow by time waited",
       {{39, 2 * kDay, K::callable}, {5, kHour, K::callable}, {5, 2 * kHour, K::callable}},
       false,
       {{0, 0, 39}, {2, 0, 1}}},
      {"another agent's leads do not count for ali",
       {{60, 2 * kDay, K::vali_owns}, {45, 2 * kDay, K::callable}},
       true,
       {{1, 0, 40}}},
      {"the centre sees every agent's leads",
       {{60, 2 * kDay, K::vali_owns}, {45, 2 * kDay, K::callable}},
       false,
       {{0, 0, 40}}},
      {"room left for an overdue call-back",
       {{39, 2 * kDay, K::callable}, {1, 0, K::overdue_follow_up}},
       false,
       {{0, 0, 39}, {1, 0, 1}}},
      {"no room left for an overdue call-back",
       {{40, 2 * kDay, K::callable}, {1, 0, K::overdue_follow_up}},
       false,
       {{0, 0, 40}}},
      // Leads that came in together wait equally long: the lowest ids.
      {"an import's leads of one minute", {{90, 5 * kMinute, K::callable}}, false, {{0, 0, 40}}},
      {"an older lead after two pages of younger ones",
       {{85, kHour, K::callable}, {1, 3 * kHour, K::callable}, {3, 2 * kHour, K::callable}},
       false,
       {{1, 0, 1}, {2, 0, 3}, {0, 0, 36}}},
      {"another agent's older lead does not hold ali's walk",
       {{50, kHour, K::callable}, {1, 2 * kDay, K::vali_owns}, {1, 3 * kHour, K::callable}},
       true,
       {{2, 0, 1}, {0, 0, 39}}},
      {"a do-not-contact older lead does not hold the walk",
       {{50, kHour, K::callable}, {1, 2 * kDay, K::do_not_contact}, {1, 2 * kHour, K::callable}},
       false,
       {{2, 0, 1}, {0, 0, 39}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::vector<std::int64_t>> groups;
    for (const Group& g : c.groups) groups.push_back(put_group(g));
    std::vector<std::int64_t> expected;
    for (const Run& r : c.expect)
      expected.insert(expected.end(), groups[r.group].begin() + r.first, groups[r.group].begin() + r.first + r.count);
    std::vector<std::int64_t> got;
    for (const db::Json& item : calls_ok("calls.queue", db::Json::object(), c.as_ali ? ali : boss))
      got.push_back(item["lead"]["id"].get<std::int64_t>());
    EXPECT_EQ(got, expected);
  }
}

// Tens of thousands of leads an import brought in together wait equally long:
// once forty of them are read, no later one can rank above them, so the walk
// stops after its first pages however many there are.
TEST_F(NewLeadWalk, AnImportsLeadsAreNotReadToTheEnd) {
  put_group({400, 5 * 60, Kind::callable});
  for (const auto& [caller, token] : {std::pair{"leadership", boss}, std::pair{"agent", ali}}) {
    SCOPED_TRACE(caller);
    std::vector<std::string> texts;
    {
      const StatementTrace trace(*desk.conn);
      ASSERT_TRUE(calls("calls.queue", db::Json::object(), token).ok());
      texts = trace.texts();
    }
    const auto new_stage_reads = std::ranges::count_if(
        texts, [](const std::string& text) { return text.find("s.key = 'new'") != std::string::npos; });
    EXPECT_LE(new_stage_reads, 4);
  }
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// Due follow-ups are read in lead order while they share the ceiling (ten
// centre days overdue or more) and in due order after that, and missed calls
// in lead order, each walk only until the first 40 places are settled; the
// queue must be the one a full read gives: priority first, then the lower
// lead id.
struct LaterSourceWalk : CallsDesk {
  // Leads with follow-ups (or a new lead), then, from `missed` on, leads with calls only.
  enum class Kind {
    ali_follows,
    tried_since,
    vali_owns,
    ali_assigned,           // vali's lead, its follow-ups given to ali
    vali_assigned,          // ali's lead, its follow-ups given to vali
    vali_assigned_unowned,  // nobody's lead, its follow-ups given to vali
    new_lead,
    missed,
    vali_missed,
    answered_since,
    unanswered,
    unanswered_twice,
    missed_then_tried
  };
  struct Group {
    int count;
    std::int64_t due;  // seconds from now; for a new lead, how long ago it came in; unused for calls
    Kind kind;
    std::int64_t priority;  // its leads' priority; 0: not in the queue of the case's viewer
    int follow_ups = 1;     // per lead, the later ones an hour apart
  };

  std::vector<std::int64_t> put_group(const Group& g) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < g.count; ++i) {
      if (g.kind == Kind::new_lead) {
        ids.push_back(put_lead({{"created_at", at(g.due)}}));
        continue;
      }
      if (g.kind >= Kind::missed) {
        ids.push_back(put_calls(g.kind));
        continue;
      }
      ids.push_back(put_lead({{"stage_id", stage("contacted")}, {"owner_id", owner_of(g.kind)}}));
      for (int k = 0; k < g.follow_ups; ++k)
        put_task(ids.back(), assignee_of(g.kind), k % 2 ? "follow_up" : "call", g.due + k * 3600);
      if (g.kind == Kind::tried_since) put_call(ids.back(), ali_id, "out", -3600, "interested");
    }
    return ids;
  }

  Json owner_of(Kind kind) const {
    if (kind == Kind::vali_assigned_unowned) return nullptr;
    return kind == Kind::vali_owns || kind == Kind::ali_assigned ? vali_id : ali_id;
  }

  std::int64_t assignee_of(Kind kind) const {
    const bool vali = kind == Kind::vali_owns || kind == Kind::vali_assigned || kind == Kind::vali_assigned_unowned;
    return vali ? vali_id : ali_id;
  }

  // A lead in an open stage with the group's calls: missed three hours ago,
  // or unanswered then, some after an earlier call.
  std::int64_t put_calls(Kind kind) {
    const bool vali_owns = kind == Kind::vali_missed;
    const std::int64_t lead = put_lead({{"stage_id", stage("contacted")}, {"owner_id", vali_owns ? vali_id : ali_id}});
    if (kind == Kind::answered_since || kind == Kind::missed_then_tried)
      put_call(lead, ali_id, "in", -5 * 3600, "no_answer");
    if (kind == Kind::answered_since) put_call(lead, ali_id, "out", -3 * 3600, "interested");
    if (kind == Kind::missed || kind == Kind::vali_missed) put_call(lead, ali_id, "in", -3 * 3600, "busy");
    if (kind == Kind::unanswered_twice) put_call(lead, ali_id, "out", -5 * 3600, "busy");
    if (kind == Kind::unanswered || kind == Kind::unanswered_twice || kind == Kind::missed_then_tried)
      put_call(lead, ali_id, "out", -3 * 3600, "no_answer");
    return lead;
  }

  using Place = std::pair<std::int64_t, std::int64_t>;  // lead id, priority

  // The first 40 places of a full read: every listed lead, by priority, then id.
  static std::vector<Place> full_read(const std::vector<Group>& groups,
                                      const std::vector<std::vector<std::int64_t>>& ids) {
    std::vector<Place> ranked;
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (const std::int64_t id : ids[g])
        if (groups[g].priority > 0) ranked.emplace_back(id, groups[g].priority);
    std::sort(ranked.begin(), ranked.end(), [](const Place& a, const Place& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (ranked.size() > 40) ranked.resize(40);
    return ranked;
  }

  void clear() {
    for (const char* sql : {"DELETE FROM leads", "DELETE FROM calls", "DELETE FROM tasks"})
      must(db::execute_sql(*desk.conn, sql));
  }

  // Puts the groups into an empty desk and compares the viewer's queue with a full read.
  void expect_full_read(const std::vector<Group>& groups, const std::string& token) {
    clear();
    std::vector<std::vector<std::int64_t>> ids;
    for (const Group& g : groups) ids.push_back(put_group(g));
    std::vector<Place> got;
    for (const db::Json& item : calls_ok("calls.queue", db::Json::object(), token))
      got.emplace_back(item["lead"]["id"].get<std::int64_t>(), item["priority"].get<std::int64_t>());
    EXPECT_EQ(got, full_read(groups, ids));
  }
};

TEST_F(LaterSourceWalk, FollowUpsGiveTheFirstFortyOfAFullRead) {
  constexpr std::int64_t kHour = 3600, kDay = 86400;
  // 15:00 on the centre's clock: its day began 15 hours ago.
  constexpr std::int64_t kNineDaysBack = -9 * kDay - 15 * kHour;
  using K = Kind;
  const struct {
    const char* name;
    std::vector<Group> groups;  // put in this order, so lead ids rise from group to group
    bool as_boss = false;
  } cases[] = {
      {"at the ceiling the lower lead goes first, whenever due",
       {{30, -10 * kDay, K::ali_follows, 970}, {30, -20 * kDay, K::ali_follows, 970}}},
      {"the ceiling begins ten centre days back",
       {{45, kNineDaysBack, K::ali_follows, 960}, {45, kNineDaysBack - 1, K::ali_follows, 970}}},
      {"too few at the ceiling: the later follow by priority",
       {{20, -2 * kDay, K::ali_follows, 890},
        {20, -3 * kDay, K::ali_follows, 900},
        {5, -12 * kDay, K::ali_follows, 970}}},
      {"ties below the ceiling across pages, lower leads due later",
       {{30, -5 * kDay + kHour, K::ali_follows, 920}, {30, -5 * kDay, K::ali_follows, 920}}},
      {"late today, then due tonight", {{30, 2 * kHour, K::ali_follows, 660}, {30, -30 * 60, K::ali_follows, 803}}},
      {"tried since: passed over, not counted",
       {{45, -12 * kDay, K::tried_since, 0}, {45, -11 * kDay, K::ali_follows, 970}}},
      {"another agent's follow-ups do not count for ali",
       {{60, -12 * kDay, K::vali_owns, 0}, {45, -12 * kDay, K::ali_follows, 970}}},
      {"ali's follow-ups are those given to ali and those of ali's leads, across pages",
       {{15, -12 * kDay, K::vali_owns, 0},
        {10, -12 * kDay, K::ali_assigned, 970},
        {15, -12 * kDay, K::vali_owns, 0},
        {10, -12 * kDay, K::vali_assigned, 970, 2},
        {5, -12 * kDay, K::vali_assigned_unowned, 0},
        {10, -11 * kDay, K::ali_follows, 970, 3},
        {15, -12 * kDay, K::vali_owns, 0},
        {10, -12 * kDay, K::ali_assigned, 970},
        {10, -12 * kDay, K::vali_assigned, 970}}},
      {"the centre sees every agent's follow-ups",
       {{60, -12 * kDay, K::vali_owns, 970}, {45, -12 * kDay, K::ali_follows, 970}},
       true},
      {"a lead with a page of follow-ups counts once",
       {{1, -12 * kDay, K::ali_follows, 970, 45}, {45, -11 * kDay, K::ali_follows, 970, 2}}},
      {"new leads first, follow-ups after",
       {{45, -12 * kDay, K::ali_follows, 970}, {10, -2 * kDay, K::new_lead, 1900}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_full_read(c.groups, c.as_boss ? boss : ali);
  }
}

TEST_F(LaterSourceWalk, UnansweredCallsGiveTheFirstFortyOfAFullRead) {
  constexpr std::int64_t kDay = 86400;
  using K = Kind;
  const struct {
    const char* name;
    std::vector<Group> groups;  // put in this order, so lead ids rise from group to group
  } cases[] = {
      {"missed calls beyond a page, lower leads first", {{50, 0, K::missed, 950}}},
      {"lower missed calls before higher follow-ups of the same priority",
       {{45, 0, K::missed, 950}, {45, -8 * kDay, K::ali_follows, 950}}},
      {"lower follow-ups before higher missed calls of the same priority",
       {{30, -8 * kDay, K::ali_follows, 950}, {30, 0, K::missed, 950}}},
      {"answered or tried since: no missed call",
       {{30, 0, K::answered_since, 0}, {30, 0, K::missed_then_tried, 540}, {5, 0, K::missed, 950}}},
      {"room left for unanswered calls", {{30, 0, K::unanswered, 540}, {30, 0, K::missed, 950}}},
      {"unanswered calls beyond a page, fewer attempts first",
       {{30, 0, K::unanswered_twice, 530}, {30, 0, K::unanswered, 540}}},
      {"enough single attempts: a lower lead tried twice is left out",
       {{10, 0, K::unanswered_twice, 530}, {45, 0, K::unanswered, 540}}},
      {"another agent's missed calls do not count for ali", {{60, 0, K::vali_missed, 0}, {45, 0, K::missed, 950}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_full_read(c.groups, ali);
  }
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// The events poll's badge counts the queue's places without ranking them, and
// stops reading once 40 different leads are found, whatever their priority:
// it must still be the length of the queue the same viewer gets.
struct QueueBadge : CallsDesk {
  const std::int64_t trial_stage = add_stage("trial", 2);
  enum class Kind { young_new, young_new_followed, vali_new, overdue_follow_up, tried_follow_up, missed, trial, hot };
  struct Group {
    int count;
    Kind kind;
    int follow_ups = 1;  // per lead, for the kinds that have them
  };

  std::int64_t put_one(Kind kind, int follow_ups) {
    constexpr std::int64_t kHour = 3600, kDay = 86400;
    switch (kind) {
      case Kind::young_new:
        return put_lead({{"created_at", at(-kHour)}});
      case Kind::vali_new:
        return put_lead({{"created_at", at(-kHour)}, {"owner_id", vali_id}});
      case Kind::young_new_followed:
      case Kind::overdue_follow_up:
      case Kind::tried_follow_up: {
        const bool is_new = kind == Kind::young_new_followed;
        const std::int64_t lead = put_lead(
            {{"created_at", at(is_new ? -kHour : -30 * kDay)}, {"stage_id", stage(is_new ? "new" : "contacted")}});
        for (int k = 0; k < follow_ups; ++k) put_task(lead, ali_id, "call", -2 * kDay - k * kHour, -3 * kDay);
        if (kind == Kind::tried_follow_up) put_call(lead, ali_id, "out", -kHour, "interested");
        return lead;
      }
      case Kind::missed: {
        const std::int64_t lead = put_lead({{"stage_id", stage("contacted")}});
        put_call(lead, ali_id, "in", -3 * kHour, "no_answer");
        return lead;
      }
      case Kind::trial: {
        const std::int64_t lead = put_lead({{"stage_id", trial_stage}});
        put_task(lead, ali_id, "trial", 2 * kHour);
        return lead;
      }
      case Kind::hot:
        return put_lead({{"stage_id", stage("contacted")},
                         {"temperature", "hot"},
                         {"created_at", at(-30 * kDay)},
                         {"last_contact_at", at(-5 * kDay)}});
    }
    return 0;
  }

  void clear() {
    for (const char* sql : {"DELETE FROM leads", "DELETE FROM calls", "DELETE FROM tasks"})
      must(db::execute_sql(*desk.conn, sql));
  }
};

TEST_F(QueueBadge, CountsTheLeadsOfTheViewersQueue) {
  using K = Kind;
  const struct {
    const char* name;
    std::vector<Group> groups;
    bool as_ali;
    std::int64_t badge;
  } cases[] = {
      {"pages of new leads below the ceiling: cut at 40", {{120, K::young_new}}, false, 40},
      {"every source counts",
       {{3, K::young_new}, {2, K::overdue_follow_up}, {2, K::missed}, {2, K::trial}, {2, K::hot}},
       false,
       11},
      {"a lead with a page of follow-ups counts once",
       {{1, K::overdue_follow_up, 45}, {5, K::overdue_follow_up}, {3, K::young_new}},
       false,
       9},
      {"a new lead with a follow-up counts once", {{20, K::young_new_followed}, {1, K::missed}}, false, 21},
      {"follow-ups tried since are not counted", {{45, K::tried_follow_up}, {3, K::young_new}}, false, 3},
      {"another agent's new leads are not ali's", {{60, K::vali_new}, {10, K::young_new}}, true, 10},
      {"the centre counts every agent's new leads", {{60, K::vali_new}, {10, K::young_new}}, false, 40},
      {"nothing to call", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const Group& g : c.groups)
      for (int i = 0; i < g.count; ++i) put_one(g.kind, g.follow_ups);
    const std::int64_t badge = must(insight::call_queue_items(*desk.conn, c.as_ali, ali_id));
    EXPECT_EQ(badge, c.badge);
    EXPECT_EQ(badge,
              static_cast<std::int64_t>(calls_ok("calls.queue", db::Json::object(), c.as_ali ? ali : boss).size()));
  }
}

// The leads in the queue change after every call a desk makes: a queue of
// other leads runs the statements the one before it prepared, whether it is
// read as values or written straight into a reply.
TEST_F(CallQueue, AQueueOfOtherLeadsPreparesNoStatement) {
  put_lead({{"created_at", at(-2 * kHour)}});
  put_task(contacted_lead({{"owner_id", ali_id}}), ali_id, "call", -kDay);
  for (const std::string& who : {boss, ali}) {
    queue(who);
    written_queue(who);
  }
  const std::int64_t later = put_lead({{"created_at", at(-kHour)}});
  const int prepared = prepared_statements(*desk.conn);
  for (const std::string& who : {boss, ali}) {
    SCOPED_TRACE(who);
    EXPECT_FALSE(item_for(queue(who), later).is_null());
    EXPECT_FALSE(item_for(Json::parse(db::to_json_text(written_queue(who))), later).is_null());
    EXPECT_EQ(prepared_statements(*desk.conn), prepared);
  }
}

// A reply that is only written out gets the items as text written straight
// from the records' columns: the bytes must be those of the items a reader
// gets as values, printed, whatever the records hold, for every scope and
// with or without a script to suggest.
TEST_F(CallQueue, ItemsWrittenAsTextAreTheBytesOfTheirValues) {
  const std::int64_t quoted = put_lead({{"full_name", "Aziza \"Q\" \\ Karimova"}, {"created_at", at(-kHour)}});
  const std::int64_t cyrillic = put_lead({{"full_name", "Каримова 🙂 ,\"id\":3},{\"app_contact_id\":4"},
                                          {"owner_id", ali_id},
                                          {"value", std::numeric_limits<std::int64_t>::max()}});
  const std::int64_t awkward = contacted_lead({{"owner_id", ali_id}});
  put_task(awkward, ali_id, "call", -2 * kDay);
  must(db::execute_sql(*desk.conn,
                       "UPDATE leads SET note = 'one' || char(10) || 'two' || char(9) || char(1) || '«end»', "
                       "tags_json = '[\"vip\", \"evening\"]', student_age = 7.5, email = NULL WHERE id = ?1",
                       {quoted}));
  must(db::execute_sql(*desk.conn,
                       "UPDATE leads SET school = CAST(x'4f6c64ff' AS TEXT), tags_json = '{\"a\":', "
                       "score = -9223372036854775807 - 1 WHERE id = ?1",
                       {cyrillic}));
  // A stage name that reads like the stage's kind once written: the script is
  // picked by the stage the record holds, not by what its text seems to say.
  must(db::execute_sql(*desk.conn, R"(UPDATE stages SET name = 'Called ","stage_kind":"won' WHERE key = 'contacted')"));
  const auto library_text = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  for (const bool scripts : {false, true}) {
    if (scripts) {
      put_script("First \"call\"", "first_call", true);
      put_script("Any", "payment", true);
    }
    for (const std::string& who : {boss, ali, vali}) {
      SCOPED_TRACE(who + (scripts ? ", with scripts" : ", without scripts"));
      const Json read = queue(who);
      ASSERT_FALSE(read.empty());
      const Json text = written_queue(who);
      EXPECT_TRUE(db::is_written_json(text));
      EXPECT_EQ(db::to_json_text(text), library_text(read));
    }
  }
  const Json items = queue(boss);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(item_for(items, awkward)["kind"], "callback");
  EXPECT_TRUE(item_for(items, awkward)["task_id"].is_number_integer());
  EXPECT_EQ(item_for(items, cyrillic)["lead"]["school"], "Old\xEF\xBF\xBD");
  EXPECT_EQ(item_for(items, quoted)["lead"]["student_age"], 7.5);
}

}  // namespace
}  // namespace test
