// Every list and record the interface reads, answered through the bridge from
// a workspace filled to the bounds of what can be stored, with texts of
// control characters (each written as six bytes, \u0001): the answer is given,
// and in no more than db::kMostAnswerBytes.
#include <gtest/gtest.h>

#include <iostream>

#include "db/rows.hpp"
#include "lib/bridge.hpp"
#include "support/bridge_answer.hpp"
#include "support/control_texts.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

constexpr const char* kToken = "bounds-token";

// `C(n)` in the rows below: a text of n control characters.
const auto with_texts = test::with_control_texts;

// Each kind at its count bound (or a list's largest page), each text at its
// member's bound: names 300, phones 40, titles and subjects 500, bodies and
// notes 20,000; the calls a lead's record shows with 500 transcript lines of
// 2,000 characters each (a listed call gives no transcript, so the others
// keep none: the workspace stays small enough to build at once).
constexpr const char* kFullDesk = R"sql(
  CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500)
    SELECT i FROM k;
  INSERT INTO users (id, username, password_hash, full_name, role, title, phone, email, created_at)
    VALUES (1, 'boss', 'x', C(300), 'admin', C(300), C(40), C(254), '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', C(300), 0, 'open');
  INSERT INTO scripts (id, name, description, updated_at) VALUES (1, C(300), C(2000), '2026-01-01T00:00:00Z');
  INSERT INTO leads (id, full_name, phone, email, student_name, school, district, stage_id, owner_id, note,
                     lost_reason, created_at, updated_at, stage_changed_at)
    SELECT i, C(300), C(40), C(254), C(300), C(300), C(300), 1, 1, C(20000), C(2000),
           '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM n WHERE i <= 2;
  INSERT INTO activities (lead_id, user_id, kind, title, body, created_at)
    SELECT 1, 1, 'note', C(500), C(20000), '2026-12-02T00:00:00Z' FROM n;
  INSERT INTO tasks (lead_id, assignee_id, title, due_at, note, created_at)
    SELECT 1 + (i > 300), 1, C(500), '2026-12-05T00:00:00Z', C(20000), '2026-12-01T00:00:00Z' FROM n;
  INSERT INTO messages (lead_id, user_id, channel, direction, subject, body, status, error, seen, created_at)
    SELECT 1, 1, 'email', 'out', C(500), C(20000), 'failed', C(300), 1, '2026-12-03T00:00:00Z' FROM n WHERE i <= 200;
  INSERT INTO campaigns (name, channel, subject, body, created_by, created_at)
    SELECT C(300), 'email', C(500), C(20000), 1, '2026-12-01T00:00:00Z' FROM n WHERE i <= 200;
  CREATE TEMP TABLE line AS SELECT json_object('at', 1, 'who', 'agent', 'text', C(2000)) AS said;
  CREATE TEMP TABLE lines AS SELECT json_group_array(json(said)) AS transcript FROM n, line;
  INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome, script_id, notes,
                     transcript_json, server_transcript)
    SELECT 1, 1, '2026-12-02T10:00:00Z', '2026-12-02T10:05:00Z', 300, 'interested', 1, C(20000),
           CASE WHEN i = 1 OR i > 450 THEN (SELECT transcript FROM lines) ELSE '[]' END, C(2000) FROM n;
)sql";

std::shared_ptr<db::App> full_desk() { return test::signed_in_desk(with_texts(kFullDesk), {{kToken, 1}}); }

TEST(AnswerBytes, EveryReadAtItsBoundsIsAnsweredWithinTheBound) {
  struct Case {
    const char* op;
    Json args;
  };
  const Case cases[] = {
      {"calls.list", {{"limit", 500}}},        {"calls.get", {{"id", 1}}},
      {"tasks.list", {{"scope", "all"}}},      {"tasks.list", {{"scope", "all"}, {"lead_id", 1}}},
      {"activities.recent", {{"limit", 500}}}, {"messages.thread", {{"lead_id", 1}}},
      {"messages.outbox", {{"limit", 500}}},   {"messages.conversations", Json::object()},
      {"campaigns.list", Json::object()},      {"leads.get", {{"id", 1}}},
  };
  const auto app = full_desk();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const std::string answer = test::bridge_answer(app, kToken, c.op, c.args);
    std::cout << c.op << " " << c.args.dump() << ": " << answer.size() << " bytes" << std::endl;
    EXPECT_TRUE(answer.starts_with(R"({"data":)")) << answer.substr(0, 300);
    EXPECT_LE(answer.size(), db::kMostAnswerBytes);
  }
}

// The register at its largest: 2,000 leads, each with every text at its
// bound (a note of 20,000 characters, 50 tags of 300), in a stage, source,
// course and owner whose names are at theirs too. The phone ends in a number
// every lead shares, so that a search and the duplicates of a phone find them all.
constexpr const char* kFullRegister = R"sql(
  CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000)
    SELECT i FROM k;
  INSERT INTO users (id, username, password_hash, full_name, role, created_at)
    VALUES (1, 'boss', 'x', C(300), 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind, color) VALUES (1, 'new', C(300), 0, 'open', C(300));
  INSERT INTO sources (id, key, name) VALUES (1, 'ads', C(300));
  INSERT INTO courses (id, name, category, level) VALUES (1, C(300), C(300), C(300));
  CREATE TEMP TABLE tag AS SELECT json_group_array(C(297) || printf('%03d', i)) AS tags FROM n WHERE i <= 50;
  INSERT INTO leads (id, full_name, phone, email, contact_kind, student_name, school, district, course_id,
                     source_id, stage_id, owner_id, language, tags_json, note, lost_reason, external_id,
                     created_at, updated_at, stage_changed_at)
    SELECT i, C(300), C(27) || '+998901234567', C(254), C(300), C(300), C(300), C(300), 1, 1, 1, 1, C(300),
           (SELECT tags FROM tag), C(20000), C(2000), C(300), '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z',
           '2026-12-01T00:00:00Z' FROM n;
)sql";

constexpr std::int64_t kRegisterLeads = 2000;
// A page of leads ends before the lead that would take it past this, as sent.
constexpr std::size_t kLeadPageBytes = 6 * 1024 * 1024;
// The reply's own members around its items: the envelope and `total`.
constexpr std::size_t kEnvelopeBytes = 64;

Json answered_data(const std::shared_ptr<db::App>& app, const char* op, const Json& args) {
  const std::string answer = test::bridge_answer(app, kToken, op, args);
  EXPECT_LE(answer.size(), db::kMostAnswerBytes);
  const Json reply = Json::parse(answer);
  EXPECT_EQ(reply["ok"], true) << answer.substr(0, 300);
  return reply["data"];
}

// Every lead of the register's walk, page after page from where the one
// before ended, as a caller that follows `total` reads them.
std::vector<std::int64_t> walked_lead_ids(const std::shared_ptr<db::App>& app, Json args) {
  std::vector<std::int64_t> ids;
  for (std::int64_t offset = 0;;) {
    args["offset"] = offset;
    const Json page = answered_data(app, "leads.list", args);
    EXPECT_EQ(page["total"], kRegisterLeads);
    const Json& items = page["items"];
    if (!items.is_array() || items.empty()) break;
    for (const Json& lead : items) ids.push_back(lead["id"].get<std::int64_t>());
    offset += static_cast<std::int64_t>(items.size());
    if (offset >= page["total"].get<std::int64_t>()) break;
  }
  return ids;
}

std::vector<std::int64_t> newest_first(std::int64_t from, std::size_t count) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = from; id >= 1 && ids.size() < count; --id) ids.push_back(id);
  return ids;
}

std::vector<std::int64_t> ids_of(const Json& page) {
  std::vector<std::int64_t> ids;
  for (const Json& lead : page["items"]) ids.push_back(lead["id"].get<std::int64_t>());
  return ids;
}

// Each read of leads at their bounds at its largest page is answered under
// the bound with as many leads as fit, and the next page, from where it
// ended, goes on with the lead after its last: it ends early, it skips none.
TEST(AnswerBytes, TheLargestPagesOfLeadsAtTheirBoundsEndEarlyWithinTheBound) {
  struct Case {
    const char* name;
    Json args;
  };
  const Case cases[] = {
      {"the register's order", {{"limit", 2000}}},
      {"a search by the phone", {{"limit", 2000}, {"q", "901234567"}, {"sort", "full_name"}}},
      {"the board's open column", {{"limit", 400}, {"stage_kind", "open"}, {"sort", "-score"}}},
  };
  const auto app = test::signed_in_desk(with_texts(kFullRegister), {{kToken, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = test::bridge_answer(app, kToken, "leads.list", c.args);
    const Json first = Json::parse(answer)["data"];
    const std::size_t given = first["items"].size();
    std::cout << c.name << ": " << given << " leads in " << answer.size() << " bytes" << std::endl;
    ASSERT_GT(given, 0u);
    EXPECT_LT(given, c.args["limit"].get<std::size_t>());
    // Full up to the lead that would not fit: one more lead's share passes the page's bytes.
    EXPECT_LE(answer.size(), kLeadPageBytes + kEnvelopeBytes);
    EXPECT_GT(answer.size() + answer.size() / given, kLeadPageBytes);
    EXPECT_EQ(first["total"], kRegisterLeads);
    EXPECT_EQ(ids_of(first), newest_first(kRegisterLeads, given));
    Json next_args = c.args;
    next_args["offset"] = given;
    const Json next = answered_data(app, "leads.list", next_args);
    EXPECT_EQ(ids_of(next), newest_first(kRegisterLeads - static_cast<std::int64_t>(given), next["items"].size()));
    EXPECT_EQ(next["items"].size(), given);
  }
}

// Walking the register's largest pages from where each one ended gives every
// lead exactly once, in the register's order, each page within the bound.
TEST(AnswerBytes, AWalkOfTheLargestPagesOfLeadsAtTheirBoundsGivesEveryLeadOnce) {
  const auto app = test::signed_in_desk(with_texts(kFullRegister), {{kToken, 1}});
  EXPECT_EQ(walked_lead_ids(app, {{"limit", 2000}}), newest_first(kRegisterLeads, kRegisterLeads));
}

// The other reads that give whole leads give few enough to stay under the
// bound: a phone's duplicates, also beside a new lead.
TEST(AnswerBytes, TheDuplicatesOfLeadsAtTheirBoundsAreAnsweredWithinTheBound) {
  const auto app = test::signed_in_desk(with_texts(kFullRegister), {{kToken, 1}});
  const Json duplicates = answered_data(app, "leads.duplicates", {{"phone", "+998901234567"}});
  EXPECT_EQ(duplicates.size(), 20u);
  const Json created =
      answered_data(app, "leads.create", {{"lead", {{"full_name", "Aziz"}, {"phone", "+998901234567"}}}});
  EXPECT_EQ(created["duplicates"].size(), 20u);
}

// A call pulled from elsewhere may hold what no line said here can: its own
// read past the bound is refused whole, never sent.
TEST(AnswerBytes, TheBridgeRefusesAnAnswerPastTheBound) {
  const auto app = test::signed_in_desk(with_texts(R"sql(
    CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500)
      SELECT i FROM k;
    INSERT INTO users (id, username, password_hash, full_name, role, created_at)
      VALUES (1, 'boss', 'x', 'Boss', 'admin', '2026-01-01T00:00:00Z');
    INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New', 0, 'open');
    INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at)
      VALUES (1, 'Lead', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO calls (id, lead_id, user_id, started_at, outcome, transcript_json)
      SELECT 1, 1, 1, '2026-12-02T10:00:00Z', 'interested',
             json_group_array(json_object('at', i, 'who', 'client', 'text', C(3000))) FROM n;
  )sql"),
                                        {{kToken, 1}});
  EXPECT_EQ(test::bridge_answer(app, kToken, "calls.get", {{"id", 1}}),
            R"({"error":"error: This answer would be larger than 8 MiB, so it was not sent.","ok":false})");
}

}  // namespace
