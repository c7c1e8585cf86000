// The analyst's reading of a question. The tables are matched as plain
// substrings of the lower-cased question, without word boundaries or stems:
// several entries stop inside a word ("priorit", "refus", "недел") on purpose.
#include <array>

#include "db/text.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

// Entries in all these tables must be in lower case, as the question is lowered before matching.
// The array size must equal the number of entries: a size of 5 with four words leaves an empty
// entry, and an empty entry is found in every question.
constexpr std::array<std::string_view, 4> kWeek = {"week", "7 days", "недел", "hafta"};
constexpr std::array<std::string_view, 4> kQuarter = {"quarter", "90 days", "квартал", "chorak"};
// The router tests this table before all others, and take_draft_turn advances the stored wording
// turn on it, so a word added here takes questions away from every other route.
constexpr std::array<std::string_view, 16> kDraft = {
    "write",     "draft",    "compose", "message for", "message to", "sms for",   "sms to",    "email to",
    "e-mail to", "text for", "напиш",   "написать",    "составь",    "xabar yoz", "yozib ber", "matn yoz"};
// Holds both entries of kOwnScore as well: the router looks at that table only after this one has
// matched.
constexpr std::array<std::string_view, 25> kTeam = {
    "team",      "who is best", "best agent", "best manager", "performance", "ranking",  "employee",
    "staff",     "colleague",   "grade",      "coach",        "my score",    "how am i", "команд",
    "сотрудник", "менеджер",    "рейтинг",    "оценк",        "коуч",        "jamoa",    "xodim",
    "menejer",   "reyting",     "baho",       "murabbiy"};
constexpr std::array<std::string_view, 2> kOwnScore = {"my score", "how am i"};
// First of the tables in kTableRoutes, so "what should i do today" is answered here and not by
// kToday.
constexpr std::array<std::string_view, 19> kCallFirst = {"call first",
                                                         "who should i call",
                                                         "whom should i call",
                                                         "who to call",
                                                         "what should i do",
                                                         "priorit",
                                                         "to do",
                                                         "what next",
                                                         "start with",
                                                         "позвон",
                                                         "кому звон",
                                                         "в первую очередь",
                                                         "с чего начать",
                                                         "что делать",
                                                         "kimga",
                                                         "birinchi navbatda",
                                                         "birinchi qo",
                                                         "nimadan boshla",
                                                         "nima qil"};
// The space ending "lose " keeps "closed" from matching. Matching is exact, so each way of typing
// the apostrophe in "yo‘qot" needs its own entry.
constexpr std::array<std::string_view, 14> kLost = {"lost",   "losing", "lose ", "why are we", "churn",
                                                    "refus",  "теря",   "потер", "уход",       "отказ",
                                                    "yo‘qot", "yo'qot", "yoqot", "nega ket"};
constexpr std::array<std::string_view, 16> kSource = {
    "source", "instagram", "telegram", "facebook", "marketing", "where do", "cost per", "roi",
    "advert", "referral",  "источник", "реклам",   "откуда",    "manba",    "reklama",  "qayerdan"};
constexpr std::array<std::string_view, 18> kForecast = {"forecast",   "revenue", "income", "predict", "expect", "money",
                                                        "this month", "goal",    "plan",   "прогноз", "выручк", "доход",
                                                        "этот месяц", "prognoz", "tushum", "daromad", "shu oy", "reja"};
// Word order tells this table from kCallFirst: "first call" asks about speed, "call first" about
// whom to ring.
constexpr std::array<std::string_view, 14> kResponse = {
    "response",   "respond", "how fast",        "how quickly",  "first call",    "waiting",   "reaction",
    "как быстро", "отвеча",  "скорость ответа", "время ответа", "qanchalik tez", "tez javob", "javob ber"};
// Both "тёпл" and "тепл" are listed because lower-casing does not turn ё into е.
constexpr std::array<std::string_view, 11> kHot = {"hot",  "warm",   "best leads", "most likely", "горяч", "тёпл",
                                                   "тепл", "остыва", "issiq",      "iliq",        "sovi"};
constexpr std::array<std::string_view, 11> kFunnel = {"conversion", "funnel",  "pipeline", "stage",
                                                      "stuck",      "конверс", "воронк",   "этап",
                                                      "konversiya", "voronka", "bosqich"};
// The last table tried, so its broad words take only what the others left: "lost leads today" goes
// to kLost.
constexpr std::array<std::string_view, 14> kToday = {"today",         "summary", "brief",   "overview", "how are we",
                                                     "what happened", "so far",  "сегодня", "итог",     "сводк",
                                                     "обзор",         "bugun",   "xulosa",  "umumiy"};

// The apostrophe signs count as letters, so a word such as "yo'q" stays whole. A hyphen does not,
// so "win-back" gives "win" and "back".
bool is_word_char(char32_t cp) { return db::is_letter_or_digit(cp) || cp == U'\'' || cp == U'ʻ' || cp == U'‘'; }

}  // namespace

// The router's kTableRoutes holds the addresses of several of these tables.
const WordTable WEEK_WORDS = kWeek, QUARTER_WORDS = kQuarter, DRAFT_WORDS = kDraft, TEAM_WORDS = kTeam,
                OWN_SCORE_WORDS = kOwnScore, CALL_FIRST_WORDS = kCallFirst, LOST_WORDS = kLost, SOURCE_WORDS = kSource,
                FORECAST_WORDS = kForecast, RESPONSE_WORDS = kResponse, HOT_WORDS = kHot, FUNNEL_WORDS = kFunnel,
                TODAY_WORDS = kToday;

// Keeps two forms of the text: the whole lowered question for the substring tables, and its
// separate words for matching names. "Call Anna, now" gives "call", "anna" and "now".
Question read_question(std::string_view text) {
  Question question{db::lower_case(text), {}};
  std::string word;
  // A view into question.lower, which must not change while the loop runs.
  const std::string_view lower = question.lower;
  for (std::size_t at = 0; at < lower.size();) {
    const db::CodePoint cp = db::next_code_point(lower, at);
    if (is_word_char(cp.value)) {
      word.append(lower.substr(at, cp.length));
    } else if (!word.empty()) {
      question.words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
    at += cp.length;
  }
  // No separator follows a word that ends the text, so the last one is added here.
  if (!word.empty()) question.words.push_back(std::move(word));
  return question;
}

// One entry found anywhere is enough, even inside a longer word: "недел" is found in "неделю".
bool matches(const Question& question, WordTable table) {
  for (std::string_view entry : table)
    if (question.lower.find(entry) != std::string::npos) return true;
  return false;
}

// Week is tested first, so a question naming both a week and a quarter gets 7 days. Any other
// wording, "this month" included, gets 30.
std::int64_t question_period(const Question& question) {
  if (matches(question, WEEK_WORDS)) return 7;
  if (matches(question, QUARTER_WORDS)) return 90;
  return 30;
}

// Unlike read_question, this cuts at white space alone, so punctuation stays in the word.
std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The length check drops the empty pieces that leading, trailing or doubled spaces would give.
  auto close = [&](std::size_t end) {
    if (end > start) words.emplace_back(text.substr(start, end - start));
  };
  for (std::size_t at = 0; at < text.size();) {
    const db::CodePoint cp = db::next_code_point(text, at);
    if (db::is_white_space(cp.value)) {
      close(at);
      start = at + cp.length;
    }
    at += cp.length;
  }
  close(text.size());
  return words;
}

// Compares whole words, not substrings, and one equal word is enough. The split returns copies, so
// the words do not depend on the temporary lowered name.
bool names_agent(const Question& question, std::string_view full_name) {
  for (const std::string& word : split_at_white_space(db::lower_case(full_name))) {
    // The size is in bytes, not letters: "lee" has 3 and is skipped, while a Cyrillic letter takes
    // two in UTF-8, so two of them already pass.
    if (word.size() < 4) continue;
    for (const std::string& asked : question.words)
      if (asked == word) return true;
  }
  return false;
}

}  // namespace lumoai
