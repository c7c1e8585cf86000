#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "lib/bridge.hpp"
#include "lib/crm_command.hpp"
#include "lib/router.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

constexpr const char* kToken = "reply-token";

std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A lead whose record and lists hold what a desk meets in practice: quotes,
// backslashes and line breaks, Cyrillic and emoji, broken UTF-8 left by an old
// import, stored JSON in and out of the written form, nulls, the largest
// integer and a real where a whole number was expected.
constexpr const char* kAwkwardLead = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at)
    VALUES (1, 'boss', 'x', 'Бобур "Boss" \ Aliyev', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New 🙂', 0, 'open');
  INSERT INTO scripts (id, name, updated_at) VALUES (1, 'First "call"', '2026-01-01T00:00:00Z');
  INSERT INTO leads (id, full_name, phone, stage_id, owner_id, value, tags_json, note, student_age,
                     created_at, updated_at, stage_changed_at)
    VALUES (1, 'Aziza "Q" Karimova', '+998 90 123 45 67', 1, 1, 9223372036854775807, '["vip", "evening"]',
            'line one' || char(10) || 'line two' || char(9) || '«end»', NULL,
            '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
  INSERT INTO activities (lead_id, user_id, kind, title, body, meta_json, created_at) VALUES
    (1, 1, 'note', 'Tab' || char(9) || 'and "quote"', CAST(x'4f6c64ff20696d706f7274' AS TEXT),
     '{"b":1,"a":[0.5,1E2]}', '2026-12-01T00:00:00Z'),
    (1, NULL, 'sms', 'Каримова 🙂', '', '{"automation_id":5,"run_id":10126}', '2026-12-02T00:00:00Z'),
    (1, 1, 'ai', 'broken meta', char(1) || 'x', '{"a":', '2026-12-03T00:00:00Z');
  INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, note, created_at) VALUES
    (1, 1, 'Call back \ soon', '2026-12-05T00:00:00Z', NULL, '', '2026-12-01T00:00:00Z'),
    (1, 7, 'Done one', '2026-12-04T00:00:00Z', '2026-12-04T01:00:00Z', 'привет', '2026-12-01T00:00:00Z');
  INSERT INTO messages (lead_id, user_id, channel, direction, body, status, seen, created_at) VALUES
    (1, 1, 'sms', 'out', 'Salom!' || char(13) || char(10) || '«Привет» \o/', 'delivered', 1, '2026-12-02T00:00:00Z'),
    (1, NULL, 'app', 'in', CAST(x'e282' AS TEXT), 'received', 0, '2026-12-03T00:00:00Z');
  INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome, script_id, notes,
                     transcript_json, ai_json) VALUES
    (1, 1, '2026-12-02T10:00:00Z', '2026-12-02T10:05:00Z', 300, 'interested', 1, 'notes "x"',
     '[{"text":"Салом","who":"agent"}]', '{"facts":{"heard":true},"grade":"B","score":7.5}'),
    (1, 1, '2026-12-03T10:00:00Z', '2026-12-03T10:00:30Z', 12.5, 'busy', NULL, '', '[ ]', NULL),
    (1, 1, '2026-12-04T10:00:00Z', NULL, 0, NULL, NULL, '', '[]', NULL);
)sql";

std::shared_ptr<db::App> awkward_desk() { return test::signed_in_desk(kAwkwardLead, {{kToken, 1}}); }

const Json kArgs = {{"id", 1}};

// The bridge and the window write the reply out, and get the lead's lists as
// text written straight from their statements: the bytes must be those of the
// reply a reader gets as values, printed.
TEST(LeadReplyText, EveryTransportWritesTheReplyAReaderGets) {
  auto app = awkward_desk();
  const Json read = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken));
  ASSERT_EQ(read["activities"].size(), 3u);
  EXPECT_EQ(read["activities"][2]["body"], "Old\xEF\xBF\xBD import");
  EXPECT_EQ(read["activities"][0]["meta"], nullptr);
  EXPECT_EQ(read["messages"][1]["body"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(read["calls"].size(), 2u);
  EXPECT_TRUE(read["calls"][0]["duration_sec"].is_number_float());
  EXPECT_EQ(read["lead"]["value"], std::numeric_limits<std::int64_t>::max());
  const std::string expect = library_text(read);

  const Json written = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken, db::ReplyUse::written_out));
  EXPECT_TRUE(db::is_written_json(written["activities"]));
  EXPECT_EQ(db::to_json_text(written), expect);

  const std::string body = R"({"op":"leads.get","args":{"id":1},"token":"reply-token"})";
  EXPECT_EQ(lib::handle_bridge_request(app, {"POST", body, std::nullopt, false}),
            R"({"data":)" + expect + R"(,"ok":true})");

  // The window hands its `crm` calls to the router as a caller that writes the
  // reply out, and the command prints what it gets back.
  const lib::CrmDispatch window = [&](const std::string& op, const Json& args,
                                      const std::optional<std::string>& token) {
    return lib::dispatch_op(app, op, args, token, db::ReplyUse::written_out);
  };
  const auto call = lib::decode_crm_call(body);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(lib::run_crm_call(window, call.value()), (lib::CrmReply{true, expect}));
}

// `rows` rows of `insert`, a statement reading `i` (1, 2, ...) from `n`.
void add_rows(db::Connection& conn, std::int64_t rows, const std::string& insert) {
  test::must(db::execute_sql(
      conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) " + insert, {rows}));
}

// The record's counts are what the lead holds, in a reply read or written
// out alike, on either side of where each list stops (a page of 100 entries,
// the newest 50 messages and 50 finished calls). The awkward lead holds 3
// entries, 2 messages and 2 finished calls beside one unfinished, which
// neither its list nor its count takes.
TEST(LeadReplyText, TheRecordCountsWhatTheLeadHoldsAtTheEdgesOfItsLists) {
  const struct {
    const char* name;
    std::int64_t entries, messages, calls;  // added to the awkward lead's
  } cases[] = {{"as it is", 0, 0, 0},
               {"one short of each list", 96, 47, 47},
               {"each list just full", 97, 48, 48},
               {"one past each list", 98, 49, 49},
               {"only the calls past theirs", 0, 0, 49},
               {"only the messages past theirs", 0, 49, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = awkward_desk();
    {
      auto conn = app->db.lock();
      add_rows(**conn, c.entries,
               "INSERT INTO activities (lead_id, kind, title, created_at) "
               "SELECT 1, 'note', 'Note', '2026-12-06T00:00:00Z' FROM n WHERE ?1 > 0");
      add_rows(**conn, c.messages,
               "INSERT INTO messages (lead_id, channel, direction, body, status, created_at) "
               "SELECT 1, 'sms', 'out', 'Hi', 'sent', printf('2026-12-06T00:%02d:00Z', i) FROM n WHERE ?1 > 0");
      add_rows(**conn, c.calls,
               "INSERT INTO calls (lead_id, user_id, started_at, outcome) "
               "SELECT 1, 1, printf('2026-12-06T01:%02d:00Z', i), 'busy' FROM n WHERE ?1 > 0");
    }
    const std::int64_t entries = 3 + c.entries, messages = 2 + c.messages, calls = 2 + c.calls;
    const Json read = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken));
    const Json written = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken, db::ReplyUse::written_out));
    for (const Json* reply : {&read, &written}) {
      EXPECT_EQ((*reply)["activities_total"], entries);
      EXPECT_EQ((*reply)["messages_total"], messages);
      EXPECT_EQ((*reply)["calls_total"], calls);
      EXPECT_EQ((*reply)["more_activities"], entries > 100);
    }
    EXPECT_EQ(read["activities"].size(), static_cast<std::size_t>(std::min<std::int64_t>(entries, 100)));
    EXPECT_EQ(read["messages"].size(), static_cast<std::size_t>(std::min<std::int64_t>(messages, 50)));
    EXPECT_EQ(read["calls"].size(), static_cast<std::size_t>(std::min<std::int64_t>(calls, 50)));
    EXPECT_EQ(db::to_json_text(written), library_text(read));
  }
}

// The record gives the lead's newest 50 messages oldest first, by time and
// then by id, read or written out alike: messages written at one instant, in
// an order of ids unlike their times, on either side of where the list stops.
TEST(LeadReplyText, TheNewestMessagesComeOldestFirstByTimeThenId) {
  const struct {
    const char* name;
    std::int64_t added;  // to the awkward lead's two
  } cases[] = {{"a few", 5}, {"just the list", 48}, {"past the list", 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = awkward_desk();
    std::vector<std::int64_t> expect;
    {
      auto conn = app->db.lock();
      add_rows(**conn, c.added,
               "INSERT INTO messages (lead_id, channel, direction, body, status, created_at) "
               "SELECT 1, 'sms', 'out', 'Hi ' || i, 'sent', printf('2026-12-06T00:%02d:00Z', i * 7 % 5) FROM n");
      test::must(db::for_each_row(**conn, "SELECT id FROM messages WHERE lead_id = 1 ORDER BY created_at, id", {},
                                  [&](const db::RowView& row) { expect.push_back(*row.integer(0)); }));
    }
    expect.erase(expect.begin(), expect.end() - std::min<std::ptrdiff_t>(std::ssize(expect), 50));
    const Json read = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken));
    std::vector<std::int64_t> given;
    for (const Json& message : read["messages"]) given.push_back(message["id"].get<std::int64_t>());
    EXPECT_EQ(given, expect);
    const Json written = test::must(lib::dispatch_op(app, "leads.get", kArgs, kToken, db::ReplyUse::written_out));
    EXPECT_TRUE(db::is_written_json(written["messages"]));
    EXPECT_EQ(db::to_json_text(written), library_text(read));
  }
}

// The follow-ups list, up to 500 rows, is written straight from its
// statement too, in every scope, with or without a person or a lead.
TEST(LeadReplyText, TheFollowUpsListIsWrittenAsTheReplyAReaderGets) {
  auto app = awkward_desk();
  const Json cases[] = {Json::object(),
                        {{"scope", "done"}},
                        {{"scope", "all"}},
                        {{"scope", "all"}, {"lead_id", 1}},
                        {{"scope", "all"}, {"assignee_id", 7}},
                        {{"scope", "all"}, {"lead_id", 99}}};
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    const Json read = test::must(lib::dispatch_op(app, "tasks.list", args, kToken));
    const Json written = test::must(lib::dispatch_op(app, "tasks.list", args, kToken, db::ReplyUse::written_out));
    EXPECT_TRUE(db::is_written_json(written));
    EXPECT_EQ(db::to_json_text(written), library_text(read));
  }
  EXPECT_EQ(test::must(lib::dispatch_op(app, "tasks.list", {{"scope", "all"}}, kToken)).size(), 2u);
  EXPECT_EQ(
      test::error_of(lib::dispatch_op(app, "tasks.list", Json::object(), std::nullopt, db::ReplyUse::written_out)),
      "unauthorized: Sign in to continue.");
}

// The inbox's conversations, up to 200, are written straight from their
// statements too, under every filter: texts that look like the members they
// are spliced around, a lead nobody owns, broken UTF-8 and a lead whose stage
// is gone (never listed) give the bytes of the list a reader gets.
TEST(LeadReplyText, TheConversationsAreWrittenAsTheReplyAReaderGets) {
  auto app = awkward_desk();
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, R"sql(
      INSERT INTO leads (id, full_name, phone, stage_id, owner_id, app_installed, created_at, updated_at,
                         stage_changed_at) VALUES
        (2, 'Nobody''s ,"lead_id":7,"id":8},{', '', 1, NULL, 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z',
         '2026-12-01T00:00:00Z'),
        (3, 'Stage gone', '+998 91 000 00 03', 99, 1, 0, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z',
         '2026-12-01T00:00:00Z');
      INSERT INTO messages (lead_id, user_id, channel, direction, subject, body, status, seen, created_at) VALUES
        (2, NULL, 'email', 'in', 'Re: {"x"},{"id":9}', ',"id":5,"channels_used":"sms"} \"', 'received', 0,
         '2026-12-04T00:00:00Z'),
        (2, 1, 'sms', 'out', NULL, 'Karimova?', 'sent', 1, '2026-12-01T00:00:00Z'),
        (3, 1, 'sms', 'out', NULL, 'Lost', 'sent', 1, '2026-12-05T00:00:00Z');)sql"));
  }
  const Json cases[] = {Json::object(),       {{"channel", "sms"}},     {{"channel", "email"}},
                        {{"q", "Karimova"}},  {{"unread_only", true}},  {{"owner_id", 1}},
                        {{"channel", "app"}}, {{"q", "no such family"}}};
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    const Json read = test::must(lib::dispatch_op(app, "messages.conversations", args, kToken));
    const Json written =
        test::must(lib::dispatch_op(app, "messages.conversations", args, kToken, db::ReplyUse::written_out));
    EXPECT_EQ(db::to_json_text(written), library_text(read));
    EXPECT_EQ(db::is_written_json(written), !read.empty());
  }
  const Json every = test::must(lib::dispatch_op(app, "messages.conversations", Json::object(), kToken));
  ASSERT_EQ(every.size(), 2u);
  EXPECT_EQ(every[0]["lead_id"], 2);
  EXPECT_EQ(every[0]["channels"], Json::array({"sms", "email"}));
  EXPECT_EQ(every[0]["unread"], 1);
  EXPECT_EQ(every[1]["last"]["body"], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(LeadReplyText, ALeadWithoutListsAndTheRefusalsAreWrittenAsBefore) {
  auto app = awkward_desk();
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, R"sql(
      INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at)
        VALUES (2, 'Quiet', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'))sql"));
  }
  const Json quiet = {{"id", 2}};
  const Json read = test::must(lib::dispatch_op(app, "leads.get", quiet, kToken));
  EXPECT_EQ(read["activities"], Json::array());
  EXPECT_EQ(db::to_json_text(test::must(lib::dispatch_op(app, "leads.get", quiet, kToken, db::ReplyUse::written_out))),
            library_text(read));
  const struct {
    Json args;
    std::optional<std::string> token;
    const char* expect;
  } refusals[] = {
      {{{"id", 99}}, kToken, "not_found: That record no longer exists."},
      {{{"id", "1"}}, kToken, "invalid: `id` is required."},
      {kArgs, std::nullopt, "unauthorized: Sign in to continue."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.expect);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.get", r.args, r.token, db::ReplyUse::written_out)), r.expect);
  }
}

}  // namespace
