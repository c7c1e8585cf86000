// In the sample workspace the families answer: what a family says is chosen from
// the message it answers (its template's purpose, else the words in it).
#include <array>
#include <span>

#include "flow/flow.hpp"
#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

// Used when there is no answered message, either because no id was given or because the id matches
// no row. Lines may be added to or removed from these arrays freely, since the draw uses the
// array's size, but none may become empty.
constexpr std::array REPLY_FIRST_CONTACT = {
    "Hello, are there places left in the evening group?",
    "Good afternoon. Can we come and see the centre tomorrow?",
    "Hello. Until what time are you open today?",
};
constexpr std::array REPLY_TRIAL = {
    "Yes, Saturday at 11:00 works for us.",
    "Thank you. Could we come on Sunday instead?",
    "We will be there. Is there anything to bring?",
    "Good. How long does the trial lesson take?",
};
constexpr std::array REPLY_PAYMENT = {
    "Is there a discount for two children?",
    "Can we pay in two parts this month?",
    "Thank you, I will pay tomorrow morning.",
    "Does the price include the books?",
};
constexpr std::array REPLY_WIN_BACK = {
    "We are still thinking about it. Which groups do you have now?",
    "Maybe from next month. What is the timetable?",
    "Thank you for writing. Is the trial lesson still free?",
};
constexpr std::array REPLY_WELCOME = {
    "Thank you. When does the next group start?",
    "Hello, which days are the lessons?",
    "Thanks. How much is it a month?",
    "Good afternoon. Is there a group in the evening?",
};
constexpr std::array REPLY_GENERAL = {
    "Thank you, we will talk it over tonight and write back.",
    "Good, thank you.",
    "Could you call me after 18:00?",
    "What time do the lessons finish?",
    "Thank you, that suits us.",
};

// The words in these lists must be lower case, because group_for lowers the body before searching
// it. They match inside longer words too: "trial" also finds "trials".
constexpr std::array TRIAL_WORDS = {"trial"};
constexpr std::array PAYMENT_WORDS = {"price", "so'm", "discount", "payment", "fee"};
constexpr std::array WIN_BACK_WORDS = {"miss you", "come back"};
constexpr std::array WELCOME_WORDS = {"welcome", "thank you for"};

using Texts = std::span<const char* const>;

// An exact, case-sensitive search that stops at the first word found; the caller has to pass a
// body already in lower case.
bool mentions(const std::string& body, std::span<const char* const> words) {
  for (const char* word : words)
    if (body.find(word) != std::string::npos) return true;
  return false;
}

// The group of texts a family picks its answer from; the template's purpose wins
// over the words of later groups.
Texts reply_group(const std::optional<std::string>& category, const std::string& body) {
  // False for every name when the message has no category, which leaves the choice to the words
  // alone.
  const auto is = [&](std::string_view name) { return category && *category == name; };
  // The order of these tests decides ties. Each line checks purpose and words together, so a
  // "welcome" template whose body mentions a trial is answered from REPLY_TRIAL, and one that
  // mentions a price from REPLY_PAYMENT.
  if (is("trial") || is("reminder") || mentions(body, TRIAL_WORDS)) return REPLY_TRIAL;
  if (is("promo") || is("payment") || mentions(body, PAYMENT_WORDS)) return REPLY_PAYMENT;
  if (is("win_back") || mentions(body, WIN_BACK_WORDS)) return REPLY_WIN_BACK;
  if (is("welcome") || mentions(body, WELCOME_WORDS)) return REPLY_WELCOME;
  return REPLY_GENERAL;
}

// The span returned points into the constant arrays above, so it outlives the call. Without a
// template id the category lookup is skipped. The category is compared as stored; only the body is
// lowered.
db::Result<Texts> group_for(db::Connection& conn, const std::optional<Json>& answered) {
  if (!answered) return Texts(REPLY_FIRST_CONTACT);
  std::optional<std::string> category;
  if (const auto template_id = db::whole_number((*answered)["template_id"]))
    category = CRM_TRY(db::query_text(conn, "SELECT category FROM templates WHERE id = ?1", {*template_id}));
  return reply_group(category, db::lower_case(db::json_text((*answered)["body"])));
}

// Whatever is neither email nor app is answered by SMS, so the stored channel is one of these
// three.
std::string reply_channel(std::string channel) {
  return channel == "email" || channel == "app" ? channel : std::string("sms");
}

// Whom the reply is announced to: the owner and the sender of the answered
// message, each once; nobody in particular when neither is known.
std::vector<std::optional<std::int64_t>> told_users(const Json& lead, const std::optional<Json>& answered,
                                                    OnDemand on_demand) {
  std::vector<std::optional<std::int64_t>> users;
  if (on_demand == OnDemand::no) {
    if (const auto owner = db::whole_number(lead["owner_id"])) users.emplace_back(*owner);
    const auto sender = answered ? db::whole_number((*answered)["user_id"]) : std::nullopt;
    // The emptiness test must come first, as front() needs an element. Owner 4 and sender 4 give
    // one entry; owner 4 and sender 7 give two.
    if (sender && (users.empty() || users.front() != sender)) users.emplace_back(*sender);
  }
  // An on-demand reply skips both lookups and also ends here, so the list is never empty and
  // receive_reply emits at least one event.
  if (users.empty()) users.emplace_back(std::nullopt);
  return users;
}

}  // namespace

// Returns the announcement's title, or no value when the lead does not exist, in which case
// nothing is written. It begins no transaction itself, so the caller must hold one if the message,
// timeline, lead and event writes are to stand or fall together.
db::Result<std::optional<std::string>> receive_reply(db::Connection& conn, std::int64_t lead_id, std::string channel,
                                                     std::optional<std::int64_t> answered_id, OnDemand on_demand) {
  const auto lead = CRM_TRY(db::query_opt(conn, "SELECT id, full_name, owner_id FROM leads WHERE id = ?1", {lead_id}));
  if (!lead) return std::optional<std::string>{};
  // Mapped before anything uses it, so the subject test, the row, the timeline and the events all
  // see the same channel.
  channel = reply_channel(std::move(channel));
  std::optional<Json> answered;
  if (answered_id) {
    answered = CRM_TRY(
        db::query_opt(conn, "SELECT id, user_id, subject, body, template_id, campaign_id FROM messages WHERE id = ?1",
                      {*answered_id}));
  }
  const Texts group = CRM_TRY(group_for(conn, answered));
  // The upper bound is the last index: a group of four texts draws from 0 to 3.
  const std::string text =
      group[static_cast<std::size_t>(draw_between(0, static_cast<std::int64_t>(group.size()) - 1))];
  // `answered` is tested before it is read. An answered message without a subject gives a null
  // subject, not a bare "Re: ".
  const bool re_subject = channel == "email" && answered && (*answered)["subject"].is_string();
  const std::string now = db::now_iso();
  const std::string full_name = db::json_text((*lead)["full_name"]);
  // The answered message's campaign_id is copied so that the reply stays tied to its campaign. The
  // row starts unseen, with creation and delivery at the same moment.
  const std::int64_t message_id = CRM_TRY(db::insert_row(
      conn, "messages",
      Json{{"lead_id", lead_id},
           {"channel", channel},
           {"direction", "in"},
           {"subject", re_subject ? Json("Re: " + (*answered)["subject"].get<std::string>()) : Json(nullptr)},
           {"body", text},
           {"status", "received"},
           {"campaign_id", answered ? (*answered)["campaign_id"] : Json(nullptr)},
           {"seen", false},
           {"created_at", now},
           {"delivered_at", now}}));
  CRM_TRY(db::log_activity_now(conn, lead_id, std::nullopt, channel, "in", db::first_word(full_name) + " replied", text,
                               Json{{"message_id", message_id}}));
  CRM_TRY(
      db::execute_sql(conn, "UPDATE leads SET last_contact_at = ?1, updated_at = ?1 WHERE id = ?2", {now, lead_id}));
  // For "Anna Lee" the timeline says "Anna replied", while the events and the returned title use
  // the full name.
  const std::string title = full_name + " replied";
  for (const auto& user : told_users(*lead, answered, on_demand)) {
    CRM_TRY(db::emit_event(conn, "message.received", title, text, lead_id, user, db::Notify::yes,
                           Json{{"message_id", message_id}, {"channel", channel}}));
  }
  // Comes after every write, so a reply that failed on the way is not announced.
  core::announce_lead_event(conn, core::LeadTouched{lead_id});
  return std::optional<std::string>(title);
}

}  // namespace flow
