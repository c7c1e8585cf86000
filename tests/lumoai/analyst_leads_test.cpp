// The analyst's lead answers word for word: who to call first, the hot leads
// and why leads are lost, for leadership and for an agent, on one small desk
// whose rows each fall on one side of a scope, a day or a cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using lumoai::AskerScope;
using test::kDay;

constexpr std::int64_t kHour = 3600;

// Tests compare whole answers against one small desk. The lead ids stay 0 until fill_desk runs, so
// a test that links to a named lead must call it first. Message, task and call times are offsets
// in seconds from the desk's present, which stands at 15:00 on the centre's clock: 8 h 30 min
// ahead is 23:30.
struct LeadAnswers : test::LeadDesk {
  std::int64_t aziza = 0, nodir = 0, bobur = 0, chori = 0, dilya = 0, erkin = 0, farida = 0, zarina = 0, gulya = 0,
               hamid = 0;

  std::string link(const char* name, std::int64_t id) {
    return "[" + std::string(name) + "](/leads?lead=" + std::to_string(id) + ")";
  }
  // Entries of extra are written after the two base fields, so a full_name or stage_id among them
  // would replace the argument.
  std::int64_t lead(const char* name, const char* stage_key, Json extra = Json::object()) {
    Json fields = {{"full_name", name}, {"stage_id", stage(stage_key)}};
    for (auto& [key, value] : extra.items()) fields[key] = value;
    return put_lead(fields);
  }
  void unseen(std::int64_t lead_id, std::int64_t created, const char* body) {
    put_message(lead_id, "in", created, Json{{"body", body}, {"seen", false}});
  }

  // Two waiting new leads, four promised calls, two families without an
  // answer and two quiet hot leads: ten candidates for eight lines.
  void fill_desk() {
    // 3900 seconds give the expected wait of 1 h 5 min. Score 95 also puts this lead at the head
    // of the hot list.
    aziza = lead("Aziza Karimova", "new",
                 {{"owner_id", ali_id},
                  {"source_id", instagram},
                  {"course_id", ielts},
                  {"created_at", at(-3900)},
                  {"temperature", "hot"},
                  {"score", 95}});
    unseen(aziza, -600, "Hello");  // listed once, as a waiting lead
    // No owner: as a new lead it still appears for an agent, unlike zarina and hamid below, who
    // are unassigned too.
    nodir = lead("Nodir Umarov", "new", {{"created_at", at(-600)}});
    bobur = lead("Bobur Aliev", "contacted", {{"owner_id", ali_id}, {"course_id", maths}});
    chori = lead("Chori Nazarov", "contacted", {{"owner_id", vali_id}});
    dilya = lead("Dilya Rashidova", "qualified", {{"owner_id", vali_id}});
    erkin = lead("Erkin Sobirov", "qualified", {{"owner_id", ali_id}});
    put_task(bobur, ali_id, "call", 8 * kHour + 30 * 60);  // 23:30 on the centre's clock
    put_task(bobur, ali_id, "call", 10 * kHour);           // tomorrow: not listed
    put_task(chori, vali_id, "follow_up", -20 * kHour);    // 19:00 yesterday, less than a day ago
    put_task(dilya, vali_id, "call", -30 * kHour);
    // 50 hours back is two whole days, the "2 days overdue" of the answer, and the earliest
    // promise, so it leads the calls.
    put_task(erkin, ali_id, "call", -50 * kHour);
    put_task(erkin, ali_id, "meeting", -kHour);  // not a call: never listed
    farida = lead("Farida Yusupova", "contacted", {{"owner_id", vali_id}});
    unseen(farida, -kDay, "Is there a discount for two children?");
    zarina = lead("Zarina Qodirova", "contacted");
    unseen(zarina, -2 * kHour, "Hello");
    // Five days without contact make this hot lead quiet, since the limit is three. On the
    // leadership list eight others come first; Ali's shorter list has room for it.
    gulya = lead("Gulya Tosheva", "contacted",
                 {{"owner_id", ali_id},
                  {"temperature", "hot"},
                  {"score", 91},
                  {"created_at", at(-10 * kDay)},
                  {"last_contact_at", at(-5 * kDay)}});
    // Hot, quiet and without an owner: leadership counts it among the hot leads, an agent does
    // not.
    hamid = lead(
        "Hamid Olimov", "contacted",
        {{"temperature", "hot"}, {"score", 80}, {"created_at", at(-10 * kDay)}, {"last_contact_at", at(-6 * kDay)}});
  }

  std::string call_first(const AskerScope& asker) { return test::must(lumoai::answer_call_first(*desk.conn, asker)); }
  AskerScope leadership() const { return {boss_id, true}; }
  AskerScope agent_ali() const { return {ali_id, false}; }
};

constexpr const char* kNothingUrgent =
    "## Who to call first\n\nNothing is urgent right now: no new lead is waiting, no call is promised for today and "
    "nobody is waiting for an answer.\n\nA good moment to work the pipeline: [open the hot leads](/leads).";

// fill_desk is not called, so each answer takes its branch for no leads. The hot and lost texts
// still differ by asker, while the text for calls is the same for both.
TEST_F(LeadAnswers, AnEmptyDeskHasItsOwnTexts) {
  struct Case {
    const char* name;
    // The three answers share this shape once the connection is bound. The lambdas capture by
    // reference, which holds because the table does not outlive the test body.
    std::function<db::Result<std::string>(const AskerScope&)> answer;
    const char* leadership;
    const char* agent;
  };
  const Case cases[] = {
      {"call first", [&](const AskerScope& a) { return lumoai::answer_call_first(*desk.conn, a); }, kNothingUrgent,
       kNothingUrgent},
      {"hot leads", [&](const AskerScope& a) { return lumoai::answer_hot_leads(*desk.conn, a); },
       "## Hot leads\n\nThere are no hot leads among open leads now. The warmest are worth a call: [open "
       "leads](/leads).",
       "## Hot leads\n\nThere are no hot leads among your open leads now. The warmest are worth a call: [open "
       "leads](/leads)."},
      {"lost leads", [&](const AskerScope& a) { return lumoai::answer_lost_leads(*desk.conn, a); },
       "## Lost leads\n\nNo lead was lost among leads in the last 90 days.",
       "## Lost leads\n\nNo lead was lost among your leads in the last 90 days."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::must(c.answer(leadership())), c.leadership);
    EXPECT_EQ(test::must(c.answer(agent_ali())), c.agent);
  }
}

// Four sources follow one another: new leads, longest wait first (65, then 10 minutes); promised
// calls, earliest first (50, 30 and 20 hours ago, then 23:30 tonight); unanswered messages, newest
// first (2 hours, then a day); quiet hot leads last. The first three give 2 + 4 + 2 = 8 lines, so
// gulya and hamid fall to the cap.
TEST_F(LeadAnswers, LeadershipGetsTheFirstEightInSourceOrder) {
  fill_desk();
  EXPECT_EQ(call_first(leadership()),
            "## Who to call first\n\n1. " + link("Aziza Karimova", aziza) +
                " · New · IELTS: a new lead from Instagram, waiting 1 h 5 min\n2. " + link("Nodir Umarov", nodir) +
                " · New: a new lead, waiting 10 min\n3. " + link("Erkin Sobirov", erkin) +
                " · Qualified: a promised call, 2 days overdue\n4. " + link("Dilya Rashidova", dilya) +
                " · Qualified: a promised call, overdue since yesterday\n5. " + link("Chori Nazarov", chori) +
                " · Contacted: a promised call, overdue since 19:00 today\n6. " + link("Bobur Aliev", bobur) +
                " · Contacted · Maths: a call promised for 23:30\n7. " + link("Zarina Qodirova", zarina) +
                " · Contacted: wrote today and has no answer yet: \u201cHello\u201d\n8. " +
                link("Farida Yusupova", farida) +
                " · Contacted: wrote yesterday and has no answer yet: \u201cIs there a discount for two "
                "children?\u201d\n\nStart at the top: [open the call queue](/calls).");
}

// Ownerless nodir stays because new leads include unassigned ones, while zarina drops out of the
// unanswered messages and hamid out of the quiet hot leads. Vali's chori, dilya and farida go as
// well, which leaves five lines and lets gulya in.
TEST_F(LeadAnswers, AnAgentSeesOwnAndUnassignedNewLeadsButOnlyOwnTheRest) {
  fill_desk();
  EXPECT_EQ(call_first(agent_ali()),
            "## Who to call first\n\n1. " + link("Aziza Karimova", aziza) +
                " · New · IELTS: a new lead from Instagram, waiting 1 h 5 min\n2. " + link("Nodir Umarov", nodir) +
                " · New: a new lead, waiting 10 min\n3. " + link("Erkin Sobirov", erkin) +
                " · Qualified: a promised call, 2 days overdue\n4. " + link("Bobur Aliev", bobur) +
                " · Contacted · Maths: a call promised for 23:30\n5. " + link("Gulya Tosheva", gulya) +
                " · Contacted: hot (score 91), but no contact for 5 days\n\nStart at the top: [open the call "
                "queue](/calls).");
}

TEST_F(LeadAnswers, TheBestHourClosesTheListWhenCallsShowOne) {
  fill_desk();
  // Three answered calls at 18:10 on the centre's clock yesterday: the window from 17 is the first to hold them.
  for (int i = 0; i < 3; ++i) put_call(bobur, ali_id, "out", -kDay + 3 * kHour + 600, "interested");
  // A window from 18 would hold the same three calls, so the earlier start wins the tie, and three
  // answered out of three is the 100%. Just the end is compared; the list above it is free to
  // change here.
  EXPECT_TRUE(call_first(leadership())
                  .ends_with("Start at the top: [open the call queue](/calls). Families answer best at "
                             "17:00\u201319:00 (100% of calls)."));
}

// Scores set the order: 95, 91, 80. No last_contact_at is given for aziza, who reads "last contact
// today" through the message of 10 minutes ago; a lead with neither reads "not contacted yet" in
// the next test.
TEST_F(LeadAnswers, HotLeadsCountTheQuietOnesForTheAskersScope) {
  fill_desk();
  EXPECT_EQ(test::must(lumoai::answer_hot_leads(*desk.conn, leadership())),
            "## Hot leads\n\n3 leads are hot among open leads; 2 had no contact for three days or more.\n\n- " +
                link("Aziza Karimova", aziza) + " · score 95 · New · IELTS · last contact today\n- " +
                link("Gulya Tosheva", gulya) + " · score 91 · Contacted · last contact 5 days ago\n- " +
                link("Hamid Olimov", hamid) +
                " · score 80 · Contacted · last contact 6 days ago\n\nCall the quiet ones first: a hot lead cools "
                "within a week.");
  // Without hamid both counts drop by one, from 3 hot to 2 and from 2 quiet to 1, and the verb
  // form stays "had".
  EXPECT_EQ(test::must(lumoai::answer_hot_leads(*desk.conn, agent_ali())),
            "## Hot leads\n\n2 leads are hot among your open leads; 1 had no contact for three days or more.\n\n- " +
                link("Aziza Karimova", aziza) + " · score 95 · New · IELTS · last contact today\n- " +
                link("Gulya Tosheva", gulya) +
                " · score 91 · Contacted · last contact 5 days ago\n\nCall the quiet ones first: a hot lead cools "
                "within a week.");
}

// Each hot lead's newest contact is found in the one pass over the hot leads,
// not by a statement of its own.
TEST_F(LeadAnswers, TwelveHotLeadsListEightAndCountAll) {
  // Scores run from 50 to 61, so the eight best are Hot 11 down to Hot 4 (54), and Hot 3 (53) is
  // the first one cut. The temporary string behind c_str() lives until the call to lead returns,
  // by which time the name is copied into the fields.
  for (int i = 0; i < 12; ++i)
    lead(("Hot " + std::to_string(i)).c_str(), "contacted",
         {{"temperature", "hot"}, {"score", 50 + i}, {"created_at", at(-5 * kDay)}});
  std::string answer;
  {
    // The trace covers this block alone, so the statements that set up the desk stay out of the
    // count.
    const test::StatementTrace trace(*desk.conn);
    answer = test::must(lumoai::answer_hot_leads(*desk.conn, leadership()));
    EXPECT_EQ(std::count_if(trace.texts().begin(), trace.texts().end(),
                            [](const std::string& text) {
                              // The query is recognised by this literal fragment: rewording that
                              // SQL would bring the count to 0 even if the answer stayed the same.
                              return text.find("FROM messages WHERE lead_id") != std::string::npos;
                            }),
              1);
  }
  EXPECT_TRUE(answer.starts_with(
      "## Hot leads\n\n12 leads are hot among open leads; 12 had no contact for three days or more.\n\n- [Hot 11]"))
      << answer;
  // Two breaks after the heading and two after the summary make 4, the eight lines end in one
  // each, and one more makes the blank line before the closing sentence. A ninth lead would give
  // 14 instead of 13.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 4 + 8 + 1) << answer;
  EXPECT_NE(answer.find("[Hot 4]"), std::string::npos);
  EXPECT_EQ(answer.find("[Hot 3]"), std::string::npos);
  // With no message and no last_contact_at there is no date to show, yet these leads count as
  // quiet, all 12 of them.
  EXPECT_NE(answer.find("· not contacted yet"), std::string::npos);
}

TEST_F(LeadAnswers, LostLeadsGroupByReasonWithAdviceAndShares) {
  // The reason is Json so that a null can be stored as well as an empty text. The offset goes into
  // stage_changed_at, the date that places a loss inside or outside the 90 days.
  auto lost = [&](std::int64_t owner, Json reason, std::int64_t value, std::int64_t when) {
    lead("Lost", "lost",
         {{"owner_id", owner}, {"lost_reason", reason}, {"value", value}, {"stage_changed_at", at(when)}});
  };
  for (int i = 0; i < 3; ++i) lost(ali_id, "Too expensive", 500000, -10 * kDay);
  lost(vali_id, "", 0, -kDay);
  lost(vali_id, nullptr, 0, -kDay);
  lost(ali_id, "No answer after five tries", 0, -2 * kDay);
  // If it were counted, the total would be 7 leads worth 2 400 000 instead of 6 worth 1 500 000.
  lost(ali_id, "Too expensive", 900000, -100 * kDay);  // before the 90 days
  // Groups go from the most leads to the fewest, with shares rounded against the 6: 3 is 50%, 2 is
  // 33%, 1 is 17%. Empty and null reasons form one group. The desk has no calls, and the advice
  // says "the evening" where an hour window can stand.
  EXPECT_EQ(test::must(lumoai::answer_lost_leads(*desk.conn, leadership())),
            "## Why leads are lost, last 90 days\n\n6 leads were lost, worth 1 500 000 so'm a month.\n\n"
            "- **Too expensive**: 3 leads (50%). To change it: say what the family gets and offer the free trial "
            "before the price; mention the discount for a second child.\n"
            "- **No reason written**: 2 leads (33%). To change it: ask for the reason when closing a lead: without it "
            "nothing can be fixed.\n"
            "- **No answer after five tries**: 1 lead (17%). To change it: write in the Corvantis app or by SMS "
            "before the second call, and call at the evening.\n\n[Open the lost leads](/leads).");
  // Vali's two losses leave the total, so the same three leads are now 3 of 4, or 75%. The money
  // is unchanged because both of those had value 0.
  const std::string own = test::must(lumoai::answer_lost_leads(*desk.conn, agent_ali()));
  EXPECT_TRUE(
      own.starts_with("## Why leads are lost, last 90 days\n\n4 leads were lost, worth 1 500 000 so'm a "
                      "month.\n\n- **Too expensive**: 3 leads (75%)."))
      << own;
  EXPECT_NE(own.find("- **No answer after five tries**: 1 lead (25%)."), std::string::npos) << own;
}

// The chips' texts stored by desks in Russian and Uzbek count as the chip,
// so one reason is one line with its whole share and fees.
TEST_F(LeadAnswers, LostLeadsCountAChipInEveryLanguageAsOneReason) {
  auto lost = [&](const char* reason, std::int64_t value) {
    lead("Lost", "lost",
         {{"owner_id", ali_id}, {"lost_reason", reason}, {"value", value}, {"stage_changed_at", at(-kDay)}});
  };
  // The first three rows are one chip in three languages: 3 of 7 leads is 43%, and their 100 000 +
  // 200 000 + 300 000 make the whole 600 000.
  lost("Too expensive", 100000);
  lost("Слишком дорого", 200000);
  lost("Juda qimmat", 300000);
  lost("Не отвечают", 0);
  lost("Javob bermayapti", 0);
  lost("Changed their mind", 0);
  // A chip followed by a colon and a note: the chip part is turned into English, the note stays as
  // typed, and the result is a group of its own, not a fourth lead under the plain chip.
  lost("Слишком дорого: нашли дешевле", 0);
  const std::string answer = test::must(lumoai::answer_lost_leads(*desk.conn, leadership()));
  EXPECT_TRUE(
      answer.starts_with("## Why leads are lost, last 90 days\n\n7 leads were lost, worth 600 000 so'm a "
                         "month.\n\n- **Too expensive**: 3 leads (43%)."))
      << answer;
  EXPECT_NE(answer.find("\n- **No answer**: 2 leads (29%)."), std::string::npos) << answer;
  EXPECT_NE(answer.find("\n- **Changed their mind**: 1 lead (14%)."), std::string::npos) << answer;
  EXPECT_NE(answer.find("\n- **Too expensive: нашли дешевле**: 1 lead (14%)."), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Слишком дорого**"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Juda"), std::string::npos) << answer;
}

TEST(LostReasonLine, TheFirstMatchingGroupGivesTheAdvice) {
  struct Case {
    const char* reason;
    const char* advice;
  };
  // A reason can touch more than one theme: the first row speaks of busy parents and of cost, and
  // gets the price advice alone.
  const Case cases[] = {
      {"Busy parents, cost too high",
       "say what the family gets and offer the free trial before the price; mention "
       "the discount for a second child."},
      {"Chose another centre",
       "call within five minutes and book the trial on the first call, before another "
       "centre does."},
      {"Schedule does not fit",
       "offer the evening and the weekend groups, and the online group, before closing the "
       "lead."},
      {"Never picks up the PHONE",
       "write in the Corvantis app or by SMS before the second call, and call at "
       "18:00\u201320:00."},
      {"Too far from home", "name the nearest branch and the online group."},
      {"Changed their mind", "ask what would have changed the decision, and write it on the lead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // One lead out of a total of 3 gives the 33% in each row. The hour window passed last appears
    // just in the advice about unanswered calls.
    EXPECT_EQ(lumoai::lost_reason_line(Json{{"reason", c.reason}, {"leads", 1}}, 3, "18:00\u201320:00"),
              "- **" + std::string(c.reason) + "**: 1 lead (33%). To change it: " + c.advice);
  }
}

TEST(LeadLinkLine, ListsEachLeadOnceAndAtMostEight) {
  // The list is carried from call to call: lines holds the written text and ids the leads already
  // taken. The order of the calls is therefore the order of the numbered lines.
  lumoai::LeadLines list;
  auto lead = [](std::int64_t id, const char* stage, const char* course) {
    return Json{{"id", id}, {"full_name", "L" + std::to_string(id)}, {"stage_name", stage}, {"course_name", course}};
  };
  lumoai::lead_link_line(list, lead(1, "New", "IELTS"), "first");
  // The repeated lead is dropped whole: its text "first" stays, and the next lead still gets
  // number 2.
  lumoai::lead_link_line(list, lead(1, "New", "IELTS"), "again");
  lumoai::lead_link_line(list, lead(2, "", ""), "bare");
  lumoai::lead_link_line(list, lead(3, "", "Maths"), "course only");
  EXPECT_EQ(lumoai::join_lines(list.lines),
            "1. [L1](/leads?lead=1) · New · IELTS: first\n2. [L2](/leads?lead=2): bare\n3. [L3](/leads?lead=3) · "
            "Maths: course only");
  // Three lines are there already, so leads 4 to 8 fill the list and 9 finds it full.
  for (std::int64_t id = 4; id <= 9; ++id) lumoai::lead_link_line(list, lead(id, "New", ""), "more");
  EXPECT_EQ(list.lines.size(), 8u);
  EXPECT_EQ(list.lines.back(), "8. [L8](/leads?lead=8) · New: more");
  lumoai::lead_link_line(list, lead(9, "New", ""), "later");
  // A lead turned away by the cap is not remembered either, so ids keeps pace with lines.
  EXPECT_EQ(list.ids.size(), 8u);
}

// The score is the number of name words found whole among the question's words, which are given in
// lower case. Length goes by bytes: "Ali" has 3 and is too short, while "Ян" has two letters but 4
// bytes in UTF-8 and counts. "ozoda," with its comma does not match, so punctuation has to be gone
// before the call. A word repeated in the name counts twice.
TEST(NameMatchScore, CountsLongEnoughNameWordsAmongTheQuestionsWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::int64_t score;
  };
  const Case cases[] = {
      {"Ali Valiyev", {"ali", "valiyev"}, 1},
      {"Ozoda Tursunova", {"write", "to", "ozoda", "tursunova"}, 2},
      {"Ozoda Tursunova", {"ozoda,", "tursunova"}, 1},
      {"Ян Ли", {"ян"}, 1},
      {"Malika Malika", {"malika"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::name_match_score(c.words, Json{{"full_name", c.name}}), c.score);
  }
  EXPECT_EQ(lumoai::name_match_score({"ozoda"}, Json{{"id", 1}}), 0);
}

}  // namespace
