// `ai.draft`: a first draft of one message to a lead's family, composed on
// this computer from the phrase bank. It sends nothing and stores nothing but
// the wording turn, which makes two drafts in a row read differently.
#include "ai_remote/ai_remote.hpp"
#include "core/core.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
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

constexpr std::string_view kDraftTurn = "lumoai_draft_turn";
// Stored turns run from 0 to 2999 and then start again.
constexpr std::int64_t kTurns = 3000;
constexpr std::string_view kCoursePrice = "SELECT price FROM courses WHERE id = ?1";
constexpr std::string_view kUserName = "SELECT full_name FROM users WHERE id = ?1";
// The id settles the order of messages stored with the same created_at, so the choice of the last
// one is stable.
constexpr std::string_view kLastIncoming =
    "SELECT body FROM messages WHERE lead_id = ?1 AND direction = 'in' ORDER BY created_at DESC, id DESC LIMIT 1";

std::string text_or(const Json& value, std::string fallback) {
  return db::json_optional_text(value).value_or(std::move(fallback));
}

// An argument as a trimmed text, or its default when absent, not text or blank.
std::string text_arg(const Json& args, std::string_view name, std::string_view fallback) {
  return db::arg_opt_str(args, name).value_or(std::string(fallback));
}

// Picks who signs the message: the lead's owner, then the signed-in user, then the team as a
// whole. The user is looked up only when the lead has no owner name, and a user without a row or a
// name also ends in the team wording.
db::Result<std::string> sender_first_name(db::Connection& conn, const Json& lead, std::optional<std::int64_t> sender) {
  std::string name = db::first_word(json_str(lead, "owner_name"));
  if (name.empty() && sender) name = db::first_word(CRM_TRY(db::query_text(conn, kUserName, {*sender})).value_or(""));
  return name.empty() ? std::string("The admissions team") : name;
}

// A course on the lead decides the fee by its own price, even when the lead also carries a value.
// The lead's value is used only without a course, and a value that is not a number gives 0.
db::Result<std::int64_t> monthly_price(db::Connection& conn, const Json& lead) {
  if (const auto course = db::whole_number(db::member_or_null(lead, "course_id")))
    return db::query_i64(conn, kCoursePrice, {*course});
  const Json& value = db::member_or_null(lead, "value");
  return value.is_number() ? db::json_to_i64(value) : 0;
}

// Sets the three forms together, so that a sentence reads correctly whichever one it uses. Without
// a student name the message speaks to the contact directly, as "you", "your" and "for you".
void learner_forms(DraftVariables& vars, const Json& lead) {
  const std::string learner = db::first_word(json_str(lead, "student_name"));
  if (learner.empty()) {
    vars.learner_name = "you";
    vars.learner_possessive = "your";
    vars.for_learner = "for you";
    return;
  }
  vars.learner_name = learner;
  vars.learner_possessive = learner + "'s";
  vars.for_learner = "for " + learner;
}

}  // namespace

// A setting that is absent or not a whole number counts as turn 0, so a damaged value restarts the
// cycle and does not stop the draft.
std::int64_t intel::stored_draft_turn(db::Connection& conn) {
  const auto stored = db::stored_setting(conn, kDraftTurn);
  if (!stored) return 0;
  return db::whole_number(*stored).value_or(0);
}

// The remainder of a negative number is negative in C++, hence the second step: -1 becomes 2999
// and then gives 0. A turn of 5 gives 6, and 2999 gives 0. Reducing first also keeps the additions
// from overflowing on a huge stored value.
std::int64_t intel::next_draft_turn(std::int64_t turn) {
  const std::int64_t within = ((turn % kTurns) + kTurns) % kTurns;
  return (within + 1) % kTurns;
}

// Gathers the facts for both the local draft and the centre's request, so the two describe the
// family alike. Missing names of course and centre get neutral wording; a missing branch stays
// empty.
db::Result<DraftVariables> intel::draft_variables(db::Connection& conn, const Json& lead,
                                                  std::optional<std::int64_t> sender) {
  const Json settings = db::load_settings(conn);
  DraftVariables vars;
  vars.contact_first_name = db::first_word(json_str(lead, "full_name"));
  learner_forms(vars, lead);
  const std::string course = json_str(lead, "course_name");
  vars.course = course.empty() ? "our courses" : course;
  vars.monthly_fee = db::format_som(CRM_TRY(monthly_price(conn, lead)));
  vars.centre = text_or(db::member_or_null(settings, "centre_name"), "our centre");
  vars.branch = text_or(db::member_or_null(settings, "branch"), "");
  vars.sender_first_name = CRM_TRY(sender_first_name(conn, lead, sender));
  // A family that has not written yet gives an empty text here, not an error.
  const auto said = CRM_TRY(db::query_text(conn, kLastIncoming, {json_int(lead, "id")}));
  vars.last_message_lower = db::lower_case(said.value_or(""));
  return vars;
}

// Shortens at a sentence end, never in mid-sentence, and gives nothing when that leaves too
// little. If the last mark within the limit ends at character 250, the text is kept to there; if
// it ends at character 90, the result is refused for being under 120.
std::optional<std::string> intel::shorten_sms(std::string_view text) {
  const std::string head = ai_remote::truncate_chars(text, 300);
  std::size_t cut = std::string::npos;
  // Walks by whole code points, so the cut is a byte offset just after a mark and cannot split a
  // character of several bytes. The last mark found wins, and a point inside a number counts as a
  // mark too.
  for (std::size_t at = 0; at < head.size();) {
    const db::CodePoint cp = db::next_code_point(head, at);
    at += cp.length;
    if (cp.value == '.' || cp.value == '!' || cp.value == '?' || cp.value == 0x2026) cut = at;
  }
  if (cut == std::string::npos) return std::nullopt;
  std::string shortened = db::trim(std::string_view(head).substr(0, cut));
  if (char_count(shortened) < 120) return std::nullopt;
  return shortened;
}

db::Result<Json> draft_ops(db::OpContext& ctx, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  const Json lead = CRM_TRY(core::load_lead(ctx.conn, lead_id));
  const std::string channel = text_arg(args, "channel", "app");
  // Checked before the turn is advanced, so a refused channel uses up no wording. Intent and tone
  // are not checked here and reach the composer as given.
  if (channel != "app" && channel != "sms" && channel != "email")
    return db::invalid("A message goes by the Corvantis app, SMS or e-mail.");
  const std::string intent = text_arg(args, "intent", "follow_up");
  const std::string tone = text_arg(args, "tone", "warm");
  const std::int64_t turn = stored_draft_turn(ctx.conn);
  // The draft below uses the turn as read, while the setting already holds the next one. The
  // centre's request reads the setting afterwards and depends on this.
  CRM_TRY(db::save_setting(ctx.conn, kDraftTurn, Json(next_draft_turn(turn))));
  const std::optional<std::int64_t> sender =
      ctx.user ? db::whole_number(db::member_or_null(*ctx.user, "id")) : std::nullopt;
  const DraftVariables vars = CRM_TRY(draft_variables(ctx.conn, lead, sender));
  const LocalDraft draft = compose_local_draft(vars, channel, intent, tone, turn);
  return Json{{"body", draft.body}, {"subject", draft.subject ? Json(*draft.subject) : Json(nullptr)}};
}

}  // namespace lumoai
