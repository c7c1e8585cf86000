// The desk's own records at the centre's desk service, driven through the push
// run against the fake centre: 100 a request, a refused group split per record,
// the check for a missing desk service, waits, and calls that go only under
// their caller's own key.
#include <gtest/gtest.h>

#include <regex>

#include "db/session.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/sending.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

// Tests write their rows with plain SQL and expect them in sync_outbox without queueing them, so a
// test that counts the outbox or needs a clean order first deletes what its setup queued. The last
// two steps that need a chosen version write to sync_outbox directly.
struct PushRecords : test::DeskServiceDesk {
  // Names start again at 0 on each call and no external_id is set. Calling this twice with 2 gives
  // two rows named "Template 0", told apart by row id and by the key each gets during the push.
  void templates(int n) {
    for (int i = 0; i < n; ++i)
      insert("INSERT INTO templates (name, channel, body, updated_at) VALUES (?1, 'sms', 'Hello', 'T')",
             {"Template " + std::to_string(i)});
  }
  crm_sync::SyncResult<void> push() { return crm_sync::push_outbox(*app); }
  // An ASSERT in a helper leaves the helper, not the test that called it. After a failed push the
  // test goes on, so the expectations below it may fail as well; the printed error is the one to
  // read first.
  void push_ok() {
    const auto result = push();
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // Three answers are possible: no value while nothing has been learned about the desk service,
  // false once it is known to be missing, true when it is there. The value is copied out before
  // the lock is let go.
  std::optional<bool> desk_flag() { return crm_sync::sync_status().lock()->desk; }
};

TEST_F(PushRecords, SendsAHundredRecordsARequest) {
  templates(250);
  push_ok();
  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(sent(posts[0]).size(), 100u);
  EXPECT_EQ(sent(posts[1]).size(), 100u);
  EXPECT_EQ(sent(posts[2]).size(), 50u);
  for (const auto& post : posts) EXPECT_EQ(post.bearer(), "key-1");  // background work: the admin's key
  EXPECT_EQ(outbox("templates"), 0);

  // Every template got its key before it was sent, without a change of its own to send.
  const Json keys = query("SELECT external_id FROM templates ORDER BY id");
  const std::regex key_form("[0-9a-f]{32}");
  for (const Json& row : keys) EXPECT_TRUE(std::regex_match(row["external_id"].get<std::string>(), key_form));
  const auto stored = desk->stored();
  ASSERT_EQ(stored.size(), 250u);
  // The key the centre stored is the one kept in the row, so a later change or deletion of the
  // template can name the same record.
  EXPECT_EQ(stored[0].key, keys[0]["external_id"]);
  EXPECT_EQ(stored[0].kind, "template");
  EXPECT_FALSE(stored[0].deleted);
  EXPECT_EQ(stored[0].data["name"], "Template 0");
}

TEST_F(PushRecords, ARefusedGroupGoesAgainRecordByRecord) {
  templates(2);
  // The key is fixed here so that the fake centre can be told to refuse this one record. It sits
  // third of five, with good records on both sides, which shows that the split neither stops at
  // the refusal nor loses what follows it.
  insert(
      "INSERT INTO templates (name, channel, body, updated_at, external_id) VALUES ('Bad', 'sms', 'B', 'T', "
      "'cv-template-3')");
  templates(2);
  desk->refuse("template", "cv-template-3");
  push_ok();

  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 6u);  // the group of five, then each alone
  EXPECT_EQ(sent(posts[0]).size(), 5u);
  for (std::size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(sent(posts[i]).size(), 1u);
  EXPECT_EQ(desk->stored().size(), 4u);
  // The refused record leaves the outbox too: the notice takes its place, and it is not tried
  // again.
  EXPECT_EQ(outbox("templates"), 0);
  EXPECT_EQ(notices(), Json::parse(R"j([{"title":"A message template was not saved at the centre",
      "body":"Some records were not saved. (data: This record is not accepted.)","lead_id":null}])j"));
}

TEST_F(PushRecords, WithoutADeskServiceEverythingWaitsUntouched) {
  templates(3);
  desk->switch_service(false);
  {
    // The block ends before the push, so the mutex is free again when the fake centre has to
    // answer the session check.
    std::lock_guard hold(auth->mutex);
    auth->centre.desk = false;
  }
  push_ok();
  // One request meets the missing path, one session check confirms there is no desk service, and
  // the run neither splits the group nor counts an attempt. With next_try_at still null, the three
  // rows are due as soon as the service appears.
  EXPECT_EQ(record_posts().size(), 1u);
  EXPECT_EQ(centre.requests_to("GET", "/desk/session/").size(), 1u);
  EXPECT_EQ(desk_flag(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'templates' AND attempts = 0 AND "
                  "next_try_at IS NULL"),
            3);
  EXPECT_EQ(notices(), Json::array());
}

TEST_F(PushRecords, A404WithADeskSessionCountsAsARefusal) {
  templates(2);
  desk->switch_service(false);  // the records path is missing, the session is there
  push_ok();
  EXPECT_EQ(record_posts().size(), 3u);  // the pair, then each alone; no second session check
  EXPECT_EQ(centre.requests_to("GET", "/desk/session/").size(), 1u);
  // The session answered, so the 404 says nothing about the service as a whole and the flag stays
  // unset.
  EXPECT_EQ(desk_flag(), std::nullopt);
  EXPECT_EQ(outbox("templates"), 0);
  // Two records refused alone give two notices; the refusal of the pair that came before the split
  // is not told.
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[0]["body"], "Not found.");
}

TEST_F(PushRecords, PassingAnswersBackOffEveryEntry) {
  templates(40);
  // Row 7 starts with two attempts to show that each row keeps its own count: one failed request
  // takes it from 2 to 3 and the other 39 from 0 to 1.
  run("UPDATE sync_outbox SET attempts = 2 WHERE row_id = 7");
  centre.script("POST", "/desk/records/", Reply::refusal(503, "", "Down for maintenance."));
  push_ok();
  // A 503 may pass, so the group is not split as a refused one is: one request, then every row
  // waits. The stored error names the status, not the centre's own message.
  EXPECT_EQ(record_posts().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 1 AND next_try_at IS NOT NULL AND "
                  "last_error = 'The centre had a problem answering (503).'"),
            39);
  EXPECT_EQ(count("SELECT attempts FROM sync_outbox WHERE row_id = 7"), 3);
  EXPECT_EQ(notices(), Json::array());
}

TEST_F(PushRecords, NoAnswerOrAnEndedSessionStopsTheSending) {
  struct Case {
    const char* name;
    Reply reply;
    bool offline;
  };
  const Case cases[] = {{"dropped connection", Reply{.status = 200, .drop = true}, true},
                        {"session ended", Reply::refusal(401, "not_authenticated"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Templates go before the outbox is cleared, because deleting a row that already has a key
    // queues a deletion. The other way round, such entries could be left over and upset the count
    // of 150.
    run("DELETE FROM templates");
    run("DELETE FROM sync_outbox");
    give_key(1, "key-1");
    // 150 records make two requests, so the final count covers both the 100 that went out without
    // a usable answer and the 50 that were not sent.
    templates(150);
    centre.script("POST", "/desk/records/", c.reply);
    const auto result = push();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().is_offline(), c.offline);
    if (!c.offline) {
      EXPECT_EQ(result.error().failure().text(),
                "unauthorized: Your session with the centre has ended. Sign in again.");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 0"), 150);  // nothing settled, nothing counted
    centre.clear_requests();
  }
}

TEST_F(PushRecords, DeletionsGoUnderTheKeyTheRowHad) {
  insert(
      "INSERT INTO templates (id, name, channel, body, updated_at, external_id) VALUES (5, 'A', 'sms', 'B', 'T', "
      "'cv-template-3'), (6, 'B', 'sms', 'B', 'T', NULL)");
  // Clears what the inserts queued, so that what is sent afterwards comes from the deletions
  // alone. Row 6 had no key, hence no record to delete at the centre, and just one record goes
  // out.
  run("DELETE FROM sync_outbox");
  run("DELETE FROM templates");
  push_ok();
  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(sent(posts[0]).dump(), R"([{"data":{},"deleted":true,"key":"cv-template-3","kind":"template"}])");
  EXPECT_EQ(outbox("templates"), 0);
}

TEST_F(PushRecords, CallsWaitUntilTheyEndAndTheirLeadIsAtTheCentre) {
  agent(2, "Aziza Rahimova", "staff:12", "key-2");
  const std::int64_t lead_id = lead(std::nullopt);
  const std::int64_t open =
      insert("INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec) VALUES (?1, 2, 'S', NULL, 0)",
             {lead_id});
  push_ok();
  EXPECT_TRUE(record_posts().empty());
  // Waiting, the call steps back like a retry; its end is a new version, due at once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'calls' AND attempts = 1 AND next_try_at IS NOT NULL"),
            1);
  const Json key = query("SELECT external_id FROM calls")[0]["external_id"];
  EXPECT_TRUE(key.is_string());  // the key is made at once and kept

  run("UPDATE calls SET ended_at = 'E', duration_sec = 61 WHERE id = ?1", {open});
  push_ok();
  EXPECT_TRUE(record_posts().empty());  // still waits for the lead's centre id

  // The lambda has to return a db::Result<void>, so a failed UPDATE is turned into an error for
  // must to catch instead of leaving the lead without its centre id.
  must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
    return db::execute_sql(conn(), "UPDATE leads SET external_id = '4021'").ok() ? db::Result<void>()
                                                                                 : db::invalid("no");
  }));
  run("UPDATE sync_outbox SET next_try_at = NULL");  // its step back is over
  push_ok();
  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].bearer(), "key-2");  // the caller's own key
  const Json record = sent(posts[0])[0];
  EXPECT_EQ(record["key"], key);
  // The lead's external_id is the text '4021' in the database and goes out as the number 4021.
  EXPECT_EQ(record["data"]["lead"], 4021);
  EXPECT_EQ(record["data"]["user"], "staff:12");
  EXPECT_EQ(outbox("calls"), 0);
}

TEST_F(PushRecords, RowsThatWaitStepBackSoTheRowsBehindThemGo) {
  agent(2, "Aziza Rahimova", "staff:12", "key-2");
  // This lead has a centre id and the caller has a key, so the missing end is the one thing that
  // holds the calls back.
  const std::int64_t lead_id = lead("4021");
  run("DELETE FROM sync_outbox");
  // 300 calls still going on fill the front of the order, a template waits behind them.
  for (int i = 0; i < 300; ++i)
    insert("INSERT INTO calls (lead_id, user_id, started_at, ended_at) VALUES (?1, 2, 'S', NULL)", {lead_id});
  templates(1);

  push_ok();
  EXPECT_TRUE(record_posts().empty());
  // The first run spends itself on the 300 calls and does not reach the template. last_error stays
  // null, since a call still going on is no failure; the step back is what lets the next run get
  // past them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'calls' AND attempts = 1 AND next_try_at IS NOT NULL "
                  "AND last_error IS NULL"),
            300);

  push_ok();
  ASSERT_EQ(record_posts().size(), 1u);
  EXPECT_EQ(sent(record_posts()[0])[0]["kind"], "template");
  EXPECT_EQ(outbox("templates"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'calls' AND attempts = 1"), 300);  // not read again

  run("UPDATE calls SET ended_at = 'E', duration_sec = 40 WHERE id = (SELECT MIN(id) FROM calls)");
  push_ok();
  ASSERT_EQ(record_posts().size(), 2u);
  EXPECT_EQ(sent(record_posts()[1])[0]["kind"], "call");
  EXPECT_EQ(outbox("calls"), 299);
}

TEST_F(PushRecords, ACallWaitsForItsCallersOwnKeyAndSaysSo) {
  agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
  const std::int64_t lead_id = lead("4021");
  run("DELETE FROM sync_outbox");
  insert("INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec) VALUES (?1, 2, 'S', 'E', 30)",
         {lead_id});
  templates(1);
  push_ok();

  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 1u);  // the template goes; the call does not borrow the admin's key
  EXPECT_EQ(sent(posts[0])[0]["kind"], "template");
  // No WHERE is needed: the template has been settled, so the call is the one row left. Unlike a
  // call still going on, this wait records its reason in last_error.
  EXPECT_EQ(query("SELECT attempts, last_error, next_try_at IS NOT NULL AS later FROM sync_outbox"),
            Json::parse(R"([{"attempts":1,"last_error":"forbidden: Waits for Aziza Rahimova to sign in on this desk.",
                "later":1}])"));
  const Json told = Json::parse(R"([{"title":"A call waits for Aziza Rahimova to sign in",
      "body":"Each change goes to the centre under its author's own Corvantis account; this one goes once Aziza Rahimova signs in on this desk.",
      "lead_id":null}])");
  EXPECT_EQ(notices(), told);

  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();
  EXPECT_EQ(notices(), told);  // said once per change
  EXPECT_EQ(count("SELECT attempts FROM sync_outbox"), 2);

  // Signing in has two halves here: the desk remembers the key for user 2, and the fake centre is
  // told to know it.
  centre::remember_key(*app, 2, "key-2", centre::Role::agent);
  known_at_centre("key-2", "admin");
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();
  ASSERT_EQ(record_posts().size(), 2u);
  EXPECT_EQ(record_posts()[1].bearer(), "key-2");
  EXPECT_EQ(outbox("calls"), 0);
}

TEST_F(PushRecords, AnAutomationsRunFollowsItsAutomationInTheSameBatch) {
  const std::int64_t lead_id = lead("77");
  run("DELETE FROM sync_outbox");
  const std::int64_t automation = insert("INSERT INTO automations (name, created_at) VALUES ('Welcome', 'T')");
  insert("INSERT INTO automation_runs (automation_id, lead_id, status, started_at) VALUES (?1, ?2, 'done', 'S')",
         {automation, lead_id});
  push_ok();
  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 1u);
  const Json records = sent(posts[0]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["kind"], "automation");
  EXPECT_EQ(records[1]["kind"], "automation_run");
  // The run names its automation by key, and neither row had one when inserted. The automation's
  // key must therefore exist before the run's data is built, and the automation must come first in
  // the batch.
  EXPECT_EQ(records[1]["data"]["automation"], records[0]["key"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST_F(PushRecords, ChangesMadeWhileARecordIsOutStayQueued) {
  templates(1);
  // The edit lands after the request has left and before its answer is settled. Settling must
  // clear just the version that was sent; removing the row by its id alone would lose the edit.
  centre.on("POST", "/desk/records/", [&](const fake_centre::Request&) {
    run("UPDATE templates SET body = 'Edited meanwhile'");
    return Reply::data(Json::object());
  });
  push_ok();
  EXPECT_EQ(outbox("templates"), 1);  // the newer version waits for the next run
  // Puts the usual desk endpoints back in place of the handler above, with a new store, so
  // stored().at(0) is what the second push sent.
  desk = fake_centre::add_desk_endpoints(centre);
  push_ok();
  EXPECT_EQ(outbox("templates"), 0);
  EXPECT_EQ(desk->stored().at(0).data["body"], "Edited meanwhile");
}

TEST_F(PushRecords, SettlingALeadsDetailsKeepsTheRestOfItsCopy) {
  const std::int64_t lead_id = lead("4021");
  must(crm_sync::save_server_copy(conn(), "leads", lead_id, Json{{"phone", "+998901234567"}}));
  run("UPDATE sync_outbox SET at = 'V1' WHERE tbl = 'leads'");
  // The batch is built by hand and settled without any HTTP. Its last part names the outbox row it
  // came from and the version sent, which is why that row was set to 'V1' first.
  const crm_sync::DeskBatch extra{
      {"lead_extra", "lead-1", Json{{"school", "No. 5"}}, false, {{"leads", lead_id, "V1"}}}};

  centre::CentreReply taken;
  taken.status = 201;
  ASSERT_TRUE(crm_sync::settle_desk_records(*app, extra, taken).ok());
  EXPECT_EQ(must(crm_sync::load_server_copy(conn(), "leads", lead_id)),
            (Json{{"phone", "+998901234567"}, {"extra", {{"school", "No. 5"}}}}));
  EXPECT_EQ(outbox("leads"), 0);

  // The first settling removed the row, so a new one is queued, at V2 while the batch still says
  // V1. A refusal that cleared just the version sent would leave it behind.
  run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('leads', ?1, 'V2')", {lead_id});
  centre::CentreReply refused;
  refused.status = 409;
  refused.message = "Conflict.";
  ASSERT_TRUE(crm_sync::settle_desk_records(*app, extra, refused).ok());
  EXPECT_EQ(
      notices(),
      (Json::array(
          {{{"title", "A lead's details was not saved at the centre"}, {"body", "Conflict."}, {"lead_id", lead_id}}})));
  EXPECT_EQ(outbox("leads"), 0);  // removed whatever its version
}

}  // namespace

// A request of records whose answer was lost goes again as it was, under its
// key, before the newer version of its rows; that version then goes as a
// request of its own. A busy centre keeps the request for the next run.
TEST_F(PushRecords, ARequestWhoseAnswerWasLostGoesAgainAsItWasBeforeANewerVersion) {
  templates(1);
  centre.script("POST", "/desk/records/", Reply::refusal(503, "unavailable"));
  push_ok();
  run("UPDATE templates SET body = 'Hello again'");
  centre.script_after("POST", "/desk/records/", fake_centre::AfterFault::lose_reply);
  (void)push();  // the first request, answered at last but its answer lost
  run("UPDATE sync_outbox SET next_try_at = NULL");
  push_ok();

  const auto posts = record_posts();
  // The first three are one request: answered 503, carried out with its answer lost, then sent
  // again and answered. The fourth carries the edit. The centre stored two records, not three,
  // because the repeated key did not store the first a second time.
  ASSERT_EQ(posts.size(), 4u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(posts[i].header("Idempotency-Key"), posts[0].header("Idempotency-Key"));
    EXPECT_EQ(posts[i].body, posts[0].body);
  }
  EXPECT_NE(posts[3].header("Idempotency-Key"), posts[0].header("Idempotency-Key"));
  EXPECT_EQ(sent(posts[3])[0]["data"]["body"], "Hello again");
  const auto stored = desk->stored();  // each request made once, in order
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].data["body"], "Hello");
  EXPECT_EQ(stored[1].data["body"], "Hello again");
  EXPECT_EQ(outbox("templates"), 0);
  // A request's key is kept until its answer is known; with both answered, none is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
}
