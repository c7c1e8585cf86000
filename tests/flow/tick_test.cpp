// The once-a-second pass: sandbox delivery, the job steps, the clean-up of
// finished jobs and the one transaction a pass.
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

// The fixture's instant as text, for the tests that call `run_flow_jobs` directly and have to hand
// it the time themselves.
constexpr const char* kNowText = "2026-12-08T11:53:00Z";

// A desk with one lead owned by user 2, while messages sent through `send` count as user 1's.
// Owner and sender thus differ, which the tests on who is told of a reply rely on.
struct Tick : ::testing::Test {
  FlowClock clock{"2026-12-08T11:53:00Z"};
  FlowDesk desk;
  // Uses `desk` in its initializer, so it must stay declared after it.
  std::int64_t aziza = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});

  // Goes through the real `messages.send` call, so the message starts out queued with its event
  // and activity written. `desk.add_message` puts a row in directly, in whatever state a test
  // needs.
  std::int64_t send(const char* channel, const Json& more = Json::object()) {
    Json args{{"lead_id", aziza}, {"channel", channel}, {"body", "Hello"}};
    // `update` replaces keys that are already there, so a test can pass its own body in place of
    // "Hello" as well as add a subject.
    args.update(more);
    return desk.data("messages.send", args)["id"];
  }
  void pass() { must(flow::flow_tick(*desk.conn)); }
  std::string status(std::int64_t id) {
    // A message that does not exist gives an empty text, which matches none of the states the
    // tests expect.
    return must(db::query_text(*desk.conn, "SELECT status FROM messages WHERE id = ?1", {id})).value_or("");
  }
  Json status_titles() {
    Json titles = Json::array();
    // Takes in the status events of all messages on the desk in the order they were written, so it
    // suits a test with a single message.
    for (const auto& e : desk.rows("SELECT title FROM events WHERE kind = 'message.status' ORDER BY seq"))
      titles.push_back(e["title"]);
    return titles;
  }
  // Writes a job straight into the table, past the code that would normally plan it. With `done`
  // set the row is a finished job, as the clean-up test needs; `run_at` then stands for its age.
  std::int64_t add_job(const char* kind, const Json& payload, const char* run_at, bool done = false) {
    return must(db::insert_row(
        *desk.conn, "jobs",
        Json{{"kind", kind}, {"run_at", run_at}, {"payload", payload}, {"done", done}, {"created_at", run_at}}));
  }
};

TEST_F(Tick, AHandWrittenSmsIsSentThenDelivered) {
  const std::int64_t id = send("sms");
  // The first pass does two things: it marks the message as sent and plans the delivery as a job.
  // Delivery itself needs a later pass.
  pass();
  EXPECT_EQ(status(id), "sent");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE sent_at = '2026-12-08T11:53:00Z'"), 1);
  const Json job = desk.rows("SELECT kind, payload_json, run_at FROM jobs")[0];
  EXPECT_EQ(job["payload"], Json::parse(R"({"message_id":1,"status":"delivered"})"));
  // The delivery is planned one to two seconds ahead, not at a fixed distance, so the test checks
  // the range.
  EXPECT_GE(job["run_at"].get<std::string>(), "2026-12-08T11:53:01Z");
  EXPECT_LE(job["run_at"].get<std::string>(), "2026-12-08T11:53:02Z");
  // Two seconds is the far end of that range, so the job is due whichever delay was drawn.
  clock.advance(2);
  pass();
  EXPECT_EQ(status(id), "delivered");
  // The first title comes from queuing the message in `send`, the other two from the two passes.
  EXPECT_EQ(status_titles(), Json::parse(R"(["Message is waiting to leave","Message sent","Message delivered"])"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM activities"), 1);  // written when it was queued, not again
}

TEST_F(Tick, AMessageDueLaterWaitsForItsMoment) {
  const std::int64_t id = send("sms");
  // The moment is set in the table after the message was queued, since `send` here asks for no
  // delay.
  must(db::execute_sql(*desk.conn, "UPDATE messages SET send_at = '2026-12-08T11:54:00Z' WHERE id = ?1", {id}));
  pass();
  EXPECT_EQ(status(id), "queued");
  // Now 11:53:59, one second short. The next step reaches 11:54:00 exactly and must send, so a
  // message is due at its moment and not just after it.
  clock.advance(59);
  pass();
  EXPECT_EQ(status(id), "queued");
  clock.advance(1);
  pass();
  EXPECT_EQ(status(id), "sent");
}

// Every case puts a message in one state and runs a job asking for another. A move that does not
// exist leaves the state alone and writes no event, so a late or repeated step cannot take a read
// message back to delivered.
TEST_F(Tick, OnlyThreeMovesExist) {
  struct Case {
    const char* name;
    const char* current;
    const char* target;
    const char* expect;
    const char* event;  // null: none
  };
  const Case cases[] = {
      {"sent to delivered", "sent", "delivered", "delivered", "Message delivered"},
      {"sent to failed", "sent", "failed", "failed", "Message not delivered"},
      {"delivered to read", "delivered", "read", "read", "Message read"},
      {"read stays read", "read", "delivered", "read", nullptr},
      {"failed stays failed", "failed", "delivered", "failed", nullptr},
      {"sent is not read before delivery", "sent", "read", "sent", nullptr},
      {"delivered does not fail", "delivered", "failed", "delivered", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = desk.add_message(aziza, {{"status", c.current}, {"channel", "email"}});
    // The count serves as the last `seq` further down, which holds while events are numbered from
    // 1 without gaps.
    const std::int64_t events = desk.count("SELECT COUNT(*) FROM events");
    add_job("message_step", {{"message_id", id}, {"status", c.target}}, "2026-12-08T11:53:00Z");
    pass();
    EXPECT_EQ(status(id), c.expect);
    const Json last = desk.rows("SELECT title FROM events WHERE seq > ?1", {events});
    // The size is checked for the refused moves too: none may leave an event behind.
    EXPECT_EQ(last.size(), c.event ? 1u : 0u);
    // Guards the access to the first row; if the event is missing, the check above has already
    // failed.
    if (c.event && !last.empty()) {
      EXPECT_EQ(last[0]["title"], c.event);
    }
  }
  // Exactly one row: the message that went from sent to failed gets the reason, while the one that
  // was put in as failed has none.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE status = 'failed' AND "
                       "error = 'The operator did not accept this number.'"),
            1);
  // A step for a message that is not there must neither fail the pass nor stay open. It is marked
  // done, or it would come up again at every pass.
  add_job("message_step", {{"message_id", 999}, {"status", "delivered"}}, "2026-12-08T11:53:00Z");
  EXPECT_TRUE(flow::flow_tick(*desk.conn).ok());
  EXPECT_EQ(desk.count("SELECT done FROM jobs WHERE json_extract(payload_json, '$.message_id') = 999"), 1);
}

TEST_F(Tick, ALinkedDeskLeavesSendingToTheCentreButRunsItsJobs) {
  // Marks the desk as linked. The two messages then show the split: the queued one is left alone,
  // while the planned step of the sent one still runs.
  must(db::execute_sql(*desk.conn, "INSERT OR REPLACE INTO sync_control (id, active) VALUES (1, 1)"));
  const std::int64_t queued = send("sms");
  const std::int64_t sent = desk.add_message(aziza, {{"status", "sent"}});
  add_job("message_step", {{"message_id", sent}, {"status", "delivered"}}, "2026-12-08T11:53:00Z");
  pass();
  EXPECT_EQ(status(queued), "queued");
  EXPECT_EQ(status(sent), "delivered");
}

TEST_F(Tick, AFamilyRepliesInTheSample) {
  desk.set("is_demo", true);
  const std::int64_t answered = send("email", {{"subject", "Your trial lesson"}, {"body", "See you"}});
  // The job is put in by hand because a reply is otherwise left to chance. It names the answered
  // message, from which the subject and the sender come.
  add_job("reply", {{"lead_id", aziza}, {"channel", "email"}, {"message_id", answered}}, "2026-12-08T11:53:00Z");
  pass();
  const Json reply = desk.rows(
      "SELECT channel, subject, status, seen, user_id, created_at, delivered_at FROM messages "
      "WHERE direction = 'in'");
  ASSERT_EQ(reply.size(), 1u);
  // A reply arrives complete: it has no user, is unread, and was delivered at the moment it was
  // created. The subject is the answered one with "Re: " in front.
  EXPECT_EQ(reply[0], Json::parse(R"({"channel":"email","subject":"Re: Your trial lesson","status":"received",
    "seen":false,"user_id":null,"created_at":"2026-12-08T11:53:00Z","delivered_at":"2026-12-08T11:53:00Z"})"));
  EXPECT_EQ(desk.rows("SELECT title, kind, direction FROM activities WHERE direction = 'in'"),
            Json::parse(R"([{"title":"Aziza replied","kind":"email","direction":"in"}])"));
  // The owner and the sender of the answered message are told, each with a notice.
  EXPECT_EQ(desk.rows("SELECT title, user_id, notify FROM events WHERE kind = 'message.received' ORDER BY seq"),
            Json::parse(R"([{"title":"Aziza Karimova replied","user_id":2,"notify":true},
                            {"title":"Aziza Karimova replied","user_id":1,"notify":true}])"));
  // One notice for each of the two events, so nobody is told twice.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices WHERE title = 'Aziza Karimova replied'"), 2);
}

TEST_F(Tick, TheReplyFollowsTheAnsweredMessage) {
  // The templates get the ids 1 and 2, which the cases below use. Their categories are there to be
  // overruled by words in the message.
  must(db::execute_batch(*desk.conn, R"sql(
    INSERT INTO templates (name, channel, category, body, updated_at) VALUES
      ('Welcome', 'sms', 'welcome', 'x', '2026-12-01T00:00:00Z'),
      ('Back', 'sms', 'win_back', 'x', '2026-12-01T00:00:00Z');)sql"));
  // The lists below hold the replies accepted for each subject. Which line of a list is used is
  // left open, so the test asks just for the right list.
  const std::vector<std::string> trial = {
      "Yes, Saturday at 11:00 works for us.", "Thank you. Could we come on Sunday instead?",
      "We will be there. Is there anything to bring?", "Good. How long does the trial lesson take?"};
  const std::vector<std::string> payment = {
      "Is there a discount for two children?", "Can we pay in two parts this month?",
      "Thank you, I will pay tomorrow morning.", "Does the price include the books?"};
  const std::vector<std::string> welcome = {"Thank you. When does the next group start?",
                                            "Hello, which days are the lessons?", "Thanks. How much is it a month?",
                                            "Good afternoon. Is there a group in the evening?"};
  const std::vector<std::string> general = {"Thank you, we will talk it over tonight and write back.",
                                            "Good, thank you.", "Could you call me after 18:00?",
                                            "What time do the lessons finish?", "Thank you, that suits us."};
  const std::vector<std::string> first = {"Hello, are there places left in the evening group?",
                                          "Good afternoon. Can we come and see the centre tomorrow?",
                                          "Hello. Until what time are you open today?"};
  struct Case {
    const char* name;
    Json message;  // null: no answered message
    const std::vector<std::string>* group;
  };
  // Words in the body go before the template's category: a welcome template that names a price is
  // answered about payment. Case does not matter, as "TRIAL" shows, and a word counts inside
  // another too: "coffee" contains "fee".
  const Case cases[] = {
      {"welcome template naming a price", {{"template_id", 1}, {"body", "The price is fixed"}}, &payment},
      {"win-back template mentioning a trial", {{"template_id", 2}, {"body", "A free TRIAL"}}, &trial},
      {"fee inside a word", {{"body", "No coffee needed"}}, &payment},
      {"welcome words", {{"body", "Thank you for coming"}}, &welcome},
      {"nothing to go by", {{"body", "See you"}}, &general},
      {"no answered message", nullptr, &first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::int64_t> answered;
    // A null message leaves `answered` empty, so the family writes first and an opening line is
    // expected.
    if (!c.message.is_null()) answered = desk.add_message(aziza, c.message);
    // "fax" is no channel the desk knows, and the reply is expected by sms, even in the last case,
    // where no answered message could supply a channel.
    const auto title = must(flow::receive_reply(*desk.conn, aziza, "fax", answered, flow::OnDemand::no));
    EXPECT_EQ(title, "Aziza Karimova replied");
    const Json reply =
        desk.rows("SELECT body, channel FROM messages WHERE direction = 'in' ORDER BY id DESC LIMIT 1")[0];
    EXPECT_EQ(reply["channel"], "sms");
    EXPECT_NE(std::find(c.group->begin(), c.group->end(), reply["body"].get<std::string>()), c.group->end())
        << reply["body"];
  }
  // A lead that does not exist is no error: the call succeeds and gives no title.
  EXPECT_EQ(must(flow::receive_reply(*desk.conn, 999, "sms", std::nullopt, flow::OnDemand::no)), std::nullopt);
}

TEST_F(Tick, WhoIsToldOfAReply) {
  const std::int64_t nobodys = desk.add_lead("Nobodys Family");
  struct Case {
    const char* name;
    std::int64_t lead;
    Json sender;
    flow::OnDemand on_demand;
    Json expect_users;
  };
  // The owner comes first, then the sender if that is someone else, so user 2 as both is told
  // once. With neither, a single event with a null user goes to everyone, and a reply on demand
  // does the same even when the lead has an owner.
  const Case cases[] = {
      {"owner sent it", aziza, 2, flow::OnDemand::no, Json::parse("[2]")},
      {"owner and another sender", aziza, 1, flow::OnDemand::no, Json::parse("[2,1]")},
      {"no owner, no sender", nobodys, nullptr, flow::OnDemand::no, Json::parse("[null]")},
      {"on demand", aziza, 1, flow::OnDemand::yes, Json::parse("[null]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t answered = desk.add_message(c.lead, {{"user_id", c.sender}});
    // `COALESCE` gives 0 on a desk without events, so the comparison below also works in the first
    // case.
    const std::int64_t seq = desk.count("SELECT COALESCE(MAX(seq), 0) FROM events");
    must(flow::receive_reply(*desk.conn, c.lead, "sms", answered, c.on_demand));
    Json users = Json::array();
    for (const auto& e : desk.rows("SELECT user_id FROM events WHERE seq > ?1 ORDER BY seq", {seq}))
      users.push_back(e["user_id"]);
    EXPECT_EQ(users, c.expect_users);
  }
}

TEST_F(Tick, AFamilyWaitingForAnAnswerDoesNotWriteAgain) {
  const Json message{{"id", 1}, {"lead_id", aziza}, {"channel", "sms"}, {"user_id", 1}};
  // Outside the sample no reply may be planned, however often chance is tried.
  for (int i = 0; i < 80; ++i) must(flow::maybe_schedule_reply(*desk.conn, message, flow::Sample::no));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs"), 0);
  // One in three hand-written messages is answered; the second chance finds the reply pending.
  for (int i = 0; i < 80; ++i) must(flow::maybe_schedule_reply(*desk.conn, message, flow::Sample::yes));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'reply'"), 1);
  // Finishes the planned reply, so that from here on the unread message added next is the sole
  // thing in the way.
  must(db::execute_sql(*desk.conn, "UPDATE jobs SET done = 1"));
  desk.add_message(aziza, {{"direction", "in"}, {"status", "received"}, {"seen", false}});
  for (int i = 0; i < 80; ++i) must(flow::maybe_schedule_reply(*desk.conn, message, flow::Sample::yes));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE done = 0"), 0);
  const Json unsent{{"id", 1}, {"lead_id", aziza}, {"channel", "sms"}};
  // Marks the unread message as seen; otherwise it would block the reply and hide that the missing
  // sender does so.
  must(db::execute_sql(*desk.conn, "UPDATE messages SET seen = 1"));
  for (int i = 0; i < 80; ++i) must(flow::maybe_schedule_reply(*desk.conn, unsent, flow::Sample::yes));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE done = 0"), 0);  // nobody sent it: no reply
}

TEST_F(Tick, FinishedJobsGoAfterAnHour) {
  clock.advance(3600);  // 12:53, a minute apart from every other test's first clean-up
  add_job("message_step", Json::object(), "2026-12-08T11:54:00Z", true);  // 59 minutes back
  add_job("message_step", Json::object(), "2026-12-08T11:52:00Z", true);  // 61 minutes back
  add_job("reply", Json::object(), "2026-12-01T00:00:00Z", true);         // long gone
  add_job("other", Json::object(), "2026-12-01T00:00:00Z", true);         // a kind nobody runs
  pass();
  // Finished jobs are kept for an hour after `run_at`, so the one 59 minutes back stays and the
  // one 61 minutes back goes. Job 4 stays in spite of its age, as the clean-up leaves kinds it
  // does not know.
  EXPECT_EQ(desk.rows("SELECT id FROM jobs ORDER BY id"), Json::parse(R"([{"id":1},{"id":4}])"));
  add_job("reply", Json::object(), "2026-12-01T00:00:00Z", true);
  // The clean-up does not run at every pass but 20 seconds after the last one. At 19 seconds the
  // old reply is still there, making 3 jobs; one second more and it is gone. Job 1 is then 59
  // minutes and 20 seconds old, so it still stays.
  clock.advance(19);
  pass();
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs"), 3);
  clock.advance(1);
  pass();
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs"), 2);
}

TEST_F(Tick, AFailedCommitRollsThePassBack) {
  must(db::execute_batch(*desk.conn, R"sql(
    PRAGMA foreign_keys = ON;
    CREATE TABLE parent (id INTEGER PRIMARY KEY);
    CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);
    CREATE TRIGGER orphan AFTER UPDATE OF status ON messages WHEN NEW.status = 'sent'
    BEGIN INSERT INTO child VALUES (42); END;)sql"));
  const std::int64_t id = send("sms");
  // The result is kept instead of going through `must`, as the error is what the test is after.
  // The name hides the fixture's `pass()` here.
  const auto pass = flow::flow_tick(*desk.conn);
  EXPECT_EQ(test::error_of(pass), "error: FOREIGN KEY constraint failed");
  must(db::execute_batch(*desk.conn, "BEGIN; ROLLBACK"));  // no transaction was left open
  // The update to sent had already been made when the commit failed. Both it and the planned
  // delivery job must be undone, or the message would be delivered without having been sent.
  EXPECT_EQ(status(id), "queued");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(Tick, APassInsideAnOpenTransactionLeavesItOpen) {
  const std::int64_t id = send("sms");
  // The message was queued before this BEGIN, so the rollback further down undoes the work of the
  // pass and not the message itself.
  must(db::execute_batch(*desk.conn, "BEGIN"));
  pass();
  // SQLite refuses a BEGIN inside a transaction, so its failure shows that one is still open.
  EXPECT_FALSE(db::execute_batch(*desk.conn, "BEGIN").ok());  // still inside the caller's transaction
  must(db::execute_batch(*desk.conn, "ROLLBACK"));
  // Had the pass committed for itself, the message would still be "sent" after the rollback.
  EXPECT_EQ(status(id), "queued");
}

// The job runner with a break after every piece of work (a share of no
// length), as a pass that runs long breaks its hold.
struct Shares {
  // Handed both to `PassHolds` and to `run_flow_jobs`, so the two work on the same list; it has to
  // outlive the `holds` object.
  std::vector<db::Json> replies;
  std::vector<bool> open_at_break;  // whether a transaction was open at each break
};

// A pass that runs long gives the lock up between two messages with nothing
// left open, and reads again afterwards what a window changed meanwhile.
TEST_F(Tick, ALongPassGivesTheLockUpBetweenItsShares) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(send("sms"));
  Shares shares;
  // Called at each break. It returns the connection to go on with, and null stands for a poisoned
  // lock.
  const flow::LockBreak pause = [&]() -> db::Connection* {
    shares.open_at_break.push_back(db::in_open_transaction(*desk.conn));
    // Changes the fourth message after the runner has started. A runner that worked from a list
    // read at the beginning would send it all the same.
    if (shares.open_at_break.size() == 1)  // a window takes the last message back meanwhile
      must(db::execute_sql(*desk.conn, "UPDATE messages SET status = 'failed' WHERE id = ?1", {ids[3]}));
    return desk.conn.get();
  };
  // A share of 0 ms is used up at once, so a break follows each piece of work without the test
  // having to wait.
  flow::PassHolds holds(*desk.conn, pause, shares.replies, std::chrono::milliseconds(0));
  must(flow::run_flow_jobs(flow::Linked::no, holds, kNowText, flow::Sample::no, {}, shares.replies));
  // Ends the last hold. It has to come before the BEGIN at the end of the test, which would fail
  // if a transaction were still open.
  must(holds.end());
  // Compares number and content together: exactly three breaks, and no open transaction at any of
  // them.
  EXPECT_EQ(shares.open_at_break, std::vector<bool>(3, false));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status(ids[i]), "sent");
  EXPECT_EQ(status(ids[3]), "failed");
  must(db::execute_batch(*desk.conn, "BEGIN; ROLLBACK"));  // no transaction was left open
}

// A lock that comes back poisoned from a break ends the runner there: what
// went before the break stays, nothing is written after it.
TEST_F(Tick, APoisonedLockAfterAShareEndsTheRunner) {
  const std::int64_t first = send("sms");
  const std::int64_t second = send("sms");
  Shares shares;
  // The null comes at the first break, after the first message was handled and before the second.
  const flow::LockBreak poisoned = []() -> db::Connection* { return nullptr; };
  flow::PassHolds holds(*desk.conn, poisoned, shares.replies, std::chrono::milliseconds(0));
  EXPECT_EQ(
      test::error_of(flow::run_flow_jobs(flow::Linked::no, holds, kNowText, flow::Sample::no, {}, shares.replies)),
      "error: poisoned lock: another task failed inside");
  // The holder gives out no connection after the failure, so a caller has to check for null before
  // it writes anything more.
  EXPECT_EQ(holds.conn_after(), nullptr);
  // The first share was committed before the break, so the error that ends the runner does not
  // undo it.
  EXPECT_EQ(status(first), "sent");
  EXPECT_EQ(status(second), "queued");
}

}  // namespace
