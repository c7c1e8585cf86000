// ai.draft through the centre's AI service on the fake centre: the request it
// sends, the centre's wording taken when it passes the checks, and the local
// draft for every answer that does not.
#include <gtest/gtest.h>

#include <thread>

#include "ai_remote/ai_remote.hpp"
#include "core/support.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"
#include "support/centre_ai_desk.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

struct RemoteDraft : test::CentreAiDesk {
  test::FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = add_user("boss");
  std::int64_t vali_id = add_user("vali");
  // Stays 0 until the constructor body runs, since the lead can only be added after its stage.
  std::int64_t lead_id = 0;

  RemoteDraft() {
    give_key(boss_id, "key-boss");
    test::must(
        db::insert_row(conn(), "stages", Json{{"key", "new"}, {"name", "New"}, {"position", 0}, {"kind", "open"}}));
    // These fields feed the expected request: an enquiry one day before the fixed clock reads
    // "yesterday", "ru" gives "Write in Russian", and student_name becomes the learner. stage_id 1
    // points at the stage inserted just above, so that insert has to come first.
    lead_id = test::must(db::insert_row(conn(), "leads",
                                        Json{{"full_name", "Dilnoza Karimova"},
                                             {"student_name", "Amir"},
                                             {"stage_id", 1},
                                             {"language", "ru"},
                                             {"created_at", "2026-12-10T09:00:00Z"},
                                             {"updated_at", "2026-12-10T09:00:00Z"},
                                             {"stage_changed_at", "2026-12-10T09:00:00Z"}}));
  }

  // Both people are admins, so the centre key is what separates boss from vali in these tests.
  std::int64_t add_user(const std::string& name) {
    const std::int64_t id = test::must(db::insert_row(conn(), "users",
                                                      Json{{"username", name},
                                                           {"password_hash", "x"},
                                                           {"full_name", name + " Full"},
                                                           {"role", "admin"},
                                                           {"created_at", "2026-12-01T00:00:00Z"}}));
    test::must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                               {db::token_digest(name + "-token"), id, "2026-12-01T00:00:00Z"}));
    return id;
  }
  Json draft(const std::string& channel, const std::string& who = "boss") {
    auto reply =
        lumoai::assistant_ops(app, "ai.draft", Json{{"lead_id", lead_id}, {"channel", channel}}, who + "-token");
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : Json();
  }
  // Gives the draft written here without the centre. The turn is read first and put back
  // afterwards, so the next draft starts from the same turn and can be compared with this one
  // field by field; otherwise the two could differ in wording.
  Json local(const std::string& channel) {
    test::must(db::save_setting(conn(), "workspace_mode", "new"));
    const std::string turn = db::stored_setting(conn(), "lumoai_draft_turn").value_or(Json(0)).dump();
    Json draft = this->draft(channel);
    test::must(db::save_setting(conn(), "lumoai_draft_turn", Json::parse(turn)));
    test::must(db::save_setting(conn(), "workspace_mode", "centre"));
    return draft;
  }
};

// Meets the checks on a body, being long enough and free of brackets and braces, so the tests that
// use it can vary one other thing at a time.
const std::string kBody = "Dilnoza, the IELTS group for Amir starts on Monday. Shall I keep a place?";

TEST_F(RemoteDraft, TheCentresWordingWithTheRequestItWasAskedFor) {
  // The code fence and the spaces around both values have to come off before the wording is used.
  ai->plan({.text = "```json\n{\"subject\": \"  A place for Amir \", \"body\": \"  " + kBody + "  \"}\n```"});
  EXPECT_EQ(draft("email"), (Json{{"body", kBody}, {"source", "centre"}, {"subject", "A place for Amir"}}));

  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  const Json& sent = jobs[0].request;
  EXPECT_EQ(jobs[0].key, "key-boss");
  EXPECT_EQ(sent["purpose"], "draft");
  EXPECT_EQ(sent["max_tokens"], 400);
  EXPECT_EQ(sent["system"],
            "You write one message from the admissions team of Tavrin Academy, an education centre, to a family who "
            "asked about its courses. Use only the facts and figures given to you. Never invent a name, a number, a "
            "price, a date, a time, a discount or a promise. Write in Russian. Address the contact by their first "
            "name. Plain, human sentences: no emoji, no exclamation marks, no links, no placeholders or brackets. "
            "Reply with JSON only, no other text: {\"subject\": string or null, \"body\": string}.");
  // Compared whole, so a change to any fact or instruction shows up here. The lead has no course,
  // messages or contacts, which gives "our courses", null and an empty list. Wording number 1 goes
  // with a desk where nothing has been drafted yet.
  EXPECT_EQ(sent["prompt"],
            "Facts (JSON):\n{\"branch\":\"Chilonzor branch\",\"centre\":\"Tavrin Academy\",\"contact_first_name\":"
            "\"Dilnoza\",\"contact_is\":\"a parent; the message is about their child, the learner\",\"course\":\"our "
            "courses\",\"enquired\":\"yesterday\",\"family_last_message\":null,\"last_contacts\":[],\"learner\":"
            "\"Amir\",\"learner_age\":null,\"monthly_fee\":\"0 so'm\",\"sender_first_name\":\"boss\",\"stage\":"
            "\"New\"}\n\nWrite an e-mail: a subject line; the body is a greeting line, two or three short paragraphs "
            "separated by a blank line, then a sign-off with the sender's first name and the centre on their own "
            "lines. What it is for: a follow-up after the last contact: remind them of the course and invite the next "
            "step (the free trial lesson or a call). Tone: warm and personal. This is wording number 1: say it "
            "differently from the most obvious wording.");
}

// A body that fails costs the whole answer, not just that field: the last case brings a subject
// and still ends in the local draft. "Nineteen characters" is 19 characters long, 23 with its
// spaces, so the length is counted after trimming. The 301 letters contain no sentence end to cut
// at.
TEST_F(RemoteDraft, AnswersThatFailTheChecksLeaveTheLocalDraft) {
  const struct {
    const char* name;
    std::string channel;
    std::string answer;
  } cases[] = {
      {"not JSON", "app", "Dear family, here is a nice message."},
      {"a body of 19 characters", "app", R"({"body":"  Nineteen characters  "})"},
      {"a body with a placeholder", "app", "{\"body\":\"Hello [Parent name], the group starts soon.\"}"},
      {"an SMS too long to cut", "sms", "{\"body\":\"" + std::string(301, 'a') + "\"}"},
      {"a body that is no text", "email", R"({"body":5,"subject":"Hello"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked out afresh for each case, just before the draft it is compared with, because the
    // drafts of earlier cases may have moved the turn on.
    const Json expected = local(c.channel);
    ai->plan({.text = c.answer});
    Json got = draft(c.channel);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got["source"], "local");
  }
}

// Unlike an ai.ask reply, a draft carries no notice: the result equals the local draft in every
// field.
TEST_F(RemoteDraft, AFailedJobLeavesTheLocalDraft) {
  const Json expected = local("app");
  ai->plan({.status = "failed", .error_code = "budget_exhausted"});
  EXPECT_EQ(draft("app"), expected);
}

TEST_F(RemoteDraft, SubjectsAndShortenedSms) {
  const Json app_local = local("app");
  // The centre sends no subject here, so its body is kept and the local subject fills the gap.
  ai->plan({.text = "{\"body\":\"" + kBody + "\"}"});
  EXPECT_EQ(draft("app"), (Json{{"body", kBody}, {"source", "centre"}, {"subject", app_local["subject"]}}));

  // A bracketed placeholder in the e-mail's subject: the centre's body under the local subject.
  const Json email_local = local("email");
  ai->plan({.text = "{\"body\":\"" + kBody + "\",\"subject\":\"About [Course name]\"}"});
  EXPECT_EQ(draft("email"), (Json{{"body", kBody}, {"source", "centre"}, {"subject", email_local["subject"]}}));

  // The body comes to 149 + 2 + 200 = 351 characters, over the 300 an SMS may have, and is cut
  // after the full stop, which leaves 150. An SMS has no subject, so the one sent is replaced by
  // null.
  const std::string sentence = std::string(149, 's') + ". ";
  ai->plan({.text = "{\"body\":\"" + sentence + std::string(200, 't') + "\",\"subject\":\"ignored\"}"});
  EXPECT_EQ(draft("sms"), (Json{{"body", std::string(149, 's') + "."}, {"source", "centre"}, {"subject", nullptr}}));

  // Exactly 300 characters pass whole even without a sentence end, while the 301 in the test above
  // fall back to the local draft.
  ai->plan({.text = "{\"body\":\"" + std::string(300, 'u') + "\"}"});
  EXPECT_EQ(draft("sms")["body"], std::string(300, 'u'));
}

TEST_F(RemoteDraft, APersonWithoutTheirOwnCentreKeyGetsTheLocalDraft) {
  const Json got = draft("app", "vali");
  EXPECT_EQ(got["source"], "local");
  // With no job received, boss's key cannot have been used in vali's place.
  EXPECT_TRUE(ai->received().empty());
}

// The wait on the centre holds no lock, and the draft needs nothing from the
// database afterwards: a lead deleted meanwhile still gets the centre's draft.
TEST_F(RemoteDraft, ALeadDeletedWhileTheCentreWritesStillGetsItsDraft) {
  ai->plan({.held = true, .text = "{\"body\":\"" + kBody + "\"}"});
  std::optional<db::Result<Json>> result;
  std::thread drafting([&] {
    result = lumoai::assistant_ops(app, "ai.draft", Json{{"lead_id", lead_id}}, std::string("boss-token"));
  });
  // Deleting sooner could remove the lead before its facts are read, so the test first waits until
  // the job is being polled.
  ASSERT_TRUE(test::wait_until([&] { return ai->polls_of(17) > 0; }));
  test::must(db::execute_sql(conn(), "DELETE FROM leads WHERE id = ?1", {lead_id}));
  ai->release();
  drafting.join();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->value()["body"], kBody);
  EXPECT_EQ(result->value()["source"], "centre");
}

// A number in brackets is ordinary text, while empty brackets count as a placeholder. The escaped
// case is a Cyrillic word, so letters outside ASCII count too.
TEST(Placeholders, BracesAndBracketedWords) {
  const struct {
    const char* text;
    bool placeholder;
  } cases[] = {{"Hello {name}", true},       {"Hello [Parent name]", true},
               {"Hello [first_name]", true}, {"Hello [\u0418\u043c\u044f]", true},
               {"See [1]", false},           {"Hello []", true},
               {"Plain text.", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumoai::has_placeholder(c.text), c.placeholder);
  }
  EXPECT_EQ(lumoai::clean_ai_text(Json("  A subject  "), 60), "A subject");
  // A text over the limit is cut, here from 80 to 60, whereas blank text and a value that is no
  // text give nothing at all.
  EXPECT_EQ(lumoai::clean_ai_text(Json(std::string(80, 'x')), 60), std::string(60, 'x'));
  EXPECT_EQ(lumoai::clean_ai_text(Json("   "), 60), std::nullopt);
  EXPECT_EQ(lumoai::clean_ai_text(Json(3), 60), std::nullopt);
}

}  // namespace
