// Writing to a family by hand: every refusal in its order, and what a sent
// message leaves behind.
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

// The one refusal for a channel that is missing, not text, or not spelled as expected; the cases
// below expect it for all three.
constexpr const char* kChannelSentence = "invalid: Choose how to send it: the Corvantis app, SMS or e-mail.";

// Several cases break more than one rule at once, and the sentence that comes back shows which
// check runs first: the lead id, then the channel, the body, whether the lead exists, and last its
// wish not to be contacted.
TEST(MessagesSend, RefusesInOrderAndWritesNothing) {
  FlowDesk desk;
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  const std::int64_t quiet = desk.add_lead("Quiet Family", {{"do_not_contact", true}});
  struct Case {
    const char* name;
    Json args;
    std::string expect;
  };
  // Lead 999 does not exist, yet with a bad channel or no body the answer is about those, so the
  // lead is looked up after them. Blanks around " sms " are accepted, as that case gets as far as
  // the body, while capitals are refused.
  const Case cases[] = {
      {"nothing", Json::object(), "invalid: `lead_id` is required."},
      {"lead id as text, bad channel too", {{"lead_id", "1"}, {"channel", "fax"}}, "invalid: `lead_id` is required."},
      {"lead id as fraction", {{"lead_id", 1.5}}, "invalid: `lead_id` is required."},
      {"no channel", {{"lead_id", lead}}, kChannelSentence},
      {"channel in capitals", {{"lead_id", lead}, {"channel", "SMS"}}, kChannelSentence},
      {"channel not text, no body", {{"lead_id", 999}, {"channel", 1}}, kChannelSentence},
      {"no body, missing lead", {{"lead_id", 999}, {"channel", "sms"}}, "invalid: Write the message first."},
      {"blank body", {{"lead_id", lead}, {"channel", " sms "}, {"body", " \t "}}, "invalid: Write the message first."},
      {"body not text", {{"lead_id", lead}, {"channel", "sms"}, {"body", 12}}, "invalid: Write the message first."},
      {"missing lead",
       {{"lead_id", 999}, {"channel", "sms"}, {"body", "Hi"}},
       "not_found: That record no longer exists."},
      {"do not contact, on the app too",
       {{"lead_id", quiet}, {"channel", "app"}, {"body", "Hi"}},
       "invalid: This family asked not to be contacted."},
  };
  // Taken after the two leads are added, so that their own writes are not counted.
  const std::int64_t before = desk.written();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("messages.send", c.args), c.expect);
  }
  // Without a signed-in user even empty arguments get the sign-in answer, so that check comes
  // before the one for `lead_id`.
  EXPECT_EQ(desk.answer("messages.send", Json::object(), std::nullopt), "unauthorized: Sign in to continue.");
  // One comparison covers all the refused calls above, the signed-out one included.
  EXPECT_EQ(desk.written(), before);
}

// Each case adds its own lead and overrides only the fields it names, leaving the rest at the
// defaults of add_lead, with which a lead can be reached by SMS and e-mail.
TEST(MessagesSend, EveryReachabilityRefusalIsItsSentence) {
  FlowDesk desk;
  struct Case {
    const char* name;
    Json lead;
    const char* channel;
    const char* sentence;
  };
  // The phone of blanks also lacks consent and still gets the missing-number sentence: blanks
  // count as no number, and the number is checked before the consent.
  const Case cases[] = {
      {"asked not to be contacted", {{"do_not_contact", true}}, "sms", "This family asked not to be contacted."},
      {"no app",
       {{"app_installed", false}},
       "app",
       "This family has not installed the Corvantis app yet. Send an SMS instead."},
      {"phone of blanks, no consent either",
       {{"phone", "   "}, {"consent_sms", false}},
       "sms",
       "There is no phone number for this lead."},
      {"empty phone", {{"phone", ""}}, "sms", "There is no phone number for this lead."},
      {"no SMS consent", {{"consent_sms", false}}, "sms", "This family has not agreed to receive SMS."},
      {"no e-mail", {{"email", ""}}, "email", "There is no e-mail address for this lead."},
      {"no e-mail consent", {{"consent_email", false}}, "email", "This family has not agreed to receive e-mails."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t lead = desk.add_lead(c.name, c.lead);
    EXPECT_EQ(desk.answer("messages.send", {{"lead_id", lead}, {"channel", c.channel}, {"body", "Hi"}}),
              std::string("invalid: ") + c.sentence);
  }
  // Counted once after the loop: none of the refusals may have left a message row.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages"), 0);
}

// A channel is on unless its `enabled` is the JSON value false. The text "false", the number 0, a
// missing member and a missing channel object all let the message go.
TEST(MessagesSend, OnlyJsonFalseSwitchesAChannelOff) {
  FlowDesk desk;
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  struct Case {
    const char* name;
    Json channels;
    const char* expect_error;  // null: the message goes
  };
  const Case cases[] = {
      {"false", {{"sms", {{"enabled", false}}}}, "invalid: SMS is switched off in Settings."},
      {"the text false", {{"sms", {{"enabled", "false"}}}}, nullptr},
      {"no enabled member", {{"sms", {{"mode", "sandbox"}}}}, nullptr},
      {"no sms object", {{"app", {{"enabled", false}}}}, nullptr},
      {"zero", {{"sms", {{"enabled", 0}}}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting changes between calls on the same desk, so each send has to go by the current
    // value: the second case succeeds right after the first was refused.
    desk.set("channels", c.channels);
    const auto reply = desk.call("messages.send", {{"lead_id", lead}, {"channel", "sms"}, {"body", "Hi"}});
    if (c.expect_error) {
      EXPECT_EQ(test::error_of(reply), c.expect_error);
    } else {
      EXPECT_TRUE(reply.ok()) << test::error_of(reply);
    }
  }
  // E-mail has its own switch and its own sentence.
  desk.set("channels", {{"email", {{"enabled", false}}}});
  EXPECT_EQ(desk.answer("messages.send", {{"lead_id", lead}, {"channel", "email"}, {"body", "Hi"}}),
            "invalid: E-mail is switched off in Settings.");
}

TEST(MessagesSend, QueuesTheMessageWithItsTraces) {
  FlowDesk desk;
  // Holds the time still, so the timestamps below can be compared exactly.
  test::FlowClock clock("2026-12-08T11:53:00Z");
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  must(db::execute_sql(*desk.conn,
                       "INSERT INTO templates (name, channel, body, usage_count, updated_at) "
                       "VALUES ('Hello', 'sms', 'Hi', 4, '2026-12-01T00:00:00Z')"));
  // The body is trimmed and its marks filled: {{name}} gives only the first name, Aziza, and
  // {{manager}} gives Boss, where the sender's full name is Boss Bossov.
  const Json sent = desk.data("messages.send", {{"lead_id", lead},
                                                {"channel", "sms"},
                                                {"body", "  Hello {{name}}, {{manager}} here. "},
                                                {"subject", "Ignored"},
                                                {"template_id", 1}});
  EXPECT_EQ(sent["status"], "queued");
  EXPECT_EQ(sent["body"], "Hello Aziza, Boss here.");
  // An SMS has no subject, so the one passed in is dropped, not refused.
  EXPECT_EQ(sent["subject"], nullptr);
  EXPECT_EQ(sent["user_id"], 1);
  EXPECT_EQ(sent["user_name"], "Boss Bossov");
  EXPECT_EQ(sent["lead_name"], "Aziza Karimova");
  // With no time asked for, the message is due at the moment it is written.
  EXPECT_EQ(sent["send_at"], "2026-12-08T11:53:00Z");
  EXPECT_EQ(sent["created_at"], "2026-12-08T11:53:00Z");
  // The template started at 4 uses, and this send adds one.
  EXPECT_EQ(desk.count("SELECT usage_count FROM templates WHERE id = 1"), 5);
  // The lead counts as contacted once the message is queued, before it has left.
  EXPECT_EQ(desk.rows("SELECT last_contact_at, updated_at FROM leads WHERE id = ?1", {lead}),
            Json::parse(R"([{"last_contact_at":"2026-12-08T11:53:00Z","updated_at":"2026-12-08T11:53:00Z"}])"));
  const Json activity = desk.rows("SELECT user_id, kind, direction, title, body, meta_json FROM activities");
  // The first row is read next, so a missing activity must stop the test here.
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0]["title"], "SMS sent");
  // Both automation and campaign are null and `automatic` is false, which marks a message written
  // by hand. The column meta_json comes back parsed, under the name meta.
  EXPECT_EQ(activity[0]["meta"], Json::parse(R"({"automatic":false,"automation_id":null,"campaign_id":null,
                                                  "message_id":1,"subject":null})"));
  // Exactly one event is expected. It names no user although Boss sent the message, and it asks
  // for no notification.
  EXPECT_EQ(desk.rows("SELECT kind, title, lead_id, user_id, notify, data_json FROM events"),
            Json::parse(R"([{"kind":"message.status","title":"Message is waiting to leave","lead_id":1,
              "user_id":null,"notify":false,"data":{"channel":"sms","message_id":1,"status":"queued"}}])"));
}

TEST(MessagesSend, AnEmailsSubjectIsFilledAndAGoneTemplateCountsNothing) {
  FlowDesk desk;
  const std::int64_t lead = desk.add_lead("Aziza Karimova");
  // Template 77 does not exist, yet the send goes through and the message keeps the id it was
  // given.
  const Json sent = desk.data("messages.send", {{"lead_id", lead},
                                                {"channel", "email"},
                                                {"body", "Dear {{name}}"},
                                                {"subject", " For {{full_name}} "},
                                                {"template_id", 77}});
  EXPECT_EQ(sent["subject"], "For Aziza Karimova");
  EXPECT_EQ(sent["template_id"], 77);
  // A subject of blanks is stored as null, not as an empty text.
  const Json blank =
      desk.data("messages.send", {{"lead_id", lead}, {"channel", "email"}, {"body", "Hi"}, {"subject", "  "}});
  EXPECT_EQ(blank["subject"], nullptr);
}

}  // namespace
