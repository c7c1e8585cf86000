// The lead score: 45 plus the points of fixed rules over the lead, its calls
// and its messages, held to 1..99, with three fixed results that the rules do
// not reach. Every rule that fires leaves a reason the desk can read.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/core.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "lumoai/daily_pass.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;
namespace {

using db::Json;

// Used in three places: the start of the sum, the lower edge of "warm", and the zero from which
// fixed_score counts its one reason. Changing it moves all three.
constexpr std::int64_t kBase = 45;
constexpr std::int64_t kWeekSeconds = 7 * 86400;

const std::string kLastContact = intel::newest_contact_sql("?1");
// Counts "no_answer" and "busy" calls that started after the latest answered one. An answered call
// therefore sets the streak back to 0, while a call with an outcome in neither list neither adds
// to it nor ends it.
const std::string kUnansweredStreak =
    "SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND outcome IN ('no_answer','busy') AND started_at > "
    "COALESCE((SELECT MAX(started_at) FROM calls WHERE lead_id = ?1 AND " +
    any_of("outcome", ANSWERED_OUTCOMES) + "), '')";
constexpr std::string_view kRepliedSince =
    "SELECT COUNT(*) FROM messages WHERE lead_id = ?1 AND direction = 'in' AND created_at >= ?2";
const std::string kWentWell =
    "SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND " + any_of("outcome", WENT_WELL_OUTCOMES);
const std::string kAnswered =
    "SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND " + any_of("outcome", ANSWERED_OUTCOMES);
// The last condition leaves the row alone when both values are already stored, so scoring an
// unchanged lead again writes nothing.
constexpr std::string_view kSaveScore =
    "UPDATE leads SET score = ?1, temperature = ?2 WHERE id = ?3 AND (score <> ?1 OR temperature <> ?2)";

struct Context {
  std::int64_t days_since_contact = 0;
  std::int64_t unanswered_streak = 0;
  // Tells a real last contact from the creation date that stands in for it; without this a lead
  // created today would earn the points for recent contact.
  bool contacted = false;
};

// The single reason carries the whole distance from the base, so that the base plus the reasons
// still gives the score: 5 is shown as -40, 8 as -37 and 100 as +55. The days and the streak are
// filled in too, because the brief reads them for every lead.
LeadScore fixed_score(const Context& context, std::int64_t score, std::string temperature, std::string reason) {
  LeadScore result;
  result.reasons.push_back({std::move(reason), score - kBase});
  result.temperature = std::move(temperature);
  result.score = score;
  result.days_since_contact = context.days_since_contact;
  result.unanswered_streak = context.unanswered_streak;
  return result;
}

std::string lost_reason_text(const Json& lead) {
  const std::string reason = core::lost_reason_key(json_str(lead, "lost_reason"));
  return reason.empty() ? "Lost" : "Lost: " + lowercase_first(reason);
}

// The wish not to be contacted is tested before the stage, so an enrolled lead with that mark
// scores 5 and not 100. None means that the rules have to decide.
std::optional<LeadScore> fixed_case(const Json& lead, const Context& context) {
  if (json_true(lead, "do_not_contact")) return fixed_score(context, 5, "cold", "Asked not to be contacted");
  const std::string kind = json_str(lead, "stage_kind");
  if (kind == "lost") return fixed_score(context, 8, "cold", lost_reason_text(lead));
  if (kind == "won") return fixed_score(context, 100, "hot", "Enrolled");
  return std::nullopt;
}

// Lowers the case once here, so that tag_rules can compare plainly. Entries that are not text are
// skipped, and a member that is not an array counts as no tags.
std::vector<std::string> text_tags(const Json& lead) {
  std::vector<std::string> tags;
  const Json& all = db::member_or_null(lead, "tags");
  if (!all.is_array()) return tags;
  for (const Json& tag : all)
    if (tag.is_string()) tags.push_back(db::lower_case(tag.get<std::string>()));
  return tags;
}

// The keys differ from one another, so at most one reason is added; a stage that is not in the
// table, such as "new", adds none.
void stage_rule(const Json& lead, std::vector<ScoreReason>& reasons) {
  struct StagePoints {
    std::string_view key;
    std::int64_t points;
  };
  static constexpr StagePoints kStages[] = {{"trial", 20}, {"negotiation", 28}, {"contacted", 5}, {"qualified", 10}};
  const std::string key = json_str(lead, "stage_key");
  for (const StagePoints& stage : kStages)
    if (stage.key == key) reasons.push_back({"Reached the " + json_str(lead, "stage_name") + " stage", stage.points});
}

// What the family has done on calls and in messages, as the rules weigh it.
struct Replies {
  bool wrote_this_week = false;
  bool went_well = false;
  bool answered = false;
};

// Three counts turned into yes or no: ten answered calls weigh the same as one.
db::Result<Replies> read_replies(db::Connection& conn, std::int64_t id) {
  Replies replies;
  // The bound is written in the same text form as created_at, which lets the query compare the two
  // as texts.
  const std::string week_ago = db::format_instant(db::now_seconds() - kWeekSeconds);
  replies.wrote_this_week = CRM_TRY(db::query_i64(conn, kRepliedSince, {id, week_ago})) > 0;
  replies.went_well = CRM_TRY(db::query_i64(conn, kWentWell, {id})) > 0;
  // Only asked when no call went well: the rules give one or the other.
  if (!replies.went_well) replies.answered = CRM_TRY(db::query_i64(conn, kAnswered, {id})) > 0;
  return replies;
}

void call_and_message_rules(const Replies& replies, std::vector<ScoreReason>& reasons) {
  if (replies.wrote_this_week) reasons.push_back({"Replied within the last week", 15});
  if (replies.went_well) {
    reasons.push_back({"Sounded interested on a call", 10});
  } else if (replies.answered) {
    reasons.push_back({"Answered a call", 8});
  }
}

// Key and name are searched together, with a space between them so that no match can form across
// the join. Parts of words count, so "walk-in" matches "walk". A source that fits both tests gets
// the referral points only.
void source_rule(const Json& lead, std::vector<ScoreReason>& reasons) {
  const std::string source = db::lower_case(json_str(lead, "source_key") + " " + json_str(lead, "source_name"));
  if (source.find("referral") != std::string::npos || source.find("friend") != std::string::npos) {
    reasons.push_back({"Came by referral", 8});
  } else if (source.find("walk") != std::string::npos) {
    reasons.push_back({"Walked in to the centre", 6});
  }
}

// The days count from the creation when there was no contact, so an untouched lead 10 days old
// loses 12 points, but a fresh one gains nothing. The two silence steps exclude each other: 14
// days cost 22 points, not 34. The streak is judged separately and can add its -10 to either.
void contact_rules(const Context& context, std::vector<ScoreReason>& reasons) {
  if (context.contacted && context.days_since_contact < 3) reasons.push_back({"In touch within the last two days", 6});
  const std::string silence = "No contact for " + std::to_string(context.days_since_contact) + " days";
  if (context.days_since_contact >= 14) {
    reasons.push_back({silence, -22});
  } else if (context.days_since_contact >= 7) {
    reasons.push_back({silence, -12});
  }
  if (context.unanswered_streak >= 3)
    reasons.push_back({std::to_string(context.unanswered_streak) + " calls in a row went unanswered", -10});
}

// "price" may stand anywhere in a tag, so "price-sensitive" counts, while "vip" and "sibling" have
// to be the whole tag. Each rule fires once, however many tags match it.
void tag_rules(const Json& lead, std::vector<ScoreReason>& reasons) {
  const std::vector<std::string> tags = text_tags(lead);
  const bool price = std::any_of(tags.begin(), tags.end(),
                                 [](const std::string& tag) { return tag.find("price") != std::string::npos; });
  const bool known_family =
      std::any_of(tags.begin(), tags.end(), [](const std::string& tag) { return tag == "vip" || tag == "sibling"; });
  if (price) reasons.push_back({"Sensitive to the price", -4});
  if (known_family) reasons.push_back({"A family the centre knows (VIP or sibling)", 5});
}

// A lead with no reasons at all stands at exactly 45 and is warm; one point less makes it cold.
std::string temperature_of(std::int64_t raw) {
  if (raw >= 88) return "hot";
  if (raw >= kBase) return "warm";
  return "cold";
}

db::Result<Context> scoring_context(db::Connection& conn, const Json& lead, std::int64_t id) {
  Context context;
  const std::optional<std::string> contact = CRM_TRY(last_contact(conn, lead));
  context.contacted = contact.has_value();
  // Falls back to the creation date, so that a lead nobody has reached grows older in the score as
  // well.
  context.days_since_contact = days_since(contact ? *contact : json_str(lead, "created_at"));
  context.unanswered_streak = CRM_TRY(db::query_i64(conn, kUnansweredStreak, {id}));
  return context;
}

// Applies the rules in a fixed order, which is the order of the reasons, and adds up their points.
// Trial stage (+20), a reply this week (+15), the app (+6) and contact today (+6) give 45 + 47 =
// 92, "hot". A referral (+8) would bring that to 100, which is held to 99, so that 100 stays with
// enrolled leads.
LeadScore rule_score(const Json& lead, const Context& context, const Replies& replies) {
  std::vector<ScoreReason> reasons;
  stage_rule(lead, reasons);
  call_and_message_rules(replies, reasons);
  if (json_true(lead, "app_installed")) reasons.push_back({"Has the Corvantis app", 6});
  source_rule(lead, reasons);
  contact_rules(context, reasons);
  if (json_int(lead, "value") >= 800000) reasons.push_back({"Asking about a higher-fee course", 4});
  tag_rules(lead, reasons);

  std::int64_t raw = kBase;
  for (const ScoreReason& reason : reasons) raw += reason.points;
  LeadScore result;
  result.reasons = std::move(reasons);
  result.temperature = temperature_of(raw);
  result.score = std::clamp<std::int64_t>(raw, 1, 99);
  result.days_since_contact = context.days_since_contact;
  result.unanswered_streak = context.unanswered_streak;
  return result;
}

}  // namespace

// MAX passes over NULL, so a lead with only messages or only answered calls still gets its one
// instant, and a lead with neither gets a single NULL row. Unanswered calls are left out: trying
// to reach someone is not contact.
std::string intel::newest_contact_sql(std::string_view lead_id) {
  const std::string id(lead_id);
  return "SELECT MAX(x) FROM (SELECT MAX(created_at) AS x FROM messages WHERE lead_id = " + id +
         " UNION ALL SELECT MAX(started_at) FROM calls WHERE lead_id = " + id + " AND " +
         any_of("outcome", ANSWERED_OUTCOMES) + ")";
}

std::optional<std::string> intel::later_contact(std::optional<std::string> found, std::optional<std::string> stored) {
  if (!found) return stored;
  if (!stored) return found;
  // Both are present here, and the greater text is the later instant because the texts share one
  // fixed-length UTC form.
  return std::max(std::move(found), std::move(stored));
}

db::Result<std::optional<std::string>> intel::last_contact(db::Connection& conn, const Json& lead) {
  std::optional<std::string> found = CRM_TRY(db::query_text(conn, kLastContact, {json_int(lead, "id")}));
  const Json& stored_member = db::member_or_null(lead, "last_contact_at");
  std::optional<std::string> stored;
  if (stored_member.is_string()) stored = stored_member.get<std::string>();
  return later_contact(std::move(found), std::move(stored));
}

// The context is read before the fixed cases because their results carry its days and streak. The
// reply counts are read only after them, so a won, lost or do-not-contact lead is spared those
// queries.
db::Result<LeadScore> intel::score_lead(db::Connection& conn, const Json& lead) {
  const std::int64_t id = json_int(lead, "id");
  const Context context = CRM_TRY(scoring_context(conn, lead, id));
  if (auto fixed = fixed_case(lead, context)) return std::move(*fixed);
  return rule_score(lead, context, CRM_TRY(read_replies(conn, id)));
}

LeadScore intel::score_unreached_lead(const Json& lead) {
  // Without calls or messages the last contact is the stored one, if any.
  const Json& stored = db::member_or_null(lead, "last_contact_at");
  Context context;
  context.contacted = stored.is_string();
  context.days_since_contact = days_since(context.contacted ? stored.get<std::string>() : json_str(lead, "created_at"));
  if (auto fixed = fixed_case(lead, context)) return std::move(*fixed);
  // Replies with all its marks false stands for a lead that has neither called nor written, so
  // those rules add nothing.
  return rule_score(lead, context, Replies{});
}

std::vector<ScoreReason> intel::reasons_by_impact(std::vector<ScoreReason> reasons) {
  // Sizes are compared without their sign, so -10 and +10 rank as equals; the stable sort then
  // leaves them in the order the rules fired.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const ScoreReason& a, const ScoreReason& b) { return std::abs(a.points) < std::abs(b.points); });
  return reasons;
}

// For a caller that already holds the record. The score is worked out from that record, so changes
// made to the lead after it was loaded are not seen.
db::Result<void> store_lead_score(db::Connection& conn, const Json& lead) {
  const LeadScore scored = CRM_TRY(score_lead(conn, lead));
  CRM_TRY(db::execute_sql(conn, kSaveScore, {scored.score, scored.temperature, json_int(lead, "id")}));
  return {};
}

// Loads the record anew before scoring, for callers that have only the id.
db::Result<void> save_lead_score(db::Connection& conn, std::int64_t lead_id) {
  return store_lead_score(conn, CRM_TRY(core::load_lead(conn, lead_id)));
}

// Hands over just the two values to be stored with the new lead; the reasons are dropped, since
// the brief works them out again when asked.
core::NewLeadScore score_new_lead(const Json& lead) {
  LeadScore scored = score_unreached_lead(lead);
  return core::NewLeadScore{scored.score, std::move(scored.temperature)};
}

}  // namespace lumoai
