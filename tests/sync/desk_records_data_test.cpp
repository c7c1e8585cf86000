// What a desk record carries for each kind of row, and how other rows are
// named in it: leads by their centre number, people by kind:id, scripts,
// templates and automations by their record keys.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sending.hpp"

namespace {

using db::Json;
using test::must;

// Inserts rows by SQL into a fresh workspace and compares the JSON record built from each with the
// one expected, without asking a centre. A row takes one path: it is inserted, read back whole by
// table and local id, then handed with its kind to the record builder. The builder answers a
// record, or nullopt while the row has to wait. Local ids mean nothing outside this database, so
// the tests look above all at how they turn into centre numbers, kind:id names and record keys.
struct DeskData : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace();

  void sql(std::string_view text, db::Params params = {}) { must(db::execute_sql(*conn, text, params)); }
  // Returns the local id, not the centre's number. Passing nullopt stores NULL, which stands for a
  // lead that has no centre number yet.
  std::int64_t lead(std::optional<std::string> external_id) {
    sql("INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at, external_id) "
        "VALUES ('Malika', 1, 'x', 'x', 'x', ?1)",
        {external_id ? db::SqlValue(*external_id) : db::SqlValue(nullptr)});
    return db::last_insert_id(*conn);
  }
  std::int64_t user(std::optional<std::string> external_id) {
    // Counts on across tests in the same process, so two users in one workspace never share a
    // username.
    static int serial = 0;
    sql("INSERT INTO users (username, password_hash, full_name, created_at, external_id) VALUES (?1, '', 'U', 'x', ?2)",
        {"user" + std::to_string(++serial), external_id ? db::SqlValue(*external_id) : db::SqlValue(nullptr)});
    return db::last_insert_id(*conn);
  }
  Json row(std::string_view table, std::int64_t id) { return must(crm_sync::read_desk_row(*conn, table, id)).value(); }
  // Nullopt means the row is not ready to be sent, which the tests tell apart from a failure:
  // must() takes the result before the optional is looked at.
  std::optional<Json> data(std::string_view kind, std::string_view table, std::int64_t id) {
    return must(crm_sync::desk_record_data(*conn, kind, row(table, id)));
  }
};

TEST_F(DeskData, ReadsWholeNumbersStrictly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expect;
  };
  // A sign and leading zeros are accepted, and "012" is decimal 12, not octal 10. Spaces,
  // fractions and a lone sign are not. Both ends of the 64-bit range pass, while
  // 9223372036854775808, one above the top, gives nullopt instead of wrapping round.
  const Case cases[] = {{"12", 12},
                        {"+12", 12},
                        {"012", 12},
                        {"-7", -7},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775808", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {" 12", std::nullopt},
                        {"12 ", std::nullopt},
                        {"1.0", std::nullopt},
                        {"abc", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crm_sync::parse_whole(c.text), c.expect);
  }
}

TEST_F(DeskData, NamesPeopleByTheirCentreIdentity) {
  struct Case {
    std::optional<std::string> external_id;
    std::optional<std::string> key;
  };
  // The number is written anew, so "staff:+12" and "staff:012" both become "staff:12" and one
  // person has one key. An empty kind is kept, as in ":5", but text without a colon or without a
  // number after it names nobody.
  const Case cases[] = {
      {"staff:12", "staff:12"}, {"staff:+12", "staff:12"},   {"staff:012", "staff:12"}, {":5", ":5"},
      {"12", std::nullopt},     {"staff:abc", std::nullopt}, {"", std::nullopt},        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.external_id.value_or("(null)"));
    EXPECT_EQ(must(crm_sync::principal_key(*conn, user(c.external_id))), c.key);
  }
  EXPECT_EQ(must(crm_sync::principal_ref(*conn, user("parent:-3"))), (Json{{"kind", "parent"}, {"id", -3}}));
  // A row with no user and a user id with no row both give no key, and neither is an error.
  EXPECT_EQ(must(crm_sync::principal_key(*conn, std::nullopt)), std::nullopt);
  EXPECT_EQ(must(crm_sync::principal_key(*conn, 999)), std::nullopt);
}

TEST_F(DeskData, RefusesTablesOutsideItsList) {
  EXPECT_EQ(test::error_of(crm_sync::external_id_of(*conn, "sessions", 1)),
            "error: The sync does not keep keys for that table.");
  // SQL cannot bind a table name as a parameter, so a name has to match the list before it becomes
  // part of a statement.
  EXPECT_FALSE(crm_sync::store_record_key(*conn, "leads; DROP TABLE leads", "k", 1).ok());
  EXPECT_EQ(must(crm_sync::lead_centre_id(*conn, lead("  7"))), std::nullopt);  // untrimmed text is not a number
}

TEST_F(DeskData, CallWaitsUntilItEndedAndItsLeadIsAtTheCentre) {
  const std::int64_t agent = user("staff:12");
  const std::int64_t known = lead("4021");
  const std::int64_t unknown = lead(std::nullopt);
  const std::int64_t not_number = lead("L-1");
  // The script has no record key at first, so the record can carry its name but only null as its
  // reference.
  sql("INSERT INTO scripts (name, updated_at, external_id) VALUES ('First call', 'x', NULL)");
  const std::int64_t script = db::last_insert_id(*conn);
  // Only the lead and the end time vary, so a call that waits does so for that one reason. Columns
  // left out, such as direction and notes, come from the table's defaults.
  const auto call = [&](std::int64_t lead_id, const char* ended_at) {
    sql("INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome, script_id, steps_total, "
        "ai_json) VALUES (?1, ?2, '2026-12-01T10:00:00Z', ?3, 125, 'interested', ?4, 3, '{\"score\":82}')",
        {lead_id, agent, ended_at ? db::SqlValue(std::string(ended_at)) : db::SqlValue(nullptr), script});
    return db::last_insert_id(*conn);
  };
  EXPECT_EQ(data("call", "calls", call(known, nullptr)), std::nullopt);
  EXPECT_EQ(data("call", "calls", call(unknown, "2026-12-01T10:02:05Z")), std::nullopt);
  EXPECT_EQ(data("call", "calls", call(not_number, "2026-12-01T10:02:05Z")), std::nullopt);

  // The lead's text "4021" goes out as a number, and the text in ai_json as an object.
  const Json expect = {{"lead", 4021},
                       {"user", "staff:12"},
                       {"direction", "out"},
                       {"started_at", "2026-12-01T10:00:00Z"},
                       {"ended_at", "2026-12-01T10:02:05Z"},
                       {"duration_sec", 125},
                       {"outcome", "interested"},
                       {"script", nullptr},
                       {"script_name", "First call"},
                       {"steps_done", Json::array()},
                       {"steps_total", 3},
                       {"notes", ""},
                       {"transcript", Json::array()},
                       {"ai", {{"score", 82}}}};
  EXPECT_EQ(data("call", "calls", call(known, "2026-12-01T10:02:05Z")), expect);

  sql("UPDATE scripts SET external_id = 'cv-script-1'");
  EXPECT_EQ((*data("call", "calls", call(known, "2026-12-01T10:02:05Z")))["script"], "cv-script-1");
}

TEST_F(DeskData, AutomationActionsNameTemplatesByKey) {
  // Template 5 has a record key and template 6 has none.
  sql("INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES (5, 'Hi', 'sms', 'b', 'x', "
      "'cv-template-2'), (6, 'Bye', 'sms', 'b', 'x', NULL)");
  sql(R"(INSERT INTO automations (name, trigger_json, actions_json, created_at) VALUES ('Welcome',
        '{"event":"lead.created"}',
        '[{"type":"send","template_id":5,"delay":1},{"type":"send","template_id":6},{"type":"wait","template_id":"5"},
          {"type":"task"},7]', '2026-12-01T10:00:00Z'))");
  const Json got = *data("automation", "automations", db::last_insert_id(*conn));
  // In the send actions the local template_id gives way to template_key: 5 becomes
  // "cv-template-2", and 6 becomes null because it has no key. The wait action's text "5", the
  // task and the bare 7 pass through unchanged, in their order.
  EXPECT_EQ(got["actions"], Json::parse(R"([{"type":"send","template_key":"cv-template-2","delay":1},
      {"type":"send","template_key":null},{"type":"wait","template_id":"5"},{"type":"task"},7])"));
  EXPECT_EQ(got["trigger"], (Json{{"event", "lead.created"}}));
  EXPECT_EQ(got["enabled"], true);
  // The count catches a field added or lost that the checks above do not name.
  EXPECT_EQ(got.size(), 8u);

  // Actions stored as an object instead of a list are sent as an empty list. The update inserts
  // nothing, so last_insert_id still names this automation.
  sql("UPDATE automations SET actions_json = '{}'");
  EXPECT_EQ((*data("automation", "automations", db::last_insert_id(*conn)))["actions"], Json::array());
}

TEST_F(DeskData, AutomationRunWaitsForItsLeadAndItsAutomation) {
  sql("INSERT INTO automations (id, name, created_at, external_id) VALUES (1, 'A', 'x', NULL), (2, 'B', 'x', "
      "'cv-automation-3')");
  const std::int64_t known = lead("77");
  const std::int64_t unknown = lead(std::nullopt);
  const auto run = [&](std::int64_t automation, std::int64_t lead_id) {
    sql("INSERT INTO automation_runs (automation_id, lead_id, status, started_at) VALUES (?1, ?2, 'done', 'T')",
        {automation, lead_id});
    return data("automation_run", "automation_runs", db::last_insert_id(*conn));
  };
  // Each of these two runs lacks one reference: automation 1 has no record key, then the lead has
  // no centre number. The third has both and goes.
  EXPECT_EQ(run(1, known), std::nullopt);
  EXPECT_EQ(run(2, unknown), std::nullopt);
  EXPECT_EQ(run(2, known), (Json{{"automation", "cv-automation-3"},
                                 {"lead", 77},
                                 {"status", "done"},
                                 {"steps", Json::array()},
                                 {"started_at", "T"}}));
}

TEST_F(DeskData, EveryOtherKindCarriesItsColumns) {
  const std::int64_t author = user("staff:4");
  sql("INSERT INTO scripts (id, name, active, steps_json, updated_at) VALUES (1, 'S', 0, '[\"Hello\"]', 'T')");
  EXPECT_EQ(data("script", "scripts", 1), Json::parse(R"({"name":"S","purpose":"first_call","description":"",
      "language":"en","active":false,"steps":["Hello"],"objections":[],"updated_at":"T"})"));
  sql("INSERT INTO templates (id, name, channel, body, updated_at) VALUES (1, 'T', 'email', 'B', 'U')");
  EXPECT_EQ(data("template", "templates", 1), Json::parse(R"({"name":"T","channel":"email","category":"other",
      "subject":null,"body":"B","language":"en","usage_count":0,"updated_at":"U"})"));
  // The campaign needs a template with a record key, since it is named by "tk" and not by its
  // local id 2.
  sql("INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES (2, 'K', 'sms', 'B', 'U', "
      "'tk')");
  sql("INSERT INTO campaigns (id, name, channel, template_id, created_by, created_at) VALUES (1, 'C', 'sms', 2, ?1, "
      "'T')",
      {author});
  // No recipients were inserted, so each count in stats is present as zero instead of being left
  // out.
  EXPECT_EQ(data("campaign", "campaigns", 1), Json::parse(R"({"name":"C","channel":"sms","subject":null,"body":"",
      "template":"tk","segment":{},"status":"draft","scheduled_at":null,"sent_at":null,"created_by":"staff:4",
      "created_at":"T","stats":{"recipients":0,"sent":0,"delivered":0,"read":0,"replied":0,"failed":0}})"));
}

}  // namespace
