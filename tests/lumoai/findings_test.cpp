// The findings about one agent and the words the report cards are written with.
#include <cmath>

#include "lumoai/cards.hpp"
#include "support/workspace.hpp"

namespace test {
namespace {

using lumoai::AgentFinding;
using lumoai::AgentStats;

TEST(CardWords, WritesCountsMinutesMarksAndHours) {
  const struct {
    std::string got, expect;
  } cases[] = {
      {lumoai::count_noun(1, "call", "calls"), "1 call"},
      {lumoai::count_noun(0, "call", "calls"), "0 calls"},
      {lumoai::count_noun(3, "follow-up is", "follow-ups are"), "3 follow-ups are"},
      {lumoai::format_minutes(59), "59 min"},
      {lumoai::format_minutes(60), "1 h"},
      {lumoai::format_minutes(61), "1 h 1 min"},
      {lumoai::format_minutes(1439), "23 h 59 min"},
      {lumoai::format_minutes(1440), "1 day"},
      {lumoai::format_minutes(2160), "2 days"},  // a day and a half rounds up
      {lumoai::format_minutes(2159), "1 day"},
      {lumoai::mark_text(5), "5.0"},
      {lumoai::mark_text(7.25), "7.3"},
      {lumoai::mark_text(7.24), "7.2"},
      {lumoai::mark_text(7.96), "8.0"},
      {lumoai::hour_window(9), "09:00\u201311:00"},
      {lumoai::hour_window(23), "23:00\u201325:00"},
      {lumoai::lowercase_first("Made 3 calls"), "made 3 calls"},
      {lumoai::lowercase_first("\u00c9cole"), "\u00e9cole"},
      {lumoai::lowercase_first(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expect);
}

// The level is chosen from the mark itself and not from its rounded text: 7.96 is written as "8.0"
// but stays in the band that starts at 6. NaN gets the lowest wording.
TEST(CardWords, DescribesARubricMarkByItsLevel) {
  const struct {
    const char* key;
    double mark;
    const char* expect;
  } cases[] = {
      {"closing", 8.0, "Ends almost every call with a trial date or a call-back time."},
      {"closing", 7.96, "Agrees a next step on most calls."},
      {"closing", 6.0, "Agrees a next step on most calls."},
      {"closing", 5.99, "Calls often end without a next step."},
      {"closing", std::nan(""), "Calls often end without a next step."},
      {"anything", 9.0, "Conversations are balanced: the client talks as much as the agent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.mark));
    EXPECT_EQ(lumoai::rubric_level_text(c.key, c.mark), c.expect);
  }
}

// Strength and gap carry the same name so that names() can read either list through the strength
// field.
AgentFinding finding(const char* name, double standing, double weight) {
  AgentFinding f;
  f.strength = f.gap = name;
  f.standing = standing;
  f.weight = weight;
  return f;
}

std::vector<std::string> names(const std::vector<const AgentFinding*>& list) {
  std::vector<std::string> out;
  for (const AgentFinding* f : list) out.push_back(f->strength);
  return out;
}

// Findings are ranked by distance from zero plus a share of the weight, and that share is 0.1 for
// strengths but 0.2 for gaps. So b scores 0.45 + 0.09 = 0.54, and worse scores 0.4 + 0.18 = 0.58.
// With the strengths' share, worse would have 0.49 and fall behind bad at 0.51. Equal scores, as
// for a and c, keep the order of the input.
TEST(SplitFindings, TakesAtMostThreeEachByStandingAndWeight) {
  const std::vector<AgentFinding> findings = {
      finding("edge", 0.05, 1.0),     // not a strength: strictly above 0.05 counts
      finding("zero", 0.0, 1.0),      // not a gap: strictly below 0 counts
      finding("a", 0.5, 0.3),         // 0.53
      finding("b", 0.45, 0.9),        // 0.54
      finding("c", 0.5, 0.3),         // 0.53, after a in rule order
      finding("d", 0.2, 0.1),         // fourth strength: left out
      finding("slight", -0.01, 1.0),  // 0.21
      finding("bad", -0.5, 0.1),      // 0.52
      finding("worse", -0.4, 0.9),    // 0.58
      finding("worst", -0.3, 0.3),    // 0.36
  };
  const auto split = lumoai::split_findings(findings);
  EXPECT_EQ(names(split.strengths), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(names(split.gaps), (std::vector<std::string>{"worse", "bad", "worst"}));
}

struct Findings : ::testing::Test {
  std::unique_ptr<db::Connection> conn = fresh_workspace_without_outbox();

  // Figures a test does not set keep the defaults of AgentStats.
  AgentStats agent(std::int64_t id) {
    AgentStats s;
    s.user = {{"id", id}, {"full_name", "Agent " + std::to_string(id)}};
    return s;
  }
  // The result points into the list passed in, so that list must outlive it. It is null when no
  // finding has the title, which is why callers assert before reading it.
  const AgentFinding* rule(const std::vector<AgentFinding>& all, std::string_view title) {
    for (const AgentFinding& f : all)
      if (f.practice_title == title) return &f;
    return nullptr;
  }
};

// The follow-up gap fits -(overdue / 6)^1.5: one late task gives about -0.07 and six give the full
// -1. Talk balance is judged from both sides, but an agent with 70% of the words is marked down
// further than one with 30%.
TEST_F(Findings, WeighsFollowUpsAndTalkBalance) {
  const struct {
    const char* name;
    std::int64_t overdue, done, agent_words, client_words;
    double follow_standing;
    const char* follow_text;
    double talk_standing;
    const char* talk_text;
  } cases[] = {
      {"none late, clients half", 0, 4, 50, 50, 0.5, "No overdue follow-ups; 4 closed in the period", 0.45,
       "Keeps calls balanced: clients do 50% of the talking"},
      {"one late, agent says little", 1, 0, 30, 70, -std::pow(1.0 / 6.0, 1.5), "1 follow-up is overdue", -0.3,
       "Says little on calls (30% of the words): families hear too little about the centre"},
      {"six late, agent talks on", 6, 0, 70, 30, -1.0, "6 follow-ups are overdue", -1.0,
       "Does 70% of the talking on calls; the client should have about half the words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStats a = agent(1);
    a.metrics.tasks_overdue = c.overdue;
    a.metrics.tasks_done = c.done;
    a.agent_words = c.agent_words;
    a.client_words = c.client_words;
    const auto all = must(lumoai::agent_findings(*conn, a, {a}));
    const AgentFinding* follow = rule(all, "Clear the overdue follow-ups");
    const AgentFinding* talk = rule(all, "Let the client talk");
    ASSERT_TRUE(follow && talk);
    EXPECT_NEAR(follow->standing, c.follow_standing, 1e-9);
    // A finding above zero is read through its strength text, any other through its gap text.
    EXPECT_EQ(c.follow_standing > 0 ? follow->strength : follow->gap, c.follow_text);
    EXPECT_NEAR(talk->standing, c.talk_standing, 1e-9);
    EXPECT_EQ(c.talk_standing > 0 ? talk->strength : talk->gap, c.talk_text);
  }
}

// The team's median includes the agent. For 2 and 30 minutes it is 16, and the standing is 1 -
// 2/16 = 0.875. For 4 and 2 it is 3, so the agent is slower than the median, yet being within the
// target still earns 0.55. At 40 minutes against a median of 170 the comparison alone would be
// favourable, but so long a wait is held at -0.55.
TEST_F(Findings, FirstResponseHasAFloorAtTheTargetAndACeilingAtHalfAnHour) {
  const struct {
    const char* name;
    std::int64_t own, other;
    double standing;
    const char* text;
  } cases[] = {
      {"quicker than the target, the team quicker still", 4, 2, 0.55,
       "Reaches a new lead in 4 min (the team's median is 3 min)"},
      {"fastest on the team", 2, 30, 0.875, "Reaches a new lead in 2 min, the fastest on the team"},
      {"slow, the team slower", 40, 300, -0.55,
       "Takes 40 min to reach a new lead; the team's median is 2 h 50 min "
       "and the target is 5 min"},
      {"level with a colleague: not the fastest", 3, 3, 0.55,
       "Reaches a new lead in 3 min (the team's median is 3 min)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStats a = agent(1), b = agent(2);
    a.metrics.response_minutes = c.own;
    b.metrics.response_minutes = c.other;
    a.metrics.response_samples = b.metrics.response_samples = 2;
    const auto all = must(lumoai::agent_findings(*conn, a, {a, b}));
    const AgentFinding* first = rule(all, "First call within five minutes");
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->standing, c.standing, 1e-9);
    EXPECT_EQ(c.standing > 0 ? first->strength : first->gap, c.text);
  }
}

// With no words spoken and no response samples, the talk and first-call rules give no finding at
// all, not one with a standing of zero. The list is compared whole, so its order is fixed too.
TEST_F(Findings, NoReviewsLeaveOnlyTheFiguresEveryoneHas) {
  AgentStats a = agent(1);
  a.metrics.leads_handled = 2;
  const auto all = must(lumoai::agent_findings(*conn, a, {a}));
  std::vector<std::string> titles;
  for (const AgentFinding& f : all) titles.push_back(f.practice_title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Clear the overdue follow-ups", "More conversations a day"}));
  // With no calls anywhere the best hour is unknown and the evening is suggested.
  EXPECT_EQ(all[1].practice_detail,
            "Block two calling hours when families answer best (18:00\u201320:00) and work the queue from the top.");
}

}  // namespace
}  // namespace test
