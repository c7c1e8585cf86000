// The card texts from the centre: the cache's reuse rule, one job per card,
// the hold-back after a failed job, and the checks on an answer.
#include <atomic>
#include <future>

#include "db/app.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/lumoai.hpp"
#include "support/wait.hpp"
#include "support/workspace.hpp"

namespace test {
namespace {

using db::Json;
using namespace std::chrono_literals;

// Row ages in these tests count back from this second, to which SetUp fixes the clock.
constexpr std::int64_t kNow = 1797000000;  // 2026-12-12T...

// A workspace behind an App, and a centre whose answers the test writes.
struct CoachCache : ::testing::Test {
  db::App app{"", fresh_workspace_without_outbox()};
  // Atomic because the road is called on a job's worker while the test reads the count.
  std::atomic<int> asks{0};
  // A plain string the worker reads, so the tests change it only before their first lookup, when
  // no job can be reading it.
  std::string answer = R"({"summary":"Aziza leads the team.","strengths":["Calls fast."],"coaching":[]})";
  // A promise hands out its future once, so a gated test can let the centre be asked a single
  // time; a second ask would throw.
  std::shared_ptr<std::promise<void>> gate;  // when set, the centre answers only once it is opened
  // Both callbacks belong to the fixture and the second captures it, so a test that starts a job
  // must settle its key before it ends.
  lumoai::CoachRoad road{[](db::Connection&) { return true; },
                         [this](const std::string&, const std::string&) -> db::Result<std::optional<Json>> {
                           ++asks;
                           if (gate) gate->get_future().wait();
                           // An emptied answer stands for a failed ask: the job gets an error in
                           // place of a text.
                           if (answer.empty()) return db::app_error(db::ErrorCode::busy, "LumoAI is taking too long.");
                           return db::parse_json(answer);
                         }};

  // With the clock fixed, the age of a row is exact to the second, so the half-hour limit can be
  // tested at its edge. The hold-back runs on the steady clock and is not moved by this.
  void SetUp() override { db::fix_clock(kNow); }
  // Failed keys are remembered for the life of the process: each run of a test has keys of its own.
  static std::string fresh_key(const std::string& key) {
    // The counter is shared by the whole fixture, so the suffix differs even when two tests pass
    // the same name or the suite repeats within one process.
    static int runs = 0;
    return key + "#" + std::to_string(++runs);
  }
  void TearDown() override { db::fix_clock(std::nullopt); }

  // One lookup for `key` with facts `exact` and story `story`; the text applied, or null.
  Json lookup(const std::string& key, const Json& exact, const Json& story = Json::array({"B", 2})) {
    // Stays null unless the cache calls back before it returns, so a null result means that no
    // stored text was applied by this lookup.
    Json applied;
    auto lock = app.db.lock();
    // The system and prompt strings are fillers: the fixture's road ignores both and gives back
    // the answer the test has set.
    must(lumoai::cached_ai_text(
        **lock, &app, road, key, exact, story, [&](const Json& text, const std::string&) { applied = text; },
        [] { return std::pair<std::string, std::string>("system", "prompt"); }, &lumoai::parse_agent_card_answer));
    return applied;
  }
  std::int64_t count(const std::string& sql) {
    auto lock = app.db.lock();
    return must(db::query_i64(**lock, sql));
  }
  // Waits until the key's job has ended: its worker lets go of the key only
  // after it has asked, and stored and announced the text or held the key back.
  static void settle(const std::string& key) {
    // Workers are registered under the cache key with "coach:" in front, so the bare key would
    // look free at once. A failed ASSERT here leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(wait_until([&] { return !lumoai::ai_worker_running("coach:" + key); })) << key;
  }
  // Sets the row's age in minutes against the fixed clock. A negative age lies ahead: -90 stores a
  // moment an hour and a half after kNow.
  void age_row(const std::string& key, std::int64_t minutes) {
    auto lock = app.db.lock();
    must(db::execute_sql(**lock, "UPDATE ai_text_cache SET created_at = ?1 WHERE key = ?2",
                         {db::format_instant(kNow - minutes * 60), key}));
  }
};

TEST_F(CoachCache, HashesTheFactsWhateverTheOrderOfTheirMembers) {
  // The hashes are written out in full because they are kept in stored rows: a change to the
  // hashing would stop old rows from matching their facts.
  EXPECT_EQ(lumoai::facts_hash(Json::parse(R"({"b":1,"a":2})")), "f85f5878cbf2dc03");
  EXPECT_EQ(lumoai::facts_hash(Json::parse(R"({"a":2,"b":1})")), "f85f5878cbf2dc03");
  // This is the story that lookup uses by default.
  EXPECT_EQ(lumoai::facts_hash(Json::array({"B", 2})), "fd6f4210eb777289");
}

TEST_F(CoachCache, AFirstLookupStartsOneJobWhoseTextTheNextLookupApplies) {
  // The gate must exist before the first lookup, since the worker looks at it as soon as it is
  // asked. It keeps the job out while the second lookup is made.
  gate = std::make_shared<std::promise<void>>();
  const Json facts = {{"calls", 12}};
  const std::string key = fresh_key("agent:2:30:en");
  EXPECT_EQ(lookup(key, facts), Json());
  // The table is there before anything was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_text_cache"), 0);
  EXPECT_EQ(lookup(key, facts), Json());  // the job is still out: no second one
  gate->set_value();
  // Opening the gate only lets the job go on; the text can be looked up for certain once the key
  // is free.
  settle(key);
  EXPECT_EQ(asks, 1);
  const Json applied = lookup(key, facts);
  EXPECT_EQ(applied["summary"], "Aziza leads the team.");
  // The event's data is compared as text, so it must hold the key and nothing else.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'call.coaching' AND data_json = '" +
                  db::to_json_text(Json{{"key", key}}) + "'"),
            1);
  EXPECT_EQ(asks, 1);
}

TEST_F(CoachCache, ReusesByExactFactsForeverAndByStoryForHalfAnHour) {
  const std::string key = fresh_key("k");
  {
    // The lock lives in a block of its own because each lookup below takes the lock itself.
    auto lock = app.db.lock();
    // The story's hash comes before the exact facts' hash here, the reverse of the order in which
    // lookup takes them.
    must(lumoai::store_ai_text(**lock, key, lumoai::facts_hash(Json::array({"B", 2})),
                               lumoai::facts_hash(Json{{"calls", 12}}), Json{{"summary", "Stored."}}));
  }
  // The cases share one row and run in order. At 29 minutes the matching story is enough; at 30 it
  // is not, and a job starts. The last case still applies the old text, as a failed job leaves the
  // row in place.
  const struct {
    const char* name;
    std::int64_t age;
    Json exact, story;
    bool applied;
  } cases[] = {
      {"same facts a week later", 7 * 24 * 60, {{"calls", 12}}, Json::array({"A", 1}), true},
      {"other figures, same story, 29 minutes", 29, {{"calls", 13}}, Json::array({"B", 2}), true},
      {"other figures, same story, 30 minutes", 30, {{"calls", 13}}, Json::array({"B", 2}), false},
      {"stored in the future counts as new", -90, {{"calls", 13}}, Json::array({"B", 2}), true},
  };
  // Were the job to succeed, its text would replace the stored row and the last case would no
  // longer test the old one.
  answer.clear();  // a job that starts fails, and is then held back
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    age_row(key, c.age);
    EXPECT_EQ(lookup(key, c.exact, c.story).is_null(), !c.applied);
  }
  // The one job that started (at 30 minutes) has failed before the test ends.
  settle(key);
  // The three applied cases asked nothing, so the count is that of the 30-minute case alone.
  EXPECT_EQ(asks, 1);
}

TEST_F(CoachCache, HoldsAFailedKeyBackForTenMinutes) {
  const std::string key = fresh_key("team:30:en");
  answer.clear();
  lookup(key, {{"x", 1}});
  // The failure is on record only when the job has ended; before that, a lookup would be turned
  // away because the job is still running.
  settle(key);
  ASSERT_EQ(asks, 1);
  lookup(key, {{"x", 1}});
  EXPECT_EQ(asks, 1);  // failed just now
  // Records the failure again with an earlier moment, which saves the test a real wait. Five of
  // the ten minutes have passed, so the key is still held.
  lumoai::finish_coach_job(key, std::chrono::steady_clock::now() - 5min);
  lookup(key, {{"x", 1}});
  EXPECT_EQ(asks, 1);
  // At the full ten minutes the key is free again, so the limit itself no longer holds it back.
  lumoai::finish_coach_job(key, std::chrono::steady_clock::now() - 10min);
  lookup(key, {{"x", 1}});
  settle(key);
  EXPECT_EQ(asks, 2);
}

TEST(CardTexts, TakesOnlyTheUsablePartsOfAnAnswer) {
  const std::string long_text(1000, 'a');
  // A summary that is missing, blank or holds a placeholder refuses the whole answer, while a bad
  // strength is only dropped. Of the five strengths the second goes and the first three left are
  // kept: One, Three, Four. Missing lists become empty arrays, but missing coaching becomes null.
  const struct {
    const char* name;
    Json answer;
    Json expect;  // null: not usable
  } cases[] = {
      {"no summary", Json{{"strengths", {"x"}}}, nullptr},
      {"a blank summary", Json{{"summary", "  "}}, nullptr},
      {"a brace", Json{{"summary", "Hello {name}"}}, nullptr},
      {"a bracketed name", Json{{"summary", "Well done, [Agent name]."}}, nullptr},
      {"a bracketed figure is no placeholder", Json{{"summary", "Up [12%] on the month."}},
       Json{{"summary", "Up [12%] on the month."},
            {"strengths", Json::array()},
            {"improvements", Json::array()},
            {"coaching", nullptr}}},
      {"five strengths, the second a placeholder",
       Json{{"summary", " Good. "}, {"strengths", {"One", "[Name] two", "Three", "Four", "Five"}}},
       Json{{"summary", "Good."},
            {"strengths", {"One", "Three", "Four"}},
            {"improvements", Json::array()},
            {"coaching", nullptr}}},
      {"a long summary is cut", Json{{"summary", long_text}},
       Json{{"summary", long_text.substr(0, 900)},
            {"strengths", Json::array()},
            {"improvements", Json::array()},
            {"coaching", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = lumoai::parse_agent_card_answer(c.answer);
    // A refused answer is turned into a null Json so that it can be compared with the table's
    // nullptr.
    EXPECT_EQ(parsed ? *parsed : Json(), c.expect);
  }
}

TEST(CardTexts, AppliesAStoredTextPartByPart) {
  // Each part starts with a text of the card's own, so that it shows which parts were replaced and
  // which were kept.
  Json card = {{"summary", "Own."},
               {"strengths", {"Own strength"}},
               {"improvements", {"Own gap"}},
               {"coaching", {{{"title", "Own"}, {"detail", "Own detail"}}}}};
  const Json item = {{"title", std::string(80, 't')}, {"detail", "Do it."}};
  // Neither strength is usable, so the card keeps its own list instead of an empty one. Of the
  // five coaching items the one without a detail falls out, and the four left are cut to three.
  // The 80-character title is cut to 60.
  lumoai::apply_agent_card_text(card, {{"summary", "Centre."},
                                       {"strengths", Json::array({"  ", "[Name]"})},
                                       {"improvements", {"Centre gap"}},
                                       {"coaching", {item, {{"title", "No detail"}}, item, item, item}}});
  EXPECT_EQ(card["summary"], "Centre.");
  EXPECT_EQ(card["strengths"], Json({"Own strength"}));
  EXPECT_EQ(card["improvements"], Json({"Centre gap"}));
  ASSERT_EQ(card["coaching"].size(), 3u);
  EXPECT_EQ(card["coaching"][0]["title"], std::string(60, 't'));
  EXPECT_EQ(card["text_source"], "centre");
}

TEST(CardTexts, AppliesATeamTextToEachPersonByTheirIdOnly) {
  const Json working = {{"calls", 3}, {"messages", 0}, {"leads_handled", 1}};
  // With every figure at zero this person keeps their own summary, even though the centre sent one
  // for id 8.
  const Json idle = {{"calls", 0}, {"messages", 0}, {"leads_handled", 0}};
  Json report = {{"summary", "Own."},
                 {"generated_at", "2026-12-12T00:00:00Z"},
                 {"agents",
                  {{{"user", {{"id", 7}}}, {"metrics", working}, {"summary", "Seven."}, {"strengths", {"S"}}},
                   {{"user", {{"id", 8}}}, {"metrics", idle}, {"summary", "Eight."}}}}};
  // The id is matched as text, so "07" is not person 7. Of that person's strengths "[x]" is
  // dropped as a placeholder and the next two are kept, one fewer than on an agent's own card; the
  // summary is cut from 700 characters to 600.
  lumoai::apply_team_card_text(report,
                               {{"summary", "Team."},
                                {"people",
                                 {{"07", {{"summary", "Not seven."}}},
                                  {"7", {{"summary", std::string(700, 's')}, {"strengths", {"[x]", "A", "B", "C"}}}},
                                  {"8", {{"summary", "Idle."}}}}}},
                               "2026-12-12T10:00:00Z");
  EXPECT_EQ(report["summary"], "Team.");
  EXPECT_EQ(report["generated_at"], "2026-12-12T10:00:00Z");
  EXPECT_EQ(report["text_source"], "centre");
  EXPECT_EQ(report["agents"][0]["summary"], std::string(600, 's'));
  EXPECT_EQ(report["agents"][0]["strengths"], Json({"A", "B"}));
  EXPECT_EQ(report["agents"][1]["summary"], "Eight.");
  // The source is marked once on the report, not on each person.
  EXPECT_FALSE(report["agents"][0].contains("text_source"));
}

TEST(CardTexts, WritesTheInstructionsInTheCardsLanguage) {
  const auto [system, prompt] = lumoai::agent_card_prompt(30, "ru", Json{{"b", 1}, {"a", 2}}, "Aziza Karimova");
  EXPECT_NE(system.find("about the last 30 days"), std::string::npos);
  EXPECT_NE(system.find("Write in Russian. Reply with JSON only"), std::string::npos);
  // The facts go in with their members sorted, so the prompt does not depend on the order in which
  // they were built.
  EXPECT_EQ(prompt, "Facts (JSON):\n{\"a\":2,\"b\":1}\n\nWrite the report card's text for Aziza Karimova.");
  // A code that is not known falls back to English; "ruu" shows that a code is matched whole and
  // not by its first letters.
  for (const char* other : {"de", "ruu", ""})
    EXPECT_NE(lumoai::team_card_prompt(7, other, Json::object()).first.find("Write in English."), std::string::npos);
}

}  // namespace
}  // namespace test
