// One record of the centre's desk service written into the desk's tables:
// each kind with its defaults, the records that wait for what they refer to,
// local changes that win, deletions, and a centre review merged into a call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/desk_records.hpp"
#include "sync/pull.hpp"

namespace {

using crm_sync::DeskApply;
using db::Json;

// Every timestamp a record leaves out is expected to equal this text exactly, so it has to keep
// the form the code under test writes: whole seconds and a trailing Z.
constexpr std::string_view kNow = "2026-12-01T10:00:00Z";

// Local ids differ from centre ids on purpose: lead 5 is the centre's 77 and user 1 is its
// staff:1. A record that names a lead or person must therefore be translated, and an expected 5 or
// 1 proves that it was.
struct DeskApplyTest : ::testing::Test {
  void SetUp() override {
    // The clock is pinned outside the connection, so it outlives this workspace unless TearDown
    // releases it; a later test would then read this instant as the present.
    db::fix_clock(db::parse_instant(kNow));
    run(R"sql(INSERT INTO users (id, username, password_hash, full_name, created_at, external_id)
              VALUES (1, 'aziza', '', 'Aziza', 'x', 'staff:1'))sql");
    run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
    // The external_id is the text '77', while calls and automation runs name the lead by the
    // number 77.
    run(R"sql(INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at, external_id)
              VALUES (5, 'Karimov Aziz', 1, 'x', 'x', 'x', '77'))sql");
  }
  void TearDown() override { db::fix_clock(std::nullopt); }

  void run(std::string_view sql, db::Params params = {}) { test::must(db::execute_sql(*conn, sql, params)); }
  Json rows(std::string_view sql, db::Params params = {}) { return test::must(db::query_json(*conn, sql, params)); }
  std::int64_t count(std::string_view sql) { return test::must(db::query_i64(*conn, sql)); }
  // An error from the call fails the test inside must, so the value returned is one of the
  // DeskApply outcomes. Each call adds to the same changes member, which is why a test that checks
  // the flags twice has to reset it in between.
  DeskApply apply(const char* kind, const char* key, Json data, bool deleted = false) {
    return test::must(crm_sync::apply_desk_record(
        *conn, Json{{"kind", kind}, {"key", key}, {"data", std::move(data)}, {"deleted", deleted}}, changes));
  }
  // The centre's last known version of a row, kept in sync_meta. query_json parses a column ending
  // in _json and drops that ending from its name, so server_json is read as "server". The text
  // "(none)" stands for a missing row and makes a failed comparison readable.
  Json server_copy(const char* table, std::int64_t id) {
    const Json found = rows("SELECT server_json FROM sync_meta WHERE tbl = ?1 AND row_id = ?2", {table, id});
    return found.empty() ? Json("(none)") : found[0]["server"];
  }
  // Queues the row as a local change not yet sent, which is what makes apply_desk_record treat the
  // desk's columns as newer than the centre's. It is written by hand because these tests never
  // switch capture on.
  void pending(const char* table, std::int64_t id) {
    run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES (?1, ?2, '2026-12-01T09:00:00.000')", {table, id});
  }
  // A finished call of lead 5 and user 1. Its notes and transcript are recognisable local values,
  // so a test can tell whether a record overwrote them.
  void add_call(std::int64_t id, const char* key) {
    run(R"sql(INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, duration_sec, outcome, notes,
                                 server_transcript, external_id)
              VALUES (?1, 5, 1, '2026-11-30T08:00:00Z', '2026-11-30T08:05:00Z', 300, 'interested', 'Local notes',
                      'Old transcript', ?2))sql",
        {id, key});
  }

  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
  // Collects what every apply in one test touched; it is only emptied by assigning a fresh value.
  crm_sync::PullChanges changes;
};

// Compared whole against the server copy, while the call's ai column holds the same review with
// further fields added, so there the tests look at single fields.
const Json kReview = {{"summary", "Warm, asked about the trial."},
                      {"rubric", {{"greeting", 8}, {"needs", 7}}},
                      {"next_step", "Book the Saturday trial."}};

// The cases share one database and run in order, so a read without a WHERE clause relies on its
// table holding nothing but the case's own row.
TEST_F(DeskApplyTest, EachKindIsWrittenWithItsDefaults) {
  // Gives the automation_run case something to refer to: its "auto-1" must come out as
  // automation_id 3. It is also why the automation case has to select by external_id.
  run(R"sql(INSERT INTO automations (id, name, created_at, external_id) VALUES (3, 'Welcome', 'x', 'auto-1'))sql");
  struct Case {
    const char* kind;
    const char* key;
    Json data;
    // Must return exactly one row, because the result is compared with an array of one.
    const char* read;
    Json expect;
  };
  // Besides leaving fields out, the cases send values of the wrong type, which must fall back to
  // the same defaults: category 5 becomes "other", runs_count 2.5 becomes 0, direction 1 becomes
  // "out" and template 12 becomes null. None of these makes the record fail or wait.
  const Case cases[] = {
      {"script",
       "cv-script-1",
       {{"name", "First call"}, {"purpose", "first_call"}},
       "SELECT name, description, language, active, updated_at FROM scripts WHERE external_id = 'cv-script-1'",
       {{"name", "First call"}, {"description", ""}, {"language", "en"}, {"active", true}, {"updated_at", kNow}}},
      {"template",
       "cv-template-1",
       {{"name", "Trial"}, {"channel", "sms"}, {"category", 5}},
       "SELECT category, subject, body, language, usage_count, updated_at FROM templates",
       {{"category", "other"},
        {"subject", nullptr},
        {"body", ""},
        {"language", "en"},
        {"usage_count", 0},
        {"updated_at", kNow}}},
      {"automation",
       "cv-automation-1",
       {{"name", "Remind"}, {"runs_count", 2.5}},
       "SELECT description, enabled, actions_json, runs_count, created_at FROM automations "
       "WHERE external_id = 'cv-automation-1'",
       {{"description", ""}, {"enabled", false}, {"actions", Json::array()}, {"runs_count", 0}, {"created_at", kNow}}},
      {"automation_run",
       "run-1",
       {{"automation", "auto-1"}, {"lead", 77}},
       "SELECT automation_id, lead_id, status, started_at FROM automation_runs",
       {{"automation_id", 3}, {"lead_id", 5}, {"status", "done"}, {"started_at", kNow}}},
      {"campaign",
       "camp-1",
       {{"name", "Spring"}, {"channel", "sms"}, {"template", 12}},
       "SELECT body, status, template_id, created_by, created_at FROM campaigns",
       {{"body", ""}, {"status", "draft"}, {"template_id", nullptr}, {"created_by", nullptr}, {"created_at", kNow}}},
      {"call",
       "call-1",
       {{"lead", 77}, {"user", "staff:1"}, {"direction", 1}},
       "SELECT lead_id, user_id, direction, started_at, duration_sec, outcome, script_id, steps_done_json, "
       "steps_total, notes, transcript_json, ai_json, server_transcript FROM calls",
       {{"lead_id", 5},
        {"user_id", 1},
        {"direction", "out"},
        {"started_at", kNow},
        {"duration_sec", 0},
        {"outcome", nullptr},
        {"script_id", nullptr},
        {"steps_done", Json::array()},
        {"steps_total", 0},
        {"notes", ""},
        {"transcript", Json::array()},
        {"ai", nullptr},
        {"server_transcript", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(apply(c.kind, c.key, c.data), DeskApply::applied);
    // Comparing the whole row also catches a column that is filled when it should have stayed
    // null.
    EXPECT_EQ(rows(c.read), Json::array({c.expect}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE ai_json IS NULL"), 1);  // not the text "null"
  // The flags cover all the cases together. The call sets calls_changed, but neither it nor the
  // run counts as a change of the lead they name, so nothing is queued for rescoring.
  EXPECT_TRUE(changes.calls_changed);
  EXPECT_FALSE(changes.leads_changed);
  EXPECT_TRUE(changes.rescore.empty());
}

// The first version fills every column and brings a reviewer's result; the second leaves most
// fields out. Together they show that a record is a whole version of the call, not a patch on top
// of the stored one.
TEST_F(DeskApplyTest, ACallOfAnotherDeskArrivesWholeWithItsReviewGraded) {
  run("INSERT INTO scripts (id, name, updated_at, external_id) VALUES (4, 'First call', 'x', 'cv-script-1')");
  // "staff:+9" is accepted and stored as "staff:9": the number is read and written out again, so
  // two spellings cannot make two users. The transcript list and transcript_text are separate
  // things, going to transcript_json and server_transcript.
  const Json data = {{"lead", 77},
                     {"user", "staff:+9"},
                     {"direction", "in"},
                     {"started_at", "2026-11-30T07:00:00Z"},
                     {"ended_at", "2026-11-30T07:04:00Z"},
                     {"duration_sec", 240},
                     {"outcome", "interested"},
                     {"script", "cv-script-1"},
                     {"steps_done", {0, 1}},
                     {"steps_total", 4},
                     {"notes", "Asked about prices"},
                     {"transcript", {{{"who", "agent"}, {"text", "Salom"}, {"at", 0}}}},
                     {"transcript_text", "Salom..."},
                     {"recording_id", 55},
                     {"server_review", kReview}};
  // Asserted rather than expected, because at(0) on the next line needs the row to exist.
  ASSERT_EQ(apply("call", "call-9", data), DeskApply::applied);
  const Json call = rows("SELECT * FROM calls WHERE external_id = 'call-9'").at(0);
  EXPECT_EQ(call["lead_id"], 5);
  EXPECT_EQ(call["script_id"], 4);
  EXPECT_EQ(call["steps_done"], Json({0, 1}));
  EXPECT_EQ(call["server_transcript"], "Salom...");
  // The caller is the centre's person staff:9, met here for the first time.
  EXPECT_EQ(
      rows("SELECT username, active, external_id FROM users WHERE id = ?1", {call["user_id"].get<std::int64_t>()}),
      Json::parse(R"j([{"username":"staff-9","active":false,"external_id":"staff:9"}])j"));
  // The review becomes the call's own ai object, with source and graded_from added to say where
  // the grading came from.
  EXPECT_EQ(call["ai"]["summary"], "Warm, asked about the trial.");
  EXPECT_EQ(call["ai"]["source"], "centre");
  EXPECT_EQ(call["ai"]["graded_from"], "recording");
  // Of the whole record only these three fields are kept in the server copy. The transcript text
  // is thus stored twice, here and in server_transcript, which matters when a pending change
  // protects the column.
  EXPECT_EQ(server_copy("calls", call["id"].get<std::int64_t>()),
            (Json{{"recording_id", 55}, {"transcript_text", "Salom..."}, {"server_review", kReview}}));
  EXPECT_EQ(rows("SELECT title FROM events WHERE kind = 'call.finished'"),
            Json::parse(R"j([{"title":"LumoAI graded the recording"}])j"));

  // A later version without a review, transcript text or lists rewrites every column.
  const Json later = Json::parse(R"j({"lead":77,"steps_done":"two","transcript":[{"a":1}],"duration_sec":999999})j");
  // Bad values are softened, not refused. "two" is not a list, so steps_done becomes empty; the
  // transcript is a list and is stored although its entry has no who or text; 999999 seconds is
  // cut to 24 * 3600 = 86400.
  ASSERT_EQ(apply("call", "call-9", later), DeskApply::applied);
  // A JSON null stored as text and a real SQL NULL would both read back as null, so the query asks
  // the database itself whether ai_json is NULL.
  EXPECT_EQ(rows("SELECT user_id, ai_json IS NULL AS no_review, server_transcript, steps_done_json, transcript_json, "
                 "duration_sec, script_id FROM calls WHERE external_id = 'call-9'"),
            Json::array({{{"user_id", call["user_id"]},  // kept: the record names nobody
                          {"no_review", 1},
                          {"server_transcript", nullptr},
                          {"steps_done", Json::array()},
                          {"transcript", Json::parse(R"j([{"a":1}])j")},
                          {"duration_sec", 86400},  // a call lasts a day at most
                          {"script_id", nullptr}}}));
  // The second record found the first by its key and updated it; a second row would mean the
  // external_id had not been matched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 1);
}

// "waits" means the record is well formed but names something this desk does not have yet. It must
// leave no trace, since the same record is expected to be applied again later.
TEST_F(DeskApplyTest, RecordsWaitForWhatTheyReferTo) {
  // Only a new call needs a user. This stored one already has user 1, so the case with the
  // unusable "staff:" can still be applied.
  add_call(1, "call-known");
  run(R"sql(INSERT INTO automations (id, name, created_at, external_id) VALUES (3, 'Welcome', 'x', 'auto-1'))sql");
  struct Case {
    const char* name;
    const char* kind;
    const char* key;
    Json data;
    DeskApply expect;
  };
  // The lead must be a JSON number: "77" as text waits even though lead 77 is here. A user needs a
  // kind, a colon and a number, so "staff1" and "staff:x1" name nobody. For lead_extra the
  // record's own key is the lead's centre id.
  const Case cases[] = {
      {"call of a lead not here", "call", "c1", {{"lead", 78}, {"user", "staff:1"}}, DeskApply::waits},
      {"call with a lead as text", "call", "c1", {{"lead", "77"}, {"user", "staff:1"}}, DeskApply::waits},
      {"new call without a user", "call", "c1", {{"lead", 77}}, DeskApply::waits},
      {"new call, user without a colon", "call", "c1", {{"lead", 77}, {"user", "staff1"}}, DeskApply::waits},
      {"new call, user without a number", "call", "c1", {{"lead", 77}, {"user", "staff:x1"}}, DeskApply::waits},
      {"known call keeps its user", "call", "call-known", {{"lead", 77}, {"user", "staff:"}}, DeskApply::applied},
      {"run of an unknown automation",
       "automation_run",
       "r1",
       {{"automation", "auto-9"}, {"lead", 77}},
       DeskApply::waits},
      {"run of a lead not here", "automation_run", "r1", {{"automation", "auto-1"}, {"lead", 78}}, DeskApply::waits},
      {"lead extra of a lead not here", "lead_extra", "78", {{"school", "No. 5"}}, DeskApply::waits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.kind, c.key, c.data), c.expect);
  }
  // No waiting call left a row under "c1", and the known call kept user 1 although its record
  // named nobody usable.
  EXPECT_EQ(rows("SELECT id, user_id FROM calls"), Json::parse(R"j([{"id":1,"user_id":1}])j"));
  // One run knew its lead but not its automation, the other the reverse; either gap alone is
  // enough to hold the run back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM automation_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);  // no user made for a text that names nobody
}

// Two records in a row meet a call with unsent local changes. Its columns stay as the desk has
// them, the server copy gathers what the centre sends, and a centre review is the one thing let
// through to the row.
TEST_F(DeskApplyTest, ACallChangedHereKeepsItsColumnsAndTakesOnlyTheCentreReview) {
  add_call(1, "call-1");
  pending("calls", 1);
  // An earlier copy that neither record repeats. It shows that the new fields are merged into the
  // copy instead of replacing it.
  run("INSERT INTO sync_meta (tbl, row_id, server_json) VALUES ('calls', 1, '{\"recording_id\":40}')");
  const Json without_review = {{"lead", 77}, {"notes", "Centre notes"}, {"transcript_text", "New transcript"}};
  ASSERT_EQ(apply("call", "call-1", without_review), DeskApply::applied);
  // The new transcript text does not reach server_transcript while the local change waits, and
  // with no review in the record ai_json stays NULL.
  EXPECT_EQ(rows("SELECT notes, server_transcript, ai_json FROM calls"),
            Json::parse(R"j([{"notes":"Local notes","server_transcript":"Old transcript","ai":null}])j"));
  // recording_id 40 survives because the record does not mention it; the transcript text is added
  // beside it.
  EXPECT_EQ(server_copy("calls", 1), (Json{{"recording_id", 40}, {"transcript_text", "New transcript"}}));

  // An explicit null is sent for recording_id this time. It must count as nothing said, not as an
  // order to erase the stored 40.
  const Json with_review = {
      {"lead", 77}, {"notes", "Centre notes"}, {"recording_id", nullptr}, {"server_review", kReview}};
  ASSERT_EQ(apply("call", "call-1", with_review), DeskApply::applied);
  const Json call = rows("SELECT notes, server_transcript, ai_json FROM calls").at(0);
  EXPECT_EQ(call["notes"], "Local notes");
  EXPECT_EQ(call["server_transcript"], "Old transcript");  // no transcript text in this record
  // The review is written although the row is pending: the merged ai column is taken from the
  // centre while the notes beside it remain local.
  EXPECT_EQ(call["ai"]["next_step"], "Book the Saturday trial.");
  EXPECT_EQ(server_copy("calls", 1),
            (Json{{"recording_id", 40}, {"transcript_text", "New transcript"}, {"server_review", kReview}}));
  // Merging a review into a pending call does not raise the flag, unlike a call whose columns are
  // written in full.
  EXPECT_FALSE(changes.calls_changed);
}

// Both rows have unsent local changes; the deletion removes its row all the same, while the
// ordinary update leaves its row alone.
TEST_F(DeskApplyTest, DeletionsWinAndPendingChangesKeepTheLocalRow) {
  run("INSERT INTO scripts (id, name, updated_at, external_id) VALUES (4, 'Mine', 'x', 'cv-script-1')");
  run("INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES "
      "(6, 'Local', 'sms', 'Local body', 'x', 'cv-template-1')");
  pending("scripts", 4);
  pending("templates", 6);
  EXPECT_EQ(apply("script", "cv-script-1", nullptr, true), DeskApply::applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 0);
  // Deleting something the desk never had counts as done. Answering waits would hold back a record
  // that has nothing to wait for.
  EXPECT_EQ(apply("script", "never-here", nullptr, true), DeskApply::applied);
  // As a new call this record would wait, since it names no user. The deletion is settled before
  // any reference is looked up.
  EXPECT_EQ(apply("call", "call-gone", {{"lead", 77}}, true), DeskApply::applied);

  // The answer is applied, not waits, although no column changes: the record has been dealt with
  // and the local version is the one that stands.
  EXPECT_EQ(apply("template", "cv-template-1", {{"name", "Centre"}, {"channel", "app"}, {"body", "Centre body"}}),
            DeskApply::applied);
  EXPECT_EQ(rows("SELECT name, body FROM templates"), Json::parse(R"j([{"name":"Local","body":"Local body"}])j"));
}

// The centre knows templates by key and the desk by local id, so each action's template_key is
// replaced by a template_id when the automation is stored.
TEST_F(DeskApplyTest, AutomationActionsNameThisDesksTemplates) {
  run("INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES "
      "(6, 'Trial', 'sms', 'Hi', 'x', 'cv-template-1')");
  // One action for each outcome: a known key becomes template_id 6, an unknown key and the number
  // 7 both become null, and an action without a key gains no template_id. The other fields, such
  // as delay_minutes, pass through unchanged.
  const Json actions = Json::parse(R"j([
    {"type":"send_sms","template_key":"cv-template-1","delay_minutes":5},
    {"type":"send_sms","template_key":"unknown"},
    {"type":"send_app","template_key":7},
    {"type":"create_task","title":"Call back"}])j");
  ASSERT_EQ(apply("automation", "a-1", {{"name", "Welcome"}, {"enabled", true}, {"actions", actions}}),
            DeskApply::applied);
  EXPECT_EQ(rows("SELECT enabled, actions_json FROM automations"), Json::parse(R"j([{"enabled":true,"actions":[
    {"type":"send_sms","template_id":6,"delay_minutes":5},
    {"type":"send_sms","template_id":null},
    {"type":"send_app","template_id":null},
    {"type":"create_task","title":"Call back"}]}])j"));
}

// Author and template are treated differently when unknown: a missing author is created from the
// reference, a missing template is left null. Neither makes the campaign wait.
TEST_F(DeskApplyTest, ACampaignMeetsItsAuthorAndTemplate) {
  run("INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES "
      "(6, 'Trial', 'sms', 'Hi', 'x', 'cv-template-1')");
  // Nobody here is manager:12, so a user named "Manager 12" is made from the reference alone.
  ASSERT_EQ(apply("campaign", "camp-1",
                  {{"name", "Spring"},
                   {"channel", "sms"},
                   {"created_by", "manager:12"},
                   {"template", "cv-template-1"},
                   {"status", "sent"},
                   {"stats", {{"sent", 10}}}}),
            DeskApply::applied);
  ASSERT_EQ(apply("campaign", "camp-2", {{"name", "Autumn"}, {"channel", "sms"}, {"template", "nowhere"}}),
            DeskApply::applied);
  // The LEFT JOIN keeps camp-2 in the result although it has no author; an inner join would drop
  // it and hide its null template.
  EXPECT_EQ(rows("SELECT c.external_id, c.template_id, c.status, c.stats_json, u.full_name, u.external_id AS who "
                 "FROM campaigns c LEFT JOIN users u ON u.id = c.created_by ORDER BY c.id"),
            Json::parse(R"j([
    {"external_id":"camp-1","template_id":6,"status":"sent","stats":{"sent":10},"full_name":"Manager 12",
     "who":"manager:12"},
    {"external_id":"camp-2","template_id":null,"status":"draft","stats":null,"full_name":null,"who":null}])j"));
}

TEST_F(DeskApplyTest, LeadExtrasAndSettingsReachTheLeadAndTheCatalog) {
  // The record's key "77" is the lead's centre id, so the values must land on local lead 5.
  EXPECT_EQ(apply("lead_extra", "77", {{"school", "School No. 5"}, {"student_age", 14}}), DeskApply::applied);
  EXPECT_EQ(rows("SELECT school, student_age FROM leads"),
            Json::parse(R"j([{"school":"School No. 5","student_age":14}])j"));
  // The copy is kept under "extra", apart from the lead's other centre fields. It is the base for
  // the next merge: a column that still equals it has not been changed on this desk.
  EXPECT_EQ(server_copy("leads", 5), (Json{{"extra", {{"school", "School No. 5"}, {"student_age", 14}}}}));
  // Holds the local id 5, not the centre's 77.
  EXPECT_EQ(changes.rescore, std::vector<std::int64_t>{5});
  EXPECT_TRUE(changes.leads_changed);

  // With the lead's own change of the age waiting, the age stays the desk's
  // and the school the desk never touched follows the centre; the copy is
  // the centre's whole.
  changes = {};
  // The copy says 14 and the desk now says 15, so the age counts as changed here, while the school
  // still equals the copy.
  run("UPDATE leads SET student_age = 15");
  pending("leads", 5);
  EXPECT_EQ(apply("lead_extra", "77", {{"school", "Lyceum"}, {"student_age", 14}}), DeskApply::applied);
  EXPECT_EQ(rows("SELECT school, student_age FROM leads"), Json::parse(R"j([{"school":"Lyceum","student_age":15}])j"));
  EXPECT_EQ(server_copy("leads", 5), (Json{{"extra", {{"school", "Lyceum"}, {"student_age", 14}}}}));

  // Goals are keyed by the person's centre reference, so "staff:1" must reach local user 1.
  EXPECT_EQ(apply("setting", "goals", {{"staff:1", {{"daily_call_goal", 45}}}}), DeskApply::applied);
  EXPECT_EQ(rows("SELECT daily_call_goal FROM users"), Json::parse(R"j([{"daily_call_goal":45}])j"));
  EXPECT_TRUE(changes.settings_changed);
}

// All four records are answered as applied so that none is kept for another try, yet none may
// write anything.
TEST_F(DeskApplyTest, DeletedSettingsDeletedExtrasAndUnknownKindsChangeNothing) {
  struct Case {
    const char* kind;
    const char* key;
    bool deleted;
  };
  const Case cases[] = {
      {"setting", "goals", true}, {"lead_extra", "77", true}, {"invoice", "inv-1", false}, {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The same data carries a goal for a real user and a school, so a deleted setting or extra
    // that was applied by mistake would show in the final query.
    EXPECT_EQ(apply(c.kind, c.key, {{"staff:1", {{"daily_call_goal", 1}}}, {"school", "X"}}, c.deleted),
              DeskApply::applied);
  }
  EXPECT_TRUE(changes.empty());
  // One user and one lead make the cross join a single row. The goal is still the 30 the user was
  // created with, not the 1 in the record.
  EXPECT_EQ(rows("SELECT u.daily_call_goal, l.school FROM users u, leads l"),
            Json::parse(R"j([{"daily_call_goal":30,"school":null}])j"));
}

// The script has no name, which the table does not accept. That must surface as an error, distinct
// from waits, because no later record could make this one fit.
TEST_F(DeskApplyTest, ARowTheTableRefusesIsAnError) {
  // Called directly, since the apply helper would fail the test on the very error wanted here.
  EXPECT_NE(test::error_of(crm_sync::apply_desk_record(
                *conn, Json{{"kind", "script"}, {"key", "s"}, {"data", {{"purpose", "first_call"}}}}, changes)),
            "(no error)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 0);
}

}  // namespace
