// Today's dashboard: the figures and lists by role, the waiting families and
// the one tip with its precedence. The clock reads 15:00 on 11 December at the
// centre: today began at 2026-12-10T19:00:00Z, the month at 2026-11-30T19:00:00Z.
#include <cmath>
#include <limits>
#include "db/connection.hpp"
#include "db/events.hpp"
#include "insight/reports_desk.hpp"

namespace test {
namespace {

using db::Json;

// Checks the dashboard of an agent and of the whole centre against rows written around a fixed
// clock. The helpers add leads, messages and calls at offsets in seconds from now, and today()
// fetches the report through the dispatcher with a user's token, so the role comes from that
// token. An agent's queue and new lead list take in leads without an owner as well as the agent's
// own, while the admin sees everybody's. The later tests set up rows that compete for the single
// tip and check which one wins.
struct Today : ReportsDesk {
  Json today(const std::string& token) { return calls_ok("reports.today", Json::object(), token); }

  // The lead is three days old and has no call, so in stage "new" it sits in the call queue.
  // Fields in extra replace these defaults, created_at included; extra is null unless given, and
  // then nothing is merged.
  std::int64_t lead_of(std::optional<std::int64_t> owner, const std::string& stage_key = "new", Json extra = {}) {
    Json fields = {{"stage_id", stage(stage_key)}, {"owner_id", id_or_null(owner)}, {"created_at", at(-86400 * 3)}};
    if (extra.is_object())
      for (auto& [key, value] : extra.items()) fields[key] = value;
    return put_lead(fields);
  }
  // The time is an offset in seconds from now, so a negative number lies in the past. The status
  // follows from the direction.
  void put_message(std::int64_t lead, const char* direction, const char* channel, std::int64_t when, bool seen) {
    must(db::insert_row(*desk.conn, "messages",
                        Json{{"lead_id", lead},
                             {"channel", channel},
                             {"direction", direction},
                             {"body", "Hi"},
                             {"status", direction == std::string("in") ? "received" : "sent"},
                             {"seen", seen},
                             {"created_at", at(when)}}));
  }
  // A lead that was called, so that it is no longer a new lead in the queue.
  std::int64_t called_lead(std::optional<std::int64_t> owner, const std::string& stage_key, Json extra = {}) {
    const std::int64_t id = lead_of(owner, stage_key, std::move(extra));
    // Two days back keeps this call out of today's call count and talk time, so tests can add
    // their own calls and know the totals.
    put_call(id, ali_id, "out", -86400 * 2, "interested");
    return id;
  }
};

TEST_F(Today, FiguresByRole) {
  set("UPDATE users SET daily_call_goal = 40, monthly_enrol_goal = 10 WHERE id = ?1", {ali_id});
  // This one lead carries the calls and tasks of both agents, which shows that those figures go by
  // the user on the row and not by the lead's owner.
  const std::int64_t mine = called_lead(ali_id, "qualified", {{"temperature", "hot"}});
  // Ali's only call that counts today. Yesterday's, the open one and the incoming one stay out of
  // both figures, so his talk time is 29 seconds, which rounds to 0 minutes.
  put_call(mine, ali_id, "out", -600, "interested", {{"duration_sec", 29}});
  put_call(mine, ali_id, "out", -15 * 3600 - 60, "interested", {{"duration_sec", 500}});  // 18:59 UTC yesterday
  put_call(mine, ali_id, "out", -60, std::nullopt);                                       // still open
  put_call(mine, ali_id, "in", -300, "interested", {{"duration_sec", 500}});
  // At the centre this adds to ali's 29 seconds: 149 seconds round to 2 minutes.
  put_call(mine, vali_id, "out", -300, "busy", {{"duration_sec", 120}});
  // The task at 14:00 is both due today and overdue, but counts once in tasks_to_do: 2 due and 2
  // overdue make 3. Tomorrow's task is in none of them.
  put_task(mine, ali_id, "call", -3600);   // earlier today: due and overdue
  put_task(mine, ali_id, "call", 3600);    // later today
  put_task(mine, ali_id, "call", -86400);  // yesterday: overdue only
  put_task(mine, ali_id, "call", 86400);   // tomorrow
  put_task(mine, vali_id, "call", -7200);
  // For ali the queue counts his own lead and the one without an owner, giving 2, while new_leads
  // counts only his own, giving 1. The centre counts all three in both.
  lead_of(ali_id);
  lead_of(std::nullopt);
  lead_of(vali_id);
  // A lost lead is not hot, whatever its temperature says, so hot_leads stays at 1.
  lead_of(ali_id, "lost", {{"temperature", "hot"}});
  // The month turns at local midnight: this one is 05:00 on 1 December, and the next is one second
  // before the month began.
  lead_of(ali_id, "enrolled", {{"stage_changed_at", "2026-12-01T00:00:00Z"}});
  lead_of(ali_id, "enrolled", {{"stage_changed_at", "2026-11-30T18:59:59Z"}});
  put_message(mine, "in", "sms", -60, false);
  put_message(mine, "in", "sms", -50, false);
  // This message has been seen, so it is left out of unread.
  put_message(mine, "in", "sms", -40, true);
  put_message(lead_of(vali_id, "contacted"), "in", "app", -30, false);

  const Json agent = today(ali)["stats"];
  EXPECT_EQ(agent, (Json{{"calls_today", 1},
                         {"call_goal", 40},
                         {"talk_minutes", 0},
                         {"tasks_due", 2},
                         {"tasks_overdue", 2},
                         {"tasks_to_do", 3},
                         {"queue_size", 2},
                         {"new_leads", 1},
                         {"hot_leads", 1},
                         {"enrolled_month", 1},
                         {"enrol_goal", 10},
                         {"unread", 2}}));
  // The centre: goals of the active agents only (not the admin, not the former agent).
  const Json centre = today(boss)["stats"];
  // The goals are sums over agents: ali's 40 and 10 are part of the 70 and 28.
  EXPECT_EQ(centre, (Json{{"calls_today", 2},
                          {"call_goal", 70},
                          {"talk_minutes", 2},
                          {"tasks_due", 3},
                          {"tasks_overdue", 3},
                          {"tasks_to_do", 4},
                          {"queue_size", 3},
                          {"new_leads", 3},
                          {"hot_leads", 1},
                          {"enrolled_month", 1},
                          {"enrol_goal", 28},
                          {"unread", 3}}));
}

TEST_F(Today, TalkTimeRoundsToTheNearestMinute) {
  const std::int64_t lead = called_lead(ali_id, "qualified");
  const std::int64_t call = put_call(lead, ali_id, "out", -600, "interested");
  // The 90 seconds are exactly one and a half minutes and round up, while 89 round down to 1.
  for (const auto& [seconds, minutes] : {std::pair{29, 0}, std::pair{89, 1}, std::pair{90, 2}, std::pair{0, 0}}) {
    set("UPDATE calls SET duration_sec = ?1 WHERE id = ?2", {seconds, call});
    EXPECT_EQ(today(ali)["stats"]["talk_minutes"], minutes) << seconds;
  }
}

TEST_F(Today, TalkTimePastSixtyFourBitsSaturates) {
  const std::int64_t lead = called_lead(ali_id, "qualified");
  // Either duration fits in 64 bits, being 59 below the largest value, but the two together do
  // not. The calls are both ali's, so his total and the centre's overflow alike.
  for (int i = 0; i < 2; ++i) {
    const std::int64_t call = put_call(lead, ali_id, "out", -600, "interested");
    set("UPDATE calls SET duration_sec = 9223372036854775748 WHERE id = ?1", {call});
  }
  set("UPDATE users SET daily_call_goal = 9223372036854775807 WHERE role = 'agent'");
  for (const std::string& token : {ali, boss}) {
    SCOPED_TRACE(token);
    const auto reply = calls("reports.today", Json::object(), token);
    // SQLite's SUM fails on integer overflow, so a plain sum over the calls, or over the goals of
    // the agents, would lose the whole dashboard and not just one figure.
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    // The total stops at the largest 64-bit value and is then turned into minutes. The expected
    // number goes through double too, since a value this large cannot be held there exactly.
    EXPECT_EQ(reply.value()["stats"]["talk_minutes"],
              std::llround(static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 60.0));
  }
}

TEST_F(Today, ListsByRole) {
  const std::int64_t mine = lead_of(ali_id);
  // A day younger than the other two leads, so it heads both lists. The other two share a creation
  // time, and there the higher id comes first.
  const std::int64_t nobodys = lead_of(std::nullopt, "new", {{"created_at", at(-86400 * 2)}});
  const std::int64_t theirs = lead_of(vali_id);
  put_task(mine, ali_id, "follow_up", -86400 * 2);
  put_task(theirs, vali_id, "follow_up", -86400);
  // Due in two days, so it is missing from both task lists.
  put_task(mine, ali_id, "follow_up", 86400 * 2);
  must(db::log_activity(*desk.conn, mine, ali_id, "note", std::nullopt, "Note", "", Json::object(), at(-100)));
  must(db::log_activity(*desk.conn, theirs, vali_id, "note", std::nullopt, "Note", "", Json::object(), at(-50)));

  const Json agent = today(ali);
  EXPECT_EQ(ids_of(agent["new_leads"]), (std::vector<std::int64_t>{nobodys, mine}));
  EXPECT_EQ(agent["tasks"].size(), 1u);
  // The note on the other agent's lead is newer, yet ali does not see it; the admin gets both.
  ASSERT_EQ(agent["recent"].size(), 1u);
  EXPECT_EQ(agent["recent"][0]["user_name"], "ali Full");
  EXPECT_EQ(agent["user"]["id"], ali_id);

  const Json centre = today(boss);
  EXPECT_EQ(ids_of(centre["new_leads"]), (std::vector<std::int64_t>{nobodys, theirs, mine}));
  EXPECT_EQ(centre["tasks"].size(), 2u);
  EXPECT_EQ(centre["tasks"][0]["lead_id"], mine);  // the earliest due first
  EXPECT_EQ(centre["recent"].size(), 2u);
}

TEST_F(Today, WaitingFamiliesNewestFirst) {
  std::vector<std::int64_t> families;
  for (int i = 0; i < 9; ++i) {
    families.push_back(called_lead(ali_id, "contacted"));
    // Each family's message is ten seconds newer than the one before, so without the reply below
    // the first family would be the oldest and drop off the list.
    put_message(families.back(), "in", "sms", -1000 + i * 10, false);
  }
  put_message(families[0], "out", "app", -5, false);  // a reply after the unseen message
  put_message(lead_of(vali_id, "contacted"), "in", "sms", -1, false);

  const Json waiting = today(ali)["waiting"];
  ASSERT_EQ(waiting.size(), 8u);
  // The reply sent five seconds ago puts this family first, because the order goes by the newest
  // message in either direction. Replying does not mark the earlier message as seen, so the family
  // still waits with one unread.
  EXPECT_EQ(waiting[0]["lead_id"], families[0]);
  EXPECT_EQ(waiting[0]["last"]["direction"], "out");
  EXPECT_EQ(waiting[0]["unread"], 1);
  // The channels are sorted here so that the check does not depend on the order in which they are
  // returned.
  auto channels = waiting[0]["channels"].get<std::vector<std::string>>();
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"app", "sms"}));
  EXPECT_EQ(waiting[0]["owner_name"], "ali Full");
  EXPECT_EQ(waiting[0]["app_installed"], false);
  EXPECT_FALSE(waiting[0].contains("last_id"));
  EXPECT_EQ(waiting[1]["lead_id"], families[8]);
  EXPECT_EQ(waiting[7]["lead_id"], families[2]);  // families[1] is the ninth
  // The other agent's family has the newest message of all, but it shows up only for the admin.
  EXPECT_EQ(today(boss)["waiting"][0]["owner_id"], vali_id);
}

// Only the families that can be among the eight shown have their newest
// message looked up; the list must be the one every waiting family sorted
// gives: newest last message first, equal times by lead id.
TEST_F(Today, WaitingFamiliesAreTheEightWithTheNewestMessages) {
  struct Message {
    const char* direction;
    std::int64_t when;
    bool seen;
  };
  struct Family {
    std::vector<Message> messages;
    bool vali_owns = false;
  };
  // Despite its name, this makes a family whose one message is incoming and unseen, which is what
  // puts it among the waiting.
  const auto replied = [](std::int64_t when) { return Family{{{"in", when, false}}}; };
  const auto valis = [](std::int64_t when) { return Family{{{"in", when, false}}, true}; };
  const std::int64_t kDay = 86400;
  // In the first case the times sort to -100, -200 and on to -800, which are positions 1, 3, 5, 7,
  // 8, 6, 4 and 2; those at -900 and -1000 are cut. In the fourth, nine families tie at -300
  // behind the one at -200, so the last two of the nine are cut.
  const struct {
    const char* name;
    std::vector<Family> families;  // put in this order, so lead ids rise
    std::vector<int> expect;       // indices into families, in the order shown
  } cases[] = {
      {"ten families, the eight newest",
       {replied(-900), replied(-100), replied(-800), replied(-200), replied(-700), replied(-300), replied(-600),
        replied(-400), replied(-500), replied(-1000)},
       {1, 3, 5, 7, 8, 6, 4, 2}},
      {"an old unseen reply ranks by the answer sent since",
       {replied(-100), replied(-200), replied(-300), replied(-400), replied(-500), replied(-600), replied(-700),
        replied(-800), Family{{{"in", -10 * kDay, false}, {"out", -50, true}}}},
       {8, 0, 1, 2, 3, 4, 5, 6}},
      {"a recent message without an unseen reply does not wait",
       {replied(-500), Family{{{"in", -10, true}}}, replied(-600)},
       {0, 2}},
      {"equal times go to the lower lead id",
       {replied(-300), replied(-300), replied(-300), replied(-300), replied(-300), replied(-300), replied(-300),
        replied(-300), replied(-300), replied(-200)},
       {9, 0, 1, 2, 3, 4, 5, 6}},
      {"a family with many unseen replies counts once",
       {Family{{{"in", -10, false}, {"in", -20, false}, {"in", -30, false}, {"in", -40, false}}}, replied(-100),
        replied(-200), replied(-300), replied(-400), replied(-500), replied(-600), replied(-700), replied(-800)},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"another agent's families do not count",
       {valis(-10), valis(-20), valis(-30), valis(-40), valis(-50), valis(-60), valis(-70), valis(-80), replied(-900),
        replied(-1000)},
       {8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so families left from the case before would take places among
    // the eight.
    for (const char* table : {"messages", "leads", "calls"}) set(std::string("DELETE FROM ") + table);
    std::vector<std::int64_t> ids;
    for (const Family& f : c.families) {
      ids.push_back(called_lead(f.vali_owns ? vali_id : ali_id, "contacted"));
      for (const Message& m : f.messages) put_message(ids.back(), m.direction, "sms", m.when, m.seen);
    }
    std::vector<std::int64_t> expected;
    for (const int i : c.expect) expected.push_back(ids[i]);
    std::vector<std::int64_t> shown;
    // The list is copied into a named value because the reply is a temporary: looping over its
    // member directly would leave the loop reading freed memory before C++23.
    const Json waiting = today(ali)["waiting"];
    for (const Json& family : waiting) shown.push_back(family["lead_id"].get<std::int64_t>());
    EXPECT_EQ(shown, expected);
  }
}

// ---- the tip ---------------------------------------------------------------------

TEST_F(Today, NewLeadWaitingBeatsOverdueFollowUps) {
  const std::int64_t lead = lead_of(ali_id, "new", {{"created_at", at(-6 * 60)}});
  // The overdue task hangs on a lead that was already called, so the number of leads waiting stays
  // at one.
  put_task(called_lead(ali_id, "qualified"), ali_id, "call", -86400);
  const Json tip = today(ali)["tip"];
  EXPECT_EQ(
      tip,
      (Json{{"id", "waiting-new"},
            {"tone", "danger"},
            {"title", "1 new lead is waiting for a first call"},
            {"detail", "The longest has waited 6 min. Families rung within 5 minutes of asking enrol far more often."},
            {"metric", "1 lead"},
            {"action", {{"label", "Open the call queue"}, {"route", "/calls"}}}}));
  set("UPDATE leads SET created_at = ?1 WHERE id = ?2", {at(-5 * 60), lead});
  // The wait has to be longer than the target: at exactly 5 minutes the lead no longer triggers
  // the tip, and the overdue task comes through.
  EXPECT_EQ(today(ali)["tip"]["id"], "overdue-follow-ups");
}

TEST_F(Today, FirstResponseTarget) {
  const std::int64_t long_wait = lead_of(ali_id, "new", {{"created_at", at(-90 * 60)}});
  // Two minutes is within the target, so the tip speaks of one lead. Moved back to ten minutes it
  // counts too, although nobody owns it.
  const std::int64_t short_wait = lead_of(std::nullopt, "new", {{"created_at", at(-2 * 60)}});
  Json tip = today(ali)["tip"];
  EXPECT_EQ(tip["title"], "1 new lead is waiting for a first call");
  // The 90 minutes are cut down to whole hours, not rounded up to 2.
  EXPECT_EQ(tip["detail"],
            "The longest has waited 1 h. Families rung within 5 minutes of asking enrol far more often.");
  EXPECT_EQ(tip["metric"], "1 lead");
  set("UPDATE leads SET created_at = ?1 WHERE id = ?2", {at(-10 * 60), short_wait});
  tip = today(ali)["tip"];
  EXPECT_EQ(tip["title"], "2 new leads are waiting for a first call");
  EXPECT_EQ(tip["metric"], "2 leads");

  set("DELETE FROM leads WHERE id = ?1", {long_wait});
  set("UPDATE leads SET created_at = ?1 WHERE id = ?2", {at(-2 * 60), short_wait});
  // A hot lead that was already called gives the tip something to fall back on, so a wait within
  // the target shows as "call-first" and not as no tip.
  called_lead(ali_id, "qualified", {{"temperature", "hot"}});
  // The two-minute wait would exceed a target of 1 or 1.5, so "call-first" shows that the text and
  // the fraction are not used as the target. Zero and negative integers leave a target that two
  // minutes still exceeds.
  const struct {
    const char* stored;
    const char* id;  // a two-minute wait against the target
  } cases[] = {{"0", "waiting-new"}, {"-3", "waiting-new"}, {"\"1\"", "call-first"}, {"1.5", "call-first"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set("INSERT OR REPLACE INTO settings (key, value_json) VALUES ('first_response_minutes', ?1)", {c.stored});
    EXPECT_EQ(today(ali)["tip"]["id"], c.id);
  }
}

TEST_F(Today, OverdueFollowUps) {
  const std::int64_t lead = called_lead(ali_id, "qualified");
  // Ten minutes past three full days still reads as 3 days, as part days are dropped.
  put_task(lead, ali_id, "call", -3 * 86400 - 600);
  put_task(lead, ali_id, "follow_up", -3600);
  put_task(lead, vali_id, "follow_up", -9 * 86400);  // not ali's
  EXPECT_EQ(
      today(ali)["tip"],
      (Json{{"id", "overdue-follow-ups"},
            {"tone", "warning"},
            {"title", "2 follow-ups are overdue"},
            {"detail", "The oldest is 3 days late. A promise kept late still beats a new call: clear these first."},
            {"metric", "2 follow-ups"},
            {"action", {{"label", "Open follow-ups"}, {"route", "/tasks"}}}}));
  // The admin's tip covers every agent's tasks, so the one ali could not see becomes the oldest.
  EXPECT_EQ(today(boss)["tip"]["title"], "3 follow-ups are overdue");
  EXPECT_EQ(today(boss)["tip"]["detail"],
            "The oldest is 9 days late. A promise kept late still beats a new call: clear these first.");
}

TEST_F(Today, CallTheWarmestLeadFirst) {
  // With no lead waiting, no overdue task and no hot lead there is no tip, and the member is null.
  EXPECT_TRUE(today(ali)["tip"].is_null());
  // A lead that must not be contacted is passed over despite its higher score, and so is the lost
  // one with 99 below.
  called_lead(ali_id, "qualified", {{"temperature", "hot"}, {"score", 90}, {"do_not_contact", true}});
  called_lead(vali_id, "qualified", {{"temperature", "hot"}, {"score", 95}});  // not ali's to call
  called_lead(ali_id, "lost", {{"temperature", "hot"}, {"score", 99}});
  const std::int64_t first =
      called_lead(std::nullopt, "qualified", {{"temperature", "hot"}, {"score", 80}, {"full_name", "Aziza"}});
  // The same score as the lead above, which must still win the tie.
  called_lead(ali_id, "contacted", {{"temperature", "hot"}, {"score", 80}});
  // The detail says nobody has spoken to them although the lead has a finished call: the wording
  // rests on last_contact_at, which is still empty.
  EXPECT_EQ(today(ali)["tip"],
            (Json{{"id", "call-first"},
                  {"tone", "primary"},
                  {"title", "Call Aziza first"},
                  {"detail", "The warmest lead you have: Qualified. Nobody has spoken to them yet."},
                  {"metric", "80"},
                  {"action", {{"label", "Open lead"}, {"route", "/leads?lead=" + std::to_string(first)}}}}));
  set("UPDATE leads SET course_id = ?1, last_contact_at = ?2 WHERE id = ?3", {ielts, at(-2 * 3600 - 59), first});
  // Two hours and 59 seconds read as 2 h, and the course joins the stage once the lead has one.
  EXPECT_EQ(today(ali)["tip"]["detail"], "The warmest lead you have: Qualified · IELTS. Last contact 2 h ago.");
}

TEST_F(Today, NeedsASignedInUser) {
  EXPECT_EQ(calls_error("reports.today", Json::object(), "nobody"), "unauthorized: Sign in to continue.");
  // The direct call shows that the report checks the user for itself: a fractional id is refused
  // just as an unknown token is.
  EXPECT_EQ(error_of(insight::report_today(Json{{"id", 1.5}}, *desk.conn)), "unauthorized: Sign in to continue.");
}

}  // namespace
}  // namespace test
