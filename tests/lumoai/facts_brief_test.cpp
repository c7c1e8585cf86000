// The facts brief as the fake centre receives it with a question: its members
// for leadership and for an agent, the caps of its lists, the leads and the
// person a question names, and the rows' own rules.
#include <gtest/gtest.h>

#include "core/support.hpp"
#include "lumoai/facts_brief.hpp"
#include "support/centre_ai_desk.hpp"

namespace {

using db::Json;

struct FactsBrief : test::CentreAiDesk {
  test::FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = add_user("boss", "admin", "Boss Head");
  std::int64_t ali_id = add_user("ali", "agent", "Alisher Tosh");
  std::int64_t vali_id = add_user("vali", "agent", "Valijon Karimov");
  std::int64_t new_stage = 0;
  std::int64_t tursunova = 0, karimova = 0;

  FactsBrief() {
    give_key(boss_id, "key-boss");
    give_key(ali_id, "key-ali");
    new_stage = test::must(
        db::insert_row(conn(), "stages", Json{{"key", "new"}, {"name", "New"}, {"position", 0}, {"kind", "open"}}));
    for (int i = 0; i < 20; ++i)
      lead(Json{{"full_name", "Waiting " + std::to_string(i)},
                {"created_at", "2026-12-11T0" + std::to_string(i % 10) + ":00:00Z"}});
    tursunova = lead(Json{{"full_name", "Ozoda Tursunova"},
                          {"student_name", "Malika"},
                          {"owner_id", vali_id},
                          {"updated_at", "2026-12-01T00:00:00Z"}});
    karimova = lead(Json{{"full_name", "Ozoda Karimova"},
                         {"owner_id", ali_id},
                         {"created_at", "2026-12-02T00:00:00Z"},
                         {"updated_at", "2026-12-05T00:00:00Z"}});
  }

  std::int64_t add_user(const std::string& name, const std::string& role, const std::string& full_name) {
    const std::int64_t id = test::must(db::insert_row(conn(), "users",
                                                      Json{{"username", name},
                                                           {"password_hash", "x"},
                                                           {"full_name", full_name},
                                                           {"role", role},
                                                           {"created_at", "2026-12-01T00:00:00Z"}}));
    test::must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                               {db::token_digest(name + "-token"), id, "2026-12-01T00:00:00Z"}));
    return id;
  }
  std::int64_t lead(Json fields) {
    Json row = {{"phone", ""},
                {"stage_id", new_stage},
                {"created_at", "2026-12-01T00:00:00Z"},
                {"updated_at", "2026-12-01T00:00:00Z"},
                {"stage_changed_at", "2026-12-01T00:00:00Z"}};
    for (auto& [key, value] : fields.items()) row[key] = value;
    return test::must(db::insert_row(conn(), "leads", row));
  }

  // The facts of the question as the centre received them, and their text.
  std::pair<Json, std::string> brief_of(const std::string& who, const std::string& question) {
    auto reply = lumoai::assistant_ops(app, "ai.ask", Json{{"text", question}}, who + "-token");
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    const auto jobs = ai->received();
    EXPECT_FALSE(jobs.empty());
    if (jobs.empty()) return {};
    const std::string prompt = jobs.back().request["prompt"];
    const std::string start = "Facts (JSON):\n";
    const std::size_t end = prompt.find("\n\nQuestion: ");
    const std::string text = prompt.substr(start.size(), end - start.size());
    return {Json::parse(text), text};
  }
};

std::vector<std::string> members(const Json& object) {
  std::vector<std::string> names;
  for (auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

std::vector<std::string> names_of(const Json& rows, const char* member) {
  std::vector<std::string> names;
  for (const Json& row : rows) names.push_back(row[member].get<std::string>());
  return names;
}

TEST_F(FactsBrief, LeadershipSeesTheWholeCentreWithEveryListCapped) {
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
  EXPECT_EQ(now["open_leads"], 22);
  EXPECT_EQ(now["first_response_target_minutes"], 5);
  ASSERT_EQ(now["new_leads_not_contacted_yet"].size(), 8u);
  EXPECT_EQ(now["new_leads_not_contacted_yet"][0], (Json{{"course", nullptr},
                                                         {"lead", "Ozoda Tursunova"},
                                                         {"link", "/leads?lead=" + std::to_string(tursunova)},
                                                         {"source", nullptr},
                                                         {"waiting", "10 days"}}));
  EXPECT_EQ(brief["call_queue"].size(), 10u);
  EXPECT_EQ(members(brief["figures"]),
            (std::vector<std::string>{"contacted", "conversion_percent", "enrolled", "median_first_response_minutes",
                                      "new_leads", "open_pipeline_value_som", "revenue_som", "trial_lessons"}));
  EXPECT_EQ(members(brief["figures"]["new_leads"]), (std::vector<std::string>{"last_30_days", "the_30_days_before"}));
  EXPECT_EQ(names_of(brief["team_last_30_days"], "name"),
            (std::vector<std::string>{"Alisher Tosh", "Valijon Karimov"}));
  EXPECT_EQ(brief["team_last_30_days"][1]["rank"], 2);
  EXPECT_EQ(brief["team_last_30_days"][1]["link"], "/team/" + std::to_string(vali_id));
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

TEST_F(FactsBrief, AnAgentSeesOwnAndUnassignedLeadsAndOnlyTheirOwnFigures) {
  const auto [brief, text] = brief_of("ali", "How is Ozoda Tursunova? And Valijon?");
  EXPECT_TRUE(text.starts_with("{\"asker_sees\":\"their own leads, and unassigned new leads\"")) << text;
  EXPECT_FALSE(brief.contains("team_last_30_days"));
  EXPECT_FALSE(brief.contains("what_needs_attention"));
  EXPECT_FALSE(brief.contains("person_the_question_names"));  // a colleague is not theirs to read
  ASSERT_EQ(brief["your_figures_last_30_days"].size(), 1u);
  EXPECT_EQ(brief["your_figures_last_30_days"][0]["name"], "Alisher Tosh");
  EXPECT_EQ(brief["your_figures_last_30_days"][0]["rank"], 1);
  EXPECT_EQ(brief["now"]["open_leads"], 1);                           // their own only
  EXPECT_EQ(brief["now"]["new_leads_not_contacted_yet"].size(), 8u);  // the unassigned ones too
  EXPECT_EQ(names_of(brief["leads_the_question_names"], "name"), (std::vector<std::string>{"Ozoda Karimova"}));

  const auto [own, own_text] = brief_of("ali", "How am I doing, Alisher?");
  EXPECT_EQ(own["person_the_question_names"]["name"], "Alisher Tosh");
  EXPECT_FALSE(own.contains("leads_the_question_names"));
}

TEST_F(FactsBrief, QuestionsWithoutLongWordsNameNobody) {
  const auto [brief, text] = brief_of("boss", "Ali? Ян? ok");
  EXPECT_FALSE(brief.contains("leads_the_question_names"));
  EXPECT_FALSE(brief.contains("person_the_question_names"));
}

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
    const Json row = lumoai::leaderboard_row(card, 3);
    EXPECT_EQ(row["grade"], c.grade);
    EXPECT_EQ(row["change_points"], c.change);
    EXPECT_EQ(row["rank"], 3);
    EXPECT_EQ(row["median_first_response_minutes"], 12);
  }
}

TEST(FactsBriefRows, NamedLeadsMatchWholeWordsOfBothNames) {
  const std::vector<std::string> words = lumoai::brief_question_words("Is Malika O‘g‘ilova (Ozoda's) here? ali ян");
  EXPECT_EQ(words, (std::vector<std::string>{"malika", "o‘g‘ilova", "ozoda's", "here"}));
  struct Case {
    const char* full_name;
    Json student;
    std::int64_t score;
  };
  const Case cases[] = {{"MALIKA Karimova", nullptr, 1},   {"Ozoda Malika", "Malika", 2},
                        {"Malikaxon Aliyeva", nullptr, 0}, {"Nodira O‘g‘ilova", nullptr, 1},
                        {"Nodira O’g’ilova", nullptr, 0},  {"Sara Malika-Nur", nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto match =
        lumoai::named_lead_match(Json{{"id", 5}, {"full_name", c.full_name}, {"student_name", c.student}}, words);
    EXPECT_EQ(match ? match->score : 0, c.score);
  }
  std::vector<lumoai::NamedLeadMatch> matches = {{1, 10}, {2, 11}, {1, 12}, {2, 13}};
  lumoai::sort_by_match_score(matches);
  EXPECT_EQ(matches[0].lead_id, 11);
  EXPECT_EQ(matches[1].lead_id, 13);
  EXPECT_EQ(matches[2].lead_id, 10);
}

TEST(FactsBriefRows, SourcesWithoutLeadsAreLeftOutAndQueueItemsCopyTheirLead) {
  EXPECT_FALSE(lumoai::source_row(Json{{"name", "Ads"}, {"leads", 0}}));
  EXPECT_FALSE(lumoai::source_row(Json{{"name", "Ads"}, {"leads", "many"}}));
  EXPECT_EQ(*lumoai::source_row(Json{{"name", "Ads"}, {"leads", 3}, {"enrolled", 0}, {"conversion", 0}}),
            (Json{{"conversion_percent", 0},
                  {"cost_per_enrolment_som", nullptr},
                  {"cost_som", nullptr},
                  {"enrolled", 0},
                  {"leads", 3},
                  {"source", "Ads"}}));
  EXPECT_EQ(lumoai::queue_item_row(Json{{"reason", "New lead"}}), (Json{{"course", nullptr},
                                                                        {"lead", nullptr},
                                                                        {"link", "/leads?lead=0"},
                                                                        {"owner", nullptr},
                                                                        {"score", nullptr},
                                                                        {"stage", nullptr},
                                                                        {"why", "New lead"}}));
}

}  // namespace
