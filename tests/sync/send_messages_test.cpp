// The messages pass against the fake centre: one message a pass, the SMS and
// e-mail road with its idempotency key and every refusal, the app road with
// the contacts search and the threads, and what each outcome leaves behind.
#include <gtest/gtest.h>

#include <regex>

#include "sync/message_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

// Each test puts messages in the outbox with queue(), scripts the fake centre's answers where
// needed, and runs passes that take up at most one due message. The result is read from three
// places: the messages row, its sync_outbox row and the requests the fake recorded. Time moves
// only through set_clock(), so a message put off for 15 s waits until the test moves the clock or
// clears next_try_at. Tests that expect a pass to fail call send_queued_messages() themselves
// instead of pass(). The fake's own lists are read and changed under messages->mutex.
struct SendMessages : test::MessageDesk {
  // The app activity the pipeline logged for a message, taken out of the outbox
  // again so that only this pass can queue it.
  std::int64_t app_activity(std::int64_t message_id) {
    // The message_id in meta_json is what ties the activity to its message; nothing else in the
    // row points to it.
    const std::int64_t id = insert(
        "INSERT INTO activities (lead_id, user_id, kind, direction, title, body, meta_json, created_at) "
        "VALUES (?1, 1, 'app', 'out', 'App message sent', 'Hi', ?2, ?3)",
        {lead_id, Json{{"message_id", message_id}}.dump(), test::kNow});
    // Empties the outbox of every activity, not just this one, so call it before the pass whose
    // touches are to be counted.
    run("DELETE FROM sync_outbox WHERE tbl = 'activities'");
    return id;
  }
  // Gives 1 once a sent message has put its activity back in the outbox, and 0 while it has not or
  // when the message failed.
  std::int64_t touches_queued(std::int64_t activity_id) {
    return count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'activities' AND row_id = ?1", {activity_id});
  }
  // Sets the contact and the installed flag together, so the app road can go straight to the
  // thread without a contacts search.
  void known_contact(std::int64_t contact) {
    run("UPDATE leads SET app_contact_id = ?1, app_installed = 1 WHERE id = ?2", {contact, lead_id});
  }
  Json lead_app_state() { return query("SELECT app_contact_id, app_installed FROM leads WHERE id = ?1", {lead_id})[0]; }
};

// ---- The SMS and e-mail road --------------------------------------------------------

TEST_F(SendMessages, AnSmsGoesWithItsExactBodyAndIdempotencyKey) {
  // The spaces are there on purpose: the request must carry the bare number 4021, so the stored id
  // has to be trimmed and turned into an integer.
  run("UPDATE leads SET external_id = ' 4021 ' WHERE id = ?1", {lead_id});
  const std::int64_t id = queue("sms", "See you at 5");
  pass();

  const auto posts = centre.requests_to("POST", "/desk/messages/");
  ASSERT_EQ(posts.size(), 1u);
  const Json stored = message(id);
  // The key is different on every run, so it is read back from the message and then used to build
  // the expected body and header.
  const std::string key = stored["external_id"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}")));
  // Compares the raw text, so a renamed, extra or missing field fails here. An SMS has no subject,
  // yet the field is still sent, as null.
  EXPECT_EQ(posts[0].body,
            R"({"body":"See you at 5","channel":"sms","client_key":")" + key + R"(","lead":4021,"subject":null})");
  // The header carries the prefix and the key, while client_key in the body carries the key alone.
  EXPECT_EQ(posts[0].header("Idempotency-Key"), "crm-message-" + key);
  EXPECT_EQ(posts[0].bearer(), "key-1");   // the author's own key
  EXPECT_EQ(stored["status"], "sending");  // the centre answered "queued"
  EXPECT_EQ(stored["sent_at"], test::kNow);
  EXPECT_TRUE(outbox_row(id).is_null());
}

TEST_F(SendMessages, AnEmailKeepsItsKeyAcrossBusyAnswersAndIsTakenOnce) {
  const std::int64_t id = queue("email", "Welcome");
  // A message that already has a key must keep it. The padding shows that it is trimmed before
  // use, and the last check of the row shows that the trimmed form is stored.
  run("UPDATE messages SET subject = 'Open day', external_id = '  kept-key  ' WHERE id = ?1", {id});
  // Each scripted answer serves one request, so the first three attempts are refused and the
  // fourth gets the fake's ordinary answer.
  for (int i = 0; i < 3; ++i) centre.script("POST", "/desk/messages/", Reply::refusal(503, "", "Down"));

  // Each time is exactly the next_try_at left by the attempt before, which also shows that a row
  // is due at that very second and not only after it.
  const char* clock[] = {"2026-12-14T10:00:00Z", "2026-12-14T10:00:15Z", "2026-12-14T10:00:30Z"};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    set_clock(clock[attempt - 1]);
    pass();
    const Json row = outbox_row(id);
    EXPECT_EQ(row["attempts"], attempt);
    // Always 15 s ahead, never the growing delay of other rows.
    EXPECT_EQ(row["next_try_at"], db::format_instant(*db::parse_instant(clock[attempt - 1]) + 15));
    EXPECT_EQ(row["last_error"], "The centre had a problem answering (503).");
    pass();  // not due yet: no request
    // Still equal to the attempt number after two passes, so the second pass sent nothing.
    EXPECT_EQ(requests("POST", "/desk/messages/"), static_cast<std::size_t>(attempt));
  }
  set_clock("2026-12-14T10:00:45Z");
  pass();
  const auto posts = centre.requests_to("POST", "/desk/messages/");
  // Three refused attempts and the accepted one. The passes in between added none.
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Idempotency-Key"), "crm-message-kept-key");
    EXPECT_EQ(post.json()["client_key"], "kept-key");
    EXPECT_EQ(post.json()["subject"], "Open day");
  }
  EXPECT_EQ(message(id)["status"], "sending");
  EXPECT_EQ(message(id)["external_id"], "kept-key");

  // The same key asked again gets the same answer, and the centre keeps one message.
  run("UPDATE messages SET status = 'queued' WHERE id = ?1", {id});
  // The outbox row went away when the centre accepted the message, so setting the status back is
  // not enough: without a new row no pass would take the message up.
  run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('messages', ?1, 'x')", {id});
  pass();
  std::lock_guard hold(messages->mutex);
  EXPECT_EQ(messages->desk_messages.size(), 1u);
}

// Words the desk does not take over as they are: "queued" and an empty status become "sending",
// and "skipped" becomes "failed". The others pass through unchanged, "unknown" among them.
TEST_F(SendMessages, TheCentresStatusWordBecomesTheMessagesStatus) {
  struct Case {
    const char* centre_status;
    const char* status;
  };
  const Case cases[] = {{"queued", "sending"}, {"sent", "sent"},      {"delivered", "delivered"},
                        {"failed", "failed"},  {"skipped", "failed"}, {"unknown", "unknown"},
                        {"", "sending"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.centre_status);
    // The case "skipped" also gets the padded error, because the choice goes by the expected
    // status. " Bounced " must be stored as "Bounced", and an empty error as null.
    centre.script(
        "POST", "/desk/messages/",
        Reply::data({{"status", c.centre_status}, {"error", c.status == std::string("failed") ? " Bounced " : ""}}));
    const std::int64_t id = queue("sms", "Hello");
    pass();
    EXPECT_EQ(message(id)["status"], c.status);
    EXPECT_EQ(message(id)["error"], c.status == std::string("failed") ? Json("Bounced") : Json());
  }
}

// The centre's code picks the sentence, not the HTTP status alone. A 503 with channel_disabled
// fails the message for good, while a 503 without a code only puts it off for 15 s.
TEST_F(SendMessages, EveryRefusalFailsTheMessageWithTheFamilyFacingSentence) {
  struct Case {
    const char* name;
    const char* channel;
    int status;
    const char* code;
    const char* message;
    const char* error;
  };
  // The same code can read differently by channel: no_address speaks of a phone number for SMS and
  // of an e-mail address for e-mail. A code without a sentence of its own, such as "duplicate",
  // shows the centre's message, and an empty message falls back to a general sentence. The cases
  // after the 404 still expect answers from the centre, so that refusal must not stop later sends.
  const Case cases[] = {
      {"no desk service", "sms", 404, "not_found", "", "This centre's server cannot send SMS or e-mail yet."},
      {"merged", "sms", 409, "lead_merged", "", "This enquiry was merged into another one."},
      {"do not contact", "email", 409, "do_not_contact", "", "This family asked not to be contacted."},
      {"no phone", "sms", 409, "no_address", "", "There is no phone number for this family on the centre's records."},
      {"no e-mail", "email", 409, "no_address", "",
       "There is no e-mail address for this family on the centre's records."},
      {"sms switched off", "sms", 503, "channel_disabled", "", "SMS is not switched on for this centre yet."},
      {"e-mail switched off", "email", 422, "channel_disabled", "", "E-mail is not switched on for this centre yet."},
      {"other conflict", "sms", 409, "duplicate", "Sent a minute ago.", "Sent a minute ago."},
      {"not valid", "email", 422, "invalid", "", "The centre did not accept that."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("POST", "/desk/messages/", Reply::refusal(c.status, c.code, c.message));
    const std::int64_t id = queue(c.channel, "Hello");
    pass();
    const Json stored = message(id);
    EXPECT_EQ(stored["status"], "failed");
    EXPECT_EQ(stored["error"], c.error);
    EXPECT_TRUE(outbox_row(id).is_null());
    // The newest notice belongs to this case, since each failed message is expected to leave one
    // of its own.
    const Json last = query("SELECT title, body FROM notices ORDER BY id DESC LIMIT 1")[0];
    EXPECT_EQ(last["title"], "Message to Malika Yusupova was not sent");  // its writer hears of it
    EXPECT_EQ(last["body"], c.error);
  }
}

// Neither outcome says anything about the message itself, so the whole pass ends with an error and
// the message stays queued with no failed try held against it.
TEST_F(SendMessages, AnEndedSessionOrAnUnreachableCentreLeavesTheMessageQueued) {
  const std::int64_t id = queue("sms", "Hello");
  centre.script("POST", "/desk/messages/", Reply::refusal(401, "not_authenticated"));
  const auto ended = crm_sync::send_queued_messages(*app);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().failure().text(), "unauthorized: Your session with the centre has ended. Sign in again.");
  EXPECT_EQ(message(id)["status"], "queued");
  EXPECT_EQ(outbox_row(id)["attempts"], 0);

  // The author needs a key again after the ended session, or the second pass would have nothing to
  // send with and would not reach the dropped connection.
  give_key(1, "key-1");
  Reply dropped;
  dropped.drop = true;
  centre.script("POST", "/desk/messages/", dropped);
  const auto offline = crm_sync::send_queued_messages(*app);
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.error().is_offline());
  EXPECT_EQ(message(id)["status"], "queued");
  // Unlike a busy answer, a lost connection sets no 15 s wait, so the message is due again as soon
  // as the centre can be reached.
  EXPECT_TRUE(outbox_row(id)["next_try_at"].is_null());
}

TEST_F(SendMessages, NoDeskServiceFailsSmsWithoutARequest) {
  // The flag lives in the sync status that the pass reads. The lock is a temporary and is let go
  // at the end of this line, before the pass needs the status.
  crm_sync::sync_status().lock()->desk = false;
  const std::int64_t id = queue("email", "Hello");
  pass();
  EXPECT_EQ(message(id)["status"], "failed");
  EXPECT_EQ(message(id)["error"], "This centre's server cannot send SMS or e-mail yet.");
  // Counts requests of every kind, so the message failed on the flag alone, without asking the
  // centre.
  EXPECT_EQ(centre.requests().size(), 0u);
}

// ---- The pass --------------------------------------------------------------------

TEST_F(SendMessages, OneDueMessageAPassInSendTimeOrder) {
  // The clock stands at 10:00, so 09:50 and 09:00 are past and 11:00 is not. They are queued out
  // of order so that the order of insertion cannot give the right result by chance.
  const std::int64_t later = queue("sms", "later", 1, "2026-12-14T09:50:00Z");
  const std::int64_t future = queue("sms", "future", 1, "2026-12-14T11:00:00Z");
  const std::int64_t undated = queue("sms", "undated", 1);
  const std::int64_t earlier = queue("sms", "earlier", 1, "2026-12-14T09:00:00Z");
  // By send time this one would go before the 09:50 message, but its retry is set for 10:05, and
  // both times must have come before a message is due.
  run("UPDATE sync_outbox SET next_try_at = '2026-12-14T10:05:00Z' WHERE row_id = ?1", {earlier});

  // A message without a send time goes before any dated one, although this one was queued after
  // "later".
  for (const char* body : {"undated", "later"}) {
    pass();
    const auto posts = centre.requests_to("POST", "/desk/messages/");
    EXPECT_EQ(posts.back().json()["body"], body);
  }
  pass();  // the earlier one waits for its retry, the future one for its time
  EXPECT_EQ(requests("POST", "/desk/messages/"), 2u);
  EXPECT_EQ(message(future)["status"], "queued");
  EXPECT_EQ(message(earlier)["status"], "queued");
  EXPECT_EQ(message(undated)["status"], "sending");
  EXPECT_EQ(message(later)["status"], "sending");
}

// A row whose message has already been settled is cleared away without a request. If it stayed,
// every pass would find it again.
TEST_F(SendMessages, MessagesNoLongerQueuedLoseTheirOutboxRow) {
  const std::int64_t id = queue("sms", "Hello");
  run("UPDATE messages SET status = 'failed' WHERE id = ?1", {id});
  pass();
  EXPECT_TRUE(outbox_row(id).is_null());
  EXPECT_EQ(centre.requests().size(), 0u);
}

TEST_F(SendMessages, ALeadOnItsWayToTheCentreHoldsItsMessageThenFailsIt) {
  const std::int64_t lead = family(std::nullopt, 8, "Bobur Aliev", std::nullopt);
  // This row is what marks the lead as still on its way. While it exists the message waits, and no
  // attempt is counted.
  run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('leads', ?1, 'x')", {lead});
  const std::int64_t id = queue("sms", "Hello", 1, std::nullopt, lead);
  pass();
  EXPECT_EQ(message(id)["status"], "queued");
  EXPECT_EQ(outbox_row(id)["attempts"], 0);

  // With the row gone the lead has neither a place at the centre nor a way there, so waiting
  // longer would be pointless and the message fails.
  run("DELETE FROM sync_outbox WHERE tbl = 'leads'");
  pass();
  EXPECT_EQ(message(id)["status"], "failed");
  EXPECT_EQ(message(id)["error"], "This lead is not at the centre, so the message could not be sent.");
  EXPECT_EQ(centre.requests().size(), 0u);
}

// Messages go out under their author's own key, so a missing key is a matter for one author and
// must not block the rest of the queue.
TEST_F(SendMessages, AnAuthorWithoutAKeyHoldsOnlyTheirOwnMessage) {
  agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
  const std::int64_t held = queue("sms", "from Aziza", 2);
  const std::int64_t other = queue("sms", "from the admin", 1);
  // This pass is spent on the held message: it sends nothing and puts the message off by 15 s,
  // which is what lets the next pass reach the other one.
  pass();
  EXPECT_EQ(message(held)["status"], "queued");
  EXPECT_EQ(outbox_row(held)["next_try_at"], "2026-12-14T10:00:15Z");
  pass();
  // At 10:00:00 the held message is not due before 10:00:15, so this extra pass must send nothing
  // and add no second notice.
  pass();
  EXPECT_EQ(message(other)["status"], "sending");
  const auto posts = centre.requests_to("POST", "/desk/messages/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json()["body"], "from the admin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices WHERE title = 'A message waits for Aziza Rahimova to sign in'"), 1);
}

// ---- The app road --------------------------------------------------------------------

TEST_F(SendMessages, AnAppMessageOpensTheThreadWithTheKnownContact) {
  known_contact(55);
  const std::int64_t id = queue("app", "Hi there");
  const std::int64_t activity = app_activity(id);
  pass();

  // The lead already has its contact, so asking the centre for it would be a wasted request.
  EXPECT_EQ(requests("GET", "/messaging/contacts/"), 0u);
  const auto posts = centre.requests_to("POST", "/messaging/threads/");
  ASSERT_EQ(posts.size(), 1u);
  // The message has no subject, so the thread takes the centre's name. The text travels as
  // first_body, which opens the thread and writes the message in one request.
  EXPECT_EQ(posts[0].body, R"({"first_body":"Hi there","participant_ids":[55],"subject":"Bright Future"})");
  EXPECT_EQ(posts[0].bearer(), "key-1");
  // Remembering the thread on the lead is what sends the next app message into it instead of
  // opening another.
  EXPECT_EQ(query("SELECT lead_id, thread_id, contact_user_id, last_message_id FROM lead_threads"),
            Json::parse(R"([{"lead_id":)" + std::to_string(lead_id) +
                        R"(,"thread_id":1,"contact_user_id":55,"last_message_id":100}])"));
  EXPECT_EQ(message(id)["status"], "sent");
  // Made of the thread id and the message id, here 1 and 100, both given out by the fake.
  EXPECT_EQ(message(id)["external_id"], "thread:1:100");
  // The activity is queued again only now that the message has gone, so the centre hears of the
  // touch after the message exists.
  EXPECT_EQ(touches_queued(activity), 1);
  EXPECT_TRUE(outbox_row(id).is_null());
}

TEST_F(SendMessages, AnAppMessageGoesIntoTheLeadsThread) {
  known_contact(55);
  // The last message id is set to 500, far above the ids the fake gives out, to show what happens
  // when a new id is lower.
  run("INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, 7, 55, 500)",
      {lead_id});
  messages->add_thread_message(7, 55, "Hello", test::kNow);  // id 100
  const std::int64_t id = queue("app", "Hi again");
  pass();

  const auto posts = centre.requests_to("POST", "/messaging/threads/7/messages/");
  ASSERT_EQ(posts.size(), 1u);
  // A thread that exists already has its people and its subject, so only the text is sent.
  EXPECT_EQ(posts[0].body, R"({"body":"Hi again"})");
  EXPECT_EQ(message(id)["external_id"], "thread:7:101");
  // The new message got id 101. Storing it over 500 would move the mark back, so the higher value
  // stays.
  EXPECT_EQ(count("SELECT last_message_id FROM lead_threads"), 500);  // never lowered
}

// The name only narrows the search. The contact is then picked by profile_id, which is why entries
// with the same name and another profile are passed over.
TEST_F(SendMessages, TheContactIsSearchedByTheLearnersFirstName) {
  struct Case {
    const char* name;
    const char* learner;  // nullptr: none
    Json contacts;
    const char* search;  // nullptr: no request
    Json contact_id;     // stored on the lead afterwards
    bool installed;
    const char* status;
  };
  const Json match = Json::array({{{"profile_id", 7}, {"user_id", 56}, {"name", "Malika"}}});
  // Profile 8 is skipped, then the first entry with profile 7 settles it. Its user_id "x" is not a
  // number, so there is no contact, and the usable 57 after it is not tried.
  const Json first_decides = Json::array({{{"profile_id", 8}, {"user_id", 50}, {"name", "Malika"}},
                                          {{"profile_id", 7}, {"user_id", "x"}, {"name", "Malika"}},
                                          {{"profile_id", 7}, {"user_id", 57}, {"name", "Malika"}}});
  // A blank learner name counts as none, so the lead's own first name is used. "A Karimov" gives
  // the one-letter name "A", which is too short to search for: the message fails, but the
  // installed flag stays, since the centre was never asked.
  const Case cases[] = {
      {"lead's first name", "  ", match, "Malika", 56, true, "sent"},
      {"learner's first name", "Dilshod Karimov",
       Json::array({{{"profile_id", 7}, {"user_id", 58}, {"name", "Dilshod"}}}), "Dilshod", 58, true, "sent"},
      {"first match decides", nullptr, first_decides, "Malika", nullptr, false, "failed"},
      {"no match", nullptr, Json::array({{{"profile_id", 9}, {"user_id", 59}, {"name", "Malika"}}}), "Malika", nullptr,
       false, "failed"},
      {"one letter", "A Karimov", match, nullptr, nullptr, true, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.clear_requests();
    // The flag starts as 1 in every case, so a false afterwards can only have been written by this
    // pass.
    run("UPDATE leads SET student_name = ?1, app_contact_id = NULL, app_installed = 1 WHERE id = ?2",
        {c.learner ? db::SqlValue(c.learner) : db::SqlValue(nullptr), lead_id});
    // Without this, a case would write into the thread the case before it had opened.
    run("DELETE FROM lead_threads");
    {
      // The inner block ends the lock before the pass runs, because the fake needs this same list
      // to answer the search.
      std::lock_guard hold(messages->mutex);
      messages->contacts = c.contacts.get<std::vector<Json>>();
    }
    const std::int64_t id = queue("app", "Hi");
    pass();
    const auto searches = centre.requests_to("GET", "/messaging/contacts/");
    if (c.search) {
      ASSERT_EQ(searches.size(), 1u);
      using Pairs = std::multimap<std::string, std::string>;
      // Both sides are sorted by key, so the order in the address does not matter, but an extra or
      // missing parameter does.
      EXPECT_EQ(searches[0].query, (Pairs{{"category", "student"}, {"page_size", "100"}, {"search", c.search}}));
      EXPECT_TRUE(searches[0].body.empty());
      EXPECT_EQ(lead_app_state()["app_contact_id"], c.contact_id);
      EXPECT_EQ(lead_app_state()["app_installed"], c.installed);
    } else {
      EXPECT_TRUE(searches.empty());
    }
    EXPECT_EQ(message(id)["status"], c.status);
    const Json error =
        std::string(c.status) == "failed" ? Json("This family has not signed in to the Corvantis app yet.") : Json();
    EXPECT_EQ(message(id)["error"], error);
  }
}

// Only the centre's list says whether the family is in the app: a busy
// centre, a 404 (a search without a match is an empty list) or an answer that
// cannot be read leaves the message waiting its 15 s and the lead as it was, and the
// family's next try goes out.
TEST_F(SendMessages, ASearchTheCentreDidNotAnswerIsTriedAgainAndStoresNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* waiting;  // the message's last error while it waits
  };
  // Here even a 404 with the code not_found only delays the message, while on the SMS road the
  // same answer fails it. The waiting text is the centre's message if it sent one, a general
  // sentence if the body could be read, and otherwise says that it could not.
  const Case cases[] = {
      {"busy", Reply::refusal(503, ""), "The centre had a problem answering (503)."},
      {"throttled", Reply::refusal(429, "throttled"), "The centre is busy. Try again in a moment."},
      {"a gateway's page", Reply{200, "<html>maintenance</html>"}, "The centre's answer could not be read."},
      {"no list", Reply::data(Json::object()), "The centre's answer could not be read."},
      {"a gateway's 404", Reply{404, "<html>Not Found</html>"}, "The centre's answer could not be read."},
      {"a 404 without the centre's code", Reply{404, R"({"detail":"Not found."})"}, "The centre does not have that."},
      {"a 404 with another code", Reply::refusal(404, "route_missing", "No such path."), "No such path."},
      {"a 404 with the centre's own code", Reply::refusal(404, "not_found", "No such contact."), "No such contact."},
  };
  {
    std::lock_guard hold(messages->mutex);
    messages->contacts = {{{"profile_id", 7}, {"user_id", 56}, {"name", "Malika"}}};
  }
  // Carried from case to case, so that time only moves forward and each case starts where the last
  // one ended.
  std::string clock = test::kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the contact is enough to force a new search, even though the thread opened in the
    // case before is still stored for this lead.
    run("UPDATE leads SET app_contact_id = NULL, app_installed = 1 WHERE id = ?1", {lead_id});
    // Serves the first search only. The retry gets the fake's real list and finds user 56.
    centre.script("GET", "/messaging/contacts/", c.reply);
    const std::int64_t id = queue("app", "Hi");
    pass();
    EXPECT_EQ(message(id)["status"], "queued");
    EXPECT_EQ(outbox_row(id)["last_error"], c.waiting);
    EXPECT_EQ(lead_app_state(), (Json{{"app_contact_id", nullptr}, {"app_installed", true}}));

    // Must stop the test here when there is no retry time, since reading a null as a string would
    // throw.
    ASSERT_TRUE(outbox_row(id)["next_try_at"].is_string());
    clock = outbox_row(id)["next_try_at"].get<std::string>();
    set_clock(clock.c_str());
    pass();
    EXPECT_EQ(message(id)["status"], "sent");
    EXPECT_EQ(lead_app_state(), (Json{{"app_contact_id", 56}, {"app_installed", true}}));
  }
}

// A refusal fails the message with its own sentence, and is not remembered
// on the lead.
TEST_F(SendMessages, ARefusedSearchOrNoProfileStoresNothingOnTheLead) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"not allowed", Reply::refusal(403, "permission_denied", "You may not list contacts."),
       "You may not list contacts."},
  };
  run("UPDATE leads SET app_installed = 1 WHERE id = ?1", {lead_id});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("GET", "/messaging/contacts/", c.reply);
    const std::int64_t searched = queue("app", "Hi");
    const std::int64_t activity = app_activity(searched);
    pass();
    EXPECT_EQ(message(searched)["status"], "failed");
    EXPECT_EQ(message(searched)["error"], c.error);
    // A refusal to list contacts says nothing about the family, so the flag keeps its earlier
    // value, unlike after a list without a match.
    EXPECT_EQ(lead_app_state()["app_installed"], true);
    EXPECT_EQ(touches_queued(activity), 0);  // a failed message is no touch
  }

  // Without a student the message fails even though the contact is known, so the stored contact
  // alone is not enough to write to a family.
  run("UPDATE leads SET student_id = NULL WHERE id = ?1", {lead_id});
  known_contact(55);
  const std::int64_t no_profile = queue("app", "Hi");
  pass();
  EXPECT_EQ(message(no_profile)["status"], "failed");
  // The one search is from the loop above; the message without a profile added none.
  EXPECT_EQ(requests("GET", "/messaging/contacts/"), 1u);
  EXPECT_EQ(requests("POST", "/messaging/threads/"), 0u);
}

TEST_F(SendMessages, TheAppRoadsRefusals) {
  known_contact(55);
  struct Case {
    const char* name;
    Reply reply;
    const char* status;
    Json error;
  };
  // A 403 gets the app road's own sentence, and a 400 shows the centre's. A 201 without a thread
  // id still counts as sent, but leaves no thread to store and no external_id.
  const Case cases[] = {
      {"forbidden", Reply::refusal(403, "permission_denied"), "failed",
       "This account may not write to families in the Corvantis app."},
      {"not valid", Reply::refusal(400, "invalid", "Too long."), "failed", "Too long."},
      {"no thread id", Reply::data(Json::object(), 201), "sent", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("POST", "/messaging/threads/", c.reply);
    const std::int64_t id = queue("app", "Hi");
    pass();
    EXPECT_EQ(message(id)["status"], c.status);
    EXPECT_EQ(message(id)["error"], c.error);
    EXPECT_TRUE(message(id)["external_id"].is_null());
    // Still empty after each case, which is also why the next one opens a thread again and meets
    // its scripted answer.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lead_threads"), 0);
  }
}

TEST_F(SendMessages, ABusyCentreRetriesAnAppMessageWithoutHoldingOthersBack) {
  known_contact(55);
  const std::int64_t app_message = queue("app", "Hi");
  const std::int64_t sms = queue("sms", "Hello");
  centre.script("POST", "/messaging/threads/", Reply::refusal(429, "throttled"));
  // The pass itself succeeds: a busy answer concerns this message alone and, unlike a lost
  // connection, does not end the pass with an error.
  pass();
  EXPECT_EQ(message(app_message)["status"], "queued");
  EXPECT_EQ(outbox_row(app_message)["next_try_at"], "2026-12-14T10:00:15Z");
  EXPECT_EQ(outbox_row(app_message)["last_error"], "The centre is busy. Try again in a moment.");

  // The app message is not due until 10:00:15, so the SMS behind it gets this pass.
  pass();
  EXPECT_EQ(message(sms)["status"], "sending");

  set_clock("2026-12-14T10:00:15Z");
  pass();
  EXPECT_EQ(message(app_message)["status"], "sent");
  EXPECT_EQ(requests("POST", "/messaging/threads/"), 2u);
}

TEST_F(SendMessages, ANewThreadIsNamedBySubjectThenByTheCentre) {
  known_contact(55);
  struct Case {
    const char* name;
    const char* subject;  // nullptr: none
    std::string centre_name, slug;
    std::string expect;
  };
  // Kept in a variable because the case below stores only a pointer to its characters, which must
  // stay valid through the loop.
  const std::string long_subject(250, 'x');
  // Each case empties one more source to reach the next. From the slug, underscores and hyphens
  // become spaces and each word gets a capital. The host comes without its port. A subject of 250
  // characters is cut to 200.
  const Case cases[] = {
      {"subject", "  Open day  ", "Bright Future", "bright-future", "Open day"},
      {"centre name", nullptr, "Bright Future", "bright-future", "Bright Future"},
      {"slug", nullptr, "", "bright_future-school", "Bright Future School"},
      {"host", nullptr, "", "", "127.0.0.1"},
      {"cut", long_subject.c_str(), "", "", std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the change takes effect only when the connection is set again below.
    auto link = *centre::connection(*app);
    link.name = c.centre_name;
    link.slug = c.slug;
    centre::set_connection(*app, link);
    run("DELETE FROM lead_threads");
    const std::int64_t id = queue("app", "Hi");
    if (c.subject) run("UPDATE messages SET subject = ?1 WHERE id = ?2", {c.subject, id});
    pass();
    // The requests add up over the cases, so the newest one is the one this case made.
    EXPECT_EQ(centre.requests_to("POST", "/messaging/threads/").back().json()["subject"], c.expect);
  }
}

}  // namespace

// The centre wrote the message but its answer never arrived or could not be
// read: the next pass asks again with the same key and reads the first
// answer, so the family gets the message once, in one thread.
TEST_F(SendMessages, AnAppMessageWhoseAnswerWasLostIsWrittenOnce) {
  struct Case {
    const char* name;
    bool thread_known;
    fake_centre::AfterFault fault;
  };
  const Case cases[] = {{"new thread, answer lost", false, fake_centre::AfterFault::lose_reply},
                        {"new thread, answer unreadable", false, fake_centre::AfterFault::garble_body},
                        {"known thread, answer lost", true, fake_centre::AfterFault::lose_reply},
                        {"known thread, answer unreadable", true, fake_centre::AfterFault::garble_body}};
  known_contact(55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides forget the thread: the desk here, the fake just below. Otherwise the final count
    // of one thread would include those of earlier cases.
    run("DELETE FROM lead_threads");
    {
      std::lock_guard hold(messages->mutex);
      messages->threads.clear();
    }
    if (c.thread_known) {
      run("INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, 7, 55, 0)",
          {lead_id});
      std::lock_guard hold(messages->mutex);
      // Indexing creates the thread in the fake, and its id then has to be set to match its key.
      messages->threads[7].id = 7;
    }
    const std::string path = c.thread_known ? "/messaging/threads/7/messages/" : "/messaging/threads/";
    centre.clear_requests();
    // The fault strikes after the fake has handled the request, so the message is already written
    // there when the answer goes wrong.
    centre.script_after("POST", path, c.fault);
    const std::int64_t id = queue("app", "See you at five");
    (void)crm_sync::send_queued_messages(*app);  // a lost answer ends the pass as offline
    EXPECT_EQ(message(id)["status"], "queued");

    // Makes the row due at once, whichever fault it was: a lost answer and an unreadable one need
    // not leave the same retry time.
    run("UPDATE sync_outbox SET next_try_at = NULL WHERE tbl = 'messages'");
    pass();
    const auto posts = centre.requests_to("POST", path);
    ASSERT_EQ(posts.size(), 2u);
    // The key has to outlive the failed pass. With a new key on the second request the centre
    // would take it for another message.
    EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
    EXPECT_EQ(message(id)["status"], "sent");
    std::lock_guard hold(messages->mutex);
    ASSERT_EQ(messages->threads.size(), 1u);
    EXPECT_EQ(messages->threads.begin()->second.messages.size(), 1u);
  }
}

// The centre wrote the message, but the desk could not write down that it was
// sent (a full disk, a crash): the message goes again under the key it went
// with, so the family still gets it once.
TEST_F(SendMessages, AnAppMessageWhoseSendingCouldNotBeWrittenDownGoesAgainUnderItsKey) {
  known_contact(55);
  run("INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, 7, 55, 0)",
      {lead_id});
  {
    std::lock_guard hold(messages->mutex);
    messages->threads[7].id = 7;
  }
  // Lets the centre accept the message and then breaks the desk's own write of "sent". A temporary
  // trigger is seen only by the connection that made it, so this relies on the pass using the same
  // one.
  run("CREATE TEMP TRIGGER refuse_sent BEFORE UPDATE OF status ON messages WHEN NEW.status = 'sent' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const std::int64_t id = queue("app", "See you at five");
  EXPECT_FALSE(crm_sync::send_queued_messages(*app).ok());
  EXPECT_EQ(message(id)["status"], "queued");

  run("DROP TRIGGER refuse_sent");
  run("UPDATE sync_outbox SET next_try_at = NULL WHERE tbl = 'messages'");
  pass();
  EXPECT_EQ(message(id)["status"], "sent");
  const auto posts = centre.requests_to("POST", "/messaging/threads/7/messages/");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
  // The stored request key is removed once the message is written down as sent, so no row is left
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  std::lock_guard hold(messages->mutex);
  EXPECT_EQ(messages->threads.at(7).messages.size(), 1u);
}

// The first message to a family opens their thread, and its answer is lost:
// a second message meanwhile waits for that answer instead of opening a
// second thread, and the first asks again for its own thread, so the family
// gets each message once, in one conversation.
TEST_F(SendMessages, AMessageWaitsForTheUnansweredOpeningOfItsFamilysThread) {
  const fake_centre::AfterFault faults[] = {fake_centre::AfterFault::garble_body,
                                            fake_centre::AfterFault::gateway_timeout};
  known_contact(55);
  for (const auto fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    run("DELETE FROM lead_threads");
    {
      std::lock_guard hold(messages->mutex);
      messages->threads.clear();
    }
    centre.clear_requests();
    // The round before left the clock at 10:00:15, so it is set back for the waits to work out the
    // same.
    set_clock(test::kNow);
    centre.script_after("POST", "/messaging/threads/", fault);
    const std::int64_t first = queue("app", "See you at five");
    pass();
    EXPECT_EQ(message(first)["status"], "queued");
    const std::int64_t second = queue("app", "Bring the forms");
    // The first message is not due yet, so this pass takes up the second, which must wait without
    // a request of its own.
    pass();
    EXPECT_EQ(message(second)["status"], "queued");
    EXPECT_EQ(requests("POST", "/messaging/threads/"), 1u);

    set_clock("2026-12-14T10:00:15Z");
    // One message a pass: this one repeats the opening under its old key, and the next writes the
    // second message into the thread that it returned.
    pass();
    pass();
    EXPECT_EQ(message(first)["status"], "sent");
    EXPECT_EQ(message(second)["status"], "sent");
    const auto openings = centre.requests_to("POST", "/messaging/threads/");
    // Both openings are the first message's. The second message went to the thread's own path and
    // is not counted here.
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_EQ(openings[0].header("Idempotency-Key"), openings[1].header("Idempotency-Key"));
    std::lock_guard hold(messages->mutex);
    ASSERT_EQ(messages->threads.size(), 1u);
    const auto& written = messages->threads.begin()->second.messages;
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].body, "See you at five");
    EXPECT_EQ(written[1].body, "Bring the forms");
  }
}

// An SMS the centre keeps refusing waits for its retry, and the cycle says the
// desk has not synced until it has gone.
TEST_F(SendMessages, AMessageTheCentreKeepsRefusingKeepsTheDeskFromSayingSynced) {
  // Leaves the rest of the cycle with nothing to bring in, so the waiting message is the only
  // thing that can make it fail.
  test::answer_lists_empty(centre);
  centre.on("GET", "/desk/records/", [](const fake_centre::Request&) { return Reply::data(Json::array()); });
  run("UPDATE leads SET external_id = '4021' WHERE id = ?1", {lead_id});
  const std::int64_t id = queue("sms", "See you at 5");
  centre.script("POST", "/desk/messages/", Reply::refusal(503, ""));
  pass();
  EXPECT_EQ(message(id)["status"], "queued");
  // The message is not due, so the cycle reports the error stored from the pass before. Without
  // that, a cycle in which all else went well would look synced.
  const auto cycle = crm_sync::run_sync_cycle(*app);
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ(cycle.error().text(), "error: The centre had a problem answering (503).");
  EXPECT_EQ(crm_sync::sync_status().lock()->state, "error");

  set_clock("2026-12-14T10:00:15Z");
  pass();
  EXPECT_EQ(message(id)["status"], "sending");
  // The message has left the outbox, so the same cycle now succeeds and clears the error state by
  // itself.
  EXPECT_TRUE(crm_sync::run_sync_cycle(*app).ok());
  EXPECT_EQ(crm_sync::sync_status().lock()->state, "idle");
}
