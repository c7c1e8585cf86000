// What the assistant takes from texts and marks written by the centre's AI
// service, and the merge of the centre's grading of a call's recording into the
// call's review. A text is used only when it is not blank and holds no
// placeholder: a "[Parent name]" or "{name}" left in a sentence would reach a
// manager's screen as if it were advice about this call.
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "ai_remote/ai_remote.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::size_t kLongestPlaceholder = 30;  // bytes between the brackets
constexpr std::size_t kSummaryChars = 600, kItemChars = 240, kNextStepChars = 300;

constexpr std::string_view kLoadCall = "SELECT outcome, duration_sec, lead_id, ai_json FROM calls WHERE id = ?1";
constexpr std::string_view kStoreReview = "UPDATE calls SET ai_json = ?1 WHERE id = ?2";

// Accepts letters, spaces and underscores only, so "[Parent name]" counts and "[2:05]" does not.
// An empty part passes too, which makes "[]" a placeholder. The limit is in bytes, so letters of
// several bytes reach it sooner.
bool placeholder_part(std::string_view part) {
  if (part.size() > kLongestPlaceholder) return false;
  for (std::size_t at = 0; at < part.size();) {
    const db::CodePoint cp = db::next_code_point(part, at);
    if (cp.value != '_' && cp.value != ' ' && !db::is_alphabetic(cp.value)) return false;
    // Moves by the whole code point; a step of one byte would land inside a letter of several
    // bytes.
    at += cp.length;
  }
  return true;
}

// An empty member means the grading gave nothing usable, and the stored value stays.
struct GradedItem {
  std::optional<std::int64_t> mark;
  std::optional<std::string> comment;
};

// Per key, the mark and comment of the grading's last element with that key.
std::map<std::string, GradedItem> rubric_marks_by_key(const Json& rubric) {
  std::map<std::string, GradedItem> items;
  if (!rubric.is_array()) return items;
  // Each assignment replaces the whole entry, so a later element without a usable mark also drops
  // the mark of an earlier one with the same key.
  for (const Json& element : rubric)
    items[db::json_text(db::member_or_null(element, "key"))] = {
        rubric_mark(db::member_or_null(element, "score")),
        clean_ai_text(db::member_or_null(element, "comment"), kItemChars)};
  return items;
}

// Walks the stored rubric, not the grading, so the grading can change items but not add any.
void merge_graded_items(Json& rubric, const std::map<std::string, GradedItem>& graded) {
  if (!rubric.is_array()) return;
  for (Json& item : rubric) {
    const std::string key = db::json_text(db::member_or_null(item, "key"));
    const auto found = graded.find(key);
    // The script item keeps its stored mark and comment whatever the grading says about it.
    if (key == "script" || found == graded.end() || !item.is_object()) continue;
    // Mark and comment are taken separately: a usable mark is kept even when its comment was
    // refused.
    if (found->second.mark) item["score"] = *found->second.mark;
    if (found->second.comment) item["comment"] = *found->second.comment;
  }
}

}  // namespace

bool has_placeholder(std::string_view text) {
  if (text.find_first_of("{}") != std::string_view::npos) return true;
  // Tries every "[" in turn. In "[a [name]" the first part is "a [name", which fails on the inner
  // bracket, and the second, "name", is found.
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open + 1);
    // With no "]" after this bracket there is none after a later one either, so the search can
    // end.
    if (close == std::string_view::npos) return false;
    if (placeholder_part(text.substr(open + 1, close - open - 1))) return true;
  }
  return false;
}

std::optional<std::string> clean_ai_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = db::trim(value.get_ref<const std::string&>());
  // The check runs on the whole text before it is shortened, so a placeholder beyond the limit
  // still refuses it.
  if (text.empty() || has_placeholder(text)) return std::nullopt;
  return ai_remote::truncate_chars(text, max_chars);
}

std::vector<std::string> clean_ai_list(const Json& value, std::size_t count, std::size_t max_chars) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& element : value) {
    // Counts the texts kept, not the elements read, so a refused element leaves room for a later
    // one.
    if (texts.size() >= count) break;
    if (auto text = clean_ai_text(element, max_chars)) texts.push_back(std::move(*text));
  }
  return texts;
}

// Takes a bare number or an object holding it as `score`, else as `mark`: {"mark": 7.6} gives 8.
// Text such as "8" gives none.
std::optional<std::int64_t> rubric_mark(const Json& value) {
  const Json* number = &value;
  if (value.is_object()) {
    number = &db::member_or_null(value, "score");
    if (!number->is_number()) number = &db::member_or_null(value, "mark");
  }
  if (!number->is_number()) return std::nullopt;
  const double mark = number->get<double>();
  return std::isnan(mark) ? 0 : mark_out_of_ten(mark);
}

db::Result<Json> score_call_rubric(db::Connection& conn, std::int64_t call_id, const Json& grading) {
  const Json call = CRM_TRY(db::query_one(conn, kLoadCall, {call_id}));
  const Json& stored = db::member_or_null(call, "ai");
  // Works on a copy of the stored review, so members the grading does not touch are written back
  // unchanged.
  Json review = stored.is_object() ? stored : Json{{"rubric", neutral_rubric()}};

  merge_graded_items(review["rubric"], rubric_marks_by_key(db::member_or_null(grading, "rubric")));
  // Summary, lists and next step are replaced only by usable text; a list is replaced whole, never
  // mixed with the stored one.
  if (auto text = clean_ai_text(db::member_or_null(grading, "summary"), kSummaryChars)) review["summary"] = *text;
  for (const char* list : {"highlights", "improvements"})
    if (auto items = clean_ai_list(db::member_or_null(grading, list), 3, kItemChars); !items.empty())
      review[list] = items;
  if (auto text = clean_ai_text(db::member_or_null(grading, "next_step"), kNextStepChars)) review["next_step"] = *text;

  const Json& duration = db::member_or_null(call, "duration_sec");
  // Must follow the merge, as it reads the merged marks. From a neutral rubric with 8 for all but
  // the script, the sum is 80 x 8 + 20 x 5 = 740, and a booked trial makes the score 77 when no
  // penalty applies.
  const std::int64_t score = call_score(review["rubric"], db::json_text(db::member_or_null(call, "outcome")),
                                        duration.is_number() ? db::json_to_i64(duration) : 0);
  review["score"] = score;
  review["grade"] = score_grade(score);
  review["graded_from"] = "recording";
  review["source"] = "centre";

  // Stored before the event is written: a failed update returns here, and no event reports it.
  CRM_TRY(db::execute_sql(conn, kStoreReview, {db::to_json_text(review), call_id}));
  const Json& lead = db::member_or_null(call, "lead_id");
  const auto lead_id = lead.is_number_integer() ? std::optional(lead.get<std::int64_t>()) : std::nullopt;
  CRM_TRY(db::emit_event(conn, "call.finished", "LumoAI graded the recording", "", lead_id, std::nullopt,
                         db::Notify::no, Json{{"call_id", call_id}, {"review", "recording"}}));
  return review;
}

}  // namespace lumoai
