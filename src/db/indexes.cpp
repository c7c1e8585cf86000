// Indexes beyond the schema's own, added at every start. Each one exists because
// a measured read needed it; none changes what any query returns.
#include "db/connection.hpp"
#include "db/kept_sets.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"

namespace db {
namespace {

// Run as one batch, and written to be run again: IF NOT EXISTS passes over an index that is there,
// but it looks at the name alone. An index whose columns or condition change therefore needs a new
// name and a DROP of the old one, as messages_first_touch and messages_first_touch_at show; edited
// under its old name, it would stay as it was in every existing workspace. SQLite uses a partial
// index only for a query whose own conditions imply the index's WHERE, and an indexed expression
// only where the query writes the same one, so a change to either side must be made on both.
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
  -- A call's start reads and discards its person's open calls: only the few
  -- open calls are indexed, whatever the person's history of finished ones.
  CREATE INDEX IF NOT EXISTS calls_open_user ON calls (user_id) WHERE outcome IS NULL;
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
  -- One person's queue reads the same follow-ups assigned to them in lead
  -- order from this one, and those of their own leads from the one above
  -- through their leads, instead of every lead's follow-ups to keep a fifth.
  CREATE INDEX IF NOT EXISTS tasks_open_calls_assignee
    ON tasks (assignee_id, lead_id, due_at, id, kind, created_at, done_at)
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
  DROP INDEX IF EXISTS recordings_waiting;
  CREATE INDEX IF NOT EXISTS recordings_due ON recordings (id) WHERE status = 'local';
  CREATE INDEX IF NOT EXISTS recordings_server ON recordings (server_id) WHERE server_id IS NOT NULL;
  CREATE INDEX IF NOT EXISTS recordings_call ON recordings (call_id, created_at);
  CREATE INDEX IF NOT EXISTS recordings_created ON recordings (created_at);
  -- The daily pass asks, before the desk opens and at each of its slices,
  -- for the answered calls that have no review yet: nearly always none, which
  -- without this index meant reading every call (over half a second on
  -- 300,000 calls, at each slice). The outcomes are the assistant's answered
  -- ones, written as its reads write them, so that the planner sees that
  -- their condition is this one.
  CREATE INDEX IF NOT EXISTS calls_unreviewed ON calls (id)
    WHERE ai_json IS NULL AND outcome IN ('interested','trial_booked','enrolled','callback','not_interested');)sql";

// The families a campaign going out has still to reach, in the order they
// are reached: each batch reads its slice from the position its job carries
// and drops the rows it queued. Held in the job itself, the whole rest of the
// audience was read and written again every second (over half a megabyte on
// a large centre). A deleted campaign takes its rows with it.
constexpr std::string_view kCampaignRecipients = R"sql(
  CREATE TABLE IF NOT EXISTS campaign_recipients (
    campaign_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    lead_id INTEGER NOT NULL,
    PRIMARY KEY (campaign_id, position)
  ) WITHOUT ROWID)sql";
// The start storing a campaign's audience a piece at a time: the number it
// claimed the campaign's rows with.
constexpr std::string_view kSendClaims = R"sql(
  CREATE TABLE campaign_send_claims (
    campaign_id INTEGER PRIMARY KEY,
    claim INTEGER NOT NULL
  ))sql";
// Gives 1 or 0. The table's presence is also the mark that the older claims were moved, which is
// why add_send_claims asks for it instead of creating the table with IF NOT EXISTS.
constexpr std::string_view kHasSendClaims =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'campaign_send_claims'";
// Older workspaces kept the claim as a recipient before the audience
// (position -1) whose lead was the claim's number.
constexpr std::string_view kClaimsOfRecipients = R"sql(
  INSERT INTO campaign_send_claims (campaign_id, claim)
    SELECT campaign_id, lead_id FROM campaign_recipients WHERE position = -1;
  DELETE FROM campaign_recipients WHERE position = -1;)sql";
// Runs once for each deleted campaign, inside the statement that deletes it, so the campaign and
// its rows go together or not at all. OLD.id still gives the id after the row is gone. It names
// both tables: without campaign_send_claims, deleting a campaign would fail as the trigger fires.
constexpr std::string_view kRecipientsGone =
    R"sql(CREATE TRIGGER campaign_recipients_gone AFTER DELETE ON campaigns BEGIN
    DELETE FROM campaign_recipients WHERE campaign_id = OLD.id;
    DELETE FROM campaign_send_claims WHERE campaign_id = OLD.id;
  END)sql";
// What the trigger keeps: no campaign's rows outlive it.
constexpr std::string_view kRecipientsOfNoCampaign = R"sql(
  DELETE FROM campaign_recipients WHERE campaign_id NOT IN (SELECT id FROM campaigns);
  DELETE FROM campaign_send_claims WHERE campaign_id NOT IN (SELECT id FROM campaigns);)sql";

// Creates the claims table and moves the older claims into it, once per workspace. A recipient row
// of campaign 7 at position -1 with lead 42 becomes claim 42 of campaign 7 and leaves the
// recipients, where only the audience from position 0 on is left to read. The move reads
// campaign_recipients, so that table has to exist before this is called.
Result<void> add_send_claims(Connection& conn) {
  // A table that is there means that the move is done as well, since the two are committed
  // together; every later start ends here after one small read.
  if (CRM_TRY(query_i64(conn, kHasSendClaims)) > 0) return {};
  // One transaction for both steps: if the new table were kept without the move, the next start
  // would find it, return above, and leave the old claims among the recipients for good.
  return in_transaction(conn, [&conn]() -> Result<void> {
    // The statement has no IF NOT EXISTS, so it fails if the table has appeared since the count,
    // and the move below is then not run a second time.
    CRM_TRY(execute_batch(conn, kSendClaims));
    // Copies first, then deletes what it copied. The recipients' primary key is (campaign_id,
    // position), so a campaign has at most one row at -1 and the insert cannot meet the same
    // campaign twice.
    return execute_batch(conn, kClaimsOfRecipients);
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
// SQLite creates sqlite_stat1 with the first ANALYZE. Until then a statement that names it fails
// as it is prepared, so this asks sqlite_master, which is always there, before
// kTablesWithoutStatistics may be run.
constexpr std::string_view kHasStatistics =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'";
// A table without row ids is its own primary key's index, under the table's
// name: the tables kept beside the leads have no other index.
constexpr std::string_view kTablesWithoutStatistics = R"sql(
  SELECT DISTINCT m.tbl_name FROM sqlite_master m
  WHERE (m.type = 'index' AND m.sql IS NOT NULL OR m.type = 'table' AND m.sql LIKE '%WITHOUT ROWID%')
    AND m.name NOT IN (SELECT idx FROM sqlite_stat1 WHERE idx IS NOT NULL))sql";

}  // namespace

// Gives statistics to the tables that lack them, in one of two ways: a workspace never analysed
// gets a plain ANALYZE of everything, any other only the tables that kTablesWithoutStatistics
// names. If `leads` gains one index, the whole of `leads` is analysed again and the other tables
// with full statistics are left alone. It sees only the indexes that exist when it is called, so
// it belongs after the last of them is made.
Result<void> analyse_where_missing(Connection& conn) {
  // The limit belongs to the connection and is not stored in the file, so it is set before each
  // analysis. Without it ANALYZE reads every index from end to end; with it, about 1,000 entries
  // of each.
  CRM_TRY(execute_batch(conn, kSampled));
  // Without sqlite_stat1 the query below could not run. ANALYZE with no name covers the whole
  // database and creates that table, so nothing is left to look for afterwards.
  if (CRM_TRY(query_i64(conn, kHasStatistics)) == 0) return execute_batch(conn, "ANALYZE");
  // Read in full before the loop, so no read of sqlite_master and sqlite_stat1 is open while
  // ANALYZE writes its figures. DISTINCT names a table once however many of its indexes lack
  // statistics, as one ANALYZE covers them all. Indexes that SQLite makes itself for a UNIQUE or
  // PRIMARY KEY have no `sql` and do not count as missing.
  const Json tables = CRM_TRY(query_json(conn, kTablesWithoutStatistics));
  // A table's name cannot be bound as a parameter, so it is written into the statement, quoted in
  // case it is a keyword or holds unusual characters. The first table that fails ends the loop;
  // those done before it keep their statistics.
  for (const Json& row : tables) CRM_TRY(execute_batch(conn, "ANALYZE " + quoted_name(json_text(row["tbl_name"]))));
  return {};
}

// Makes an SQL identifier of any name: the name goes between double quotes and each double quote
// inside it is doubled, so a\"b becomes \"a\"\"b\" with no backslashes in the result. Undoubled,
// the inner quote would end the name early and the rest would be read as SQL. It is for names of
// tables, columns and the like; a text value takes single quotes and other doubling.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  // Goes byte by byte, which is enough for UTF-8: no byte of a longer character equals the double
  // quote, so such characters pass through unchanged.
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// Brings a workspace's additions up to date, in an order that matters: tables first, then the kept
// sets that use them, statistics last. With FillMode::at_once every step runs; with
// FillMode::later only the two campaign tables and keep_sets do, and the indexes and statistics
// are left out. The first step that fails ends the run with its error. The statements here pass
// over what exists already, so a run that stopped halfway can be started again from the top.
Result<void> add_performance_indexes(Connection& conn, FillMode mode) {
  // Creating an index reads its whole table, which takes long on a large workspace the first time
  // and almost nothing once the index exists. With FillMode::later the batch is not run here;
  // index_batches() hands out the same text.
  if (mode == FillMode::at_once) CRM_TRY(execute_batch(conn, kPerformanceIndexes));
  // Made in both modes and before the next two steps: add_send_claims looks for older claims in
  // this table, and the trigger and clean-up of campaign_recipients_set delete from it.
  CRM_TRY(execute_batch(conn, kCampaignRecipients));
  // Comes before keep_sets because the statements of campaign_recipients_set name
  // campaign_send_claims too: its clean-up would fail on a table that is not there.
  CRM_TRY(add_send_claims(conn));
  // The kept tables' own indexes need statistics too.
  CRM_TRY(keep_sets(conn, mode));
  // An analysis at this point would miss the indexes left out above and would have to be repeated
  // once they exist, so this mode ends without one.
  if (mode == FillMode::later) return {};
  // What an earlier start left unfilled.
  CRM_TRY(fill_unfilled_now(conn));
  // Ahead of the analysis, so that an index created by this batch gets its statistics in the same
  // run and not at the next start.
  CRM_TRY(execute_batch(conn, called_out_indexes()));
  // Stays the last step: an index made after it would be without statistics, and SQLite might then
  // not choose it, until a later analysis.
  return analyse_where_missing(conn);
}

// The rows themselves are the campaign's: they are never dropped, only those
// of campaigns gone are.
KeptSet campaign_recipients_set() {
  // The trigger and the clean-up cover the same two tables from both sides: the trigger removes
  // the rows of a campaign as it is deleted, the clean-up those that were left while no trigger
  // stood. A further table with rows per campaign needs a line in both. The first text is how the
  // trigger's name begins, so a renamed trigger must keep it. The values are given by position and
  // have to follow the order of KeptSet's members.
  return {"campaign_recipients_",
          {},
          std::nullopt,
          {std::string(kRecipientsGone)},
          std::string(kRecipientsOfNoCampaign),
          {}};
}

// Gives the indexes as SQL text without running anything, the external id ones ahead of the rest.
// Each entry is a batch of many statements, DROPs among them, and not one statement. It cannot be
// cut at its semicolons, since some of the SQL comments inside hold one too; SQLite has to say
// where each statement ends. The views own no text: kPerformanceIndexes is a constant that lives
// as long as the program.
std::vector<std::string_view> index_batches() { return {external_id_indexes(), kPerformanceIndexes}; }

// The light counterpart of analyse_where_missing, for a workspace already in use: it names no
// table and leaves the choice to SQLite, which analyses only those whose figures it expects to
// gain from it. Often that is none, and the call then costs very little.
Result<void> refresh_statistics(Connection& conn) {
  CRM_TRY(execute_batch(conn, kSampled));
  return execute_batch(conn, "PRAGMA optimize");
}

}  // namespace db
