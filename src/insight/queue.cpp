// The call queue: whom to call next and why. It is rebuilt from the leads,
// follow-ups and calls on every request (the events poll asks for its size
// every two seconds), so it stores nothing and reads each row at most once,
// and of the new leads, the due follow-ups and the unanswered calls no more
// than the first 40 places need; for the poll's badge, which only counts the
// places, no more than 40 different leads.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "insight/centre_day.hpp"
#include "insight/insight.hpp"

namespace insight {
namespace {

using db::Json;

constexpr std::size_t kQueueLimit = 40;

// `{lead}` and `{task}` are replaced by the scope's conditions, `{user}` by the
// person's id. The new leads are read a page at a time in id order, after the
// id of the last one read (?1), at most ?2. The follow-ups due before ?1 are read a page of ?5 at a
// time in the walk's `{order}`, after the row whose lead, due time and id are
// ?2, ?3 and ?4 (named in the same order in `{after}`), so a walk's first key
// is also where it starts; within one lead the order is always earliest due
// first, then the older record, because two follow-ups of one lead with the
// same priority are told apart by which comes first. A lower bound on the due
// time would lead the planner to sort the range instead of walking the lead
// order. The leads whose latest finished call went unanswered are read in
// lead order like the new leads, walking the index of unanswered calls, the
// family's missed calls (`{is}` is "=") apart from the desk's (`{is}` is
// "<>"); CROSS JOIN keeps the planner from starting at the stages and sorting.
// The new leads come from the index of the leads never called, so a page reads
// only leads it returns (or an agent's queue skips), however many new leads
// have been called already.
constexpr std::string_view kNewLeads = R"sql(
  SELECT l.id, l.created_at FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_id ON l.stage_id = s.id
  WHERE s.key = 'new' AND l.called_out = 0 AND l.do_not_contact = 0{lead} AND l.id > ?1
  ORDER BY l.id LIMIT ?2)sql";
// The creation of the oldest new lead after the id ?1 among those the page
// above reads: the most any of them can still rank, found through the index
// of the leads never called in creation order without reading the others.
constexpr std::string_view kOldestNewLeadAfter = R"sql(
  SELECT l.created_at FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_created ON l.stage_id = s.id
  WHERE s.key = 'new' AND l.called_out = 0 AND l.do_not_contact = 0{lead} AND l.id > ?1
    AND l.created_at IS NOT NULL
  ORDER BY l.created_at LIMIT 1)sql";
constexpr std::string_view kDueFollowUps = R"sql(
  SELECT t.id, t.lead_id, t.kind, t.due_at, t.created_at,
         (SELECT MAX(c.started_at) FROM calls c
          WHERE c.lead_id = t.lead_id AND c.direction = 'out' AND c.outcome IS NOT NULL) AS last_try
  FROM tasks t INDEXED BY {index} JOIN leads l ON l.id = t.lead_id
  WHERE t.done_at IS NULL AND t.kind IN ('call', 'follow_up') AND t.due_at < ?1
    AND l.do_not_contact = 0{task} AND ({order}) > ({after})
  ORDER BY {order} LIMIT ?5)sql";
// One person's follow-ups of the first walk, in its lead order: those
// assigned to them and those of their own leads assigned to anyone else, each
// half read in that order from its own index and the two merged, so that no
// follow-up of another person's lead is read to be dropped. `{user}` is the
// person's id; the parameters are the walk's.
constexpr std::string_view kOwnDueFollowUpsByLead = R"sql(
  SELECT t.id, t.lead_id, t.kind, t.due_at, t.created_at,
         (SELECT MAX(c.started_at) FROM calls c
          WHERE c.lead_id = t.lead_id AND c.direction = 'out' AND c.outcome IS NOT NULL) AS last_try
  FROM tasks t INDEXED BY tasks_open_calls_assignee JOIN leads l ON l.id = t.lead_id
  WHERE t.assignee_id = {user} AND t.done_at IS NULL AND t.kind IN ('call', 'follow_up') AND t.due_at < ?1
    AND l.do_not_contact = 0 AND (t.lead_id, t.due_at, t.id) > (?2, ?3, ?4)
  UNION ALL
  SELECT t.id, o.id, t.kind, t.due_at, t.created_at,
         (SELECT MAX(c.started_at) FROM calls c
          WHERE c.lead_id = t.lead_id AND c.direction = 'out' AND c.outcome IS NOT NULL)
  FROM leads o INDEXED BY leads_owner CROSS JOIN tasks t INDEXED BY tasks_open_calls_lead ON t.lead_id = o.id
    CROSS JOIN leads l ON l.id = t.lead_id
  WHERE o.owner_id = {user} AND o.id >= ?2 AND t.assignee_id IS NOT {user} AND t.done_at IS NULL
    AND t.kind IN ('call', 'follow_up') AND t.due_at < ?1 AND l.do_not_contact = 0
    AND (t.lead_id, t.due_at, t.id) > (?2, ?3, ?4)
  ORDER BY 2, 4, 1 LIMIT ?5)sql";
constexpr std::string_view kUnansweredCalls = R"sql(
  SELECT c.lead_id AS id, c.started_at, c.direction,
         (SELECT COUNT(*) FROM calls t
          WHERE t.lead_id = c.lead_id AND t.direction = 'out' AND t.outcome IN ('no_answer', 'busy')
            AND t.started_at > COALESCE((SELECT MAX(a.started_at) FROM calls a
                                         WHERE a.lead_id = c.lead_id AND a.outcome IS NOT NULL
                                           AND a.outcome NOT IN ('no_answer', 'busy')), '')) AS tries
  FROM calls c CROSS JOIN leads l ON l.id = c.lead_id JOIN stages s ON s.id = l.stage_id
  WHERE c.direction {is} 'in' AND c.outcome IN ('no_answer', 'busy') AND s.kind = 'open' AND l.do_not_contact = 0{lead}
    AND c.lead_id > ?1
    AND c.id = (SELECT f.id FROM calls f WHERE f.lead_id = c.lead_id AND f.outcome IS NOT NULL
                ORDER BY f.started_at DESC, f.id DESC LIMIT 1)
  ORDER BY c.lead_id LIMIT ?2)sql";
constexpr std::string_view kTrials = R"sql(
  SELECT t.id, t.lead_id, t.due_at,
         (SELECT MAX(c.started_at) FROM calls c
          WHERE c.lead_id = t.lead_id AND c.direction = 'out' AND c.outcome IS NOT NULL
            AND c.outcome NOT IN ('no_answer', 'busy', 'wrong_number')) AS last_talk
  FROM tasks t JOIN leads l ON l.id = t.lead_id JOIN stages s ON s.id = l.stage_id
  WHERE t.done_at IS NULL AND t.kind = 'trial' AND s.key = 'trial' AND l.do_not_contact = 0
    AND t.due_at >= ?1 AND t.due_at < ?2{task})sql";
constexpr std::string_view kQuietHotLeads = R"sql(
  SELECT l.id, COALESCE(l.last_contact_at, l.created_at) AS last FROM leads l JOIN stages s ON s.id = l.stage_id
  WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0
    AND COALESCE(l.last_contact_at, l.created_at) < ?1{lead})sql";

constexpr std::string_view kScriptForPurpose =
    "SELECT id FROM scripts WHERE purpose = ?1 AND active = 1 ORDER BY id LIMIT 1";
constexpr std::string_view kFirstActiveScript = "SELECT id FROM scripts WHERE active = 1 ORDER BY id LIMIT 1";
constexpr std::string_view kActiveScripts = "SELECT id, purpose FROM scripts WHERE active = 1 ORDER BY id";

// The purpose of the script suggested for a stage: an enrolled lead in a won
// stage gets a follow-up script.
std::optional<std::string> script_purpose_of(const std::string& stage_key, const std::string& stage_kind) {
  if (stage_key == "enrolled" && stage_kind == "won") return "follow_up";
  return core::script_purpose_for_stage(stage_key, stage_kind);
}

// The SQL of a source with the scope's conditions in place. The user id is a
// whole number, so writing it into the text cannot change the statement's shape.
std::string scoped(std::string_view sql, std::optional<std::int64_t> scope) {
  std::string out(sql);
  const std::string id = scope ? std::to_string(*scope) : std::string();
  const std::string lead = scope ? " AND (l.owner_id = " + id + " OR l.owner_id IS NULL)" : std::string();
  const std::string task = scope ? " AND (t.assignee_id = " + id + " OR l.owner_id = " + id + ")" : std::string();
  if (const auto at = out.find("{lead}"); at != std::string::npos) out.replace(at, 6, lead);
  if (const auto at = out.find("{task}"); at != std::string::npos) out.replace(at, 6, task);
  for (auto at = out.find("{user}"); at != std::string::npos; at = out.find("{user}", at)) out.replace(at, 6, id);
  return out;
}

// `text` with `value` in place of its "{}", made in one allocation: the
// queue writes a reason this way for each of its forty.
std::string with_text(std::string_view text, std::string_view value) {
  const std::size_t at = text.find("{}");
  std::string out;
  out.reserve(text.size() - 2 + value.size());
  out.append(text.substr(0, at)).append(value).append(text.substr(at + 2));
  return out;
}

std::string with_number(std::string_view text, std::int64_t n) { return with_text(text, std::to_string(n)); }

std::optional<std::string> text_of(const Json& row, const char* key) {
  return db::json_optional_text(row.value(key, Json()));
}

std::int64_t whole_minutes_since(std::int64_t then, std::int64_t now) {
  return std::max<std::int64_t>(0, (now - then) / 60);
}

// What a proposal's reason says, kept as its parts: the walks propose
// hundreds of leads on every poll and the queue shows forty, so the words are
// written for those alone (writing them for every row read was three per
// cent of the leadership's queue).
enum class Why {
  new_lead,          // just came in
  new_lead_waiting,  // `figure`: minutes waited
  call_back_due,     // `figure`: the instant it is due
  follow_up_due,     // `figure`: the instant it is due
  missed_call,       // `figure`: when their call started
  no_answer,         // `figure`: unanswered tries
  trial_today,       // `figure`: the lesson's instant
  trial_tomorrow,    // no figure
  trial_done,        // `figure`: the lesson's instant
  quiet_hot,         // `figure`: days of silence
};

// Where a text kept by Found::keep_text lies in Found::texts.
struct TextSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// One proposal of whom to call, as cheap to make as the row it comes from.
struct Proposal {
  std::int64_t lead_id = 0;
  std::int64_t priority = 0;
  Why why = Why::new_lead;
  std::int64_t figure = 0;
  std::optional<std::int64_t> task_id;
  std::optional<TextSpan> due_at;  // as read
};

struct Clock {
  std::int64_t now;
  std::int64_t today;         // the centre's day of now
  std::int64_t end_of_today;  // the start of tomorrow, as an instant
};

Clock clock_now() {
  const std::int64_t now = db::now_seconds();
  return {now, db::centre_day(now), db::centre_day_start(db::centre_day(now) + 1)};
}

// A text column read as an instant; none for anything else.
std::optional<std::int64_t> instant_at(const db::RowView& row, int column) {
  const auto text = row.text(column);
  return text ? db::parse_instant(*text) : std::nullopt;
}

// A new lead gains a point of priority for every minute it waits, up to
// 15 hours; every lead that has waited longer shares the ceiling.
constexpr std::int64_t kNewLeadFloor = 1000;
constexpr std::int64_t kNewLeadCeiling = 1900;

// The priority of a new lead made at `created`: the later it was made, the
// lower, never higher.
std::int64_t new_lead_priority(std::optional<std::int64_t> created, const Clock& clock) {
  if (!created || clock.now - *created < 60) return kNewLeadFloor;
  return std::min<std::int64_t>(kNewLeadFloor + whole_minutes_since(*created, clock.now), kNewLeadCeiling);
}

Proposal new_lead(std::int64_t id, std::optional<std::int64_t> created, const Clock& clock) {
  if (!created || clock.now - *created < 60) return {.lead_id = id, .priority = kNewLeadFloor};
  return {.lead_id = id,
          .priority = new_lead_priority(created, clock),
          .why = Why::new_lead_waiting,
          .figure = whole_minutes_since(*created, clock.now)};
}

// The highest priority each later source can give.
constexpr std::int64_t kFollowUpCeiling = 970;
constexpr std::int64_t kUnansweredCeiling = 950;
constexpr std::int64_t kRetryCeiling = 540;  // one unanswered attempt
constexpr std::int64_t kTrialCeiling = 720;
constexpr std::int64_t kHotCeiling = 460;
// A follow-up overdue by this many centre days or more is at the ceiling.
constexpr std::int64_t kOverdueDaysAtCeiling = 10;
static_assert(870 + 10 * kOverdueDaysAtCeiling == kFollowUpCeiling);
// add_new_leads stops reading once 40 new leads are at their ceiling, which
// is only right while no other source can outrank a new lead.
static_assert(std::max({kFollowUpCeiling, kUnansweredCeiling, kTrialCeiling, kHotCeiling}) < kNewLeadFloor);

constexpr std::int64_t kNoLead = std::numeric_limits<std::int64_t>::min();

// What a build is for. The queue needs the 40 best candidates. Its badge only
// needs how many leads the queue lists, and any 40 different leads settle that
// whatever their priorities, so the badge's build stops reading as soon as it
// has found them: every window polls the badge every two seconds, and a
// thousand new leads that have not yet waited 15 hours would otherwise each
// be read to rank them.
enum class Purpose { queue, length };

// The proposals found so far, and what they are for.
struct Found {
  Purpose purpose;
  std::vector<Proposal> all;
  std::string texts;  // the proposals' due times, one after another

  void add(const Proposal& p) { all.push_back(p); }
  TextSpan keep_text(std::string_view text) {
    texts.append(text);
    return {texts.size() - text.size(), text.size()};
  }
  std::string text(TextSpan span) const { return texts.substr(span.at, span.size); }
};

// The different leads counted by can_enter, which is asked for every page of
// every walk and stops at the fortieth: kept in a table on the stack of about
// three times as many slots, each lead at its hashed slot or the next free
// one. Searching an array of those counted so far for each proposal was most
// of the check.
class FortyLeads {
 public:
  FortyLeads() { m_slots.fill(kNoLead); }

  // Counts the lead unless it is counted already; whether it was new. At most
  // kQueueLimit leads are added.
  bool add(std::int64_t lead_id) {
    for (std::size_t at = slot_of(lead_id);; at = (at + 1) % kSlots) {
      if (m_slots[at] == lead_id) return false;
      if (m_slots[at] != kNoLead) continue;
      m_slots[at] = lead_id;
      ++m_count;
      return true;
    }
  }
  std::size_t count() const { return m_count; }

 private:
  static constexpr std::size_t kSlots = 128;
  static_assert(kSlots > 2 * kQueueLimit);
  // Fibonacci hashing: the top seven bits of the id times 2^64 over the golden ratio.
  static std::size_t slot_of(std::int64_t lead_id) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(lead_id) * 0x9E3779B97F4A7C15u) >> 57);
  }

  std::array<std::int64_t, kSlots> m_slots;
  std::size_t m_count = 0;
};

// Whether a candidate of at most `ceiling` could still change what the build
// is for. For the queue, false once 40 different leads each rank above it, by
// a higher priority or, when a walk in lead order has read every lead up to
// `read_to`, by the ceiling itself and a lower id; for its length, false once
// 40 different leads are found at all.
bool can_enter(const Found& found, std::int64_t ceiling, std::int64_t read_to = kNoLead) {
  const bool any_counts = found.purpose == Purpose::length;
  FortyLeads above;
  for (const Proposal& c : found.all) {
    if (!any_counts && c.priority < ceiling) continue;
    if (!any_counts && c.priority == ceiling && c.lead_id > read_to) continue;
    if (above.add(c.lead_id) && above.count() >= kQueueLimit) return false;
  }
  return true;
}

// Reads a source in lead order a page at a time, handing each page to `add`:
// its SQL names the lead `id` and takes the last lead read as ?1 and the page
// size as ?2. Stops when no row is left or the rest, at most `ceiling` and
// each of a later lead, cannot reach the first 40.
db::Result<void> walk_lead_pages(db::Connection& conn, const std::string& sql, std::int64_t ceiling, Found& out,
                                 const std::function<void(const Json&)>& add) {
  constexpr auto kPage = static_cast<std::int64_t>(kQueueLimit);
  for (std::int64_t after = kNoLead; can_enter(out, ceiling, after);) {
    const Json rows = CRM_TRY(db::query_json(conn, sql, {after, kPage}));
    add(rows);
    if (rows.size() < kQueueLimit) break;
    after = db::json_to_i64(rows.back().value("id", Json()));
  }
  return {};
}

// The highest priority of the new leads after the id `after`: that of the
// oldest (instants are kept in one text form, so text order is time order);
// none when none is left. An oldest that is no instant says nothing of the
// others, so they may be at the ceiling.
db::Result<std::optional<std::int64_t>> best_new_lead_after(db::Connection& conn, const std::string& sql,
                                                            std::int64_t after, const Clock& clock) {
  const auto row = CRM_TRY(db::query_opt(conn, sql, {after}));
  if (!row) return std::optional<std::int64_t>();
  const auto created = instant_of(row->value("created_at", Json()));
  return std::optional<std::int64_t>(created ? new_lead_priority(created, clock) : kNewLeadCeiling);
}

// The new leads nobody has called yet, walked in id order. New leads outrank
// every other source and equal priorities go to the lower lead id, so once 40
// leads rank at or above the best of the leads not read yet (each of a later
// id), no later lead can reach the first 40: a busy centre's new stage holds
// thousands of leads waiting for hours, and an import tens of thousands that
// came in together, and only the first few pages of either are read.
db::Result<void> add_new_leads(db::Connection& conn, std::optional<std::int64_t> scope, const Clock& clock,
                               Found& out) {
  const std::string page_sql = scoped(kNewLeads, scope);
  const std::string rest_sql = scoped(kOldestNewLeadAfter, scope);
  constexpr auto kPage = static_cast<std::int64_t>(kQueueLimit);
  std::int64_t rest_best = kNewLeadCeiling;
  for (std::int64_t after = kNoLead; can_enter(out, rest_best, after);) {
    std::size_t rows = 0;
    CRM_TRY(db::for_each_row(conn, page_sql, {after, kPage}, [&](const db::RowView& row) {
      ++rows;
      after = row.integer(0).value_or(0);  // the lead's id
      out.add(new_lead(after, instant_at(row, 1), clock));
    }));
    if (rows < kQueueLimit) break;
    if (out.purpose != Purpose::queue || !can_enter(out, rest_best, after)) continue;
    const auto best = CRM_TRY(best_new_lead_after(conn, rest_sql, after, clock));
    if (!best) break;
    rest_best = *best;
  }
  return {};
}

// The columns of kDueFollowUps, in order.
enum FollowUpColumn { kTaskId, kTaskLead, kTaskKind, kTaskDue, kTaskCreated, kTaskLastTry };

// Someone has tried to reach the family since the follow-up became current.
bool tried_since(const db::RowView& row, std::int64_t due) {
  const auto last_try = instant_at(row, kTaskLastTry);
  if (!last_try || *last_try <= due - 7200) return false;
  const auto created = instant_at(row, kTaskCreated);
  return !created || *last_try > *created;
}

// Later due, never higher priority: overdue by whole centre days outranks late
// today, which outranks due later today, and each falls as the due time nears now.
std::int64_t follow_up_priority(std::int64_t due, const Clock& clock) {
  if (due > clock.now) return 600 + (720 - std::min<std::int64_t>((due - clock.now) / 60, 720)) / 10;
  if (db::centre_day(due) == clock.today) return 800 + std::min<std::int64_t>((clock.now - due) / 600, 60);
  return 870 + 10 * std::min(clock.today - db::centre_day(due), kOverdueDaysAtCeiling);
}

std::string follow_up_reason(std::int64_t due, bool call, const Clock& clock) {
  const std::string hhmm = local_time_of_day(due);
  if (due > clock.now) return with_text(call ? "Call-back promised {}" : "Follow-up due {}", hhmm);
  if (db::centre_day(due) == clock.today)
    return with_text(call ? "Call-back promised {} · late" : "Follow-up was due {}", hhmm);
  const std::int64_t days = clock.today - db::centre_day(due);
  return days == 1 ? std::string("Overdue since yesterday") : with_number("Overdue for {} days", days);
}

// The columns of a follow-up that both its candidate and the walk's next page
// need, each read from the row once.
struct FollowUpKey {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> lead_id;
  std::optional<std::string_view> due;  // as stored, valid while the row is
};

FollowUpKey follow_up_key(const db::RowView& row) {
  return {row.integer(kTaskId), row.integer(kTaskLead), row.text(kTaskDue)};
}

void add_follow_up(const db::RowView& row, const FollowUpKey& key, const Clock& clock, Found& out) {
  if (!key.id || !key.lead_id || !key.due) return;
  const auto due = db::parse_instant(*key.due);
  if (!due || tried_since(row, *due)) return;
  const bool call = row.text(kTaskKind) == std::optional<std::string_view>("call");
  out.add({.lead_id = *key.lead_id,
           .priority = follow_up_priority(*due, clock),
           .why = call ? Why::call_back_due : Why::follow_up_due,
           .figure = *due,
           .task_id = *key.id,
           .due_at = out.keep_text(*key.due)});
}

// The two walks of the follow-ups due by tonight. Those overdue for ten centre
// days or more all share the ceiling, where the lower lead id goes first, so
// they are walked in lead order; the later ones in due order, in which
// priority can only fall. Due times are stored in one UTC form, so text order
// is time order.
enum class FollowUpOrder { by_lead, by_due };

std::string follow_ups_sql(FollowUpOrder order, std::optional<std::int64_t> scope) {
  const bool by_lead = order == FollowUpOrder::by_lead;
  if (by_lead && scope) return scoped(kOwnDueFollowUpsByLead, scope);
  const std::string columns = by_lead ? "t.lead_id, t.due_at, t.id" : "t.due_at, t.id, t.lead_id";
  std::string sql = scoped(kDueFollowUps, scope);
  // Each walk names its index: with full statistics of a small centre the
  // planner preferred skipping through the assignees' index and sorting every
  // follow-up due, which the walk's paging then repeats page after page.
  sql.replace(sql.find("{index}"), 7, by_lead ? "tasks_open_calls_lead" : "tasks_open_calls");
  for (auto at = sql.find("{order}"); at != std::string::npos; at = sql.find("{order}")) sql.replace(at, 7, columns);
  sql.replace(sql.find("{after}"), 7, by_lead ? "?2, ?3, ?4" : "?3, ?4, ?2");
  return sql;
}

// Whether the rest of a walk, read up to a follow-up of `lead` due at `due`,
// could still reach the first 40.
bool rest_can_enter(FollowUpOrder order, const Found& out, std::int64_t lead, const std::string& due,
                    const Clock& clock) {
  // At the ceiling the rest can only tie, and a tie goes to the lower lead.
  if (order == FollowUpOrder::by_lead) return can_enter(out, kFollowUpCeiling, lead);
  const auto instant = db::parse_instant(due);
  return can_enter(out, instant ? follow_up_priority(*instant, clock) : kFollowUpCeiling);
}

// Reads the follow-ups due before `to` a page at a time, in due order from
// `from` on or in lead order from the first lead, until none is left or none
// of the rest could reach the first 40.
db::Result<void> walk_follow_ups(db::Connection& conn, std::optional<std::int64_t> scope, FollowUpOrder order,
                                 const std::string& from, const std::string& to, const Clock& clock, Found& out) {
  const std::string sql = follow_ups_sql(order, scope);
  constexpr auto kPage = static_cast<std::int64_t>(kQueueLimit);
  std::int64_t lead = kNoLead, id = 0;
  std::string due = from;
  // Each row is read where it stands: building the pages' rows as values
  // first cost about a tenth of an agent's queue.
  while (rest_can_enter(order, out, lead, due, clock)) {
    std::size_t rows = 0;
    std::int64_t last_lead = 0, last_id = 0;
    std::string last_due;  // as stored: only the page's last is read again
    CRM_TRY(db::for_each_row(conn, sql, {to, lead, due, id, kPage}, [&](const db::RowView& row) {
      ++rows;
      const FollowUpKey key = follow_up_key(row);
      add_follow_up(row, key, clock, out);
      last_lead = key.lead_id.value_or(0);
      last_id = key.id.value_or(0);
      last_due.assign(key.due.value_or(""));
    }));
    if (rows < kQueueLimit) break;
    lead = last_lead;
    id = last_id;
    due = db::sanitize_utf8(last_due);
  }
  return {};
}

db::Result<void> add_due_follow_ups(db::Connection& conn, std::optional<std::int64_t> scope, const Clock& clock,
                                    Found& out) {
  const std::string later = db::format_instant(db::centre_day_start(clock.today - kOverdueDaysAtCeiling + 1));
  CRM_TRY(walk_follow_ups(conn, scope, FollowUpOrder::by_lead, "", later, clock, out));
  return walk_follow_ups(conn, scope, FollowUpOrder::by_due, later, db::format_instant(clock.end_of_today), clock, out);
}

std::string attempts_text(std::int64_t tries) {
  if (tries == 1) return "once";
  if (tries == 2) return "twice";
  return with_number("{} times", tries);
}

void add_unanswered(const Json& rows, const Clock& clock, Found& out) {
  for (const Json& row : rows) {
    const auto id = db::whole_number(row.value("id", Json()));
    const auto started = instant_of(row.value("started_at", Json()));
    if (!id || !started) continue;
    const std::int64_t seconds = clock.now - *started;
    if (row.value("direction", Json()) == Json("in")) {
      out.add({.lead_id = *id, .priority = 950, .why = Why::missed_call, .figure = *started});
      continue;
    }
    const auto counted = db::whole_number(row.value("tries", Json()));
    const std::int64_t tries = counted && *counted >= 2 ? *counted : 1;
    if (seconds < 7200 || tries > 4) continue;
    out.add({.lead_id = *id, .priority = kRetryCeiling - 10 * (tries - 1), .why = Why::no_answer, .figure = tries});
  }
}

enum class CallDirection { in, out };

std::string unanswered_calls_sql(CallDirection direction, std::optional<std::int64_t> scope) {
  std::string sql = scoped(kUnansweredCalls, scope);
  sql.replace(sql.find("{is}"), 4, direction == CallDirection::in ? "=" : "<>");
  return sql;
}

// Missed calls share the source's ceiling and the desk's unanswered calls are
// mostly at theirs (one attempt), where the lower lead goes first, so each is
// walked in lead order; the desk's, worth far less, only when there is room.
db::Result<void> add_unanswered_calls(db::Connection& conn, std::optional<std::int64_t> scope, const Clock& clock,
                                      Found& out) {
  const auto add = [&](const Json& rows) { add_unanswered(rows, clock, out); };
  CRM_TRY(walk_lead_pages(conn, unanswered_calls_sql(CallDirection::in, scope), kUnansweredCeiling, out, add));
  return walk_lead_pages(conn, unanswered_calls_sql(CallDirection::out, scope), kRetryCeiling, out, add);
}

void add_trials(const Json& rows, const Clock& clock, Found& out) {
  for (const Json& row : rows) {
    const auto id = db::whole_number(row.value("id", Json()));
    const auto lead_id = db::whole_number(row.value("lead_id", Json()));
    const auto due = instant_of(row.value("due_at", Json()));
    if (!id || !lead_id || !due) continue;
    const auto last_talk = instant_of(row.value("last_talk", Json()));
    Proposal p{.lead_id = *lead_id, .priority = 720, .why = Why::trial_done, .figure = *due, .task_id = *id};
    if (*due > clock.now) {
      if (last_talk && *last_talk > clock.now - 72000) continue;
      const bool today = db::centre_day(*due) == clock.today;
      p.priority = today ? 710 : 700;
      p.why = today ? Why::trial_today : Why::trial_tomorrow;
    } else if (last_talk && *last_talk > *due) {
      continue;
    }
    if (const auto text = text_of(row, "due_at")) p.due_at = out.keep_text(*text);
    out.add(p);
  }
}

void add_quiet_hot_leads(const Json& rows, const Clock& clock, Found& out) {
  for (const Json& row : rows) {
    const auto id = db::whole_number(row.value("id", Json()));
    const auto last = instant_of(row.value("last", Json()));
    if (!id || !last) continue;
    const std::int64_t days = std::max<std::int64_t>((clock.now - *last) / kDaySeconds, 3);
    out.add(
        {.lead_id = *id, .priority = 400 + std::min<std::int64_t>(days, 60), .why = Why::quiet_hot, .figure = days});
  }
}

std::string_view kind_of(Why why) {
  switch (why) {
    case Why::new_lead:
    case Why::new_lead_waiting:
      return "new";
    case Why::call_back_due:
    case Why::missed_call:
      return "callback";
    case Why::follow_up_due:
      return "follow_up";
    case Why::no_answer:
      return "retry";
    case Why::trial_today:
    case Why::trial_tomorrow:
    case Why::trial_done:
      return "trial";
    case Why::quiet_hot:
      return "hot";
  }
  return "";
}

std::string reason_of(const Proposal& p, const Clock& clock) {
  switch (p.why) {
    case Why::new_lead:
      return "New lead · just came in";
    case Why::new_lead_waiting:
      return with_text("New lead · waiting {}", format_duration_minutes(p.figure));
    case Why::call_back_due:
    case Why::follow_up_due:
      return follow_up_reason(p.figure, p.why == Why::call_back_due, clock);
    case Why::missed_call:
      if (clock.now - p.figure < 60) return "Missed their call just now · call back";
      return with_text("Missed their call {} ago · call back",
                       format_duration_minutes(whole_minutes_since(p.figure, clock.now)));
    case Why::no_answer:
      return with_text("No answer {} · try again", attempts_text(p.figure));
    case Why::trial_today:
      return with_text("Trial lesson today {} · confirm", local_time_of_day(p.figure));
    case Why::trial_tomorrow:
      return "Trial lesson tomorrow · confirm";
    case Why::trial_done:
      return with_text("Trial lesson was at {} · ask how it went", local_time_of_day(p.figure));
    case Why::quiet_hot:
      return with_number("Hot lead · silent for {} days", p.figure);
  }
  return "";
}

QueueCandidate candidate_of(const Proposal& p, const Found& found, const Clock& clock) {
  return {p.lead_id,
          std::string(kind_of(p.why)),
          reason_of(p, clock),
          p.task_id,
          p.due_at ? std::optional<std::string>(found.text(*p.due_at)) : std::nullopt,
          p.priority,
          p.why == Why::new_lead_waiting ? p.figure : 0};
}

// One candidate per lead (the first with the highest priority), best first,
// at most 40. The proposals are ranked by sorting their keys rather than
// keeping each lead's best in a map: a map's entry for each of the hundreds
// of leads proposed cost more than the sorts.
std::vector<QueueCandidate> reduce(const Found& found, const Clock& clock) {
  struct Ranked {
    std::int64_t lead_id;
    std::int64_t priority;
    std::size_t proposal;  // its place in found.all
  };
  std::vector<Ranked> ranked;
  ranked.reserve(found.all.size());
  for (std::size_t i = 0; i < found.all.size(); ++i) ranked.push_back({found.all[i].lead_id, found.all[i].priority, i});
  // Each lead's proposals together, its best first.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.lead_id != b.lead_id) return a.lead_id < b.lead_id;
    return a.priority != b.priority ? a.priority > b.priority : a.proposal < b.proposal;
  });
  const auto same_lead = [](const Ranked& a, const Ranked& b) { return a.lead_id == b.lead_id; };
  ranked.erase(std::unique(ranked.begin(), ranked.end(), same_lead), ranked.end());
  // One per lead: priority and lead order the kept ones fully.
  const auto best_first = [](const Ranked& a, const Ranked& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.lead_id < b.lead_id;
  };
  const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(std::min(ranked.size(), kQueueLimit));
  std::partial_sort(ranked.begin(), cut, ranked.end(), best_first);
  std::vector<QueueCandidate> candidates;
  candidates.reserve(static_cast<std::size_t>(cut - ranked.begin()));
  for (auto it = ranked.begin(); it != cut; ++it)
    candidates.push_back(candidate_of(found.all[it->proposal], found, clock));
  return candidates;
}

// Runs the sources in order, each only while it can still change what the
// build is for. The queue is rebuilt for every poll of every window, and the
// later sources walk many rows. A source whose best priority is below the 40th
// best lead found so far cannot change the queue (a lead's candidate is only
// ever replaced by a higher one, and the cut keeps the 40 highest), so it is
// not read.
db::Result<void> find_candidates(db::Connection& conn, std::optional<std::int64_t> scope, const Clock& clock,
                                 Found& found) {
  const std::int64_t now = clock.now;
  CRM_TRY(add_new_leads(conn, scope, clock, found));
  if (can_enter(found, kFollowUpCeiling)) CRM_TRY(add_due_follow_ups(conn, scope, clock, found));
  if (can_enter(found, kUnansweredCeiling)) CRM_TRY(add_unanswered_calls(conn, scope, clock, found));
  if (can_enter(found, kTrialCeiling))
    add_trials(CRM_TRY(db::query_json(conn, scoped(kTrials, scope),
                                      {db::format_instant(now - 43200), db::format_instant(now + 86400)})),
               clock, found);
  if (can_enter(found, kHotCeiling))
    add_quiet_hot_leads(
        CRM_TRY(db::query_json(conn, scoped(kQuietHotLeads, scope), {db::format_instant(now - 259200)})), clock, found);
  return {};
}

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Written digit by digit: the queue writes one for each follow-up it reads,
// and formatting through the C library cost more than reading the row.
std::string local_time_of_day(std::int64_t unix_seconds) {
  const std::int64_t in_day = db::centre_second_of_day(unix_seconds);
  const auto hours = static_cast<int>(in_day / 3600);
  const auto minutes = static_cast<int>(in_day / 60 % 60);
  const auto digit = [](int n) { return static_cast<char>('0' + n); };
  return {digit(hours / 10), digit(hours % 10), ':', digit(minutes / 10), digit(minutes % 10)};
}

std::optional<std::int64_t> instant_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return db::parse_instant(value.get_ref<const std::string&>());
}

std::string format_duration_minutes(std::int64_t minutes) {
  if (minutes < 60) return std::to_string(std::max<std::int64_t>(minutes, 1)) + " min";
  if (minutes < 1440) return std::to_string(minutes / 60) + " h";
  if (minutes < 2880) return "1 day";
  return std::to_string(minutes / 1440) + " days";
}

db::Result<std::vector<QueueCandidate>> build_call_queue(db::Connection& conn, std::optional<std::int64_t> scope) {
  const Clock clock = clock_now();
  Found found{Purpose::queue, {}, {}};
  CRM_TRY(find_candidates(conn, scope, clock, found));
  return reduce(found, clock);
}

db::Result<std::optional<std::int64_t>> pick_script_for_lead(db::Connection& conn, const std::string& stage_key,
                                                             const std::string& stage_kind) {
  const auto purpose = script_purpose_of(stage_key, stage_kind);
  if (purpose) {
    const auto row = CRM_TRY(db::query_opt(conn, kScriptForPurpose, {*purpose}));
    if (row) return db::whole_number(row->value("id", Json()));
  }
  const auto row = CRM_TRY(db::query_opt(conn, kFirstActiveScript));
  if (!row) return std::optional<std::int64_t>();
  return db::whole_number(row->value("id", Json()));
}

namespace {

// The script suggested for each stage met, picked as pick_script_for_lead
// picks it from the active scripts, read once: two statements for each stage
// of the forty leads cost more than reading the few scripts a centre keeps.
class ScriptsByStage {
 public:
  explicit ScriptsByStage(db::Connection& conn) : m_conn(conn) {}

  // Each stage's pick is kept: the forty leads stand in a few stages, and
  // working out a stage's purpose again for each lead cost more than its row.
  db::Result<std::optional<std::int64_t>> of(const std::string& stage_key, const std::string& stage_kind) {
    for (const Picked& picked : m_picked)
      if (picked.stage_key == stage_key && picked.stage_kind == stage_kind) return picked.script;
    const auto script = CRM_TRY(pick(stage_key, stage_kind));
    m_picked.push_back({stage_key, stage_kind, script});
    return script;
  }

 private:
  struct Script {
    std::int64_t id;
    std::optional<std::string> purpose;
  };
  struct Picked {
    std::string stage_key;
    std::string stage_kind;
    std::optional<std::int64_t> script;
  };

  db::Result<std::optional<std::int64_t>> pick(const std::string& stage_key, const std::string& stage_kind) {
    if (!m_active) m_active = CRM_TRY(active_scripts());
    const auto purpose = script_purpose_of(stage_key, stage_kind);
    for (const Script& script : *m_active)
      if (purpose && script.purpose == *purpose) return std::optional<std::int64_t>(script.id);
    if (m_active->empty()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(m_active->front().id);
  }

  // In id order, as the picking statements take the lowest.
  db::Result<std::vector<Script>> active_scripts() {
    std::vector<Script> scripts;
    CRM_TRY(db::for_each_row(m_conn, kActiveScripts, {}, [&](const db::RowView& row) {
      if (const auto id = row.integer(0)) {
        const auto purpose = row.text(1);
        scripts.push_back({*id, purpose ? std::optional<std::string>(*purpose) : std::nullopt});
      }
    }));
    return scripts;
  }

  db::Connection& m_conn;
  std::optional<std::vector<Script>> m_active;
  std::vector<Picked> m_picked;
};

// The candidates' lead ids as the JSON array their records are read by: the
// forty change after every call a desk makes, and with the ids in the
// statement's text each forty would be a statement of its own, prepared again
// (which cost more than reading the forty) and pushing the statements every
// other read keeps out of the cache.
std::string candidates_lead_ids(const std::vector<QueueCandidate>& candidates) {
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const QueueCandidate& c : candidates) ids.push_back(c.lead_id);
  return core::lead_id_array(ids);
}

db::Result<Json> queue_item_values(db::Connection& conn, const std::vector<QueueCandidate>& candidates) {
  Json items = Json::array();
  // A lead's record is moved into its last item rather than copied (the
  // queue lists each lead once): forty records of forty members each copied
  // cost more than reading them.
  std::unordered_map<std::int64_t, std::size_t> uses;
  for (const QueueCandidate& c : candidates) ++uses[c.lead_id];
  Json rows = CRM_TRY(db::query_json(conn, core::LEADS_BY_ID_ARRAY, {candidates_lead_ids(candidates)}));
  std::unordered_map<std::int64_t, Json*> leads;
  for (Json& row : rows)
    if (const auto id = db::whole_number(row.value("id", Json()))) leads[*id] = &row;
  ScriptsByStage scripts(conn);
  for (const QueueCandidate& c : candidates) {
    const auto found = leads.find(c.lead_id);
    if (found == leads.end()) continue;
    Json& lead = *found->second;
    const auto script = CRM_TRY(
        scripts.of(db::json_text(lead.value("stage_key", Json())), db::json_text(lead.value("stage_kind", Json()))));
    items.push_back(Json{{"lead", --uses[c.lead_id] == 0 ? std::move(lead) : Json(lead)},
                         {"reason", c.reason},
                         {"kind", c.kind},
                         {"task_id", optional_json(c.task_id)},
                         {"due_at", optional_json(c.due_at)},
                         {"priority", c.priority},
                         {"script_id", optional_json(script)}});
  }
  return items;
}

void append_optional(const std::optional<std::int64_t>& value, std::string& out) {
  if (value)
    db::append_json_text(*value, out);
  else
    out += "null";
}

void append_optional(const std::optional<std::string>& value, std::string& out) {
  if (value)
    db::append_json_string(*value, out);
  else
    out += "null";
}

// One item as to_json_text writes its value, keys in byte order, the lead's
// record copied from its written row; `around` holds what is written before
// and after the record.
void append_item(const QueueCandidate& c, std::string_view lead, const std::optional<std::int64_t>& script,
                 std::string& around, db::WrittenBytes& out) {
  around.assign(R"({"due_at":)");
  append_optional(c.due_at, around);
  around += R"(,"kind":)";
  db::append_json_string(c.kind, around);
  around += R"(,"lead":)";
  db::append_written(around, out);
  db::append_written(lead, out);
  around.assign(R"(,"priority":)");
  db::append_json_text(c.priority, around);
  around += R"(,"reason":)";
  db::append_json_string(c.reason, around);
  around += R"(,"script_id":)";
  append_optional(script, around);
  around += R"(,"task_id":)";
  append_optional(c.task_id, around);
  around += '}';
  db::append_written(around, out);
}

// A lead's record as written, with the stage its script is picked by.
struct WrittenLead {
  std::int64_t lead_id = 0;
  std::size_t at = 0;
  std::size_t end = 0;
  std::string stage_key;
  std::string stage_kind;
};

const WrittenLead* written_lead(const std::vector<WrittenLead>& leads, std::int64_t lead_id) {
  const auto found =
      std::find_if(leads.begin(), leads.end(), [&](const WrittenLead& w) { return w.lead_id == lead_id; });
  return found == leads.end() ? nullptr : &*found;
}

// The records of the candidates' leads written into `records`, each lead's
// first. Each row's id and stage are read from its columns as it is written:
// searching the written text for them again cost a tenth of the queue. The
// forty are searched in a list: a map's entry for each cost more.
db::Result<std::vector<WrittenLead>> written_leads(db::Connection& conn, const std::vector<QueueCandidate>& candidates,
                                                   std::string& records) {
  std::vector<WrittenLead> leads;
  leads.reserve(candidates.size());
  int id_column = -1, key_column = -1, kind_column = -1;
  CRM_TRY(db::append_query_json_visiting(
      conn, core::LEADS_BY_ID_ARRAY, {candidates_lead_ids(candidates)}, records,
      [&](const db::RowView& row, std::size_t at) {
        if (id_column < 0) {
          id_column = row.column_named("id");
          key_column = row.column_named("stage_key");
          kind_column = row.column_named("stage_kind");
        }
        const auto id = id_column < 0 ? std::nullopt : row.integer(id_column);
        if (!id) return;
        const auto text = [&row](int column) {
          return column < 0 ? std::string() : db::sanitize_utf8(row.text(column).value_or(""));
        };
        if (!written_lead(leads, *id))
          leads.push_back(WrittenLead{*id, at, records.size(), text(key_column), text(kind_column)});
      }));
  return leads;
}

// The items written straight from the records' columns: the queue is asked
// for by every window that shows it, and building forty records of forty
// members as values only to write them out cost about a tenth of the call.
db::Result<Json> queue_item_text(db::Connection& conn, const std::vector<QueueCandidate>& candidates) {
  // Room for the usual record (under a kilobyte) of each, so that the text is
  // not copied again as it grows.
  constexpr std::size_t kRecordRoom = 1024;
  std::string records;
  records.reserve(kRecordRoom * candidates.size());
  const auto leads = CRM_TRY(written_leads(conn, candidates, records));
  ScriptsByStage scripts(conn);
  // Written straight into the reply's bytes: a text copied into them at the
  // end was one more copy of the whole list.
  db::WrittenBytes text;
  text.reserve(records.size() + 256 * candidates.size());
  text.push_back('[');
  std::string around;
  for (const QueueCandidate& c : candidates) {
    const WrittenLead* found = written_lead(leads, c.lead_id);
    if (!found) continue;
    const WrittenLead& lead = *found;
    const auto script = CRM_TRY(scripts.of(lead.stage_key, lead.stage_kind));
    if (text.size() > 1) text.push_back(',');
    append_item(c, std::string_view(records).substr(lead.at, lead.end - lead.at), script, around, text);
  }
  text.push_back(']');
  return db::written_json(std::move(text));
}

}  // namespace

db::Result<Json> render_queue_items(db::Connection& conn, const std::vector<QueueCandidate>& candidates,
                                    db::ReplyUse use) {
  if (candidates.empty()) return Json::array();
  if (use == db::ReplyUse::written_out) return queue_item_text(conn, candidates);
  return queue_item_values(conn, candidates);
}

db::Result<std::int64_t> call_queue_items(db::Connection& conn, bool only_user, std::int64_t user_id) {
  // The queue lists each lead with a candidate once, cut at 40.
  Found found{Purpose::length, {}, {}};
  CRM_TRY(find_candidates(conn, only_user ? std::optional<std::int64_t>(user_id) : std::nullopt, clock_now(), found));
  std::unordered_set<std::int64_t> leads;
  for (const Proposal& c : found.all) leads.insert(c.lead_id);
  return static_cast<std::int64_t>(std::min(leads.size(), kQueueLimit));
}

}  // namespace insight
