// The reads of the library, the assistant, the team, the catalog, the
// notices and the recordings, answered through the bridge from a workspace
// filled to the bounds of what can be stored, with texts of control
// characters (each written as six bytes, \u0001): each answer is given, and in
// no more than db::kMostAnswerBytes.
#include <gtest/gtest.h>

#include <iostream>

#include "db/rows.hpp"
#include "lib/bridge.hpp"
#include "lib/router.hpp"
#include "support/bridge_answer.hpp"
#include "support/control_texts.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

constexpr const char* kToken = "more-bounds-token";

// `C(n)` in the rows below: a text of n control characters.
const auto with_texts = test::with_control_texts;

// Each kind at its count bound, each text at its member's bound: names 300,
// subjects 500, descriptions 2,000, bodies, questions and notes 20,000; 500
// active users; 50 scripts whose steps and objections each fill the 100,000
// bytes a script's lines are stored in; the templates (49 of the longest) and
// the automations (28 of 50 steps) as far as what they hold together is kept
// (see TheListsEditedWholeRefuseASavePastWhatTheyHold); 300 courses, 100
// sources, 50 stages; a message's text is what its events and notices repeat;
// a conversation of 400 questions and answers and 100 conversations listed;
// 500 recordings whose transcripts hold what a call keeps (500 lines of 2,000
// characters).
constexpr const char* kFullDesk = R"sql(
  CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500)
    SELECT i FROM k;
  INSERT INTO users (id, username, password_hash, full_name, role, title, phone, email, created_at)
    SELECT i, 'u' || i || C(290), 'x', C(300), CASE WHEN i = 1 THEN 'admin' ELSE 'agent' END, C(300), C(40),
           C(254), '2026-01-01T00:00:00Z' FROM n;
  INSERT INTO stages (id, key, name, position, kind, color)
    SELECT i, 'stage' || i, C(300), i, CASE WHEN i = 50 THEN 'won' ELSE 'open' END, C(300) FROM n WHERE i <= 50;
  INSERT INTO sources (key, name, kind) SELECT 'source' || i, C(300), 'web' FROM n WHERE i <= 100;
  INSERT INTO courses (name, category, level) SELECT C(300), C(300), C(300) FROM n WHERE i <= 300;
  INSERT INTO templates (name, channel, category, subject, body, updated_at)
    SELECT C(300), 'email', C(300), C(500), C(20000), '2026-01-01T00:00:00Z' FROM n WHERE i <= 49;
  CREATE TEMP TABLE step AS SELECT json_object('title', C(300), 'say', C(1300)) AS item,
                                   json_object('trigger', C(300), 'reply', C(1300)) AS objection;
  INSERT INTO scripts (name, description, steps_json, objections_json, updated_at)
    SELECT C(300), C(2000), (SELECT json_group_array(json(item)) FROM n, step WHERE i <= 10),
           (SELECT json_group_array(json(objection)) FROM n, step WHERE i <= 10), '2026-01-01T00:00:00Z'
      FROM n WHERE i <= 50;
  CREATE TEMP TABLE action AS
    SELECT json_object('type', 'create_task', 'title', C(500), 'note', C(180), 'due_in_hours', 24) AS step;
  INSERT INTO automations (name, description, trigger_json, actions_json, created_at)
    SELECT C(300), C(2000), json_object('event', 'lead.created', 'value', C(150)),
           (SELECT json_group_array(json(step)) FROM n, action WHERE i <= 50), '2026-01-01T00:00:00Z'
      FROM n WHERE i <= 28;
  INSERT INTO leads (id, full_name, phone, stage_id, owner_id, note, created_at, updated_at, stage_changed_at)
    SELECT i, C(300), C(40), 1, 1, C(20000), '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'
      FROM n WHERE i <= 40;
  INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at)
    SELECT 1 + i % 28, 1 + i % 40, 'done', (SELECT json_group_array(json(step)) FROM n, action WHERE i <= 50),
           '2026-12-02T00:00:00Z' FROM n;
  INSERT INTO events (kind, title, body, lead_id, user_id, notify, data_json, at)
    SELECT 'message.received', C(320), C(20000), 1, 1, 1, '{"message_id":1}', '2026-12-02T00:00:00Z' FROM n;
  INSERT INTO notices (user_id, kind, title, body, lead_id, created_at)
    SELECT 1, 'message.received', C(320), C(20000), 1, '2026-12-02T00:00:00Z' FROM n;
  INSERT INTO ai_conversations (id, user_id, title, created_at, updated_at)
    SELECT i, 1, C(300), '2026-12-02T00:00:00Z', '2026-12-02T00:00:00Z' FROM n WHERE i <= 100;
  INSERT INTO ai_messages (conversation_id, role, content, created_at)
    SELECT CASE WHEN i <= 100 THEN i ELSE 1 END, CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END, C(20000),
           '2026-12-02T00:00:00Z' FROM n WHERE i <= 400;
  INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, outcome) VALUES
    (1, 1, 1, '2026-12-02T10:00:00Z', '2026-12-02T10:05:00Z', 'interested');
  CREATE TEMP TABLE said AS SELECT group_concat(C(2000), char(10)) AS transcript FROM n;
  INSERT INTO recordings (call_id, status, transcript, created_at, updated_at)
    SELECT 1, 'done', (SELECT transcript FROM said), '2026-12-02T10:06:00Z', '2026-12-02T10:06:00Z' FROM n;
  INSERT INTO tasks (lead_id, assignee_id, title, due_at, note, created_at)
    SELECT i, 1, C(500), '2026-12-01T00:00:00Z', C(20000), '2026-12-01T00:00:00Z' FROM n WHERE i <= 40;
)sql";

TEST(AnswerBytesMore, EveryReadAtItsBoundsIsAnsweredWithinTheBound) {
  struct Case {
    const char* op;
    Json args;
  };
  const Case cases[] = {
      {"automations.list", Json::object()},  {"automations.runs", {{"limit", 500}}},
      {"templates.list", Json::object()},    {"scripts.list", Json::object()},
      {"scripts.get", {{"id", 1}}},          {"scripts.for_lead", {{"lead_id", 1}}},
      {"notices.list", Json::object()},      {"users.list", Json::object()},
      {"recordings.list", {{"limit", 500}}}, {"recordings.list", {{"call_id", 1}, {"limit", 5}}},
      {"ai.conversations", Json::object()},  {"ai.conversation", {{"id", 1}}},
      {"ai.team", {{"days", 30}}},           {"ai.agent", {{"user_id", 1}, {"days", 30}}},
      {"ai.insights", Json::object()},       {"ai.lead", {{"lead_id", 1}}},
      {"calls.queue", Json::object()},       {"events.since", {{"seq", 0}}},
      {"reports.today", Json::object()},     {"reports.overview", {{"days", 30}}},
      {"settings.get", Json::object()},      {"catalog.get", Json::object()},
      {"auth.me", Json::object()},           {"auth.accounts", Json::object()},
      {"leads.tags", Json::object()},        {"leads.duplicates", {{"phone", "1"}}},
      {"messages.stats", Json::object()},    {"workspace.status", Json::object()},
      {"centre.status", Json::object()},
  };
  const auto app = test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const std::string answer = test::bridge_answer(app, kToken, c.op, c.args);
    std::cout << c.op << " " << c.args.dump() << ": " << answer.size() << " bytes" << std::endl;
    EXPECT_TRUE(answer.starts_with(R"({"data":)")) << answer.substr(0, 300);
    EXPECT_LE(answer.size(), db::kMostAnswerBytes);
  }
}

// The operations the bridge lets answer while unread answers fill their
// budget answer small even at the bounds, their texts six bytes a character:
// a page of events, the notices, the person, signing in and out.
TEST(AnswerBytesMore, TheOperationsCalledSmallAnswerSmallAtTheBounds) {
  const auto app = test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}});
  std::vector<std::string> small;
  for (const std::string& op : lib::every_operation())
    if (lib::answers_small(op)) small.push_back(op);
  std::ranges::stable_partition(small, [](const std::string& op) { return op != "auth.logout"; });  // its token last
  EXPECT_GE(small.size(), 5u);
  for (const std::string& op : small) {
    SCOPED_TRACE(op);
    const Json args = op == "events.since" ? Json{{"seq", 0}} : Json::object();
    const std::string answer = test::bridge_answer(app, kToken, op.c_str(), args);
    std::cout << op << ": " << answer.size() << " bytes" << std::endl;
    EXPECT_LE(answer.size(), lib::kMostSmallAnswerBytes);
  }
}

Json answer_data(const std::shared_ptr<db::App>& app, const char* op, const Json& args) {
  const Json answer = Json::parse(test::bridge_answer(app, kToken, op, args));
  EXPECT_EQ(answer.value("ok", Json()), Json(true)) << answer.dump().substr(0, 300);
  return answer.value("data", Json());
}

// A list whose texts the interface only shows keeps every line and row and
// cuts their texts; the record's own read gives them whole.
TEST(AnswerBytesMore, AListCutsTheTextsItOnlyShowsAndTheRecordGivesThemWhole) {
  struct Case {
    const char* op;
    Json args;
    const char* text;
    std::size_t chars;
    bool cut;
  };
  const Case cases[] = {
      {"scripts.list", Json::object(), "/0/steps/9/say", 200, true},
      {"scripts.list", Json::object(), "/0/objections/0/trigger", 200, true},
      {"scripts.get", {{"id", 1}}, "/steps/9/say", 1300, false},
      {"events.since", {{"seq", 0}}, "/events/99/body", 500, true},
      {"events.since", {{"seq", 0}}, "/events/99/title", 320, false},
      {"notices.list", Json::object(), "/49/body", 500, true},
  };
  const auto app = test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.text);
    const Json data = answer_data(app, c.op, c.args);
    const Json::json_pointer text(c.text);
    ASSERT_TRUE(data.contains(text));
    EXPECT_EQ(data[text], std::string(c.chars, '\x01') + (c.cut ? "…" : ""));
  }
  const Json listed = answer_data(app, "scripts.list", Json::object());
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["steps"].size(), 10u);
  EXPECT_EQ(listed[0]["objections"].size(), 10u);
}

// A read the interface shows whole gives the newest rows that fit one
// answer, in its own order, and always the newest one.
TEST(AnswerBytesMore, AWholeReadGivesTheNewestRowsThatFit) {
  const auto app = test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}});
  // Conversation 1 holds messages 1 and 101 to 400, each written in 120,002
  // bytes: the newest 52 fit in 6 MiB.
  const Json messages = answer_data(app, "ai.conversation", {{"id", 1}})["messages"];
  ASSERT_EQ(messages.size(), 52u);
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]["id"], 349 + i);
  // Each recording's transcript alone is written in some 6 MB.
  for (const Json& args : {Json{{"limit", 500}}, Json{{"call_id", 1}, {"limit", 5}}}) {
    SCOPED_TRACE(args.dump());
    const Json recordings = answer_data(app, "recordings.list", args);
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0]["id"], 500);
  }
}

// The templates and the automations are edited from their lists, which
// therefore cannot cut their texts: a save that would make what a kind holds
// together larger than its list can send is refused and writes nothing, and
// a short one still finds room beside the rest.
TEST(AnswerBytesMore, TheListsEditedWholeRefuseASavePastWhatTheyHold) {
  const std::string control(20'000, '\x01');
  const Json long_step = {{"type", "create_task"},
                          {"title", control.substr(0, 500)},
                          {"note", control.substr(0, 180)},
                          {"due_in_hours", 24}};
  struct Case {
    const char* save;
    Json longest;
    Json shortest;
    const char* count;
    const char* refusal;
  };
  const Case cases[] = {
      {"templates.save",
       {{"template", {{"name", control.substr(0, 300)}, {"channel", "email"}, {"body", control}}}},
       {{"template", {{"name", "Short"}, {"channel", "sms"}, {"body", "See you at the trial lesson."}}}},
       "SELECT COUNT(*) FROM templates",
       "invalid: The templates together are too long to keep. Shorten or delete one that is no longer needed "
       "first."},
      {"automations.save",
       {{"automation",
         {{"name", control.substr(0, 300)},
          {"description", control.substr(0, 2000)},
          {"enabled", false},
          {"actions", Json::array({long_step, long_step, long_step, long_step, long_step, long_step, long_step,
                                   long_step, long_step, long_step, long_step, long_step, long_step, long_step,
                                   long_step, long_step, long_step, long_step, long_step, long_step})}}}},
       {{"automation", {{"name", "Short"}, {"enabled", false}}}},
       "SELECT COUNT(*) FROM automations",
       "invalid: The automations together are too long to keep. Shorten or delete one that is no longer needed "
       "first."},
  };
  const auto app = test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}});
  const auto count = [&](const char* sql) {
    auto conn = app->db.lock();
    return test::must(db::query_i64(**conn, sql));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    const std::int64_t kept = count(c.count);
    EXPECT_EQ(test::bridge_answer(app, kToken, c.save, c.longest),
              db::to_json_text(Json{{"ok", false}, {"error", c.refusal}}));
    EXPECT_EQ(count(c.count), kept);
    EXPECT_TRUE(test::bridge_answer(app, kToken, c.save, c.shortest).starts_with(R"({"data":)"));
    EXPECT_EQ(count(c.count), kept + 1);
  }
}

// A patch merges into what is kept: patches of new members grow a setting
// until one would pass what a setting holds, which is refused whole.
TEST(AnswerBytesMore, ASettingGrowsOnlyAsFarAsASettingHolds) {
  const auto app = test::signed_in_desk(R"sql(
    INSERT INTO users (id, username, password_hash, full_name, role, created_at)
      VALUES (1, 'boss', 'x', 'Boss', 'admin', '2026-01-01T00:00:00Z');)sql",
                                        {{kToken, 1}});
  const auto patch = [&](const std::string& member, char letter) {
    const Json hours = {{member, std::string(20'000, letter)}};
    return test::bridge_answer(app, kToken, "settings.set", {{"patch", {{"working_hours", hours}}}});
  };
  for (const char* member : {"a", "b", "c"}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(patch(member, 'x').starts_with(R"({"data":)"));
  }
  const char* refused =
      R"({"error":"invalid: `working_hours` would be too large to keep; it holds at most 64 KiB.","ok":false})";
  EXPECT_EQ(patch("d", 'x'), refused);
  EXPECT_EQ(patch("a", '\x01'), refused);  // the same member, written in six times the bytes
  const Json hours = answer_data(app, "settings.get", Json::object())["working_hours"];
  EXPECT_FALSE(hours.contains("d"));
  EXPECT_EQ(hours["a"], std::string(20'000, 'x'));
}

}  // namespace
