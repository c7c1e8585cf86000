// `reports.today`: the day of the person at the desk, or of the whole centre
// for an admin, in one reply, with at most one piece of advice.
#include <algorithm>
#include <unordered_set>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "insight/centre_day.hpp"
#include "insight/insight.hpp"
#include "insight/reports.hpp"

namespace insight {
namespace {

using db::Json;

constexpr std::size_t kQueueShown = 8;
constexpr std::size_t kWaitingShown = 8;
constexpr std::int64_t kDefaultResponseTarget = 5;

// Sums are taken with TOTAL() and cast back: a whole-number SUM() fails the
// whole statement with "integer overflow" on one absurd stored value, while the
// cast saturates at the 64-bit limits and is exact for every ordinary total.
constexpr std::string_view kCallsToday =
    "SELECT COUNT(*) AS calls, CAST(TOTAL(duration_sec) AS INTEGER) AS seconds FROM calls "
    "WHERE outcome IS NOT NULL AND direction = 'out' AND started_at >= ?1";
constexpr std::string_view kTeamGoals =
    "SELECT CAST(TOTAL(daily_call_goal) AS INTEGER) AS calls, CAST(TOTAL(monthly_enrol_goal) AS INTEGER) AS enrolments "
    "FROM users WHERE role = 'agent' AND active = 1";
constexpr std::string_view kTasksDue =
    "SELECT COUNT(*) FROM tasks t WHERE t.done_at IS NULL AND t.due_at >= ?1 AND t.due_at < ?2";
// Overdue when ?1 is now; due today or overdue, each follow-up once, when ?1 is
// the start of tomorrow (one that fell late earlier today is both).
constexpr std::string_view kOpenTasksBefore = "SELECT COUNT(*) FROM tasks t WHERE t.done_at IS NULL AND t.due_at < ?1";
constexpr std::string_view kOldestOverdue =
    "SELECT MIN(t.due_at) FROM tasks t WHERE t.done_at IS NULL AND t.due_at < ?1";
// The new stage's leads, read from the stage's own index, the narrowest.
constexpr std::string_view kNewLeadCount =
    "SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.key = 'new'";
// The leads of a kind of stage, counted from an index that starts with the
// stage. Joined to the stages instead, an agent's counts walked every lead they
// own by the owner's index and read each one's row: 14 ms on 100,000 leads,
// where this takes a few hundredths. The leads' own conditions follow.
constexpr std::string_view kLeadsOfKind =
    "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = '{}')";
constexpr std::string_view kUnread =
    "SELECT COUNT(*) FROM messages m JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' AND m.seen = 0";
// The unseen replies of the families in scope, newest first, ?1 of them from
// the ?2nd on; the scope's condition and the order follow.
constexpr std::string_view kUnseenReplies = R"sql(
  SELECT m.lead_id, m.created_at FROM messages m JOIN leads l ON l.id = m.lead_id JOIN stages s ON s.id = l.stage_id
  WHERE m.direction = 'in' AND m.seen = 0)sql";
constexpr std::string_view kNewestFirst = " ORDER BY m.created_at DESC, m.id DESC LIMIT ?1 OFFSET ?2";
// The families with unseen replies and the time of each one's newest message,
// for sorting; the family's row is read in full only for the few shown. One of
// the two lists of families follows, then the scope's condition and the order.
constexpr std::string_view kWaitingOrder = R"sql(
  SELECT l.id AS lead_id,
         (SELECT m.id FROM messages m WHERE m.lead_id = l.id ORDER BY m.created_at DESC, m.id DESC LIMIT 1) AS last_id,
         (SELECT m.created_at FROM messages m WHERE m.lead_id = l.id
          ORDER BY m.created_at DESC, m.id DESC LIMIT 1) AS last_at
  FROM leads l JOIN stages s ON s.id = l.stage_id WHERE l.id IN )sql";
constexpr std::string_view kUnseenFamilies =
    "(SELECT m.lead_id FROM messages m WHERE m.direction = 'in' AND m.seen = 0)";
// Those among them with any message at or after ?1: the messages of that
// period are few, and each is checked against the small index of unseen replies.
constexpr std::string_view kUnseenFamiliesSince = R"sql((
  SELECT r.lead_id FROM messages r WHERE r.created_at >= ?1
    AND EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = r.lead_id AND m.direction = 'in' AND m.seen = 0)))sql";
constexpr std::int64_t kUnseenPage = 32;
constexpr std::string_view kWaitingFamily = R"sql(
  SELECT l.id AS lead_id, l.full_name AS lead_name, l.phone AS lead_phone, s.name AS stage_name,
         s.color AS stage_color, l.owner_id, u.full_name AS owner_name, l.app_installed,
         (SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0) AS unread,
         (SELECT group_concat(DISTINCT m.channel) FROM messages m WHERE m.lead_id = l.id) AS channels
  FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN users u ON u.id = l.owner_id WHERE l.id = ?1)sql";
constexpr std::string_view kMessage =
    "SELECT m.*, u.full_name AS user_name FROM messages m LEFT JOIN users u ON u.id = m.user_id WHERE m.id = ?1";
constexpr std::string_view kRecent =
    "SELECT a.*, l.full_name AS lead_name, u.full_name AS user_name FROM activities a "
    "JOIN leads l ON l.id = a.lead_id LEFT JOIN users u ON u.id = a.user_id";

// The conditions that narrow the figures and lists to one person's share;
// all empty for an admin. The id is a whole number, so writing it into the
// statement cannot change the statement's shape.
struct Scope {
  std::optional<std::int64_t> user;  // none for the whole centre
  std::string owned, owned_or_unassigned, own_calls, own_tasks, own_activities;

  static Scope of(bool admin, std::int64_t id) {
    if (admin) return {};
    const std::string n = std::to_string(id);
    return {id,
            " AND l.owner_id = " + n,
            " AND (l.owner_id = " + n + " OR l.owner_id IS NULL)",
            " AND user_id = " + n,
            " AND t.assignee_id = " + n,
            " WHERE a.user_id = " + n};
  }
};

struct Today {
  std::int64_t now, start_of_today, start_of_tomorrow, start_of_month;
};

Today today_at(std::int64_t now) {
  const std::int64_t day = db::centre_day(now);
  const std::int64_t day_of_month = std::stoll(local_date_text(day).substr(8, 2));
  return {now, db::centre_day_start(day), db::centre_day_start(day + 1),
          db::centre_day_start(day - (day_of_month - 1))};
}

std::int64_t whole_or_zero(const Json& value) { return db::whole_number(value).value_or(0); }

std::string with_value(std::string_view text, const std::string& value) {
  std::string out(text);
  out.replace(out.find("{}"), 2, value);
  return out;
}

Json tip(std::string_view id, std::string_view tone, std::string title, std::string detail, std::string metric,
         std::string_view label, std::string route) {
  return Json{{"id", id},         {"tone", tone},     {"title", std::move(title)},
              {"detail", detail}, {"metric", metric}, {"action", Json{{"label", label}, {"route", std::move(route)}}}};
}

db::Result<Json> day_stats(db::Connection& conn, const Json& user, const Scope& scope, const Today& t) {
  const std::string start = db::format_instant(t.start_of_today);
  const Json calls = CRM_TRY(db::query_one(conn, std::string(kCallsToday) + scope.own_calls, {start}));
  const std::int64_t seconds = whole_or_zero(calls.value("seconds", Json()));
  Json goals = user;
  if (!scope.user) {
    const Json team = CRM_TRY(db::query_one(conn, kTeamGoals));
    goals = Json{{"daily_call_goal", team.value("calls", Json())},
                 {"monthly_enrol_goal", team.value("enrolments", Json())}};
  }
  const auto count_of_kind = [&](std::string_view kind, std::string_view leads, db::Params params = {}) {
    return db::query_i64(conn, with_value(kLeadsOfKind, std::string(kind)) + std::string(leads) + scope.owned, params);
  };
  // Each figure is read before the reply is built: a return from inside the
  // braces would leave the members already built there unfreed.
  const std::int64_t tasks_due = CRM_TRY(
      db::query_i64(conn, std::string(kTasksDue) + scope.own_tasks, {start, db::format_instant(t.start_of_tomorrow)}));
  const std::int64_t tasks_overdue =
      CRM_TRY(db::query_i64(conn, std::string(kOpenTasksBefore) + scope.own_tasks, {db::format_instant(t.now)}));
  const std::int64_t tasks_to_do = CRM_TRY(
      db::query_i64(conn, std::string(kOpenTasksBefore) + scope.own_tasks, {db::format_instant(t.start_of_tomorrow)}));
  const std::int64_t new_leads = CRM_TRY(db::query_i64(conn, std::string(kNewLeadCount) + scope.owned));
  const std::int64_t hot_leads = CRM_TRY(count_of_kind("open", " AND l.temperature = 'hot'"));
  const std::int64_t enrolled_month =
      CRM_TRY(count_of_kind("won", " AND l.stage_changed_at >= ?1", {db::format_instant(t.start_of_month)}));
  const std::int64_t unread = CRM_TRY(db::query_i64(conn, std::string(kUnread) + scope.owned));
  return Json{
      {"calls_today", whole_or_zero(calls.value("calls", Json()))},
      {"call_goal", whole_or_zero(goals.value("daily_call_goal", Json()))},
      {"talk_minutes", db::round_whole(static_cast<double>(seconds) / 60.0)},
      {"tasks_due", tasks_due},
      {"tasks_overdue", tasks_overdue},
      {"tasks_to_do", tasks_to_do},
      {"new_leads", new_leads},
      {"hot_leads", hot_leads},
      {"enrolled_month", enrolled_month},
      {"enrol_goal", whole_or_zero(goals.value("monthly_enrol_goal", Json()))},
      {"unread", unread},
  };
}

// Newest message first, by its time compared as text; rows whose newest
// message has no text time go last, and equal rows keep their order.
void sort_by_last_message(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const Json& x = a["last_at"];
    const Json& y = b["last_at"];
    if (!x.is_string() || !y.is_string()) return x.is_string() && !y.is_string();
    return x.get_ref<const std::string&>() > y.get_ref<const std::string&>();
  });
}

Json channel_list(const Json& value) {
  if (!value.is_string()) return Json::array({""});
  Json list = Json::array();
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    list.push_back(text.substr(from, comma - from));
  list.push_back(text.substr(from));
  return list;
}

// The time of the newest unseen reply of the eighth family to have written,
// walking the unseen replies newest first; none when fewer families wait (or
// the time is not text). Each of those eight has a last message at least that
// new, so a family whose messages are all older cannot be among those shown.
db::Result<std::optional<std::string>> eighth_family_reply(db::Connection& conn, const Scope& scope) {
  const std::string sql = std::string(kUnseenReplies) + scope.owned + std::string(kNewestFirst);
  std::unordered_set<std::int64_t> families;
  for (std::int64_t from = 0;; from += kUnseenPage) {
    const Json rows = CRM_TRY(db::query_json(conn, sql, {kUnseenPage, from}));
    for (const Json& row : rows) {
      families.insert(db::json_to_i64(row.value("lead_id", Json())));
      if (families.size() < kWaitingShown) continue;
      const Json& at = row.value("created_at", Json());
      return db::json_optional_text(at);
    }
    if (rows.size() < static_cast<std::size_t>(kUnseenPage)) return std::optional<std::string>();
  }
}

// The waiting families that can be among those shown, in lead id order: the
// order that families whose last messages came at the same time keep.
db::Result<Json> waiting_order(db::Connection& conn, const Scope& scope) {
  const auto since = CRM_TRY(eighth_family_reply(conn, scope));
  const std::string sql = std::string(kWaitingOrder) + std::string(since ? kUnseenFamiliesSince : kUnseenFamilies) +
                          scope.owned + " ORDER BY l.id";
  if (since) return db::query_json(conn, sql, {*since});
  return db::query_json(conn, sql);
}

// The waiting families are sorted by the time of their newest message, and
// only the families shown are read in full with that message.
db::Result<Json> waiting_families(db::Connection& conn, const Scope& scope) {
  Json rows = CRM_TRY(waiting_order(conn, scope));
  std::vector<Json> sorted;
  for (Json& row : rows)
    if (db::whole_number(row.value("last_id", Json()))) sorted.push_back(std::move(row));
  sort_by_last_message(sorted);
  Json waiting = Json::array();
  for (const Json& candidate : sorted) {
    if (waiting.size() == kWaitingShown) break;
    const std::int64_t last_id = *db::whole_number(candidate["last_id"]);
    const auto message = CRM_TRY(db::query_opt(conn, kMessage, {last_id}));
    if (!message) continue;
    auto family = CRM_TRY(db::query_opt(conn, kWaitingFamily, {db::json_to_i64(candidate["lead_id"])}));
    if (!family) continue;
    (*family)["channels"] = channel_list(family->value("channels", Json()));
    (*family)["last"] = *message;
    waiting.push_back(std::move(*family));
  }
  return waiting;
}

// The ids of the page first, then their records: the lead record's counters
// are computed for 8 leads, not for every lead in the stage.
db::Result<Json> newest_leads(db::Connection& conn, const Scope& scope) {
  const Json ids =
      CRM_TRY(db::query_json(conn, "SELECT l.id FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.key = 'new'" +
                                       scope.owned_or_unassigned + " ORDER BY l.created_at DESC, l.id DESC LIMIT 8"));
  return core::load_leads(conn, core::ids_of_rows(ids), "l.created_at DESC, l.id DESC");
}

std::int64_t response_target(db::Connection& conn) {
  const auto stored = db::whole_number(db::load_settings(conn).value("first_response_minutes", Json()));
  return stored ? std::max<std::int64_t>(1, *stored) : kDefaultResponseTarget;
}

std::optional<Json> waiting_new_tip(const std::vector<QueueCandidate>& queue, std::int64_t target) {
  std::int64_t n = 0, longest = 0;
  for (const QueueCandidate& c : queue)
    if (c.kind == "new" && c.waited > target) {
      ++n;
      longest = std::max(longest, c.waited);
    }
  if (n == 0) return std::nullopt;
  std::string title = n == 1 ? std::string("1 new lead is waiting for a first call")
                             : with_value("{} new leads are waiting for a first call", std::to_string(n));
  std::string detail = with_value(
      with_value("The longest has waited {}. Families rung within {} minutes of asking enrol far more often.",
                 format_duration_minutes(longest)),
      std::to_string(target));
  return tip("waiting-new", "danger", std::move(title), std::move(detail), count_phrase(n, "lead", "leads"),
             "Open the call queue", "/calls");
}

db::Result<Json> overdue_tip(db::Connection& conn, const Scope& scope, std::int64_t overdue, std::int64_t now) {
  const auto oldest =
      CRM_TRY(db::query_text(conn, std::string(kOldestOverdue) + scope.own_tasks, {db::format_instant(now)}));
  const auto due = oldest ? db::parse_instant(*oldest) : std::nullopt;
  const std::int64_t late = due ? std::max<std::int64_t>(0, (now - *due) / 60) : 0;
  std::string title = overdue == 1 ? std::string("1 follow-up is overdue")
                                   : with_value("{} follow-ups are overdue", std::to_string(overdue));
  std::string detail =
      with_value("The oldest is {} late. A promise kept late still beats a new call: clear these first.",
                 format_duration_minutes(late));
  return tip("overdue-follow-ups", "warning", std::move(title), std::move(detail),
             count_phrase(overdue, "follow-up", "follow-ups"), "Open follow-ups", "/tasks");
}

std::string warmest_detail(const Json& lead, std::int64_t now) {
  std::string where;
  for (const char* key : {"stage_name", "course_name"}) {
    const Json& value = lead.value(key, Json());
    if (!value.is_string()) continue;
    where += (where.empty() ? "" : " · ") + value.get<std::string>();
  }
  const auto last = instant_of(lead.value("last_contact_at", Json()));
  const std::string contact =
      last ? with_value("Last contact {} ago.", format_duration_minutes(std::max<std::int64_t>(0, (now - *last) / 60)))
           : std::string("Nobody has spoken to them yet.");
  return "The warmest lead you have: " + where + ". " + contact;
}

db::Result<Json> call_first_tip(db::Connection& conn, const Scope& scope, std::int64_t now) {
  // The id first, then the record, so that the record's counters are not
  // computed for every hot lead.
  const auto warmest =
      CRM_TRY(db::query_opt(conn,
                            "SELECT l.id FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open' AND "
                            "l.temperature = 'hot' AND l.do_not_contact = 0" +
                                scope.owned_or_unassigned + " ORDER BY l.score DESC, l.id LIMIT 1"));
  if (!warmest) return Json(nullptr);
  const auto lead = CRM_TRY(
      db::query_opt(conn, std::string(core::LEAD_SELECT) + " WHERE l.id = ?1", {db::json_to_i64((*warmest)["id"])}));
  if (!lead) return Json(nullptr);
  const Json& name = lead->value("full_name", Json());
  return tip("call-first", "primary", with_value("Call {} first", db::json_text(name)), warmest_detail(*lead, now),
             std::to_string(whole_or_zero(lead->value("score", Json()))), "Open lead",
             "/leads?lead=" + std::to_string(whole_or_zero(lead->value("id", Json()))));
}

db::Result<Json> day_tip(db::Connection& conn, const Scope& scope, const std::vector<QueueCandidate>& queue,
                         std::int64_t overdue, std::int64_t now) {
  if (auto waiting = waiting_new_tip(queue, response_target(conn))) return std::move(*waiting);
  if (overdue >= 1) return overdue_tip(conn, scope, overdue, now);
  return call_first_tip(conn, scope, now);
}

}  // namespace

std::string count_phrase(std::int64_t n, std::string_view singular, std::string_view plural) {
  return n == 1 ? "1 " + std::string(singular) : std::to_string(n) + " " + std::string(plural);
}

db::Result<Json> report_today(const std::optional<Json>& user, db::Connection& conn) {
  const auto id = user ? db::whole_number(user->value("id", Json())) : std::nullopt;
  if (!id) return db::sign_in_first();
  const bool admin = user->value("role", Json()) == Json("admin");
  const Scope scope = Scope::of(admin, *id);
  const Today t = today_at(db::now_seconds());

  Json stats = CRM_TRY(day_stats(conn, *user, scope, t));
  const std::vector<QueueCandidate> queue = CRM_TRY(build_call_queue(conn, scope.user));
  stats["queue_size"] = queue.size();
  const std::vector<QueueCandidate> head(queue.begin(), queue.begin() + std::min(queue.size(), kQueueShown));
  Json queue_items = CRM_TRY(render_queue_items(conn, head));
  Json tasks = CRM_TRY(db::query_json(conn,
                                      std::string(core::TASK_SELECT) + " WHERE t.done_at IS NULL AND t.due_at < ?1" +
                                          scope.own_tasks + " ORDER BY t.due_at, t.id LIMIT 30",
                                      {db::format_instant(t.start_of_tomorrow)}));
  Json new_leads = CRM_TRY(newest_leads(conn, scope));
  Json waiting = CRM_TRY(waiting_families(conn, scope));
  Json recent = CRM_TRY(db::query_json(
      conn, std::string(kRecent) + scope.own_activities + " ORDER BY a.created_at DESC, a.id DESC LIMIT 12"));
  Json advice = CRM_TRY(day_tip(conn, scope, queue, stats["tasks_overdue"].get<std::int64_t>(), t.now));
  return Json{{"user", *user},
              {"stats", std::move(stats)},
              {"queue", std::move(queue_items)},
              {"tasks", std::move(tasks)},
              {"new_leads", std::move(new_leads)},
              {"waiting", std::move(waiting)},
              {"recent", std::move(recent)},
              {"tip", std::move(advice)}};
}

}  // namespace insight
