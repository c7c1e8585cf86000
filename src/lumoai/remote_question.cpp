/*
 * Turns a staff member's question into a system text and a prompt, and sends the two to the
 * centre's AI as a separate step. analyst_prompt makes every read through the caller's connection
 * and leaves plain strings, so ask_centre needs no connection from its caller and can run once the
 * lock is gone. The first read that fails ends the build, and its error is returned in place of a
 * half-made question.
 */
#include "lumoai/remote_question.hpp"

#include <vector>

#include "ai_remote/ai_remote.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "lumoai/analyst.hpp"
#include "lumoai/facts_brief.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kFactsOnlyRule =
    "Use only the facts and figures given to you. Never invent a name, a number, a price, a date, a time, a "
    "discount or a promise.";

// An empty code leaves the choice to the model, which follows the question. Any code other than
// "uz" and "ru", known or not, gets English.
std::string language_sentence(const std::string& language) {
  if (language.empty()) return "Answer in the language the question is written in (Uzbek, Russian or English).";
  if (language == "uz") return "Answer in Uzbek (Latin script, with ‘ in o‘ and g‘).";
  if (language == "ru") return "Answer in Russian.";
  return "Answer in English.";
}

db::Result<std::string> system_text(db::Connection& conn, const AskerScope& asker, const std::string& language) {
  const Json user = CRM_TRY(db::query_one(conn, "SELECT full_name, title FROM users WHERE id = ?1", {asker.id}));
  const std::string title = json_str(user, "title");
  const std::string scope = asker.leadership
                                ? "from the centre's leadership: they see the whole team"
                                : "an admissions manager: they see their own leads and their own figures only";
  return "You are LumoAI, the admissions analyst inside Corvantis CRM for " + centre_name_for_texts(conn) +
         ", an education centre. You are talking with " + json_str(user, "full_name") + " (" +
         (title.empty() ? "staff" : title) + "), " + scope +
         ".\n\nAnswer the question from the facts in the message (JSON). " + std::string(kFactsOnlyRule) +
         " When the facts do not answer the question, say so in one sentence and say where in the CRM to look.\n\n"
         "Be brief and concrete: lead with the answer, then the names, the numbers and what to do next. Money is "
         "in so'm. Write Markdown: short paragraphs and lists, a short heading only when the answer has parts, no "
         "tables. Link to the pages the facts give, as Markdown links, for example [Malika Yusupova](/leads?lead=12)"
         ", [Bekzod](/team/3), [the call queue](/calls), [follow-ups](/tasks), [reports](/reports). " +
         language_sentence(language);
}

// Takes the seven newest messages and leaves out the newest, because analyst_prompt writes the
// question itself. The question must therefore be stored already, or the latest earlier message
// would be lost.
db::Result<std::string> earlier_conversation(db::Connection& conn, std::int64_t conversation_id) {
  Json rows = CRM_TRY(
      db::query_json(conn, "SELECT role, content FROM ai_messages WHERE conversation_id = ?1 ORDER BY id DESC LIMIT 7",
                     {conversation_id}));
  // Also guards the loop below: with no rows the unsigned size() - 1 would wrap round to a huge
  // index.
  if (rows.size() <= 1) return std::string();
  std::vector<std::string> lines;
  // The rows come newest first, so walking down restores the order of the talk: with four rows it
  // takes 3, 2, 1 and stops before row 0.
  for (std::size_t i = rows.size() - 1; i >= 1; --i) lines.push_back(history_line(rows[i]));
  std::string text = "Earlier in this conversation:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n\n") + lines[i];
  return text + "\n\n";
}

}  // namespace

std::string history_line(const Json& message) {
  const std::string speaker = json_str(message, "role") == "user" ? "Them" : "LumoAI";
  return speaker + ": " + ai_remote::truncate_chars(json_str(message, "content"), 700);
}

db::Result<RemoteQuestion> analyst_prompt(db::OpContext& ctx, const AskerScope& asker, std::int64_t conversation_id,
                                          std::string_view question, std::string_view local_answer,
                                          const std::string& language, PeriodCards& cards) {
  RemoteQuestion remote;
  remote.system = CRM_TRY(system_text(ctx.conn, asker, language));
  const Json facts = CRM_TRY(build_assistant_brief(ctx, asker, question, local_answer, cards));
  const std::string earlier = CRM_TRY(earlier_conversation(ctx.conn, conversation_id));
  // No separator is needed around the earlier messages: that text is either empty or ends with its
  // own blank line.
  remote.prompt = "Facts (JSON):\n" + db::to_json_text(facts) + "\n\n" + earlier + "Question: " + std::string(question);
  return remote;
}

db::Result<std::string> ask_centre(const std::shared_ptr<db::App>& app, std::int64_t user_id,
                                   const RemoteQuestion& question) {
  // Checked first, so that a user without a connection gets the offline error and no request is
  // tried.
  if (!ai_remote::remote_available(*app, user_id))
    return db::app_error(db::ErrorCode::offline, "LumoAI through your centre cannot be reached just now.");
  return ai_remote::ask(*app, user_id, "ask", question.system, question.prompt, 900);
}

}  // namespace lumoai
