// The team's finished calls, outgoing messages and call reviews of a period,
// read from the figures kept per day and person for its whole days and from the rows for
// the days it starts and ends within, against the same figures counted
// straight from the rows, over periods cut anywhere in a day and after every
// kind of write the kept figures must follow.
#include <gtest/gtest.h>

#include <map>

#include "db/schema.hpp"
#include "insight/centre_statistics.hpp"
#include "lead_desk.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/lumoai.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::kDay;
using test::must;

constexpr std::int64_t kHour = 3600;

// Each person's finished calls of [?1, ?2) straight from the rows.
constexpr std::string_view kCallsFromRows = R"sql(
SELECT user_id, COUNT(*) AS calls, CAST(TOTAL(duration_sec) AS INTEGER) AS seconds,
  SUM(outcome IN ('interested','trial_booked','enrolled','callback','not_interested')) AS answered,
  COALESCE(AVG(CASE WHEN outcome IN ('interested','trial_booked','enrolled','callback','not_interested')
    AND duration_sec > 0 THEN duration_sec END), 0) AS average
FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?2 GROUP BY user_id)sql";
// Messages nobody sent gather in one row with a null user_id, which from_rows leaves out.
constexpr std::string_view kMessagesFromRows = R"sql(
SELECT user_id, COUNT(*) AS n FROM messages
WHERE direction = 'out' AND created_at >= ?1 AND created_at < ?2 GROUP BY user_id)sql";

// Each person's finished reviewed calls of [?1, ?2), and one person's (?3)
// reviews whatever their outcome, straight from each review's figures.
constexpr std::string_view kReviewedFromRows = R"sql(
SELECT user_id, COUNT(*) AS reviewed, COALESCE(AVG(score), 0) AS quality, COALESCE(AVG(adherence), 0) AS adherence
FROM call_review_figures WHERE finished = 1 AND started_at >= ?1 AND started_at < ?2 GROUP BY user_id)sql";
// With no GROUP BY this gives one row even when nobody was reviewed, and COALESCE and TOTAL turn
// its empty sums into 0. It does not ask for finished calls, so a review of an open call counts
// here but not in kReviewedFromRows.
constexpr std::string_view kReviewsFromRows = R"sql(
SELECT COUNT(*) AS reviewed, COALESCE(SUM(discovery_skipped), 0) AS discovery_skipped,
  COALESCE(SUM(price_first), 0) AS price_first, CAST(TOTAL(agent_words) AS INTEGER) AS agent_words,
  CAST(TOTAL(client_words) AS INTEGER) AS client_words
FROM call_review_figures WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?2)sql";
// Gives the sum of each key's marks, not their average; the reader divides by the number of
// reviews.
constexpr std::string_view kMarksFromRows = R"sql(
SELECT key, TOTAL(marks) AS marks FROM call_review_marks WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?2
GROUP BY key)sql";

// A review as the desk stores it.
Json review(int score, bool price_first, int words) {
  // The "greet" mark is the last digit of the score, so 65 gives 5 and 80 gives 0, while "close"
  // is 3 in every review. The client's words are halved as integers: 75 agent words go with 37.
  return Json{
      {"score", score},
      {"rubric", Json::array({Json{{"key", "greet"}, {"score", score % 10}}, Json{{"key", "close"}, {"score", 3}}})},
      {"facts",
       {{"ask_done", 1},
        {"ask_total", 2},
        {"price_first", price_first},
        {"agent_words", words},
        {"client_words", words / 2}}}};
}

// One person's figures in the rounded form the cards use, so the sums from the rows and the
// module's metrics can be compared as one value. The average is in seconds.
struct Calls {
  std::int64_t calls = 0, talk_minutes = 0, answered_rate = 0, average = 0, messages = 0;
  // Compares all five fields, so a single EXPECT_EQ covers a person's calls and messages.
  bool operator==(const Calls&) const = default;
};

// Found by googletest through the namespace of Calls when a comparison fails; without it the
// failure would not name the fields.
std::ostream& operator<<(std::ostream& out, const Calls& c) {
  return out << "{calls " << c.calls << ", minutes " << c.talk_minutes << ", answered " << c.answered_rate
             << "%, average " << c.average << " s, messages " << c.messages << "}";
}

// The values are matched to the fields of Calls by position, so both must keep the same order.
Calls calls_of(const lumoai::AgentMetrics& m) {
  return {m.calls, m.talk_minutes, m.answered_rate, m.avg_call_sec, m.messages};
}

// Fills a desk with calls, messages and reviews placed in seconds from its clock, then holds the
// module's figures for many periods against plain queries over the same rows. The constructor's
// data and the periods are chosen together: moving an instant may empty a case of its meaning.
struct DayTotals : test::LeadDesk {
  // Every call hangs on this lead and every message on the next one; the figures are grouped by
  // person, so the lead plays no part in them. Both exist before the constructor's body runs,
  // which needs their ids.
  std::int64_t ann = put_lead({{"owner_id", ali_id}});
  std::int64_t bob = put_lead({{"owner_id", vali_id}});

  // An outcome of nullopt leaves the call unfinished, and the finished figures must pass over it.
  std::int64_t call(std::int64_t user, std::int64_t started, std::optional<std::string> outcome, std::int64_t seconds) {
    return put_call(ann, user, "out", started, std::move(outcome), {{"duration_sec", seconds}});
  }
  // The user is Json rather than a number so that a null can stand for a message nobody sent.
  std::int64_t message(Json user, const char* direction, std::int64_t created) {
    return put_message(bob, direction, created, {{"user_id", std::move(user)}});
  }
  // Writes straight to the tables, so the kept figures can follow only through the database's
  // triggers.
  void set(const std::string& sql, db::Params params) { must(db::execute_sql(*desk.conn, sql, params)); }

  // Calls and messages on the days around the periods below: several a day,
  // at midnight and just before it, answered and not, short and silent,
  // unfinished, incoming messages and messages nobody sent.
  DayTotals() {
    // The clock stands at 10:00, so -9 * kDay + midnight is 00:00 nine days back, and one second
    // less is 23:59:59 of the day before.
    const std::int64_t midnight = -10 * kHour;  // the clock's day began ten hours ago
    // Older than the start of every period below except the year.
    call(ali_id, -40 * kDay, "interested", 300);
    call(ali_id, -9 * kDay + midnight, "enrolled", 600);
    // The period ending at this midnight holds only this one of ali's calls: 1 call, 0% answered,
    // average 0. The call one second later belongs to the period that starts there.
    call(ali_id, -9 * kDay + midnight - 1, "busy", 0);
    // Answered but silent: it raises the answered rate and stays out of the average, which takes
    // only calls with a duration above 0.
    call(ali_id, -9 * kDay + 2 * kHour, "callback", 0);
    call(vali_id, -9 * kDay + 3 * kHour, "not_interested", 45);
    call(vali_id, -5 * kDay, "no_answer", 12);
    call(vali_id, -5 * kDay + kHour, std::nullopt, 0);
    call(ali_id, -2 * kDay - 4 * kHour, "trial_booked", 240);
    call(ali_id, -2 * kDay + 4 * kHour, "wrong_number", 5);
    // The durations 1000, 240 and 61 occur once each, because the write test finds these calls by
    // them.
    call(vali_id, -kDay + 30 * 60, "interested", 1000);
    call(gone_id, -kDay + 40 * 60, "interested", 61);
    call(ali_id, -kHour, "interested", 90);
    message(ali_id, "out", -9 * kDay + midnight);
    message(ali_id, "out", -9 * kDay + 5 * kHour);
    message(vali_id, "out", -2 * kDay - 4 * kHour);
    message(vali_id, "in", -2 * kDay);
    // Counted by sent_messages but credited to no person.
    message(Json(), "out", -2 * kDay + kHour);
    message(Json(), "out", -30 * kDay);
    // The write test finds this message by its exact instant, so the two must change together.
    message(ali_id, "out", -kDay + 31 * 60);
    // Reviews, finished and not, at midnight and either side of the centre's midnight (19:00).
    reviewed(ali_id, -9 * kDay + midnight, "interested", review(80, true, 120));
    reviewed(ali_id, -2 * kDay + 9 * kHour - 1, "callback", review(65, false, 40));
    // An open call's review: a card's reviewed calls include it, the team's reviewed figure does
    // not.
    reviewed(ali_id, -2 * kDay + 9 * kHour, std::nullopt, review(30, true, 10));
    reviewed(vali_id, -2 * kDay - 4 * kHour, "busy", review(55, false, 300));
    reviewed(vali_id, -kDay + 3 * kHour, "enrolled", review(91, true, 75));
    reviewed(ali_id, -2 * kHour, "interested", review(47, false, 9));
  }

  // The call goes in first and its review arrives by an update, so the kept review figures must
  // follow a change to a call already there.
  std::int64_t reviewed(std::int64_t user, std::int64_t started, std::optional<std::string> outcome, const Json& ai) {
    const std::int64_t id = put_call(ann, user, "out", started, std::move(outcome), {{"duration_sec", 50}});
    set("UPDATE calls SET ai_json = ?1, steps_total = 3, steps_done_json = '[\"a\"]' WHERE id = ?2", {ai.dump(), id});
    return id;
  }

  // A person with neither calls nor messages in the period gets no entry, and the caller reads
  // that as all zeros.
  std::map<std::int64_t, Calls> from_rows(const std::string& from, const std::string& to) {
    std::map<std::int64_t, Calls> figures;
    for (const Json& row : rows(std::string(kCallsFromRows), {from, to})) {
      Calls& c = figures[row["user_id"].get<std::int64_t>()];
      c.calls = row["calls"].get<std::int64_t>();
      // Rounded once, from the person's whole sum of seconds: a single call of 50 seconds gives 1
      // minute.
      c.talk_minutes = db::round_whole(static_cast<double>(row["seconds"].get<std::int64_t>()) / 60.0);
      // Needs c.calls set above. A grouped row stands for at least one call, so the division never
      // meets zero.
      c.answered_rate = db::round_whole(row["answered"].get<double>() / static_cast<double>(c.calls) * 100.0);
      c.average = db::round_whole(row["average"].get<double>());
    }
    // A person who only wrote messages gets an entry here with no calls.
    for (const Json& row : rows(std::string(kMessagesFromRows), {from, to}))
      if (row["user_id"].is_number())
        figures[row["user_id"].get<std::int64_t>()].messages = row["n"].get<std::int64_t>();
    return figures;
  }

  // Also fetches a single id for the writes below, not only counts.
  std::int64_t count(const std::string& sql, db::Params params) { return must(db::query_i64(*desk.conn, sql, params)); }

  void expect_figures_as_the_rows_give() {
    // The first ten characters are the date alone. As text it sorts before every instant of that
    // day, so a period from one date to another takes in the whole first day and nothing of the
    // last.
    const std::string day = at(-2 * kDay).substr(0, 10);
    const struct {
      const char* name;
      std::string from, to;
    } periods[] = {
        {"a year", at(-365 * kDay), at(0)},
        {"the last ten days", at(-10 * kDay), at(0)},
        {"30 days ending a day ago", at(-31 * kDay), at(-kDay)},
        {"starting at midnight", at(-9 * kDay - 10 * kHour), at(-3 * kDay)},
        {"starting a second before midnight", at(-9 * kDay - 10 * kHour - 1), at(-3 * kDay)},
        {"ending at midnight", at(-20 * kDay), at(-9 * kDay - 10 * kHour)},
        {"one day", at(-3 * kDay), at(-2 * kDay)},
        {"two days, no whole day between", at(-2 * kDay - 5 * kHour), at(-kDay)},
        {"inside one day", at(-2 * kDay - 5 * kHour), at(-2 * kDay + 5 * kHour)},
        {"whole days as dates", day, at(0).substr(0, 10)},
        {"empty", at(-kDay), at(-kDay)},
        {"backwards", at(0), at(-30 * kDay)},
    };
    for (const auto& p : periods) {
      SCOPED_TRACE(p.name);
      const auto expected = from_rows(p.from, p.to);
      const lumoai::TeamFigures team = must(lumoai::team_figures(*desk.conn, p.from, p.to, p.to));
      // Starts at 0, which is what the empty and backwards periods must give as the best.
      std::int64_t most = 0;
      // Takes in everyone the fixture gives calls to, so the largest count found here is the
      // largest in the tables; boss has none and must read as zeros.
      for (const std::int64_t user : {boss_id, ali_id, vali_id, gone_id}) {
        SCOPED_TRACE(user);
        const Calls expect = expected.contains(user) ? expected.at(user) : Calls{};
        most = std::max(most, expect.calls);
        EXPECT_EQ(calls_of(team.of(user)), expect);
        // The reading for one person must agree with the same person's share of the team's
        // figures.
        EXPECT_EQ(calls_of(must(lumoai::agent_metrics(*desk.conn, user, p.from, p.to))), expect);
      }
      EXPECT_EQ(team.best_calls, most);
      EXPECT_EQ(must(lumoai::most_finished_calls(*desk.conn, p.from, p.to)), most);
      EXPECT_EQ(must(lumoai::finished_calls(*desk.conn, p.from, p.to)),
                count("SELECT COUNT(*) FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?2",
                      {p.from, p.to}));
      expect_reviews_as_the_rows_give(team, p.from, p.to);
      // The total includes messages without a sender, so it can exceed the sum over the people.
      EXPECT_EQ(must(lumoai::sent_messages(*desk.conn, p.from, p.to)),
                count("SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?1 AND created_at < ?2",
                      {p.from, p.to}));
    }
  }

  void expect_reviews_as_the_rows_give(const lumoai::TeamFigures& team, const std::string& from,
                                       const std::string& to) {
    std::map<std::int64_t, Json> expected;
    for (const Json& row : rows(std::string(kReviewedFromRows), {from, to}))
      expected[row["user_id"].get<std::int64_t>()] = row;
    for (const std::int64_t user : {ali_id, vali_id}) {
      SCOPED_TRACE(user);
      const lumoai::AgentMetrics m = team.of(user);
      const Json expect =
          expected.contains(user) ? expected.at(user) : Json{{"reviewed", 0}, {"quality", 0}, {"adherence", 0}};
      EXPECT_EQ(m.reviewed, expect["reviewed"].get<std::int64_t>());
      // Before any write, ali's finished reviews of the year score 80, 65 and 47, which average
      // 64; the 30 of the open call stays out.
      EXPECT_EQ(m.avg_call_score, db::round_whole(expect["quality"].get<double>()));
      EXPECT_EQ(m.script_adherence, db::round_whole(expect["adherence"].get<double>()));
    }
  }

  // Each agent's reviews of the last `days` days on the cards, beside the same from the rows.
  void expect_cards_as_the_rows_give() {
    // The steps move reviews across the edge: vali's review four hours before the two-day mark is
    // outside 2 days and inside 3.
    for (const std::int64_t days : {1, 2, 3, 10, 40}) {
      SCOPED_TRACE(days);
      const std::string from = at(-days * kDay), to = at(0);
      for (const lumoai::AgentStats& card : must(lumoai::list_agent_cards(*desk.conn, days))) {
        SCOPED_TRACE(lumoai::json_id(card));
        const Json expect = row(std::string(kReviewsFromRows), {from, to, lumoai::json_id(card)});
        EXPECT_EQ(card.reviewed_calls, expect["reviewed"].get<std::int64_t>());
        EXPECT_EQ(card.discovery_skipped, expect["discovery_skipped"].get<std::int64_t>());
        EXPECT_EQ(card.price_first, expect["price_first"].get<std::int64_t>());
        EXPECT_EQ(card.agent_words, expect["agent_words"].get<std::int64_t>());
        EXPECT_EQ(card.client_words, expect["client_words"].get<std::int64_t>());
        // Each key's sum is divided by the number of reviews, at least 1. For ali over 2 days the
        // "greet" marks 5, 0 and 7 give 12 / 3 = 4.
        std::map<std::string, double> marks;
        for (const Json& mark : rows(std::string(kMarksFromRows), {from, to, lumoai::json_id(card)}))
          marks[mark["key"].get<std::string>()] =
              mark["marks"].get<double>() / static_cast<double>(std::max<std::int64_t>(card.reviewed_calls, 1));
        // Whole maps are compared, so a missing or an extra key fails as well as a wrong average.
        EXPECT_EQ(card.rubric_averages, marks);
        const auto among = must(lumoai::agent_among_team(*desk.conn, lumoai::json_id(card), days));
        for (const lumoai::AgentStats& other : among.team)
          if (lumoai::json_id(other) == lumoai::json_id(card)) {
            // The same person's card read among the team must count the same reviews as the card
            // read from the list.
            EXPECT_EQ(other.reviewed_calls, card.reviewed_calls);
          }
      }
    }
  }

  // A copy of all four kept tables in a fixed order, so two copies can be compared whatever order
  // the rows were written in.
  Json kept() {
    return Json{{"calls", rows("SELECT * FROM user_day_calls ORDER BY day, user_id")},
                {"messages", rows("SELECT * FROM user_day_messages ORDER BY day, user_id")},
                {"reviews", rows("SELECT * FROM user_day_reviews ORDER BY 1, 2, 3, 4")},
                {"marks", rows("SELECT * FROM user_day_marks ORDER BY 1, 2, 3")}};
  }
};

TEST_F(DayTotals, FiguresMatchTheRowsAfterEveryKindOfWrite) {
  expect_figures_as_the_rows_give();
  expect_cards_as_the_rows_give();
  // Without any kept marks the comparisons above could pass on empty maps.
  ASSERT_FALSE(kept()["marks"].empty());
  // The ids are taken before the first write, since the writes change the very columns these rows
  // are found by.
  const std::int64_t open_call = count("SELECT id FROM calls WHERE outcome IS NULL", {});
  const std::int64_t long_call = count("SELECT id FROM calls WHERE duration_sec = 1000", {});
  const std::int64_t silent_call = count("SELECT id FROM calls WHERE outcome = 'callback'", {});
  const std::int64_t unsent = count("SELECT MIN(id) FROM messages WHERE user_id IS NULL", {});
  // A call finished, another moved to another day and person, a third made
  // unfinished, one deleted; messages turned around, given to nobody, moved and deleted.
  set("UPDATE calls SET outcome = 'interested', duration_sec = 75 WHERE id = ?1", {open_call});
  set("UPDATE calls SET started_at = ?1, user_id = ?2 WHERE id = ?3", {at(-8 * kDay), ali_id, long_call});
  set("UPDATE calls SET outcome = NULL WHERE id = ?1", {silent_call});
  set("DELETE FROM calls WHERE duration_sec = 240", {});
  set("UPDATE calls SET duration_sec = 30 WHERE duration_sec = 61", {});
  set("UPDATE messages SET direction = 'out' WHERE direction = 'in'", {});
  set("UPDATE messages SET user_id = NULL WHERE created_at = ?1", {at(-kDay + 31 * 60)});
  set("UPDATE messages SET created_at = ?1, user_id = ?2 WHERE id = ?3", {at(-4 * kDay), vali_id, unsent});
  set("DELETE FROM messages WHERE created_at = ?1", {at(-9 * kDay + 5 * kHour)});
  // New rows on a day whose kept figures the writes above have already changed.
  call(vali_id, -2 * kDay - 4 * kHour, "enrolled", 20);
  message(ali_id, "out", -2 * kDay - 4 * kHour);
  // A review replaced, one moved to another day and person, one dropped, a reviewed call deleted.
  set("UPDATE calls SET ai_json = ?1 WHERE ai_json IS NOT NULL AND outcome = 'busy'", {review(12, true, 7).dump()});
  set("UPDATE calls SET started_at = ?1, user_id = ?2 WHERE ai_json IS NOT NULL AND outcome = 'enrolled'",
      {at(-3 * kDay), ali_id});
  set("UPDATE calls SET ai_json = NULL WHERE ai_json IS NOT NULL AND outcome = 'callback'", {});
  set("DELETE FROM calls WHERE ai_json IS NOT NULL AND outcome IS NULL", {});
  reviewed(vali_id, -2 * kDay + kHour, "interested", review(70, false, 20));
  // A reviewed call finished, then its steps ticked; a score and a mark in
  // parts, between whole ones of the same day.
  const std::int64_t pending = reviewed(ali_id, -2 * kDay + 10 * kHour, std::nullopt, review(64, true, 30));
  set("UPDATE calls SET outcome = 'trial_booked', ended_at = ?1, duration_sec = 120 WHERE id = ?2", {at(0), pending});
  set("UPDATE calls SET steps_done_json = '[\"a\", \"b\"]' WHERE id = ?1", {pending});
  Json in_parts = review(72, false, 11);
  // 72.5 and 2.25 are exact in binary, so their sums come out the same in any order and can be
  // compared without a tolerance.
  in_parts["score"] = 72.5;
  in_parts["rubric"][0]["score"] = 2.25;
  reviewed(vali_id, -kDay + 4 * kHour, "interested", in_parts);
  reviewed(vali_id, -kDay + 5 * kHour, "interested", review(50, false, 8));
  expect_figures_as_the_rows_give();
  expect_cards_as_the_rows_give();
  // Copied before the trigger is dropped, as the tables will be filled again in place.
  const Json kept_by_triggers = kept();
  ASSERT_FALSE(kept_by_triggers["calls"].empty());
  // Without one of its triggers the start-up fills the kept figures again from the rows.
  must(db::execute_batch(*desk.conn, "DROP TRIGGER user_day_totals_calls_update"));
  must(db::add_performance_indexes(*desk.conn));
  // Compared row by row: a row of zeros left behind by the triggers would fail here, though the
  // sums above could not show it.
  EXPECT_EQ(kept(), kept_by_triggers);
}

// The whole days come from the kept figures by their key and the days at the
// ends from the calls' and messages' indexes: neither table is read whole,
// for the team or for one agent, under the statistics of a large centre.
TEST_F(DayTotals, ThePeriodsReadKeptDaysAndTheEndsByIndex) {
  std::vector<test::StatRow> statistics = test::kCentre100kSampled;
  // SQLite's statistics form: 3,650 rows, 10 to a day and 1 to a day and person, as ten people
  // over a year would leave.
  statistics.push_back({"user_day_calls", "user_day_calls", "3650 10 1"});
  statistics.push_back({"user_day_messages", "user_day_messages", "3650 10 1"});
  test::use_statistics(*desk.conn, statistics);
  const std::set<std::string> large = test::large_tables(statistics);
  const std::string from = at(-365 * kDay), to = at(0);
  for (const std::optional<std::int64_t> user : {std::optional<std::int64_t>(), std::optional(ali_id)}) {
    SCOPED_TRACE(user ? "one agent" : "the team");
    std::vector<std::string> texts;
    {
      // The trace ends with this block, so the statements that ask for plans are not recorded
      // among those being examined.
      const test::StatementTrace trace(*desk.conn);
      if (user)
        must(lumoai::agent_metrics(*desk.conn, *user, from, to));
      else
        must(lumoai::team_figures(*desk.conn, from, to, to));
      must(lumoai::finished_calls(*desk.conn, from, to));
      must(lumoai::sent_messages(*desk.conn, from, to));
      texts = trace.texts();
    }
    std::vector<test::StatementPlan> plans;
    for (const std::string& text : texts)
      if (text.find("user_day_") != std::string::npos) plans.push_back({text, test::plan_of(*desk.conn, text)});
    // A fixed number, so a reading that stops using the kept tables fails here instead of dropping
    // out of the filter unseen.
    ASSERT_EQ(plans.size(), 5u);
    // All the plans in one text, searched below and shown whole when a check fails.
    std::string all;
    for (const auto& plan : plans) all += plan.plan + "\n";
    for (const char* kept : {"SEARCH user_day_calls USING PRIMARY KEY (day>? AND day<?)",
                             "SEARCH user_day_messages USING PRIMARY KEY (day>? AND day<?)",
                             "USING PRIMARY KEY (user_id=? AND day>? AND day<?)"})
      EXPECT_NE(all.find(kept), std::string::npos) << all;
    EXPECT_EQ(test::plan_faults(plans, {}, large), std::vector<std::string>()) << all;
    // A filter built before a join reads every row of the table it filters.
    EXPECT_EQ(all.find("BLOOM FILTER"), std::string::npos) << all;
  }
}

}  // namespace
