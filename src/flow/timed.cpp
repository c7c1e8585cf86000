// Automations started by the clock: no reply, inactive, an overdue follow-up and
// an upcoming trial lesson. Each second, every enabled one looks for the leads it
// should handle now; the no-repeat windows in the queries keep a lead from being
// handled again too soon.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "db/app.hpp"
#include "flow/automations.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kSampleFirstPassSeconds = 75;
constexpr std::int64_t kSampleCap = 1;
constexpr std::int64_t kCap = 25;

// Unix time before which the sample workspace runs no timed pass; 0 until the first one.
std::atomic<std::int64_t> NEXT_TIMED_PASS{0};

std::string trigger_type(const Json& automation) {
  return db::json_text(db::member_or_null(db::member_or_null(automation, "trigger"), "type"));
}

// A trigger's hours or days as whole seconds: raised to the floor, scaled down
// by the sample clock, cut toward zero, and held inside 64 bits however large
// the stored number is.
std::int64_t wait_seconds(const Json& trigger, std::string_view member, double floor, double fallback,
                          std::int64_t unit, std::int64_t factor) {
  const Json& value = db::member_or_null(trigger, member);
  const double amount = value.is_number() ? std::max(value.get<double>(), floor) : fallback;
  const double seconds = amount * static_cast<double>(unit) / static_cast<double>(factor);
  if (seconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

struct PassClock {
  std::int64_t factor;
  std::int64_t cap;
  std::string day_ago;
};

// How a trigger's read orders the leads it takes: by score, best first, or by
// id for the trial lesson.
enum class LeadOrder { by_score, by_id };

struct TriggerQuery {
  std::string_view sql;
  std::string_view again;  // the same read asked only about given leads (?6)
  std::string_view next;   // the first instant past the moving edge
  LeadOrder order;
  std::int64_t automation_id;
  std::string from;         // the window's fixed start (?1)
  std::string edge;         // the window's moving edge (?2)
  std::string repeat_from;  // the start of the no-repeat window (?4)
  std::int64_t cap;         // the most leads a read takes (?5)

  // ?1 and ?2 the window, ?3 the automation, ?4 the no-repeat start, ?5 the cap.
  db::Values values() const { return {from, edge, automation_id, repeat_from, cap}; }
};

TriggerQuery query_for(const Json& automation, const PassClock& clock) {
  const std::int64_t id = json_i64(automation, "id");
  const Json& trigger = db::member_or_null(automation, "trigger");
  const std::string type = trigger_type(automation);
  if (type == "no_reply") {
    const std::int64_t wait = wait_seconds(trigger, "hours", 0.1, 72, kHour, clock.factor);
    return {NO_REPLY_LEADS,    NO_REPLY_AGAIN, NO_REPLY_NEXT, LeadOrder::by_score, id, db::days_ago(14),
            seconds_ago(wait), clock.day_ago,  clock.cap};
  }
  if (type == "inactive") {
    const std::int64_t wait = wait_seconds(trigger, "days", 0.1, 14, kDay, clock.factor);
    return {INACTIVE_LEADS,    INACTIVE_AGAIN,  INACTIVE_NEXT, LeadOrder::by_score, id, db::days_ago(90),
            seconds_ago(wait), db::days_ago(7), clock.cap};
  }
  if (type == "task_overdue") {
    const std::int64_t wait = wait_seconds(trigger, "hours", 0, 1, kHour, clock.factor);
    return {TASK_OVERDUE_LEADS, TASK_OVERDUE_AGAIN, OPEN_TASK_NEXT, LeadOrder::by_score, id, db::days_ago(14),
            seconds_ago(wait),  clock.day_ago,      clock.cap};
  }
  // The time ahead of a trial lesson is never scaled: the lesson is at a real hour.
  const std::int64_t ahead = wait_seconds(trigger, "hours", 0.5, 24, kHour, 1);
  return {TRIAL_REMINDER_LEADS, TRIAL_REMINDER_AGAIN,        OPEN_TASK_NEXT,        LeadOrder::by_id, id,
          db::now_iso(),        db::seconds_from_now(ahead), seconds_ago(2 * kDay), clock.cap};
}

// The moment the next read may find a lead that `query`'s read, made at
// `read_at` or later, did not: when an edge has moved on as far as the first
// stored instant past it. An instant that cannot be read asks at once.
db::Result<std::int64_t> next_read_due(db::Connection& reader, const TriggerQuery& query, std::int64_t read_at) {
  std::int64_t due = std::numeric_limits<std::int64_t>::max();
  const auto edge_reaches = [&](const std::optional<std::string>& next, const std::string& edge) {
    if (!next) return;
    const auto at = db::parse_instant(*next);
    const auto from = db::parse_instant(edge);
    due = std::min(due, at && from ? read_at + (*at - *from) : read_at);
  };
  edge_reaches(CRM_TRY(db::query_text(reader, query.next, {query.edge})), query.edge);
  edge_reaches(CRM_TRY(db::query_text(reader, RUN_IN_WINDOW_NEXT, {query.automation_id, query.repeat_from})),
               query.repeat_from);
  return due;
}

db::Result<bool> lull_lasts(db::Connection& reader, const TimedLull& lull) {
  const std::int64_t now = db::now_seconds();
  if (now < lull.read_at || now >= lull.until) return false;
  return CRM_TRY(db::others_writes(reader)) == lull.data_version;
}

// The sample workspace waits 75 seconds before its first pass and then paces
// itself; false when this pass must not run.
bool sample_pass_due(std::int64_t now) {
  if (NEXT_TIMED_PASS.load() == 0) {
    NEXT_TIMED_PASS.store(now + kSampleFirstPassSeconds);
    return false;
  }
  return now >= NEXT_TIMED_PASS.load();
}

Json timed_automations(const Json& enabled) {
  Json kept = Json::array();
  for (const auto& automation : enabled)
    if (is_timed_trigger(automation)) kept.push_back(automation);
  return kept;
}

constexpr std::string_view kEnabledAutomations = "WHERE enabled = 1 ORDER BY id";

// A pass reads the enabled automations a share at a time, each share in a hold
// of its own: a workspace may hold thousands (another desk's, pulled from the
// centre), and reading them all under the lock held every window up for more
// than a second on every pass.
constexpr std::int64_t kAutomationsPerHold = 20;
// The next share after the automation ?1, of at most ?2; with ?3 (a JSON array
// of ids), only among those.
constexpr std::string_view kEnabledShare = "WHERE enabled = 1 AND id > ?1 ORDER BY id LIMIT ?2";
constexpr std::string_view kEnabledShareAmong =
    "WHERE enabled = 1 AND id > ?1 AND id IN (SELECT value FROM json_each(?3)) ORDER BY id LIMIT ?2";
// Whether any clock automation is switched on, without reading them.
constexpr std::string_view kAnyTimedEnabled = R"sql(
  SELECT EXISTS (SELECT 1 FROM automations WHERE enabled = 1 AND json_valid(substr(trigger_json, 1, 1024))
    AND json_extract(substr(trigger_json, 1, 1024), '$.type') IN ('no_reply', 'inactive', 'task_overdue', 'trial_reminder')))sql";

// The enabled automations a pass walks: all, or only those a read just before found work for.
struct PassAutomations {
  std::optional<std::string> among;  // a JSON array of ids

  db::Result<Json> share_after(db::Connection& conn, std::int64_t after_id) const {
    if (among) return read_automations(conn, kEnabledShareAmong, {after_id, kAutomationsPerHold, *among});
    return read_automations(conn, kEnabledShare, {after_id, kAutomationsPerHold});
  }
};

PassClock pass_clock(db::Connection& conn, Sample sample) {
  return {demo_speed(conn), sample == Sample::yes ? kSampleCap : kCap, db::days_ago(1)};
}

std::vector<std::int64_t> lead_ids_of(const Json& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(json_i64(row, "id"));
  return ids;
}

// Whether the automation takes the lead now: its read asked about that lead alone.
db::Result<bool> taken_now(db::Connection& conn, const Json& automation, const PassClock& clock, std::int64_t lead_id) {
  const TriggerQuery query = query_for(automation, clock);
  db::Values values = query.values();
  values.emplace_back(Json::array({lead_id}).dump());
  return !CRM_TRY(db::query_json_with(conn, query.again, values)).empty();
}

// The leads found (?1, a JSON array of ids) best first by their scores now,
// as the reads by score order them.
constexpr std::string_view kFoundByScoreNow = R"sql(
  SELECT l.id FROM json_each(?1) j CROSS JOIN leads l WHERE l.id = j.value ORDER BY l.score DESC, l.id)sql";

// The leads found, in the order the automation's read would give them now:
// a score may have changed since the read. Ids never change, so a read by id
// keeps the order found.
db::Result<std::vector<std::int64_t>> in_order_now(db::Connection& conn, const Json& automation, const PassClock& clock,
                                                   const std::vector<std::int64_t>& lead_ids) {
  if (query_for(automation, clock).order == LeadOrder::by_id) return lead_ids;
  return lead_ids_of(CRM_TRY(db::query_json_with(conn, kFoundByScoreNow, {Json(lead_ids).dump()})));
}

void report_run_failure(const Json& automation, const db::AppError& error) {
  std::cerr << "[crm] automation " << db::json_text(db::member_or_null(automation, "name")) << ": " << error.text()
            << std::endl;
}

// One automation's pass over its leads, in their order, until it has taken a
// pass's cap of them. Each lead is asked about alone just before its run, in
// the hold of that run, and the lock is given up after each run: a hold does
// one lead's work, and whoever held the lock meanwhile may have answered a
// lead, run it or moved it on. A lead that no longer qualifies leaves its
// place under the cap to the next. Gives the connection to go on with (none
// when the lock came back poisoned), whether a run was made and whether the
// current hold made one (the lock is then owed a break).
struct LeadsRun {
  db::Connection* conn;
  bool ran;
  bool hold_ran;
};
LeadsRun run_in_holds(db::Connection& conn, const Json& automation, const PassClock& clock,
                      const std::vector<std::int64_t>& lead_ids, const LockBreak& pause) {
  LeadsRun outcome{&conn, false, false};
  std::int64_t taken = 0;
  for (const std::int64_t lead_id : lead_ids) {
    if (taken == clock.cap) break;
    if (outcome.hold_ran && pause) {
      outcome.conn = pause();
      if (!outcome.conn) return outcome;
      outcome.hold_ran = false;
    }
    auto still = taken_now(*outcome.conn, automation, clock, lead_id);
    if (!still.ok()) {
      report_run_failure(automation, still.error());
      continue;
    }
    if (!still.value()) continue;
    ++taken;
    outcome.hold_ran = true;
    auto run = run_automation(*outcome.conn, automation, lead_id, std::nullopt);
    if (run.ok())
      outcome.ran = true;
    else
      report_run_failure(automation, run.error());
  }
  return outcome;
}

const TimedWork* work_of(const std::vector<TimedWork>& found, std::int64_t automation_id) {
  const auto it = std::find_if(found.begin(), found.end(),
                               [&](const TimedWork& work) { return work.automation_id == automation_id; });
  return it == found.end() ? nullptr : &*it;
}

}  // namespace

bool is_timed_trigger(const Json& automation) {
  const std::string type = trigger_type(automation);
  return type == "no_reply" || type == "inactive" || type == "task_overdue" || type == "trial_reminder";
}

void forget_timed_pacing() { NEXT_TIMED_PASS.store(0); }

db::Result<std::vector<TimedWork>> find_timed_leads(db::Connection& reader, Sample sample,
                                                    std::optional<TimedLull>* lull) {
  const std::int64_t next = NEXT_TIMED_PASS.load();
  // The sample's pacing is the pass's to start; until its moment nothing is asked.
  if (sample == Sample::yes && (next == 0 || db::now_seconds() < next)) return std::vector<TimedWork>{};
  if (sample == Sample::yes) lull = nullptr;
  if (lull && *lull && CRM_TRY(lull_lasts(reader, **lull))) return std::vector<TimedWork>{};
  if (lull) lull->reset();
  // Taken before the reads: a commit during them ends the lull they begin.
  TimedLull begun{lull ? CRM_TRY(db::others_writes(reader)) : 0, db::now_seconds(),
                  std::numeric_limits<std::int64_t>::max()};
  const Json kept = timed_automations(CRM_TRY(read_automations(reader, kEnabledAutomations)));
  PassClock clock = pass_clock(reader, sample);
  clock.cap *= 2;  // spares for leads that stop qualifying before the pass
  std::vector<TimedWork> found;
  for (const auto& automation : kept) {
    const TriggerQuery query = query_for(automation, clock);
    auto lead_ids = lead_ids_of(CRM_TRY(db::query_json_with(reader, query.sql, query.values())));
    if (!lead_ids.empty())
      found.push_back({json_i64(automation, "id"), std::move(lead_ids)});
    else if (lull && found.empty())
      begun.until = std::min(begun.until, CRM_TRY(next_read_due(reader, query, begun.read_at)));
  }
  if (lull) *lull = found.empty() ? std::optional<TimedLull>(begun) : std::nullopt;
  return found;
}

namespace {

// The leads an automation may run on in this pass, best first; none skips it.
using LeadsNow =
    std::function<db::Result<std::vector<std::int64_t>>(db::Connection&, const Json& automation, const PassClock&)>;

// Whether the sample's pass is due now; its pacing starts at the first pass
// that finds a clock automation switched on.
db::Result<bool> sample_due(db::Connection& conn, std::int64_t now) {
  if (!CRM_TRY(db::query_i64(conn, kAnyTimedEnabled))) return false;
  return sample_pass_due(now);
}

void report_pass_failure(const db::AppError& error) {
  std::cerr << "[crm] timed automations: " << error.text() << std::endl;
}

// Whether the sample's pass waits this time; a failed read waits too.
bool sample_waits(db::Connection& conn, std::int64_t now) {
  auto due = sample_due(conn, now);
  if (!due.ok()) report_pass_failure(due.error());
  return !due.ok() || !due.value();
}

// Where one automation's run left the pass: the connection to go on with
// (none when the lock came back poisoned), whether the pass ends there, and
// whether the lock was given up after the run (the hold is then fresh).
struct AfterRun {
  db::Connection* conn;
  bool pass_ends;
  bool hold_fresh;
};

// One automation of the pass on the leads `leads_now` gives it; the sample's
// first run ends its pass and sets when the next one is due.
AfterRun run_timed_automation(db::Connection& conn, const Json& automation, const PassClock& clock, Sample sample,
                              const LeadsNow& leads_now, const LockBreak& pause, std::int64_t now) {
  auto lead_ids = leads_now(conn, automation, clock);
  if (!lead_ids.ok()) {
    report_pass_failure(lead_ids.error());
    return {&conn, true, false};
  }
  const LeadsRun outcome = run_in_holds(conn, automation, clock, lead_ids.value(), pause);
  if (!outcome.conn) return {nullptr, true, false};
  if (outcome.ran && sample == Sample::yes) {
    NEXT_TIMED_PASS.store(now + draw_between(240, 360));
    return {outcome.conn, true, false};
  }
  if (!pause || !outcome.hold_ran) return {outcome.conn, false, false};
  db::Connection* after_break = pause();
  return {after_break, after_break == nullptr, true};
}

// The pass over the enabled clock automations, one after another in their
// order, read a share at a time. `pause` may give the lock up after each run
// and after each share, so that a hold reads one share and does at most one
// lead's work; the sample stops at its first automation that ran. Gives the
// connection to go on with, none when the lock came back poisoned.
db::Connection* run_timed_pass(db::Connection& conn, Sample sample, const PassAutomations& walked,
                               const LeadsNow& leads_now, const LockBreak& pause) {
  const std::int64_t now = db::now_seconds();
  if (sample == Sample::yes && sample_waits(conn, now)) return &conn;
  const PassClock clock = pass_clock(conn, sample);
  db::Connection* current = &conn;
  std::int64_t after_id = 0;
  for (;;) {
    auto share = walked.share_after(*current, after_id);
    if (!share.ok()) {
      report_pass_failure(share.error());
      return current;
    }
    bool hold_fresh = false;
    for (const auto& automation : share.value()) {
      after_id = json_i64(automation, "id");
      if (!is_timed_trigger(automation)) continue;
      const AfterRun after = run_timed_automation(*current, automation, clock, sample, leads_now, pause, now);
      current = after.conn;
      if (after.pass_ends) return current;
      hold_fresh = after.hold_fresh;
    }
    if (share.value().size() < static_cast<std::size_t>(kAutomationsPerHold)) return current;
    if (pause && !hold_fresh) {
      current = pause();
      if (!current) return nullptr;
    }
  }
}

}  // namespace

db::Connection* run_found_timed_work(db::Connection& conn, Sample sample, const std::vector<TimedWork>& found,
                                     const LockBreak& pause) {
  Json among = Json::array();
  for (const auto& work : found) among.push_back(work.automation_id);
  return run_timed_pass(
      conn, sample, PassAutomations{among.dump()},
      [&found](db::Connection& at, const Json& automation,
               const PassClock& clock) -> db::Result<std::vector<std::int64_t>> {
        const TimedWork* work = work_of(found, json_i64(automation, "id"));
        if (!work) return std::vector<std::int64_t>{};
        return in_order_now(at, automation, clock, work->lead_ids);
      },
      pause);
}

void run_timed_automations(db::Connection& conn, Sample sample) {
  run_timed_pass(
      conn, sample, PassAutomations{},
      [](db::Connection& at, const Json& automation, const PassClock& clock) -> db::Result<std::vector<std::int64_t>> {
        const TriggerQuery query = query_for(automation, clock);
        return lead_ids_of(CRM_TRY(db::query_json_with(at, query.sql, query.values())));
      },
      {});
}

}  // namespace flow
