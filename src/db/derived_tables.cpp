// Tables derived from other tables' rows and kept in step with them by
// triggers, so that hot reads take a kept figure instead of working it out
// from thousands of rows. Each set is described here and kept by the keeper
// (kept_sets.hpp).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/kept_sets.hpp"
#include "db/text.hpp"

namespace db {
namespace {

// The rows of a slice, in a statement that fills a set from one table.
constexpr std::string_view kInSlice = "rowid > ?1 AND rowid <= ?2";

// What each call review yields for the report cards, kept beside the call:
// a year of a team's reviews is a couple of hundred thousand JSON documents
// of a kilobyte and more, and parsing them on every card took seconds. The
// rows are written by triggers on `calls`, so every writer of a review keeps
// them in step, and filled from the reviews already stored when the triggers
// are not these (a new workspace, or one from before them). Both tables are
// ordered by agent and start, the order every card reads them in. A review
// that is not valid JSON yields no row: it has no figures to give.
//
// Review members are whole numbers as the cards read them: integers as they
// are, real numbers rounded half away from zero, anything else 0; `score` is
// the review's score as stored, for the plain average of the calls' quality.
constexpr std::string_view kReviewFigureTable = R"sql(CREATE TABLE call_review_figures (
    user_id INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    call_id INTEGER NOT NULL,
    finished INTEGER NOT NULL,    -- the call has an outcome
    score,
    score_whole INTEGER NOT NULL,
    adherence REAL,               -- 100 x the script's steps done / its steps; null without a script
    discovery_skipped INTEGER NOT NULL,
    price_first INTEGER NOT NULL,
    agent_words INTEGER NOT NULL,
    client_words INTEGER NOT NULL,
    PRIMARY KEY (user_id, started_at, call_id)
  ) WITHOUT ROWID)sql";
// One row per item of the review's rubric, when the rubric is a list; an
// item that is not an object counts 0 under the empty key.
constexpr std::string_view kReviewMarkTable = R"sql(CREATE TABLE call_review_marks (
    user_id INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    call_id INTEGER NOT NULL,
    item INTEGER NOT NULL,
    key TEXT NOT NULL,
    marks NOT NULL,
    PRIMARY KEY (user_id, started_at, call_id, item)
  ) WITHOUT ROWID)sql";
// An agent's best calls (the highest score, the latest first) and weakest
// (the lowest score, the latest first), each walked in its order.
constexpr std::string_view kReviewFigureIndexes[] = {
    "CREATE INDEX call_review_figures_best ON call_review_figures (user_id, score, started_at)",
    "CREATE INDEX call_review_figures_weakest ON call_review_figures (user_id, score, started_at DESC)"};

constexpr std::string_view kReviewFiguresOfCalls = R"sql(
  SELECT c.user_id, c.started_at, c.id, c.outcome IS NOT NULL, json_extract(c.ai_json, '$.score'),
    @SCORE@,
    CASE WHEN c.steps_total > 0 AND json_valid(c.steps_done_json)
      THEN 100.0 * json_array_length(c.steps_done_json) / c.steps_total END,
    (@ASK_DONE@) < (@ASK_TOTAL@),
    json_type(c.ai_json, '$.facts.price_first') IS 'true',
    @AGENT_WORDS@,
    @CLIENT_WORDS@
  FROM calls c WHERE c.ai_json IS NOT NULL AND json_valid(c.ai_json))sql";

constexpr std::string_view kReviewMarksOfCalls = R"sql(
  SELECT c.user_id, c.started_at, c.id, r.key,
    CASE WHEN r.type = 'object' AND json_type(r.value, '$.key') = 'text' THEN json_extract(r.value, '$.key') ELSE '' END,
    CASE WHEN r.type = 'object' AND json_type(r.value, '$.score') IN ('integer', 'real')
      THEN json_extract(r.value, '$.score') ELSE 0 END
  FROM calls c, json_each(c.ai_json, '$.rubric') r
  WHERE c.ai_json IS NOT NULL AND json_valid(c.ai_json) AND json_type(c.ai_json, '$.rubric') = 'array')sql";

constexpr std::string_view kForgetOldFigures = R"sql(
    DELETE FROM call_review_figures WHERE user_id = OLD.user_id AND started_at = OLD.started_at AND call_id = OLD.id;)sql";
constexpr std::string_view kForgetOldMarks = R"sql(
    DELETE FROM call_review_marks WHERE user_id = OLD.user_id AND started_at = OLD.started_at AND call_id = OLD.id)sql";
// The marks read only the review and the call's person and start: a call
// finished, or its steps ticked, keeps them as they are.
constexpr std::string_view kMarksMoved =
    " AND (OLD.ai_json IS NOT NEW.ai_json OR OLD.user_id IS NOT NEW.user_id OR OLD.started_at IS NOT NEW.started_at)";

// A review member read as a whole number.
std::string whole_member(std::string_view path) {
  const std::string at = "json_extract(c.ai_json, '" + std::string(path) + "')";
  return "CASE json_type(c.ai_json, '" + std::string(path) + "') WHEN 'integer' THEN " + at +
         "\n      WHEN 'real' THEN CAST(round(" + at + ") AS INTEGER) ELSE 0 END";
}

std::string review_figures_of_calls() {
  std::string sql(kReviewFiguresOfCalls);
  const std::pair<std::string_view, std::string_view> members[] = {{"@SCORE@", "$.score"},
                                                                   {"@ASK_DONE@", "$.facts.ask_done"},
                                                                   {"@ASK_TOTAL@", "$.facts.ask_total"},
                                                                   {"@AGENT_WORDS@", "$.facts.agent_words"},
                                                                   {"@CLIENT_WORDS@", "$.facts.client_words"}};
  for (const auto& [mark, path] : members) sql.replace(sql.find(mark), mark.size(), whole_member(path));
  return sql;
}

// Inserts the figures and marks of the calls `which` selects (a condition on
// `c`), the marks only where `marks_too` holds too.
std::string insert_reviews_of(std::string_view which, std::string_view marks_too = "") {
  const std::string where = " AND " + std::string(which);
  return "INSERT INTO call_review_figures " + review_figures_of_calls() + where + ";\nINSERT INTO call_review_marks " +
         std::string(kReviewMarksOfCalls) + where + std::string(marks_too) + ";\n";
}

std::vector<std::string> review_triggers() {
  const std::string forget_all = std::string(kForgetOldFigures) + std::string(kForgetOldMarks) + ";";
  return {"CREATE TRIGGER call_review_figures_insert AFTER INSERT ON calls WHEN NEW.ai_json IS NOT NULL\nBEGIN\n" +
              insert_reviews_of("c.id = NEW.id") + "END",
          "CREATE TRIGGER call_review_figures_update\n"
          "  AFTER UPDATE OF user_id, started_at, outcome, steps_total, steps_done_json, ai_json ON calls\n"
          "  WHEN OLD.ai_json IS NOT NULL OR NEW.ai_json IS NOT NULL\nBEGIN" +
              std::string(kForgetOldFigures) + std::string(kForgetOldMarks) + std::string(kMarksMoved) + ";\n" +
              insert_reviews_of("c.id = NEW.id", kMarksMoved) + "END",
          "CREATE TRIGGER call_review_figures_delete AFTER DELETE ON calls WHEN OLD.ai_json IS NOT NULL\nBEGIN" +
              forget_all + "\nEND"};
}

// A slice's statement reads its range of rows by rowid: with statistics the
// planner took an index of the table instead and walked all of it each slice.
std::string by_rowid(std::string sql, std::string_view table) {
  return replaced(std::move(sql), "FROM " + std::string(table), "FROM " + std::string(table) + " NOT INDEXED");
}

// A slice leaves the rows the triggers wrote for the same calls meanwhile as
// they are: the same rows. Written again, they would run the insert triggers
// of the figures kept from them once more for a row already counted.
FigureFill review_slices() {
  const std::string where = " AND c.id > ?1 AND c.id <= ?2 ON CONFLICT DO NOTHING";
  return {"call_review_figures_:calls",
          "calls",
          {by_rowid("INSERT INTO call_review_figures " + review_figures_of_calls() + where, "calls c"),
           by_rowid("INSERT INTO call_review_marks " + std::string(kReviewMarksOfCalls) + where, "calls c")},
          FigureReaders::reports};
}

KeptSet review_figures() {
  return {"call_review_figures_",
          {std::string(kReviewFigureTable), std::string(kReviewMarkTable), std::string(kReviewFigureIndexes[0]),
           std::string(kReviewFigureIndexes[1])},
          std::nullopt,
          review_triggers(),
          insert_reviews_of("1"),
          {review_slices()}};
}

// What the team's period figures need of each person's work on a lead, kept
// beside the leads: the leads an owner worked in a period and the owner's
// first contact on a new lead were three seeks per lead over every lead, more
// than a second a period on a centre of 100,000 leads.
//
// `lead_touch_days` holds, per (centre day, person, lead), the first and last
// instant that person touched the lead that day (a timeline entry, a call or
// an outgoing message). The day is the instant's first ten characters, so a
// period's touches lie in the days of its ends' first ten characters whatever
// form the instants take; a day is wholly answered by its first and last
// instant unless both fall outside the period around it, and only then are
// the rows themselves looked at. `lead_first_contacts` holds each person's
// first contact on a lead (a call, an outgoing message or a contact entry).
// Neither names the lead's owner, which is matched when they are read, so
// giving a lead to someone else rewrites nothing.
//
// Triggers on the three tables keep them: an insert widens a day or moves a
// first contact earlier; a delete or a change of a row's lead, person, time
// or kind works out the days and first contacts it touched again from the
// rows themselves (a short seek in each table's (lead, person) index).
constexpr std::string_view kTouchDayTable = R"sql(CREATE TABLE lead_touch_days (
    day TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    lead_id INTEGER NOT NULL,
    first_at NOT NULL,
    last_at NOT NULL,
    PRIMARY KEY (day, user_id, lead_id)
  ) WITHOUT ROWID)sql";
constexpr std::string_view kFirstContactTable = R"sql(CREATE TABLE lead_first_contacts (
    lead_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    first_at NOT NULL,
    PRIMARY KEY (lead_id, user_id)
  ) WITHOUT ROWID)sql";

// A table whose rows are touches: the column of their instant, which rows
// count at all, which of those are contacts, and the columns whose change
// moves a row from one day or first contact to another. In the conditions
// `$.` stands for the row: nothing in a plain read, NEW. or OLD. in a trigger.
struct TouchSource {
  std::string_view table;
  std::string_view at;
  std::string_view counted;  // empty: every row with a lead, a person and an instant
  std::string_view contact;  // empty: every counted row
  std::string_view watched;
};

constexpr TouchSource kTouchSources[] = {
    {"activities", "created_at", "", "$.kind IN ('call', 'sms', 'email', 'app')", "lead_id, user_id, created_at, kind"},
    {"calls", "started_at", "", "", "lead_id, user_id, started_at"},
    {"messages", "created_at", "$.direction = 'out'", "", "lead_id, user_id, direction, created_at"},
};

enum class Touches { all, contacts };

// `text` with `$@` standing for the instant of `row` and `$.` for `row`.
std::string of_row(const std::string& text, const TouchSource& source, std::string_view row) {
  return replaced(replaced(text, "$@", std::string(row) + std::string(source.at)), "$.", row);
}

// Whether the row `row` counts (as a contact, for `Touches::contacts`).
std::string counts(const TouchSource& source, Touches kind, std::string_view row) {
  std::string condition = "$.lead_id IS NOT NULL AND $.user_id IS NOT NULL AND $@ IS NOT NULL";
  if (!source.counted.empty()) condition += " AND " + std::string(source.counted);
  if (kind == Touches::contacts && !source.contact.empty()) condition += " AND " + std::string(source.contact);
  return of_row(condition, source, row);
}

// The (lead_id, user_id, at) of every touch (or contact) that also meets
// `which`, in which `@` stands for each table's instant column.
std::string touch_rows(Touches kind, std::string_view which) {
  std::string sql;
  for (const TouchSource& source : kTouchSources) {
    std::string where = counts(source, kind, "");
    if (!which.empty()) where += " AND " + replaced(std::string(which), "@", source.at);
    sql += std::string(sql.empty() ? "" : "\n      UNION ALL ") + "SELECT lead_id, user_id, " + std::string(source.at) +
           " AS at FROM " + std::string(source.table) + " WHERE " + where;
  }
  return sql;
}

constexpr std::string_view kFillTouchDays = R"sql(
  INSERT INTO lead_touch_days (day, user_id, lead_id, first_at, last_at)
    SELECT substr(at, 1, 10), user_id, lead_id, MIN(at), MAX(at) FROM (@ROWS@) GROUP BY 1, 2, 3;)sql";
constexpr std::string_view kFillFirstContacts = R"sql(
  INSERT INTO lead_first_contacts (lead_id, user_id, first_at)
    SELECT lead_id, user_id, MIN(at) FROM (@ROWS@) GROUP BY 1, 2;)sql";

// The day of a row's touch and its person's first contact on its lead, worked
// out again from the rows of that lead and person.
constexpr std::string_view kRecountTouchDay = R"sql(
    DELETE FROM lead_touch_days WHERE day = substr($@, 1, 10) AND user_id = $.user_id AND lead_id = $.lead_id;
    INSERT INTO lead_touch_days (day, user_id, lead_id, first_at, last_at)
      SELECT substr($@, 1, 10), $.user_id, $.lead_id, first_at, last_at
      FROM (SELECT MIN(at) AS first_at, MAX(at) AS last_at FROM (@ROWS@)) WHERE first_at IS NOT NULL;)sql";
constexpr std::string_view kRecountFirstContact = R"sql(
    DELETE FROM lead_first_contacts WHERE lead_id = $.lead_id AND user_id = $.user_id;
    INSERT INTO lead_first_contacts (lead_id, user_id, first_at)
      SELECT $.lead_id, $.user_id, first_at FROM (SELECT MIN(at) AS first_at FROM (@ROWS@)) WHERE first_at IS NOT NULL;)sql";
// A new row widens its day and, as a contact, may move the first contact earlier.
constexpr std::string_view kWidenTouchDay = R"sql(
    INSERT INTO lead_touch_days (day, user_id, lead_id, first_at, last_at)
      VALUES (substr($@, 1, 10), $.user_id, $.lead_id, $@, $@)
      ON CONFLICT DO UPDATE SET first_at = MIN(first_at, excluded.first_at), last_at = MAX(last_at, excluded.last_at);)sql";
constexpr std::string_view kEarlierContact = R"sql(
    INSERT INTO lead_first_contacts (lead_id, user_id, first_at) VALUES ($.lead_id, $.user_id, $@)
      ON CONFLICT DO UPDATE SET first_at = MIN(first_at, excluded.first_at);)sql";

// The statements that work out again what the touch of `row` counted towards.
std::string recount_touch(const TouchSource& source, std::string_view row) {
  const std::string same = "lead_id = $.lead_id AND user_id = $.user_id";
  // The row's own instant is named before `@` stands for each table's.
  const std::string same_day =
      same + " AND substr(@, 1, 10) = substr(" + std::string(row) + std::string(source.at) + ", 1, 10)";
  const std::string sql = replaced(std::string(kRecountTouchDay), "@ROWS@", touch_rows(Touches::all, same_day)) +
                          replaced(std::string(kRecountFirstContact), "@ROWS@", touch_rows(Touches::contacts, same));
  return of_row(sql, source, row);
}

// A table whose rows are all contacts has one insert trigger for both; the
// timeline's has a second one for its contacts, so that an entry of another
// kind (every imported lead's "created" entry) runs one statement, not two.
void add_insert_triggers(const TouchSource& source, std::vector<std::string>& triggers) {
  const std::string head = "CREATE TRIGGER lead_touches_" + std::string(source.table);
  const std::string on = " AFTER INSERT ON " + std::string(source.table) + " WHEN ";
  const std::string widen = of_row(std::string(kWidenTouchDay), source, "NEW.");
  const std::string earlier = of_row(std::string(kEarlierContact), source, "NEW.");
  if (source.contact.empty()) {
    triggers.push_back(head + "_insert" + on + counts(source, Touches::all, "NEW.") + "\nBEGIN" + widen + earlier +
                       "\nEND");
    return;
  }
  triggers.push_back(head + "_insert" + on + counts(source, Touches::all, "NEW.") + "\nBEGIN" + widen + "\nEND");
  triggers.push_back(head + "_contact" + on + counts(source, Touches::contacts, "NEW.") + "\nBEGIN" + earlier +
                     "\nEND");
}

void add_touch_triggers(const TouchSource& source, std::vector<std::string>& triggers) {
  const std::string name = "lead_touches_" + std::string(source.table);
  const std::string table(source.table);
  add_insert_triggers(source, triggers);
  triggers.push_back("CREATE TRIGGER " + name + "_update AFTER UPDATE OF " + std::string(source.watched) + " ON " +
                     table + "\nBEGIN" + recount_touch(source, "OLD.") + recount_touch(source, "NEW.") + "\nEND");
  triggers.push_back("CREATE TRIGGER " + name + "_delete AFTER DELETE ON " + table + " WHEN " +
                     counts(source, Touches::all, "OLD.") + "\nBEGIN" + recount_touch(source, "OLD.") + "\nEND");
}

// A slice of one table's rows widens the days and moves the first contacts
// earlier as its rows' inserts would have: rows counted twice change nothing.
constexpr std::string_view kWidenTouchDays = R"sql(
  INSERT INTO lead_touch_days (day, user_id, lead_id, first_at, last_at)
    SELECT substr(at, 1, 10), user_id, lead_id, MIN(at), MAX(at) FROM (@ROWS@) WHERE true GROUP BY 1, 2, 3
    ON CONFLICT DO UPDATE SET first_at = MIN(first_at, excluded.first_at), last_at = MAX(last_at, excluded.last_at))sql";
constexpr std::string_view kEarlierFirstContacts = R"sql(
  INSERT INTO lead_first_contacts (lead_id, user_id, first_at)
    SELECT lead_id, user_id, MIN(at) FROM (@ROWS@) WHERE true GROUP BY 1, 2
    ON CONFLICT DO UPDATE SET first_at = MIN(first_at, excluded.first_at))sql";

FigureFill touch_slices(const TouchSource& source) {
  const auto rows = [&source](Touches kind) {
    return "SELECT lead_id, user_id, " + std::string(source.at) + " AS at FROM " + std::string(source.table) +
           " NOT INDEXED WHERE " + counts(source, kind, "") + " AND " + std::string(kInSlice);
  };
  return {"lead_touches_:" + std::string(source.table),
          source.table,
          {replaced(std::string(kWidenTouchDays), "@ROWS@", rows(Touches::all)),
           replaced(std::string(kEarlierFirstContacts), "@ROWS@", rows(Touches::contacts))},
          FigureReaders::reports};
}

KeptSet touches() {
  std::vector<std::string> triggers;
  std::vector<FigureFill> slices;
  for (const TouchSource& source : kTouchSources) {
    add_touch_triggers(source, triggers);
    slices.push_back(touch_slices(source));
  }
  return {"lead_touches_",
          {std::string(kTouchDayTable), std::string(kFirstContactTable)},
          std::nullopt,
          std::move(triggers),
          replaced(std::string(kFillTouchDays), "@ROWS@", touch_rows(Touches::all, "")) +
              replaced(std::string(kFillFirstContacts), "@ROWS@", touch_rows(Touches::contacts, "")),
          std::move(slices)};
}

// Each owned lead's latest touch by its owner, for the leads an owner worked
// in a long period: asked of the rows, that was three seeks per lead over
// every lead (more than 100 ms of stepping for a year on a centre of 100,000
// leads); kept, it is one walk of the period's rows in an index of the instant. A touch is
// what `lead_touch_days` counts (a timeline entry, a call or an outgoing
// message), by the lead's owner; a lead its owner never touched has no row.
//
// A new touch by the owner moves the instant later; a lead's insert, its
// delete or its change of owner, and a touch deleted or changed, work the
// row out again from the rows (a seek in each table's (lead, person) index).
// A delete is worked out again only when the row it removes was the latest.
constexpr std::string_view kOwnerTouchTable = R"sql(CREATE TABLE lead_owner_touches (
    lead_id INTEGER PRIMARY KEY,
    owner_id INTEGER NOT NULL,
    last_at NOT NULL
  ))sql";
constexpr std::string_view kOwnerTouchIndex =
    "CREATE INDEX lead_owner_touches_at ON lead_owner_touches (last_at, owner_id)";

// The latest touch of the lead `l` by its owner, from the rows.
std::string latest_owner_touch() {
  std::string parts;
  for (const TouchSource& source : kTouchSources) {
    std::string where = "lead_id = l.id AND user_id = l.owner_id";
    if (!source.counted.empty()) where += " AND " + of_row(std::string(source.counted), source, "");
    parts += std::string(parts.empty() ? "" : " UNION ALL ") + "SELECT MAX(" + std::string(source.at) +
             ") AS at FROM " + std::string(source.table) + " WHERE " + where;
  }
  return "SELECT MAX(at) FROM (" + parts + ")";
}

// Inserts the rows of the leads that `which` (a condition on `l`) selects, from the rows.
std::string insert_owner_touches(std::string_view which) {
  return "\n    INSERT INTO lead_owner_touches (lead_id, owner_id, last_at)\n      SELECT id, owner_id, last_at FROM "
         "(SELECT l.id, l.owner_id, (" +
         latest_owner_touch() + ") AS last_at\n        FROM leads l WHERE " + std::string(which) +
         " AND l.owner_id IS NOT NULL) WHERE last_at IS NOT NULL;";
}

// The row of the lead whose id is `lead` worked out again: none when no lead has that id.
std::string recount_owner_touch(std::string_view lead) {
  return "\n    DELETE FROM lead_owner_touches WHERE lead_id = " + std::string(lead) + ";" +
         insert_owner_touches("l.id = " + std::string(lead));
}

void add_owner_touch_triggers(const TouchSource& source, std::vector<std::string>& triggers) {
  const std::string name = "lead_owner_touches_" + std::string(source.table);
  const std::string table(source.table);
  triggers.push_back("CREATE TRIGGER " + name + "_insert AFTER INSERT ON " + table + "\n    WHEN " +
                     counts(source, Touches::all, "NEW.") +
                     " AND NEW.user_id = (SELECT owner_id FROM leads WHERE id = NEW.lead_id)\nBEGIN" +
                     of_row(R"sql(
    INSERT INTO lead_owner_touches (lead_id, owner_id, last_at) VALUES ($.lead_id, $.user_id, $@)
      ON CONFLICT DO UPDATE SET last_at = MAX(last_at, excluded.last_at);)sql",
                            source, "NEW.") +
                     "\nEND");
  triggers.push_back("CREATE TRIGGER " + name + "_update AFTER UPDATE OF " + std::string(source.watched) + " ON " +
                     table + "\nBEGIN" + recount_owner_touch("OLD.lead_id") + recount_owner_touch("NEW.lead_id") +
                     "\nEND");
  triggers.push_back("CREATE TRIGGER " + name + "_delete AFTER DELETE ON " + table + "\n    WHEN " +
                     of_row("EXISTS (SELECT 1 FROM lead_owner_touches WHERE lead_id = $.lead_id AND owner_id = "
                            "$.user_id AND last_at = $@)",
                            source, "OLD.") +
                     "\nBEGIN" + recount_owner_touch("OLD.lead_id") + "\nEND");
}

// A slice's leads worked out again from the rows: it replaces what the
// triggers wrote for them meanwhile with the same rows.
FigureFill owner_touch_slices() {
  std::string fill = insert_owner_touches("l.id > ?1 AND l.id <= ?2");
  fill = replaced(std::move(fill), "INSERT INTO lead_owner_touches", "INSERT OR REPLACE INTO lead_owner_touches");
  return {"lead_owner_touches_:leads", "leads", {by_rowid(std::move(fill), "leads l")}, FigureReaders::reports};
}

KeptSet owner_touches() {
  std::vector<std::string> triggers;
  for (const TouchSource& source : kTouchSources) add_owner_touch_triggers(source, triggers);
  // A new lead may take the id of a deleted one whose rows were left behind.
  triggers.push_back(
      "CREATE TRIGGER lead_owner_touches_lead_insert AFTER INSERT ON leads WHEN NEW.owner_id IS NOT NULL\nBEGIN" +
      recount_owner_touch("NEW.id") + "\nEND");
  triggers.push_back(
      "CREATE TRIGGER lead_owner_touches_lead_update AFTER UPDATE OF id, owner_id ON leads\n"
      "    WHEN OLD.id IS NOT NEW.id OR OLD.owner_id IS NOT NEW.owner_id\nBEGIN" +
      recount_owner_touch("OLD.id") + recount_owner_touch("NEW.id") + "\nEND");
  triggers.push_back(
      "CREATE TRIGGER lead_owner_touches_lead_delete AFTER DELETE ON leads\nBEGIN\n"
      "    DELETE FROM lead_owner_touches WHERE lead_id = OLD.id;\nEND");
  return {"lead_owner_touches_",
          {std::string(kOwnerTouchTable), std::string(kOwnerTouchIndex)},
          std::nullopt,
          std::move(triggers),
          insert_owner_touches("1"),
          {owner_touch_slices()}};
}

// Each owner's leads in open stages, kept for the pick of the least-busy
// agent that every new lead makes under the database lock: counted, it walked
// every open lead's index entry (about 100,000 on a large centre, 100-230 ms
// a new lead). A lead's insert, delete or change of stage or owner moves its
// owner's figure by one; a stage added, removed or changing kind (rare, and
// only when leads are in it) counts every figure again.
constexpr std::string_view kOpenCountTable = R"sql(CREATE TABLE owner_open_leads (
    owner_id INTEGER PRIMARY KEY,
    open_n INTEGER NOT NULL
  ))sql";
// Each trigger as SQLite keeps it; `@RECOUNT@` stands for the statements
// that count every figure again.
constexpr std::string_view kOpenCountTriggers[] = {
    R"sql(CREATE TRIGGER owner_open_leads_insert AFTER INSERT ON leads
    WHEN NEW.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = NEW.stage_id) = 'open'
  BEGIN
    INSERT INTO owner_open_leads (owner_id, open_n) VALUES (NEW.owner_id, 1)
      ON CONFLICT DO UPDATE SET open_n = open_n + 1;
  END)sql",
    R"sql(CREATE TRIGGER owner_open_leads_delete AFTER DELETE ON leads
    WHEN OLD.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = OLD.stage_id) = 'open'
  BEGIN
    UPDATE owner_open_leads SET open_n = open_n - 1 WHERE owner_id = OLD.owner_id;
  END)sql",
    R"sql(CREATE TRIGGER owner_open_leads_update AFTER UPDATE OF stage_id, owner_id ON leads
    WHEN OLD.stage_id IS NOT NEW.stage_id OR OLD.owner_id IS NOT NEW.owner_id
  BEGIN
    UPDATE owner_open_leads SET open_n = open_n - 1
      WHERE owner_id = OLD.owner_id AND (SELECT kind FROM stages WHERE id = OLD.stage_id) = 'open';
    INSERT INTO owner_open_leads (owner_id, open_n)
      SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = NEW.stage_id) = 'open'
      ON CONFLICT DO UPDATE SET open_n = open_n + 1;
  END)sql",
    R"sql(CREATE TRIGGER owner_open_leads_stage_insert AFTER INSERT ON stages
    WHEN NEW.kind = 'open' AND EXISTS (SELECT 1 FROM leads WHERE stage_id = NEW.id)
  BEGIN
    @RECOUNT@
  END)sql",
    R"sql(CREATE TRIGGER owner_open_leads_stage_delete AFTER DELETE ON stages
    WHEN OLD.kind = 'open' AND EXISTS (SELECT 1 FROM leads WHERE stage_id = OLD.id)
  BEGIN
    @RECOUNT@
  END)sql",
    R"sql(CREATE TRIGGER owner_open_leads_stage_update AFTER UPDATE OF id, kind ON stages
    WHEN OLD.id IS NOT NEW.id OR OLD.kind IS NOT NEW.kind
  BEGIN
    @RECOUNT@
  END)sql",
};
// Every figure counted again from the leads.
constexpr std::string_view kRecountOpenLeads = R"sql(
    DELETE FROM owner_open_leads;
    INSERT INTO owner_open_leads (owner_id, open_n)
      SELECT l.owner_id, COUNT(*) FROM stages st CROSS JOIN leads l INDEXED BY leads_stage_owner
      WHERE st.kind = 'open' AND l.stage_id = st.id AND l.owner_id IS NOT NULL GROUP BY l.owner_id;)sql";

KeptSet open_counts() {
  std::vector<std::string> triggers;
  for (std::string_view trigger : kOpenCountTriggers)
    triggers.push_back(replaced(std::string(trigger), "@RECOUNT@", kRecountOpenLeads));
  return {"owner_open_leads_",
          {std::string(kOpenCountTable)},
          std::nullopt,
          std::move(triggers),
          std::string(kRecountOpenLeads)};
}

}  // namespace

std::vector<KeptSet> derived_table_sets() { return {review_figures(), touches(), owner_touches(), open_counts()}; }

}  // namespace db
