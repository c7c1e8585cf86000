// The overview's breakdowns: the funnel with the days spent in each stage, the
// sources with their cost and return, the courses, the team's leaderboard, the
// lost reasons, the best hours to call and the forecast.
#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_set>

#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "insight/reports.hpp"

namespace insight {
namespace {

using db::Json;

// A switched-off source or course is listed while its leads are in the
// period, and nothing bounds how many there are: their names are given cut
// as the catalog gives them, so that thousands stay within one answer.
constexpr std::size_t kSwitchedOffNameChars = 100;
// A switched-on name is read whole and any other goes through the cut. This string has to stay
// above kSources and kCourses, because strings at namespace scope in one file are built in the
// order they are written.
const std::string kShownName =
    "CASE WHEN active = 1 THEN name ELSE " + db::cut_expression("name", kSwitchedOffNameChars) + " END AS name";
// The order by id matters beyond the query: sort_by_leads is stable, so sources with equal figures
// stay in id order in the reply.
const std::string kSources = "SELECT id, " + kShownName + ", kind, monthly_cost, active FROM sources ORDER BY id";
const std::string kCourses = "SELECT id, " + kShownName + ", active FROM courses ORDER BY id";
// Owners who are not active agents may still have a tally, but without a row here they get no
// place on the leaderboard.
constexpr std::string_view kAgents = "SELECT id, full_name FROM users WHERE role = 'agent' AND active = 1 ORDER BY id";

constexpr double kMinutesPerDay = 1440;

// Takes instants in seconds and drops the unfinished minute: 119 seconds give 1. The division
// truncates toward zero, so a gap of -59 seconds gives 0 and larger negative gaps stay negative.
std::int64_t whole_minutes(std::int64_t from, std::int64_t to) { return (to - from) / 60; }

// Compares the kind's text because StageKind has no member for lost stages.
bool is_lost(const OverviewModel& model, std::uint32_t stage) { return model.stages[stage].kind == "lost"; }

// How far a journey got: a won step above every position, an open step at its
// position, anything else below every position.
struct Reach {
  bool won = false;
  std::optional<std::int64_t> position;

  // Without a won step or an open one there is no position, and the answer is false for every
  // wanted value.
  bool at_least(std::int64_t wanted) const { return won || (position && *position >= wanted); }
};

// Takes the highest open position of the whole journey, not the last one, so a lead moved back
// keeps what it reached: open positions 1, 4, 2 give 4.
Reach reach_of(const OverviewModel& model, const OverviewLead& lead) {
  Reach reach;
  for (const JourneyStep& step : lead.journey) {
    const OverviewStage& stage = model.stages[step.stage];
    if (stage.kind_class == StageKind::won) reach.won = true;
    if (stage.kind_class == StageKind::open && (!reach.position || stage.position > *reach.position))
      reach.position = stage.position;
  }
  return reach;
}

// Everything the funnel needs of one stage.
struct StageFigures {
  // count and value cover the admitted leads now in the stage, whenever they were created; reached
  // covers only those created in the current period.
  std::int64_t count = 0, value = 0, reached = 0;
  // stays holds visits that ended with a move to another step. arrivals holds, for leads now in a
  // stage that is not open, the time from creation to their last step.
  Stays stays, arrivals;
  // Days so far of the leads still sitting in an open stage; average_days turns to them only when
  // no stay has ended.
  std::vector<double> ages;
};

// Every step but the last is a finished stay, dated by the step that ended it. Steps 129600
// seconds apart are 2160 minutes, or 1.5 days. The last step has no end yet, so it becomes an age
// or an arrival instead.
void add_stays(const OverviewModel& model, const OverviewLead& lead, std::vector<StageFigures>& figures) {
  const auto& journey = lead.journey;
  for (std::size_t i = 0; i + 1 < journey.size(); ++i)
    figures[journey[i].stage].stays.emplace_back(
        journey[i + 1].at, static_cast<double>(whole_minutes(journey[i].at, journey[i + 1].at)) / kMinutesPerDay);
  // Relies on the rule that a journey is never empty.
  const JourneyStep& last = journey.back();
  if (model.is_kind(last.stage, StageKind::open)) {
    // A last step dated after the request's instant counts as zero days instead of pulling the
    // average down.
    const std::int64_t minutes = std::max<std::int64_t>(0, whole_minutes(last.at, model.period.now));
    figures[last.stage].ages.push_back(static_cast<double>(minutes) / kMinutesPerDay);
  } else {
    // Measured from the lead's creation, not from the previous step: for a closed stage the figure
    // is how long leads took to get there.
    const std::int64_t minutes = std::max<std::int64_t>(0, whole_minutes(lead.created_at, last.at));
    figures[last.stage].arrivals.emplace_back(last.at, static_cast<double>(minutes) / kMinutesPerDay);
  }
}

// The values must not be empty, since the sum is divided by their number; each caller checks that
// first.
double mean_tenth(const std::vector<double>& values) {
  double total = 0;
  for (const double v : values) total += v;
  return round_tenth(total / static_cast<double>(values.size()));
}

// The window starts with the previous period, so the average rests on up to two periods of moves.
// An open stage uses its ended stays, recent ones first and then those of any date, and falls back
// to the ages of leads still in it. Other stages use arrivals only. With nothing to average the
// result is 0.
double average_days(const OverviewModel& model, std::size_t index, const StageFigures& f) {
  const std::int64_t since = model.period.prev_since;
  if (model.stages[index].kind_class != StageKind::open) return average_stay_days(f.arrivals, since).value_or(0);
  if (const auto stays = average_stay_days(f.stays, since)) return *stays;
  return f.ages.empty() ? 0 : mean_tenth(f.ages);
}

// `visited` is the caller's, one entry per stage, so that a year's hundred
// thousand new leads do not each allocate their own.
void count_reached(const OverviewModel& model, const OverviewLead& lead, std::vector<StageFigures>& figures,
                   std::vector<bool>& visited) {
  const Reach reach = reach_of(model, lead);
  // Clears what the previous lead left in the shared buffer; without this its stages would count
  // for this lead too.
  visited.assign(model.stages.size(), false);
  for (const JourneyStep& step : lead.journey) visited[step.stage] = true;
  // Starts at 1 because build_funnel gives the first stage the whole cohort.
  for (std::size_t i = 1; i < model.stages.size(); ++i) {
    const bool open = model.stages[i].kind_class == StageKind::open;
    // An open stage counts as reached even when the lead skipped it: a lead whose furthest open
    // position is 3 counts for open stages at 1 and 2, and a won lead for every open stage. Won,
    // lost and other stages count only when the journey really has a step there.
    if (open ? reach.at_least(model.stages[i].position) : visited[i]) ++figures[i].reached;
  }
}

struct Tally {
  std::int64_t leads = 0, enrolled = 0, revenue = 0;
};

// The tallies of one pass over every lead.
struct Tallies {
  std::unordered_map<std::int64_t, Tally> owners, sources, courses;
  Tally no_source, no_course;
  std::map<std::string, std::int64_t> reasons;  // ordered by text, for the listing's ties
};

// The first win dates the enrolment, so a lead that leaves a won stage and comes back is not
// enrolled a second time.
const JourneyStep* first_won_step(const OverviewModel& model, const OverviewLead& lead) {
  for (const JourneyStep& step : lead.journey)
    if (model.is_kind(step.stage, StageKind::won)) return &step;
  return nullptr;
}

// The two flags are independent: a lead created earlier but won in this period adds an enrolment
// and no lead. Enrolments can therefore exceed leads in a tally, which is why the conversions are
// capped at 100.
void count_lead(Tally& tally, bool fresh, bool enrolled, std::int64_t revenue) {
  if (fresh) ++tally.leads;
  if (!enrolled) return;
  ++tally.enrolled;
  tally.revenue = add_saturating(tally.revenue, revenue);
}

Tallies count_tallies(const OverviewModel& model) {
  Tallies t;
  const Period& p = model.period;
  for (const OverviewLead& lead : model.leads) {
    const bool fresh = p.in_current(lead.created_at);
    const JourneyStep* won = first_won_step(model, lead);
    const bool enrolled = won && p.in_current(won->at);
    // Counted before the owner filter, so the leaderboard compares the whole team even when the
    // rest of the report is narrowed to one owner. Revenue is passed as 0 because the leaderboard
    // shows none.
    if (lead.owner_id) count_lead(t.owners[*lead.owner_id], fresh, enrolled, 0);
    if (!model.filter.admits(lead.owner_id)) continue;
    const std::int64_t revenue = multiply_saturating(lead.months, lead.value);
    count_lead(lead.source_id ? t.sources[*lead.source_id] : t.no_source, fresh, enrolled, revenue);
    count_lead(lead.course_id ? t.courses[*lead.course_id] : t.no_course, fresh, enrolled, revenue);
    // Looks at where the lead is now: one that was lost and then reopened gives no reason. The
    // last step's instant is when the lead entered its current stage.
    if (is_lost(model, lead.stage) && p.in_current(lead.journey.back().at))
      ++t.reasons[lead.lost_reason.value_or(std::string(kNoReasonGiven))];
  }
  return t;
}

// Hands out a tally and removes it from the map, so asking twice for one id gives zeros the second
// time. An id that is not a whole number, or that no lead carries, gives zeros as well.
Tally take_tally(std::unordered_map<std::int64_t, Tally>& tallies, const Json& id) {
  const auto key = db::whole_number(id);
  if (!key) return {};
  const auto found = tallies.find(*key);
  if (found == tallies.end()) return {};
  Tally tally = found->second;
  tallies.erase(found);
  return tally;
}

// Only a JSON true counts as switched on; a missing or null value is treated as switched off, here
// and in note_switched_off alike.
bool listed(const Json& row, const Tally& tally) {
  return row.value("active", Json()) == Json(true) || tally.leads > 0 || tally.enrolled > 0;
}

// Switched-off sources and courses are listed while their leads are in the
// period, and nothing bounds how many there are: past kSwitchedOffShare bytes
// of them as sent, the ones with the fewest leads are left out of the list
// (their leads stay in every total), so that the overview always fits one
// answer.
constexpr std::size_t kSwitchedOffShare = 1u << 20;

using SwitchedOff = std::unordered_set<std::int64_t>;

void note_switched_off(const Json& row, SwitchedOff& off) {
  const auto id = db::whole_number(row.value("id", Json()));
  if (id && row.value("active", Json()) != Json(true)) off.insert(*id);
}

// Expects the list already sorted by leads, so that the bytes are spent on the busiest entries
// first. Elements whose id is not in `off`, including the one with a null id, are kept whatever
// the total.
void keep_switched_off_within_share(Json& list, const char* id_member, const SwitchedOff& off) {
  if (off.empty()) return;
  std::size_t written = 0;
  Json kept = Json::array();
  for (Json& element : list) {
    const auto id = db::whole_number(element.value(id_member, Json()));
    if (id && off.contains(*id)) {
      written += db::to_json_text(element).size();
      // The total keeps growing after it passes the share, so every later switched-off entry is
      // dropped too, even a small one. With entries of 600000 and 500000 bytes the sum is 1100000,
      // above 1048576, and the second is left out.
      if (written > kSwitchedOffShare) continue;
    }
    kept.push_back(std::move(element));
  }
  list = std::move(kept);
}

// Most leads first, then most enrolments; full ties keep the order in which the elements were
// added. Each element must hold whole numbers under both members.
void sort_by_leads(Json& list) {
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    const auto la = a["leads"].get<std::int64_t>(), lb = b["leads"].get<std::int64_t>();
    if (la != lb) return la > lb;
    return a["enrolled"].get<std::int64_t>() > b["enrolled"].get<std::int64_t>();
  });
}

Json source_element(Json id, Json name, Json kind, const Tally& tally, std::int64_t cost) {
  // Whole-number division that drops the remainder, with 0 when there is nothing to divide by: a
  // cost of 1000000 over 3 leads gives 333333.
  const auto per = [](std::int64_t amount, std::int64_t count) { return count >= 1 ? amount / count : 0; };
  // The return in percent of the cost: revenue 2500000 on a cost of 1000000 gives 150, and no
  // revenue gives -100. A source without cost shows 0. The subtraction is done in doubles, so a
  // saturated revenue cannot overflow it.
  const double roi = cost >= 1 ? round_tenth((static_cast<double>(tally.revenue) - static_cast<double>(cost)) /
                                             static_cast<double>(cost) * 100)
                               : 0.0;
  return Json{{"source_id", std::move(id)},
              {"name", std::move(name)},
              {"kind", std::move(kind)},
              {"leads", tally.leads},
              {"enrolled", tally.enrolled},
              {"conversion", capped_percentage(tally.enrolled, tally.leads)},
              {"cost", cost},
              {"cost_per_lead", per(cost, tally.leads)},
              {"cost_per_enrolment", per(cost, tally.enrolled)},
              {"revenue", tally.revenue},
              {"roi", roi}};
}

db::Result<Json> build_sources(db::Connection& conn, Tallies& tallies, std::int64_t days) {
  const Json rows = CRM_TRY(db::query_json(conn, kSources));
  Json list = Json::array();
  SwitchedOff off;
  for (const Json& row : rows) {
    const Tally tally = take_tally(tallies.sources, row.value("id", Json()));
    if (!listed(row, tally)) continue;
    note_switched_off(row, off);
    const double monthly = static_cast<double>(db::whole_number(row.value("monthly_cost", Json())).value_or(0));
    // The monthly cost is spread over a 30-day month: 300000 a month over 7 days is 70000. A
    // missing cost was read as 0 above.
    const std::int64_t cost = db::round_whole(monthly * static_cast<double>(days) / 30);
    list.push_back(
        source_element(row.value("id", Json()), row.value("name", Json()), row.value("kind", Json()), tally, cost));
  }
  // Leads without a source get an element of their own only when there is something to count. Its
  // null id keeps it out of the reach of the switched-off share.
  if (tallies.no_source.leads >= 1 || tallies.no_source.enrolled >= 1)
    list.push_back(source_element(nullptr, "No source", "other", tallies.no_source, 0));
  // Sorting has to come before the cut, which drops from the end of the list.
  sort_by_leads(list);
  keep_switched_off_within_share(list, "source_id", off);
  return list;
}

db::Result<Json> build_courses(db::Connection& conn, Tallies& tallies) {
  const Json rows = CRM_TRY(db::query_json(conn, kCourses));
  Json list = Json::array();
  SwitchedOff off;
  for (const Json& row : rows) {
    const Tally tally = take_tally(tallies.courses, row.value("id", Json()));
    if (!listed(row, tally)) continue;
    note_switched_off(row, off);
    list.push_back(Json{{"course_id", row.value("id", Json())},
                        {"name", row.value("name", Json())},
                        {"leads", tally.leads},
                        {"enrolled", tally.enrolled},
                        {"revenue", tally.revenue}});
  }
  sort_by_leads(list);
  keep_switched_off_within_share(list, "course_id", off);
  return list;
}

Json list_reasons(const Tallies& tallies) {
  std::vector<std::pair<std::string, std::int64_t>> reasons(tallies.reasons.begin(), tallies.reasons.end());
  // The map already gives the reasons in text order, and the stable sort keeps that order among
  // equal counts.
  std::stable_sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json list = Json::array();
  for (const auto& [reason, count] : reasons) list.push_back(Json{{"reason", reason}, {"count", count}});
  return list;
}

// Joins three figures by user id: the scorer's score, the owner tallies and the outbound calls. A
// failing agents query fails the whole section, while a failing score is logged and leaves out
// that agent alone.
db::Result<Json> build_leaderboard(db::Connection& conn, const OverviewModel& model, const Tallies& tallies,
                                   const PeriodTraffic& traffic, const AgentScorer& scorer) {
  const Json agents = CRM_TRY(db::query_json(conn, kAgents));
  Json list = Json::array();
  for (const Json& agent : agents) {
    const auto id = db::whole_number(agent.value("id", Json()));
    if (!id) continue;
    const auto score = scorer(conn, *id, model.period.days);
    if (!score.ok()) {
      std::fprintf(stderr, "[crm] agent score: %s\n", score.error().text().c_str());
      continue;
    }
    const auto tally = tallies.owners.find(*id);
    // An agent who owns no lead has no tally and is listed with zeros.
    const Tally owner = tally == tallies.owners.end() ? Tally{} : tally->second;
    const auto calls = traffic.outbound_by_user.find(*id);
    // An agent with nothing to grade has no grade, and a share of no lead is none.
    const std::optional<std::string>& grade = score.value().grade;
    list.push_back(Json{{"user_id", *id},
                        {"name", agent.value("full_name", Json())},
                        {"enrolled", owner.enrolled},
                        {"calls", calls == traffic.outbound_by_user.end() ? 0 : calls->second},
                        {"conversion", owner.leads > 0 ? Json(capped_percentage(owner.enrolled, owner.leads)) : Json()},
                        {"score", score.value().score},
                        {"grade", grade ? Json(*grade) : Json()}});
  }
  // Best score first, then most enrolments; agents equal in both stay in id order from the query.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    const auto sa = a["score"].get<std::int64_t>(), sb = b["score"].get<std::int64_t>();
    if (sa != sb) return sa > sb;
    return a["enrolled"].get<std::int64_t>() > b["enrolled"].get<std::int64_t>();
  });
  return list;
}

// The filtered leads now in an open stage, with that stage.
template <class Visit>
void for_open_leads(const OverviewModel& model, Visit visit) {
  for (const OverviewLead& lead : model.leads)
    if (model.filter.admits(lead.owner_id) && model.is_kind(lead.stage, StageKind::open))
      visit(lead, model.stages[lead.stage]);
}

}  // namespace

// A stay that ended exactly at `since` is included.
std::vector<double> values_since(const Stays& stays, std::int64_t since) {
  std::vector<double> values;
  for (const auto& [at, days] : stays)
    if (at >= since) values.push_back(days);
  return values;
}

// Prefers stays ended since the given instant, but when there are none it averages all of them, so
// a quiet stage still shows a figure. None is returned only when no stay was recorded at all.
std::optional<double> average_stay_days(const Stays& stays, std::int64_t since) {
  const std::vector<double> recent = values_since(stays, since);
  if (!recent.empty()) return mean_tenth(recent);
  if (stays.empty()) return std::nullopt;
  std::vector<double> all;
  for (const auto& stay : stays) all.push_back(stay.second);
  return mean_tenth(all);
}

// One pass over the admitted leads fills the figures of every stage, then a walk in stage order
// turns them into conversions. The leads created in the current period form the cohort that the
// reached counts are measured against.
Json build_funnel(const OverviewModel& model) {
  std::vector<StageFigures> figures(model.stages.size());
  std::vector<bool> visited;
  std::int64_t cohort = 0;
  for (const OverviewLead& lead : model.leads) {
    if (!model.filter.admits(lead.owner_id)) continue;
    StageFigures& current = figures[lead.stage];
    ++current.count;
    current.value = add_saturating(current.value, lead.value);
    add_stays(model, lead, figures);
    // Older leads stop here: they have already added to the stage counts, values and day averages,
    // but must not enter the cohort or the reached counts.
    if (!model.period.in_current(lead.created_at)) continue;
    ++cohort;
    count_reached(model, lead, figures, visited);
  }
  Json funnel = Json::array();
  std::int64_t base = cohort;
  for (std::size_t i = 0; i < model.stages.size(); ++i) {
    const OverviewStage& stage = model.stages[i];
    const bool lost = stage.kind == "lost";
    const std::int64_t reached = i == 0 ? cohort : figures[i].reached;
    double conversion = 0;
    if (i == 0) {
      conversion = cohort > 0 ? 100.0 : 0.0;
    } else {
      // Each stage is measured against the nearest earlier stage that is not lost, and a lost
      // stage against the whole cohort. With a cohort of 40, stages reached by 20 and then 5 show
      // 50 and 25, and a lost stage reached by 8 shows 20.
      conversion = capped_percentage(reached, lost ? cohort : base);
    }
    // A lost stage leaves the base alone, otherwise the stage listed after it would be compared
    // with the lost leads.
    if (!lost) base = reached;
    funnel.push_back(Json{{"stage_key", stage.key},
                          {"name", stage.name},
                          {"color", stage.color},
                          {"kind", stage.kind},
                          {"count", figures[i].count},
                          {"reached", reached},
                          {"value", figures[i].value},
                          {"conversion", conversion},
                          {"avg_days", average_days(model, i, figures[i])}});
  }
  return funnel;
}

Json build_heatmap(const PeriodTraffic& traffic) {
  constexpr std::int64_t kHours = 12, kFirstHour = 9;
  Json cells = Json::array();
  for (std::size_t i = 0; i < traffic.heat.size(); ++i) {
    const HeatCell& cell = traffic.heat[i];
    // Hours without calls are left out of the reply, so a reader must take an absent cell as zero.
    if (cell.calls == 0) continue;
    const auto index = static_cast<std::int64_t>(i);
    // Undoes the flat layout of 12 hours per weekday: index 27 is weekday 2, hour 9 + 3 = 12.
    // kHours and kFirstHour must match the way the heat vector is filled.
    cells.push_back(Json{{"weekday", index / kHours},
                         {"hour", kFirstHour + index % kHours},
                         {"calls", cell.calls},
                         {"answered", cell.answered}});
  }
  return cells;
}

namespace {

// The four forecast figures from one pass over the open leads, each summed in
// lead order.
struct Forecast {
  double enrolments = 0, revenue = 0;
  std::int64_t best_case = 0, committed = 0;
};

Forecast forecast_of(const OverviewModel& model) {
  std::vector<bool> likely(model.stages.size()), promised(model.stages.size());
  for (std::size_t i = 0; i < model.stages.size(); ++i) {
    const std::string& key = model.stages[i].key;
    // The negotiation stage is in both sets, so the best case includes everything committed.
    likely[i] = key == "qualified" || key == "trial" || key == "negotiation";
    promised[i] = key == "negotiation";
  }
  Forecast f;
  for_open_leads(model, [&](const OverviewLead& lead, const OverviewStage& stage) {
    const double chance = static_cast<double>(stage.probability) / 100;
    f.enrolments += chance;
    // Uses the lead's value as it stands, without the months that count_tallies multiplies in. The
    // sum stays in doubles and is rounded only at the end, so fractions of single leads do not add
    // up to an error.
    f.revenue += chance * static_cast<double>(lead.value);
    if (likely[lead.stage]) f.best_case = add_saturating(f.best_case, lead.value);
    if (promised[lead.stage]) f.committed = add_saturating(f.committed, lead.value);
  });
  return f;
}

}  // namespace

// Each of these four functions makes its own pass over the leads; build_forecast takes all four
// figures from a single pass.
double forecast_expected_enrolments(const OverviewModel& model) { return round_tenth(forecast_of(model).enrolments); }
std::int64_t forecast_expected_revenue(const OverviewModel& model) {
  return db::round_whole(forecast_of(model).revenue);
}
std::int64_t forecast_best_case(const OverviewModel& model) { return forecast_of(model).best_case; }
std::int64_t forecast_committed(const OverviewModel& model) { return forecast_of(model).committed; }

Json build_forecast(const OverviewModel& model) {
  const Forecast f = forecast_of(model);
  return Json{{"expected_enrolments", round_tenth(f.enrolments)},
              {"expected_revenue", db::round_whole(f.revenue)},
              {"best_case", f.best_case},
              {"committed", f.committed}};
}

db::Result<Breakdowns> build_breakdowns(db::Connection& conn, const OverviewModel& model, const PeriodTraffic& traffic,
                                        const AgentScorer& scorer) {
  // Everything below reads these tallies, so they come first. They are not const because
  // build_sources and build_courses take entries out as they list them. The first section that
  // fails ends the call with its error.
  Tallies tallies = count_tallies(model);
  Breakdowns out;
  out.sources = CRM_TRY(build_sources(conn, tallies, model.period.days));
  out.courses = CRM_TRY(build_courses(conn, tallies));
  out.leaderboard = CRM_TRY(build_leaderboard(conn, model, tallies, traffic, scorer));
  out.lost_reasons = list_reasons(tallies);
  return out;
}

}  // namespace insight
