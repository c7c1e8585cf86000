// `ai.draft` through the centre's AI service: the request made under the lock
// (what the centre may know of the family, and how to write), the wait without
// it, and the checks an answer passes before it replaces the local draft.
#include <iostream>

#include "ai_remote/ai_remote.hpp"
#include "core/core.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;

namespace {

using db::Json;

constexpr std::string_view kFactsOnlyRule =
    "Use only the facts and figures given to you. Never invent a name, a number, a price, a date, a time, a "
    "discount or a promise.";
// The four newest entries, newest first. System entries are left out, so they cannot crowd out
// real contacts.
constexpr std::string_view kLatestActivities =
    "SELECT title, body, created_at FROM activities WHERE lead_id = ?1 AND kind <> 'system' "
    "ORDER BY created_at DESC, id DESC LIMIT 4";
constexpr std::string_view kLatestIncoming =
    "SELECT body, created_at FROM messages WHERE lead_id = ?1 AND direction = 'in' "
    "ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr std::uint32_t kDraftTokens = 400;

// Intent arrives unchecked, so the last return serves both "follow_up" and any word not listed
// above it.
std::string purpose_text(std::string_view intent) {
  if (intent == "reply")
    return "an answer to the family's last message (in the facts): answer it directly; what the facts do not cover, "
           "say the manager will confirm";
  if (intent == "welcome")
    return "a first hello after their enquiry: thank them, say who will help them, and invite their question or a "
           "short call";
  if (intent == "payment")
    return "a polite note that the place is kept and the first payment is due; offer help with paying";
  if (intent == "win_back")
    return "a friendly note to a family who did not enrol earlier: one reason to look again (a new group, a free "
           "level check) and an easy way to answer";
  if (intent == "trial_invite") return "an invitation to a free trial lesson: ask which day and time suits them";
  return "a follow-up after the last contact: remind them of the course and invite the next step (the free trial "
         "lesson or a call)";
}

// As with the intent, an unknown tone is not refused: it is written as warm, which is also the
// default.
std::string tone_text(std::string_view tone) {
  if (tone == "formal") return "formal and polite";
  if (tone == "short") return "short: as few words as will do";
  return "warm and personal";
}

// The lengths asked for here are no looser than those usable_answer applies: a title of 45
// characters is asked for and 60 is the limit there, while an SMS has 300 in both places. Raise a
// length here only together with its limit there.
std::string channel_text(std::string_view channel) {
  if (channel == "email")
    return "an e-mail: a subject line; the body is a greeting line, two or three short paragraphs separated by a "
           "blank line, then a sign-off with the sender's first name and the centre on their own lines";
  if (channel == "sms")
    return "an SMS: plain text, one paragraph, at most 300 characters with spaces, signed with the sender's first "
           "name and the centre; subject null";
  return "a message in the family's Corvantis app: subject is a title of at most 45 characters; body is two or "
         "three short sentences";
}

// An empty or unlisted language falls back to "uz", so the prompt always names one of three
// languages.
std::string language_code(const Json& lead) {
  const std::string language = json_str(lead, "language");
  return language == "ru" || language == "en" ? language : "uz";
}

// The note is flattened and limited to 140 characters to keep four of them from swelling the
// prompt. The time is given in relative words, so the model need not work out dates.
Json contact_line(const Json& row) {
  return Json{{"note", one_line(json_str(row, "body"), 140)},
              {"what", json_str(row, "title")},
              {"when", relative_day_text(json_str(row, "created_at"))}};
}

// Builds the facts block of the prompt. A member added here is sent to the centre's service with
// the request, so add only what the service may know about a family.
db::Result<Json> draft_facts(db::Connection& conn, const Json& lead, const DraftVariables& vars) {
  const std::int64_t id = json_int(lead, "id");
  Json contacts = Json::array();
  for (const Json& row : CRM_TRY(db::query_json(conn, kLatestActivities, {id}))) contacts.push_back(contact_line(row));
  // Stays null when the family has never written, which tells the model so without an invented
  // text.
  Json family_last = nullptr;
  if (const auto row = CRM_TRY(db::query_opt(conn, kLatestIncoming, {id})))
    family_last = Json{{"text", one_line(json_str(*row, "body"), 500)},
                       {"when", relative_day_text(json_str(*row, "created_at"))}};
  // When the contact is the student, the learner is the contact's own first name. Otherwise it is
  // the student name as stored on the lead, not cut to its first word, and may be null.
  const bool student = json_str(lead, "contact_kind") == "student";
  return Json{
      {"branch", vars.branch},
      {"centre", vars.centre},
      {"contact_first_name", vars.contact_first_name},
      {"contact_is", student ? "the learner themself" : "a parent; the message is about their child, the learner"},
      {"course", vars.course},
      {"enquired", relative_day_text(json_str(lead, "created_at"))},
      {"family_last_message", family_last},
      {"last_contacts", contacts},
      {"learner", student ? Json(vars.contact_first_name) : db::member_or_null(lead, "student_name")},
      {"learner_age", db::member_or_null(lead, "student_age")},
      {"monthly_fee", vars.monthly_fee},
      {"sender_first_name", vars.sender_first_name},
      {"stage", db::member_or_null(lead, "stage_name")}};
}

// The reply shape asked for at the end must keep the member names "subject" and "body", because
// usable_answer reads exactly those. The ban on placeholders has its counterpart there in
// has_placeholder.
std::string system_text(const DraftVariables& vars, const Json& lead) {
  return "You write one message from the admissions team of " + vars.centre +
         ", an education centre, to a family who asked about its courses. " + std::string(kFactsOnlyRule) +
         " Write in " + language_name(language_code(lead)) +
         ". Address the contact by their first name. Plain, human sentences: no emoji, no exclamation marks, no "
         "links, no placeholders or brackets. Reply with JSON only, no other text: "
         "{\"subject\": string or null, \"body\": string}.";
}

// What to ask the centre, built again from the arguments the local draft took.
db::Result<Json> remote_request(db::OpContext& ctx, const Json& args) {
  const Json lead = CRM_TRY(core::load_lead(ctx.conn, CRM_TRY(db::arg_i64(args, "lead_id"))));
  // These three defaults must stay equal to those in draft_ops, or a request without arguments
  // would get a local draft of one kind and a centre draft of another. The channel was already
  // checked there, since draft_ops runs first.
  const std::string channel = db::arg_opt_str(args, "channel").value_or("app");
  const std::string intent = db::arg_opt_str(args, "intent").value_or("follow_up");
  const std::string tone = db::arg_opt_str(args, "tone").value_or("warm");
  // The same key as kDraftTurn in draft.cpp, spelled out again, so a change of name has to be made
  // in both places.
  const auto stored = db::stored_setting(ctx.conn, "lumoai_draft_turn");
  const std::int64_t counter = stored ? db::whole_number(*stored).value_or(0) : 0;
  // draft_ops has already advanced the counter: a first draft composed on turn 0 finds 1 here, and
  // the next one finds 2. After the cycle wraps the counter is 0, which also becomes 1, so the
  // prompt never asks for wording number 0.
  const std::int64_t wording = counter >= 2 ? counter : 1;
  const std::optional<std::int64_t> sender =
      ctx.user ? db::whole_number(db::member_or_null(*ctx.user, "id")) : std::nullopt;
  const DraftVariables vars = CRM_TRY(draft_variables(ctx.conn, lead, sender));
  const Json facts = CRM_TRY(draft_facts(ctx.conn, lead, vars));
  const std::string prompt = "Facts (JSON):\n" + facts.dump() + "\n\nWrite " + channel_text(channel) +
                             ". What it is for: " + purpose_text(intent) + ". Tone: " + tone_text(tone) +
                             ". This is wording number " + std::to_string(wording) +
                             ": say it differently from the most obvious wording.";
  // The channel travels with the texts because draft_remotely needs it to check the answer and is
  // not given the original arguments.
  return Json{{"channel", channel}, {"prompt", prompt}, {"system", system_text(vars, lead)}};
}

// The subject of a centre draft: its own when usable, else the local one when that is a text.
std::optional<std::string> draft_subject(const std::optional<std::string>& centre, const Json& local) {
  if (centre) return centre;
  return db::json_optional_text(db::member_or_null(local, "subject"));
}

// Turns the service's raw answer into a draft, or gives nothing when it fails a check, and the
// caller then keeps the local draft. The local draft is only read here, for its subject.
std::optional<Json> usable_answer(const std::string& answer, const Json& local, const std::string& channel) {
  const auto object = ai_remote::strip_json_fence(answer);
  if (!object) return std::nullopt;
  const Json& body_member = db::member_or_null(*object, "body");
  if (!body_member.is_string()) return std::nullopt;
  std::string body = db::trim(body_member.get<std::string>());
  // The length is counted in characters after trimming, so spaces cannot lift an almost empty body
  // over the limit of 20.
  if (char_count(body) < 20 || has_placeholder(body)) return std::nullopt;
  const Json& centre_subject = db::member_or_null(*object, "subject");
  if (channel == "sms") {
    // A body of exactly 300 characters passes untouched. A longer one must end at a whole
    // sentence, and if shorten_sms finds no fitting end the whole answer is dropped.
    if (char_count(body) > 300) {
      const auto shortened = shorten_sms(body);
      if (!shortened) return std::nullopt;
      body = *shortened;
    }
    // An SMS has no subject, so one sent by the service is discarded.
    return Json{{"body", body}, {"source", "centre"}, {"subject", nullptr}};
  }
  const bool email = channel == "email";
  const auto subject = draft_subject(clean_ai_text(centre_subject, email ? 120 : 60), local);
  // An e-mail cannot go without a subject, so it is refused when neither the answer nor the local
  // draft has one. An app message may do without and gets null.
  if (email && !subject) return std::nullopt;
  // Unlike an SMS, a body that is too long is cut at the limit and not refused: 4000 characters
  // for an e-mail, 600 for an app message.
  return Json{{"body", ai_remote::truncate_chars(body, email ? 4000 : 600)},
              {"source", "centre"},
              {"subject", subject ? Json(*subject) : Json(nullptr)}};
}

Json local_result(Json local) {
  local["source"] = "local";
  return local;
}

}  // namespace

// Prepares everything that needs the database: the local draft under "local" and, when the
// centre's AI is on, the request under "remote". The local draft comes first because it checks the
// channel and advances the turn that the request then reads.
db::Result<Json> draft_message(db::OpContext& ctx, const Json& args) {
  // Read before the braces: a refusal returned from within them would leave
  // the members already built there unfreed.
  Json local = CRM_TRY(draft_ops(ctx, args));
  Json prepared = {{"local", std::move(local)}};
  // With the service switched off the member is simply absent, which draft_remotely takes as a
  // sign to answer locally. An error while building the request is returned, although a local
  // draft exists by then.
  if (ai_remote::centre_ai_enabled(ctx.conn)) prepared["remote"] = CRM_TRY(remote_request(ctx, args));
  return prepared;
}

// Takes what draft_message prepared and chooses between the two drafts. Trouble with the service
// is logged and answered with the local draft, so the user still gets a message to work with.
db::Result<Json> draft_remotely(const std::shared_ptr<db::App>& app, std::int64_t user_id, Json prepared) {
  Json local = std::move(prepared["local"]);
  // The call gives a new value, and binding it to this const reference keeps it alive to the end
  // of the function. Without the member it is null, and the next test stops there.
  const Json& remote = prepared.value("remote", Json());
  if (!remote.is_object() || !ai_remote::remote_available(*app, user_id)) return local_result(std::move(local));
  // Both texts are read without a check, so an object under "remote" must hold them as
  // remote_request writes them; a missing one would throw.
  auto answer = ai_remote::ask(*app, user_id, "draft", remote["system"].get<std::string>(),
                               remote["prompt"].get<std::string>(), kDraftTokens);
  if (!answer.ok()) {
    std::cerr << "[crm] LumoAI draft: " << answer.error().text() << std::endl;
    return local_result(std::move(local));
  }
  // The local draft is lent for its subject and must still be whole at this point. It is moved out
  // only on the paths that return it.
  if (auto usable = usable_answer(answer.value(), local, remote["channel"].get<std::string>())) return *usable;
  std::cerr << "[crm] LumoAI draft: the answer was not a usable draft" << std::endl;
  return local_result(std::move(local));
}

}  // namespace lumoai
