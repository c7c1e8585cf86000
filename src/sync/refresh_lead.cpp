// When someone opens a lead on a linked desk, the desk first asks the centre
// for that lead's latest state, its history and its follow-ups, so that the
// panel does not wait for the next sync cycle. The person is waiting, so the
// refresh is bounded: 2 s per request and 2.5 s in all, each request after the
// first given only what is left of the 2.5 s, and pauses that keep repeated
// opening from reaching the centre. It never fails the opening: whatever it
// managed to write is what the panel then shows, and the panel is told
// whether that changed the lead.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/thread_safety.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync.hpp"

namespace crm_sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kOfflinePause = 30s;
constexpr auto kBusyPause = 30s;  // after the centre answered 429
constexpr auto kLeadPause = 20s;
constexpr auto kRequestTimeout = 2s;
constexpr auto kBudget = 2500ms;
// The requests end this long before the budget does, so that the desk's own
// reads after them and the opening's answer still come within it: the person
// waits for the answer, not for the requests.
constexpr auto kAnswerReserve = 100ms;
// Less than this left for requests is too little for one to be answered: the
// step is skipped as if the budget were spent.
constexpr auto kLeastForRequest = 100ms;
// No lead has id 0: the key holds the moment of the last 429.
constexpr std::int64_t kBusyKey = 0;
constexpr std::string_view kLeadExists = "SELECT COUNT(*) FROM leads WHERE id = ?1";

// What the person sees of a lead and the centre can change: its row, its
// timeline (entries are only added) and its follow-ups.
constexpr std::string_view kLeadRow = "SELECT * FROM leads WHERE id = ?1";
constexpr std::string_view kNewestEntry = "SELECT MAX(id) AS newest FROM activities WHERE lead_id = ?1";
constexpr std::string_view kLeadTasks = "SELECT * FROM tasks WHERE lead_id = ?1 ORDER BY id";
// Columns the refresh itself moves whether or not the centre changed anything:
// the history mark, and the score the announcement works out again.
constexpr std::string_view kBookkeeping[] = {"history_synced_at", "score", "temperature"};

// The time a refresh may still spend on requests, handed out request by request.
class RefreshBudget {
 public:
  RefreshBudget(const RefreshWindow& window, const centre::RequestOptions& options)
      : m_end(window.start + window.budget - kAnswerReserve), m_now(window.now), m_options(options) {}

  // Too little is left to start a request.
  bool spent() const { return m_end - m_now() < kLeastForRequest; }
  // The options of a request starting now: its time-out cut to what is left,
  // never longer than the one a request may take; none once spent.
  std::optional<centre::RequestOptions> next_request() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - m_now());
    if (left < kLeastForRequest) return std::nullopt;
    centre::RequestOptions trimmed = m_options;
    trimmed.timeout = std::min(m_options.timeout.value_or(left), left);
    m_last_cut = trimmed.timeout != m_options.timeout;
    return trimmed;
  }
  // A request whose time-out the budget cut gives no answer, like a centre
  // that is gone; it only ends the refresh, so that a slow centre does not
  // pause every lead's refresh as an unreachable one does. A request that had
  // its whole time-out and got no answer still counts as the centre gone.
  SyncResult<void> excuse_cut_request(SyncResult<void> step) const {
    if (!step.ok() && step.error().is_offline() && m_last_cut && spent()) return {};
    return step;
  }

 private:
  Clock::time_point m_end;
  std::function<Clock::time_point()> m_now;
  centre::RequestOptions m_options;
  bool m_last_cut = false;  // the latest request's time-out was cut to the budget
};

struct RefreshTimes {
  db::Mutex mutex;
  std::map<std::int64_t, Clock::time_point> started CRM_GUARDED_BY(mutex);
};

RefreshTimes& refresh_times() {
  static RefreshTimes times;
  return times;
}

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// Pauses count whole elapsed seconds.
bool less_than(Clock::time_point since, std::chrono::seconds pause) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since) < pause;
}

bool centre_recently_unreachable() {
  auto status = sync_status().lock();
  return !status.poisoned() && status->offline_at && less_than(*status->offline_at, kOfflinePause);
}

void remember_unreachable() {
  auto status = sync_status().lock();
  if (!status.poisoned()) status->offline_at = Clock::now();
}

// Checks and books the lead's turn under one hold, so that two windows opening
// the same lead at once start one refresh; the turn is booked before any
// request, so a refresh that fails waits its pause as well.
bool take_turn(std::int64_t lead_id) {
  RefreshTimes& times = refresh_times();
  db::MutexLock hold(times.mutex);
  const auto busy = times.started.find(kBusyKey);
  if (busy != times.started.end() && less_than(busy->second, kBusyPause)) return false;
  const auto last = times.started.find(lead_id);
  if (last != times.started.end() && less_than(last->second, kLeadPause)) return false;
  times.started[lead_id] = Clock::now();
  return true;
}

void remember_busy_centre() {
  RefreshTimes& times = refresh_times();
  db::MutexLock hold(times.mutex);
  times.started[kBusyKey] = Clock::now();
}

// The lead as the person would see it, to tell afterwards whether the refresh
// changed it; null when it is gone.
db::Result<Json> lead_seen(db::Connection& conn, std::int64_t lead_id) {
  auto row = CRM_TRY(db::query_opt(conn, kLeadRow, {lead_id}));
  if (!row) return Json();
  for (const std::string_view column : kBookkeeping) row->erase(std::string(column));
  Json newest = CRM_TRY(db::query_json(conn, kNewestEntry, {lead_id}));
  Json tasks = CRM_TRY(db::query_json(conn, kLeadTasks, {lead_id}));
  return Json{{"lead", std::move(*row)}, {"newest_entry", std::move(newest)}, {"tasks", std::move(tasks)}};
}

// The lead's centre id and how it looks before the refresh, under one short hold.
struct LeadBefore {
  std::string centre_id;
  Json seen;
};

std::optional<LeadBefore> lead_before(db::App& app, std::int64_t lead_id) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return std::nullopt;
  const auto centre_id = external_id_of(**conn, "leads", lead_id);
  if (!centre_id.ok() || !centre_id.value()) return std::nullopt;
  auto seen = lead_seen(**conn, lead_id);
  if (!seen.ok()) return std::nullopt;
  return LeadBefore{*centre_id.value(), std::move(seen).value()};
}

// A lead the refresh removed (merged at the centre) changed as well; a read
// that fails claims no change.
bool changed_since(db::App& app, std::int64_t lead_id, const Json& before) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return false;
  const auto after = lead_seen(**conn, lead_id);
  return after.ok() && after.value() != before;
}

// Follow-ups taken in here raise no event: the panel being opened shows them.
SyncResult<void> ask_follow_ups(db::App& app, std::string_view centre_id, const centre::RequestOptions& options) {
  const auto reply =
      SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/leads/" + std::string(centre_id) + "/follow-ups/",
                              {{"page_size", "100"}}, {}, options));
  if (!succeeded(reply) || !reply.data.is_array()) return {};
  const std::vector<Json> follow_ups(reply.data.begin(), reply.data.end());
  PullChanges unannounced;
  SYNC_TRY(locked_pull(
      app, [&](db::Connection& conn) { return apply_follow_up_chunk(conn, follow_ups, std::nullopt, unannounced); }));
  return {};
}

SyncResult<void> refresh_follow_ups(db::App& app, std::string_view centre_id, RefreshBudget& budget) {
  const auto options = budget.next_request();
  if (!options) return {};
  return budget.excuse_cut_request(ask_follow_ups(app, centre_id, *options));
}

SyncResult<void> refresh_history(db::App& app, std::int64_t lead_id, std::string_view centre_id,
                                 RefreshBudget& budget) {
  if (budget.spent()) return {};
  const auto pulled = pull_lead_history(app, lead_id, centre_id, [&budget] { return budget.next_request(); });
  return budget.excuse_cut_request(pulled.ok() ? SyncResult<void>() : SyncResult<void>(pulled.error()));
}

}  // namespace

SyncResult<bool> take_in_centre_lead(db::App& app, std::int64_t lead_id, const Json& record) {
  PullChanges changes;
  bool still_here = true;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(apply_centre_lead(conn, record, changes));
    still_here = CRM_TRY(db::query_i64(conn, kLeadExists, {lead_id})) > 0;
    return {};
  }));
  // The desk knows the lead already: it is no news to announce.
  changes.new_leads.clear();
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return still_here;
}

void forget_lead_refreshes() {
  RefreshTimes& times = refresh_times();
  db::MutexLock hold(times.mutex);
  times.started.clear();
}

SyncResult<void> refresh_lead(db::App& app, std::string_view centre_id, const centre::RequestOptions& options,
                              const RefreshWindow& window, std::int64_t lead_id) {
  const auto lead =
      SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/leads/" + std::string(centre_id) + "/", {}, {}, options));
  if (lead.status == 429) {
    remember_busy_centre();
    return {};
  }
  if (succeeded(lead) && !SYNC_TRY(take_in_centre_lead(app, lead_id, lead.data))) return {};
  // The lead's own request starts the refresh and always has its 2 s; the
  // later ones share what is left, so the person never waits past the budget.
  RefreshBudget left{window, options};
  SYNC_TRY(refresh_history(app, lead_id, centre_id, left));
  return refresh_follow_ups(app, centre_id, left);
}

bool refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args,
                              const std::optional<std::string>& token) {
  // A desk not linked has nothing to refresh: it is told so by the link's own
  // state, without waiting for the database lock, so that opening a lead never
  // queues behind the clock's work there.
  if (centre::workspace_mode(*app) != "centre" || !centre::has_any_key(*app)) return false;
  // Only a signed-in person may make the desk talk to the centre.
  if (!require_session_user(*app, token).ok()) return false;
  if (centre_recently_unreachable()) return false;
  const Json& id = db::member_or_null(args, "id");
  if (!id.is_number_integer()) return false;
  const auto lead_id = db::whole_number(id);
  if (!lead_id || !take_turn(*lead_id)) return false;
  const auto before = lead_before(*app, *lead_id);
  if (!before) return false;
  centre::RequestOptions options;
  options.timeout = kRequestTimeout;
  const auto refreshed = refresh_lead(*app, before->centre_id, options, {Clock::now(), kBudget}, *lead_id);
  if (!refreshed.ok() && refreshed.error().is_offline()) remember_unreachable();
  return changed_since(*app, *lead_id, before->seen);
}

}  // namespace crm_sync
