// The figures each call review yields for the report cards are kept beside the
// call by triggers: they must say what the review says however it is typed,
// follow every change of the call or its review, never stop a call from being
// written, and be filled in for the reviews stored before the triggers existed.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using test::must;

// The column names become the members of the row's JSON, and whole rows are compared, so a column
// added here must also be added to each expected object in kReviews.
constexpr std::string_view kFigures = R"sql(
SELECT user_id, started_at, finished, score, score_whole, adherence, discovery_skipped, price_first, agent_words,
  client_words
FROM call_review_figures WHERE call_id = ?1)sql";
// Ordered by item so that the rows come back in the rubric's order. The key could not serve, as
// one review may yield several marks with an empty key.
constexpr std::string_view kMarks = "SELECT key, marks FROM call_review_marks WHERE call_id = ?1 ORDER BY item";

// Writes to calls alone, so whatever the figure tables then hold for the call came from the
// triggers. The new call is read back as the largest id, which holds as long as ids grow.
std::int64_t add_call(db::Connection& conn, const std::string& review, std::int64_t steps_total = 0,
                      const std::string& steps_done = "[]") {
  must(db::execute_sql(
      conn,
      "INSERT INTO calls (lead_id, user_id, started_at, outcome, steps_total, steps_done_json, ai_json) "
      "VALUES (1, 2, '2026-12-01T09:00:00Z', 'interested', ?1, ?2, ?3)",
      {steps_total, steps_done, review}));
  return must(db::query_i64(conn, "SELECT MAX(id) FROM calls"));
}

Json figures_of(db::Connection& conn, std::int64_t call) { return must(db::query_json(conn, kFigures, {call})); }

Json marks_of(db::Connection& conn, std::int64_t call) { return must(db::query_json(conn, kMarks, {call})); }

struct ReviewCase {
  const char* name;
  const char* review;
  std::int64_t steps_total;
  // Stored as given, so it may be text that is no JSON. The number of its entries over steps_total
  // gives the adherence in percent, or null when the total is 0 or the list cannot be read.
  const char* steps_done;
  const char* figures;  // the one row's members beyond the user, start and outcome
  const char* marks;
};

// Three of 4 steps done give an adherence of 75. One of 3 must give exactly 33.333333333333336,
// which is 100 * 1 / 3; dividing first and then multiplying by 100 lands on the neighbouring
// double and fails. Halves round away from zero on both sides: 10.5 becomes 11 and -3.5 becomes
// -4. A score keeps its own type, so "90" stays a string while score_whole is 0. Each item of a
// rubric list yields a mark, even the bare 7, with an empty key or 0 where a member is missing or
// of another type.
const ReviewCase kReviews[] = {
    {"whole numbers as they are", R"({"score":72,"facts":{"ask_done":1,"ask_total":2,"price_first":true,
      "agent_words":120,"client_words":80},"rubric":[{"key":"greeting","score":8},{"key":"tone","score":6}]})",
     4, "[1,2,3]",
     R"({"score":72,"score_whole":72,"adherence":75.0,"discovery_skipped":1,"price_first":1,"agent_words":120,
      "client_words":80})",
     R"([{"key":"greeting","marks":8},{"key":"tone","marks":6}])"},
    {"real numbers rounded half away from zero", R"({"score":64.5,"facts":{"ask_done":2.5,"ask_total":2.4,
      "agent_words":10.5,"client_words":-3.5},"rubric":[{"key":"value","score":7.5}]})",
     0, "[]",
     R"({"score":64.5,"score_whole":65,"adherence":null,"discovery_skipped":0,"price_first":0,"agent_words":11,
      "client_words":-4})",
     R"([{"key":"value","marks":7.5}])"},
    {"other types count nothing", R"({"score":"90","facts":{"ask_done":"1","ask_total":[2],"price_first":"true",
      "agent_words":null},"rubric":[7,{"key":3,"score":"9"},{"key":"closing"}]})",
     3, "[1]",
     R"({"score":"90","score_whole":0,"adherence":33.333333333333336,"discovery_skipped":0,"price_first":0,
      "agent_words":0,"client_words":0})",
     R"([{"key":"","marks":0},{"key":"","marks":0},{"key":"closing","marks":0}])"},
    {"no facts and a rubric that is no list", R"({"rubric":{"greeting":9}})", 2, "not a list",
     R"({"score":null,"score_whole":0,"adherence":null,"discovery_skipped":0,"price_first":0,"agent_words":0,
      "client_words":0})",
     "[]"},
};

TEST(ReviewFigures, EachReviewYieldsItsFiguresAndMarksHoweverItsMembersAreTyped) {
  auto conn = test::fresh_workspace_without_outbox();
  for (const ReviewCase& c : kReviews) {
    SCOPED_TRACE(c.name);
    const std::int64_t call = add_call(*conn, c.review, c.steps_total, c.steps_done);
    const Json rows = figures_of(*conn, call);
    ASSERT_EQ(rows.size(), 1u);
    Json expected = Json::parse(c.figures);
    expected["user_id"] = 2;
    expected["started_at"] = "2026-12-01T09:00:00Z";
    expected["finished"] = 1;
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(marks_of(*conn, call), Json::parse(c.marks));
  }
}

// The steps build on one another and cannot be reordered: once the outcome is taken back, finished
// stays 0 in the later rows, and user 3 and the new start stay as well.
TEST(ReviewFigures, FollowEveryChangeOfTheCallAndItsReview) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::int64_t call = add_call(*conn, R"({"score":50,"rubric":[{"key":"greeting","score":5}]})");
  const std::int64_t other = add_call(*conn, R"({"score":90})");
  const struct {
    const char* change;
    // Must end where a WHERE clause can follow, as the loop adds the one that limits the change to
    // the call under test.
    const char* update;
    const char* figures;  // user, start, outcome and score; null when the call has no row
    const char* marks;
  } steps[] = {
      {"the review rewritten",
       "UPDATE calls SET ai_json = '{\"score\":61,\"rubric\":[{\"key\":\"tone\",\"score\":4}]}'",
       R"({"user_id":2,"started_at":"2026-12-01T09:00:00Z","finished":1,"score":61})", R"([{"key":"tone","marks":4}])"},
      {"moved to another agent and start", "UPDATE calls SET user_id = 3, started_at = '2026-12-02T10:00:00Z'",
       R"({"user_id":3,"started_at":"2026-12-02T10:00:00Z","finished":1,"score":61})", R"([{"key":"tone","marks":4}])"},
      {"its outcome taken back", "UPDATE calls SET outcome = NULL",
       R"({"user_id":3,"started_at":"2026-12-02T10:00:00Z","finished":0,"score":61})", R"([{"key":"tone","marks":4}])"},
      {"a review that is no JSON", "UPDATE calls SET ai_json = '{not json'", "null", "[]"},
      {"reviewed again", "UPDATE calls SET ai_json = '{\"score\":70}'",
       R"({"user_id":3,"started_at":"2026-12-02T10:00:00Z","finished":0,"score":70})", "[]"},
      {"the review removed", "UPDATE calls SET ai_json = NULL", "null", "[]"},
      {"reviewed once more", "UPDATE calls SET ai_json = '{\"score\":40,\"rubric\":[{\"key\":\"value\",\"score\":3}]}'",
       R"({"user_id":3,"started_at":"2026-12-02T10:00:00Z","finished":0,"score":40})",
       R"([{"key":"value","marks":3}])"},
      {"the call deleted", "DELETE FROM calls", "null", "[]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    must(db::execute_sql(*conn, std::string(step.update) + " WHERE id = ?1", {call}));
    const Json rows = must(db::query_json(
        *conn, "SELECT user_id, started_at, finished, score FROM call_review_figures WHERE call_id = ?1", {call}));
    const Json expected = Json::parse(step.figures);
    if (expected.is_null()) {
      EXPECT_TRUE(rows.empty()) << rows.dump();
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], expected);
    }
    EXPECT_EQ(marks_of(*conn, call), Json::parse(step.marks));
    // The other call's review is never touched.
    EXPECT_EQ(figures_of(*conn, other).size(), 1u);
  }
}

TEST(ReviewFigures, ABrokenReviewIsStoredWithoutFigures) {
  auto conn = test::fresh_workspace_without_outbox();
  // SQLite's JSON functions raise an error on malformed text, and an error inside a trigger would
  // undo the insert, so add_call would already fail here if the trigger read the review unchecked.
  const std::int64_t call = add_call(*conn, "{\"score\":", 2, "[oops");
  EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM calls WHERE id = ?1", {call})), 1);
  EXPECT_TRUE(figures_of(*conn, call).empty());
  // A valid review with a broken list of steps done keeps its figures, without adherence.
  const std::int64_t partly = add_call(*conn, R"({"score":80})", 2, "[oops");
  // The size is asserted first because indexing an empty JSON array that is not const adds a null
  // element, and the null check below would then pass without a row.
  ASSERT_EQ(figures_of(*conn, partly).size(), 1u);
  EXPECT_TRUE(figures_of(*conn, partly)[0]["adherence"].is_null());
}

TEST(ReviewFigures, ReviewsStoredWithoutTheTriggersAreFilledInAtTheNextStart) {
  auto conn = test::fresh_workspace_without_outbox();
  // This call has figures from the triggers, which go stale when its review is changed below
  // without them, while the second call gets none at all. The refill has to mend both kinds.
  const std::int64_t kept = add_call(*conn, R"({"score":55,"rubric":[{"key":"closing","score":6}]})");
  // A workspace from before the triggers, or one whose calls were written while they were missing.
  must(db::execute_batch(*conn,
                         "DROP TRIGGER call_review_figures_insert; DROP TRIGGER call_review_figures_update;"
                         "DROP TRIGGER call_review_figures_delete;"));
  const std::int64_t missed = add_call(*conn, R"({"score":77,"rubric":[{"key":"tone","score":9}]})");
  must(db::execute_sql(*conn, "UPDATE calls SET ai_json = '{\"score\":66}' WHERE id = ?1", {kept}));
  ASSERT_TRUE(figures_of(*conn, missed).empty());

  must(db::add_performance_indexes(*conn));
  EXPECT_EQ(figures_of(*conn, kept)[0]["score"], 66);
  // The old review left a mark for closing and the new one has no rubric, so the refill must
  // remove marks as well as add them.
  EXPECT_EQ(marks_of(*conn, kept), Json::array());
  EXPECT_EQ(figures_of(*conn, missed)[0]["score"], 77);
  EXPECT_EQ(marks_of(*conn, missed), Json::parse(R"([{"key":"tone","marks":9}])"));
  // Started again with the triggers in place, nothing is filled in twice.
  must(db::add_performance_indexes(*conn));
  // Both counts run over the whole table, so a row doubled under either call would show: two
  // reviews, and one mark from the only rubric left.
  EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM call_review_figures")), 2);
  EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM call_review_marks")), 1);
}

}  // namespace
