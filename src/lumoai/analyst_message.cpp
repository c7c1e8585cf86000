// A message written on request by the analyst: the intent and channel come
// from the question's words, the lead from the names it holds. Nothing is sent
// and nothing stored but the wording turn, taken before the answer is read.
#include <unordered_map>

#include "core/core.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

struct IntentWords {
  std::vector<std::string_view> words;
  std::string_view intent;
};
const IntentWords kIntents[] = {
    {{"win-back", "win back", "winback", "lost", "cold"}, "win_back"},
    {{"trial"}, "trial_invite"},
    {{"pay", "invoice"}, "payment"},
    {{"welcome", "new lead"}, "welcome"},
    {{"reply", "answer"}, "reply"},
};

bool holds(const Question& question, std::string_view word) { return question.lower.find(word) != std::string::npos; }

std::string intent_of(const Question& question) {
  for (const IntentWords& entry : kIntents)
    for (std::string_view word : entry.words)
      if (holds(question, word)) return std::string(entry.intent);
  return "follow_up";
}

// The channel the question asks for by name, if any.
std::optional<std::string> asked_channel(const Question& question) {
  if (holds(question, "sms")) return "sms";
  if (holds(question, "mail")) return "email";
  return std::nullopt;
}

// Every lead's name, read from the index of names alone: reading the names in
// the order the leads were updated reads every lead's row.
constexpr std::string_view kLeadNames = "SELECT id, full_name FROM leads INDEXED BY leads_full_name";
// The leads a name matched, most recently updated first, to which `filter` is appended.
constexpr std::string_view kMatchedLeads = "SELECT l.id AS id FROM leads l WHERE l.id IN (";

// Each lead whose name holds a question word, with the number of words held.
db::Result<std::unordered_map<std::int64_t, std::int64_t>> name_matches(db::Connection& conn,
                                                                        const Question& question) {
  std::unordered_map<std::int64_t, std::int64_t> scores;
  CRM_TRY(db::for_each_row(conn, kLeadNames, {}, [&](const db::RowView& row) {
    const auto id = row.integer(0);
    const auto name = row.text(1);
    if (!id || !name) return;
    if (const std::int64_t score = name_words_matched(question.words, *name); score > 0) scores[*id] = score;
  }));
  return scores;
}

// The one lead the question names among those the asker may see: the most
// recently updated with two name words asked, else the only one with any.
// Only the chosen lead is read whole.
db::Result<std::optional<Json>> named_lead(db::Connection& conn, const AskerScope& asker, const Question& question) {
  const auto scores = CRM_TRY(name_matches(conn, question));
  if (scores.empty()) return std::optional<Json>();
  std::string ids;
  for (const auto& [id, score] : scores) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  const Json seen = CRM_TRY(db::query_json(conn, std::string(kMatchedLeads) + ids + ")" + owner_scope_filter(asker) +
                                                     " ORDER BY l.updated_at DESC, l.id DESC"));
  std::optional<std::int64_t> chosen;
  for (const Json& row : seen)
    if (scores.at(json_int(row, "id")) >= 2) {
      chosen = json_int(row, "id");
      break;
    }
  if (!chosen && seen.size() == 1) chosen = json_int(seen[0], "id");
  if (!chosen) return std::optional<Json>();
  return std::optional<Json>(CRM_TRY(core::load_lead(conn, *chosen)));
}

// The placeholders the template filling replaces for each family.
intel::DraftVariables placeholder_values() {
  intel::DraftVariables vars;
  vars.contact_first_name = "{{name}}";
  vars.learner_name = "{{student}}";
  vars.learner_possessive = "{{student}}'s";
  vars.for_learner = "for {{student}}";
  vars.course = "{{course}}";
  vars.monthly_fee = "{{price}}";
  vars.centre = "{{centre}}";
  vars.branch = "{{branch}}";
  vars.sender_first_name = "{{manager}}";
  return vars;
}

std::string subject_line(const intel::LocalDraft& draft) {
  return draft.subject ? "**" + *draft.subject + "**\n\n" : std::string();
}

}  // namespace

// Each paragraph's lines behind "> ", paragraphs kept apart by a blank line.
std::string quoted_body(std::string_view body) {
  std::string quoted;
  std::size_t start = 0;
  bool first_paragraph = true;
  while (true) {
    const std::size_t end = body.find("\n\n", start);
    const std::string_view paragraph = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
    quoted += first_paragraph ? "" : "\n\n";
    first_paragraph = false;
    std::size_t line_start = 0;
    bool first_line = true;
    while (line_start < paragraph.size()) {
      std::size_t line_end = paragraph.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = paragraph.size();
      std::string_view line = paragraph.substr(line_start, line_end - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      quoted += (first_line ? "> " : "\n> ") + std::string(line);
      first_line = false;
      line_start = line_end + 1;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return quoted;
}

db::Result<std::optional<std::int64_t>> take_draft_turn(db::Connection& conn, std::string_view text) {
  if (!matches(read_question(text), DRAFT_WORDS)) return std::optional<std::int64_t>();
  const std::int64_t turn = intel::stored_draft_turn(conn);
  CRM_TRY(db::save_setting(conn, "lumoai_draft_turn", Json(intel::next_draft_turn(turn))));
  return std::optional<std::int64_t>(turn);
}

db::Result<std::string> answer_message_request(db::Connection& conn, const AskerScope& asker, const Question& question,
                                               std::int64_t turn) {
  const std::string intent = intent_of(question);
  const std::optional<Json> lead = CRM_TRY(named_lead(conn, asker, question));
  if (!lead) {
    const std::string channel = asked_channel(question).value_or("app");
    const intel::LocalDraft draft = intel::compose_local_draft(placeholder_values(), channel, intent, "warm", turn);
    return "## A message to adapt\n\n" + subject_line(draft) + quoted_body(draft.body) + "\n\nWritten for " +
           intel::channel_phrase(channel) +
           ", with the placeholders the CRM fills in for each family. Save it under [Templates & scripts](/library) "
           "to use it in campaigns and automations, or name a lead and I will write it for them.";
  }
  const std::string channel = asked_channel(question).value_or(intel::lead_written_channel(*lead).value_or("sms"));
  const intel::DraftVariables vars = CRM_TRY(intel::draft_variables(conn, *lead, asker.id));
  const intel::LocalDraft draft = intel::compose_local_draft(vars, channel, intent, "warm", turn);
  return "## A message for " + json_str(*lead, "full_name") + "\n\n" + subject_line(draft) + quoted_body(draft.body) +
         "\n\nWritten for " + intel::channel_phrase(channel) + ". Open " + lead_link(*lead) +
         " to send it, or ask again for another wording.";
}

}  // namespace lumoai
