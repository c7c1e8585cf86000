// Each person's finished calls, outgoing messages and call reviews summed per
// day, kept in step with the rows by triggers. The team's figures of a long
// period counted every call, message and review of it (a year of a large
// centre: 314,000 calls, 180,000 messages, 192,000 reviews with 880,000 rubric
// marks, more than a second of stepping); kept per day, a period reads its
// whole days from a few thousand rows and only the two days it starts and
// ends within from the rows themselves.
//
// A day is the first ten characters of the row's instant, as the kept touches
// name it: every text whose first ten characters lie strictly between those of
// a period's ends lies in the period, whatever its form.
#include <string>
#include <string_view>
#include <vector>

#include "db/kept_sets.hpp"
#include "db/text.hpp"

namespace db {
namespace {

// The outcomes in which somebody in the family was spoken to.
#define CRM_ANSWERED "('interested', 'trial_booked', 'enrolled', 'callback', 'not_interested')"

constexpr std::string_view kCallDayTable = R"sql(CREATE TABLE user_day_calls (
    day TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    calls INTEGER NOT NULL,             -- the finished calls
    seconds INTEGER NOT NULL,           -- their durations summed
    answered INTEGER NOT NULL,          -- those in which somebody in the family was spoken to
    answered_timed INTEGER NOT NULL,    -- the answered ones that lasted
    answered_seconds INTEGER NOT NULL,  -- their durations summed
    PRIMARY KEY (day, user_id)
  ) WITHOUT ROWID)sql";
// Messages nobody on the staff sent (a campaign's, an automation's) are kept
// under the person ''; they count towards the team's messages only.
constexpr std::string_view kMessageDayTable = R"sql(CREATE TABLE user_day_messages (
    day TEXT NOT NULL,
    user_id NOT NULL,
    sent INTEGER NOT NULL,
    PRIMARY KEY (day, user_id)
  ) WITHOUT ROWID)sql";

// One table of rows summed per day and person. In the texts `$.` stands for
// a row (NEW. or OLD. in a trigger, nothing in a plain read) and `$@` for
// its instant.
struct DayTotals {
  std::string_view kept;     // the kept table
  std::string_view source;   // the table of rows
  std::string_view at;       // the rows' instant
  std::string_view counted;  // which rows count
  std::string_view person;   // the kept person of a row
  std::string_view match;    // whether a row (unprefixed) is of the kept person `@`
  std::string_view watched;  // the columns whose change moves a row to another day, person or count
  std::string_view columns;  // the kept figures, the count of rows first
  std::string_view one_row;  // the figures of the one row, in the order of `columns`
  std::string_view summed;   // the figures of a day's rows summed, in the same order and named alike
  std::string_view add;      // the figures of a row added to those kept (`excluded.`)
};

constexpr DayTotals kDayTotals[] = {
    {"user_day_calls", "calls", "started_at", "$.outcome IS NOT NULL", "$.user_id", "user_id = @",
     "user_id, started_at, outcome, duration_sec", "calls, seconds, answered, answered_timed, answered_seconds",
     "1, $.duration_sec, $.outcome IN " CRM_ANSWERED ", $.outcome IN " CRM_ANSWERED
     " AND $.duration_sec > 0,\n        CASE WHEN $.outcome IN " CRM_ANSWERED
     " AND $.duration_sec > 0 THEN $.duration_sec ELSE 0 END",
     "COUNT(*) AS calls, TOTAL(duration_sec) AS seconds, TOTAL(outcome IN " CRM_ANSWERED
     ") AS answered,\n        TOTAL(outcome IN " CRM_ANSWERED " AND duration_sec > 0) AS answered_timed,\n"
     "        TOTAL(CASE WHEN outcome IN " CRM_ANSWERED " AND duration_sec > 0 THEN duration_sec ELSE 0 END)"
     " AS answered_seconds",
     "calls = calls + 1, seconds = seconds + excluded.seconds, answered = answered + excluded.answered,\n"
     "        answered_timed = answered_timed + excluded.answered_timed,\n"
     "        answered_seconds = answered_seconds + excluded.answered_seconds"},
    {"user_day_messages", "messages", "created_at", "$.direction = 'out'", "COALESCE($.user_id, '')",
     "user_id IS NULLIF(@, '')", "user_id, direction, created_at", "sent", "1", "COUNT(*) AS sent", "sent = sent + 1"},
};

#undef CRM_ANSWERED

std::string of_row(const std::string& text, const DayTotals& totals, std::string_view row) {
  return replaced(replaced(text, "$@", std::string(row) + std::string(totals.at)), "$.", row);
}

// The source's rows of the day `day` and the person `person` (SQL values),
// read as a range of the instant, so that an index of (person, instant) finds
// them; the first ten characters then say exactly which rows are the day's.
std::string rows_of(const DayTotals& totals, const std::string& day, const std::string& person) {
  const std::string at(totals.at);
  return "FROM " + std::string(totals.source) + " WHERE " + of_row(std::string(totals.counted), totals, "") + " AND " +
         replaced(std::string(totals.match), "@", person) + "\n        AND " + at + " >= " + day + " AND " + at +
         " < " + day + " || char(1114111) AND substr(" + at + ", 1, 10) = " + day;
}

// The kept figure that counts the rows.
std::string counted_rows(const DayTotals& totals) {
  return std::string(totals.columns.substr(0, totals.columns.find(',')));
}

// The statements that work the kept row of `row`'s day and person out again
// from the rows, when `guard` (a condition) holds.
std::string recount(const DayTotals& totals, std::string_view row, const std::string& guard) {
  const std::string day = of_row("substr($@, 1, 10)", totals, row);
  const std::string person = of_row(std::string(totals.person), totals, row);
  const std::string kept(totals.kept);
  return "\n    DELETE FROM " + kept + " WHERE day = " + day + " AND user_id = " + person + guard + ";" +
         "\n    INSERT INTO " + kept + " (day, user_id, " + std::string(totals.columns) + ")\n      SELECT " + day +
         ", " + person + ", * FROM (SELECT " + std::string(totals.summed) + "\n        " +
         rows_of(totals, day, person) + ") WHERE " + counted_rows(totals) + " > 0" + guard + ";";
}

// A new row adds its figures; a row changed or deleted has its day worked out
// again from the rows (and the day it left, when it moved).
std::vector<std::string> triggers_of(const DayTotals& totals) {
  const std::string name = "CREATE TRIGGER user_day_totals_" + std::string(totals.source);
  const std::string on = " ON " + std::string(totals.source);
  const std::string add =
      of_row("\n    INSERT INTO " + std::string(totals.kept) + " (day, user_id, " + std::string(totals.columns) +
                 ")\n      VALUES (substr($@, 1, 10), " + std::string(totals.person) + ", " +
                 std::string(totals.one_row) + ")\n      ON CONFLICT DO UPDATE SET " + std::string(totals.add) + ";",
             totals, "NEW.");
  const std::string moved =
      of_row(" AND (OLD.@ IS NOT NEW.@ OR substr(OLD.$@, 1, 10) IS NOT substr(NEW.$@, 1, 10))", totals, "");
  const std::string left = replaced(replaced(moved, "OLD.@", of_row(std::string(totals.person), totals, "OLD.")),
                                    "NEW.@", of_row(std::string(totals.person), totals, "NEW."));
  return {
      name + "_insert AFTER INSERT" + on + " WHEN " + of_row(std::string(totals.counted), totals, "NEW.") + "\nBEGIN" +
          add + "\nEND",
      name + "_update AFTER UPDATE OF " + std::string(totals.watched) + on + "\n    WHEN " +
          of_row(std::string(totals.counted), totals, "OLD.") + " OR " +
          of_row(std::string(totals.counted), totals, "NEW.") + "\nBEGIN" + recount(totals, "OLD.", left) +
          recount(totals, "NEW.", "") + "\nEND",
      name + "_delete AFTER DELETE" + on + " WHEN " + of_row(std::string(totals.counted), totals, "OLD.") + "\nBEGIN" +
          recount(totals, "OLD.", "") + "\nEND",
  };
}

std::string fill_of(const DayTotals& totals) {
  return "INSERT INTO " + std::string(totals.kept) + " (day, user_id, " + std::string(totals.columns) +
         ")\n  SELECT substr(" + std::string(totals.at) + ", 1, 10), " +
         of_row(std::string(totals.person), totals, "") + ", " + std::string(totals.summed) + "\n  FROM " +
         std::string(totals.source) + " WHERE " + of_row(std::string(totals.counted), totals, "") + " GROUP BY 1, 2;\n";
}

// A slice works out again, from all their rows, the days and persons of its
// rows: the same kept rows however often a row is read, and whatever the
// triggers wrote for them meanwhile.
FigureFill slices_of(const DayTotals& totals) {
  const std::string at(totals.at);
  const std::string keys = "SELECT DISTINCT substr(" + at + ", 1, 10) AS day, " +
                           of_row(std::string(totals.person), totals, "") + " AS person FROM " +
                           std::string(totals.source) + " NOT INDEXED WHERE " +
                           of_row(std::string(totals.counted), totals, "") + " AND rowid > ?1 AND rowid <= ?2";
  // The keys are joined to their rows and grouped: a subquery for each
  // figure would read a day's rows once per figure.
  const std::string grouped =
      "INSERT OR REPLACE INTO " + std::string(totals.kept) + " (day, user_id, " + std::string(totals.columns) +
      ")\n  SELECT k.day, k.person, " + std::string(totals.summed) + "\n  FROM (" + keys + ") k CROSS JOIN " +
      std::string(totals.source) + " r\n  WHERE " + of_row(std::string(totals.counted), totals, "r.") + " AND " +
      replaced(std::string(totals.match), "@", "k.person") + " AND r." + at + " >= k.day AND r." + at +
      " < k.day || char(1114111)\n    AND substr(r." + at + ", 1, 10) = k.day GROUP BY k.day, k.person";
  return {"user_day_totals_:" + std::string(totals.source), totals.source, {grouped}, FigureReaders::reports};
}

// What the reviews of a person's day say, apart for the finished calls and
// for each day on the centre's clock ('' for a start that is no instant), as
// the report cards read them: counts, sums and the counts a mean needs. The
// reviews' own figures are kept by the review set's triggers, and its fill
// may write a row again over the same row (a replace, which runs no delete
// trigger): so every write of them works the whole day out again.
constexpr std::string_view kReviewDayTable = R"sql(CREATE TABLE user_day_reviews (
    user_id INTEGER NOT NULL,
    day TEXT NOT NULL,
    centre_day TEXT NOT NULL,
    finished INTEGER NOT NULL,
    reviews INTEGER NOT NULL,
    scored INTEGER NOT NULL,   -- the reviews with a score
    score REAL NOT NULL,       -- their scores summed
    score_whole INTEGER NOT NULL,
    adhered INTEGER NOT NULL,  -- the reviews with the script's adherence
    adherence REAL NOT NULL,   -- its values summed
    discovery_skipped INTEGER NOT NULL,
    price_first INTEGER NOT NULL,
    agent_words INTEGER NOT NULL,
    client_words INTEGER NOT NULL,
    PRIMARY KEY (user_id, day, centre_day, finished)
  ) WITHOUT ROWID)sql";
constexpr std::string_view kMarkDayTable = R"sql(CREATE TABLE user_day_marks (
    user_id INTEGER NOT NULL,
    day TEXT NOT NULL,
    key TEXT NOT NULL,
    marks REAL NOT NULL,
    PRIMARY KEY (user_id, day, key)
  ) WITHOUT ROWID)sql";

// `@USER@` and `@DAY@` stand for the person and the day worked out again.
constexpr std::string_view kRecountReviewDay = R"sql(
    DELETE FROM user_day_reviews WHERE user_id = @USER@ AND day = @DAY@;
    INSERT INTO user_day_reviews
      SELECT @USER@, @DAY@, COALESCE(date(started_at, '+5 hours'), ''), finished, COUNT(*), COUNT(score),
        TOTAL(score), TOTAL(score_whole), COUNT(adherence), TOTAL(adherence), TOTAL(discovery_skipped),
        TOTAL(price_first), TOTAL(agent_words), TOTAL(client_words)
      FROM call_review_figures WHERE user_id = @USER@ AND @DAYS@ GROUP BY 1, 2, 3, 4;)sql";
constexpr std::string_view kRecountMarkDay = R"sql(
    DELETE FROM user_day_marks WHERE user_id = @USER@ AND day = @DAY@;
    INSERT INTO user_day_marks
      SELECT @USER@, @DAY@, key, TOTAL(marks) FROM call_review_marks WHERE user_id = @USER@ AND @DAYS@ GROUP BY 1, 2, 3;)sql";

// The same for the one kept row of a review's or a mark's person, day, centre
// day and finished call (or key), `$.` standing for the row: a write of one
// review's figures changes no other, and a sum of one kept row needs no sort.
constexpr std::string_view kRecountReviewRow = R"sql(
    DELETE FROM user_day_reviews
      WHERE user_id = @USER@ AND day = @DAY@ AND centre_day = @CENTRE_DAY@ AND finished = $.finished;
    INSERT INTO user_day_reviews
      SELECT @USER@, @DAY@, @CENTRE_DAY@, $.finished, * FROM (SELECT COUNT(*) AS reviews, COUNT(score),
        TOTAL(score), TOTAL(score_whole), COUNT(adherence), TOTAL(adherence), TOTAL(discovery_skipped),
        TOTAL(price_first), TOTAL(agent_words), TOTAL(client_words)
      FROM call_review_figures WHERE user_id = @USER@ AND @DAYS@
        AND COALESCE(date(started_at, '+5 hours'), '') = @CENTRE_DAY@ AND finished = $.finished) WHERE reviews > 0;)sql";
constexpr std::string_view kRecountMarkRow = R"sql(
    DELETE FROM user_day_marks WHERE user_id = @USER@ AND day = @DAY@ AND key = $.key;
    INSERT INTO user_day_marks
      SELECT @USER@, @DAY@, $.key, marks FROM (SELECT COUNT(*) AS n, TOTAL(marks) AS marks FROM call_review_marks
        WHERE user_id = @USER@ AND @DAYS@ AND key = $.key) WHERE n > 0;)sql";

// A review table's day of `user` worked out again; `recount` names the table's statements.
std::string recount_reviews(std::string_view recount, const std::string& user, const std::string& day) {
  const std::string days =
      "started_at >= " + day + " AND started_at < " + day + " || char(1114111) AND substr(started_at, 1, 10) = " + day;
  return replaced(replaced(replaced(std::string(recount), "@DAYS@", days), "@USER@", user), "@DAY@", day);
}

std::string recount_row(std::string_view recount, std::string_view row) {
  const std::string centre_day = "COALESCE(date(" + std::string(row) + "started_at, '+5 hours'), '')";
  const std::string text = replaced(replaced(std::string(recount), "@CENTRE_DAY@", centre_day), "$.", row);
  return recount_reviews(text, std::string(row) + "user_id", "substr(" + std::string(row) + "started_at, 1, 10)");
}

// The insert alone of `recount`, its rows those of every person and day `rows` gives.
std::string insert_of(std::string_view recount, std::string_view rows) {
  std::string insert = recount_reviews(recount, "k.person", "k.day");
  insert = insert.substr(insert.find("INSERT INTO"));
  return replaced(std::move(insert), " FROM call_review_",
                  " FROM (" + std::string(rows) + ") k CROSS JOIN call_review_");
}

// The people and days of the calls with a review in a slice, and of every review.
constexpr std::string_view kReviewedCallDays = R"sql(SELECT DISTINCT user_id AS person, substr(started_at, 1, 10) AS day
        FROM calls NOT INDEXED WHERE ai_json IS NOT NULL AND rowid > ?1 AND rowid <= ?2)sql";
constexpr std::string_view kReviewDays =
    "SELECT DISTINCT user_id AS person, substr(started_at, 1, 10) AS day FROM call_review_figures";

void add_review_triggers(std::string_view table, std::string_view recount, std::vector<std::string>& triggers) {
  const std::string name = "CREATE TRIGGER user_day_totals_" + std::string(table);
  const std::string on = " ON " + std::string(table) + "\nBEGIN";
  triggers.push_back(name + "_insert AFTER INSERT" + on + recount_row(recount, "NEW.") + "\nEND");
  triggers.push_back(name + "_update AFTER UPDATE" + on + recount_row(recount, "OLD.") + recount_row(recount, "NEW.") +
                     "\nEND");
  triggers.push_back(name + "_delete AFTER DELETE" + on + recount_row(recount, "OLD.") + "\nEND");
}

// A slice of the calls works out again the reviews' days of its calls with a
// review, from the reviews' figures (filled before this set's).
FigureFill review_slices() {
  std::vector<std::string> statements;
  for (std::string_view recount : {kRecountReviewDay, kRecountMarkDay}) {
    std::string insert = replaced(insert_of(recount, kReviewedCallDays), "INSERT INTO", "INSERT OR REPLACE INTO");
    statements.push_back(insert.substr(0, insert.rfind(';')));
  }
  return {"user_day_totals_:reviews", "calls", std::move(statements), FigureReaders::reports};
}

std::string fill_reviews() {
  return insert_of(kRecountReviewDay, kReviewDays) + insert_of(kRecountMarkDay, kReviewDays);
}

}  // namespace

KeptSet day_totals_set() {
  std::vector<std::string> triggers;
  std::vector<FigureFill> slices;
  std::string fill;
  for (const DayTotals& totals : kDayTotals) {
    for (std::string& trigger : triggers_of(totals)) triggers.push_back(std::move(trigger));
    slices.push_back(slices_of(totals));
    fill += fill_of(totals);
  }
  add_review_triggers("call_review_figures", kRecountReviewRow, triggers);
  add_review_triggers("call_review_marks", kRecountMarkRow, triggers);
  slices.push_back(review_slices());
  fill += fill_reviews();
  return {"user_day_totals_",
          {std::string(kCallDayTable), std::string(kMessageDayTable), std::string(kReviewDayTable),
           std::string(kMarkDayTable)},
          std::nullopt,
          std::move(triggers),
          std::move(fill),
          std::move(slices)};
}

}  // namespace db
