// The daily pass: the answered calls that have no review yet are reviewed on
// this computer, then every lead is scored again, once per centre day. On a
// workspace made elsewhere the pass is long (a copy of 100,000 leads came with
// 125,648 calls to review, half a minute to minutes of work), so start-up runs
// it at once only when it is short, and otherwise leaves it to a thread that
// runs it a slice at a time after the desk answers. Each slice is one
// transaction: a review is kept with its call and the scoring keeps how far
// it got, so a program stopped midway loses at most one slice and the next
// start goes on from there.
#include <algorithm>
#include <iostream>
#include <limits>
#include <string>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "db/transaction.hpp"
#include "lumoai/daily_pass.hpp"
#include "lumoai/forward.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;
namespace {

using db::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kScoredOn = "lumoai_scored_on";
// How far a pass cut into slices has scored the leads of a centre day:
// {"day": "YYYY-MM-DD", "after": the last lead id scored}.
constexpr std::string_view kScoringProgress = "lumoai_scoring_progress";

// What scoring reads of a lead, for a slice of leads at a time: the whole Lead
// record (its counters and every name) costs the pass more than the scoring.
// The stage is joined loosely so that a lead whose stage is gone is still seen.
constexpr std::string_view kLeadSlice =
    "SELECT l.id, l.do_not_contact, l.lost_reason, l.app_installed, l.value, l.tags_json, l.created_at, "
    "l.last_contact_at, s.id AS stage_row, s.key AS stage_key, s.name AS stage_name, s.kind AS stage_kind, "
    "so.key AS source_key, so.name AS source_name FROM leads l LEFT JOIN stages s ON s.id = l.stage_id "
    "LEFT JOIN sources so ON so.id = l.source_id WHERE l.id > ?1 ORDER BY l.id LIMIT ?2";
constexpr std::int64_t kWholePassLeads = 500;
// A slice reads few rows at a time, so that it ends close to its time.
constexpr std::int64_t kSliceLeads = 16;
constexpr std::int64_t kSliceCalls = 4;

// The pass's work in leads scored: a review costs about as much as scoring
// this many leads. Up to kLongPass (about half a second on a quiet machine)
// the pass runs before the desk answers.
constexpr std::int64_t kReviewWork = 8;
constexpr std::int64_t kLongPass = 10'000;
constexpr std::string_view kLeadCount = "SELECT COUNT(*) FROM leads";

std::string centre_today() {
  const std::int64_t local = db::now_seconds() + db::CENTRE_OFFSET_SECONDS;
  return db::format_instant(local).substr(0, 10);
}

bool scored_today(db::Connection& conn, const std::string& today) {
  const auto stored = db::stored_setting(conn, kScoredOn);
  return stored && stored->is_string() && stored->get<std::string>() == today;
}

// A lead that cannot be scored (a broken row, a statement that fails on it)
// must not keep the desk from opening or the others from being scored.
void log_unscored(std::int64_t lead_id, const db::AppError& error) {
  std::cerr << "[crm] rescore: lead " << lead_id << ": " << error.text() << std::endl;
}

db::Result<void> store_score(db::Connection& conn, const Json& lead) {
  if (db::member_or_null(lead, "stage_row").is_null())
    return db::app_error(db::ErrorCode::not_found, "That record no longer exists.");
  return store_lead_score(conn, lead);
}

void score_or_log(db::Connection& conn, const Json& lead) {
  if (auto stored = store_score(conn, lead); !stored.ok()) log_unscored(json_int(lead, "id"), stored.error());
}

// The day's scoring is done: the day is kept, and the progress of a pass in
// slices is no longer needed.
db::Result<void> mark_scored(db::Connection& conn, const std::string& today) {
  CRM_TRY(db::save_setting(conn, kScoredOn, Json(today)));
  CRM_TRY(db::execute_sql(conn, "DELETE FROM settings WHERE key = ?1", {kScoringProgress}));
  return {};
}

// Scores every lead, a slice at a time. Errors: a failed read of a slice.
db::Result<void> score_every_lead(db::Connection& conn) {
  std::int64_t after = 0;
  while (true) {
    const Json slice = CRM_TRY(db::query_json(conn, kLeadSlice, {after, kWholePassLeads}));
    if (slice.empty()) return {};
    for (const Json& lead : slice) score_or_log(conn, lead);
    after = json_int(slice.back(), "id");
  }
}

db::Result<void> run_daily_pass(db::Connection& conn, const std::vector<std::int64_t>& unreviewed,
                                const std::string& today) {
  review_calls_locally(conn, unreviewed);
  CRM_TRY(score_every_lead(conn));
  return mark_scored(conn, today);
}

// The last lead a pass in slices scored on `today`, 0 when it has not begun.
std::int64_t scored_up_to(db::Connection& conn, const std::string& today) {
  const auto progress = db::stored_setting(conn, kScoringProgress);
  if (!progress || !progress->is_object() || db::member_or_null(*progress, "day") != Json(today)) return 0;
  const Json& after = db::member_or_null(*progress, "after");
  return after.is_number_integer() ? after.get<std::int64_t>() : 0;
}

}  // namespace

db::Result<void> score_daily_pass(db::Connection& conn) {
  const std::vector<std::int64_t> unreviewed = CRM_TRY(unreviewed_calls(conn));
  const std::string today = centre_today();
  if (unreviewed.empty() && scored_today(conn, today)) return {};
  return db::in_transaction(conn, [&]() { return run_daily_pass(conn, unreviewed, today); });
}

db::Result<bool> daily_pass_is_long(db::Connection& conn) {
  const std::int64_t reviews = CRM_TRY(count_unreviewed_calls(conn, kLongPass / kReviewWork));
  std::int64_t work = reviews * kReviewWork;
  if (!scored_today(conn, centre_today())) work += CRM_TRY(db::query_i64(conn, kLeadCount));
  return work >= kLongPass;
}

db::Result<bool> DailyPassSlices::next(db::Connection& conn, std::chrono::microseconds budget) {
  const Clock::time_point until = Clock::now() + budget;
  return db::in_transaction(conn, [&]() -> db::Result<bool> {
    if (!CRM_TRY(review_until(conn, until))) return false;
    return score_until(conn, until);
  });
}

db::Result<bool> DailyPassSlices::review_until(db::Connection& conn, Clock::time_point until) {
  for (;;) {
    const std::vector<std::int64_t> ids = CRM_TRY(unreviewed_calls_after(conn, m_reviewed_to, kSliceCalls));
    if (ids.empty()) return true;
    for (const std::int64_t id : ids) {
      // A call that cannot be reviewed is logged and passed over, as in the
      // whole pass; the next start tries it again.
      review_calls_locally(conn, {id});
      m_reviewed_to = id;
      if (Clock::now() >= until) return false;
    }
  }
}

db::Result<bool> DailyPassSlices::score_until(db::Connection& conn, Clock::time_point until) {
  const std::string today = centre_today();
  if (scored_today(conn, today)) {
    CRM_TRY(mark_scored(conn, today));
    return true;
  }
  std::int64_t after = scored_up_to(conn, today);
  for (;;) {
    const Json leads = CRM_TRY(db::query_json(conn, kLeadSlice, {after, kSliceLeads}));
    if (leads.empty()) {
      CRM_TRY(mark_scored(conn, today));
      return true;
    }
    for (const Json& lead : leads) {
      score_or_log(conn, lead);
      after = json_int(lead, "id");
      if (Clock::now() < until) continue;
      CRM_TRY(db::save_setting(conn, kScoringProgress, Json{{"day", today}, {"after", after}}));
      return false;
    }
  }
}

}  // namespace lumoai
