// When someone opens a lead on a linked desk, the desk first asks the centre
// for that lead's latest state, its history and its follow-ups, so that the
// panel does not wait for the next sync cycle. The person is waiting, so the
// refresh is bounded: 2 s per request, no step started after 2.5 s, and
// pauses that keep repeated opening from reaching the centre. It never fails
// the opening: whatever it managed to write is what the panel then shows.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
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
// No lead has id 0: the key holds the moment of the last 429.
constexpr std::int64_t kBusyKey = 0;
constexpr std::string_view kLeadExists = "SELECT COUNT(*) FROM leads WHERE id = ?1";

struct RefreshTimes {
  std::mutex mutex;
  std::map<std::int64_t, Clock::time_point> started;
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
  std::lock_guard hold(times.mutex);
  const auto busy = times.started.find(kBusyKey);
  if (busy != times.started.end() && less_than(busy->second, kBusyPause)) return false;
  const auto last = times.started.find(lead_id);
  if (last != times.started.end() && less_than(last->second, kLeadPause)) return false;
  times.started[lead_id] = Clock::now();
  return true;
}

void remember_busy_centre() {
  RefreshTimes& times = refresh_times();
  std::lock_guard hold(times.mutex);
  times.started[kBusyKey] = Clock::now();
}

std::optional<std::string> lead_centre_id_of(db::App& app, std::int64_t lead_id) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return std::nullopt;
  const auto centre_id = external_id_of(**conn, "leads", lead_id);
  return centre_id.ok() ? centre_id.value() : std::nullopt;
}

// Takes the centre's record of the lead in. False when the lead is gone
// afterwards (the centre merged it into another): its history has no place left.
SyncResult<bool> apply_lead_reply(db::App& app, std::int64_t lead_id, const Json& record) {
  PullChanges changes;
  bool still_here = true;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(apply_centre_lead(conn, record, changes));
    still_here = CRM_TRY(db::query_i64(conn, kLeadExists, {lead_id})) > 0;
    return {};
  }));
  // The person opened a lead the desk knows; it is no news to announce.
  changes.new_leads.clear();
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return still_here;
}

// Follow-ups taken in here raise no event: the panel being opened shows them.
SyncResult<void> refresh_follow_ups(db::App& app, std::string_view centre_id, const centre::RequestOptions& options) {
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

}  // namespace

void forget_lead_refreshes() {
  RefreshTimes& times = refresh_times();
  std::lock_guard hold(times.mutex);
  times.started.clear();
}

SyncResult<void> refresh_lead(db::App& app, std::string_view centre_id, const centre::RequestOptions& options,
                              Clock::time_point start, Clock::duration budget, std::int64_t lead_id) {
  const auto lead =
      SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/leads/" + std::string(centre_id) + "/", {}, {}, options));
  if (lead.status == 429) {
    remember_busy_centre();
    return {};
  }
  if (succeeded(lead) && !SYNC_TRY(apply_lead_reply(app, lead_id, lead.data))) return {};
  if (Clock::now() - start >= budget) return {};
  SYNC_TRY(pull_lead_history(app, lead_id, centre_id, options));
  if (Clock::now() - start >= budget) return {};
  return refresh_follow_ups(app, centre_id, options);
}

void refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args,
                              const std::optional<std::string>& token) {
  // Only a signed-in person may make the desk talk to the centre.
  if (!require_session_user(*app, token).ok()) return;
  if (centre::workspace_mode(*app) != "centre" || !centre::has_any_key(*app)) return;
  if (centre_recently_unreachable()) return;
  const Json& id = db::member_or_null(args, "id");
  if (!id.is_number_integer()) return;
  const auto lead_id = db::whole_number(id);
  if (!lead_id || !take_turn(*lead_id)) return;
  const auto centre_id = lead_centre_id_of(*app, *lead_id);
  if (!centre_id) return;
  centre::RequestOptions options;
  options.timeout = kRequestTimeout;
  const auto refreshed = refresh_lead(*app, *centre_id, options, Clock::now(), kBudget, *lead_id);
  if (!refreshed.ok() && refreshed.error().is_offline()) remember_unreachable();
}

}  // namespace crm_sync
