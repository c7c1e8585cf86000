// What comes back of the messages sent through the centre, pulled from the
// fake centre: delivery statuses and staff messages from the message log, the
// families' replies from the threads, each taken in once across pulls.
#include <gtest/gtest.h>

#include "db/rows.hpp"
#include "db/settings.hpp"
#include "sync/message_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

// The lead gets user 1 as its owner, so notices have a receiver, and the outbox is emptied, so
// whatever a test counts there was put in by the pull.
struct PullMessages : test::MessageDesk {
  PullMessages() {
    run("UPDATE leads SET owner_id = 1 WHERE id = ?1", {lead_id});
    run("DELETE FROM sync_outbox");
  }

  // Turns a queued message into one that has already left the desk. The client key goes into
  // `external_id`, which is what a log item is matched by, and the outbox entry made by queueing
  // is removed so it is not counted later. Without `sent_at` the column is null.
  std::int64_t sent(const char* client_key, const char* status, std::optional<std::string> sent_at = {}) {
    const std::int64_t id = queue("sms", "Hello");
    run("UPDATE messages SET external_id = ?1, status = ?2, sent_at = ?3 WHERE id = ?4",
        {client_key, status, sent_at, id});
    run("DELETE FROM sync_outbox");
    return id;
  }
  void log(Json item) {
    std::lock_guard hold(messages->mutex);
    messages->add_log_item(std::move(item));
  }
  // A failed ASSERT ends only this helper, not the test that called it, so later checks may fail
  // as a consequence.
  void pull_statuses() {
    const auto result = crm_sync::pull_message_statuses(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  void pull_replies() {
    const auto result = crm_sync::pull_incoming_messages(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // How far the message log has been read. It is null until a pull has moved it, which is not the
  // same as 0.
  Json mark() {
    const auto marks = db::stored_setting(conn(), "sync_marks");
    return marks ? db::member_or_null(*marks, "messages") : Json();
  }
  // A thread of the lead's family (contact 55) the desk has read up to `last`.
  void thread(std::int64_t thread_id, std::int64_t last) {
    run("INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, ?2, 55, ?3)",
        {lead_id, thread_id, last});
  }
  // Gives the id the fake centre assigned to the message. The time is fixed, 09:30 at +05:00, and
  // is stored on the desk as 04:30Z.
  std::int64_t say(std::int64_t thread_id, std::int64_t sender, const char* body, bool deleted = false) {
    std::lock_guard hold(messages->mutex);
    return messages->add_thread_message(thread_id, sender, body, "2026-12-14T09:30:00+05:00", deleted);
  }
};

// ---- The message log -------------------------------------------------------------------

TEST_F(PullMessages, StatusesChangeOnlyWhereTheCentresWordDiffers) {
  // Only this message already has a send time, so it shows that a time from the log does not
  // replace one the desk holds.
  const std::int64_t delivered = sent("k1", "sending", "2026-12-14T09:00:00Z");
  const std::int64_t bounced = sent("k2", "sending");
  const std::int64_t same = sent("k3", "sent");
  run("UPDATE messages SET error = 'old' WHERE id = ?1", {same});
  log({{"client_key", "k1"}, {"status", "delivered"}, {"sent_at", "2026-12-14T09:59:00Z"}});
  // The centre's "skipped" is stored as "failed", with the reason trimmed.
  log({{"client_key", "k2"}, {"status", "skipped"}, {"error", "  Unreachable number "}});
  log({{"client_key", "k3"}, {"status", "sent"}, {"error", "new"}});
  const std::int64_t notices_before = count("SELECT COUNT(*) FROM notices");
  pull_statuses();

  const auto asked = centre.requests_to("GET", "/desk/messages/");
  ASSERT_EQ(asked.size(), 1u);
  using Pairs = std::multimap<std::string, std::string>;
  // With no mark stored the log is asked for from 0.
  EXPECT_EQ(asked[0].query, (Pairs{{"after", "0"}, {"page_size", "200"}}));
  EXPECT_EQ(message(delivered)["status"], "delivered");
  EXPECT_EQ(message(delivered)["sent_at"], "2026-12-14T09:00:00Z");  // the first send time stays
  EXPECT_EQ(message(bounced)["status"], "failed");
  EXPECT_EQ(message(bounced)["error"], "Unreachable number");
  EXPECT_EQ(message(same)["error"], "old");  // an unchanged status writes nothing
  // Of the three items only the failure is worth a notice; the delivery and the unchanged status
  // raise none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices") - notices_before, 1);
  const Json notice = query("SELECT title, body, lead_id FROM notices ORDER BY id DESC LIMIT 1")[0];
  EXPECT_EQ(notice["title"], "Message to Malika Yusupova was not delivered");
  EXPECT_EQ(notice["body"], "Unreachable number");
  // Three items were read, so the mark is 3, and the next pull asks for what comes after it.
  EXPECT_EQ(mark(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);  // nothing goes back to the centre

  // A later item for a known key is a new entry in the log, the fourth. The status moves on from
  // "delivered" to "unknown", and that raises a notice with its own wording.
  log({{"client_key", "k1"}, {"status", "unknown"}});
  pull_statuses();
  EXPECT_EQ(centre.requests_to("GET", "/desk/messages/").back().query.find("after")->second, "3");
  EXPECT_EQ(message(delivered)["status"], "unknown");
  EXPECT_EQ(query("SELECT title FROM notices ORDER BY id DESC LIMIT 1")[0]["title"],
            "Message to Malika Yusupova is not confirmed");
  EXPECT_EQ(mark(), 4);
}

TEST_F(PullMessages, AStaffMessageIsCopiedOnceAndFollowedByLaterStatuses) {
  // The key matches no message of the desk, so the item must bring everything a copy needs: lead,
  // author, channel, text and times. The lead is named by its centre id, 4021.
  const Json item = {{"client_key", "staff-1"},
                     {"status", "sent"},
                     {"lead", 4021},
                     {"created_by", {{"kind", "staff"}, {"id", 31}, {"display_name", "Sherzod Aliyev"}}},
                     {"channel", "email"},
                     {"subject", "Timetable"},
                     {"body", "Classes start Monday."},
                     {"created_at", "2026-12-14T14:00:00+05:00"},
                     {"sent_at", "2026-12-14T14:00:05+05:00"}};
  log(item);
  log({{"client_key", "staff-2"}, {"status", "sent"}, {"lead", 9999}, {"channel", "sms"}, {"body", "Unknown lead"}});
  pull_statuses();
  pull_statuses();  // nothing new: no second copy

  // The left join keeps a copy in the result even when its author was not stored, so such a
  // failure shows as a null author and not as a missing row.
  const Json copies = query(
      "SELECT m.lead_id, u.full_name AS author, m.channel, m.direction, m.subject, m.body, m.status, m.created_at, "
      "m.send_at, m.sent_at FROM messages m LEFT JOIN users u ON u.id = m.user_id WHERE m.external_id = 'staff-1'");
  ASSERT_EQ(copies.size(), 1u);
  // The log has no planned send time, so `send_at` takes the creation time: 14:00 at +05:00 gives
  // 09:00Z for both.
  EXPECT_EQ(copies[0], Json::parse(R"({"lead_id":)" + std::to_string(lead_id) +
                                   R"(,"author":"Sherzod Aliyev",)"
                                   R"("channel":"email","direction":"out","subject":"Timetable",)"
                                   R"("body":"Classes start Monday.","status":"sent",)"
                                   R"("created_at":"2026-12-14T09:00:00Z","send_at":"2026-12-14T09:00:00Z",)"
                                   R"("sent_at":"2026-12-14T09:00:05Z"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);  // the unknown lead's item is passed over
  const Json activity = query("SELECT kind, direction, title, body, created_at FROM activities")[0];
  EXPECT_EQ(activity, Json::parse(R"({"kind":"email","direction":"out","title":"E-mail sent",)"
                                  R"("body":"Classes start Monday.","created_at":"2026-12-14T09:00:00Z"})"));
  // The item of the unknown lead counts as read too; otherwise it would be asked for again on
  // every pull.
  EXPECT_EQ(mark(), 2);

  // Key and status are enough now, because the copy made earlier is found by its key and only its
  // status changes.
  log({{"client_key", "staff-1"}, {"status", "delivered"}});
  pull_statuses();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(query("SELECT status FROM messages")[0]["status"], "delivered");
}

TEST_F(PullMessages, AnItemThatCannotBeStoredIsSkippedAndTheMarkMoves) {
  const std::int64_t known = sent("k1", "sending");
  // A known lead but no channel, so the message cannot be stored. It comes first in the log to
  // show that the item behind it is still handled.
  log({{"client_key", "no-channel"}, {"status", "sent"}, {"lead", 4021}, {"body", "Where does this go?"}});
  log({{"client_key", "k1"}, {"status", "delivered"}});
  pull_statuses();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE external_id = 'no-channel'"), 0);
  // The activity must not remain without its message: the skipped item leaves neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 0);
  EXPECT_EQ(message(known)["status"], "delivered");
  // Both items are behind the mark, so one bad item cannot hold up the log.
  EXPECT_EQ(mark(), 2);
}

TEST_F(PullMessages, ALogThatAnswersNothingUsableLeavesTheMark) {
  // A real item is waiting, so a mark that moved during the cases below would mean losing it.
  log({{"client_key", "k1"}, {"status", "sent"}});
  struct Case {
    const char* name;
    Reply reply;
  };
  // The pull reports success in all three cases but takes nothing in, so the next one starts from
  // the same place.
  const Case cases[] = {{"refused", Reply::refusal(500, "")},
                        {"not a list", Reply::data(Json::object())},
                        {"empty", Reply::data(Json::array())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("GET", "/desk/messages/", c.reply);
    pull_statuses();
    EXPECT_TRUE(mark().is_null());
  }
  // A 401 is not passed over like the 500 above: the session is over, so the pull ends with an
  // error the user can act on.
  centre.script("GET", "/desk/messages/", Reply::refusal(401, "not_authenticated"));
  const auto ended = crm_sync::pull_message_statuses(*app);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().failure().text(), "unauthorized: Your session with the centre has ended. Sign in again.");
}

// ---- Families' replies -------------------------------------------------------------

TEST_F(PullMessages, AFamilysReplyIsStoredOnceWithItsActivityNoticeAndTouch) {
  // The desk has read this thread up to 100, so the fake centre numbers its next messages from 101
  // and all four below are unread.
  thread(7, 100);
  {
    std::lock_guard hold(messages->mutex);
    messages->next_message = 101;
  }
  const std::int64_t reply = say(7, 55, "Yes, Monday suits us");  // 101
  say(7, 900, "Great, see you");                                  // 102: the desk's own
  say(7, 55, "Removed", true);                                    // 103: deleted
  say(7, 66, "Someone else");                                     // 104: not the family
  pull_replies();

  const auto pages = centre.requests_to("GET", "/messaging/threads/7/messages/");
  ASSERT_EQ(pages.size(), 1u);
  using Pairs = std::multimap<std::string, std::string>;
  // The page starts after the last id stored for the thread.
  EXPECT_EQ(pages[0].query, (Pairs{{"after_id", "100"}, {"page_size", "100"}}));
  const Json stored = query(
      "SELECT id, lead_id, user_id, channel, direction, subject, body, status, seen, created_at, external_id "
      "FROM messages");
  ASSERT_EQ(stored.size(), 1u);
  const std::int64_t id = stored[0]["id"];
  // The external id is built from the thread and message ids, "thread:7:101". It is how a reply
  // that is read again is recognised.
  EXPECT_EQ(stored[0], Json::parse(R"({"id":)" + std::to_string(id) + R"(,"lead_id":)" + std::to_string(lead_id) +
                                   R"(,"user_id":null,"channel":"app","direction":"in","subject":null,)"
                                   R"("body":"Yes, Monday suits us","status":"received","seen":false,)"
                                   R"("created_at":"2026-12-14T04:30:00Z","external_id":"thread:7:)" +
                                   std::to_string(reply) + R"("})"));
  const Json activity = query("SELECT id, kind, direction, title, user_id, meta_json FROM activities")[0];
  // The activity title has the first name alone, while the notice further down has the full name.
  EXPECT_EQ(activity["title"], "Malika replied");
  EXPECT_EQ(activity["kind"], "app");
  EXPECT_EQ(activity["direction"], "in");
  EXPECT_TRUE(activity["user_id"].is_null());
  // The activity is sent on to the centre; the message itself came from there and has no entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'activities' AND row_id = ?1",
                  {activity["id"].get<std::int64_t>()}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 1);  // nothing else goes back
  EXPECT_EQ(query("SELECT last_contact_at FROM leads WHERE id = ?1", {lead_id})[0]["last_contact_at"],
            "2026-12-14T04:30:00Z");
  const Json notice = query("SELECT title, body, user_id FROM notices ORDER BY id DESC LIMIT 1")[0];
  EXPECT_EQ(notice, Json::parse(R"({"title":"Malika Yusupova replied","body":"Yes, Monday suits us","user_id":1})"));
  // Only message 101 was stored, but the three that were passed over count as read, so they are
  // not fetched again.
  EXPECT_EQ(count("SELECT last_message_id FROM lead_threads"), 104);  // past every message read

  pull_replies();  // the newest message is known: the thread is not asked again
  EXPECT_EQ(centre.requests_to("GET", "/messaging/threads/7/messages/").size(), 1u);
  // Sets the thread back so the same page is fetched once more, as after a pull that stored a
  // reply but not its progress.
  run("UPDATE lead_threads SET last_message_id = 100");
  pull_replies();  // the same page read twice stores nothing twice
  EXPECT_EQ(centre.requests_to("GET", "/messaging/threads/7/messages/").size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 1);
}

TEST_F(PullMessages, AReplyToALeadWithoutAnOwnerNotifiesEveryone) {
  // The owner is the notice's receiver; without one its `user_id` is null, which stands for
  // everyone.
  run("UPDATE leads SET owner_id = NULL WHERE id = ?1", {lead_id});
  thread(7, 0);
  say(7, 55, "Hello?");
  pull_replies();
  const Json notice = query("SELECT title, user_id FROM notices ORDER BY id DESC LIMIT 1")[0];
  EXPECT_EQ(notice["title"], "Malika Yusupova replied");
  EXPECT_TRUE(notice["user_id"].is_null());
}

TEST_F(PullMessages, NoThreadsNoRequest) {
  pull_replies();
  // Without followed threads not even the list of threads is asked for.
  EXPECT_EQ(centre.requests().size(), 0u);
}

TEST_F(PullMessages, AnUnreachableThreadPageEndsThePullKeepingWhatWasStored) {
  // A second family on its own thread, so one thread can succeed and the other fail within the
  // same pull.
  const std::int64_t other = family("4022", 8, "Bobur Aliev", std::nullopt);
  thread(7, 0);
  run("INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, 8, 56, 0)", {other});
  say(7, 55, "First family");
  say(8, 56, "Second family");
  Reply dropped;
  dropped.drop = true;
  centre.script("GET", "/messaging/threads/8/messages/", dropped);
  const auto result = crm_sync::pull_incoming_messages(*app);
  ASSERT_FALSE(result.ok());
  // A dropped connection ends the pull as offline, unlike a refused log page, which the pull of
  // statuses passes over.
  EXPECT_TRUE(result.error().is_offline());
  // What the first thread brought is kept although the pull as a whole failed.
  EXPECT_EQ(query("SELECT body FROM messages")[0]["body"], "First family");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  pull_replies();
  // The next pull adds the second family's reply and does not store the first one twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(PullMessages, TheThreadListMapsEachThreadToItsNewestMessage) {
  // Thread 1 is listed twice and ends at 12. Thread 2 has no last message and thread 4 has an id
  // that is not a whole number, so both map to 0. The thread whose own id is text is left out
  // altogether.
  const Json items = Json::parse(R"([{"id":1,"last_message":{"id":10}},{"id":2},{"id":"3","last_message":{"id":5}},
                                     {"id":4,"last_message":{"id":2.5}},{"id":1,"last_message":{"id":12}}])");
  const std::map<std::int64_t, std::int64_t> expected = {{1, 12}, {2, 0}, {4, 0}};
  EXPECT_EQ(crm_sync::map_thread_last_message(items), expected);
}

}  // namespace
