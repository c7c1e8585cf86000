/*
 * Checks the rules that turn a lead's fields and contact history into a score, and the daily pass
 * that applies them to a whole desk. A table of cases puts leads on the desk, adds their messages
 * and calls, and compares score, temperature and reasons; saving is then shown to write only what
 * changed. The pass is run whole, in slices and across restarts, with its finished day and its
 * progress read back from the settings. Contact ages are offsets from the desk's clock, so the
 * expected results need that clock to stand still. The last tests cover the cost of the pass: its
 * query plans and the size at which it counts as long.
 */
#include <gmock/gmock.h>

#include <functional>

#include "db/settings.hpp"
#include "insight/centre_statistics.hpp"
#include "lumoai/forward.hpp"
#include "lumoai/lead_desk.hpp"
#include "support/statement_plans.hpp"

namespace test {
namespace {

using db::Json;

// Joins each reason's text and points, as in "Lost -37", so that one comparison of lists covers
// the wording, the points and the order of the reasons.
std::vector<std::string> reason_texts(const lumoai::intel::LeadScore& score) {
  std::vector<std::string> texts;
  for (const auto& reason : score.reasons) texts.push_back(reason.text + " " + std::to_string(reason.points));
  return texts;
}

// Adds sources to the desk, which the base class has already opened when these members are
// initialised. The key of the mixed source holds both referral and walk, so a case can show that
// such a lead earns the 8 points of a referral and not the 6 of a walk-in as well.
struct Scoring : LeadDesk {
  std::int64_t friends = must(db::insert_row(*desk.conn, "sources", Json{{"key", "word"}, {"name", "Friends"}}));
  std::int64_t both = must(db::insert_row(*desk.conn, "sources", Json{{"key", "referral_walk"}, {"name", "Mixed"}}));
  std::int64_t walk_in = must(db::insert_row(*desk.conn, "sources", Json{{"key", "walk_in"}, {"name", "Door"}}));
};

// A lead created a moment ago, in `new`, which no rule touches: 45, warm, no reasons.
Json fresh() { return Json{{"created_at", LeadDesk::at(-60)}, {"stage_changed_at", LeadDesk::at(-60)}}; }

Json with(Json fields) {
  Json lead = fresh();
  for (auto& [key, value] : fields.items()) lead[key] = value;
  return lead;
}

struct ScoreCase {
  const char* name;
  // A function and not a plain value, because the ids of stages and sources are known only from
  // the running fixture. The history is a second step since messages and calls need the id of the
  // stored lead.
  std::function<Json(Scoring&)> fields;
  std::function<void(Scoring&, std::int64_t)> history;
  std::int64_t score;
  const char* temperature;
  std::vector<std::string> reasons;
};

void none(Scoring&, std::int64_t) {}

// Scores start from 45 and the reasons' points add up to the difference, so a qualified lead has
// 45 + 10 = 55. Fixed results keep to this too: enrolled is 100 and shows 55, lost is 8 and shows
// -37. A case that changes a rule's points must therefore change both its score and its reason.
// The cases also pin the temperatures from both sides: 88 is hot and 87 warm, 45 is warm and 41
// cold.
TEST_F(Scoring, RulesAndFixedResults) {
  const ScoreCase cases[] = {
      {"untouched new lead", [](Scoring&) { return fresh(); }, none, 45, "warm", {}},
      {"do not contact wins over won",
       [](Scoring& d) {
         // Enrolled alone would give 100. The request not to be contacted is decided first and
         // fixes the score at 5.
         return with({{"do_not_contact", true}, {"stage_id", d.stage("enrolled")}});
       },
       none,
       5,
       "cold",
       {"Asked not to be contacted -40"}},
      {"lost without a reason",
       [](Scoring& d) {
         return with({{"stage_id", d.stage("lost")}});
       },
       none,
       8,
       "cold",
       {"Lost -37"}},
      {"lost reason lower-cased",
       [](Scoring& d) {
         return with({{"stage_id", d.stage("lost")}, {"lost_reason", "Too expensive"}});
       },
       none,
       8,
       "cold",
       {"Lost: too expensive -37"}},
      {"won",
       [](Scoring& d) {
         return with({{"stage_id", d.stage("enrolled")}});
       },
       none,
       100,
       "hot",
       {"Enrolled 55"}},
      {"every gain at once, held to 99",
       [](Scoring& d) {
         // The gains add up to 82, and 45 + 82 = 127 is cut to 99, which leaves 100 to enrolled
         // leads. The reasons keep their full points, so here they no longer add up to the score.
         return with({{"stage_id", d.negotiation_stage},
                      {"app_installed", true},
                      {"source_id", d.friends},
                      {"value", 800000},
                      {"tags", Json::array({"VIP"})}});
       },
       [](Scoring& d, std::int64_t id) {
         d.put_message(id, "in", -2 * 3600);
         // An interested outcome earns its 10 in place of the 8 for an answered call, not on top
         // of it.
         d.put_call(id, d.ali_id, "out", -kDay, "interested");
       },
       99,
       "hot",
       {"Reached the Negotiation stage 28", "Replied within the last week 15", "Sounded interested on a call 10",
        "Has the Corvantis app 6", "Came by referral 8", "In touch within the last two days 6",
        "Asking about a higher-fee course 4", "A family the centre knows (VIP or sibling) 5"}},
      {"raw 88 is hot",
       [](Scoring& d) {
         // 45 + 20 + 15 + 8 = 88. The last contact is three days old, too late for the two-day
         // bonus and too early for the seven-day penalty, so neither blurs the limit being tested.
         return with({{"stage_id", d.trial_stage}, {"created_at", LeadDesk::at(-5 * kDay)}});
       },
       [](Scoring& d, std::int64_t id) {
         d.put_message(id, "in", -3 * kDay);
         d.put_call(id, d.ali_id, "out", -4 * kDay, "callback");
       },
       88,
       "hot",
       {"Reached the Trial lesson stage 20", "Replied within the last week 15", "Answered a call 8"}},
      {"raw 87 is warm",
       [](Scoring& d) {
         return with(
             {{"stage_id", d.negotiation_stage}, {"source_id", d.walk_in}, {"created_at", LeadDesk::at(-5 * kDay)}});
       },
       [](Scoring& d, std::int64_t id) { d.put_call(id, d.ali_id, "out", -3 * kDay, "callback"); },
       87,
       "warm",
       {"Reached the Negotiation stage 28", "Answered a call 8", "Walked in to the centre 6"}},
      {"a price tag alone is cold",
       [](Scoring&) {
         return with({{"tags", Json::array({"price", "Low PRICE"})}});
       },
       none,
       41,
       "cold",
       {"Sensitive to the price -4"}},
      {"an answered call that went nowhere",
       [](Scoring&) { return fresh(); },
       [](Scoring& d, std::int64_t id) { d.put_call(id, d.ali_id, "out", -3 * kDay, "not_interested"); },
       53,
       "warm",
       {"Answered a call 8"}},
      {"walk-in source",
       [](Scoring& d) {
         return with({{"source_id", d.walk_in}});
       },
       none,
       51,
       "warm",
       {"Walked in to the centre 6"}},
      {"referral and walk in one key count once",
       [](Scoring& d) {
         return with({{"source_id", d.both}});
       },
       none,
       53,
       "warm",
       {"Came by referral 8"}},
      {"contacted and qualified stages",
       [](Scoring& d) {
         return with({{"stage_id", d.stage("qualified")}});
       },
       none,
       55,
       "warm",
       {"Reached the Qualified stage 10"}},
      {"six silent days cost nothing",
       [](Scoring&) {
         // A minute past six days still counts as six, since only full days are counted. Without
         // any contact the silence runs from the lead's creation. The same minute added to 13 days
         // below keeps the milder penalty, while 14 full days bring the larger one.
         return with({{"created_at", LeadDesk::at(-6 * kDay - 60)}});
       },
       none,
       45,
       "warm",
       {}},
      {"seven silent days",
       [](Scoring&) {
         return with({{"created_at", LeadDesk::at(-7 * kDay)}});
       },
       none,
       33,
       "cold",
       {"No contact for 7 days -12"}},
      {"thirteen silent days",
       [](Scoring&) {
         return with({{"created_at", LeadDesk::at(-13 * kDay - 60)}});
       },
       none,
       33,
       "cold",
       {"No contact for 13 days -12"}},
      {"fourteen silent days",
       [](Scoring&) {
         return with({{"created_at", LeadDesk::at(-14 * kDay)}});
       },
       none,
       23,
       "cold",
       {"No contact for 14 days -22"}},
      {"a stored contact two days ago counts",
       [](Scoring&) {
         return with({{"created_at", LeadDesk::at(-30 * kDay)}, {"last_contact_at", LeadDesk::at(-2 * kDay)}});
       },
       none,
       51,
       "warm",
       {"In touch within the last two days 6"}},
      {"created two days ago and never contacted",
       [](Scoring&) {
         // Creation starts the count of silent days but is no contact, so it does not earn the 6
         // points that a stored contact of the same age earns in the case above.
         return with({{"created_at", LeadDesk::at(-2 * kDay)}});
       },
       none,
       45,
       "warm",
       {}},
      {"two unanswered calls cost nothing",
       [](Scoring&) { return fresh(); },
       [](Scoring& d, std::int64_t id) {
         d.put_call(id, d.ali_id, "out", -5 * 3600, "busy");
         d.put_call(id, d.ali_id, "out", -4 * 3600, "no_answer");
       },
       45,
       "warm",
       {}},
      {"three unanswered calls cost 10",
       [](Scoring&) { return fresh(); },
       [](Scoring& d, std::int64_t id) {
         // Busy and no_answer both lengthen the streak, and the third call brings the 10 points
         // off. Calls that nobody answered earn no bonus for being in touch, though they are only
         // hours old.
         d.put_call(id, d.ali_id, "out", -5 * 3600, "busy");
         d.put_call(id, d.ali_id, "out", -4 * 3600, "no_answer");
         d.put_call(id, d.ali_id, "out", -3 * 3600, "no_answer");
       },
       35,
       "cold",
       {"3 calls in a row went unanswered -10"}},
      {"an answered call resets the streak",
       [](Scoring&) { return fresh(); },
       [](Scoring& d, std::int64_t id) {
         // The streak counts back from the newest call to the last answered one, so the three
         // older misses drop out and only the busy call remains. Adding k seconds gives the calls
         // distinct starts and so a definite order.
         for (int k = 0; k < 3; ++k) d.put_call(id, d.ali_id, "out", -5 * kDay + k, "no_answer");
         d.put_call(id, d.ali_id, "out", -4 * kDay, "callback");
         d.put_call(id, d.ali_id, "out", -3 * kDay, "busy");
       },
       53,
       "warm",
       {"Answered a call 8"}},
      {"a fee just under the line",
       [](Scoring&) {
         // One below the 800000 that earned 4 points above, which fixes the limit as inclusive.
         return with({{"value", 799999}});
       },
       none,
       45,
       "warm",
       {}},
      {"vip inside a longer tag is no family tag",
       [](Scoring&) {
         return with({{"tags", Json::array({"VIP family"})}});
       },
       none,
       45,
       "warm",
       {}},
      {"a number among the tags is skipped",
       [](Scoring&) {
         // The number must neither stop the scoring nor hide the tag after it: Sibling still earns
         // its 5.
         return with({{"tags", Json::array({3, "Sibling"})}});
       },
       none,
       50,
       "warm",
       {"A family the centre knows (VIP or sibling) 5"}},
      {"the lowest the rules reach",
       [](Scoring&) {
         return with({{"created_at", LeadDesk::at(-30 * kDay)}, {"tags", Json::array({"price"})}});
       },
       [](Scoring& d, std::int64_t id) {
         // 45 - 22 - 10 - 4 = 9. The missed calls are 20 days old, yet the silence is still 30
         // days, because an unanswered call is no contact.
         for (int k = 0; k < 3; ++k) d.put_call(id, d.ali_id, "out", -20 * kDay + k, "no_answer");
       },
       9,
       "cold",
       {"No contact for 30 days -22", "3 calls in a row went unanswered -10", "Sensitive to the price -4"}},
  };
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = put_lead(c.fields(*this));
    c.history(*this, id);
    const lumoai::intel::LeadScore result = score(id);
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.temperature, c.temperature);
    EXPECT_EQ(reason_texts(result), c.reasons);
  }
}

TEST_F(Scoring, FixedResultsCarryTheContactFigures) {
  const std::int64_t id = put_lead(with({{"stage_id", stage("enrolled")}, {"created_at", at(-10 * kDay)}}));
  // Two unanswered calls nine days ago do not shorten the silence, so it stays at the 10 days
  // since creation.
  for (int k = 0; k < 2; ++k) put_call(id, ali_id, "out", -9 * kDay + k, "no_answer");
  const lumoai::intel::LeadScore result = score(id);
  EXPECT_EQ(result.score, 100);
  EXPECT_EQ(result.days_since_contact, 10);
  EXPECT_EQ(result.unanswered_streak, 2);
}

TEST_F(Scoring, SavingWritesOnlyAChangedScore) {
  const std::int64_t id = put_lead(with({{"score", 45}, {"temperature", "warm"}}));
  // The trigger fires for each updated row even when the values stay the same, so a count of 0
  // proves that no lead was written, not merely that the score came out equal.
  must(db::execute_batch(*desk.conn,
                         "CREATE TEMP TABLE writes (n INTEGER); CREATE TEMP TRIGGER count_writes AFTER UPDATE ON "
                         "leads BEGIN INSERT INTO writes VALUES (1); END;"));
  must(lumoai::save_lead_score(*desk.conn, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM writes"), 0);
  must(db::execute_sql(*desk.conn, "UPDATE leads SET tags_json = '[\"vip\"]' WHERE id = ?1", {id}));
  must(lumoai::save_lead_score(*desk.conn, id));
  EXPECT_EQ(stored(id), (Json{{"score", 50}, {"temperature", "warm"}}));
  EXPECT_EQ(error_of(lumoai::save_lead_score(*desk.conn, 999)), "not_found: That record no longer exists.");
}

struct DailyPass : Scoring {
  std::optional<Json> scored_on() { return db::stored_setting(*desk.conn, "lumoai_scored_on"); }
  void pass() { must(lumoai::score_daily_pass(*desk.conn)); }
};

TEST_F(DailyPass, ScoresEveryLeadOncePerCentreDay) {
  const std::int64_t vip = put_lead(with({{"tags", Json::array({"vip"})}}));
  const std::int64_t won = put_lead(with({{"stage_id", stage("enrolled")}}));
  pass();
  EXPECT_EQ(stored(vip), (Json{{"score", 50}, {"temperature", "warm"}}));
  EXPECT_EQ(stored(won), (Json{{"score", 100}, {"temperature", "hot"}}));
  EXPECT_EQ(scored_on(), Json("2026-12-11"));

  // A score of 1 is one the rules do not give here, so it shows whether a pass has written the
  // lead again.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET score = 1 WHERE id = ?1", {vip}));
  pass();
  EXPECT_EQ(stored(vip)["score"], 1) << "a second pass on the same day does nothing";

  // Replaces the desk's clock until the test ends. 19:00 UTC is midnight at the centre, so the
  // date is already the 12th there while it is still the 11th in UTC.
  FixedClock evening("2026-12-11T19:00:00Z");
  pass();
  EXPECT_EQ(stored(vip)["score"], 50) << "the centre's day turns at 19:00 UTC";
  EXPECT_EQ(scored_on(), Json("2026-12-12"));
}

TEST_F(DailyPass, AnAnsweredCallWithoutReviewMakesItRunAgain) {
  const std::int64_t id = put_lead(fresh());
  pass();
  must(db::execute_sql(*desk.conn, "UPDATE leads SET score = 1 WHERE id = ?1", {id}));
  // The day is already marked as scored, but the new call has no review, which is enough to start
  // the pass again. Being three days old, the call adds 10 for the interest and nothing for recent
  // contact: 45 + 10 = 55.
  put_call(id, ali_id, "out", -3 * kDay, "interested");
  pass();
  EXPECT_EQ(stored(id)["score"], 55);
}

TEST_F(DailyPass, ALeadThatCannotBeScoredIsSkipped) {
  const std::int64_t broken = put_lead(with({{"score", 7}}));
  const std::int64_t fine = put_lead(with({{"tags", Json::array({"vip"})}}));
  // The stage is broken by a direct update after the lead is stored. The pass must leave the old
  // score, go on to the next lead and still mark the day as done.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET stage_id = 999 WHERE id = ?1", {broken}));
  pass();
  EXPECT_EQ(stored(broken)["score"], 7);
  EXPECT_EQ(stored(fine)["score"], 50);
  EXPECT_EQ(scored_on(), Json("2026-12-11"));
}

// A desk whose pass has work of every kind: leads the rules score high and
// low, one that cannot be scored, and answered calls without a review.
struct PassInSlices : DailyPass {
  // Six of the 24 leads get an interested call to review (i = 0, 4, 8, 12, 16, 20) and six others
  // an unanswered one. The lead at i = 7 loses its stage only once it is stored. Tests below rely
  // on its being past the first three leads.
  PassInSlices() {
    for (int i = 0; i < 24; ++i) {
      Json fields = with({{"tags", i % 3 == 0 ? Json::array({"vip"}) : Json::array()}});
      if (i % 5 == 0) fields["stage_id"] = stage("enrolled");
      const std::int64_t id = put_lead(fields);
      if (i % 2 == 0) put_call(id, ali_id, "out", -(i + 1) * kDay, i % 4 == 0 ? "interested" : "no_answer");
      if (i == 7) must(db::execute_sql(*desk.conn, "UPDATE leads SET stage_id = 999 WHERE id = ?1", {id}));
    }
    start_again();
  }
  // Every score and review as they stand before any pass.
  void start_again() {
    // 7 marks a lead not yet scored: the rules reach no lower than 9, and the fixed results are 5,
    // 8 and 100. Removing the settings clears both the finished day and the progress, so the next
    // pass starts from the first lead.
    must(db::execute_batch(*desk.conn, R"sql(
      UPDATE leads SET score = 7, temperature = 'cold'; UPDATE calls SET ai_json = NULL;
      DELETE FROM settings WHERE key LIKE 'lumoai_%';)sql"));
  }
  // Includes the settings, so two results are equal only if the sliced pass also leaves no
  // progress behind. Ordering by id and key makes the comparison independent of the order of
  // writing.
  Json result() {
    return Json{{"leads", rows("SELECT id, score, temperature FROM leads ORDER BY id")},
                {"calls", rows("SELECT id, ai_json FROM calls ORDER BY id")},
                {"settings", rows("SELECT key, value_json FROM settings WHERE key LIKE 'lumoai_%' ORDER BY key")}};
  }
  // One slice as short as it can be: one review or one lead's score.
  bool slice(lumoai::DailyPassSlices& pass) { return must(pass.next(*desk.conn, std::chrono::microseconds(0))); }
};

TEST_F(PassInSlices, EndsAsTheWholePassHoweverOftenTheProgramStops) {
  pass();
  const Json whole = result();
  start_again();

  int slices = 0;
  bool done = false;
  while (!done) {
    // After at most five slices the object is dropped, so whatever the next run knows of the work
    // done has to come from the database.
    lumoai::DailyPassSlices started;  // each start of the program begins a run of its own
    for (int in_run = 0; in_run < 5 && !done; ++in_run, ++slices) done = slice(started);
  }
  EXPECT_GT(slices, 24) << "the pass was cut into one slice per review and per lead";
  EXPECT_EQ(result(), whole);

  lumoai::DailyPassSlices again;
  EXPECT_TRUE(slice(again)) << "a pass done for the day has nothing to do";
  EXPECT_EQ(result(), whole);
}

TEST_F(PassInSlices, AStartAfterAStopGoesOnWhereTheLastSliceEnded) {
  const std::int64_t reviews = count("SELECT COUNT(*) FROM calls WHERE outcome = 'interested'");
  {
    lumoai::DailyPassSlices stopped;
    // The reviews come first, one to a slice, and the three slices after them score one lead each.
    // None of these may report the end of the pass.
    for (std::int64_t i = 0; i < reviews + 3; ++i) ASSERT_FALSE(slice(stopped));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE outcome = 'interested' AND ai_json IS NULL"), 0);
  const Json progress = db::stored_setting(*desk.conn, "lumoai_scoring_progress").value_or(Json());
  ASSERT_EQ(progress["day"], "2026-12-11");
  const std::int64_t scored_to = progress["after"].get<std::int64_t>();
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE score <> 7 AND id <= " + std::to_string(scored_to)), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE score <> 7 AND id > " + std::to_string(scored_to)), 0);
  EXPECT_EQ(scored_on(), std::nullopt);

  // A lead scored before the stop is not scored again after the next start.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET score = 7 WHERE id <= ?1", {scored_to}));
  lumoai::DailyPassSlices next_start;
  while (!slice(next_start)) {
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE score <> 7 AND id <= " + std::to_string(scored_to)), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM leads WHERE score <> 7 AND id > " + std::to_string(scored_to)), 0);
  EXPECT_EQ(scored_on(), Json("2026-12-11"));
  EXPECT_EQ(db::stored_setting(*desk.conn, "lumoai_scoring_progress"), std::nullopt);
}

// The pass asks for the calls still to review before the desk opens and at
// every slice; on a desk of 300,000 reviewed calls reading them all took over
// half a second of the lock each time.
TEST_F(PassInSlices, FindsTheCallsToReviewWithoutReadingEveryCall) {
  // Statistics give the planner the table sizes of a large desk without storing the rows; on the
  // few calls really there, it could choose a full read and the plan would say nothing.
  const std::vector<StatRow> statistics = {
      {"calls", nullptr, "300000"}, {"calls", "calls_unreviewed", "40 1"}, {"leads", nullptr, "100000"}};
  use_statistics(*desk.conn, statistics);
  std::vector<std::string> texts;
  {
    StatementTrace trace(*desk.conn);
    must(lumoai::daily_pass_is_long(*desk.conn));
    lumoai::DailyPassSlices slices;
    for (int i = 0; i < 3; ++i) slice(slices);
    pass();
    texts = trace.texts();
  }
  std::vector<StatementPlan> plans;
  for (const std::string& text : texts)
    if (text.find("ai_json IS NULL") != std::string::npos) plans.push_back({text, plan_of(*desk.conn, text)});
  // Guards the search for the text above: if the statements were worded differently, the list
  // would be empty and the plan checks would pass without checking anything.
  ASSERT_GE(plans.size(), 4u) << "the check before opening, the slices' and the whole pass's";
  EXPECT_THAT(plan_faults(plans, PlanIntent{.uses = {"calls_unreviewed"}}, large_tables(statistics)),
              testing::IsEmpty());
  for (const StatementPlan& statement : plans) {
    SCOPED_TRACE(statement.sql);
    EXPECT_THAT(statement.plan, testing::HasSubstr("calls_unreviewed"));
  }
}

TEST_F(DailyPass, IsLeftUntilAfterOpeningOnlyWhenItIsLong) {
  // Makes n leads in one statement. The recursion yields its first row before it tests the limit,
  // so n must be at least 1.
  const auto add_leads = [&](int n) {
    must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
        SELECT 'Lead ' || i, ?2, ?3, ?3, ?3 FROM n)sql",
                         {n, stage("new"), at(-60)}));
  };
  const auto add_answered_calls = [&](int n) {
    must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO calls (lead_id, user_id, direction, started_at, outcome)
        SELECT (SELECT MIN(id) FROM leads), ?2, 'out', ?3, 'callback' FROM n)sql",
                         {n, ali_id, at(-600)}));
  };
  const auto is_long = [&] { return must(lumoai::daily_pass_is_long(*desk.conn)); };
  EXPECT_FALSE(is_long()) << "a desk of a few leads";
  add_leads(10'000 - static_cast<int>(count("SELECT COUNT(*) FROM leads")));
  EXPECT_TRUE(is_long()) << "ten thousand leads to score";
  pass();
  EXPECT_FALSE(is_long()) << "scored today, no call to review";
  // All leads are scored for the day, so the calls alone decide here: 1,249 stay below the limit
  // and one more reaches it.
  add_answered_calls(1'249);
  EXPECT_FALSE(is_long());
  add_answered_calls(1);
  EXPECT_TRUE(is_long()) << "1,250 calls to review";
}

}  // namespace
}  // namespace test
