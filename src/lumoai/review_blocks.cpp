// The small pieces a call review is made of: the rubric and its weights, the
// order of the rows, the strengths and tips drawn from them, and the readings
// of a call's script steps, objections and transcript.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "ai_remote/ai_remote.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Reads a member as text, so a step's kind and id can be compared with plain strings.
std::string step_member(const Json& step, const char* member) {
  return db::json_text(db::member_or_null(step, member));
}

// Keeps the lines in the order they were spoken; the speaker flag is dropped, so callers ask once
// per side.
std::vector<std::string> lines_by(const std::vector<SpokenLine>& lines, bool agent) {
  std::vector<std::string> texts;
  for (const SpokenLine& line : lines)
    if (line.agent == agent) texts.push_back(line.text);
  return texts;
}

// Picks the advice by the row's key. Any key not named here, `tone` among them, falls through to
// the last two lines, where the agent's share of the talk decides.
std::string tip_of(const RubricRow& row, const std::optional<std::string>& skipped_title, double agent_share) {
  if (row.key == "greeting")
    return "Open with your name, the centre and the reason for the call, and use the client's name.";
  if (row.key == "discovery") return "Ask about the learner's level and goal before you present anything.";
  if (row.key == "value") return "Say what the family gets (small groups, the free trial lesson) before the price.";
  if (row.key == "objections") return "Answer an objection with the script's reply instead of moving on.";
  if (row.key == "closing") return "End with a concrete next step: a trial lesson date or a time to call back.";
  if (row.key == "script") {
    // The title is optional because a script mark can be low without one known step to point at;
    // the general advice follows then.
    if (skipped_title)
      return "Keep the script open and cover every step; \u201c" + *skipped_title + "\u201d was skipped.";
    return "Keep the script open and cover every step.";
  }
  // A share of 0.6 gets the advice to pause; 0.55 or less gets the advice to say more.
  if (agent_share > 0.55) return "Pause after each question and let the client finish: aim for half the words each.";
  return "Say more about the centre: the client should hear what makes it different.";
}

}  // namespace

int rubric_weight(std::string_view key) {
  for (const RubricEntry& entry : RUBRIC_ITEMS)
    if (entry.key == key) return entry.weight;
  return 0;
}

// Made to be folded over a rubric, as `call_score` does. With marks of 0 to 10 and weights adding
// up to 100 the sum reaches 1000 at most, which is why the score later divides it by 10.
double add_weighted_mark(double total, const Json& item) {
  const Json& score = db::member_or_null(item, "score");
  const double mark = score.is_number() ? score.get<double>() : 0.0;
  // An item with an unknown key has weight 0 and so leaves the total as it was, whatever its mark.
  return total + mark * rubric_weight(db::json_text(db::member_or_null(item, "key")));
}

std::int64_t mark_out_of_ten(double mark) { return std::clamp<std::int64_t>(db::round_whole(mark), 0, 10); }

std::vector<RubricRow> sort_rows_by_mark(std::vector<RubricRow> rows) {
  // Compares the unrounded marks, so 7.9 goes before 7.6 although both are written as 8. The
  // stable sort keeps rubric order among equal marks, which makes the strengths and tips the same
  // on every run.
  std::stable_sort(rows.begin(), rows.end(), [](const RubricRow& a, const RubricRow& b) { return a.mark > b.mark; });
  return rows;
}

// Expects rows from `sort_rows_by_mark`: the walk stops at three comments, so the order decides
// which ones are kept. The test uses the rounded mark, the one the reader sees: 7.5 passes as 8,
// 7.4 does not.
std::vector<std::string> strong_items(const std::vector<RubricRow>& sorted, std::int64_t objections_raised) {
  std::vector<std::string> comments;
  for (const RubricRow& row : sorted) {
    if (comments.size() == 3) break;
    if (db::round_whole(row.mark) < 8) continue;
    // Without an objection in the call there was nothing to handle, so a high mark here is no
    // strength to praise.
    if (row.key == "objections" && objections_raised == 0) continue;
    comments.push_back(row.comment);
  }
  return comments;
}

std::vector<std::string> call_tip_lines(const std::vector<RubricRow>& sorted,
                                        const std::optional<std::string>& skipped_title, double agent_share) {
  std::vector<std::string> tips;
  // Walks the sorted rows backwards, so the lowest mark gives the first tip. A mark of 6.4 gets a
  // tip and 6.5 rounds to 7 and gets none; a row that rounds to 7 is neither a strength nor a tip.
  for (auto row = sorted.rbegin(); row != sorted.rend() && tips.size() < 3; ++row)
    if (db::round_whole(row->mark) < 7) tips.push_back(tip_of(*row, skipped_title, agent_share));
  return tips;
}

std::vector<std::string> objection_phrases(const Json& objections, std::string_view member) {
  std::vector<std::string> phrases;
  if (!objections.is_array()) return phrases;
  for (const Json& objection : objections) {
    // Lower-cased in the same way as the transcript lines in `lowercase_line`; the two must stay
    // alike or phrases stop matching.
    std::string text = db::lower_case(db::json_text(db::member_or_null(objection, member)));
    // What follows "{{" is filled in per call and cannot be matched literally, so only the fixed
    // opening counts. The trim comes after the cut because the cut can leave a space at the end.
    if (const auto cut = text.find("{{"); cut != std::string::npos) text.resize(cut);
    text = db::trim(text);
    // Sees whether cutting to 11 characters removes anything, which needs no count of characters:
    // a text of 11 stays whole and is dropped, one of 12 gets shorter and is kept.
    const bool longer_than_eleven = ai_remote::truncate_chars(text, 11).size() < text.size();
    if (longer_than_eleven) phrases.push_back(std::move(text));
  }
  return phrases;
}

SpokenLine lowercase_line(const Json& element) {
  // Only the exact text "agent" marks the agent; any other speaker, a missing one included, counts
  // as the client.
  return {db::member_or_null(element, "who") == Json("agent"),
          db::lower_case(db::json_text(db::member_or_null(element, "text")))};
}

std::vector<SpokenLine> spoken_lines(const Json& transcript) {
  std::vector<SpokenLine> lines;
  if (!transcript.is_array()) return lines;
  for (const Json& element : transcript) lines.push_back(lowercase_line(element));
  return lines;
}

std::vector<std::string> agent_lines(const std::vector<SpokenLine>& lines) { return lines_by(lines, true); }

std::vector<std::string> client_lines(const std::vector<SpokenLine>& lines) { return lines_by(lines, false); }

std::pair<std::int64_t, std::int64_t> script_step_kinds(const Json& steps, const std::vector<std::string>& done,
                                                        std::string_view kind) {
  // With three steps of the kind and two of their ids in `done`, the result is {3, 2}. The total
  // is 0 when no step has the kind, so a caller must check it before dividing.
  std::int64_t total = 0, covered = 0;
  if (!steps.is_array()) return {0, 0};
  for (const Json& step : steps) {
    if (step_member(step, "kind") != kind) continue;
    ++total;
    if (contains(done, step_member(step, "id"))) ++covered;
  }
  return {total, covered};
}

// The mark is rounded here, when the item is written, so sorting and choosing before this point
// still see the exact value.
Json rubric_item_json(const RubricRow& row) {
  return Json{{"key", row.key}, {"label", row.label}, {"score", mark_out_of_ten(row.mark)}, {"comment", row.comment}};
}

Json rubric_json(const std::vector<RubricRow>& rows) {
  Json items = Json::array();
  for (const RubricRow& row : rows) items.push_back(rubric_item_json(row));
  return items;
}

// The starting point when a call has no stored review. Its weighted sum is 5 x 100 = 500, a score
// of 50 before the outcome and the length of the call count.
Json neutral_rubric() {
  Json items = Json::array();
  for (const RubricEntry& entry : RUBRIC_ITEMS)
    items.push_back(Json{{"key", entry.key}, {"label", entry.label}, {"score", 5}, {"comment", ""}});
  return items;
}

Json rubric_item_why_row(const Json& item) {
  return Json{{"key", db::member_or_null(item, "key")},
              {"label", db::member_or_null(item, "label")},
              {"mark", db::member_or_null(item, "score")},
              {"why", db::member_or_null(item, "comment")}};
}

std::string minutes_and_seconds(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  // Minutes are not split into hours: 3725 seconds gives "62:05". The zero is added only below
  // ten, so the seconds take two digits.
  const std::int64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// ---- Public pieces --------------------------------------------------------------

std::int64_t call_score(const Json& rubric, std::string_view outcome, std::int64_t duration_sec) {
  // A rubric that is not an array leaves the sum at 0, and the outcome and duration alone then
  // make the score.
  double sum = 0;
  if (rubric.is_array())
    for (const Json& item : rubric) sum = add_weighted_mark(sum, item);
  return score_of_weighted_sum(sum, outcome, duration_sec);
}

// Marks of 7 throughout give a sum of 700; a booked trial in a 30-second call then scores 70 + (3
// - 5) = 68.
std::int64_t score_of_weighted_sum(double sum, std::string_view outcome, std::int64_t duration_sec) {
  // An outcome equals at most one of these names, so the order of the tests does not matter; any
  // other outcome leaves 0.
  int bonus = 0;
  if (outcome == "enrolled") bonus = 4;
  if (outcome == "trial_booked") bonus = 3;
  if (outcome == "interested") bonus = 1;
  if (outcome == "not_interested") bonus = -3;
  // A duration of 0 or less brings no penalty, and `score_call_rubric` relies on this by passing 0
  // when the duration is not a number.
  const int penalty = duration_sec >= 1 && duration_sec <= 44 ? 5 : 0;
  const double score = sum / 10 + (bonus - penalty);
  // NaN is replaced before rounding because it has no whole value. The clamp is needed since the
  // bonus can pass the ends: 100 + 4 becomes 100, and 0 - 3 becomes 0.
  return std::clamp<std::int64_t>(std::isnan(score) ? 0 : db::round_whole(score), 0, 100);
}

std::string outcome_phrase(std::string_view outcome) {
  constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"busy", "busy"},
      {"no_answer", "no answer"},
      {"not_interested", "not interested"},
      {"enrolled", "enrolled"},
      {"callback", "call back later"},
      {"interested", "interested"},
      {"trial_booked", "trial lesson booked"},
      {"wrong_number", "wrong number"},
  };
  for (const auto& [key, phrase] : kPhrases)
    if (key == outcome) return std::string(phrase);
  // Reached by an empty outcome and by any name not in the table, so the caller has words to show
  // either way.
  return "unfinished";
}

}  // namespace lumoai
