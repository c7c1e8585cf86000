// Lead scores, briefs and drafts through the real executable and its HTTP bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include "db/clock.hpp"
#include "support/bridge_call.hpp"
#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;

// Rows get their ids in insertion order, and the tests lean on that: IELTS is course 1, sent as
// `course_id`, and Boss is user 1, whom "boss-token" signs in.
std::filesystem::path prepared_workspace() {
  return test::disk_workspace("crm-lead-intel-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES
      ('new', 'New', 0, 'open'), ('qualified', 'Qualified', 1, 'open'), ('lost', 'Lost', 2, 'lost');
    INSERT INTO courses (name, price) VALUES ('IELTS', 900000);
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z');)sql",
                              {{"boss-token", 1}});
}

// The workspace is a parameter so that the fixtures below can open other ones. The token stays
// "boss-token" for them all, even where the workspace has no such session.
struct LeadIntelBridge : test::RunningBridge {
  explicit LeadIntelBridge(std::filesystem::path workspace = prepared_workspace())
      : RunningBridge(std::move(workspace), "boss-token") {}

  // Reads the setting from the database beside the running program, not through the bridge. The
  // column `value_json` comes back parsed under the key "value". A missing row gives null; a
  // failed query gives null too, but also fails the test.
  Json setting(const std::string& key) {
    auto value = db::query_opt(*beside(), "SELECT value_json FROM settings WHERE key = ?1", {key});
    EXPECT_TRUE(value.ok());
    return value.ok() && value.value() ? (*value.value())["value"] : Json(nullptr);
  }
};

TEST_F(LeadIntelBridge, ANewLeadsBriefAndDraft) {
  const Json created = data(
      "leads.create",
      {{"lead",
        {{"full_name", "Aziza Karimova"}, {"phone", "90 123 45 67"}, {"student_name", "Amir"}, {"course_id", 1}}}});
  const std::int64_t id = created["lead"]["id"];
  // Compared as a whole below, so an added field, a second reason or a changed word fails the
  // test. The lead was created moments ago, hence "since today".
  const Json brief = {
      {"best_time", "Weekdays 18:00\u201320:00"},
      {"lead_id", id},
      {"next_best_action",
       {{"detail", "Call within five minutes: a lead called in the first five minutes enrols far more often."},
        {"kind", "call"},
        {"label", "Call Aziza"},
        {"template_id", nullptr}}},
      {"reasons", Json::array({Json{{"impact", 4}, {"label", "Asking about a higher-fee course"}}})},
      {"risk", "low"},
      {"score", 49},
      {"summary", "Aziza Karimova is asking about IELTS for Amir. In New since today; nobody has been in touch yet."},
      {"temperature", "warm"}};
  // The lead's own page and the separate call must give the same brief; a difference between the
  // two paths shows here.
  EXPECT_EQ(data("leads.get", {{"id", id}})["insight"], brief);
  EXPECT_EQ(data("ai.lead", {{"lead_id", id}}), brief);
  // An id sent as the string "1" is not converted to a number: it is answered as if it were
  // missing.
  EXPECT_EQ(post("ai.lead", {{"lead_id", "1"}}),
            Json::parse(R"({"error":"invalid: `lead_id` is required.","ok":false})"));

  // The draft takes the first word of each full name: "Aziza Karimova" is greeted as Aziza, and
  // "Boss Bossov", who is signed in, signs as Boss. An SMS has no subject, so that field is null.
  EXPECT_EQ(data("ai.draft", {{"lead_id", id}, {"channel", "sms"}}),
            (Json{{"body",
                   "Hello, Aziza. I wanted to check whether you have any questions about IELTS for Amir. We still "
                   "have places in the next group. The trial lesson is free and takes 45 minutes. Shall I hold a "
                   "place for you until Friday, or book the trial lesson first? Boss, Tavrin Academy"},
                  {"source", "local"},
                  {"subject", nullptr}}));
  EXPECT_EQ(setting("lumoai_draft_turn"), 1);
  // A null token sends the call without a sign-in. It must be refused before a draft is made, so
  // the stored turn, 1 after the first draft, is still 1 afterwards.
  EXPECT_EQ(post("ai.draft", {{"lead_id", id}}, nullptr),
            Json::parse(R"({"error":"unauthorized: Sign in to continue.","ok":false})"));
  EXPECT_EQ(setting("lumoai_draft_turn"), 1);
}

// The edit itself has to rescore the lead, since nothing between it and the list asks for a score.
// The workspace starts without leads, so the first item is this one.
TEST_F(LeadIntelBridge, TheListShowsTheStoredScoreAfterAnEdit) {
  const std::int64_t id = data("leads.create", {{"lead", {{"full_name", "Aziza"}}}})["lead"]["id"];
  data("leads.update", {{"id", id}, {"patch", {{"tags", {"VIP"}}, {"stage_key", "qualified"}}}});
  const Json item = data("leads.list", Json::object())["items"][0];
  EXPECT_EQ(item["score"], 60);
  EXPECT_EQ(item["temperature"], "warm");
}

// A lead that cannot be scored (its stage is gone) keeps the desk from neither
// opening nor scoring the others.
std::filesystem::path workspace_with_a_broken_lead() {
  // Broken is lead 1, the id the log line names, and its stage 99 has no row. Family is dated now,
  // so that its score does not depend on the day the test runs. Both start at 7, which shows
  // whether a score was written.
  return test::disk_workspace("crm-lead-intel-broken", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    INSERT INTO leads (full_name, stage_id, score, tags_json, created_at, updated_at, stage_changed_at) VALUES
      ('Broken', 99, 7, '[]', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Family', 1, 7, '["vip"]', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'),
       strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));)sql",
                              {});
}

struct BrokenLeadBridge : LeadIntelBridge {
  BrokenLeadBridge() : LeadIntelBridge(workspace_with_a_broken_lead()) {}
};

// Nothing waits here, so the pass over these two leads must be over by the time the fixture's
// program is ready. The workspace has no users, so the results are read from the database and the
// log.
TEST_F(BrokenLeadBridge, OpensAndScoresTheOthers) {
  auto conn = db::open_connection((folder / "crm.db").string());
  ASSERT_TRUE(conn.ok());
  const auto stored = db::query_json(*conn.value(), "SELECT full_name, score FROM leads ORDER BY id");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), Json::parse(R"([{"full_name":"Broken","score":7},{"full_name":"Family","score":50}])"));
  // The day is the centre's, not UTC's, and the two differ for some hours around midnight. The
  // first ten characters of 2026-12-01T00:00:00Z are the date, 2026-12-01.
  const std::string today = db::format_instant(db::now_seconds() + db::CENTRE_OFFSET_SECONDS).substr(0, 10);
  // The day is marked as scored although one lead failed.
  EXPECT_EQ(setting("lumoai_scored_on"), today);
  EXPECT_NE(process->err().find("[crm] rescore: lead 1: not_found: That record no longer exists."), std::string::npos)
      << process->err();
}

// A workspace made elsewhere whose daily pass is long: thousands of leads
// never scored (each at 7) and answered calls without a review.
std::filesystem::path workspace_with_a_long_daily_pass() {
  // The 600 calls belong to leads 20, 40 and so on up to 12000, so each has a lead that exists. A
  // score of 7 and an empty `ai_json` mark what the pass has not reached yet.
  return test::disk_workspace("crm-lead-intel-long-pass", R"sql(
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z');
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
    INSERT INTO leads (full_name, stage_id, score, created_at, updated_at, stage_changed_at)
      SELECT 'Lead ' || i, 1, 7, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
    INSERT INTO calls (lead_id, user_id, direction, started_at, outcome)
      SELECT i * 20, 1, 'out', '2026-12-02T09:00:00Z', 'interested' FROM n;)sql",
                              {{"boss-token", 1}});
}

TEST(LongDailyPass, RunsAfterTheDeskAnswersAndGoesOnAfterAKill) {
  const auto folder = workspace_with_a_long_daily_pass();
  // The setting is stored as JSON text, so the date is compared with its double quotes. The count
  // is 1 once the pass has marked today.
  const std::string scored_today = "SELECT COUNT(*) FROM settings WHERE key = 'lumoai_scored_on' AND value_json = '\"" +
                                   db::format_instant(db::now_seconds() + db::CENTRE_OFFSET_SECONDS).substr(0, 10) +
                                   "\"'";
  // Both runs open the same workspace through the environment, while each gets a temporary folder
  // of its own.
  const auto started = [&](const char* stem) {
    return std::make_unique<test::Process>(test::bridge_command(CRM_BINARY),
                                           std::vector<std::string>{"CORVANTIS_CRM_DIR=" + folder.string()},
                                           test::temp_folder(stem));
  };
  auto first = started("crm-long-pass-first");
  const int port = test::announced_port(*first, test::kGenerousDeadline);
  ASSERT_NE(port, 0) << first->err();
  httplib::Client client{"127.0.0.1", port};
  // Asked before any wait for the scores: the desk must answer without the pass having to be over.
  EXPECT_EQ(test::post_call(client, "auth.me", Json::object(), "boss-token")["ok"], true);
  // Killed once the pass has begun (or, on a quick machine, ended).
  ASSERT_TRUE(test::wait_until([&] {
    return test::count_in(folder, "SELECT COUNT(*) FROM calls WHERE ai_json IS NOT NULL") > 0 ||
           test::count_in(folder, scored_today) == 1;
  }));
  ::kill(first->pid(), SIGKILL);
  // SIGKILL lets the program finish nothing. It is waited for so that the second run does not open
  // the workspace beside it, and so that its error output is complete when copied.
  first->wait_exit(test::kGenerousDeadline);
  const std::string first_err = first->err();

  auto second = started("crm-long-pass-second");
  ASSERT_NE(test::announced_port(*second, test::kGenerousDeadline), 0) << second->err();
  // The mark must be written last: the two counts below are taken as soon as it appears, and would
  // find work left over if it came earlier.
  ASSERT_TRUE(test::wait_until([&] { return test::count_in(folder, scored_today) == 1; })) << second->err();
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM calls WHERE ai_json IS NULL"), 0);
  EXPECT_EQ(test::count_in(folder, "SELECT COUNT(*) FROM leads WHERE score = 7"), 0);
  const std::string ran_after = "[crm] the daily scoring pass ran after opening";
  // Either run may have finished the pass: the second as a rule, the first if it was done before
  // the kill. So the line is looked for in both outputs.
  EXPECT_TRUE(first_err.find(ran_after) != std::string::npos || second->err().find(ran_after) != std::string::npos)
      << "the pass ran beside a desk that answered\n"
      << first_err << second->err();
}

// A new workspace, which becomes the sample centre.
struct SampleBridge : LeadIntelBridge {
  // An empty folder has no session for "boss-token", so the calls below pass either no token or
  // the one the login returns.
  SampleBridge() : LeadIntelBridge(test::temp_folder("crm-lead-intel-sample")) {}
};

TEST_F(SampleBridge, TheSampleIsScoredByTheRulesOnReset) {
  const Json started = post("workspace.start_sample", Json::object(), nullptr);
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string admin = data("auth.login", {{"username", "bekzod"}, {"password", "plumwheel"}}, nullptr)["token"];
  auto conn = db::open_connection((folder / "crm.db").string());
  ASSERT_TRUE(conn.ok());
  // Without this, a mark left from before the reset would satisfy the check below even if the
  // reset scored nothing.
  ASSERT_TRUE(db::execute_batch(*conn.value(), "DELETE FROM settings WHERE key = 'lumoai_scored_on'").ok());
  EXPECT_EQ(data("demo.reset", Json::object(), admin), nullptr);
  const std::string today = db::format_instant(db::now_seconds() + db::CENTRE_OFFSET_SECONDS).substr(0, 10);
  EXPECT_EQ(setting("lumoai_scored_on"), today);
  // DISTINCT folds all the won leads into one row if they agree, so a single lead with another
  // score adds a row and fails the comparison. Leads not to be contacted are left out.
  const auto won = db::query_json(*conn.value(),
                                  "SELECT DISTINCT l.score, l.temperature FROM leads l JOIN stages s ON s.id = "
                                  "l.stage_id WHERE s.kind = 'won' AND l.do_not_contact = 0");
  ASSERT_TRUE(won.ok());
  EXPECT_EQ(won.value(), Json::parse(R"([{"score":100,"temperature":"hot"}])"));
  // Every stored score is the one the rules give today, as the brief reads it afresh.
  const auto stored = db::query_json(*conn.value(), "SELECT id, score, temperature FROM leads WHERE id % 9 = 0");
  ASSERT_TRUE(stored.ok());
  // Every ninth id is enough of a sample, but an empty result would let the loop below pass
  // without checking anything.
  ASSERT_GT(stored.value().size(), 30u);
  for (const Json& lead : stored.value()) {
    SCOPED_TRACE(lead.dump());
    const Json brief = data("ai.lead", {{"lead_id", lead["id"]}}, admin);
    EXPECT_EQ(brief["score"], lead["score"]);
    EXPECT_EQ(brief["temperature"], lead["temperature"]);
  }
}

}  // namespace
