// The pieces of a call review, inside the assistant: the rubric, the reading
// of a call's script and transcript, and the lists and sentences the review is
// made of. Every function here is pure unless it takes a connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/value.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

struct RubricEntry {
  std::string_view key;
  std::string_view label;
  int weight;
};
// The seven rubric items in the order of every review's `rubric`; the weights add up to 100.
inline constexpr std::array<RubricEntry, 7> RUBRIC_ITEMS{{
    {"greeting", "Greeting", 5},
    {"discovery", "Discovery", 20},
    {"value", "Value before price", 15},
    {"objections", "Objections", 10},
    {"closing", "Closing", 20},
    {"script", "Script", 20},
    {"tone", "Tone and balance", 10},
}};

// One judged item of a call; `mark` stays unrounded until the review is written.
struct RubricRow {
  std::string key;
  std::string label;
  double mark = 0;
  std::string comment;
};

// One transcript line prepared for matching.
struct SpokenLine {
  bool agent = false;
  std::string text;  // lower-cased
};

// The weight of a rubric key; 0 for any other key.
int rubric_weight(std::string_view key);
// `total` plus the item's `score` (a number, else 0) times the weight of its `key`.
double add_weighted_mark(double total, const db::Json& item);
// The call score of a weighted sum of marks: sum / 10 plus the outcome's bonus
// less the short-call penalty, rounded and held to 0..100.
std::int64_t score_of_weighted_sum(double sum, std::string_view outcome, std::int64_t duration_sec);
// A mark rounded half away from zero and held to 0..10.
std::int64_t mark_out_of_ten(double mark);
// Rows by mark, highest first; equal marks keep their order.
std::vector<RubricRow> sort_rows_by_mark(std::vector<RubricRow> rows);
// The comments of the first rows (sorted) whose mark rounds to 8 or more, the
// objections row left out when no objection came up; at most 3.
std::vector<std::string> strong_items(const std::vector<RubricRow>& sorted, std::int64_t objections_raised);
// From the weakest row up, the tip of each row whose mark rounds below 7; at most 3.
std::vector<std::string> call_tip_lines(const std::vector<RubricRow>& sorted,
                                        const std::optional<std::string>& skipped_title, double agent_share);
// Each objection's `member` ("trigger" or "reply") lower-cased, cut before its
// first "{{", trimmed, kept when at least 12 characters long.
std::vector<std::string> objection_phrases(const db::Json& objections, std::string_view member);
SpokenLine lowercase_line(const db::Json& element);
std::vector<SpokenLine> spoken_lines(const db::Json& transcript);
std::vector<std::string> agent_lines(const std::vector<SpokenLine>& lines);
std::vector<std::string> client_lines(const std::vector<SpokenLine>& lines);
// (steps of `kind`, how many of them have an id among `done`).
std::pair<std::int64_t, std::int64_t> script_step_kinds(const db::Json& steps, const std::vector<std::string>& done,
                                                        std::string_view kind);
// {key, label, score, comment} with the mark rounded and held to 0..10.
db::Json rubric_item_json(const RubricRow& row);
db::Json rubric_json(const std::vector<RubricRow>& rows);
// The seven items, each with score 5 and an empty comment.
db::Json neutral_rubric();
// {key, label, mark, why}: copies of the item's key, label, score and comment (null when missing).
db::Json rubric_item_why_row(const db::Json& item);
// "2:05" for 125 seconds; a negative duration counts as 0.
std::string minutes_and_seconds(std::int64_t seconds);

// The whole review of one call record (its row with `lead_name` and
// `user_name`) and its script row {steps, objections}, or none.
// `heard`, when given, is what the call's lines tell, read before.
db::Json build_call_review(const db::Json& call, const std::optional<db::Json>& script,
                           const CallHeard* heard = nullptr);

// The first row's `transcript` of `sql` run with the call id, trimmed, when it
// is text that is not blank; none otherwise, a database error included.
std::optional<std::string> load_transcript(db::Connection& conn, std::int64_t call_id, std::string_view sql);

// ---- The centre's review of a call ----------------------------------------------

// {who, text} of one transcript line: "manager" for the agent's, else "family".
db::Json transcript_line_json(const db::Json& line);
// What the centre is told about a call: its row (as the request reads it, with
// the stored review as `ai`) and the recording's transcript, if any.
db::Json review_facts(const db::Json& call, const std::optional<std::string>& recording);
// The system text of a review job in `language` ("uz", "ru", else English),
// asking for marks only when the centre hears the recording.
std::string review_system_text(std::string_view language, bool with_marks);
std::string review_prompt(const db::Json& facts);
// The request for the centre's review of a reviewed call, asked on the key of
// the call's own agent; none when the call has no stored review. Errors: the
// call's read.
db::Result<std::optional<ReviewRequest>> prepare_review_request(db::Connection& conn, std::int64_t call_id,
                                                                const std::string& language);
// Merges the centre's answer (a JSON object) into the stored review, stores it
// and writes "LumoAI reviewed the call"; true when both were written. Every
// failure is printed; nothing changes without a usable summary.
bool merge_centre_review(db::Connection& conn, const ReviewRequest& request, const db::Json& answer);

}  // namespace lumoai
