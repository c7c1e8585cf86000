// The centre's second opinion on a finished call: what it is told (the call's
// facts, the rubric and the answer shape) and how its answer is merged into the
// review stored on this computer. The local review stays the base: the centre
// replaces texts, and marks only when it heard the call's recording.
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ai_remote/ai_remote.hpp"
#include "core/core.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {
namespace {

using db::Json;

// The join on leads is an inner one, so a call without its lead row gives no row at all, while a
// call without a user or a script still loads, with null names and steps. Columns ending in _json
// are read below without that ending: ai_json as "ai", script_steps_json as "script_steps".
constexpr std::string_view kLoadCall = R"sql(
  SELECT c.*, l.full_name AS lead_name, l.student_name AS student_name, l.contact_kind AS contact_kind,
         u.full_name AS user_name, s.name AS script_name, s.steps_json AS script_steps_json,
         s.objections_json AS script_objections_json
  FROM calls c JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id
  LEFT JOIN scripts s ON s.id = c.script_id WHERE c.id = ?1)sql";
// Renamed to transcript so that this query and the recordings one give load_transcript the same
// column name.
constexpr std::string_view kCentreTranscript = "SELECT server_transcript AS transcript FROM calls WHERE id = ?1";
// A call can have several recordings; the one with the highest id among those that have a
// transcript is taken.
constexpr std::string_view kRecordingTranscript = R"sql(
  SELECT transcript FROM recordings WHERE call_id = ?1 AND transcript IS NOT NULL ORDER BY id DESC LIMIT 1)sql";
constexpr std::string_view kStoredReview = "SELECT ai_json FROM calls WHERE id = ?1";
constexpr std::string_view kStoreReview = "UPDATE calls SET ai_json = ?1 WHERE id = ?2";

// Limits on what goes into the prompt. The ones on the next line bound what is taken out of the
// answer into the stored review.
constexpr std::size_t kAppLines = 60, kLineChars = 300, kNotesChars = 1500, kTranscriptChars = 14000;
constexpr std::size_t kSummaryChars = 600, kItemChars = 240, kNextStepChars = 300;

constexpr std::string_view kSystemOpening =
    "You are LumoAI, the call coach of an education centre's admissions team. You review one phone call between an "
    "admissions manager and a family from the facts given (JSON). ";
constexpr std::string_view kRuleSentence =
    "Use only the facts and figures given to you. Never invent a name, a number, a price, a date, a time, a discount "
    "or a promise.";
constexpr std::string_view kMarksMeaning =
    " What the marks mean: greeting: said who is calling, from where and why, and used the family's name; discovery: "
    "asked about the learner's level and goal before presenting; value: said what the family gets before the price; "
    "objections: answered worries instead of moving on; closing: agreed a concrete next step (a trial lesson date, a "
    "time to call back); script: covered the script's steps; tone: a balanced, polite conversation in which the family "
    "was heard. Be specific to this call; no generic advice. Write in ";
// The outer brace is left open on purpose: kMarksClause may follow as one more member, and
// review_system_text writes the closing brace. A member added here must keep that ending.
constexpr std::string_view kAnswerShape =
    ". Reply with JSON only, no other text: {\"summary\": two sentences on what happened and how it went, "
    "\"highlights\": up to 2 short things done well, \"improvements\": up to 2 concrete things to do differently next "
    "time, \"next_step\": one sentence, \"sentiment\": \"positive\" or \"neutral\" or \"negative\", \"comments\": "
    "{\"greeting\": one short sentence, \"discovery\": ..., \"value\": ..., \"objections\": ..., \"closing\": ..., "
    "\"script\": ..., \"tone\": ...}";
// Starts with a comma because it continues the object that kAnswerShape leaves open. It asks for
// no "script" mark, and merge_items ignores one if it comes anyway.
constexpr std::string_view kMarksClause =
    ", \"marks\": {\"greeting\": 0-10, \"discovery\": 0-10, \"value\": 0-10, \"objections\": 0-10, \"closing\": 0-10, "
    "\"tone\": 0-10} marked from the recording's transcript (10: done very well, 5: partly, 0: not at all; objections "
    "8 "
    "when none came up)";

void log_review(std::string_view text) { std::cerr << "[crm] LumoAI review: " << text << std::endl; }

// Gives 0 for a null, such as the user_id of a call nobody is set on, so the request's plain
// integer fields always hold a number.
std::int64_t whole_or_zero(const Json& value) { return value.is_number() ? db::json_to_i64(value) : 0; }

// Any code other than "uz" and "ru", an empty one included, gives English.
std::string language_name(std::string_view code) {
  if (code == "uz") return "Uzbek (Latin script, with \u2018 in o\u2018 and g\u2018)";
  if (code == "ru") return "Russian";
  return "English";
}

// Called once with covered true and once with false, it splits the script's steps into two lists,
// each in script order. With steps a, b, c and done holding a and c, true gives the titles of a
// and c, false gives that of b. Ids in done that match no step are ignored, and a call without a
// script gives two empty lists.
Json step_titles(const Json& steps, const std::vector<std::string>& done, bool covered) {
  Json titles = Json::array();
  if (!steps.is_array()) return titles;
  for (const Json& step : steps) {
    const std::string id = db::json_text(db::member_or_null(step, "id"));
    const bool is_done = std::find(done.begin(), done.end(), id) != done.end();
    if (is_done == covered) titles.push_back(db::json_text(db::member_or_null(step, "title")));
  }
  return titles;
}

// Keeps the first kAppLines lines, so a longer conversation loses its end and not its beginning.
Json app_lines(const Json& transcript) {
  Json lines = Json::array();
  if (!transcript.is_array()) return lines;
  for (const Json& line : transcript) {
    if (lines.size() == kAppLines) break;
    lines.push_back(transcript_line_json(line));
  }
  return lines;
}

Json rubric_why_rows(const Json& rubric) {
  Json rows = Json::array();
  if (!rubric.is_array()) return rows;
  for (const Json& item : rubric) rows.push_back(rubric_item_why_row(item));
  return rows;
}

// The transcript held on the call itself wins over those of its recordings. Whether anything is
// found here decides later if the centre is asked for marks and if its marks are merged.
std::optional<std::string> recording_transcript(db::Connection& conn, std::int64_t call_id) {
  if (auto text = load_transcript(conn, call_id, kCentreTranscript)) return text;
  return load_transcript(conn, call_id, kRecordingTranscript);
}

// The answer's members that replace texts; false when it has no usable summary.
bool merge_texts(Json& review, const Json& answer) {
  // The summary is checked before anything is written, so a false return leaves the review as it
  // was.
  const auto summary = clean_ai_text(db::member_or_null(answer, "summary"), kSummaryChars);
  if (!summary) return false;
  review["summary"] = *summary;
  // A list that is missing or empty after cleaning does not wipe the local one; the same holds for
  // the next step below.
  for (const char* list : {"highlights", "improvements"})
    if (auto items = clean_ai_list(db::member_or_null(answer, list), 3, kItemChars); !items.empty())
      review[list] = items;
  if (auto next = clean_ai_text(db::member_or_null(answer, "next_step"), kNextStepChars)) review["next_step"] = *next;
  const Json& sentiment = db::member_or_null(answer, "sentiment");
  // Only the three known words are taken over; null or any other value keeps the stored sentiment.
  if (sentiment == "positive" || sentiment == "neutral" || sentiment == "negative") review["sentiment"] = sentiment;
  return true;
}

// Walks the stored rubric rather than the answer, so the centre can change items but never add,
// remove or reorder them. An item whose key the answer leaves out keeps its local comment and
// score.
void merge_items(Json& rubric, const Json& answer, bool with_marks) {
  if (!rubric.is_array()) return;
  for (Json& item : rubric) {
    if (!item.is_object()) continue;
    const std::string key = db::json_text(db::member_or_null(item, "key"));
    if (auto comment = clean_ai_text(db::member_or_null(db::member_or_null(answer, "comments"), key), kItemChars))
      item["comment"] = *comment;
    // How well the script was covered is known from the steps ticked in the app, so that item
    // keeps its local score even when the other marks are replaced.
    if (!with_marks || key == "script") continue;
    if (auto mark = rubric_mark(db::member_or_null(db::member_or_null(answer, "marks"), key))) item["score"] = *mark;
  }
}

}  // namespace

// Every speaker other than "agent" is written as the family, a line without a speaker included.
Json transcript_line_json(const Json& line) {
  return Json{{"who", db::member_or_null(line, "who") == Json("agent") ? "manager" : "family"},
              {"text", one_line(db::json_text(db::member_or_null(line, "text")), kLineChars)}};
}

// Expects the row kLoadCall gives. The manager appears by first name only. The local marks and
// score go along under the rules_ names, so the centre sees what the stored review already says;
// recording_transcript is null when there is none.
Json review_facts(const Json& call, const std::optional<std::string>& recording) {
  const std::vector<std::string> done = core::json_string_list(db::member_or_null(call, "steps_done"));
  const Json& steps = db::member_or_null(call, "script_steps");
  const Json& stored = db::member_or_null(call, "ai");
  return Json{
      {"manager", db::first_word(db::json_text(db::member_or_null(call, "user_name")))},
      {"family", db::json_text(db::member_or_null(call, "lead_name"))},
      {"learner", db::member_or_null(call, "student_name")},
      {"outcome", outcome_phrase(db::json_text(db::member_or_null(call, "outcome")))},
      {"length", minutes_and_seconds(whole_or_zero(db::member_or_null(call, "duration_sec")))},
      {"script", db::member_or_null(call, "script_name")},
      {"script_steps_covered", step_titles(steps, done, true)},
      {"script_steps_skipped", step_titles(steps, done, false)},
      {"notes", one_line(db::json_text(db::member_or_null(call, "notes")), kNotesChars)},
      {"lines_said_in_the_app", app_lines(db::member_or_null(call, "transcript"))},
      {"recording_transcript",
       recording ? Json(ai_remote::truncate_chars(*recording, kTranscriptChars)) : Json(nullptr)},
      {"rules_marks_out_of_10", rubric_why_rows(db::member_or_null(stored, "rubric"))},
      {"rules_score", db::member_or_null(stored, "score")},
  };
}

// The pieces must be joined in this order: kMarksMeaning ends with "Write in ", which the language
// name completes, and the final brace closes the answer shape with or without the marks clause.
std::string review_system_text(std::string_view language, bool with_marks) {
  std::string text;
  text.append(kSystemOpening).append(kRuleSentence).append(kMarksMeaning).append(language_name(language));
  text.append(kAnswerShape);
  if (with_marks) text.append(kMarksClause);
  return text + "}.";
}

std::string review_prompt(const Json& facts) {
  return "Facts (JSON):\n" + db::to_json_text(facts) + "\n\nReview the call.";
}

// Gives none when the call has no stored review object, since merge_centre_review would have
// nothing to merge into. A failed load is returned as an error.
db::Result<std::optional<ReviewRequest>> prepare_review_request(db::Connection& conn, std::int64_t call_id,
                                                                const std::string& language) {
  const Json call = CRM_TRY(db::query_one(conn, kLoadCall, {call_id}));
  if (!db::member_or_null(call, "ai").is_object()) return std::optional<ReviewRequest>();
  const auto recording = recording_transcript(conn, call_id);
  ReviewRequest request;
  request.call_id = call_id;
  request.lead_id = whole_or_zero(db::member_or_null(call, "lead_id"));
  request.user_id = whole_or_zero(db::member_or_null(call, "user_id"));
  // Outcome and duration are carried in the request because merge_centre_review needs them to work
  // out the score again from the merged marks.
  request.outcome = db::json_text(db::member_or_null(call, "outcome"));
  request.duration_sec = whole_or_zero(db::member_or_null(call, "duration_sec"));
  // This one flag both adds the marks clause to the system text and lets the merge accept marks,
  // so marks are taken only if they were asked for.
  request.has_transcript = recording.has_value();
  request.system = review_system_text(language, request.has_transcript);
  request.prompt = review_prompt(review_facts(call, recording));
  return std::optional<ReviewRequest>(std::move(request));
}

// True only when the review was stored and its event written. Failed statements and an answer
// without a summary are logged; a call that no longer has a review returns false silently.
bool merge_centre_review(db::Connection& conn, const ReviewRequest& request, const Json& answer) {
  // The review is read afresh instead of being kept in the request, so the answer is merged into
  // what is stored now.
  auto rows = db::query_json(conn, kStoredReview, {request.call_id});
  if (!rows.ok()) {
    log_review(rows.error().text());
    return false;
  }
  if (rows.value().empty() || !db::member_or_null(rows.value().front(), "ai").is_object()) return false;
  Json review = rows.value().front()["ai"];
  if (!merge_texts(review, answer)) {
    log_review("the answer had no summary");
    return false;
  }
  // Must come before call_score, which reads the merged marks. If the review has no rubric, the
  // lookup adds a null member and merge_items leaves it alone.
  merge_items(review["rubric"], answer, request.has_transcript);
  // Without a transcript only texts were replaced, so the local score and grade still fit the
  // marks.
  if (request.has_transcript) {
    const std::int64_t score = call_score(review["rubric"], request.outcome, request.duration_sec);
    review["score"] = score;
    review["grade"] = score_grade(score);
    review["graded_from"] = "recording";
  }
  review["source"] = "centre";
  auto stored = db::execute_sql(conn, kStoreReview, {db::to_json_text(review), request.call_id});
  if (stored.ok()) {
    // Written after the update has succeeded, so whoever reacts to the event can read the new
    // review.
    auto event = db::emit_event(conn, "call.finished", "LumoAI reviewed the call", "", request.lead_id, std::nullopt,
                                db::Notify::no, Json{{"call_id", request.call_id}, {"review", "centre"}});
    if (event.ok()) return true;
    log_review(event.error().text());
    return false;
  }
  log_review(stored.error().text());
  return false;
}

}  // namespace lumoai
