// The analyst's "The desk now" and "Today so far", word for word, for
// leadership and for an agent, on one small desk whose every row is placed to
// fall on one side of a scope or a day boundary.
#include <gtest/gtest.h>

#include "core/leads_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using db::Json;
using lumoai::AskerScope;

// 2026-12-11T10:00:00Z is 15:00 on the centre's clock; its day began at
// 2026-12-10T19:00:00Z and ends at 2026-12-11T19:00:00Z.
std::string at(std::int64_t seconds_from_now) { return db::format_instant(1796983200 + seconds_from_now); }

// The expected counts in the tests below come from these rows, so a row added or moved here can
// change several answers at once. Owners are split between ali, vali, the manager and nobody,
// which is what makes leadership's totals differ from ali's.
struct DeskNow : test::LeadsDesk {
  DeskNow() {
    // Created at 13:00 local, so it is one of today's two new leads. It is also the one hot lead,
    // and as ali owns it, both scopes count it.
    const std::int64_t fresh_hot = put_lead(
        Json{{"full_name", "Fresh Hot"}, {"owner_id", ali_id}, {"temperature", "hot"}, {"created_at", at(-2 * 3600)}});
    const std::int64_t talked =
        put_lead(Json{{"full_name", "Talked To"}, {"owner_id", vali_id}, {"stage_id", stage("contacted")}});
    put_lead(Json{{"full_name", "Nobody's Yet"}, {"created_at", at(-3600)}});
    // Enrolled at 10:00 local (15:00 less five hours), so it counts both as today's enrolment and
    // within the last 30 days.
    const std::int64_t won = put_lead(Json{{"full_name", "Won Today"},
                                           {"owner_id", ali_id},
                                           {"stage_id", stage("enrolled")},
                                           {"stage_changed_at", at(-5 * 3600)}});
    // Six days back: within the 30-day share, but outside today.
    put_lead(Json{{"full_name", "Lost Lately"},
                  {"owner_id", ali_id},
                  {"stage_id", stage("lost")},
                  {"stage_changed_at", "2026-12-05T00:00:00Z"}});
    // More than 30 days back. Were it counted, leadership's share would be 1 of 3 (33%) instead of
    // 1 of 2 (50%).
    put_lead(Json{{"full_name", "Lost Long Ago"},
                  {"owner_id", vali_id},
                  {"stage_id", stage("lost")},
                  {"stage_changed_at", "2026-10-01T00:00:00Z"}});
    // Still an open lead, yet left out of the leads to call: leadership has four open leads but
    // only two not called yet.
    put_lead(Json{{"full_name", "Do Not Call"}, {"owner_id", ali_id}, {"do_not_contact", true}});

    put_call(talked, vali_id, at(-3600), "interested", 180);
    // One second short of a minute. Alone it gives ali 0 min; with vali's 180 seconds it makes
    // 239, which still reads as 3 min because the part minute is dropped.
    put_call(won, ali_id, at(-2 * 3600), "no_answer", 59);
    put_call(won, ali_id, at(-600), nullptr, 0);             // still open: not counted
    put_call(talked, vali_id, at(-86400), "enrolled", 600);  // yesterday

    // The waiting family is on vali's lead, so leadership counts one and ali none.
    put_message(talked, "in", std::nullopt, at(-1200));
    put_message(fresh_hot, "out", std::nullopt, at(-1800));  // an automatic message: still waiting

    put_task(ali_id, at(-3600));                // overdue
    put_task(ali_id, at(8 * 3600 + 50 * 60));   // 23:50 local today
    put_task(vali_id, at(9 * 3600 + 20 * 60));  // 00:20 local tomorrow
    put_task(boss_id, at(-7200));               // overdue, leadership's own
  }

  // The outcome is Json so that a null can stand for a call that has not ended.
  void put_call(std::int64_t lead, std::int64_t user, const std::string& started, const Json& outcome,
                std::int64_t seconds) {
    test::must(db::insert_row(*desk.conn, "calls",
                              Json{{"lead_id", lead},
                                   {"user_id", user},
                                   {"started_at", started},
                                   {"outcome", outcome},
                                   {"duration_sec", seconds}}));
  }
  // With no user the row is stored with a null sender. That is why the outgoing message counts as
  // sent for leadership but not for ali, although it went to his lead.
  void put_message(std::int64_t lead, const char* direction, std::optional<std::int64_t> user,
                   const std::string& created) {
    test::must(db::insert_row(*desk.conn, "messages",
                              Json{{"lead_id", lead},
                                   {"user_id", test::id_or_null(user)},
                                   {"channel", "sms"},
                                   {"direction", direction},
                                   {"body", "Hello"},
                                   {"created_at", created}}));
  }
  void put_task(std::int64_t assignee, const std::string& due) {
    test::must(db::insert_row(
        *desk.conn, "tasks",
        Json{{"assignee_id", assignee}, {"title", "Ring back"}, {"due_at", due}, {"created_at", at(-86400)}}));
  }

  AskerScope leadership() const { return {boss_id, true}; }
  AskerScope agent_ali() const { return {ali_id, false}; }
};

// Closes "The desk now" for both scopes, while "Today so far" ends with a first thing to do
// instead. The answers are compared whole, so the leading blank line and the missing final newline
// matter.
constexpr const char* kSampleQuestions =
    "\n\n### You can ask me\n\n- Who should I call first today?\n- Which source brings the families who enrol?\n"
    "- How is the team doing this month?\n- Why are we losing leads?\n- What is the forecast for this month?\n"
    "- Write a follow-up message for a lead by name";

// Open are Fresh Hot, Talked To, Nobody's Yet and Do Not Call; not called yet are Fresh Hot and
// Nobody's Yet. The overdue follow-ups are ali's and the manager's own.
TEST_F(DeskNow, LeadershipSeesTheWholeDesk) {
  EXPECT_EQ(test::must(lumoai::answer_desk_now(*desk.conn, leadership())),
            std::string("## The desk now\n\n- 4 leads are open, 1 of them hot\n- 2 new leads are not called yet\n"
                        "- 1 enrolled and 1 lost in the last 30 days (50% went our way)\n"
                        "- 1 family is waiting for an answer\n- 2 follow-ups are overdue") +
                kSampleQuestions);
}

// Ali's open leads are Fresh Hot and Do Not Call. Nobody's Yet adds to his new leads but not to
// his open ones, so the two lines use different scopes.
TEST_F(DeskNow, AnAgentSeesOwnLeadsAndTheUnassignedNewOnes) {
  EXPECT_EQ(test::must(lumoai::answer_desk_now(*desk.conn, agent_ali())),
            std::string("## The desk now\n\n- 2 leads are open, 1 of them hot\n- 2 new leads are not called yet\n"
                        "- 1 enrolled and 1 lost in the last 30 days (50% went our way)\n"
                        "- 0 families are waiting for an answer\n- 1 follow-up is overdue") +
                kSampleQuestions);
}

// Of the two tasks still ahead, only the one at 23:50 local is due today; the one at 00:20 falls
// after the local midnight, though both are on the same night.
TEST_F(DeskNow, TodayForLeadership) {
  EXPECT_EQ(test::must(lumoai::answer_today(*desk.conn, leadership())),
            "## Today so far\n\n- 2 new leads came in; 2 not called yet\n- 2 calls, 1 answered, 3 min on the phone\n"
            "- 1 message sent\n- 1 enrolment today\n- 1 family is waiting for an answer\n"
            "- 1 follow-up is still due today, 2 overdue\n\nFirst: the new leads. [Open the call queue](/calls).");
}

TEST_F(DeskNow, TodayForAnAgent) {
  EXPECT_EQ(test::must(lumoai::answer_today(*desk.conn, agent_ali())),
            "## Today so far\n\n- 2 new leads came in; 2 not called yet\n- 1 call, 0 answered, 0 min on the phone\n"
            "- 0 messages sent\n- 1 enrolment today\n- 0 families are waiting for an answer\n"
            "- 1 follow-up is still due today, 1 overdue\n\nFirst: the new leads. [Open the call queue](/calls).");
}

// With nothing enrolled and nothing lost there is no total to divide by, and the share must still
// read 0%.
TEST(DeskNowEmpty, ZerosTakeThePluralAndNothingIsWaiting) {
  test::Desk desk;
  test::FixedClock clock{"2026-12-11T10:00:00Z"};
  const AskerScope boss{1, true};
  EXPECT_EQ(test::must(lumoai::answer_desk_now(*desk.conn, boss)),
            std::string("## The desk now\n\n- 0 leads are open, 0 of them hot\n- 0 new leads are not called yet\n"
                        "- 0 enrolled and 0 lost in the last 30 days (0% went our way)\n"
                        "- 0 families are waiting for an answer\n- 0 follow-ups are overdue") +
                kSampleQuestions);
  EXPECT_EQ(test::must(lumoai::answer_today(*desk.conn, boss)),
            "## Today so far\n\n- 0 new leads came in; 0 not called yet\n- 0 calls, 0 answered, 0 min on the phone\n"
            "- 0 messages sent\n- 0 enrolments today\n- 0 families are waiting for an answer\n"
            "- 0 follow-ups are still due today, 0 overdue\n\n"
            "Nothing is waiting: a good moment to work the pipeline. [Open the pipeline](/pipeline).");
}

// With nothing new to call, unanswered families come before late follow-ups,
// and late follow-ups before the pipeline.
TEST_F(DeskNow, TheFirstThingFollowsAFixedOrder) {
  const AskerScope vali{vali_id, false};
  // Gives the unassigned lead to ali, since an agent also sees unassigned new leads and vali would
  // otherwise be told to call this one first.
  test::must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = ?1 WHERE owner_id IS NULL", {ali_id}));
  // Asks afresh on each call, so it sees the changes made in between. It relies on the answer
  // having no final newline; with one, the result would be empty.
  auto last_line = [&] {
    const std::string answer = test::must(lumoai::answer_today(*desk.conn, vali));
    return answer.substr(answer.rfind('\n') + 1);
  };
  EXPECT_EQ(last_line(), "First: the unanswered messages. [Open the inbox](/inbox).");
  // Marking the messages as seen is enough to end the waiting; no reply has to be written.
  test::must(db::execute_sql(*desk.conn, "UPDATE messages SET seen = 1"));
  put_task(vali_id, at(-60));
  EXPECT_EQ(last_line(), "First: the overdue follow-ups. [Open follow-ups](/tasks).");
}

TEST_F(DeskNow, SharesRoundHalfAwayFromZero) {
  // 1 of 3 is 33.3, giving 33. 1 of 8 is exactly 12.5 and must give 13, where rounding half to
  // even would give 12.
  const struct {
    int enrolled, lost;
    const char* share;
  } cases[] = {{1, 2, "(33% went our way)"}, {1, 7, "(13% went our way)"}, {3, 0, "(100% went our way)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    // Clears the fixture's closed leads and those of the round before, so that the counts are
    // exactly the case's own.
    test::must(db::execute_sql(*desk.conn, "DELETE FROM leads WHERE stage_id IN (?1, ?2)",
                               {stage("enrolled"), stage("lost")}));
    for (int i = 0; i < c.enrolled; ++i)
      put_lead(Json{{"stage_id", stage("enrolled")}, {"stage_changed_at", at(-86400)}});
    for (int i = 0; i < c.lost; ++i) put_lead(Json{{"stage_id", stage("lost")}, {"stage_changed_at", at(-86400)}});
    // Leadership is asked because the leads put in here have no owner.
    EXPECT_NE(test::must(lumoai::answer_desk_now(*desk.conn, leadership())).find(c.share), std::string::npos);
  }
}

}  // namespace
