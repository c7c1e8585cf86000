// The review of a finished call made on this computer: what the script steps
// ticked during the call and the lines said in the app tell about the seven
// rubric items, turned into marks, comments, a score and the texts around them.
// The readings are deliberately plain (lower-cased containment, word counts):
// the same call always gets the same review, with or without the centre.
#include <algorithm>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/daily_pass.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {
namespace {

using db::Json;

// A call needs its lead's row to be found, while a missing user only leaves user_name empty. The
// text "c.*" must stay as written, because load_call_without_transcript replaces it with a column
// list.
constexpr std::string_view kLoadCall = R"sql(
  SELECT c.*, l.full_name AS lead_name, u.full_name AS user_name
  FROM calls c JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id WHERE c.id = ?1)sql";
constexpr std::string_view kLoadScript = "SELECT steps_json, objections_json FROM scripts WHERE id = ?1";
constexpr std::string_view kStoreReview = "UPDATE calls SET ai_json = ?1 WHERE id = ?2";
// The list and the count share this condition, so both mean the same calls. It must stay above the
// two strings built from it, since they are initialised in the order they are written.
const std::string kUnreviewed = "FROM calls WHERE ai_json IS NULL AND outcome IN " + std::string(ANSWERED_OUTCOMES);
// Pages go by id and not by offset, so calls that receive a review between two pages do not shift
// the rest.
const std::string kUnreviewedCalls = "SELECT id " + kUnreviewed + " AND id > ?1 ORDER BY id LIMIT ?2";
// The inner limit stops the scan early and caps the answer: 500 waiting calls with a limit of 100
// count as 100.
const std::string kCountUnreviewed = "SELECT COUNT(*) FROM (SELECT 1 " + kUnreviewed + " LIMIT ?1)";

// The currency word is listed with three different apostrophes, because containment compares bytes
// and each spelling would miss the others.
constexpr std::string_view kPriceWords[] = {"so'm", "so\u02bbm", "so\u2018m", "price",   "cost",
                                            "fee",  "per month", "a month",   "payment", "discount"};
constexpr std::string_view kBenefitWords[] = {"small group", "teacher", "trial",     "level",   "result",
                                              "certificate", "method",  "programme", "program", "speaking",
                                              "practice",    "mock",    "progress",  "report",  "app"};
constexpr std::string_view kObjectionWords[] = {
    "expensive",  "too much",     "afford",        "need to think", "think about",    "think it over", "too far",
    "far from",   "far away",     "no time",       "too busy",      "another centre", "other centre",  "already stud",
    "already go", "doesn't want", "does not want", "not sure",      "cheaper"};
// These are compared with the start of an answer only, unlike the other lists, which match
// anywhere in a line.
constexpr std::string_view kBrushOffs[] = {
    "ok",        "okay", "well", "fine", "alright", "as you wish", "up to you", "that is our price", "it is what it is",
    "no problem"};
constexpr std::string_view kPositiveWords[] = {"great", "good",        "thank", "yes",       "sounds",   "perfect",
                                               "sure",  "interesting", "like",  "wonderful", "of course"};
constexpr std::string_view kNegativeWords[] = {"expensive", "no time", "not interested", "don't", "do not",
                                               "can't",     "cannot",  "too far",        "later", "busy"};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class List>
bool has_any(std::string_view text, const List& words) {
  return std::any_of(std::begin(words), std::end(words), [&](const auto& word) { return has(text, word); });
}

// Counts how many words of the list occur, not how often: "yes, yes, yes" is one hit.
template <class List>
std::int64_t hits(std::string_view text, const List& words) {
  return std::count_if(std::begin(words), std::end(words), [&](const auto& word) { return has(text, word); });
}

// The plural is a bare "s", so the word must form it that way: 1 gives "1 question", 0 gives "0
// questions".
std::string count_phrase(std::int64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

// Gate for review_row. The texts below end in an unconditional last case, which stands for
// "not_interested" because this gate keeps other outcomes away from them.
bool reviewed_outcome(std::string_view outcome) {
  return outcome == "enrolled" || outcome == "callback" || outcome == "interested" || outcome == "trial_booked" ||
         outcome == "not_interested";
}

// The whole must not be zero; callers test for that or pass a fixed number.
double ratio(std::int64_t part, std::int64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

// Everything the marks and texts rest on: the script's steps, and what the
// lines tell (CallHeard).
struct Analysis : CallHeard {
  std::string outcome;
  bool has_script = false;
  std::int64_t steps_total = 0, steps_covered = 0;
  // Stays at the middle when no steps are known, so marks that fall back on coverage are neither
  // raised nor sunk.
  double coverage = 0.5;
  bool first_step_done = false;
  // Holds the title of the earliest step not ticked, ready to be quoted in a comment, and is empty
  // when nothing was skipped or only a step total is known.
  std::optional<std::string> first_skipped;
  std::int64_t ask_total = 0, ask_done = 0, say_total = 0, say_done = 0, close_total = 0, close_done = 0;
};

// Fills the script half of the analysis from the steps ticked during the call. The CallHeard half
// is left alone, so build_call_review can fill it separately.
void read_steps(Analysis& a, const Json& call, const Json& steps) {
  const std::vector<std::string> done = core::json_string_list(db::member_or_null(call, "steps_done"));
  const auto is_done = [&](const Json& step) {
    return std::find(done.begin(), done.end(), db::json_text(db::member_or_null(step, "id"))) != done.end();
  };
  if (steps.is_array() && !steps.empty()) {
    a.has_script = true;
    a.steps_total = static_cast<std::int64_t>(steps.size());
    // Counts script steps that were ticked, not ticks, so an id that is no longer in the script
    // adds nothing.
    a.steps_covered = std::count_if(steps.begin(), steps.end(), is_done);
    a.first_step_done = is_done(steps.front());
    for (const Json& step : steps)
      if (!is_done(step)) {
        a.first_skipped = db::json_text(db::member_or_null(step, "title"));
        break;
      }
  } else {
    // Without the steps themselves, the total stored on the call is used. A negative or
    // non-numeric total becomes 0, and ticks are capped at the total so coverage cannot pass 1: 7
    // ticks against a total of 5 count as 5.
    const Json& total = db::member_or_null(call, "steps_total");
    a.steps_total = total.is_number() ? std::max<std::int64_t>(db::json_to_i64(total), 0) : 0;
    a.has_script = a.steps_total > 0;
    a.steps_covered = std::min<std::int64_t>(static_cast<std::int64_t>(done.size()), a.steps_total);
  }
  a.coverage = a.steps_total < 1 ? 0.5 : ratio(a.steps_covered, a.steps_total);
  // A kind with a total of 0 tells the marks below to rest on other evidence, such as overall
  // coverage, in place of a ratio.
  std::tie(a.ask_total, a.ask_done) = script_step_kinds(steps, done, "ask");
  std::tie(a.say_total, a.say_done) = script_step_kinds(steps, done, "say");
  std::tie(a.close_total, a.close_done) = script_step_kinds(steps, done, "close");
}

// Returns the position and not just a yes, because the caller compares which of two things was
// said earlier.
std::optional<std::size_t> first_line_with(const std::vector<std::string>& lines, auto&& matches) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (matches(lines[i])) return i;
  return std::nullopt;
}

// Takes the agent's lines alone, in spoken order. Positions therefore count agent turns, and what
// the client said in between does not shift them.
void read_agent_lines(CallHeard& a, const std::vector<std::string>& lines, const std::string& lead_name) {
  const auto asks = [](const std::string& line) { return has(line, "?"); };
  // Counts lines that hold a question mark, so two questions in one line are one.
  a.questions = std::count_if(lines.begin(), lines.end(), asks);
  const auto price_line = first_line_with(lines, [](const std::string& l) { return has_any(l, kPriceWords); });
  const auto question_line = first_line_with(lines, asks);
  // The comparison is strict: a line with both a price and a question is not price first. A price
  // in a call without any question is.
  a.price_first = price_line && (!question_line || *price_line < *question_line);
  if (price_line) {
    // Here the same line is enough: "a small group costs..." counts as the benefit coming before
    // the price. The flag is only worked out when a price was mentioned.
    const auto benefit_line = first_line_with(lines, [](const std::string& l) { return has_any(l, kBenefitWords); });
    a.benefit_before_price = benefit_line && *benefit_line <= *price_line;
  }
  // The name counts only in the agent's first two lines, as part of the opening. The empty check
  // matters, since an empty name would be found in every line.
  const std::string first_name = db::lower_case(db::first_word(lead_name));
  a.name_used = !first_name.empty() &&
                ((!lines.empty() && has(lines[0], first_name)) || (lines.size() > 1 && has(lines[1], first_name)));
}

// Cutting the text to the opening's length also handles a text shorter than the opening: it simply
// compares unequal.
bool starts_with_any(std::string_view text, const auto& openings) {
  return std::any_of(std::begin(openings), std::end(openings),
                     [&](std::string_view opening) { return text.substr(0, opening.size()) == opening; });
}

// Walks the lines: a client line with an objection is answered by the next
// agent line, which counts when it uses a script reply or is a real answer
// (ten words or more, not a brush-off). Client lines in between are one objection.
void walk_objections(CallHeard& a, const std::vector<SpokenLine>& lines, const Json& objections) {
  // The script's own triggers widen the fixed objection words, and its replies are accepted as
  // answers below.
  const std::vector<std::string> triggers = objection_phrases(objections, "trigger");
  const std::vector<std::string> replies = objection_phrases(objections, "reply");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SpokenLine& line = lines[i];
    if (line.agent || !(has_any(line.text, kObjectionWords) || has_any(line.text, triggers))) continue;
    ++a.objections_raised;
    std::size_t answer = i + 1;
    while (answer < lines.size() && !lines[answer].agent) ++answer;
    // No agent line follows, so this objection stays raised and unanswered. What is left is client
    // lines that belong to it, so the walk can end.
    if (answer == lines.size()) return;
    const std::string& text = lines[answer].text;
    // A script reply counts at any length. Without one, nine words are too few, and ten that open
    // with "okay" still do not count.
    if (has_any(text, replies) || (db::count_words(text) >= 10 && !starts_with_any(text, kBrushOffs)))
      ++a.objections_answered;
    // Resumes after the answer, because the loop adds one more. With client lines at 2 and 3 and
    // the agent at 4, one objection is raised and the walk goes on at 5.
    i = answer;
  }
}

// Turns a transcript into the counts the marks use. It depends on nothing but its three arguments,
// which is why hear_call can run it early and keep the result for a later review.
CallHeard read_transcript(const Json& transcript, const std::string& lead_name, const Json& objections) {
  CallHeard a;
  const std::vector<SpokenLine> lines = spoken_lines(transcript);
  a.has_transcript = !lines.empty();
  // The conditional picks the counter itself, not its value, so each line adds to exactly one
  // side.
  for (const SpokenLine& line : lines) (line.agent ? a.agent_words : a.client_words) += db::count_words(line.text);
  const std::int64_t words = a.agent_words + a.client_words;
  // Silence gives an even share and avoids dividing by zero. With 90 agent words and 60 client
  // words the share is 0.6 and the percentage 60.
  a.agent_share = words < 1 ? 0.5 : ratio(a.agent_words, words);
  a.talk_percent = db::round_whole(a.agent_share * 100);
  read_agent_lines(a, agent_lines(lines), lead_name);
  walk_objections(a, lines, objections);
  std::string client_text;
  // The client's lines are joined so that a word from the lists counts once for the whole call,
  // however many lines repeat it.
  for (const std::string& text : client_lines(lines)) client_text += (client_text.empty() ? "" : " ") + text;
  a.positive_hits = hits(client_text, kPositiveWords);
  a.negative_hits = hits(client_text, kNegativeWords);
  return a;
}

// ---- The seven marks ------------------------------------------------------------

RubricRow row(std::size_t order, double mark, std::string comment) {
  return {std::string(RUBRIC_ITEMS[order].key), std::string(RUBRIC_ITEMS[order].label), mark, std::move(comment)};
}

// The opening step gives 7, or 3 when skipped, and the name adds up to 3. Without a transcript the
// name cannot be checked and adds 2, so a ticked opening reaches 9 there and 10 only when the name
// was heard.
RubricRow greeting(const Analysis& a) {
  if (!a.has_script && !a.has_transcript) return row(0, 6, "Nothing was recorded about how the call opened.");
  const bool skipped_opening = a.has_script && !a.first_step_done;
  const double name_part = a.name_used ? 3 : a.has_transcript ? 0 : 2;
  const double mark = (skipped_opening ? 3 : 7) + name_part;
  if (skipped_opening) return row(0, mark, "Skipped the opening: say who you are and why you are calling first.");
  if (a.has_transcript && !a.name_used)
    return row(0, mark, "Opened with the greeting but never used the client's name.");
  return row(0, mark, "Opened with who is calling and why, and used the client's name.");
}

// Seven tenths come from the discovery steps and three from the questions heard. With 2 of 4 steps
// and 3 questions, r is 0.5 and q is 0.75, so the mark is 5.75 and the middle comment is used.
RubricRow discovery(const Analysis& a) {
  // Used when the script has no asking steps: three questions are then full marks for this part.
  const double asked = std::min(ratio(a.questions, 3), 1.0);
  const double r = a.ask_total > 0 ? ratio(a.ask_done, a.ask_total) : a.has_transcript ? asked : a.coverage;
  // Four questions fill this part. Without a transcript it repeats r, so the mark becomes plainly
  // ten times r.
  const double q = a.has_transcript ? std::min(a.questions * 0.25, 1.0) : r;
  const double mark = 10 * (0.7 * r + 0.3 * q);
  const std::string done_of_total = std::to_string(a.ask_done) + " of " + std::to_string(a.ask_total);
  if (mark >= 7.5) {
    if (a.has_transcript)
      return row(
          1, mark,
          "Asked " + count_phrase(a.questions, "question") + " before presenting, and covered the discovery steps.");
    return row(1, mark, "Covered the discovery questions before presenting.");
  }
  if (mark >= 5) {
    if (a.ask_total > 0)
      return row(1, mark,
                 "Covered " + done_of_total + " discovery questions; the learner's level or goal was left out.");
    return row(1, mark, "Asked a little about the learner, but not the level and the goal.");
  }
  if (a.ask_total > 0)
    return row(
        1, mark,
        "Went to the offer without asking about the learner: " + done_of_total + " discovery questions were asked.");
  return row(1, mark, "Went to the offer without asking about the learner.");
}

// Scores the points made about the centre and when the price came. With 3 of 4 points made, a
// benefit before the price gives 8.5, and otherwise 6.9.
RubricRow value_before_price(const Analysis& a) {
  const double s = a.say_total > 0 ? ratio(a.say_done, a.say_total) : a.coverage;
  // A price that came first caps the mark at 4 however many points were made: all of them would
  // give 6.8 without the cap.
  if (a.has_transcript && a.price_first)
    return row(2, std::min(10 * (0.6 * s + 0.08), 4.0),
               "The price came before any question or benefit: say what the family gets first.");
  // The lower bonus also applies when no price was mentioned, since benefit_before_price is then
  // left unset. Without a transcript the order is unknown and the points alone decide.
  const double mark = a.has_transcript ? 10 * (0.6 * s + (a.benefit_before_price ? 0.4 : 0.24)) : 10 * s;
  if (mark >= 7.5) return row(2, mark, "Explained what the centre offers before the price came up.");
  if (a.say_total == 0) return row(2, mark, "Said little about what makes the centre worth choosing.");
  return row(2, mark,
             "Said little about what the family gets: " + std::to_string(a.say_done) + " of " +
                 std::to_string(a.say_total) + " points about the centre were made.");
}

RubricRow objections(const Analysis& a) {
  // Returns before the ratio below, which would otherwise divide by zero.
  if (a.objections_raised == 0) return row(3, 8, "No objection came up on this call.");
  // Runs from 3 with nothing answered to 10 with everything answered; 1 of 2 gives 6.5.
  const double mark = 3 + 7 * ratio(a.objections_answered, a.objections_raised);
  if (a.objections_answered == a.objections_raised)
    return row(
        3, mark,
        "Answered " + count_phrase(a.objections_answered, "objection") + " calmly and kept the conversation going.");
  return row(3, mark,
             std::to_string(a.objections_raised - a.objections_answered) + " of " +
                 count_phrase(a.objections_raised, "objection") + " went unanswered: use the script's replies.");
}

// The outcome sets the range and the closing steps move the mark within it: 7 to 10 for an
// enrolment or trial, 3.5 to 8.5 for a callback, 2.5 to 7.5 for interest and 1.75 to 6.75 for the
// rest.
RubricRow closing(const Analysis& a) {
  const double c = a.close_total > 0 ? ratio(a.close_done, a.close_total) : a.coverage;
  // Changes the wording only; the mark uses c itself, so it does not jump at one half.
  const bool closed = c >= 0.5;
  const std::string& o = a.outcome;
  if (o == "enrolled" || o == "trial_booked") {
    const double mark = 10 * (0.3 * c + 0.7);
    if (o == "enrolled")
      return row(4, mark,
                 closed ? "Closed with an enrolment."
                        : "The family enrolled, though the script's closing step was not covered.");
    return row(4, mark,
               closed ? "Closed with a booked trial lesson."
                      : "A trial lesson was booked, though the script's closing step was not covered.");
  }
  if (o == "interested")
    return row(4, 10 * (0.5 * c + 0.25),
               "The client was interested, but the call ended without a date: always offer the trial lesson.");
  if (o == "callback")
    return row(4, 10 * (0.5 * c + 0.35),
               closed ? "Agreed a time to call back."
                      : "Left it at \u201ccall back later\u201d without offering the trial or a time.");
  return row(4, 10 * (0.5 * c + 0.175),
             closed ? "Asked for the decision and took the no politely."
                    : "Ended without asking what would change their mind.");
}

// The mark is ten times the coverage and the thresholds only choose the text: 5 of 6 steps gives
// about 8.3 and falls in the middle group. The skipped step is quoted only when its title is
// known.
RubricRow script(const Analysis& a) {
  if (!a.has_script) return row(5, 5, "The call ran without a script.");
  const std::string covered = std::to_string(a.steps_covered) + " of " + std::to_string(a.steps_total);
  const double mark = 10 * a.coverage;
  if (a.coverage >= 0.85) return row(5, mark, "Followed the script: " + covered + " steps.");
  if (a.coverage >= 0.6) {
    if (a.first_skipped)
      return row(5, mark, covered + " script steps covered; " + quoted(*a.first_skipped) + " was skipped.");
    return row(5, mark, covered + " script steps covered.");
  }
  if (a.first_skipped)
    return row(5, mark, "Only " + covered + " script steps covered, starting with " + quoted(*a.first_skipped) + ".");
  return row(5, mark, "Only " + covered + " script steps covered.");
}

RubricRow tone(const Analysis& a) {
  if (!a.has_transcript) return row(6, 7, "No transcript for this call, so the balance could not be measured.");
  const double t = a.agent_share;
  // A share from 0.4 to 0.55 costs nothing. Outside it, each hundredth takes 0.35 off: a share of
  // 0.65 is 0.1 away and gives 6.5. The floor at 0 is needed because a share of 1 would come out
  // below zero.
  const double distance = t < 0.4 ? 0.4 - t : t > 0.55 ? t - 0.55 : 0;
  const double mark = std::max(10 - 35 * distance, 0.0);
  const std::string agent = std::to_string(a.talk_percent), client = std::to_string(100 - a.talk_percent);
  // The wider limits must be tested first, or a share of 0.7 would be described as only a little
  // more than the client.
  if (t > 0.65) return row(6, mark, "Talked over the client: " + agent + "% of the words were the agent's.");
  if (t > 0.55) return row(6, mark, "Spoke a little more than the client (" + agent + "% of the words).");
  if (t < 0.35) return row(6, mark, "Said little about the centre: the client did " + client + "% of the talking.");
  return row(6, mark, "A balanced conversation: the client had " + client + "% of the words.");
}

// ---- The texts around the marks -------------------------------------------------

std::string mark_phrase(const RubricRow& r) {
  return db::lower_case(r.label) + " (" + std::to_string(mark_out_of_ten(r.mark)) + "/10)";
}

// Expects the rows sorted best first and not empty: when no item is strong, the front row supplies
// the one highlight, so the list is not left empty.
std::vector<std::string> highlights(const std::vector<RubricRow>& sorted, const Analysis& a) {
  std::vector<std::string> strong = strong_items(sorted, a.objections_raised);
  if (strong.empty())
    strong.push_back("Best on " + mark_phrase(sorted.front()) + ": " + lowercase_first(sorted.front().comment));
  return strong;
}

std::string how_it_ended(std::string_view outcome) {
  if (outcome == "interested") return "left them interested";
  if (outcome == "trial_booked") return "booked a trial lesson";
  if (outcome == "enrolled") return "enrolled them";
  if (outcome == "callback") return "agreed to call back";
  return "heard a no";
}

// Also relies on the order of the sorted rows, strongest in front and weakest at the back. Once
// even the weakest mark rounds to more than 7, naming a weakest item would mislead, so one general
// sentence replaces the comparison.
std::string summary(const Json& call, const std::vector<RubricRow>& sorted, const Analysis& a, std::int64_t duration) {
  std::string agent = db::first_word(db::json_text(db::member_or_null(call, "user_name")));
  if (agent.empty()) agent = "The agent";
  const RubricRow& weakest = sorted.back();
  const std::string verdict =
      db::round_whole(weakest.mark) > 7
          ? "Nothing was weak: every part of the call was marked " + std::to_string(mark_out_of_ten(weakest.mark)) +
                " out of 10 or higher."
          : "Strongest on " + mark_phrase(sorted.front()) + ", weakest on " + mark_phrase(weakest) + ".";
  return agent + " spoke with " + db::json_text(db::member_or_null(call, "lead_name")) + " for " +
         minutes_and_seconds(duration) + " and " + how_it_ended(a.outcome) + ". " + verdict;
}

// A clear outcome outweighs the words. Among the reviewed outcomes only a callback reaches the
// count, where 3 positive and 3 negative hits are a tie and read as neutral.
std::string sentiment(const Analysis& a) {
  const std::string& o = a.outcome;
  if (o == "enrolled" || o == "trial_booked" || o == "interested") return "positive";
  if (o == "not_interested") return "negative";
  return a.positive_hits > a.negative_hits ? "positive" : "neutral";
}

std::string next_step(std::string_view outcome) {
  if (outcome == "enrolled") return "Send the welcome message and the payment details.";
  if (outcome == "trial_booked") return "Send the trial reminder the day before and confirm the time.";
  if (outcome == "interested") return "Send the trial invitation today and call back within two days.";
  if (outcome == "callback") return "Call back at the agreed time: put it in follow-ups now.";
  return "Note the reason, and offer a win-back message when a new group opens.";
}

// Keeps the counts behind the marks next to the review. A callback counts as an agreed next step,
// while "interested" does not, matching the closing comment about a call that ended without a
// date.
Json facts(const Analysis& a) {
  const std::string& o = a.outcome;
  return Json{{"steps_total", a.steps_total},
              {"steps_done", a.steps_covered},
              {"ask_total", a.ask_total},
              {"ask_done", a.ask_done},
              {"questions", a.questions},
              {"price_first", a.has_transcript && a.price_first},
              {"objections_raised", a.objections_raised},
              {"objections_answered", a.objections_answered},
              {"agent_words", a.agent_words},
              {"client_words", a.client_words},
              {"heard", a.has_transcript},
              {"next_step_agreed", o == "trial_booked" || o == "enrolled" || o == "callback"}};
}

Json string_list(const std::vector<std::string>& texts) { return Json(texts); }

}  // namespace

// Builds the whole review without reading or writing the database. When heard is given, the
// transcript is not read at all, so it must come from the same transcript, lead name and
// objections.
Json build_call_review(const Json& call, const std::optional<Json>& script_row, const CallHeard* heard) {
  // The conditional makes a temporary value, which the const reference keeps alive to the end of
  // the method. The same holds for the objections below.
  const Json& steps = script_row ? db::member_or_null(*script_row, "steps") : Json();
  const Json& script_objections = script_row ? db::member_or_null(*script_row, "objections") : Json();
  Analysis a;
  a.outcome = db::json_text(db::member_or_null(call, "outcome"));
  read_steps(a, call, steps);
  // Assigns only the CallHeard part, so the outcome and the step counts filled in just above
  // survive.
  static_cast<CallHeard&>(a) =
      heard ? *heard
            : read_transcript(db::member_or_null(call, "transcript"),
                              db::json_text(db::member_or_null(call, "lead_name")), script_objections);

  // Listed in rubric order, which the stored rubric keeps. The sorted copy further down serves the
  // highlights, summary and tips.
  const std::vector<RubricRow> rows = {greeting(a), discovery(a), value_before_price(a), objections(a), closing(a),
                                       script(a),   tone(a)};
  double weighted = 0;
  for (const RubricRow& r : rows) weighted += r.mark * rubric_weight(r.key);
  const Json& duration_value = db::member_or_null(call, "duration_sec");
  const std::int64_t duration = duration_value.is_number() ? db::json_to_i64(duration_value) : 0;
  // The outcome and the duration go into the score too, so the same seven marks need not give the
  // same score. A missing duration is passed as 0.
  const std::int64_t score = score_of_weighted_sum(weighted, a.outcome, duration);
  const std::vector<RubricRow> sorted = sort_rows_by_mark(rows);

  // The talk ratio is rebuilt from the rounded percentage, so it agrees with the percentages
  // quoted in the tone comment.
  return Json{{"score", score},
              {"grade", score_grade(score)},
              {"summary", summary(call, sorted, a, duration)},
              {"sentiment", sentiment(a)},
              {"talk_ratio", static_cast<double>(a.talk_percent) / 100},
              {"rubric", rubric_json(rows)},
              {"highlights", string_list(highlights(sorted, a))},
              {"improvements", string_list(call_tip_lines(sorted, a.first_skipped, a.agent_share))},
              {"next_step", next_step(a.outcome)},
              {"source", "local"},
              {"facts", facts(a)}};
}

namespace {

// A call without a script id and one whose script row is gone give the same empty answer, not an
// error. The review then falls back on the step total stored with the call.
db::Result<std::optional<Json>> script_row_of(db::Connection& conn, const Json& call) {
  const Json& script_id = db::member_or_null(call, "script_id");
  if (!script_id.is_number_integer()) return std::optional<Json>();
  const Json rows = CRM_TRY(db::query_json(conn, kLoadScript, {script_id.get<std::int64_t>()}));
  if (rows.empty()) return std::optional<Json>();
  return std::optional<Json>(rows.front());
}

// Returns a reference, so the case without a script needs a static value to point at. Otherwise
// the result may point into script_row and must not outlive it.
const Json& objections_of(const std::optional<Json>& script_row) {
  static const Json none;
  return script_row ? db::member_or_null(*script_row, "objections") : none;
}

// `heard` when it was read with the call's lead name and script as they are.
const CallHeard* heard_as_it_stands(const std::optional<HeardLines>& heard, const Json& call,
                                    const std::optional<Json>& script_row) {
  // The name decides whether the opening used it, so a lead renamed since the lines were heard
  // makes the earlier reading stale. A null result makes build_call_review read the transcript
  // again.
  if (!heard || heard->lead_name != db::json_text(db::member_or_null(call, "lead_name"))) return nullptr;
  // Objections edited since then would change what counts as raised or answered. The returned
  // pointer leads into the caller's value, which must stay alive during the review.
  return heard->objections == objections_of(script_row) ? &heard->heard : nullptr;
}

// Shared end of both review_call_locally overloads. An outcome outside the reviewed ones is a
// success with a null value, and nothing is stored for it.
db::Result<Json> review_row(db::Connection& conn, std::int64_t call_id, const Json& call,
                            const std::optional<HeardLines>& heard) {
  if (!reviewed_outcome(db::json_text(db::member_or_null(call, "outcome")))) return Json(nullptr);
  const std::optional<Json> script_row = CRM_TRY(script_row_of(conn, call));
  Json review = build_call_review(call, script_row, heard_as_it_stands(heard, call, script_row));
  // Stored before it is returned, so a failed write gives the caller an error and not a review
  // that was not saved.
  CRM_TRY(db::execute_sql(conn, kStoreReview, {db::to_json_text(review), call_id}));
  return review;
}

// kLoadCall but for the row's transcript, which reads as "[]".
db::Result<std::string> load_call_without_transcript(db::Connection& conn) {
  // Every other column is still listed, so the row has the shape kLoadCall gives, without loading
  // a long transcript that the caller already holds.
  const std::string columns = CRM_TRY(db::columns_but(conn, "calls", "c", "transcript_json", "'[]'"));
  return db::replaced(std::string(kLoadCall), "c.*", columns);
}

}  // namespace

// Reads the transcript from the call's own row and has no earlier reading to reuse.
db::Result<Json> review_call_locally(db::Connection& conn, std::int64_t call_id) {
  return review_row(conn, call_id, CRM_TRY(db::query_one(conn, kLoadCall, {call_id})), std::nullopt);
}

db::Result<Json> review_call_locally(db::Connection& conn, std::int64_t call_id, const Json& transcript,
                                     const std::optional<HeardLines>& heard) {
  Json call = CRM_TRY(db::query_one(conn, CRM_TRY(load_call_without_transcript(conn)), {call_id}));
  // Must come before review_row: the loaded row carries an empty list here, and the call would be
  // reviewed as if nothing had been said.
  call["transcript"] = transcript;
  return review_row(conn, call_id, call, heard);
}

// Does the slow reading ahead of the review and stores nothing. The lead name and objections
// travel with the result so that heard_as_it_stands can tell later whether it still applies. An
// unknown call gives an empty value.
db::Result<std::optional<HeardLines>> hear_call(db::Connection& conn, std::int64_t call_id, const Json& transcript) {
  const auto call = CRM_TRY(db::query_opt(conn, CRM_TRY(load_call_without_transcript(conn)), {call_id}));
  if (!call) return std::optional<HeardLines>();
  HeardLines heard{.lead_name = db::json_text(db::member_or_null(*call, "lead_name"))};
  heard.objections = objections_of(CRM_TRY(script_row_of(conn, *call)));
  heard.heard = read_transcript(transcript, heard.lead_name, heard.objections);
  return std::optional<HeardLines>(std::move(heard));
}

// Ids come in ascending order and the start is exclusive, so the last id of one page is the start
// of the next. An empty page means no more are waiting.
db::Result<std::vector<std::int64_t>> unreviewed_calls_after(db::Connection& conn, std::int64_t after,
                                                             std::int64_t most) {
  std::vector<std::int64_t> ids;
  CRM_TRY(db::for_each_row(conn, kUnreviewedCalls, {after, most}, [&ids](const db::RowView& row) {
    if (auto id = row.integer(0)) ids.push_back(*id);
  }));
  return ids;
}

// Takes everything in one list, from the first positive id and with no practical limit.
db::Result<std::vector<std::int64_t>> unreviewed_calls(db::Connection& conn) {
  return unreviewed_calls_after(conn, 0, std::numeric_limits<std::int64_t>::max());
}

// A result equal to the limit means at least that many are waiting, not exactly that many.
db::Result<std::int64_t> count_unreviewed_calls(db::Connection& conn, std::int64_t most) {
  return db::query_i64(conn, kCountUnreviewed, {most});
}

// A failed call is logged and the loop goes on, so one bad row does not hold up the rest. The
// caller is not told about failures.
void review_calls_locally(db::Connection& conn, const std::vector<std::int64_t>& call_ids) {
  for (const std::int64_t id : call_ids)
    if (auto review = review_call_locally(conn, id); !review.ok())
      std::cerr << "[crm] call review: " << review.error().text() << std::endl;
}

// The query must take the call id as its one parameter and yield a text member named transcript. A
// failed query, no row, another type and blank text all give the same empty result, so the caller
// cannot tell an error from a call without a transcript.
std::optional<std::string> load_transcript(db::Connection& conn, std::int64_t call_id, std::string_view sql) {
  auto rows = db::query_json(conn, sql, {call_id});
  if (!rows.ok() || rows.value().empty()) return std::nullopt;
  const Json& transcript = db::member_or_null(rows.value().front(), "transcript");
  if (!transcript.is_string()) return std::nullopt;
  std::string text = db::trim(transcript.get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace lumoai
