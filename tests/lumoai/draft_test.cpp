/*
 * Checks how a message to a family is drafted, from the wording up to the stored turn. The phrase
 * bank picks a subject and lines from the intent, the turn and the family's last message; the
 * composer then lays them out for a channel and tone and keeps them within the length limits.
 * Those tests work on plain values, most of them starting from one shared set. The last group goes
 * through a signed-in session and a real lead, where each successful draft reads the turn from the
 * settings and stores the next one, so the order of calls decides the wording.
 */
#include <limits>

#include "db/session.hpp"
#include "db/settings.hpp"
#include "lumoai/lead_desk.hpp"

namespace test {
namespace {

using db::Json;

// A complete set of values, so a test changes just the ones it is about. The learner's forms are
// given ready-made: the phrase bank takes "Amir's" and "for Amir" as they are, which is how "your"
// and "for you" can replace them.
lumoai::intel::DraftVariables amir() {
  lumoai::intel::DraftVariables vars;
  vars.contact_first_name = "Dilnoza";
  vars.learner_name = "Amir";
  vars.learner_possessive = "Amir's";
  vars.for_learner = "for Amir";
  vars.course = "IELTS";
  vars.monthly_fee = "900 000 so'm";
  vars.centre = "Tavrin Academy";
  vars.branch = "Chilonzor branch";
  vars.sender_first_name = "Ali";
  return vars;
}

struct ComposeCase {
  const char* name;
  const char* channel;
  const char* intent;
  const char* tone;
  std::int64_t turn;
  // Empty for an SMS, which has no subject at all, as opposed to a blank one.
  std::optional<std::string> subject;
  const char* body;
};

TEST(PhraseBank, ChannelToneAndVariant) {
  // The variant is the turn modulo 3: turn 4 gives variant 1, and 2999 gives variant 2. Unknown
  // words do not fail but fall back: the channel "fax" to the app, the tone "cosy" to the warm
  // greeting, and the intent "Welcome" to a follow-up, as intents are matched with their case.
  const ComposeCase cases[] = {
      {"warm app follow-up, turn 4", "app", "follow_up", "warm", 4, "A quick follow-up",
       "Hello, Dilnoza. We spoke about IELTS recently, and I did not want you to miss the next group. If the schedule "
       "or the price was the question, tell me and we will look for an option together. When is a good time for me "
       "to call?"},
      {"short app welcome, turn 0", "app", "welcome", "short", 0, "Welcome to Tavrin Academy",
       "Dilnoza, hello. Thank you for your interest in IELTS at Tavrin Academy. Which day suits you for the trial "
       "lesson?"},
      {"formal app trial invitation, turn 2", "app", "trial_invite", "formal", 2, "Two trial slots this week",
       "Good day, Dilnoza. I have two free trial slots for IELTS this week. After the lesson the teacher tells you "
       "Amir's level and the group that fits. Reply with the day that suits you and I will confirm the time."},
      {"an unknown channel is laid out as the app", "fax", "payment", "cosy", 3, "Payment for IELTS",
       "Hello, Dilnoza. A reminder that IELTS is 900 000 so'm a month. You can pay in the Corvantis app, by card at "
       "the centre or by transfer. Write to me if you need the invoice or another date."},
      {"warm e-mail payment, turn 0", "email", "payment", "warm", 0, "Payment for IELTS",
       "Hello Dilnoza,\n\nA reminder that IELTS is 900 000 so'm a month. You can pay in the Corvantis app, by card at "
       "the centre or by transfer.\n\nAs soon as it arrives, Amir's place in the group is confirmed. Write to me if "
       "you need the invoice or another date.\n\nWarm regards,\nAli\nTavrin Academy"},
      {"formal e-mail win-back, turn 1", "email", "win_back", "formal", 1, "New IELTS groups | Tavrin Academy",
       "Dear Dilnoza,\n\nI am writing from Tavrin Academy: we have opened new IELTS groups since we last spoke. There "
       "are more schedules to choose from now, and the trial lesson is free.\n\nA month is 900 000 so'm. Would you "
       "like me to call and tell you more?\n\nKind regards,\nAli\nTavrin Academy"},
      {"short e-mail follow-up, turn 2999", "email", "follow_up", "short", 2999, "Amir's place in IELTS",
       "Hello Dilnoza,\n\nA short note from Tavrin Academy.\n\nReply with a good time to talk and I will call "
       "you.\n\nThank you,\nAli\nTavrin Academy"},
      {"warm SMS welcome keeps all four lines", "sms", "welcome", "warm", 1, std::nullopt,
       "Hello, Dilnoza. I am Ali from Tavrin Academy, your contact for IELTS. Could you tell me Amir's current level "
       "and the goal? Then I can suggest the group that fits. You can try one lesson free before deciding. When is a "
       "good time for a short call? Ali, Tavrin Academy"},
      {"short SMS win-back", "sms", "win_back", "short", 0, std::nullopt,
       "Dilnoza, hello. Some time ago you asked Tavrin Academy about IELTS. If the timing is better now, shall I book "
       "it for Amir? Ali, Tavrin Academy"},
      {"a capitalised intent is a follow-up", "app", "Welcome", "warm", 0, "Any questions about IELTS?",
       "Hello, Dilnoza. I wanted to check whether you have any questions about IELTS for Amir. We still have places "
       "in the next group. Shall I hold a place for you until Friday, or book the trial lesson first?"},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const lumoai::intel::LocalDraft draft =
        lumoai::intel::compose_local_draft(amir(), c.channel, c.intent, c.tone, c.turn);
    EXPECT_EQ(draft.subject, c.subject);
    EXPECT_EQ(draft.body, c.body);
  }
}

// Negative turns do not follow the usual floored remainder, which would give variant 2 for -1. The
// expected variant 0 matches the turn read as an unsigned 64-bit number, because 2^64 - 1 divides
// by 3.
TEST(PhraseBank, VariantOfTheTurn) {
  const struct {
    std::int64_t turn;
    const char* subject;
  } cases[] = {{0, "Payment for IELTS"},    {3, "Payment for IELTS"},    {2997, "Payment for IELTS"},
               {1, "Keeping Amir's place"}, {4, "Keeping Amir's place"}, {2, "One step left"},
               {2999, "One step left"},     {-1, "Payment for IELTS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    EXPECT_EQ(lumoai::intel::draft_phrases(amir(), "payment", c.turn).subject, c.subject);
  }
}

// The topic of the last message sets the subject, and the turn varies the closing line: 0 asks for
// a good time, 1 offers today or tomorrow, 2 invites a reply. A confirmation keeps a closing line
// of its own. Words that fit no topic, and an empty message, get the general thanks.
TEST(PhraseBank, RepliesFollowTheFamilysLastMessage) {
  const struct {
    const char* said;
    std::int64_t turn;
    const char* subject;
    std::size_t lines;
    const char* last_line;
  } cases[] = {
      {"and how much is it?", 0, "About the price", 3, "When is a good time for a short call?"},
      {"saturday works for us", 1, "Lesson times", 3, "Shall I call you today or tomorrow?"},
      {"ok", 2, "Confirmed", 4, "Write to me if anything changes."},
      {"thank you", 2, "Thank you for your message", 3, "If it is easier, reply here and I will answer straight away."},
      {"", 0, "Thank you for your message", 3, "When is a good time for a short call?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    lumoai::intel::DraftVariables vars = amir();
    vars.last_message_lower = c.said;
    const lumoai::intel::DraftPhrases phrases = lumoai::intel::draft_phrases(vars, "reply", c.turn);
    EXPECT_EQ(phrases.subject, c.subject);
    // Must stop the test on a mismatch, because back() on an empty list is undefined.
    ASSERT_EQ(phrases.lines.size(), c.lines);
    EXPECT_EQ(phrases.lines.back(), c.last_line);
  }
}

TEST(PhraseBank, MissingValuesAndLimits) {
  // When the learner is the contact, the three forms have to change together or the text would mix
  // "you" with a name.
  lumoai::intel::DraftVariables you = amir();
  you.learner_name = "you";
  you.learner_possessive = "your";
  you.for_learner = "for you";
  you.branch = "";
  EXPECT_EQ(lumoai::intel::draft_phrases(you, "follow_up", 2).subject, "Your place in IELTS");
  EXPECT_EQ(lumoai::intel::draft_phrases(you, "trial_invite", 0).lines[2], "The lesson is at Tavrin Academy, .");

  // Even with this long course the SMS comes to 259 characters, under the limit of 300, so it ends
  // with whole sentences and the signature instead of an ellipsis.
  lumoai::intel::DraftVariables long_course = amir();
  long_course.course = "IELTS Academic and General Training Intensive Preparation";
  EXPECT_EQ(lumoai::intel::compose_local_draft(long_course, "sms", "trial_invite", "warm", 1).body,
            "Hello, Dilnoza. The best way to choose a course is to try it. Tavrin Academy offers Amir one free lesson "
            "of IELTS Academic and General Training Intensive Preparation, with a level check at the end. Tell me the "
            "day and I will keep the seat. Ali, Tavrin Academy");
  // The hyphens leave no space to cut at inside the course name, so the subject is cut within it:
  // 47 characters and the ellipsis make 48.
  lumoai::intel::DraftVariables hyphens = amir();
  hyphens.course = "IELTS-Academic-and-General-Training-Intensive";
  const auto subject = lumoai::intel::compose_local_draft(hyphens, "app", "follow_up", "warm", 0).subject.value();
  EXPECT_EQ(lumoai::intel::char_count(subject), 48u);
  EXPECT_EQ(subject, "Any questions about IELTS-Academic-and-General-\u2026");

  // The greeting alone runs past 300 characters, so there is no sentence end to stop at and the
  // text is cut hard, with the ellipsis counted in the 300.
  lumoai::intel::DraftVariables long_name = amir();
  long_name.contact_first_name = std::string(400, 'x');
  const std::string sms = lumoai::intel::compose_local_draft(long_name, "sms", "welcome", "warm", 0).body;
  EXPECT_EQ(lumoai::intel::char_count(sms), 300u);
  // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(sms.substr(sms.size() - 3), "\u2026");
}

// The next turn is the turn plus one, modulo 3000, and never negative. As 3000 divides by 3, going
// from 2999 to 0 keeps the three variants in step. Adding one to the largest value directly would
// overflow; its remainder is 1807, so 1808 follows. The smallest has remainder 1192, so 1193
// follows.
TEST(DraftTurn, WrapsWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1},    {1, 2},  {2998, 2999}, {2999, 0},
                                                         {3000, 1}, {-1, 0}, {kMax, 1808}, {kMin, 1193}};
  for (const auto& [turn, next] : cases) {
    SCOPED_TRACE(turn);
    EXPECT_EQ(lumoai::intel::next_draft_turn(turn), next);
  }
}

// A cut is accepted only if at least 120 characters remain, counting the closing mark: 119 letters
// and a full stop pass, 118 and a full stop do not. Otherwise the result is empty and the caller
// has to shorten in another way. An ellipsis also ends a sentence, even with no space after it.
TEST(ShortenSms, CutsAfterTheLastSentenceWithinTheLimit) {
  const std::string sentence = std::string(119, 'a') + ". ";  // 120 characters up to the full stop
  EXPECT_EQ(lumoai::intel::shorten_sms(sentence + std::string(250, 'b')), std::string(119, 'a') + ".");
  EXPECT_EQ(lumoai::intel::shorten_sms(std::string(118, 'a') + ". " + std::string(250, 'b')), std::nullopt);
  EXPECT_EQ(lumoai::intel::shorten_sms(std::string(301, 'c')), std::nullopt);
  EXPECT_EQ(lumoai::intel::shorten_sms(std::string(100, 'd') + "! " + std::string(250, 'e')), std::nullopt);
  EXPECT_EQ(lumoai::intel::shorten_sms(std::string(150, 'f') + "\u2026" + std::string(200, 'g')),
            std::string(150, 'f') + "\u2026");
}

// The lead is put in without an owner, so the signature falls to whoever sends until a test
// assigns one.
struct Drafts : LeadDesk {
  std::int64_t lead_id = put_lead({{"full_name", "Dilnoza Karimova"},
                                   {"student_name", "Amir Karimov"},
                                   {"course_id", ielts},
                                   {"created_at", at(-3600)}});

  // Resolves the token to its user on each call, so a change to the users table shows in the next
  // draft.
  db::Result<Json> draft(const Json& args, const std::string& token) {
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, token));
    return lumoai::draft_ops(ctx, args);
  }
  // Empty until the first draft is stored, which is how the refusals prove that nothing was
  // written.
  std::optional<Json> turn() { return db::stored_setting(*desk.conn, "lumoai_draft_turn"); }
};

// A refused request must not use up a variant. The id has to be a whole number: neither the text
// "1" nor 1.5 is converted. The channel must match in lower case, so here "SMS" is refused just
// like "fax", whereas the composer itself would lay an unknown one out as the app.
TEST_F(Drafts, RefusalsComeBeforeTheTurnMoves) {
  const struct {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"no lead", Json::object(), "invalid: `lead_id` is required."},
      {"lead as text", {{"lead_id", "1"}}, "invalid: `lead_id` is required."},
      {"lead as fraction", {{"lead_id", 1.5}}, "invalid: `lead_id` is required."},
      {"unknown lead", {{"lead_id", 999}}, "not_found: That record no longer exists."},
      {"channel in capitals",
       {{"lead_id", lead_id}, {"channel", "SMS"}},
       "invalid: A message goes by the Corvantis app, SMS or e-mail."},
      {"unknown channel",
       {{"lead_id", lead_id}, {"channel", "fax"}},
       "invalid: A message goes by the Corvantis app, SMS or e-mail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(draft(c.args, ali)), c.error);
    EXPECT_EQ(turn(), std::nullopt);
  }
}

TEST_F(Drafts, ComposesWithTheStoredTurnAndMovesIt) {
  // A blank channel counts as none and means the app, a tone that is not text means warm, and a
  // missing intent means a follow-up. No turn is stored yet, so the draft uses 0 and leaves 1.
  const Json first = must(draft({{"lead_id", lead_id}, {"channel", "  "}, {"tone", 7}}, ali));
  EXPECT_EQ(first, (Json{{"subject", "Any questions about IELTS?"},
                         {"body",
                          "Hello, Dilnoza. I wanted to check whether you have any questions about IELTS for Amir. We "
                          "still have places in the next group. Shall I hold a place for you until Friday, or book the "
                          "trial lesson first?"}}));
  EXPECT_EQ(turn(), Json(1));

  // A stored value that is not a whole number counts as 0: the text "7" gives variant 0 and then
  // 1, not variant 1 and then 8. The largest integer has remainder 1 modulo 3, hence "A quick
  // follow-up". For -2 the wording is variant 2, while the next turn counts from 2998 and becomes
  // 2999.
  const struct {
    Json stored;
    const char* subject;
    Json next;
  } cases[] = {{Json(2999), "Amir's place in IELTS", Json(0)},
               {Json("7"), "Any questions about IELTS?", Json(1)},
               {Json(2.5), "Any questions about IELTS?", Json(1)},
               {Json(std::numeric_limits<std::int64_t>::max()), "A quick follow-up", Json(1808)},
               {Json(-2), "Amir's place in IELTS", Json(2999)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Replaces the turn left by the round before, so the cases do not depend on each other.
    must(db::save_setting(*desk.conn, "lumoai_draft_turn", c.stored));
    EXPECT_EQ(must(draft({{"lead_id", lead_id}}, ali))["subject"], c.subject);
    EXPECT_EQ(turn(), c.next);
  }
}

TEST_F(Drafts, SignsWithTheOwnerThenTheSenderThenTheTeam) {
  // Leaves vali without a name to sign with, so that the team's signature can be reached.
  must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = '' WHERE id = ?1", {vali_id}));
  const Json args = {{"lead_id", lead_id}, {"channel", "email"}};
  // The e-mail's sign-off ends with the sender's first name and the centre on lines of their own.
  const auto signature = [&](const std::string& token) {
    // From "...\nAli\nTavrin Academy" the first cut drops the centre's line, and what follows the
    // last newline is then "Ali".
    std::string body = must(draft(args, token))["body"];
    body.resize(body.rfind('\n'));
    return body.substr(body.rfind('\n') + 1);
  };
  EXPECT_EQ(signature(ali), "ali");
  EXPECT_EQ(signature(vali), "The admissions team");
  // Once the lead has an owner, the owner's name signs whoever sends.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = ?1 WHERE id = ?2", {boss_id, lead_id}));
  EXPECT_EQ(signature(vali), "boss");
}

}  // namespace
}  // namespace test
