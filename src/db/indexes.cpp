// Indexes beyond the schema's own, added at every start. Each one exists because
// a measured read needed it; none changes what any query returns.
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"

namespace db {
namespace {

constexpr std::string_view kPerformanceIndexes = R"sql(
  CREATE INDEX IF NOT EXISTS tasks_lead ON tasks (lead_id);
  -- The call queue asks, for every lead it looks at, whether and when the desk
  -- last finished an outgoing call to it: only those calls are indexed.
  CREATE INDEX IF NOT EXISTS calls_out_finished ON calls (lead_id, started_at)
    WHERE direction = 'out' AND outcome IS NOT NULL;
  -- The badges of the events poll, which every open window sends every two
  -- seconds: only the few unseen, open or unread rows are indexed.
  CREATE INDEX IF NOT EXISTS messages_unseen_in ON messages (lead_id) WHERE direction = 'in' AND seen = 0;
  CREATE INDEX IF NOT EXISTS tasks_open_due ON tasks (due_at) WHERE done_at IS NULL;
  -- The call scripts' usage figures: only finished calls made with a script.
  CREATE INDEX IF NOT EXISTS calls_script_outcome ON calls (script_id, outcome)
    WHERE script_id IS NOT NULL AND outcome IS NOT NULL;
  -- The inbox's search looks for its text in every message of each family it
  -- meets: the family's message texts side by side in this index instead of
  -- one table read per message (about 9% more file on a desk of half a
  -- million messages).
  CREATE INDEX IF NOT EXISTS messages_lead_body ON messages (lead_id, body);
  -- The tick's queued messages in the order their time comes (none set sorts
  -- first), so that a pass with nothing due reads one entry, however many
  -- messages wait for later.
  CREATE INDEX IF NOT EXISTS messages_queued_due ON messages (COALESCE(send_at, ''), id)
    WHERE direction = 'out' AND status = 'queued';
  CREATE INDEX IF NOT EXISTS notices_unread ON notices (user_id) WHERE read = 0;
  -- The lead register: its default order and the palette's recent leads walk
  -- these instead of sorting every lead; the open follow-ups counter of a lead
  -- is read from the index alone.
  CREATE INDEX IF NOT EXISTS leads_created ON leads (created_at);
  CREATE INDEX IF NOT EXISTS leads_updated ON leads (updated_at);
  CREATE INDEX IF NOT EXISTS tasks_open_lead ON tasks (lead_id) WHERE done_at IS NULL;
  -- The register's and the board's common sorts walk these instead of sorting
  -- every lead for a page. Descending, an index gives equal values newest id
  -- first, as the register orders them; ascending, SQLite sorts only each run
  -- of equal values. Columns that may be NULL lead with the NULLs-last term of
  -- their ORDER BY.
  CREATE INDEX IF NOT EXISTS leads_score ON leads (score);
  CREATE INDEX IF NOT EXISTS leads_value ON leads (value);
  CREATE INDEX IF NOT EXISTS leads_stage_changed_at ON leads (stage_changed_at);
  CREATE INDEX IF NOT EXISTS leads_full_name ON leads (full_name COLLATE NOCASE);
  CREATE INDEX IF NOT EXISTS leads_last_contact ON leads ((last_contact_at IS NULL), last_contact_at);
  CREATE INDEX IF NOT EXISTS leads_next_action ON leads ((next_action_at IS NULL), next_action_at);
  -- The duplicate search compares this phone key; the expression must stay
  -- the same as the one the lead code writes in its queries.
  CREATE INDEX IF NOT EXISTS leads_phone_key ON leads (
    substr(replace(replace(replace(replace(replace(phone, '+', ''), ' ', ''), '-', ''), '(', ''), ')', ''), -9));
  -- The follow-ups list: the done scope walks completions newest first, and the
  -- scope of every follow-up (open ones first, then by due time) walks these
  -- instead of sorting every follow-up of the centre or of one person.
  CREATE INDEX IF NOT EXISTS tasks_done ON tasks (done_at) WHERE done_at IS NOT NULL;
  CREATE INDEX IF NOT EXISTS tasks_open_first ON tasks ((done_at IS NOT NULL), due_at);
  CREATE INDEX IF NOT EXISTS tasks_assignee_open_first ON tasks (assignee_id, (done_at IS NOT NULL), due_at);
  -- The overview rebuilds every lead's journey from the stage history and
  -- finds each lead's first touch; these hold exactly the columns those reads
  -- take (SQLite counts a partial index's own condition columns as read), so
  -- the half a million moves are walked in lead order without a table look-up.
  CREATE INDEX IF NOT EXISTS activities_stage_history ON activities (kind, lead_id, created_at, id, meta_json)
    WHERE kind = 'stage';
  CREATE INDEX IF NOT EXISTS activities_first_line ON activities (lead_id, created_at, user_id, direction, kind)
    WHERE user_id IS NOT NULL AND direction = 'out' AND kind IN ('call', 'sms', 'email', 'app');
  CREATE INDEX IF NOT EXISTS calls_first_out ON calls (lead_id, started_at, direction, outcome)
    WHERE direction = 'out' AND outcome IS NOT NULL;
  -- The first touch by message takes the earlier of two columns; SQLite only
  -- reads an indexed expression from the index when every column under it is
  -- there too, so the columns themselves are kept instead of the expression.
  DROP INDEX IF EXISTS messages_first_touch;
  CREATE INDEX IF NOT EXISTS messages_first_touch_at
    ON messages (lead_id, sent_at, created_at, direction, user_id, automation_id, campaign_id, status)
    WHERE direction = 'out' AND user_id IS NOT NULL AND automation_id IS NULL AND campaign_id IS NULL
      AND status NOT IN ('queued', 'failed');
  -- The overview's calls and messages of the period, read from the index alone.
  CREATE INDEX IF NOT EXISTS calls_finished_started ON calls (started_at, lead_id, outcome, direction, user_id)
    WHERE outcome IS NOT NULL;
  CREATE INDEX IF NOT EXISTS messages_out_left
    ON messages (COALESCE(sent_at, created_at), lead_id, direction, status, sent_at, created_at)
    WHERE direction = 'out' AND status NOT IN ('queued', 'failed');
  -- Today's dashboard: the centre's recent work newest first, the hot leads and
  -- the month's enrolments counted from the index.
  CREATE INDEX IF NOT EXISTS activities_created ON activities (created_at);
  CREATE INDEX IF NOT EXISTS leads_hot_stage ON leads (temperature, stage_id, owner_id, do_not_contact, score);
  CREATE INDEX IF NOT EXISTS leads_stage_changed ON leads (stage_id, stage_changed_at, owner_id);
  -- Its open follow-ups already due and its finished outgoing calls of the day
  -- are counted from these alone (the condition's column included, as below),
  -- and its newest leads of a stage are the last entries of a range instead of
  -- a sort of the whole stage.
  CREATE INDEX IF NOT EXISTS tasks_open_due_counted ON tasks (due_at, done_at) WHERE done_at IS NULL;
  CREATE INDEX IF NOT EXISTS calls_finished_talk ON calls (started_at, direction, outcome, duration_sec, user_id)
    WHERE outcome IS NOT NULL;
  CREATE INDEX IF NOT EXISTS leads_stage_newest ON leads (stage_id, created_at, owner_id);
  -- Its waiting families: the unseen replies newest first, until eight
  -- families have written, and the families with any message since then, so
  -- that only those few have their newest message looked up.
  CREATE INDEX IF NOT EXISTS messages_unseen_newest ON messages (created_at, lead_id, direction, seen)
    WHERE direction = 'in' AND seen = 0;
  CREATE INDEX IF NOT EXISTS messages_created ON messages (created_at, lead_id);
  -- The team report's count of the period's outgoing messages, from the index alone.
  CREATE INDEX IF NOT EXISTS messages_out_created ON messages (created_at) WHERE direction = 'out';
  -- Whether a family has unseen replies, and how many, from the index alone:
  -- asked of each message of that period above, and of every lead record.
  CREATE INDEX IF NOT EXISTS messages_unseen_lead ON messages (lead_id, direction, seen)
    WHERE direction = 'in' AND seen = 0;
  -- Whether the family of an unseen reply is still on the books, and whose it
  -- is, for the unread counter: a seek in this small index instead of a read
  -- of the lead's record, which spreads two thousand replies over as many pages.
  CREATE INDEX IF NOT EXISTS leads_id_owner ON leads (id, owner_id);
  -- The leads of one stage for one person or nobody (today's new leads and
  -- the queue's new-lead source) found and filtered in the index alone.
  CREATE INDEX IF NOT EXISTS leads_stage_owner ON leads (stage_id, owner_id, do_not_contact, created_at);
  -- The call queue walks the new leads in id order and stops after the first
  -- few pages, for everyone's queue and one person's alike, from the index
  -- alone. The id comes right after the stage: with do_not_contact before it,
  -- the planner took this index over leads_hot_stage for the quiet hot leads.
  CREATE INDEX IF NOT EXISTS leads_stage_callable ON leads (stage_id, id, do_not_contact, owner_id, created_at);
  -- The call queue's missed and unanswered calls: each open lead's latest
  -- finished call (newest start, then highest id) is the last entry of its
  -- range, and the attempts since its last real talk are counted from the
  -- index alone, without reading the calls themselves.
  CREATE INDEX IF NOT EXISTS calls_finished_lead ON calls (lead_id, started_at, id, direction, outcome)
    WHERE outcome IS NOT NULL;
  -- The call queue's missed and unanswered calls, walked in lead order from
  -- the index alone until the first 40 places are settled; only then is the
  -- lead's latest finished call looked up in the index above, and the
  -- attempts since its last talk counted in this one.
  CREATE INDEX IF NOT EXISTS calls_unanswered ON calls (lead_id, started_at, direction, outcome)
    WHERE outcome IN ('no_answer', 'busy');
  -- The call queue's follow-ups due by tonight, read in due order from the
  -- index alone (the condition's column included, as above). Only call-backs
  -- and follow-ups are in it, so the follow-ups list, which never names a
  -- kind, cannot pick it over its own indexes.
  CREATE INDEX IF NOT EXISTS tasks_open_calls ON tasks (due_at, id, lead_id, kind, created_at, assignee_id, done_at)
    WHERE done_at IS NULL AND kind IN ('call', 'follow_up');
  -- The same follow-ups in lead order: those overdue for ten days or more all
  -- share the queue's ceiling, where the lower lead goes first, so the queue
  -- reads them lead by lead and stops after the first 40 leads.
  CREATE INDEX IF NOT EXISTS tasks_open_calls_lead ON tasks (lead_id, due_at, id, kind, created_at, assignee_id, done_at)
    WHERE done_at IS NULL AND kind IN ('call', 'follow_up');
  -- The agent score of the whole team on every overview. Each lead's owner's
  -- touches in a period and first contact are short seeks in the (lead, user)
  -- indexes, the instant before the kind so that one seek answers whether the
  -- owner touched the lead in the period, and the contact entries apart so
  -- that one seek finds the first contact. The finished calls are counted per
  -- person from an index alone.
  -- The outgoing messages keep `direction` among their columns: SQLite reads
  -- only the index when every column the statement names is in it.
  DROP INDEX IF EXISTS calls_user_lead;
  DROP INDEX IF EXISTS activities_user_lead;
  DROP INDEX IF EXISTS activities_lead_user;
  DROP INDEX IF EXISTS calls_reviewed;
  DROP INDEX IF EXISTS messages_lead_user;
  CREATE INDEX IF NOT EXISTS calls_user_finished ON calls (user_id, started_at, outcome, duration_sec)
    WHERE outcome IS NOT NULL;
  -- The reviews' figures are read from `call_review_figures` (below) now.
  DROP INDEX IF EXISTS calls_reviewed_figures;
  CREATE INDEX IF NOT EXISTS messages_user_out ON messages (user_id, direction, created_at, lead_id);
  -- The leads won in a period with the value and course their revenue needs,
  -- read from the index alone: a year's enrolments are thousands of leads
  -- whose scattered rows took most of a second to read. Only that read states
  -- both conditions (`value` is never null), which keeps every other read of
  -- the leads, an agent's own with its owner among them, off this index.
  CREATE INDEX IF NOT EXISTS leads_owned_stage_changed ON leads (stage_id, stage_changed_at, owner_id, value, course_id)
    WHERE owner_id IS NOT NULL AND value IS NOT NULL;
  CREATE INDEX IF NOT EXISTS calls_lead_user ON calls (lead_id, user_id, started_at);
  CREATE INDEX IF NOT EXISTS activities_lead_user_at ON activities (lead_id, user_id, created_at, kind);
  CREATE INDEX IF NOT EXISTS activities_lead_user_contact ON activities (lead_id, user_id, created_at, kind)
    WHERE kind IN ('call', 'sms', 'email', 'app');
  CREATE INDEX IF NOT EXISTS messages_lead_user_out ON messages (lead_id, user_id, direction, created_at)
    WHERE direction = 'out';
  -- Automations: the clock's pass asks every second, per lead it looks at,
  -- whether an automation ran on it lately or twice already and whether a
  -- message still waits to leave; the runs list reads newest first, whole or
  -- per lead.
  CREATE INDEX IF NOT EXISTS automation_runs_automation_lead ON automation_runs (automation_id, lead_id, started_at);
  CREATE INDEX IF NOT EXISTS automation_runs_lead ON automation_runs (lead_id, started_at);
  CREATE INDEX IF NOT EXISTS automation_runs_automation_started ON automation_runs (automation_id, started_at);
  CREATE INDEX IF NOT EXISTS automation_runs_started ON automation_runs (started_at);
  CREATE INDEX IF NOT EXISTS messages_queued_lead ON messages (lead_id) WHERE status = 'queued';
  -- The clock's no-reply and overdue follow-up reads walk their window in
  -- these, reach each lead's id from the index alone (the condition's column
  -- included, as above), and read the lead's stage, consent and score from a
  -- narrow index that stays in memory instead of its scattered row.
  CREATE INDEX IF NOT EXISTS messages_out_created_lead ON messages (created_at, lead_id, direction)
    WHERE direction = 'out';
  CREATE INDEX IF NOT EXISTS tasks_open_due_lead ON tasks (due_at, lead_id, done_at) WHERE done_at IS NULL;
  CREATE INDEX IF NOT EXISTS leads_id_stage_score ON leads (id, stage_id, do_not_contact, score);
  -- A campaign's figures, counted on every list of campaigns from the index
  -- alone: only the messages of campaigns are in it.
  CREATE INDEX IF NOT EXISTS messages_campaign ON messages (campaign_id, direction, status, sent_at, lead_id)
    WHERE campaign_id IS NOT NULL;
  -- A campaign's audience in its order (score high to low, then id) with the
  -- columns its filters and the reachability check read, walked from the index
  -- alone: the audience of every lead is the preview's and the list's common case.
  CREATE INDEX IF NOT EXISTS leads_audience ON leads (score DESC, id, stage_id, source_id, course_id, owner_id,
    temperature, app_installed, last_contact_at, do_not_contact, consent_sms, consent_email, phone, email);
  -- The hot leads gone quiet (who to call first, the insight card), hottest
  -- first, with every column their checks read: a page is the first few
  -- entries, and the count never reads a lead's row.
  CREATE INDEX IF NOT EXISTS leads_hot_quiet ON leads (temperature, score DESC, id, stage_id, do_not_contact,
    last_contact_at, created_at, owner_id);
  -- The sources of the last 90 days (the analyst's sources, the insight
  -- cards) count a quarter's new leads by source and stage from the index
  -- alone, where the rows of 25,000 leads took a quarter of a second.
  CREATE INDEX IF NOT EXISTS leads_created_source ON leads (created_at, source_id, stage_id)
    WHERE source_id IS NOT NULL;
  -- The funnel and the month's forecast count each stage's leads, an agent's
  -- own or all, with their fees and how long they have stood there, from the
  -- index alone: without it SQLite built an index of every lead on each run.
  CREATE INDEX IF NOT EXISTS leads_stage_owner_value ON leads (stage_id, owner_id, stage_changed_at, value);
  -- The desk records pull finds the row each of the centre's records stands
  -- for by its key, thousands of records a pass; and each pass walks only the
  -- cache's unapplied records, in the order it applies them (the expression
  -- is the one of that read's ORDER BY, word for word).
  CREATE INDEX IF NOT EXISTS scripts_external ON scripts (external_id);
  CREATE INDEX IF NOT EXISTS templates_external ON templates (external_id);
  CREATE INDEX IF NOT EXISTS automations_external ON automations (external_id);
  CREATE INDEX IF NOT EXISTS automation_runs_external ON automation_runs (external_id);
  CREATE INDEX IF NOT EXISTS campaigns_external ON campaigns (external_id);
  CREATE INDEX IF NOT EXISTS desk_cache_unapplied ON desk_cache (
    (CASE kind WHEN 'setting' THEN 0 WHEN 'script' THEN 1 WHEN 'template' THEN 2
      WHEN 'automation' THEN 3 WHEN 'lead_extra' THEN 4 ELSE 5 END), seq) WHERE applied = 0;
  -- Recordings: the few waiting for their upload, a result matched to its
  -- row by the centre's id, and the list of one call or of all, newest first.
  CREATE INDEX IF NOT EXISTS recordings_waiting ON recordings (id) WHERE status = 'local' AND attempts < 6;
  CREATE INDEX IF NOT EXISTS recordings_server ON recordings (server_id) WHERE server_id IS NOT NULL;
  CREATE INDEX IF NOT EXISTS recordings_call ON recordings (call_id, created_at);
  CREATE INDEX IF NOT EXISTS recordings_created ON recordings (created_at);)sql";

// What each call review yields for the report cards, kept beside the call:
// a year of a team's reviews is a couple of hundred thousand JSON documents
// of a kilobyte and more, and parsing them on every card took seconds. The
// rows are written by triggers on `calls`, so every writer of a review keeps
// them in step, and filled from the reviews already stored when the triggers
// are missing (a new workspace, or one from before them). Both tables are
// ordered by agent and start, the order every card reads them in. A review
// that is not valid JSON yields no row: it has no figures to give.
//
// Review members are whole numbers as the cards read them: integers as they
// are, real numbers rounded half away from zero, anything else 0; `score` is
// the review's score as stored, for the plain average of the calls' quality.
constexpr std::string_view kReviewFigureTables = R"sql(
  CREATE TABLE IF NOT EXISTS call_review_figures (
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
  ) WITHOUT ROWID;
  -- One row per item of the review's rubric, when the rubric is a list; an
  -- item that is not an object counts 0 under the empty key.
  CREATE TABLE IF NOT EXISTS call_review_marks (
    user_id INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    call_id INTEGER NOT NULL,
    item INTEGER NOT NULL,
    key TEXT NOT NULL,
    marks NOT NULL,
    PRIMARY KEY (user_id, started_at, call_id, item)
  ) WITHOUT ROWID;
  -- An agent's best calls (the highest score, the latest first) and weakest
  -- (the lowest score, the latest first), each walked in its order.
  CREATE INDEX IF NOT EXISTS call_review_figures_best ON call_review_figures (user_id, score, started_at);
  CREATE INDEX IF NOT EXISTS call_review_figures_weakest ON call_review_figures (user_id, score, started_at DESC);)sql";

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

constexpr std::string_view kForgetOldReview = R"sql(
    DELETE FROM call_review_figures WHERE user_id = OLD.user_id AND started_at = OLD.started_at AND call_id = OLD.id;
    DELETE FROM call_review_marks WHERE user_id = OLD.user_id AND started_at = OLD.started_at AND call_id = OLD.id;)sql";

constexpr std::string_view kReviewTriggerNames = R"sql(
  SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'
    AND name IN ('call_review_figures_insert', 'call_review_figures_update', 'call_review_figures_delete'))sql";
constexpr std::int64_t kReviewTriggers = 3;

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

// Inserts the figures and marks of the calls `which` selects (a condition on `c`).
std::string insert_reviews_of(std::string_view which) {
  const std::string where = " AND " + std::string(which) + ";\n";
  return "INSERT INTO call_review_figures " + review_figures_of_calls() + where + "INSERT INTO call_review_marks " +
         std::string(kReviewMarksOfCalls) + where;
}

std::string review_triggers() {
  const std::string insert_new = insert_reviews_of("c.id = NEW.id");
  return "CREATE TRIGGER call_review_figures_insert AFTER INSERT ON calls WHEN NEW.ai_json IS NOT NULL\nBEGIN\n" +
         insert_new +
         "END;\n"
         "CREATE TRIGGER call_review_figures_update\n"
         "  AFTER UPDATE OF user_id, started_at, outcome, steps_total, steps_done_json, ai_json ON calls\n"
         "  WHEN OLD.ai_json IS NOT NULL OR NEW.ai_json IS NOT NULL\nBEGIN" +
         std::string(kForgetOldReview) + "\n" + insert_new +
         "END;\n"
         "CREATE TRIGGER call_review_figures_delete AFTER DELETE ON calls WHEN OLD.ai_json IS NOT NULL\nBEGIN" +
         std::string(kForgetOldReview) + "\nEND;\n";
}

// Creates the tables and, when any trigger is missing, the triggers again with
// every stored review's rows, in one transaction.
Result<void> keep_review_figures(Connection& conn) {
  CRM_TRY(execute_batch(conn, kReviewFigureTables));
  if (CRM_TRY(query_i64(conn, kReviewTriggerNames)) == kReviewTriggers) return {};
  return in_transaction(conn, [&conn]() -> Result<void> {
    CRM_TRY(execute_batch(conn,
                          "DROP TRIGGER IF EXISTS call_review_figures_insert;\n"
                          "DROP TRIGGER IF EXISTS call_review_figures_update;\n"
                          "DROP TRIGGER IF EXISTS call_review_figures_delete;\n"
                          "DELETE FROM call_review_figures;\nDELETE FROM call_review_marks;\n"));
    CRM_TRY(execute_batch(conn, insert_reviews_of("1")));
    return execute_batch(conn, review_triggers());
  });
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
constexpr std::string_view kTouchTables = R"sql(
  CREATE TABLE IF NOT EXISTS lead_touch_days (
    day TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    lead_id INTEGER NOT NULL,
    first_at NOT NULL,
    last_at NOT NULL,
    PRIMARY KEY (day, user_id, lead_id)
  ) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS lead_first_contacts (
    lead_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    first_at NOT NULL,
    PRIMARY KEY (lead_id, user_id)
  ) WITHOUT ROWID;)sql";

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

constexpr std::string_view kTouchTriggerNames = R"sql(
  SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'lead\_touches\_%' ESCAPE '\')sql";
constexpr std::int64_t kTouchTriggers = 10;

enum class Touches { all, contacts };

// Every occurrence of `mark` in `text` replaced by `by`.
std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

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
std::string insert_triggers_of(const TouchSource& source) {
  const std::string head = "CREATE TRIGGER lead_touches_" + std::string(source.table);
  const std::string on = " AFTER INSERT ON " + std::string(source.table) + " WHEN ";
  const std::string widen = of_row(std::string(kWidenTouchDay), source, "NEW.");
  const std::string earlier = of_row(std::string(kEarlierContact), source, "NEW.");
  if (source.contact.empty())
    return head + "_insert" + on + counts(source, Touches::all, "NEW.") + "\nBEGIN" + widen + earlier + "\nEND;\n";
  return head + "_insert" + on + counts(source, Touches::all, "NEW.") + "\nBEGIN" + widen + "\nEND;\n" + head +
         "_contact" + on + counts(source, Touches::contacts, "NEW.") + "\nBEGIN" + earlier + "\nEND;\n";
}

std::string touch_triggers_of(const TouchSource& source) {
  const std::string name = "lead_touches_" + std::string(source.table);
  const std::string table(source.table);
  return insert_triggers_of(source) + "CREATE TRIGGER " + name + "_update AFTER UPDATE OF " +
         std::string(source.watched) + " ON " + table + "\nBEGIN" + recount_touch(source, "OLD.") +
         recount_touch(source, "NEW.") + "\nEND;\n" + "CREATE TRIGGER " + name + "_delete AFTER DELETE ON " + table +
         " WHEN " + counts(source, Touches::all, "OLD.") + "\nBEGIN" + recount_touch(source, "OLD.") + "\nEND;\n";
}

// Creates the tables and, when any trigger is missing, the triggers again with
// the rows of every touch stored, in one transaction.
Result<void> keep_touches(Connection& conn) {
  CRM_TRY(execute_batch(conn, kTouchTables));
  if (CRM_TRY(query_i64(conn, kTouchTriggerNames)) == kTouchTriggers) return {};
  return in_transaction(conn, [&conn]() -> Result<void> {
    std::string sql = "DELETE FROM lead_touch_days;\nDELETE FROM lead_first_contacts;\n";
    for (const TouchSource& source : kTouchSources)
      for (const char* when : {"insert", "contact", "update", "delete"})
        sql += "DROP TRIGGER IF EXISTS lead_touches_" + std::string(source.table) + "_" + when + ";\n";
    sql += replaced(std::string(kFillTouchDays), "@ROWS@", touch_rows(Touches::all, "")) +
           replaced(std::string(kFillFirstContacts), "@ROWS@", touch_rows(Touches::contacts, ""));
    for (const TouchSource& source : kTouchSources) sql += touch_triggers_of(source);
    return execute_batch(conn, sql);
  });
}

// Each owner's leads in open stages, kept for the pick of the least-busy
// agent that every new lead makes under the database lock: counted, it walked
// every open lead's index entry (about 100,000 on a large centre, 100-230 ms
// a new lead). A lead's insert, delete or change of stage or owner moves its
// owner's figure by one; a stage added, removed or changing kind (rare, and
// only when leads are in it) counts every figure again.
constexpr std::string_view kOpenCountTable = R"sql(
  CREATE TABLE IF NOT EXISTS owner_open_leads (
    owner_id INTEGER PRIMARY KEY,
    open_n INTEGER NOT NULL
  );)sql";
constexpr std::string_view kOpenCountTriggerNames = R"sql(
  SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'owner\_open\_leads\_%' ESCAPE '\')sql";
constexpr std::int64_t kOpenCountTriggers = 6;
constexpr std::string_view kOpenCountSetUp = R"sql(
  DROP TRIGGER IF EXISTS owner_open_leads_insert;
  DROP TRIGGER IF EXISTS owner_open_leads_delete;
  DROP TRIGGER IF EXISTS owner_open_leads_update;
  DROP TRIGGER IF EXISTS owner_open_leads_stage_insert;
  DROP TRIGGER IF EXISTS owner_open_leads_stage_delete;
  DROP TRIGGER IF EXISTS owner_open_leads_stage_update;
  @RECOUNT@
  CREATE TRIGGER owner_open_leads_insert AFTER INSERT ON leads
    WHEN NEW.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = NEW.stage_id) = 'open'
  BEGIN
    INSERT INTO owner_open_leads (owner_id, open_n) VALUES (NEW.owner_id, 1)
      ON CONFLICT DO UPDATE SET open_n = open_n + 1;
  END;
  CREATE TRIGGER owner_open_leads_delete AFTER DELETE ON leads
    WHEN OLD.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = OLD.stage_id) = 'open'
  BEGIN
    UPDATE owner_open_leads SET open_n = open_n - 1 WHERE owner_id = OLD.owner_id;
  END;
  CREATE TRIGGER owner_open_leads_update AFTER UPDATE OF stage_id, owner_id ON leads
    WHEN OLD.stage_id IS NOT NEW.stage_id OR OLD.owner_id IS NOT NEW.owner_id
  BEGIN
    UPDATE owner_open_leads SET open_n = open_n - 1
      WHERE owner_id = OLD.owner_id AND (SELECT kind FROM stages WHERE id = OLD.stage_id) = 'open';
    INSERT INTO owner_open_leads (owner_id, open_n)
      SELECT NEW.owner_id, 1 WHERE NEW.owner_id IS NOT NULL AND (SELECT kind FROM stages WHERE id = NEW.stage_id) = 'open'
      ON CONFLICT DO UPDATE SET open_n = open_n + 1;
  END;
  CREATE TRIGGER owner_open_leads_stage_insert AFTER INSERT ON stages
    WHEN NEW.kind = 'open' AND EXISTS (SELECT 1 FROM leads WHERE stage_id = NEW.id)
  BEGIN
    @RECOUNT@
  END;
  CREATE TRIGGER owner_open_leads_stage_delete AFTER DELETE ON stages
    WHEN OLD.kind = 'open' AND EXISTS (SELECT 1 FROM leads WHERE stage_id = OLD.id)
  BEGIN
    @RECOUNT@
  END;
  CREATE TRIGGER owner_open_leads_stage_update AFTER UPDATE OF id, kind ON stages
    WHEN OLD.id IS NOT NEW.id OR OLD.kind IS NOT NEW.kind
  BEGIN
    @RECOUNT@
  END;)sql";
// Every figure counted again from the leads.
constexpr std::string_view kRecountOpenLeads = R"sql(
    DELETE FROM owner_open_leads;
    INSERT INTO owner_open_leads (owner_id, open_n)
      SELECT l.owner_id, COUNT(*) FROM stages st CROSS JOIN leads l INDEXED BY leads_stage_owner
      WHERE st.kind = 'open' AND l.stage_id = st.id AND l.owner_id IS NOT NULL GROUP BY l.owner_id;)sql";

// Creates the table and, when any trigger is missing, the triggers again with
// every owner's figure counted, in one transaction.
Result<void> keep_open_counts(Connection& conn) {
  CRM_TRY(execute_batch(conn, kOpenCountTable));
  if (CRM_TRY(query_i64(conn, kOpenCountTriggerNames)) == kOpenCountTriggers) return {};
  return in_transaction(conn, [&conn]() -> Result<void> {
    return execute_batch(conn, replaced(std::string(kOpenCountSetUp), "@RECOUNT@", std::string(kRecountOpenLeads)));
  });
}

// SQLite chooses the partial and expression indexes above only when it has
// statistics about them. A sampled analysis costs milliseconds even on a
// workspace of 100,000 leads, but its counts are rough, so it runs only for
// the tables that have an index without statistics: all of them on a new
// workspace, one that has gained an index, and empty ones (which get none).
// Later SQLite refreshes them itself (PRAGMA optimize, when a connection
// closes and from the tick), and the hot reads fix their join order and index
// in the statement, so no plan depends on how the sample fell.
constexpr std::string_view kSampled = "PRAGMA analysis_limit = 1000";
constexpr std::string_view kHasStatistics =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'";
// A table without row ids is its own primary key's index, under the table's
// name: the tables kept beside the leads have no other index.
constexpr std::string_view kTablesWithoutStatistics = R"sql(
  SELECT DISTINCT m.tbl_name FROM sqlite_master m
  WHERE (m.type = 'index' AND m.sql IS NOT NULL OR m.type = 'table' AND m.sql LIKE '%WITHOUT ROWID%')
    AND m.name NOT IN (SELECT idx FROM sqlite_stat1 WHERE idx IS NOT NULL))sql";

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

Result<void> analyse_where_missing(Connection& conn) {
  CRM_TRY(execute_batch(conn, kSampled));
  if (CRM_TRY(query_i64(conn, kHasStatistics)) == 0) return execute_batch(conn, "ANALYZE");
  const Json tables = CRM_TRY(query_json(conn, kTablesWithoutStatistics));
  for (const Json& row : tables) CRM_TRY(execute_batch(conn, "ANALYZE " + quoted_name(json_text(row["tbl_name"]))));
  return {};
}

}  // namespace

Result<void> add_performance_indexes(Connection& conn) {
  CRM_TRY(execute_batch(conn, kPerformanceIndexes));
  CRM_TRY(keep_review_figures(conn));
  CRM_TRY(keep_touches(conn));
  CRM_TRY(keep_open_counts(conn));
  CRM_TRY(keep_called_out(conn));
  return analyse_where_missing(conn);
}

Result<void> refresh_statistics(Connection& conn) {
  CRM_TRY(execute_batch(conn, kSampled));
  return execute_batch(conn, "PRAGMA optimize");
}

}  // namespace db
