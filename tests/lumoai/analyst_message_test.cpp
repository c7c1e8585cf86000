// A message written on request: which lead the question names, the intent and
// channel its words pick, the wording turn it advances, and the quoted layout
// of the message or of the placeholder template.
#include <gtest/gtest.h>

#include <limits>

#include "db/settings.hpp"
#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using db::Json;
using lumoai::AskerScope;

// Questions go through answer_locally, so lead, intent, channel and wording are picked together.
// The setting lumoai_draft_turn holds the wording index for the next message and moves on by one
// with each message written, so the order of the ask calls in a test fixes the indexes it expects.
struct MessageRequest : test::LeadDesk {
  AskerScope leadership() const { return {boss_id, true}; }
  std::string ask(const AskerScope& asker, const char* question) {
    return test::must(lumoai::answer_locally(*desk.conn, asker, question));
  }
  // -1 stands for a desk where no turn has been stored yet.
  std::int64_t turn() {
    return db::stored_setting(*desk.conn, "lumoai_draft_turn").value_or(Json(-1)).get<std::int64_t>();
  }

  // The answer for a named lead, composed as the local drafts compose it.
  std::string for_lead(std::int64_t id, const AskerScope& asker, const char* channel, const char* intent,
                       std::int64_t wording) {
    // The words come from the draft composer itself, so a comparison checks the choice of lead,
    // channel, intent and wording and the layout around them, not the phrasing. Building this text
    // does not move the turn.
    const Json lead = test::must(core::load_lead(*desk.conn, id));
    const auto vars = test::must(lumoai::intel::draft_variables(*desk.conn, lead, asker.id));
    const auto draft = lumoai::intel::compose_local_draft(vars, channel, intent, "warm", wording);
    // A draft may have no subject; then neither the bold line nor the blank line after it is
    // written.
    const std::string subject = draft.subject ? "**" + *draft.subject + "**\n\n" : "";
    return "## A message for " + lead["full_name"].get<std::string>() + "\n\n" + subject +
           lumoai::quoted_body(draft.body) + "\n\nWritten for " + lumoai::intel::channel_phrase(channel) + ". Open [" +
           lead["full_name"].get<std::string>() + "](/leads?lead=" + std::to_string(id) +
           ") to send it, or ask again for another wording.";
  }
};

TEST_F(MessageRequest, TheNamedLeadGetsAMessageOnItsOwnChannel) {
  const std::int64_t ozoda = put_lead(Json{
      {"full_name", "Ozoda Tursunova"}, {"phone", "+998901234567"}, {"app_installed", true}, {"course_id", ielts}});
  EXPECT_EQ(ask(leadership(), "Write a welcome message for Ozoda"), for_lead(ozoda, leadership(), "app", "welcome", 0));
  EXPECT_EQ(ask(leadership(), "email to Ozoda about the invoice"),
            for_lead(ozoda, leadership(), "email", "payment", 1));
  // The third question, so wording 2, and the turn stands at 3 afterwards. A channel named in the
  // question wins over the installed app, which decided the first answer.
  EXPECT_EQ(ask(leadership(), "sms for Ozoda, a lost lead"), for_lead(ozoda, leadership(), "sms", "win_back", 2));
  EXPECT_EQ(turn(), 3);
}

TEST_F(MessageRequest, TwoWordsOfANameWinOverAMoreRecentNamesake) {
  const std::int64_t tursunova =
      put_lead(Json{{"full_name", "Ozoda Tursunova"}, {"updated_at", "2026-12-01T00:00:00Z"}});
  put_lead(Json{{"full_name", "Ozoda Karimova"}, {"updated_at", "2026-12-10T00:00:00Z"}});
  // Two matching name words beat one, although the other lead was updated nine days later.
  const std::string answer = ask(leadership(), "write an answer about the trial to Ozoda Tursunova");
  EXPECT_EQ(answer, for_lead(tursunova, leadership(), "sms", "trial_invite", 0));
  // One name word shared by two leads names neither: the template is written.
  EXPECT_TRUE(ask(leadership(), "write a welcome message for Ozoda").starts_with("## A message to adapt\n\n"));
}

TEST_F(MessageRequest, WithoutOneNamedLeadATemplateWithPlaceholdersIsWritten) {
  put_lead(Json{{"full_name", "Ali Valiyev"}});  // three letters never name a lead
  const std::string answer = ask(leadership(), "write to Ali about the trial");
  // The placeholders stand where a lead's values would and must leave the composer untouched. A
  // template goes to the app channel by default, whereas a named lead without the app gets sms.
  const auto draft = lumoai::intel::compose_local_draft(
      lumoai::intel::DraftVariables{"{{name}}", "{{student}}", "{{student}}'s", "for {{student}}", "{{course}}",
                                    "{{price}}", "{{centre}}", "{{branch}}", "{{manager}}", ""},
      "app", "trial_invite", "warm", 0);
  const std::string subject = draft.subject ? "**" + *draft.subject + "**\n\n" : "";
  EXPECT_EQ(answer,
            "## A message to adapt\n\n" + subject + lumoai::quoted_body(draft.body) +
                "\n\nWritten for the Corvantis app, with the placeholders the CRM fills in for each family. Save "
                "it under [Templates & scripts](/library) to use it in campaigns and automations, or name a "
                "lead and I will write it for them.");
  // Looks for the placeholder in the answer itself, since the comparison above would also pass if
  // both sides had lost it.
  EXPECT_NE(answer.find("{{name}}"), std::string::npos);
  EXPECT_TRUE(ask(leadership(), "write an e-mail to a family").find("Written for e-mail, with the placeholders") !=
              std::string::npos);
}

TEST_F(MessageRequest, AnAgentReachesOwnAndUnassignedLeadsOnly) {
  const std::int64_t theirs = put_lead(Json{{"full_name", "Malika Yusupova"}, {"owner_id", vali_id}});
  const std::int64_t nobodys = put_lead(Json{{"full_name", "Kamola Rahimova"}});
  const AskerScope ali{ali_id, false};
  EXPECT_TRUE(ask(ali, "write to Malika Yusupova").starts_with("## A message to adapt\n\n"));
  // Wording 1, not 0: the template written for the lead out of reach used up a turn too. A
  // question that names no purpose gets the follow_up intent.
  EXPECT_EQ(ask(ali, "write to Kamola Rahimova"), for_lead(nobodys, ali, "sms", "follow_up", 1));
  EXPECT_EQ(ask(leadership(), "write to Malika Yusupova"), for_lead(theirs, leadership(), "sms", "follow_up", 2));
}

TEST_F(MessageRequest, TheTurnMovesOnAndWrapsWithoutOverflow) {
  struct Case {
    Json stored;
    std::int64_t next;
  };
  // The turn runs from 0 to 2999. A stored value that is no int64 (a text, a fraction, 2^63)
  // counts as 0, so the next is 1. The largest int64 leaves 1807 when divided by 3000, hence 1808;
  // adding 1 before taking the remainder would overflow.
  const Case cases[] = {{Json(2999), 0},
                        {Json(41), 42},
                        {Json("7"), 1},
                        {Json(2.5), 1},
                        {Json(std::numeric_limits<std::int64_t>::max()), 1808},
                        {Json(std::uint64_t{1} << 63), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    test::must(db::save_setting(*desk.conn, "lumoai_draft_turn", c.stored));
    ask(leadership(), "write a reminder");
    EXPECT_EQ(turn(), c.next);
  }
}

TEST(QuotedBody, EveryLineIsQuotedAndParagraphsStayApart) {
  struct Case {
    const char* body;
    const char* quoted;
  };
  // A blank line gets no mark, which keeps the paragraphs as separate quotes. The number of blank
  // lines inside the text is kept, while a carriage return and a final line break are dropped.
  const Case cases[] = {{"Hello,\n\nSee you at 5.\nThanks", "> Hello,\n\n> See you at 5.\n> Thanks"},
                        {"One\r\nTwo\n", "> One\n> Two"},
                        {"A\n\n\n\nB", "> A\n\n\n\n> B"},
                        {"Single", "> Single"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(lumoai::quoted_body(c.body), c.quoted);
  }
}

}  // namespace
