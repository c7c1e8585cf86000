// Messages through the real executable: the refusals, sandbox delivery by the
// engine's own tick, reading a thread, the clamps and a family's reply.
#include <gtest/gtest.h>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

// A sample-flagged workspace with one manager and families that can and cannot
// be reached, made before the engine opens it.
std::filesystem::path prepared_workspace() {
  // A fresh table numbers its rows from 1 in the order they are inserted, and the tests name leads
  // by those ids. Lead 1 can be reached on every channel; lead 2 could be too, but for
  // `do_not_contact`; lead 3 has no app, a phone of three blanks and an empty e-mail; lead 4 has
  // both addresses but agreed to neither. The two messages take ids 1 and 2, so the next one
  // written is 3.
  return test::disk_workspace("crm-messages-bridge", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, phone, email, stage_id, owner_id, app_installed, consent_sms, consent_email,
                       do_not_contact, created_at, updated_at, stage_changed_at) VALUES
      ('Aziza Karimova', '+998901234567', 'aziza@example.uz', 1, 1, 1, 1, 1, 0, '2026-12-01T00:00:00Z',
       '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('Quiet Family', '+998901234568', 'q@example.uz', 1, 1, 1, 1, 1, 1, '2026-12-01T00:00:00Z',
       '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('No App Family', '   ', '', 1, 1, 0, 0, 0, 0, '2026-12-01T00:00:00Z',
       '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('No Consent Family', '+998901234569', 'nc@example.uz', 1, 1, 0, 0, 0, 0, '2026-12-01T00:00:00Z',
       '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
    INSERT INTO messages (lead_id, channel, direction, body, status, seen, created_at) VALUES
      (1, 'app', 'in', 'Is there a group tonight?', 'received', 0, '2026-12-01T09:00:00Z'),
      (1, 'app', 'in', 'And tomorrow?', 'received', 0, '2026-12-01T09:01:00Z');
    INSERT INTO settings (key, value_json) VALUES ('is_demo', 'true');)sql",
                              {{"ali-token", 1}});
}

// GoogleTest builds a new fixture for each test, so every test starts from the seeded rows and the
// fixed ids and counts below hold in whatever order the tests run. The token given here has to
// match the one seeded for user 1.
struct MessagesBridge : test::RunningBridge {
  MessagesBridge() : RunningBridge(prepared_workspace(), "ali-token") {}
};

// Arguments at fault in more than one way show which check comes first: lead 99 does not exist,
// yet with the channel `fax` the answer is about the channel, and with a blank body about the
// body.
TEST_F(MessagesBridge, RefusesInOrderAndWritesNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  // The contact cases keep an order too: lead 3 has neither a phone nor consent to SMS, and the
  // missing phone is what gets reported. Lead 4 has the addresses, so there only the consent can
  // refuse.
  const Case cases[] = {
      {"lead first", {{"channel", "fax"}}, "invalid: `lead_id` is required."},
      {"then the channel",
       {{"lead_id", 99}, {"channel", "fax"}},
       "invalid: Choose how to send it: the Corvantis app, SMS or e-mail."},
      {"then the body", {{"lead_id", 99}, {"channel", "sms"}, {"body", " "}}, "invalid: Write the message first."},
      {"then the lead",
       {{"lead_id", 99}, {"channel", "sms"}, {"body", "Hi"}},
       "not_found: That record no longer exists."},
      {"do not contact",
       {{"lead_id", 2}, {"channel", "app"}, {"body", "Hi"}},
       "invalid: This family asked not to be contacted."},
      {"no app",
       {{"lead_id", 3}, {"channel", "app"}, {"body", "Hi"}},
       "invalid: This family has not installed the Corvantis app yet. Send an SMS instead."},
      {"no phone",
       {{"lead_id", 3}, {"channel", "sms"}, {"body", "Hi"}},
       "invalid: There is no phone number for this lead."},
      {"no SMS consent",
       {{"lead_id", 4}, {"channel", "sms"}, {"body", "Hi"}},
       "invalid: This family has not agreed to receive SMS."},
      {"no e-mail",
       {{"lead_id", 3}, {"channel", "email"}, {"body", "Hi"}},
       "invalid: There is no e-mail address for this lead."},
      {"no e-mail consent",
       {{"lead_id", 4}, {"channel", "email"}, {"body", "Hi"}},
       "invalid: This family has not agreed to receive e-mails."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("messages.send", c.args), c.expect);
  }
  // Lead 1 passes every check above, so only this setting can refuse the next send. It is written
  // while the engine runs and has to count without a restart.
  write(R"sql(INSERT INTO settings (key, value_json) VALUES ('channels', '{"sms":{"enabled":false}}'))sql");
  EXPECT_EQ(error("messages.send", {{"lead_id", 1}, {"channel", "sms"}, {"body", "Hi"}}),
            "invalid: SMS is switched off in Settings.");
  // Both seeded messages are incoming, so a single outgoing row would have come from a refused
  // send.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM messages WHERE direction = 'out'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities")[0]["n"], 0);
}

TEST_F(MessagesBridge, AnSmsIsDeliveredWithinSeconds) {
  const Json sent = data("messages.send", {{"lead_id", 1}, {"channel", "sms"}, {"body", "Hello {{name}}"}});
  EXPECT_EQ(sent["status"], "queued");
  // Only the first word of "Aziza Karimova" fills the placeholder, and it is already filled in the
  // reply to the send.
  EXPECT_EQ(sent["body"], "Hello Aziza");
  const Json delivered = wait_for_rows("SELECT id FROM messages WHERE direction = 'out' AND status = 'delivered'",
                                       test::kGenerousDeadline);
  ASSERT_EQ(delivered.size(), 1u);
  Json titles = Json::array();
  // The message's row keeps only its last status; the events, in order of `seq`, show that it
  // passed through each step once.
  for (const auto& e : rows("SELECT title FROM events WHERE kind = 'message.status' ORDER BY seq"))
    titles.push_back(e["title"]);
  EXPECT_EQ(titles, Json::parse(R"(["Message is waiting to leave","Message sent","Message delivered"])"));
  // The two seeded messages come first in the thread, which puts the sent one at index 2.
  EXPECT_EQ(data("messages.thread", {{"lead_id", 1}})[2]["status"], "delivered");
}

TEST_F(MessagesBridge, ReadingAThreadMarksItOnce) {
  // Listing conversations must not mark anything as read: the event checked below still counts
  // both messages.
  EXPECT_EQ(data("messages.conversations", {{"unread_only", true}})[0]["unread"], 2);
  EXPECT_EQ(data("messages.thread", {{"lead_id", 1}}).size(), 2u);
  EXPECT_EQ(data("messages.thread", {{"lead_id", 1}}).size(), 2u);
  // Two readings leave one event, since the second finds nothing unseen.
  EXPECT_EQ(rows("SELECT title, data_json FROM events WHERE kind = 'message.status'"),
            Json::parse(R"([{"title":"Messages read","data":{"seen":2}}])"));
  EXPECT_EQ(data("messages.conversations", {{"unread_only", true}}), Json::array());
}

TEST_F(MessagesBridge, OutboxAndStatsClamp) {
  // 520 rows are more than the outbox's cap of 500, so the cap can be told from simply running out
  // of rows.
  write(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520)
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
    SELECT 1, 'email', 'out', 'Hi', 'failed', '2026-12-01T10:00:00Z' FROM n;)sql");
  EXPECT_EQ(data("messages.outbox", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(data("messages.outbox", {{"limit", 10000}}).size(), 500u);
  // A limit given as text is not read as a number: the answer is the default of 100, not 7.
  EXPECT_EQ(data("messages.outbox", {{"limit", "7"}}).size(), 100u);
  EXPECT_EQ(data("messages.outbox", {{"channel", "sms"}}).size(), 0u);
  // Index 2 is the e-mail entry. It counts all 520 rows, so the outbox's cap does not touch the
  // totals.
  EXPECT_EQ(data("messages.stats", {{"days", 99999}})[2]["failed"], 520);
  EXPECT_EQ(data("messages.stats", {{"days", 0}})[2]["failed"], 0);  // one day back from now
}

TEST_F(MessagesBridge, AFamilyRepliesWithAnEventAndANotice) {
  // The job's `run_at` has long passed, so it is due as soon as the engine looks for work.
  write(
      "INSERT INTO jobs (kind, run_at, payload_json, created_at) VALUES "
      "('reply', '2026-01-01T00:00:00Z', '{\"lead_id\":1,\"channel\":\"sms\"}', '2026-01-01T00:00:00Z')");
  const Json reply = wait_for_rows("SELECT body, channel, status FROM messages WHERE id = 3", test::kGenerousDeadline);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["status"], "received");
  // The event is addressed to user 1, the owner of lead 1, and the notice below carries the same
  // title to the same person.
  EXPECT_EQ(rows("SELECT title, user_id, notify FROM events WHERE kind = 'message.received'"),
            Json::parse(R"([{"title":"Aziza Karimova replied","user_id":1,"notify":true}])"));
  EXPECT_EQ(rows("SELECT title, user_id FROM notices"),
            Json::parse(R"([{"title":"Aziza Karimova replied","user_id":1}])"));
}

}  // namespace
