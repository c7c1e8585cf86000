// The plans of the analyst's reads of hot leads gone quiet and of new leads
// waiting for a first call, as "who to call first", "how fast do we respond"
// and the insight cards run them, under the statistics of a 10,000-lead centre
// and of a 100,000-lead centre as the start-up's sampled analysis leaves it.
// The statistics are written, so the tables stay empty and the test quick; a
// read that starts walking every hot lead's row or probing the messages once
// per candidate fails here instead of making the answers slow.
#include <gtest/gtest.h>

#include <iostream>

#include "insight/centre_statistics.hpp"
#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::must;

struct AnalystPlans : test::LeadDesk {
  // The statements that name `index` while `run` runs, with their plans.
  template <class Run>
  std::vector<test::StatementPlan> statements_naming(std::string_view index, Run run) {
    return test::plans_while(*desk.conn, index, run);
  }

  // The plans of the statements that name `index` while `run` runs.
  template <class Run>
  std::vector<std::string> plans_naming(std::string_view index, Run run) {
    std::vector<std::string> plans;
    for (const test::StatementPlan& statement : statements_naming(index, run)) plans.push_back(statement.plan);
    return plans;
  }

  // Under both centres' statistics, for leadership and for an agent: the
  // statements holding `text` while `questions` are asked are `count`, read no
  // large table whole, and each plan matches `plan`.
  void expect_plans(std::string_view text, const std::vector<std::string>& questions, std::size_t count,
                    const std::string& plan) {
    const lumoai::AskerScope leadership{boss_id, true}, agent{ali_id, false};
    for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
      test::use_statistics(*desk.conn, *statistics);
      for (const auto& asker : {leadership, agent}) {
        SCOPED_TRACE(asker.leadership ? "leadership" : "an agent");
        const auto statements = statements_naming(text, [&] {
          for (const std::string& question : questions) must(lumoai::answer_locally(*desk.conn, asker, question));
        });
        EXPECT_EQ(statements.size(), count);
        EXPECT_EQ(test::plan_faults(statements, {}, test::large_tables(*statistics)), std::vector<std::string>());
        for (const test::StatementPlan& statement : statements)
          EXPECT_THAT(statement.plan, ::testing::MatchesRegex(plan)) << statement.sql;
      }
    }
  }
};

// A page of the quiet hot leads walks their index in the answer's order and
// stops after the page: no sort, no lead row. The count walks the same index
// and looks each candidate up among the few leads written to lately, gathered
// once; the page probes each candidate's messages by lead.

TEST_F(AnalystPlans, QuietHotLeadsAreReadFromTheirIndexOnLargeCentres) {
  // One quiet hot lead, so that the answer reads a page and stops.
  put_lead({{"full_name", "Aziza Karimova"},
            {"phone", "+998 90 000 00 01"},
            {"temperature", "hot"},
            {"score", 90},
            {"created_at", at(-10 * test::kDay)}});
  const lumoai::AskerScope leadership{boss_id, true}, agent{ali_id, false};
  const test::PlanIntent page{{"leads_hot_quiet", "messages_lead"}};
  const test::PlanIntent count_and_page{{"leads_hot_quiet", "messages_lead", "messages_created"}};
  const struct {
    const char* name;
    std::function<void()> run;
    const test::PlanIntent& intent;
    std::size_t statements;
  } reads[] = {
      {"who to call first, leadership",
       [&] { must(lumoai::answer_locally(*desk.conn, leadership, "Who should I call first?")); }, page, 1},
      {"who to call first, an agent",
       [&] { must(lumoai::answer_locally(*desk.conn, agent, "Who should I call first?")); }, page, 1},
      {"the insight cards", [&] { must(lumoai::build_nudges(*desk.conn)); }, count_and_page, 2},
  };
  const struct {
    const char* name;
    const std::vector<test::StatRow>& statistics;
  } centres[] = {{"10,000 leads", test::kCentre10k}, {"100,000 leads, sampled", test::kCentre100kSampled}};
  for (const auto& centre : centres) {
    test::use_statistics(*desk.conn, centre.statistics);
    for (const auto& read : reads) {
      SCOPED_TRACE(std::string(centre.name) + ": " + read.name);
      const auto statements = statements_naming("leads_hot_quiet", read.run);
      EXPECT_EQ(statements.size(), read.statements);
      EXPECT_EQ(test::plan_faults(statements, read.intent, test::large_tables(centre.statistics)),
                std::vector<std::string>());
    }
  }
}

// The sources of the quarter count the new leads from their index alone,
// whichever way the statistics lean; only the few sources found are grouped
// and ordered.
TEST_F(AnalystPlans, TheQuartersSourcesAreCountedFromTheirIndex) {
  const test::PlanIntent intent{{"leads_created_source"}, {}, test::Sorting::found_rows};
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    test::use_statistics(*desk.conn, *statistics);
    const lumoai::AskerScope leadership{boss_id, true};
    const auto statements = statements_naming("leads_created_source", [&] {
      must(lumoai::answer_locally(*desk.conn, leadership, "Which source brings the families who enrol?"));
      must(lumoai::build_nudges(*desk.conn));
    });
    EXPECT_EQ(statements.size(), 2u);
    EXPECT_EQ(test::plan_faults(statements, intent, test::large_tables(*statistics)), std::vector<std::string>());
  }
}

// The funnel and the month's forecast read each stage's leads from the index
// of stage, owner and fees alone, for leadership and for an agent's own: left
// to itself SQLite built a throw-away index of every lead on each run, or read
// every lead's row to find the open ones. Only the few stages are ordered.
TEST_F(AnalystPlans, FunnelAndForecastReadEachStagesLeadsFromTheirIndex) {
  const lumoai::AskerScope leadership{boss_id, true}, agent{ali_id, false};
  const test::PlanIntent intent{{"leads_stage_owner_value"}, {}, test::Sorting::found_rows};
  const struct {
    const char* name;
    std::function<void()> run;
    std::size_t statements;
  } reads[] = {
      {"the funnel, leadership",
       [&] { must(lumoai::answer_locally(*desk.conn, leadership, "Where are leads stuck in the funnel?")); }, 1},
      {"the funnel, an agent",
       [&] { must(lumoai::answer_locally(*desk.conn, agent, "Where are leads stuck in the funnel?")); }, 1},
      {"the forecast",
       [&] { must(lumoai::answer_locally(*desk.conn, leadership, "What is the forecast for this month?")); }, 2},
      {"the insight cards", [&] { must(lumoai::build_nudges(*desk.conn)); }, 1},
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    test::use_statistics(*desk.conn, *statistics);
    for (const auto& read : reads) {
      SCOPED_TRACE(read.name);
      const auto statements = statements_naming("leads_stage_owner_value", read.run);
      EXPECT_EQ(statements.size(), read.statements);
      EXPECT_EQ(test::plan_faults(statements, intent, test::large_tables(*statistics)), std::vector<std::string>());
    }
  }
}

// The desk's counts of its open, hot, won and lost leads (the desk now) and of
// the day's enrolments (today) search an index whose first columns hold the
// stage, for leadership and for an agent's own, and read no lead's row: found
// by the owner instead, an agent's counts read the row of every lead they own.
TEST_F(AnalystPlans, TheDesksCountsByStageReadAnIndexOfTheStage) {
  expect_plans("FROM leads l WHERE l.stage_id IN (SELECT id FROM stages",
               {"How is the desk doing now?", "What happened today?"}, 5, test::kStageLedCount);
}

// The day's new leads in an agent's share (theirs and nobody's), and the
// month's in their own, are found by the time they came in, each one's owner
// read from the same index: searched by the owner instead, SQLite read the row
// of every lead the agent owns and of every lead nobody owns to find the few.
TEST_F(AnalystPlans, TheNewLeadsOfAPeriodAreFoundByTheTimeTheyCameIn) {
  expect_plans("FROM leads l WHERE l.created_at >= ", {"What happened today?", "Where are leads stuck in the funnel?"},
               2, "SEARCH l USING COVERING INDEX leads_[a-z_]+ \\(.*created_at>\\?\\)");
}

// The waiting new leads are read only as far as they are shown or counted.
TEST_F(AnalystPlans, WaitingLeadsAreReadOnlyAsFarAsShown) {
  const lumoai::AskerScope leadership{boss_id, true};
  const struct {
    const char* question;
    const char* expected;  // the statement's end, as the engine expands it
  } reads[] = {
      {"Who should I call first?", "ORDER BY l.created_at, l.id LIMIT 8"},
      {"How fast do we respond?", nullptr},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.question);
    std::vector<std::string> texts;
    {
      const test::StatementTrace trace(*desk.conn);
      must(lumoai::answer_locally(*desk.conn, leadership, read.question));
      texts = trace.texts();
    }
    std::vector<std::string> waiting;
    for (const std::string& text : texts)
      if (text.find("s.key = 'new'") != std::string::npos) waiting.push_back(text);
    ASSERT_EQ(waiting.size(), 1u);
    if (read.expected) {
      EXPECT_TRUE(waiting[0].ends_with(read.expected)) << waiting[0];
    } else {
      EXPECT_TRUE(waiting[0].starts_with("SELECT COUNT(*)")) << waiting[0];
    }
  }
}

// The new leads waiting for a first call, listed, counted and counted with
// the oldest (who to call first, how fast we respond, the insight cards), come
// from the index of the leads never called in creation order: only the leads
// never called are looked at, each one's calls and messages probed by lead,
// and nothing is sorted.
TEST_F(AnalystPlans, WaitingLeadsComeFromTheLeadsNeverCalled) {
  const lumoai::AskerScope leadership{boss_id, true}, agent{ali_id, false};
  const std::function<void()> runs[] = {
      [&] { must(lumoai::answer_locally(*desk.conn, leadership, "Who should I call first?")); },
      [&] { must(lumoai::answer_locally(*desk.conn, agent, "Who should I call first?")); },
      [&] { must(lumoai::answer_locally(*desk.conn, leadership, "How fast do we respond?")); },
      [&] { must(lumoai::build_nudges(*desk.conn)); },
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    test::use_statistics(*desk.conn, *statistics);
    for (const auto& run : runs) {
      const std::vector<std::string> plans = plans_naming("leads_uncalled_by_created", run);
      ASSERT_FALSE(plans.empty());
      for (const std::string& plan : plans) {
        SCOPED_TRACE(plan);
        EXPECT_TRUE(
            plan.starts_with("SEARCH s USING COVERING INDEX sqlite_autoindex_stages_1 (key=?) | SEARCH l USING "
                             "COVERING INDEX leads_uncalled_by_created (stage_id=?"));
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
        EXPECT_EQ(plan.find("SCAN"), std::string::npos);
      }
    }
  }
}

}  // namespace
