// Two of the analyst's answers: "The desk now" (its default) and "Today so
// far". Both only count, within the asker's scope, and write nothing.
#include <array>

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

// Counts leads, not messages: a family with three unseen messages adds 1. The inner join leaves
// out messages that have no lead and gives the appended owner condition a lead row to test.
constexpr std::string_view kFamiliesWaiting =
    "SELECT COUNT(DISTINCT m.lead_id) FROM messages m JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' AND "
    "m.seen = 0";
constexpr std::string_view kOverdue = "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1";
// The range is half open and starts where kOverdue stops. At 15:00 an open task due at 14:00 is
// overdue, one due at 18:00 is due today, and one due at exactly 15:00 is due today, so no task is
// in both counts.
constexpr std::string_view kDueToday =
    "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at >= ?1 AND due_at < ?2";
constexpr std::string_view kNewLeadsSince = "SELECT COUNT(*) FROM leads l WHERE l.created_at >= ?1";
// Calls without an outcome are left out of all three figures. SUM over no rows gives NULL, so
// COALESCE turns a day without calls into zeros.
const std::string kCallsSince =
    "SELECT COUNT(*) AS calls, COALESCE(SUM(CASE WHEN outcome IN " + std::string(ANSWERED_OUTCOMES) +
    " THEN 1 ELSE 0 END), 0) AS answered, COALESCE(SUM(duration_sec), 0) AS seconds FROM calls WHERE outcome IS NOT "
    "NULL AND started_at >= ?1";
constexpr std::string_view kSentSince = "SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?1";

// A rolling window of 30 times 24 hours back from now, not a calendar month.
constexpr std::int64_t kThirtyDays = 30 * db::kDaySeconds;

// The fragment becomes part of the SQL and is not bound, so it must be a condition that can follow
// an open WHERE clause. Pass only what the scope helpers build here; values belong in the numbered
// parameters.
std::string with(std::string_view statement, const std::string& fragment) { return std::string(statement) + fragment; }

// The centre's midnight today as an instant (UTC+5, fixed).
std::int64_t local_day_start(std::int64_t now) { return db::centre_day_start(db::centre_day(now)); }

// The order of the tests is the order of urgency, and the first count above zero decides. With 0
// new leads, 3 families and 5 overdue follow-ups the answer points to the inbox and leaves the
// follow-ups unmentioned.
std::string first_thing(std::int64_t not_called, std::int64_t families, std::int64_t overdue) {
  if (not_called > 0) return "First: the new leads. [Open the call queue](/calls).";
  if (families > 0) return "First: the unanswered messages. [Open the inbox](/inbox).";
  if (overdue > 0) return "First: the overdue follow-ups. [Open follow-ups](/tasks).";
  return "Nothing is waiting: a good moment to work the pipeline. [Open the pipeline](/pipeline).";
}

}  // namespace

// Each figure is its own query, and the first one that fails ends the answer with its error, so a
// partly filled list is not given.
db::Result<std::string> answer_desk_now(db::Connection& conn, const AskerScope& asker) {
  const std::string own = owner_filter(asker);
  const std::int64_t now = db::now_seconds();
  const std::int64_t open = CRM_TRY(db::query_i64(conn, with(OPEN_LEAD_COUNT, own)));
  const std::int64_t hot = CRM_TRY(db::query_i64(conn, with(HOT_LEAD_COUNT, own)));
  const std::string since = db::format_instant(now - kThirtyDays);
  // Enrolled and lost share one starting instant, because the percentage below is taken of their
  // sum: 6 enrolled and 2 lost are passed as 6 of 8. When neither happened, share_percent is
  // called with 0 of 0.
  const std::int64_t enrolled = CRM_TRY(db::query_i64(conn, with(WON_SINCE_COUNT, own), {since}));
  const std::int64_t lost = CRM_TRY(db::query_i64(conn, with(LOST_SINCE_COUNT, own), {since}));
  const std::int64_t families = CRM_TRY(db::query_i64(conn, with(kFamiliesWaiting, own)));
  // This statement reads tasks without joining leads, so it is narrowed by the assignee and not by
  // the owner condition used above.
  const std::int64_t overdue =
      CRM_TRY(db::query_i64(conn, with(kOverdue, assignee_filter(asker)), {db::format_instant(now)}));
  // The same count with the same filter as in answer_today, so both answers agree on how many new
  // leads still wait for a call.
  const std::int64_t not_called = CRM_TRY(count_waiting_new_leads(conn, owner_scope_filter(asker)));

  return join_lines({
      "## The desk now",
      "",
      "- " + count_noun(open, "lead is", "leads are") + " open, " + std::to_string(hot) + " of them hot",
      "- " + count_noun(not_called, "new lead is", "new leads are") + " not called yet",
      "- " + std::to_string(enrolled) + " enrolled and " + std::to_string(lost) + " lost in the last 30 days (" +
          std::to_string(share_percent(enrolled, enrolled + lost)) + "% went our way)",
      "- " + count_noun(families, "family is", "families are") + " waiting for an answer",
      "- " + count_noun(overdue, "follow-up is", "follow-ups are") + " overdue",
      "",
      "### You can ask me",
      "",
      "- Who should I call first today?",
      "- Which source brings the families who enrol?",
      "- How is the team doing this month?",
      "- Why are we losing leads?",
      "- What is the forecast for this month?",
      "- Write a follow-up message for a lead by name",
  });
}

db::Result<std::string> answer_today(db::Connection& conn, const AskerScope& asker) {
  // The clock is read once for the whole answer. With separate readings, a task falling due
  // between them could be counted both as due today and as overdue.
  const std::int64_t now = db::now_seconds();
  // The day is the centre's, not the UTC one: at 20:30 UTC on 3 May it is already 01:30 on 4 May
  // there, so the count starts at 19:00 UTC on 3 May.
  const std::int64_t day_start = local_day_start(now);
  const std::string start = db::format_instant(day_start);
  const std::string end = db::format_instant(day_start + db::kDaySeconds);
  const std::string now_text = db::format_instant(now);

  const std::int64_t came_in = CRM_TRY(db::query_i64(conn, with(kNewLeadsSince, owner_scope_check(asker)), {start}));
  // The call and sent-message statements read no lead, so they are narrowed by user, while new
  // leads and enrolments are narrowed by owner.
  const Json calls = CRM_TRY(db::query_one(conn, with(kCallsSince, user_filter(asker)), {start}));
  const std::int64_t sent = CRM_TRY(db::query_i64(conn, with(kSentSince, user_filter(asker)), {start}));
  const std::int64_t enrolled = CRM_TRY(db::query_i64(conn, with(WON_SINCE_COUNT, owner_filter(asker)), {start}));
  const std::int64_t families = CRM_TRY(db::query_i64(conn, with(kFamiliesWaiting, owner_filter(asker))));
  const std::string tasks = assignee_filter(asker);
  const std::int64_t overdue = CRM_TRY(db::query_i64(conn, with(kOverdue, tasks), {now_text}));
  const std::int64_t due_today = CRM_TRY(db::query_i64(conn, with(kDueToday, tasks), {now_text, end}));
  const std::int64_t not_called = CRM_TRY(count_waiting_new_leads(conn, owner_scope_filter(asker)));
  // The seconds are added up before the division drops the remainder: three calls of 50 seconds
  // make 150 seconds and show as 2 minutes, where dividing each call would give 0.
  const std::string talk = format_minutes(json_int(calls, "seconds") / 60);

  return join_lines({
      "## Today so far",
      "",
      "- " + count_noun(came_in, "new lead", "new leads") + " came in; " + std::to_string(not_called) +
          " not called yet",
      "- " + count_noun(json_int(calls, "calls"), "call", "calls") + ", " +
          std::to_string(json_int(calls, "answered")) + " answered, " + talk + " on the phone",
      "- " + count_noun(sent, "message", "messages") + " sent",
      "- " + count_noun(enrolled, "enrolment", "enrolments") + " today",
      "- " + count_noun(families, "family is", "families are") + " waiting for an answer",
      "- " + count_noun(due_today, "follow-up is", "follow-ups are") + " still due today, " + std::to_string(overdue) +
          " overdue",
      "",
      first_thing(not_called, families, overdue),
  });
}

}  // namespace lumoai
