// The facts brief as the fake centre receives it with a question: its members
// for leadership and for an agent, the caps of its lists, the leads and the
// person a question names, and the rows' own rules.
#include <gtest/gtest.h>

#include <optional>

#include "lumoai/facts_brief.hpp"
#include "lumoai/facts_brief_desk.hpp"

namespace {

using db::Json;

// The calls and reports the brief reads are handed in here as start-up hands
// in insight's: a queue of twelve and an overview of fixed figures, with what
// each was asked.
struct FactsBrief : test::FactsBriefDesk {
  // The arguments of one request for the overview, kept so a test can check whose figures were
  // asked for. An empty owner means the whole centre.
  struct OverviewAsk {
    std::int64_t days;
    std::optional<std::int64_t> owner_id;
  };
  std::vector<std::int64_t> queue_asked_by;
  std::vector<OverviewAsk> overview_asks;

  // Two more than the brief keeps, so the cap shows. The leads carry just an id and a name, and
  // the first has a reason of its own, so a change in order would be noticed.
  static Json queue_of_twelve() {
    Json items = Json::array();
    for (int i = 1; i <= 12; ++i)
      items.push_back(Json{{"lead", {{"id", 100 + i}, {"full_name", "Queued " + std::to_string(i)}}},
                           {"reason", i == 1 ? "New lead" : "Follow-up due"}});
    return items;
  }
  // Uneven on purpose: enrolled has no previous value, trial lessons are missing altogether, Radio
  // brought no leads and the list of courses is empty. The tests use these gaps to show what
  // becomes null and what is left out.
  static Json fixed_overview() {
    return Json::parse(R"({
      "days": 30,
      "kpis": {"new_leads": {"value": 22, "previous": 9, "spark": []}, "enrolled": {"value": 0}},
      "funnel": [{"key": "new", "name": "New", "kind": "open", "count": 22, "conversion": 100,
                  "avg_days": 2, "reached": 22}],
      "sources": [{"name": "Instagram", "leads": 3, "enrolled": 1, "conversion": 33},
                  {"name": "Radio", "leads": 0}],
      "courses": [],
      "lost_reasons": [{"reason": "Price", "count": 2}],
      "forecast": {"expected_enrolments": 3}})");
  }

  FactsBrief() {
    // The readers are shared by the whole program, not held by this desk, and both lambdas keep a
    // pointer to this fixture.
    lumoai::set_calls_and_reports({
        .call_queue = [this](db::OpContext& ctx) -> db::Result<Json> {
          queue_asked_by.push_back((*ctx.user)["id"].get<std::int64_t>());
          return queue_of_twelve();
        },
        .overview_figures = [this](db::OpContext&, std::int64_t days,
                                   std::optional<std::int64_t> owner_id) -> db::Result<Json> {
          overview_asks.push_back({days, owner_id});
          return fixed_overview();
        },
    });
  }
  // Takes the readers back before the fixture goes; otherwise a later test would call lambdas that
  // point to a destroyed object.
  ~FactsBrief() override { lumoai::set_calls_and_reports({}); }
};

// Names come in the object's own order, which is alphabetical here, so the expected lists have to
// be written alphabetically too.
std::vector<std::string> members(const Json& object) {
  std::vector<std::string> names;
  for (auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Needs the member to be present as text in each row; a null would throw instead of giving an
// empty name.
std::vector<std::string> names_of(const Json& rows, const char* member) {
  std::vector<std::string> names;
  for (const Json& row : rows) names.push_back(row[member].get<std::string>());
  return names;
}

TEST_F(FactsBrief, LeadershipSeesTheWholeCentreWithEveryListCapped) {
  // Names two leads through Ozoda, one of them again through Malika, and an agent through Valijon,
  // so both named members appear in one brief.
  const auto [brief, text] = brief_of("boss", "Tell me about Ozoda and Malika, and how Valijon is doing");
  EXPECT_TRUE(text.starts_with("{\"asker_sees\":\"the whole centre\",\"best_time_to_call\"") ||
              text.starts_with("{\"asker_sees\":\"the whole centre\",\"call_queue\""))
      << text;
  EXPECT_EQ(members(brief), (std::vector<std::string>{
                                "asker_sees", "call_queue", "figures", "forecast", "leads_the_question_names", "now",
                                "person_the_question_names", "pipeline", "rules_answer", "sources_30_days",
                                "team_last_30_days", "today", "what_needs_attention", "why_leads_were_lost_30_days"}));
  EXPECT_EQ(brief["today"], "Friday 11 December 2026, 15:00");
  const Json& now = brief["now"];
  EXPECT_EQ(members(now),
            (std::vector<std::string>{"families_waiting_for_an_answer", "first_response_target_minutes",
                                      "follow_ups_overdue", "hot_leads", "new_leads_not_contacted_yet", "open_leads"}));
  // The twenty waiting leads and the two Ozodas; the count is not capped, unlike the list below.
  EXPECT_EQ(now["open_leads"], 22);
  EXPECT_EQ(now["first_response_target_minutes"], 5);
  // Eight of the 22 are listed, with the longest wait first. The Tursunova lead dates from 1
  // December 00:00, which is 10 days and 10 hours ago and is shown in whole days.
  ASSERT_EQ(now["new_leads_not_contacted_yet"].size(), 8u);
  EXPECT_EQ(now["new_leads_not_contacted_yet"][0], (Json{{"course", nullptr},
                                                         {"lead", "Ozoda Tursunova"},
                                                         {"link", "/leads?lead=" + std::to_string(tursunova)},
                                                         {"source", nullptr},
                                                         {"waiting", "10 days"}}));
  // Ten of the twelve are kept, in the order in which the queue gave them.
  EXPECT_EQ(brief["call_queue"].size(), 10u);
  EXPECT_EQ(brief["call_queue"][0]["lead"], "Queued 1");
  EXPECT_EQ(brief["call_queue"][9]["lead"], "Queued 10");
  EXPECT_EQ(brief["call_queue"][9]["why"], "Follow-up due");
  EXPECT_EQ(queue_asked_by, std::vector<std::int64_t>{boss_id});
  ASSERT_EQ(overview_asks.size(), 1u);
  EXPECT_EQ(overview_asks[0].days, 30);
  EXPECT_EQ(overview_asks[0].owner_id, std::nullopt);  // the whole centre's figures
  EXPECT_EQ(members(brief["figures"]),
            (std::vector<std::string>{"contacted", "conversion_percent", "enrolled", "median_first_response_minutes",
                                      "new_leads", "open_pipeline_value_som", "revenue_som", "trial_lessons"}));
  EXPECT_EQ(brief["figures"]["new_leads"], (Json{{"last_30_days", 22}, {"the_30_days_before", 9}}));
  // Trial lessons are not in the overview, yet the member stays, with both values null, so a
  // missing figure cannot be taken for zero.
  EXPECT_EQ(brief["figures"]["trial_lessons"], (Json{{"last_30_days", nullptr}, {"the_30_days_before", nullptr}}));
  ASSERT_EQ(brief["pipeline"].size(), 1u);
  EXPECT_EQ(brief["pipeline"][0]["stage"], "New");
  EXPECT_EQ(brief["pipeline"][0]["leads_there_now"], 22);
  // Radio is dropped because it brought no leads.
  EXPECT_EQ(names_of(brief["sources_30_days"], "source"), std::vector<std::string>{"Instagram"});
  EXPECT_EQ(brief["why_leads_were_lost_30_days"], fixed_overview()["lost_reasons"]);
  EXPECT_EQ(brief["forecast"], fixed_overview()["forecast"]);
  // Only the agents are ranked; the manager is not on the list.
  EXPECT_EQ(names_of(brief["team_last_30_days"], "name"),
            (std::vector<std::string>{"Alisher Tosh", "Valijon Karimov"}));
  EXPECT_EQ(brief["team_last_30_days"][1]["rank"], 2);
  EXPECT_EQ(brief["team_last_30_days"][1]["link"], "/team/" + std::to_string(vali_id));
  // Null rather than 0, which would read as an instant answer.
  EXPECT_EQ(brief["team_last_30_days"][1]["median_first_response_minutes"], nullptr);
  EXPECT_LE(brief["what_needs_attention"].size(), 7u);
  EXPECT_EQ(members(brief["what_needs_attention"][0]), (std::vector<std::string>{"detail", "title"}));
  // Ozoda and Malika both name the Tursunova lead; Ozoda alone the Karimova one.
  EXPECT_EQ(names_of(brief["leads_the_question_names"], "name"),
            (std::vector<std::string>{"Ozoda Tursunova", "Ozoda Karimova"}));
  EXPECT_EQ(brief["person_the_question_names"]["name"], "Valijon Karimov");
  EXPECT_EQ(brief["person_the_question_names"]["link"], "/team/" + std::to_string(vali_id));
  EXPECT_TRUE(brief["rules_answer"].get<std::string>().starts_with("## "));
}

// The same brief in an agent's scope: the team's table gives way to one row of their own, and the
// parts about the whole centre's attention are absent.
TEST_F(FactsBrief, AnAgentSeesOwnAndUnassignedLeadsAndOnlyTheirOwnFigures) {
  const auto [brief, text] = brief_of("ali", "How is Ozoda Tursunova? And Valijon?");
  EXPECT_TRUE(text.starts_with("{\"asker_sees\":\"their own leads, and unassigned new leads\"")) << text;
  EXPECT_FALSE(brief.contains("team_last_30_days"));
  EXPECT_FALSE(brief.contains("what_needs_attention"));
  EXPECT_FALSE(brief.contains("person_the_question_names"));  // a colleague is not theirs to read
  ASSERT_EQ(brief["your_figures_last_30_days"].size(), 1u);
  EXPECT_EQ(brief["your_figures_last_30_days"][0]["name"], "Alisher Tosh");
  EXPECT_EQ(brief["your_figures_last_30_days"][0]["rank"], 1);
  // This is the Karimova lead; the twenty unassigned ones are not counted as open for ali.
  EXPECT_EQ(brief["now"]["open_leads"], 1);                           // their own only
  EXPECT_EQ(brief["now"]["new_leads_not_contacted_yet"].size(), 8u);  // the unassigned ones too
  // The question gives Tursunova's full name, but that lead is valijon's, so it stays out.
  // Karimova comes in through the word Ozoda alone.
  EXPECT_EQ(names_of(brief["leads_the_question_names"], "name"), (std::vector<std::string>{"Ozoda Karimova"}));
  EXPECT_EQ(queue_asked_by, std::vector<std::int64_t>{ali_id});  // the queue of their own share
  ASSERT_EQ(overview_asks.size(), 1u);
  // The owner is passed on, so the figures themselves are limited to ali's leads.
  EXPECT_EQ(overview_asks[0].owner_id, ali_id);

  // An agent may be named in their own brief. The Karimova lead belongs to Alisher but is not
  // named here, as a lead is matched by its own names and not by its owner's.
  const auto [own, own_text] = brief_of("ali", "How am I doing, Alisher?");
  EXPECT_EQ(own["person_the_question_names"]["name"], "Alisher Tosh");
  EXPECT_FALSE(own.contains("leads_the_question_names"));
}

// A reader that was never set and one that returns an error must give the same brief: the question
// still goes out, and only the members built from the queue and the overview are missing.
TEST_F(FactsBrief, CallsAndReportsThatCannotBeReadAreLeftOut) {
  // Accepts any arguments, so one lambda fits both readers although their signatures differ.
  const auto refused = [](auto&&...) -> db::Result<Json> {
    return db::app_error(db::ErrorCode::invalid, "This workspace has no pipeline stages yet.");
  };
  struct Case {
    const char* name;
    lumoai::CallsAndReports readers;
  };
  const Case cases[] = {{"not handed in", {}}, {"refusing", {.call_queue = refused, .overview_figures = refused}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the readers set by the constructor. The first case passes empty functions, which
    // must not be called.
    lumoai::set_calls_and_reports(c.readers);
    const auto [brief, text] = brief_of("boss", "How are we doing?");
    EXPECT_EQ(members(brief), (std::vector<std::string>{"asker_sees", "now", "rules_answer", "team_last_30_days",
                                                        "today", "what_needs_attention"}));
  }
}

// Ali is also the start of Alisher, but three letters are too few to name anyone. "Ян" has two
// letters in four bytes, so length has to be counted in characters.
TEST_F(FactsBrief, QuestionsWithoutLongWordsNameNobody) {
  const auto [brief, text] = brief_of("boss", "Ali? Ян? ok");
  EXPECT_FALSE(brief.contains("leads_the_question_names"));
  EXPECT_FALSE(brief.contains("person_the_question_names"));
}

// The pairs sit on the edges of the grades: 93 is A+ and 92 is A, 45 is D and 44 is F. The change
// is the score less the previous one, so 92 after 95 gives -3 and a previous score of 0 gives the
// whole 72.
TEST(FactsBriefRows, LeaderboardGradesAndChangeFollowTheScore) {
  struct Case {
    std::int64_t score, previous;
    const char* grade;
    std::int64_t change;
  };
  const Case cases[] = {{93, 90, "A+", 3}, {92, 95, "A", -3}, {45, 45, "D", 0}, {44, 50, "F", -6}, {72, 0, "B", 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    lumoai::AgentStats card;
    card.user = Json{{"id", 9}, {"full_name", "Shahlo"}};
    card.score = c.score;
    card.previous_score = c.previous;
    card.metrics.response_minutes = 12;
    card.metrics.response_samples = 3;
    // The rank is the caller's to give and is copied into the row; one card alone cannot tell its
    // place.
    const Json row = lumoai::leaderboard_row(card, 3);
    EXPECT_EQ(row["grade"], c.grade);
    EXPECT_EQ(row["change_points"], c.change);
    EXPECT_EQ(row["rank"], 3);
    EXPECT_EQ(row["median_first_response_minutes"], 12);
  }
}

TEST(FactsBriefRows, NamedLeadsMatchWholeWordsOfBothNames) {
  // Words are put in lower case and kept from four letters up, so "here" stays while "is", "ali"
  // and "ян" go. Brackets and the question mark are cut off, but apostrophes stay inside a word,
  // so "ozoda's" is not the word "ozoda".
  const std::vector<std::string> words = lumoai::brief_question_words("Is Malika O‘g‘ilova (Ozoda's) here? ali ян");
  EXPECT_EQ(words, (std::vector<std::string>{"malika", "o‘g‘ilova", "ozoda's", "here"}));
  struct Case {
    const char* full_name;
    Json student;
    std::int64_t score;
  };
  // The score counts matches across both names: "Ozoda Malika" with the student Malika scores 2
  // through one word. "Malikaxon" and "Malika-Nur" are other words, not matches. The two O‘g‘ilova
  // rows differ only in the apostrophe character, which has to be the same as in the question.
  const Case cases[] = {{"MALIKA Karimova", nullptr, 1},   {"Ozoda Malika", "Malika", 2},
                        {"Malikaxon Aliyeva", nullptr, 0}, {"Nodira O‘g‘ilova", nullptr, 1},
                        {"Nodira O’g’ilova", nullptr, 0},  {"Sara Malika-Nur", nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto match =
        lumoai::named_lead_match(Json{{"id", 5}, {"full_name", c.full_name}, {"student_name", c.student}}, words);
    // No match gives an empty result and not a score of 0; the two are treated alike here only for
    // comparison.
    EXPECT_EQ(match ? match->score : 0, c.score);
  }
  // Highest score first, and equal scores keep the order they came in: 11 stays before 13, and 10
  // follows.
  std::vector<lumoai::NamedLeadMatch> matches = {{1, 10}, {2, 11}, {1, 12}, {2, 13}};
  lumoai::sort_by_match_score(matches);
  EXPECT_EQ(matches[0].lead_id, 11);
  EXPECT_EQ(matches[1].lead_id, 13);
  EXPECT_EQ(matches[2].lead_id, 10);
}

TEST(FactsBriefRows, SourcesWithoutLeadsAreLeftOutAndQueueItemsCopyTheirLead) {
  // A count of zero and a count that is not a number both leave the source out.
  EXPECT_FALSE(lumoai::source_row(Json{{"name", "Ads"}, {"leads", 0}}));
  EXPECT_FALSE(lumoai::source_row(Json{{"name", "Ads"}, {"leads", "many"}}));
  // A zero that was given stays 0, while costs that were not given become null.
  EXPECT_EQ(*lumoai::source_row(Json{{"name", "Ads"}, {"leads", 3}, {"enrolled", 0}, {"conversion", 0}}),
            (Json{{"conversion_percent", 0},
                  {"cost_per_enrolment_som", nullptr},
                  {"cost_som", nullptr},
                  {"enrolled", 0},
                  {"leads", 3},
                  {"source", "Ads"}}));
  // An item without its lead still gives a full row: the lead's values are null, the link falls
  // back to id 0, and the reason is kept.
  EXPECT_EQ(lumoai::queue_item_row(Json{{"reason", "New lead"}}), (Json{{"course", nullptr},
                                                                        {"lead", nullptr},
                                                                        {"link", "/leads?lead=0"},
                                                                        {"owner", nullptr},
                                                                        {"score", nullptr},
                                                                        {"stage", nullptr},
                                                                        {"why", "New lead"}}));
}

}  // namespace
