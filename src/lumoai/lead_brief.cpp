// The lead brief: who the family is and where things stand in two sentences,
// the score with its reasons, the one next action that fits best (with a ready
// template when the workspace has one for the lead's channel), the risk and
// the best time to call. Built afresh on every request; nothing is stored.
#include <algorithm>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;
namespace {

using db::Json;

// A call whose outcome is still NULL is passed over, because contact_phrase goes on to say how the
// last call ended.
constexpr std::string_view kLastCall =
    "SELECT outcome, started_at FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL ORDER BY started_at DESC "
    "LIMIT 1";
// Two messages stored with the same instant are told apart by the higher id, so that the pick does
// not change from one request to the next.
constexpr std::string_view kLastMessage =
    "SELECT direction, channel, created_at, body, seen FROM messages WHERE lead_id = ?1 "
    "ORDER BY created_at DESC, id DESC LIMIT 1";
// Read apart from the last message because the two can differ: when the family wrote at 10:00 and
// we wrote at 11:00 while theirs was still unseen, the last message is ours and the unread one is
// theirs.
constexpr std::string_view kNewestUnread =
    "SELECT channel, body, created_at FROM messages WHERE lead_id = ?1 AND direction = 'in' AND seen = 0 "
    "ORDER BY created_at DESC, id DESC LIMIT 1";
// Every call counts, whatever its outcome, but an outgoing message counts only when it carries a
// user_id. A new lead that has had nothing but messages without a user therefore still stands at 0
// touches, and the first-call rule in open_lead_action still fires.
constexpr std::string_view kTouches =
    "SELECT (SELECT COUNT(*) FROM calls WHERE lead_id = ?1) + (SELECT COUNT(*) FROM messages WHERE lead_id = ?1 "
    "AND direction = 'out' AND user_id IS NOT NULL)";
// The "{}" takes the quoted category list before the statement runs, while the channel stays a
// bound value. Among the templates that fit, the most used wins, and the lower id on a tie.
constexpr std::string_view kTemplateForChannel =
    "SELECT id, name FROM templates WHERE category IN ({}) AND channel = ?1 ORDER BY usage_count DESC, id LIMIT 1";

// What the brief has read about the lead, for the summary and the action. The
// lead's record is the caller's, read in place: copied, its forty members
// cost a twentieth of opening a typical lead.
struct Readings {
  // A reference, so the record passed to read_lead has to outlive the Readings made from it.
  const Json& lead;
  LeadScore score;
  std::optional<Json> last_call;
  std::optional<Json> last_message;
  // Can be older than last_message; next_best_action looks at it only for an open lead.
  std::optional<Json> unread;
  std::int64_t touches = 0;
  // None when the lead may not be written to, which turns every template suggestion into its
  // fallback.
  std::optional<std::string> channel;
};

// The fullest form the record allows is tried first, and each later branch needs less. The age is
// used only beside both a learner and a course: a learner aged 9 with no course gives "A is
// looking for a course for B", without the 9.
std::string first_sentence(const Json& lead) {
  const std::string name = json_str(lead, "full_name");
  const std::string course = json_str(lead, "course_name");
  const std::string learner = json_str(lead, "student_name");
  const Json& age = db::member_or_null(lead, "student_age");
  // Both checks are needed because the JSON value may hold a whole number as signed or unsigned; a
  // missing age, a text or a fraction counts as no age.
  const bool has_age = age.is_number_integer() || age.is_number_unsigned();
  std::string sentence;
  if (!learner.empty() && !course.empty() && has_age) {
    sentence = fill_slots("{} is asking about {} for {}, {}", {name, course, learner, age.dump()});
  } else if (!learner.empty() && !course.empty()) {
    sentence = fill_slots("{} is asking about {} for {}", {name, course, learner});
  } else if (!learner.empty()) {
    sentence = fill_slots("{} is looking for a course for {}", {name, learner});
  } else if (!course.empty()) {
    sentence = fill_slots("{} is asking about {} for themself", {name, course});
  } else {
    sentence = fill_slots("{} has not chosen a course yet", {name});
  }
  const std::string source = json_str(lead, "source_name");
  if (!source.empty()) sentence += ", and came through " + source;
  // The full stop comes last so that the source clause can still join the sentence.
  return sentence + ".";
}

// Words the latest contact as a clause without a capital or a full stop, since stage_sentence sets
// it after a semicolon. The call and the message are compared by their instants, and the later one
// is described.
std::string contact_phrase(const Readings& read) {
  const std::string call_at = read.last_call ? json_str(*read.last_call, "started_at") : "";
  const std::string message_at = read.last_message ? json_str(*read.last_message, "created_at") : "";
  if (call_at.empty() && message_at.empty()) return "nobody has been in touch yet";
  // Comparing the texts orders them by time because the instants are UTC texts of one fixed
  // length. On a tie the call is described, as it is when there is no message.
  if (call_at < message_at) {
    const Json& message = *read.last_message;
    const std::string when = relative_day_text(message_at);
    const std::string channel = channel_phrase(json_str(message, "channel"));
    if (json_str(message, "direction") == "in") return fill_slots("they wrote {} on {}", {when, channel});
    // Holds because this is the newest message of either direction: an answer written later would
    // have been picked in its place.
    return fill_slots("we wrote {} on {} and have had no answer since", {when, channel});
  }
  const std::string outcome = outcome_phrase(json_str(*read.last_call, "outcome"));
  return fill_slots("the last call ({}) ended with \u201c{}\u201d", {relative_day_text(call_at), outcome});
}

// Covers whole 24-hour periods, so a stage changed 47 hours ago reads "for a day" and one changed
// 48 hours ago "for 2 days". The last line also takes a date that is unreadable or lies ahead, for
// which days_since gives 0.
std::string time_in_stage(const Json& lead) {
  const std::int64_t days = days_since(json_str(lead, "stage_changed_at"));
  if (days == 1) return "for a day";
  if (days >= 2) return "for " + std::to_string(days) + " days";
  return "since today";
}

// Won and lost leads are told by when they closed, the others by the stage's name and the time
// spent in it. A lead two days into a stage called Trial, with no contact, gives "In Trial for 2
// days; nobody has been in touch yet."
std::string stage_sentence(const Readings& read) {
  const Json& lead = read.lead;
  const std::string kind = json_str(lead, "stage_kind");
  const std::string contact = contact_phrase(read);
  const std::string changed = relative_day_text(json_str(lead, "stage_changed_at"));
  if (kind == "won") return fill_slots("Enrolled {}; {}.", {changed, contact});
  if (kind == "lost") {
    // The stored reason passes through lost_reason_key first; when that gives nothing, the
    // brackets are left out instead of standing empty.
    const std::string reason = core::lost_reason_key(json_str(lead, "lost_reason"));
    if (!reason.empty()) return fill_slots("Lost {} ({}); {}.", {changed, lowercase_first(reason), contact});
    return fill_slots("Lost {}; {}.", {changed, contact});
  }
  return fill_slots("In {} {}; {}.", {json_str(lead, "stage_name"), time_in_stage(lead), contact});
}

// Gives every suggestion the same four members, so a reader of the brief can count on template_id
// being there; it is null when the action comes without a template.
Json action(std::string label, std::string detail, std::string kind, std::optional<std::int64_t> template_id = {}) {
  return db::ObjectBuilder()
      .add("detail", std::move(detail))
      .add("kind", std::move(kind))
      .add("label", std::move(label))
      .add("template_id", template_id ? Json(*template_id) : Json(nullptr))
      .done();
}

// Uses only the first word of the full name, to keep the label short; the reason for calling goes
// into the detail.
Json call_action(const Readings& read, std::string detail) {
  return action("Call " + db::first_word(json_str(read.lead, "full_name")), std::move(detail), "call");
}

// Builds the inside of an SQL IN list: "reminder" and "trial" become 'reminder','trial'. The words
// go into the statement as they are, so they have to be fixed words without a quote mark, as the
// literals passed in this file are. An empty list would leave the brackets of the IN empty.
std::string quoted_list(std::initializer_list<std::string_view> categories) {
  std::string list;
  for (std::string_view category : categories) {
    if (!list.empty()) list += ",";
    list += "'" + std::string(category) + "'";
  }
  return list;
}

// The most used template of the categories on the lead's written channel, as a
// message action; the fallback when the lead has no channel or no template fits.
db::Result<Json> template_suggestion(db::Connection& conn, const Readings& read,
                                     std::initializer_list<std::string_view> categories, std::string label,
                                     const std::string& detail, Json fallback) {
  // Checked before the query, because the template has to be written for a channel this lead can
  // be reached on.
  if (!read.channel) return fallback;
  const std::string sql = fill_slots(kTemplateForChannel, {quoted_list(categories)});
  const std::optional<Json> row = CRM_TRY(db::query_opt(conn, sql, {*read.channel}));
  if (!row) return fallback;
  const auto id = db::whole_number(db::member_or_null(*row, "id"));
  std::string full_detail =
      fill_slots("{} Template \u201c{}\u201d, by {}.", {detail, json_str(*row, "name"), channel_phrase(*read.channel)});
  // The kind is the channel itself, such as "sms", where a call has "call" and desk work has
  // "task".
  return action(std::move(label), std::move(full_detail), *read.channel, id);
}

// The quoted text is put on one line and held to 90 characters, so a long message does not swell
// the brief. The answer is suggested on the channel the family used, not on the one
// lead_written_channel would choose.
Json unread_action(const Json& unread) {
  const std::string detail =
      fill_slots("They wrote {}: \u201c{}\u201d. Answer on {} while it is fresh.",
                 {relative_day_text(json_str(unread, "created_at")), one_line(json_str(unread, "body"), 90),
                  channel_phrase(json_str(unread, "channel"))});
  return action("Answer their message", detail, json_str(unread, "channel"));
}

// Chooses between a call and the payment template by the age of the last call. With no call on
// record, or one 3 or more whole days old, the advice is to call; at 0, 1 or 2 days it is the
// template, with a call as the fallback when no template can be sent.
db::Result<Json> negotiation_action(db::Connection& conn, const Readings& read) {
  const std::string call_at = read.last_call ? json_str(*read.last_call, "started_at") : "";
  if (call_at.empty() || days_since(call_at) > 2)
    return call_action(read, "Call to agree the start date and the first payment: the decision is close.");
  return template_suggestion(conn, read, {"payment"}, "Send the payment details",
                             "You spoke in the last two days: send the payment details while the decision is warm.",
                             call_action(read, "Call to agree the start date and the first payment."));
}

// The rules for an open lead that is not waiting for an answer.
db::Result<Json> open_lead_action(db::Connection& conn, const Readings& read) {
  // The order below decides which advice wins when several rules fit. A lead in trial that has
  // been silent for 10 days gets the trial reminder, because its stage is tested before the
  // silence.
  const std::string key = json_str(read.lead, "stage_key");
  const std::int64_t days = read.score.days_since_contact;
  const std::int64_t streak = read.score.unanswered_streak;
  // Needs both conditions: a new lead that has already been called or written to goes on to the
  // silence and streak rules, and to the plainer first-call advice if neither applies.
  if (key == "new" && read.touches == 0)
    return call_action(read,
                       "Call within five minutes: a lead called in the first five minutes enrols far more often.");
  if (key == "trial")
    return template_suggestion(conn, read, {"reminder", "trial"}, "Send the trial reminder",
                               "A reminder the day before keeps families from missing the trial lesson.",
                               call_action(read, "Call to confirm the trial lesson's day and time."));
  if (key == "negotiation") return negotiation_action(conn, read);
  // Silence comes before unanswered calls, so a lead with 8 days of silence and 3 missed calls
  // gets the follow-up and not the advice to write before calling.
  if (days >= 7) {
    const std::string count = std::to_string(days);
    return template_suggestion(
        conn, read, {"follow_up"}, "Send a follow-up", "No contact for " + count + " days.",
        call_action(read, "No contact for " + count + " days: call before the interest is gone."));
  }
  if (streak >= 2)
    return template_suggestion(
        conn, read, {"follow_up", "other"}, "Write before the next call",
        std::to_string(streak) + " calls in a row went unanswered; a short message first gets the next call picked up.",
        call_action(read, "Try again at the hours they answer."));
  if (key == "new") return call_action(read, "Make the first call and find out the learner's level and goal.");
  if (key == "contacted")
    return call_action(read, "Call to qualify: the level, the goal and the schedule that suits them.");
  if (key == "qualified") return call_action(read, "Call to offer a date for the free trial lesson.");
  return call_action(read, "Call to agree the next step.");
}

// Tries the cases from the most binding to the most general. A wish not to be contacted comes
// first, so that neither an unread message nor a win-back template can lead to a call or a
// message.
db::Result<Json> next_best_action(db::Connection& conn, const Readings& read) {
  const std::string kind = json_str(read.lead, "stage_kind");
  if (json_true(read.lead, "do_not_contact"))
    return action("Leave them be", "They asked not to be contacted. Keep the record; do not call or write.", "task");
  if (kind == "won")
    return action(
        "Confirm the first lesson",
        "Enrolled. Make sure the group, the first lesson and the first payment are confirmed with the family.", "task");
  // Only for open leads: an unread message on a won or lost lead does not change its action.
  if (kind == "open" && read.unread) return unread_action(*read.unread);
  if (kind == "lost")
    return template_suggestion(
        conn, read, {"win_back"}, "Send a win-back message", "A lost lead often returns when a new group opens.",
        action("Leave a note", "Lost. Write down what would bring them back, and try again when a new group opens.",
               "task"));
  // Reached by open leads with nothing unread, and by a lead whose stage kind is none of the three
  // tested above.
  return open_lead_action(conn, read);
}

// A closed lead has nothing left to lose, so its risk is low however long the silence. For open
// leads either signal is enough for "high": 7 days without contact, or 3 unanswered calls even if
// the last contact was yesterday. Days 3 to 6 give "medium".
std::string risk_of(const Readings& read) {
  if (json_str(read.lead, "stage_kind") != "open") return "low";
  if (read.score.days_since_contact >= 7 || read.score.unanswered_streak >= 3) return "high";
  if (read.score.days_since_contact >= 3) return "medium";
  return "low";
}

Json reasons_json(const std::vector<ScoreReason>& reasons) {
  Json rows = Json::array();
  for (const ScoreReason& reason : reasons_by_impact(reasons))
    rows.push_back(db::ObjectBuilder().add("impact", reason.points).add("label", reason.text).done());
  return rows;
}

// Gathers all that the summary, the action and the risk need before any of them is worded, so they
// speak of the same readings. The first read that fails ends the brief with its error.
db::Result<Readings> read_lead(db::Connection& conn, const Json& lead) {
  const std::int64_t lead_id = json_int(lead, "id");
  // The reference member has to be bound when the struct is made; the other fields keep their
  // defaults until they are read below.
  Readings read{lead};
  read.score = CRM_TRY(score_lead(conn, read.lead));
  read.last_call = CRM_TRY(db::query_opt(conn, kLastCall, {lead_id}));
  read.last_message = CRM_TRY(db::query_opt(conn, kLastMessage, {lead_id}));
  read.unread = CRM_TRY(db::query_opt(conn, kNewestUnread, {lead_id}));
  read.touches = CRM_TRY(db::query_i64(conn, kTouches, {lead_id}));
  read.channel = lead_written_channel(read.lead);
  return read;
}

}  // namespace

// Takes the first channel that is open to the lead, in the order app, SMS, e-mail. SMS and e-mail
// each need both an address and a consent: a lead with a phone but no SMS consent, and an e-mail
// with consent, gives "email".
std::optional<std::string> intel::lead_written_channel(const Json& lead) {
  if (json_true(lead, "do_not_contact")) return std::nullopt;
  if (json_true(lead, "app_installed")) return "app";
  if (!json_str(lead, "phone").empty() && json_true(lead, "consent_sms")) return "sms";
  if (!json_str(lead, "email").empty() && json_true(lead, "consent_email")) return "email";
  return std::nullopt;
}

// For callers that have only the id; one that already holds the record calls brief_of_lead and
// saves the read.
db::Result<Json> build_lead_brief(db::Connection& conn, std::int64_t lead_id) {
  return brief_of_lead(conn, CRM_TRY(core::load_lead(conn, lead_id)));
}

// Reads first, then words the parts. The score is worked out anew by read_lead, so it may differ
// from the one stored on the record, and it is not saved here.
db::Result<Json> brief_of_lead(db::Connection& conn, const Json& lead) {
  const std::int64_t lead_id = json_int(lead, "id");
  const Readings read = CRM_TRY(read_lead(conn, lead));
  std::string summary = first_sentence(read.lead) + " " + stage_sentence(read);
  Json next = CRM_TRY(next_best_action(conn, read));
  std::string best_time = CRM_TRY(best_time_to_call(conn, lead_id));
  return db::ObjectBuilder()
      .add("best_time", std::move(best_time))
      .add("lead_id", lead_id)
      .add("next_best_action", std::move(next))
      .add("reasons", reasons_json(read.score.reasons))
      .add("risk", risk_of(read))
      .add("score", read.score.score)
      .add("summary", std::move(summary))
      .add("temperature", read.score.temperature)
      .done();
}

}  // namespace lumoai
