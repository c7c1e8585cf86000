// The desk's insight cards: what needs attention now, over the whole desk and
// the same for every signed-in user. Built afresh on each call; reads only.
#include <algorithm>

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/analyst.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {
namespace {

using db::Json;

// Runs a fixed series of checks over the desk, each of which adds at most one card to a shared
// list or none when there is nothing to say. build_nudges drives them with one common time, sorts
// the cards by urgency of tone and cuts the list to this limit. The two source cards share one
// reading of the source costs, and a failed read in a check ends the whole build with its error.
// There are eight possible cards, so the cut bites just when every check speaks up, and then the
// neutral dear-source card, sorted last, is dropped.
constexpr std::size_t kMostCards = 7;

// Gives both figures in one row: three unread messages from two families are 3 messages and 2
// families.
constexpr std::string_view kUnread =
    "SELECT COUNT(*) AS messages, COUNT(DISTINCT lead_id) AS families FROM messages WHERE direction = 'in' AND seen = "
    "0";
constexpr std::string_view kOverdue = "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1";
// The person with the most overdue tasks. The join leaves out tasks without an assignee, so `held`
// can be lower than the overdue count and there may be no row at all. Grouping by id keeps two
// people of the same name apart.
constexpr std::string_view kOverdueHolder =
    "SELECT u.full_name AS name, COUNT(*) AS held FROM tasks t JOIN users u ON u.id = t.assignee_id WHERE t.done_at IS "
    "NULL AND t.due_at < ?1 GROUP BY u.id ORDER BY held DESC LIMIT 1";
using Cards = std::vector<Json>;

db::Result<void> add_waiting(db::Connection& conn, std::int64_t now, Cards& cards) {
  const std::int64_t target = response_target(conn);
  // How many wait beyond the target, and the one who has waited longest.
  const WaitingNewLeads waiting = CRM_TRY(count_and_oldest_waiting(conn, "", waiting_beyond_target(target, now)));
  const std::int64_t n = waiting.count;
  if (n == 0 || waiting.oldest.is_null()) return {};
  const Json& first = waiting.oldest;
  cards.push_back(
      make_card("waiting", "danger", count_noun(n, "new lead is", "new leads are") + " waiting for a first call",
                json_str(first, "full_name") + " has waited " +
                    format_minutes(minutes_since(json_str(first, "created_at"), now)) + ". The target is " +
                    std::to_string(target) + " minutes: a lead called in the first five minutes enrols far more often.",
                count_noun(n, "lead", "leads"), "Open the call queue", "/calls"));
  return {};
}

db::Result<void> add_unread(db::Connection& conn, Cards& cards) {
  const Json row = CRM_TRY(db::query_one(conn, kUnread));
  const std::int64_t messages = json_int(row, "messages");
  // The card's title counts families, its figure counts messages; the messages decide whether
  // there is a card.
  if (messages <= 0) return {};
  cards.push_back(
      make_card("unread", "warning",
                count_noun(json_int(row, "families"), "family is", "families are") + " waiting for an answer",
                count_noun(messages, "message", "messages") +
                    " from families nobody has read yet. An answer within the hour keeps the "
                    "conversation alive.",
                std::to_string(messages), "Open the inbox", "/inbox"));
  return {};
}

db::Result<void> add_overdue(db::Connection& conn, std::int64_t now, Cards& cards) {
  // One formatted time serves both queries, so the holder's share is counted against the same
  // deadline as the total.
  const std::string at = db::format_instant(now);
  const std::int64_t overdue = CRM_TRY(db::query_i64(conn, kOverdue, {at}));
  if (overdue < 1) return {};
  const Json holder = CRM_TRY(db::query_json(conn, kOverdueHolder, {at}));
  std::string detail = "A promised call that is not made is the quickest way to lose a family.";
  // Without a holder the general sentence stands alone; with one, "3 of them are ..." is put in
  // front of it.
  if (!holder.empty())
    detail = std::to_string(json_int(holder[0], "held")) + " of them are " +
             db::first_word(json_str(holder[0], "name")) + "'s. " + detail;
  // Four overdue follow-ups give a warning, five turn the card to danger and move it up in the
  // sort.
  cards.push_back(make_card("overdue", overdue >= 5 ? "danger" : "warning",
                            count_noun(overdue, "follow-up is", "follow-ups are") + " overdue", detail,
                            std::to_string(overdue), "Open follow-ups", "/tasks"));
  return {};
}

db::Result<void> add_hot_silent(db::Connection& conn, std::int64_t now, Cards& cards) {
  // The count and the hottest one: the quiet leads themselves may be thousands.
  const std::int64_t n = CRM_TRY(count_silent_hot_leads(conn, "", now));
  if (n == 0) return {};
  const Json leads = CRM_TRY(silent_hot_leads(conn, "", now, 1));
  // Guards the leads[0] below, since the count and the lead come from separate queries.
  if (leads.empty()) return {};
  cards.push_back(make_card("hot-silent", "warning", count_noun(n, "hot lead has", "hot leads have") + " gone quiet",
                            "No contact for three days or more, starting with " + json_str(leads[0], "full_name") +
                                " (score " + std::to_string(json_int(leads[0], "score")) +
                                "). Hot leads cool within a week.",
                            count_noun(n, "lead", "leads"), "Open leads", "/leads"));
  return {};
}

void add_best_source(const std::vector<SourceCost>& sources, Cards& cards) {
  // Points into `sources`, so the vector must stay alive and unchanged while the card is made.
  const SourceCost* best = best_source(sources);
  if (!best) return;
  cards.push_back(make_card("best-source", "success", best->name + " brings the families who enrol",
                            std::to_string(best->enrolled) + " of its " + std::to_string(best->leads) +
                                " leads in the last 90 days enrolled (" + std::to_string(best->conversion) +
                                "%), the best of any source.",
                            std::to_string(best->conversion) + "%", "Open sources", "/reports/sources"));
}

void add_dear_source(const std::vector<SourceCost>& sources, Cards& cards) {
  const SourceCost* dearest = nullptr;
  // Sources without a cost per enrolment are passed over. On a tie the later one is taken, because
  // of >=.
  for (const SourceCost& source : sources)
    if (source.cost_per_enrolment && (!dearest || *source.cost_per_enrolment >= *dearest->cost_per_enrolment))
      dearest = &source;
  const auto cheapest = cheapest_cost(sources);
  // Needs a real difference: with a single paid source, or several at the same cost, dearest
  // equals cheapest and no card is made.
  if (!dearest || !cheapest || *dearest->cost_per_enrolment <= *cheapest) return;
  const std::string cost = db::format_som(*dearest->cost_per_enrolment);
  cards.push_back(make_card("dear-source", "neutral", dearest->name + " costs the most for each enrolment",
                            cost + " for each family enrolled over 90 days (" +
                                count_noun(dearest->enrolled, "enrolment", "enrolments") + " from " +
                                count_noun(dearest->leads, "lead", "leads") +
                                "). Compare it with the other paid sources before the next budget.",
                            cost, "Open sources", "/reports/sources"));
}

db::Result<void> add_forecast(db::Connection& conn, Cards& cards) {
  const MonthForecast forecast = CRM_TRY(forecast_month(conn));
  if (forecast.goal <= 0) return {};
  // Rounded before it is added, so the two numbers in the text sum to the projected total shown
  // beside them.
  const std::int64_t more = db::round_whole(forecast.expected);
  const std::int64_t projected = forecast.enrolled + more;
  const bool short_of_goal = projected < forecast.goal;
  // Compares with 80% of the goal in whole numbers. For a goal of 20, a projection of 15 gives 150
  // < 160 and a warning, 16 gives primary, and 20 or more success.
  const std::string tone = !short_of_goal ? "success" : projected * 10 < forecast.goal * 8 ? "warning" : "primary";
  const std::string title = short_of_goal ? "Heading for " + std::to_string(projected) + " of " +
                                                std::to_string(forecast.goal) + " enrolments this month"
                                          : "On course for " + std::to_string(projected) + " enrolments this month";
  cards.push_back(make_card(
      "forecast", tone, title,
      std::to_string(forecast.enrolled) + " enrolled so far and about " + std::to_string(more) +
          " more expected from the open pipeline, against the team's goal of " + std::to_string(forecast.goal) + ".",
      std::to_string(projected) + "/" + std::to_string(forecast.goal), "Open the forecast", "/reports/forecast"));
  return {};
}

db::Result<void> add_best_hour(db::Connection& conn, Cards& cards) {
  const auto best = CRM_TRY(intel::desk_best_window(conn));
  // No best window is not an error; the card is simply left out.
  if (!best) return {};
  cards.push_back(make_card("best-hour", "primary", "Families answer best at " + hour_window(best->hour),
                            std::to_string(best->rate) + "% of calls are answered then, against " +
                                std::to_string(best->day_rate) + "% across the day.",
                            std::to_string(best->rate) + "%", "Open activity", "/reports/activity"));
  return {};
}

}  // namespace

// Lower ranks come first. Neutral, a missing tone and any unknown one share rank 4, so a new tone
// sorts last until it is given a rank here.
int tone_rank(const Json& card) {
  const Json& tone = db::member_or_null(card, "tone");
  if (tone == Json("danger")) return 0;
  if (tone == Json("warning")) return 1;
  if (tone == Json("success")) return 2;
  if (tone == Json("primary")) return 3;
  return 4;
}

// Cards of equal tone keep the order in which build_nudges added them, so a waiting card precedes
// an overdue one when both are danger.
void sort_cards_by_tone(std::vector<Json>& cards) {
  std::stable_sort(cards.begin(), cards.end(),
                   [](const Json& a, const Json& b) { return tone_rank(a) < tone_rank(b); });
}

const SourceCost* best_source(const std::vector<SourceCost>& sources) {
  const SourceCost* best = nullptr;
  // Five leads and one enrolment are the least that counts, so a source with one lead and one
  // enrolment cannot win at 100%. Equal conversions go to the later source. Null when none
  // qualifies.
  for (const SourceCost& source : sources)
    if (source.leads >= 5 && source.enrolled >= 1 && (!best || source.conversion >= best->conversion)) best = &source;
  return best;
}

// None when no source has a cost per enrolment, which add_dear_source takes as a reason to stay
// silent.
std::optional<std::int64_t> cheapest_cost(const std::vector<SourceCost>& sources) {
  std::optional<std::int64_t> cheapest;
  for (const SourceCost& source : sources)
    if (source.cost_per_enrolment && (!cheapest || *source.cost_per_enrolment < *cheapest))
      cheapest = source.cost_per_enrolment;
  return cheapest;
}

// The order of the calls is also the order within a tone, so moving one changes what the user sees
// first.
db::Result<Json> build_nudges(db::Connection& conn) {
  const std::int64_t now = db::now_seconds();
  Cards cards;
  CRM_TRY(add_waiting(conn, now, cards));
  CRM_TRY(add_unread(conn, cards));
  CRM_TRY(add_overdue(conn, now, cards));
  CRM_TRY(add_hot_silent(conn, now, cards));
  const std::vector<SourceCost> sources = CRM_TRY(source_costs(conn));
  add_best_source(sources, cards);
  add_dear_source(sources, cards);
  CRM_TRY(add_forecast(conn, cards));
  CRM_TRY(add_best_hour(conn, cards));
  // Must come before the cut; otherwise the last card added would be dropped whatever its urgency.
  sort_cards_by_tone(cards);
  if (cards.size() > kMostCards) cards.resize(kMostCards);
  return Json(std::move(cards));
}

}  // namespace lumoai
