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
#include <span>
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

// How a kept figure follows a row that comes or goes.
enum class Sum {
  whole,  // whole numbers: the row's value added or taken away
  real,   // a sum of real numbers: added or taken away while both are whole, else summed again from the rows
};

// A kept column and its value for one row, `$.` standing for the row.
struct Column {
  std::string_view name;
  std::string_view of_row;
  Sum sum = Sum::whole;
};

// How a kept table follows the table of rows it sums. A row that comes adds
// its figures to its kept row: adding whole numbers gives exactly what summing
// the rows again gives, at a fraction of the cost (a reviewed call's finish
// summed the person's whole day again for its review and for each rubric
// mark). A row that goes has its kept row summed again from the rows: while a
// large workspace's figures are still being filled, a kept row may hold only
// some of its rows, and taking a row away from it could leave it short for
// good, where adding is made good by the fill's sum of that row's day.
constexpr std::string_view kEveryRow = "1";

struct DayDeltas {
  std::string_view kept;
  std::string_view source;
  std::string_view counted;         // which rows count, `$.` standing for the row
  std::span<const Column> keys;     // the kept row of a row
  std::span<const Column> figures;  // the count of rows first
  std::string_view rows_of_kept;    // the counted rows (unprefixed) of `$.`'s kept row
  std::string_view watched = "";    // the columns whose change moves a row; empty: any change
};

// A value is added exactly while it and the sum are whole and far from the
// largest whole double; a real sum that is not is summed again.
std::string whole(const std::string& value) {
  return "(abs(" + value + ") < 4e15 AND " + value + " = CAST(" + value + " AS INTEGER))";
}

std::string of_row(std::string_view text, std::string_view row) { return replaced(std::string(text), "$.", row); }

std::string rows_of_kept(const DayDeltas& d, std::string_view row) {
  return "FROM " + std::string(d.source) + " WHERE " + of_row(d.rows_of_kept, row);
}

// A figure summed from the rows: a real one is a column of the rows by its name.
std::string summed(const Column& figure) {
  const std::string value = figure.sum == Sum::real ? std::string(figure.name) : of_row(figure.of_row, "");
  return "TOTAL(" + value + ") AS " + std::string(figure.name);
}

std::string added(const DayDeltas& d, const Column& figure, std::string_view row) {
  const std::string name(figure.name);
  const std::string plain = name + " + excluded." + name;
  if (figure.sum == Sum::whole) return plain;
  return "CASE WHEN " + whole(name) + " AND " + whole("excluded." + name) + " THEN " + plain + " ELSE (SELECT TOTAL(" +
         name + ") " + rows_of_kept(d, row) + ") END";
}

std::string names_of(std::span<const Column> columns) {
  std::string names;
  for (const Column& c : columns) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

std::string values_of(std::span<const Column> columns, std::string_view row) {
  std::string values;
  for (const Column& c : columns) values += (values.empty() ? "" : ", ") + of_row(c.of_row, row);
  return values;
}

// `row`'s figures added to its kept row, when `guard` holds.
std::string add(const DayDeltas& d, std::string_view row, const std::string& guard) {
  std::string sets;
  for (const Column& c : d.figures)
    sets += (sets.empty() ? "" : ",\n        ") + std::string(c.name) + " = " + added(d, c, row);
  return "\n    INSERT INTO " + std::string(d.kept) + " (" + names_of(d.keys) + ", " + names_of(d.figures) +
         ")\n      SELECT " + values_of(d.keys, row) + ", " + values_of(d.figures, row) + " WHERE " + guard +
         "\n      ON CONFLICT DO UPDATE SET " + sets + ";";
}

// `row`'s kept row summed again from the rows, when `guard` holds.
std::string sum_again(const DayDeltas& d, std::string_view row, const std::string& guard) {
  std::string key, sums;
  for (const Column& c : d.keys)
    key += (key.empty() ? "" : " AND ") + std::string(c.name) + " = " + of_row(c.of_row, row);
  for (const Column& c : d.figures) sums += (sums.empty() ? "" : ", ") + summed(c);
  return "\n    DELETE FROM " + std::string(d.kept) + " WHERE " + key + " AND " + guard + ";\n    INSERT INTO " +
         std::string(d.kept) + " (" + names_of(d.keys) + ", " + names_of(d.figures) + ")\n      SELECT " +
         values_of(d.keys, row) + ", * FROM (SELECT " + sums + "\n        " + rows_of_kept(d, row) + ") WHERE " +
         std::string(d.figures.front().name) + " > 0 AND " + guard + ";";
}

// A trigger's condition: that the row (or either row) counts.
std::string when(const DayDeltas& d, std::string_view row, std::string_view other = "") {
  if (d.counted == kEveryRow) return "";
  const std::string either = other.empty() ? "" : " OR " + of_row(d.counted, other);
  return " WHEN " + of_row(d.counted, row) + either;
}

// A row changed has its old kept row summed again, which takes in the new
// row too when it stays in that kept row; else the new row is added.
std::vector<std::string> triggers_of(const DayDeltas& d) {
  const std::string name = "CREATE TRIGGER user_day_totals_" + std::string(d.source);
  const std::string on = " ON " + std::string(d.source);
  const std::string of = d.watched.empty() ? "" : " OF " + std::string(d.watched);
  const std::string old_counted = of_row(d.counted, "OLD."), new_counted = of_row(d.counted, "NEW.");
  std::string moved;
  for (const Column& key : d.keys)
    moved += (moved.empty() ? "" : " OR ") + of_row(key.of_row, "OLD.") + " IS NOT " + of_row(key.of_row, "NEW.");
  const std::string new_alone = new_counted + " AND NOT (" + old_counted + " AND NOT (" + moved + "))";
  return {
      name + "_insert AFTER INSERT" + on + when(d, "NEW.") + "\nBEGIN" + add(d, "NEW.", new_counted) + "\nEND",
      name + "_update AFTER UPDATE" + of + on + when(d, "OLD.", "NEW.") + "\nBEGIN" +
          sum_again(d, "OLD.", old_counted) + add(d, "NEW.", new_alone) + "\nEND",
      name + "_delete AFTER DELETE" + on + when(d, "OLD.") + "\nBEGIN" + sum_again(d, "OLD.", old_counted) + "\nEND",
  };
}

#define CRM_ANSWERED_ROW "$.outcome IN ('interested', 'trial_booked', 'enrolled', 'callback', 'not_interested')"
constexpr Column kPersonDay[] = {{"day", "substr($.started_at, 1, 10)"}, {"user_id", "$.user_id"}};
constexpr Column kCallFigures[] = {
    {"calls", "1"},
    {"seconds", "$.duration_sec"},
    {"answered", CRM_ANSWERED_ROW},
    {"answered_timed", CRM_ANSWERED_ROW " AND $.duration_sec > 0"},
    {"answered_seconds", "CASE WHEN " CRM_ANSWERED_ROW " AND $.duration_sec > 0 THEN $.duration_sec ELSE 0 END"}};
#undef CRM_ANSWERED_ROW
constexpr Column kMessageKeys[] = {{"day", "substr($.created_at, 1, 10)"}, {"user_id", "COALESCE($.user_id, '')"}};
constexpr Column kMessageFigures[] = {{"sent", "1"}};

// The rows (unprefixed) of the day of `$.`'s instant `at`, read as a range of
// the instant so that an index of (person, instant) finds them.
#define CRM_DAY_OF(at)                                                                                  \
  at " >= substr($." at ", 1, 10) AND " at " < substr($." at ", 1, 10) || char(1114111) AND substr(" at \
     ", 1, 10) = substr($." at ", 1, 10)"

constexpr DayDeltas kCallDeltas{"user_day_calls",
                                "calls",
                                "$.outcome IS NOT NULL",
                                kPersonDay,
                                kCallFigures,
                                "outcome IS NOT NULL AND user_id = $.user_id AND " CRM_DAY_OF("started_at"),
                                "user_id, started_at, outcome, duration_sec"};
constexpr DayDeltas kMessageDeltas{"user_day_messages",
                                   "messages",
                                   "$.direction = 'out'",
                                   kMessageKeys,
                                   kMessageFigures,
                                   "direction = 'out' AND user_id IS $.user_id AND " CRM_DAY_OF("created_at"),
                                   "user_id, direction, created_at"};

// One table of rows summed per day and person, for its fill; `$.` stands for
// a row (`r.` in a slice, nothing in a plain read).
struct DayTotals {
  std::string_view kept;     // the kept table
  std::string_view source;   // the table of rows
  std::string_view at;       // the rows' instant
  std::string_view counted;  // which rows count
  std::string_view person;   // the kept person of a row
  std::string_view match;    // whether a row (unprefixed) is of the kept person `@`
  std::string_view columns;  // the kept figures, the count of rows first
  std::string_view summed;   // the figures of a day's rows summed, in the same order and named alike
  const DayDeltas& deltas;   // how its triggers follow the rows
};

constexpr DayTotals kDayTotals[] = {
    {"user_day_calls", "calls", "started_at", "$.outcome IS NOT NULL", "$.user_id", "user_id = @",
     "calls, seconds, answered, answered_timed, answered_seconds",
     "COUNT(*) AS calls, TOTAL(duration_sec) AS seconds, TOTAL(outcome IN " CRM_ANSWERED
     ") AS answered,\n        TOTAL(outcome IN " CRM_ANSWERED " AND duration_sec > 0) AS answered_timed,\n"
     "        TOTAL(CASE WHEN outcome IN " CRM_ANSWERED " AND duration_sec > 0 THEN duration_sec ELSE 0 END)"
     " AS answered_seconds",
     kCallDeltas},
    {"user_day_messages", "messages", "created_at", "$.direction = 'out'", "COALESCE($.user_id, '')",
     "user_id IS NULLIF(@, '')", "sent", "COUNT(*) AS sent", kMessageDeltas},
};

#undef CRM_ANSWERED

std::string fill_of(const DayTotals& totals) {
  return "INSERT INTO " + std::string(totals.kept) + " (day, user_id, " + std::string(totals.columns) +
         ")\n  SELECT substr(" + std::string(totals.at) + ", 1, 10), " + of_row(std::string(totals.person), "") + ", " +
         std::string(totals.summed) + "\n  FROM " + std::string(totals.source) + " WHERE " +
         of_row(std::string(totals.counted), "") + " GROUP BY 1, 2;\n";
}

// The days and persons a fill in slices has summed already, by kept table.
// From then on the triggers keep their rows exact, so a later slice that
// holds another row of the same day and person leaves them be: the rows of a
// large workspace lie in no order of day, and each slice summed again nearly
// every day of the year.
constexpr std::string_view kFilledTable = R"sql(CREATE TABLE user_day_filled (
    kept TEXT NOT NULL,
    day TEXT NOT NULL,
    user_id NOT NULL,
    PRIMARY KEY (kept, day, user_id)
  ) WITHOUT ROWID)sql";

// The rows a slice reads and how each names its day and person.
struct SliceRows {
  std::string_view source;
  std::string day;
  std::string person;
  std::string counted;
};

// The fill of one slice: the days and persons of its rows (as `@KEYS@`
// giving `day` and `person`) worked out again by `sums`, but for those summed
// by an earlier slice, then marked as summed. Which are left is read once, as
// the first row of each: the slice ends before its share of them is passed,
// and its statements find them again by those rows.
FigureFill summed_once(std::string name, std::string_view kept, const SliceRows& rows,
                       const std::vector<std::string>& sums, FigureReaders readers) {
  const std::string source(rows.source);
  const std::string fresh = "SELECT first FROM (SELECT " + rows.day + " AS day, " + rows.person +
                            " AS person, MIN(rowid) AS first\n    FROM " + source + " NOT INDEXED WHERE " +
                            rows.counted + " AND rowid > ?1 AND rowid <= ?2 GROUP BY 1, 2) s\n" +
                            "  WHERE NOT EXISTS (SELECT 1 FROM user_day_filled f WHERE f.kept = '" + std::string(kept) +
                            "' AND f.day = s.day AND f.user_id = s.person)\n  ORDER BY first LIMIT ?3";
  const std::string keys = "SELECT " + rows.day + " AS day, " + rows.person + " AS person FROM " + source +
                           " WHERE rowid IN (SELECT value FROM json_each(?3))";
  std::vector<std::string> statements;
  for (const std::string& sum : sums) statements.push_back(replaced(sum, "@KEYS@", keys));
  statements.push_back("INSERT INTO user_day_filled SELECT '" + std::string(kept) + "', day, person FROM (" + keys +
                       ")");
  return {std::move(name), rows.source, std::move(statements), readers, fresh};
}

// A slice works out again, from all their rows, the days and persons of its
// rows: the same kept rows however often a row is read, and whatever the
// triggers wrote for them meanwhile.
FigureFill slices_of(const DayTotals& totals) {
  const std::string at(totals.at);
  // The keys are joined to their rows and grouped: a subquery for each
  // figure would read a day's rows once per figure.
  const std::string grouped =
      "INSERT OR REPLACE INTO " + std::string(totals.kept) + " (day, user_id, " + std::string(totals.columns) +
      ")\n  SELECT k.day, k.person, " + std::string(totals.summed) + "\n  FROM (@KEYS@) k CROSS JOIN " +
      std::string(totals.source) + " r\n  WHERE " + of_row(std::string(totals.counted), "r.") + " AND " +
      replaced(std::string(totals.match), "@", "k.person") + " AND r." + at + " >= k.day AND r." + at +
      " < k.day || char(1114111)\n    AND substr(r." + at + ", 1, 10) = k.day GROUP BY k.day, k.person";
  const SliceRows rows{totals.source, "substr(" + at + ", 1, 10)", of_row(std::string(totals.person), ""),
                       of_row(std::string(totals.counted), "")};
  return summed_once("user_day_totals_:" + std::string(totals.source), totals.source, rows, {grouped},
                     FigureReaders::reports);
}

// What the reviews of a person's day say, apart for the finished calls and
// for each day on the centre's clock ('' for a start that is no instant), as
// the report cards read them: counts, sums and the counts a mean needs. The
// reviews' own figures are kept by the review set's triggers, which write a
// review's rows only when it comes or goes; its fill leaves a row the
// triggers already wrote as it is.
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
    marked INTEGER NOT NULL,  -- the rubric items summed
    marks REAL NOT NULL,
    PRIMARY KEY (user_id, day, key)
  ) WITHOUT ROWID)sql";

// `@USER@` and `@DAY@` stand for the person and the day worked out again.
constexpr std::string_view kRecountReviewDay = R"sql(
    INSERT INTO user_day_reviews
      SELECT @USER@, @DAY@, COALESCE(date(started_at, '+5 hours'), ''), finished, COUNT(*), COUNT(score),
        TOTAL(score), TOTAL(score_whole), COUNT(adherence), TOTAL(adherence), TOTAL(discovery_skipped),
        TOTAL(price_first), TOTAL(agent_words), TOTAL(client_words)
      FROM call_review_figures WHERE user_id = @USER@ AND @DAYS@ GROUP BY 1, 2, 3, 4;)sql";
constexpr std::string_view kRecountMarkDay = R"sql(
    INSERT INTO user_day_marks
      SELECT @USER@, @DAY@, key, COUNT(*), TOTAL(marks) FROM call_review_marks WHERE user_id = @USER@ AND @DAYS@
      GROUP BY 1, 2, 3;)sql";

#define CRM_CENTRE_DAY(row) "COALESCE(date(" row "started_at, '+5 hours'), '')"
constexpr Column kReviewKeys[] = {{"user_id", "$.user_id"},
                                  {"day", "substr($.started_at, 1, 10)"},
                                  {"centre_day", CRM_CENTRE_DAY("$.")},
                                  {"finished", "$.finished"}};
constexpr Column kReviewFigures[] = {{"reviews", "1"},
                                     {"scored", "$.score IS NOT NULL"},
                                     {"score", "(SELECT TOTAL($.score))", Sum::real},
                                     {"score_whole", "$.score_whole"},
                                     {"adhered", "$.adherence IS NOT NULL"},
                                     {"adherence", "COALESCE($.adherence, 0)", Sum::real},
                                     {"discovery_skipped", "$.discovery_skipped"},
                                     {"price_first", "$.price_first"},
                                     {"agent_words", "$.agent_words"},
                                     {"client_words", "$.client_words"}};
constexpr Column kMarkKeys[] = {{"user_id", "$.user_id"}, {"day", "substr($.started_at, 1, 10)"}, {"key", "$.key"}};
constexpr Column kMarkFigures[] = {{"marked", "1"}, {"marks", "$.marks", Sum::real}};

constexpr DayDeltas kReviewDeltas{"user_day_reviews",
                                  "call_review_figures",
                                  kEveryRow,
                                  kReviewKeys,
                                  kReviewFigures,
                                  "user_id = $.user_id AND " CRM_DAY_OF("started_at") " AND " CRM_CENTRE_DAY(
                                      "") " = " CRM_CENTRE_DAY("$.") " AND finished = $.finished"};
constexpr DayDeltas kMarkDeltas{
    "user_day_marks", "call_review_marks", kEveryRow,
    kMarkKeys,        kMarkFigures,        "user_id = $.user_id AND " CRM_DAY_OF("started_at") " AND key = $.key"};
#undef CRM_DAY_OF
#undef CRM_CENTRE_DAY

// A review table's day of `user` worked out again; `recount` names the table's statements.
std::string recount_reviews(std::string_view recount, const std::string& user, const std::string& day) {
  const std::string days =
      "started_at >= " + day + " AND started_at < " + day + " || char(1114111) AND substr(started_at, 1, 10) = " + day;
  return replaced(replaced(replaced(std::string(recount), "@DAYS@", days), "@USER@", user), "@DAY@", day);
}

// The insert alone of `recount`, its rows those of every person and day `rows` gives.
std::string insert_of(std::string_view recount, std::string_view rows) {
  std::string insert = recount_reviews(recount, "k.person", "k.day");
  return replaced(std::move(insert), " FROM call_review_",
                  " FROM (" + std::string(rows) + ") k CROSS JOIN call_review_");
}

// The people and days of every review.
constexpr std::string_view kReviewDays =
    "SELECT DISTINCT user_id AS person, substr(started_at, 1, 10) AS day FROM call_review_figures";

// A slice of the calls works out again the reviews' days of its calls with a
// review, from the reviews' figures (filled before this set's).
FigureFill review_slices() {
  std::vector<std::string> sums;
  for (std::string_view recount : {kRecountReviewDay, kRecountMarkDay}) {
    std::string insert = replaced(insert_of(recount, "@KEYS@"), "INSERT INTO", "INSERT OR REPLACE INTO");
    sums.push_back(insert.substr(0, insert.rfind(';')));
  }
  const SliceRows reviewed_calls{"calls", "substr(started_at, 1, 10)", "user_id", "ai_json IS NOT NULL"};
  return summed_once("user_day_totals_:reviews", "reviews", reviewed_calls, sums, FigureReaders::reports);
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
    for (std::string& trigger : triggers_of(totals.deltas)) triggers.push_back(std::move(trigger));
    slices.push_back(slices_of(totals));
    fill += fill_of(totals);
  }
  for (const DayDeltas& reviews : {kReviewDeltas, kMarkDeltas})
    for (std::string& trigger : triggers_of(reviews)) triggers.push_back(std::move(trigger));
  slices.push_back(review_slices());
  fill += fill_reviews();
  return {"user_day_totals_",
          {std::string(kCallDayTable), std::string(kMessageDayTable), std::string(kReviewDayTable),
           std::string(kMarkDayTable), std::string(kFilledTable)},
          std::nullopt,
          std::move(triggers),
          std::move(fill),
          std::move(slices)};
}

}  // namespace db
