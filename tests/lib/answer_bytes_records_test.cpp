// Reads of one record whose every field is at its bound, in control
// characters (six bytes each as sent), answered through the bridge: a call
// keeping both what was said at the desk (500 lines of 2,000 characters) and
// the centre's text transcript of the same length, its lead's record with
// three such calls, a campaign: each is given, within db::kMostAnswerBytes.
#include <gtest/gtest.h>

#include <iostream>

#include "db/rows.hpp"
#include "db/said_lines.hpp"
#include "lib/bridge.hpp"
#include "support/bridge_answer.hpp"
#include "support/control_texts.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

constexpr const char* kToken = "record-bounds-token";

constexpr const char* kFullRecords = R"sql(
  CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500)
    SELECT i FROM k;
  INSERT INTO users (id, username, password_hash, full_name, role, title, phone, email, created_at)
    VALUES (1, 'boss', 'x', C(300), 'admin', C(300), C(40), C(254), '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', C(300), 0, 'open');
  INSERT INTO scripts (id, name, description, updated_at) VALUES (1, C(300), C(2000), '2026-01-01T00:00:00Z');
  INSERT INTO leads (id, full_name, phone, email, stage_id, owner_id, note, created_at, updated_at,
                     stage_changed_at)
    VALUES (1, C(300), C(40), C(254), 1, 1, C(20000), '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z',
            '2026-12-01T00:00:00Z');
  CREATE TEMP TABLE line AS SELECT json_object('at', 1, 'who', 'agent', 'text', C(2000)) AS said;
  CREATE TEMP TABLE lines AS SELECT json_group_array(json(said)) AS transcript FROM n, line;
  CREATE TEMP TABLE heard AS SELECT group_concat(C(2000), char(10)) AS text FROM n;
  INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, duration_sec, outcome, script_id, notes,
                     transcript_json, server_transcript)
    SELECT i, 1, 1, '2026-12-02T10:00:00Z', '2026-12-02T10:05:00Z', 300, 'interested', 1, C(20000),
           (SELECT transcript FROM lines), (SELECT text FROM heard) FROM n WHERE i <= 3;
  INSERT INTO campaigns (id, name, channel, subject, body, created_by, created_at)
    VALUES (1, C(300), 'email', C(500), C(20000), 1, '2026-12-01T00:00:00Z');
)sql";

TEST(AnswerBytesRecords, EveryRecordAtItsBoundsIsAnsweredWithinTheBound) {
  struct Case {
    const char* op;
    Json args;
  };
  const Case cases[] = {
      {"calls.get", {{"id", 1}}},
      {"leads.get", {{"id", 1}}},
      {"campaigns.get", {{"id", 1}}},
      {"campaigns.preview", {{"channel", "email"}}},
  };
  const auto app = test::signed_in_desk(test::with_control_texts(kFullRecords), {{kToken, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string answer = test::bridge_answer(app, kToken, c.op, c.args);
    std::cout << c.op << ": " << answer.size() << " bytes" << std::endl;
    EXPECT_TRUE(answer.starts_with(R"({"data":)")) << answer.substr(0, 300);
    EXPECT_LE(answer.size(), db::kMostAnswerBytes);
  }
}

// A call read alone gives every line said whole, and the centre's text
// transcript whole as long as it leaves room for them; an ordinary one (a
// few lines, a text of a few thousand characters) is given as kept.
TEST(AnswerBytesRecords, ACallGivesItsLinesWholeAndTheCentreTextAsFarAsItFits) {
  const std::string said = std::string(db::kMostLineChars, '\x01');
  const auto app = test::signed_in_desk(test::with_control_texts(std::string(kFullRecords) + R"sql(
    INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, outcome, transcript_json, server_transcript)
      VALUES (9, 1, 1, '2026-12-03T10:00:00Z', '2026-12-03T10:09:00Z', 'interested',
              '[{"at":3,"who":"agent","text":"Good morning"},{"at":9,"who":"client","text":"Hello"}]',
              (SELECT group_concat('Agent: we have a trial lesson on Saturday at ten', char(10)) FROM n));
  )sql"),
                                        {{kToken, 1}});
  const Json full = Json::parse(test::bridge_answer(app, kToken, "calls.get", {{"id", 1}}))["data"];
  ASSERT_EQ(full["transcript"].size(), db::kMostTranscriptLines);
  EXPECT_EQ(full["transcript"][499]["text"], said);
  const std::string text = full["server_transcript"].get<std::string>();
  EXPECT_TRUE(text.starts_with(said + "\n" + said));
  EXPECT_TRUE(text.ends_with("…"));
  const Json ordinary = Json::parse(test::bridge_answer(app, kToken, "calls.get", {{"id", 9}}))["data"];
  auto conn = app->db.lock();
  EXPECT_EQ(ordinary["server_transcript"],
            test::must(db::query_value(**conn, "SELECT server_transcript FROM calls WHERE id = 9")));
  EXPECT_EQ(ordinary["transcript"][1]["text"], "Hello");
}

}  // namespace
