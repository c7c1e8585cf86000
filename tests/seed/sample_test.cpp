// A whole sample centre as the reset writes it: the figures a fresh sample
// shows (leads by stage and owner, lost reasons, follow-ups, notices) and the
// rules that hold across every written history.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "seed/seed.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The expected dates and counts below hang on this moment. Local time is five hours ahead of UTC,
// so 06:53Z is 11:53 on the local clock.
constexpr std::int64_t kNow = 1797144780;  // 2026-12-13T06:53:00Z, a Sunday noon locally
// The same moment as kNow in the form the tables store. That form sorts as text in time order, so
// the queries can compare it with plain < and >. Change both constants together.
constexpr const char* kNowText = "2026-12-13T06:53:00Z";

// The sample is written once for the whole suite and the tests only read it. A test that changed
// rows here would disturb the others.
class SampleCentre : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // reset_sample is given no time of its own, so the clock is fixed before the workspace is made
    // and let go once the sample is written.
    db::fix_clock(kNow);
    // release() hands ownership to the raw static pointer, so TearDownTestSuite has to delete it.
    s_conn = test::fresh_workspace_without_outbox().release();
    test::must(seed::reset_sample(*s_conn));
    db::fix_clock(std::nullopt);
  }
  static void TearDownTestSuite() {
    delete s_conn;
    s_conn = nullptr;
  }

  Json rows(std::string_view sql) { return test::must(db::query_json(*s_conn, sql)); }
  // For queries that yield a single number. Most checks count the rows that break a rule and
  // expect 0.
  std::int64_t count(std::string_view sql) { return test::must(db::query_i64(*s_conn, sql)); }

  // Static because GoogleTest makes a new fixture object for each test, while the connection must
  // outlive them all.
  static db::Connection* s_conn;
};
db::Connection* SampleCentre::s_conn = nullptr;

// Messages to a family whose lead has no owner say "your manager" once, and
// never at the start of a sentence.
TEST_F(SampleCentre, ItsMessagesNameAnUnknownManagerOnceAndMidSentence) {
  // These two counts prove that both phrasings occur; without them the zero counts below could
  // pass on a sample that never names an unknown manager.
  EXPECT_GT(count("SELECT COUNT(*) FROM messages WHERE instr(body, ', and your manager will call you') > 0"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM messages WHERE instr(body, ': your manager from our admissions team') > 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE lower(body) LIKE '%manager your manager%'"), 0);
  // GLOB respects letter case, and the bracket matches one full stop, exclamation mark or question
  // mark, so this finds the phrase right after the end of a sentence.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE body GLOB '*[.!?] your manager*'"), 0);
}

// The two tables must agree with each other and with the total: the new leads per owner, 3 + 2 + 3
// + 3 + 2 + 1, make the 14 of the stage table, and its seven stages add up to 338. The row without
// an owner holds new leads only.
TEST_F(SampleCentre, HasItsLeadsInEveryStageAndWithEveryAgent) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 338);
  EXPECT_EQ(rows("SELECT s.key AS stage, COUNT(*) AS leads FROM leads l JOIN stages s ON s.id = l.stage_id "
                 "GROUP BY s.id ORDER BY s.id"),
            Json::parse(R"([{"stage":"new","leads":14},{"stage":"contacted","leads":22},
                            {"stage":"qualified","leads":18},{"stage":"trial","leads":14},
                            {"stage":"negotiation","leads":9},{"stage":"enrolled","leads":112},
                            {"stage":"lost","leads":149}])"));
  // Per agent: open leads new to negotiation, enrolled, lost.
  EXPECT_EQ(rows("SELECT owner_id, SUM(stage_id = 1) AS n, SUM(stage_id = 2) AS c, SUM(stage_id = 3) AS q, "
                 "SUM(stage_id = 4) AS t, SUM(stage_id = 5) AS g, SUM(stage_id = 6) AS won, "
                 "SUM(stage_id = 7) AS lost FROM leads GROUP BY owner_id ORDER BY owner_id"),
            Json::parse(R"([{"owner_id":null,"n":3,"c":0,"q":0,"t":0,"g":0,"won":0,"lost":0},
                            {"owner_id":2,"n":2,"c":4,"q":5,"t":5,"g":3,"won":36,"lost":29},
                            {"owner_id":3,"n":3,"c":7,"q":5,"t":4,"g":2,"won":33,"lost":40},
                            {"owner_id":4,"n":3,"c":4,"q":4,"t":3,"g":2,"won":30,"lost":27},
                            {"owner_id":5,"n":2,"c":5,"q":2,"t":1,"g":1,"won":10,"lost":49},
                            {"owner_id":6,"n":1,"c":2,"q":2,"t":1,"g":1,"won":3,"lost":4}])"));
}

TEST_F(SampleCentre, LosesEveryLeadForOneOfItsReasons) {
  // The counts add up to the 149 lost leads. No two are equal, so sorting by them alone gives a
  // fixed order.
  EXPECT_EQ(rows("SELECT lost_reason, COUNT(*) AS leads FROM leads WHERE stage_id = 7 GROUP BY lost_reason "
                 "ORDER BY leads DESC"),
            Json::parse(R"([{"lost_reason":"Too expensive","leads":44},
                            {"lost_reason":"Chose another centre","leads":32},
                            {"lost_reason":"Schedule does not fit","leads":28},
                            {"lost_reason":"No answer after five tries","leads":24},
                            {"lost_reason":"Too far from home","leads":12},
                            {"lost_reason":"Changed their mind","leads":9}])"));
  // The reason belongs to the lost stage only; a lead in another stage must keep it null.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE stage_id <> 7 AND lost_reason IS NOT NULL"), 0);
  // Nobody answered the five tries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls c JOIN leads l ON l.id = c.lead_id "
                  "WHERE l.lost_reason = 'No answer after five tries' AND c.outcome NOT IN ('busy', 'no_answer')"),
            0);
  // Together with the check above, this gives 120 calls over 24 leads, none of them answered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls c JOIN leads l ON l.id = c.lead_id "
                  "WHERE l.lost_reason = 'No answer after five tries'"),
            24 * 5);
}

TEST_F(SampleCentre, OpensWithEachAgentsFollowUps) {
  const std::string now = kNowText;
  // Splits open follow-ups at now and at 19:00Z, which is local midnight. One due at 18:59Z is
  // still today, one due at 19:00Z is later, and one due exactly now counts as today, not overdue.
  EXPECT_EQ(rows("SELECT assignee_id, SUM(due_at < '" + now + "') AS overdue, SUM(due_at >= '" + now +
                 "' AND due_at < '2026-12-13T19:00:00Z') AS today, SUM(due_at >= '2026-12-13T19:00:00Z') AS later "
                 "FROM tasks WHERE done_at IS NULL GROUP BY assignee_id ORDER BY assignee_id"),
            Json::parse(R"([{"assignee_id":2,"overdue":0,"today":5,"later":7},
                            {"assignee_id":3,"overdue":1,"today":5,"later":8},
                            {"assignee_id":4,"overdue":1,"today":4,"later":5},
                            {"assignee_id":5,"overdue":5,"today":1,"later":2},
                            {"assignee_id":6,"overdue":0,"today":3,"later":3}])"));
  // Only open leads with an owner, none of the fresh enquiries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks t JOIN leads l ON l.id = t.lead_id WHERE t.done_at IS NULL "
                  "AND (l.stage_id > 5 OR l.owner_id IS NULL OR l.created_at > '2026-12-13T06:00:00Z')"),
            0);
  // next_action_at mirrors the earliest open follow-up. MIN over no rows is null, and IS NOT
  // compares nulls as values, so a lead with nothing open must have a null here; with <> such a
  // lead would slip through unchecked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE next_action_at IS NOT (SELECT MIN(due_at) FROM tasks "
                  "WHERE tasks.lead_id = leads.id AND tasks.done_at IS NULL)"),
            0);
}

TEST_F(SampleCentre, ShowsEightNoticesFourOfThemUnread) {
  // The read column comes back as a boolean, while the computed about_a_lead stays 0 or 1. Rows
  // that tie on kind and read are alike in all four columns, so their order among themselves does
  // not matter.
  EXPECT_EQ(rows("SELECT kind, read, lead_id IS NOT NULL AS about_a_lead, user_id FROM notices "
                 "ORDER BY kind, read"),
            Json::parse(R"([{"kind":"automation.run","read":true,"about_a_lead":0,"user_id":null},
                            {"kind":"call.finished","read":true,"about_a_lead":0,"user_id":null},
                            {"kind":"campaign.progress","read":true,"about_a_lead":0,"user_id":null},
                            {"kind":"lead.created","read":false,"about_a_lead":1,"user_id":null},
                            {"kind":"lead.created","read":false,"about_a_lead":1,"user_id":null},
                            {"kind":"message.received","read":false,"about_a_lead":1,"user_id":null},
                            {"kind":"message.received","read":false,"about_a_lead":1,"user_id":null},
                            {"kind":"task.changed","read":true,"about_a_lead":0,"user_id":null}])"));
  // A notice of a waiting message is the family's unseen message on that lead.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices n WHERE n.kind = 'message.received' AND NOT EXISTS "
                  "(SELECT 1 FROM messages m WHERE m.lead_id = n.lead_id AND m.direction = 'in' AND m.seen = 0 "
                  "AND m.body = n.body)"),
            0);
  // More messages wait than notices tell of: nine are unseen, and only two have a notice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE direction = 'in' AND seen = 0"), 9);
}

TEST_F(SampleCentre, EverythingHappenedBeforeTheResetAndIdsFollowArrival) {
  const std::string now = kNowText;
  // Each query counts the rows that break one rule, and what names the rule in a failure. Null
  // times, such as read_at of an unread message, compare as null and are not counted. The arrival
  // query pairs each id with the next one, and the last query uses IS NOT so that a call without a
  // user fits a lead without an owner.
  const struct {
    const char* what;
    std::string sql;
  } cases[] = {
      {"calls", "SELECT COUNT(*) FROM calls WHERE ended_at > '" + now + "' OR started_at > ended_at"},
      {"activities", "SELECT COUNT(*) FROM activities WHERE created_at > '" + now + "'"},
      {"messages", "SELECT COUNT(*) FROM messages WHERE created_at > '" + now + "' OR read_at > '" + now + "'"},
      {"runs", "SELECT COUNT(*) FROM automation_runs WHERE started_at > '" + now + "'"},
      {"done follow-ups", "SELECT COUNT(*) FROM tasks WHERE done_at > '" + now + "'"},
      {"arrival", "SELECT COUNT(*) FROM leads a JOIN leads b ON b.id = a.id + 1 WHERE a.created_at > b.created_at"},
      {"timeline before the lead",
       "SELECT COUNT(*) FROM activities a JOIN leads l ON l.id = a.lead_id WHERE a.created_at < l.created_at"},
      {"orphans", "SELECT COUNT(*) FROM activities WHERE lead_id NOT IN (SELECT id FROM leads)"},
      {"calls of nobody",
       "SELECT COUNT(*) FROM calls c JOIN leads l ON l.id = c.lead_id "
       "WHERE c.user_id IS NOT l.owner_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(count(c.sql), 0);
  }
  // Lowest id 1 and highest id 338, with 338 leads in all, leave no gap in the ids, so the arrival
  // query above really compares each neighbouring pair.
  EXPECT_EQ(count("SELECT MIN(id) FROM leads"), 1);
  EXPECT_EQ(count("SELECT MAX(id) FROM leads"), 338);
}

TEST_F(SampleCentre, TheUnassignedEnquiriesArrivedTwoNineAndSeventeenMinutesAgo) {
  // 06:53 less 17, 9 and 2 minutes. The newest enquiry has the highest id; 335 and 337 are leads
  // with an owner that arrived in between.
  EXPECT_EQ(rows("SELECT id, created_at FROM leads WHERE owner_id IS NULL ORDER BY id"),
            Json::parse(R"([{"id":334,"created_at":"2026-12-13T06:36:00Z"},
                            {"id":336,"created_at":"2026-12-13T06:44:00Z"},
                            {"id":338,"created_at":"2026-12-13T06:51:00Z"}])"));
}

TEST_F(SampleCentre, ScoresEnrolledHotAndLostCold) {
  // One distinct temperature whose minimum is "cold" means the lost leads are all cold. Their
  // scores keep within 4 to 13.
  EXPECT_EQ(rows("SELECT stage_id, MIN(score) >= 4 AS low_ok, MAX(score) <= 13 AS high_ok, "
                 "COUNT(DISTINCT temperature) AS temperatures, MIN(temperature) AS temperature "
                 "FROM leads WHERE stage_id = 7"),
            Json::parse(R"([{"stage_id":7,"low_ok":1,"high_ok":1,"temperatures":1,"temperature":"cold"}])"));
  // An enrolled lead scores exactly 100, a value that open leads, held to 5 to 97 by the next
  // check, cannot reach.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE stage_id = 6 AND (score <> 100 OR temperature <> 'hot')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE stage_id < 6 AND (score < 5 OR score > 97)"), 0);
}

}  // namespace
