// The analyst's reading of a question and its router: which answer a question
// gets, in English, Russian and Uzbek, with the substring traps the tables
// hold on purpose and the rules for naming an agent.
#include <gtest/gtest.h>

#include "core/leads_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using lumoai::AgentName;
using lumoai::AskerScope;
using lumoai::Route;

// The sizes are written out, so an entry added to or dropped from a table fails here until its
// number is changed too. That makes each change to a table a deliberate one, since a single short
// entry can redirect many questions.
TEST(AnalystWords, TablesHoldTheirEntriesAndNoEmptyOne) {
  const struct {
    const char* name;
    lumoai::WordTable table;
    std::size_t size;
  } tables[] = {{"week", lumoai::WEEK_WORDS, 4},
                {"quarter", lumoai::QUARTER_WORDS, 4},
                {"draft", lumoai::DRAFT_WORDS, 16},
                {"team", lumoai::TEAM_WORDS, 25},
                {"own score", lumoai::OWN_SCORE_WORDS, 2},
                {"call first", lumoai::CALL_FIRST_WORDS, 19},
                {"lost", lumoai::LOST_WORDS, 14},
                {"source", lumoai::SOURCE_WORDS, 16},
                {"forecast", lumoai::FORECAST_WORDS, 18},
                {"response", lumoai::RESPONSE_WORDS, 14},
                {"hot", lumoai::HOT_WORDS, 11},
                {"funnel", lumoai::FUNNEL_WORDS, 11},
                {"today", lumoai::TODAY_WORDS, 14}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.table.size(), t.size);
    // An empty entry would match every question.
    for (std::string_view entry : t.table) EXPECT_FALSE(entry.empty());
  }
}

// Three apostrophes stay inside a word: the plain one, the curly one and U+02BB, written here as
// its two bytes CA BB. The long dash, the number sign and punctuation end a word and are dropped,
// so "Группа №2: ЯН" gives "группа", "2" and "ян". Runs of blanks give no empty words, and a text
// of punctuation alone gives an empty list.
TEST(AnalystWords, QuestionsAreLowerCasedAndCutAtEverythingButLettersDigitsAndApostrophes) {
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {{"Ko‘p, o'quvchi?", {"ko‘p", "o'quvchi"}},
               {"  Who CALLS   first?! ", {"who", "calls", "first"}},
               {"Группа №2: ЯН", {"группа", "2", "ян"}},
               {"o\xCA\xBBqituvchi—ok", {"o\xCA\xBBqituvchi", "ok"}},
               {"?!", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumoai::read_question(c.text).words, c.words);
  }
  // Besides the words, the reading keeps the whole text lower-cased with its blanks, which entries
  // such as "lose " need in order to match. Letters beyond ASCII have to be lowered as well.
  EXPECT_EQ(lumoai::read_question("Ğalaba SUMMARY").lower, "ğalaba summary");
}

// The number in a question is not read as a count: "the last 17 days" gives 7 because the entries
// are matched as substrings. A question naming both a week and a quarter gets the week, and one
// naming neither gets thirty days.
TEST(AnalystWords, PeriodIsAWeekAQuarterOrThirtyDays) {
  const struct {
    const char* text;
    std::int64_t days;
  } cases[] = {{"show the last 17 days", 7}, {"this quarter", 90},    {"итоги недели", 7},
               {"week or quarter?", 7},      {"chorak bo'yicha", 90}, {"how are we", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumoai::question_period(lumoai::read_question(c.text)), c.days);
  }
}

// The order of this list matters, as the first match is taken. The names cover both sides of the
// length rule: "Ali" is too short to name anyone, while "Ян" is long enough.
const std::vector<AgentName> kAgents = {{2, "Shahlo Rahimova"}, {3, "Ali Karimov"}, {4, "Ян Ли"}};
constexpr AskerScope kBoss{1, true};
constexpr AskerScope kShahlo{2, false};
constexpr AskerScope kAli{3, false};
// An agent whose id is not in kAgents, so there is no card of their own to fall back on.
constexpr AskerScope kNoCard{9, false};

// One question with the whole choice expected for it. Fields left out of a row expect no card, not
// the asker's own, and no note.
struct RouteCase {
  const char* question;
  AskerScope asker;
  Route route;
  std::int64_t agent = 0;  // the card shown, 0 for none
  bool own = false;
  // True when an agent named a colleague. The note is expected even where no card can follow it,
  // as for kNoCard, who gets the desk with the note set.
  bool note = false;
};

// Many rows hold words of several tables and so pin the order in which the router tries them:
// "call first today" goes to call_first and "a summary for today" to message_request, not to
// today. Moving a check in the router or adding a short entry can change rows far from the one
// intended. The same question also repeats under different askers: "how is the team doing" gives
// leadership the team and an agent their own card, without the note.
const RouteCase kRoutes[] = {
    {"Who should I call first today?", kBoss, Route::call_first},
    {"What to do about lost leads?", kBoss, Route::call_first},  // "to do" comes first
    {"Why are we losing leads?", kBoss, Route::lost_leads},
    {"Write a summary for today", kBoss, Route::message_request},
    {"an explanation", kBoss, Route::forecast},        // holds "plan"
    {"android users", kBoss, Route::sources},          // holds "roi"
    {"steam", kBoss, Route::team},                     // holds "team"
    {"photo", kBoss, Route::hot_leads},                // holds "hot"
    {"how to close deals", kBoss, Route::lost_leads},  // holds "lose "
    {"how to close", kBoss, Route::desk_now},          // "lose" without the blank
    {"SUMMARY PLEASE", kBoss, Route::today},
    {"Which stage are leads stuck in?", kBoss, Route::funnel},
    {"What is the revenue forecast?", kBoss, Route::forecast},
    {"How fast do we respond this week?", kBoss, Route::first_response},
    {"Hello there", kBoss, Route::desk_now},
    {"How is Shahlo doing?", kBoss, Route::agent_card, 2},
    {"How is Shahlo doing?", kShahlo, Route::agent_card, 2, true},
    {"How is Shahlo doing?", kAli, Route::agent_card, 3, true, true},
    {"How is Shahlo doing?", kNoCard, Route::desk_now, 0, false, true},
    {"Is Ali calling enough?", kBoss, Route::desk_now},  // three letters never name anyone
    {"Как дела у Ян?", kBoss, Route::agent_card, 4},     // two Cyrillic letters are four bytes
    {"how is the team doing", kAli, Route::agent_card, 3, true},
    {"how is the team doing", kBoss, Route::team},
    {"how am i doing", kBoss, Route::desk_now},
    {"my score please", kNoCard, Route::desk_now},
    {"Кому звонить в первую очередь?", kBoss, Route::call_first},
    {"Почему мы теряем клиентов?", kBoss, Route::lost_leads},
    {"Откуда приходят клиенты?", kBoss, Route::sources},
    {"Прогноз на этот месяц", kBoss, Route::forecast},
    {"Как быстро мы отвечаем?", kBoss, Route::first_response},
    {"Какие лиды горячие?", kBoss, Route::hot_leads},
    {"Какая конверсия воронки?", kBoss, Route::funnel},
    {"Что было сегодня?", kBoss, Route::today},
    {"Напиши сообщение Азизе", kBoss, Route::message_request},
    {"Рейтинг менеджеров", kBoss, Route::team},
    {"Kimga qo'ng'iroq qilay?", kBoss, Route::call_first},
    {"Nega ketishyapti?", kBoss, Route::lost_leads},
    {"Mijozlarni yo‘qotyapmiz", kBoss, Route::lost_leads},
    {"Qaysi manba yaxshi?", kBoss, Route::sources},
    {"Issiq lidlar bormi?", kBoss, Route::hot_leads},
    {"Jamoa qanday?", kBoss, Route::team},
    {"Bugun nima bo'ldi?", kBoss, Route::today},
    // The LumoAI page's suggested questions in its three languages.
    {"How are we doing today?", kBoss, Route::today},
    {"Как у нас дела сегодня?", kBoss, Route::today},
    {"Почему мы теряем лиды?", kBoss, Route::lost_leads},
    {"Как работает команда в этом месяце?", kBoss, Route::team},
    {"Birinchi navbatda kimga qo‘ng‘iroq qilay?", kBoss, Route::call_first},
    {"Bugun ishlar qanday?", kBoss, Route::today},
    {"Nega lidlarni yo‘qotyapmiz?", kBoss, Route::lost_leads},
    {"Jamoa bu oy qanday ishlayapti?", kBoss, Route::team},
};

TEST(AnalystRouter, EachQuestionGetsItsAnswer) {
  for (const RouteCase& c : kRoutes) {
    // The asker is part of the trace because the same question appears in several rows.
    SCOPED_TRACE(std::string(c.question) + " asked by user " + std::to_string(c.asker.id));
    const lumoai::RouteChoice choice = lumoai::pick_route(lumoai::read_question(c.question), c.asker, kAgents);
    EXPECT_EQ(choice.route, c.route);
    // No agent in the list has the id 0, so 0 can stand for an empty choice.
    EXPECT_EQ(choice.agent ? choice.agent->id : 0, c.agent);
    EXPECT_EQ(choice.own, c.own);
    EXPECT_EQ(choice.own_note, c.note);
  }
}

// Both agents answer to "malika", so only their place in the list decides: 5 comes before 6.
TEST(AnalystRouter, TheFirstNamedAgentInCardOrderIsTaken) {
  const std::vector<AgentName> namesakes = {{5, "Malika Tosheva"}, {6, "Malika Yusupova"}};
  const auto choice = lumoai::pick_route(lumoai::read_question("what about malika?"), kBoss, namesakes);
  // Stops the test here on an empty choice, which the next line would otherwise dereference.
  ASSERT_TRUE(choice.agent);
  EXPECT_EQ(choice.agent->id, 5);
}

// Through the workspace: the default answer is the desk, an agent naming a
// colleague reads the note first, and each route reaches its own answer.
struct AnalystAnswers : test::LeadsDesk {};

TEST_F(AnalystAnswers, RoutesReachTheirAnswers) {
  // Gives the colleague a first name that the question below can hold as a word of its own.
  test::must(db::execute_sql(*desk.conn, "UPDATE users SET full_name = 'Valijon Karimov' WHERE id = ?1", {vali_id}));
  const AskerScope ali{ali_id, false};
  const std::string desk_now = test::must(lumoai::answer_locally(*desk.conn, ali, "hello"));
  EXPECT_TRUE(desk_now.starts_with("## The desk now\n\n")) << desk_now;
  // The expected text is built from Ali's own "my score" answer, so the test checks that the note
  // is followed by exactly that card without repeating the card's wording.
  EXPECT_EQ(test::must(lumoai::answer_locally(*desk.conn, ali, "how is valijon?")),
            "The team's report cards are for leadership; these are yours.\n\n" +
                test::must(lumoai::answer_locally(*desk.conn, ali, "my score")));
  EXPECT_TRUE(test::must(lumoai::answer_locally(*desk.conn, ali, "today?")).starts_with("## Today so far\n\n"));
  // With nothing waiting for Ali the route still gives its own answer instead of falling back to
  // the desk. The full text is compared, so a change of its wording or link has to be made here as
  // well.
  EXPECT_EQ(test::must(lumoai::answer_locally(*desk.conn, ali, "who should I call first?")),
            "## Who to call first\n\nNothing is urgent right now: no new lead is waiting, no call is promised for "
            "today and nobody is waiting for an answer.\n\nA good moment to work the pipeline: [open the hot "
            "leads](/leads).");
}

}  // namespace
