#include "lumoai/remote_question.hpp"

#include <vector>

#include "ai_remote/ai_remote.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kFactsOnlyRule =
    "Use only the facts and figures given to you. Never invent a name, a number, a price, a date, a time, a "
    "discount or a promise.";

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

// "Friday 11 December 2026, 22:41" on the centre's clock.
std::string centre_clock_text(std::int64_t now) {
  static constexpr const char* kDays[] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const std::int64_t day = db::centre_day(now);
  const std::string local = db::format_instant(day * db::kDaySeconds + db::centre_second_of_day(now));
  const int month = std::stoi(local.substr(5, 2));
  return std::string(kDays[((day % 7) + 7) % 7]) + " " + std::to_string(std::stoi(local.substr(8, 2))) + " " +
         kMonths[month - 1] + " " + local.substr(0, 4) + ", " + local.substr(11, 5);
}

Json waiting_row(const Json& lead, std::int64_t now) {
  const auto created = db::parse_instant(json_str(lead, "created_at"));
  const std::int64_t minutes = created ? std::max<std::int64_t>(0, (now - *created) / 60) : 0;
  return Json{{"course", db::member_or_null(lead, "course_name")},
              {"lead", json_str(lead, "full_name")},
              {"link", "/leads?lead=" + std::to_string(json_int(lead, "id"))},
              {"source", db::member_or_null(lead, "source_name")},
              {"waiting", format_minutes(minutes)}};
}

// The facts the centre may answer from: the desk as the asker sees it now,
// the new leads waiting for a first contact, and the analyst's own answer.
db::Result<Json> facts_brief(db::Connection& conn, const AskerScope& asker, std::string_view local_answer) {
  const std::int64_t now = db::now_seconds();
  const Json waiting = CRM_TRY(list_waiting_new_leads(conn, owner_scope_filter(asker)));
  Json rows = Json::array();
  for (std::size_t i = 0; i < waiting.size() && i < 8; ++i) rows.push_back(waiting_row(waiting[i], now));
  const std::string own = owner_filter(asker);
  auto count = [&](std::string sql, db::Params params = {}) { return db::query_i64(conn, sql, params); };
  const std::int64_t open =
      CRM_TRY(count("SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open'" + own));
  const std::int64_t hot = CRM_TRY(
      count("SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open' AND l.temperature = "
            "'hot'" +
            own));
  const std::int64_t families = CRM_TRY(count(
      "SELECT COUNT(DISTINCT m.lead_id) FROM messages m JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' "
      "AND m.seen = 0" +
      own));
  const std::int64_t overdue =
      CRM_TRY(count("SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1" + assignee_filter(asker),
                    {db::format_instant(now)}));
  return Json{{"asker_sees", asker.leadership ? "the whole centre" : "their own leads, and unassigned new leads"},
              {"now",
               {{"families_waiting_for_an_answer", families},
                {"follow_ups_overdue", overdue},
                {"hot_leads", hot},
                {"new_leads_not_contacted_yet", std::move(rows)},
                {"open_leads", open}}},
              {"rules_answer", ai_remote::truncate_chars(local_answer, 4000)},
              {"today", centre_clock_text(now)}};
}

db::Result<std::string> earlier_conversation(db::Connection& conn, std::int64_t conversation_id) {
  Json rows = CRM_TRY(
      db::query_json(conn, "SELECT role, content FROM ai_messages WHERE conversation_id = ?1 ORDER BY id DESC LIMIT 7",
                     {conversation_id}));
  if (rows.size() <= 1) return std::string();
  std::vector<std::string> lines;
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

db::Result<RemoteQuestion> analyst_prompt(db::Connection& conn, const AskerScope& asker, std::int64_t conversation_id,
                                          std::string_view question, std::string_view local_answer,
                                          const std::string& language) {
  RemoteQuestion remote;
  remote.system = CRM_TRY(system_text(conn, asker, language));
  const Json facts = CRM_TRY(facts_brief(conn, asker, local_answer));
  const std::string earlier = CRM_TRY(earlier_conversation(conn, conversation_id));
  remote.prompt = "Facts (JSON):\n" + db::to_json_text(facts) + "\n\n" + earlier + "Question: " + std::string(question);
  return remote;
}

db::Result<std::string> ask_centre(const std::shared_ptr<db::App>& app, std::int64_t user_id,
                                   const RemoteQuestion& question) {
  if (!ai_remote::remote_available(*app, user_id))
    return db::app_error(db::ErrorCode::offline, "LumoAI through your centre cannot be reached just now.");
  return ai_remote::ask(*app, user_id, "ask", question.system, question.prompt, 900);
}

}  // namespace lumoai
