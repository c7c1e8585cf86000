// The last step of the pull: the centre's team activity feed, read from the
// day before the activity mark, serves only as an index of the leads someone
// touched; those leads, and a few whose history the desk never took in, get
// their histories pulled. The feed's entries themselves are stored nowhere.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr int kMaxPages = 5;
constexpr std::size_t kMaxLeads = 24;
constexpr std::int64_t kNeverSyncedPerPass = 12;
constexpr std::string_view kNeverSynced = R"sql(
  SELECT id, external_id FROM leads WHERE external_id IS NOT NULL AND history_synced_at IS NULL
  ORDER BY updated_at DESC LIMIT ?1)sql";

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

struct PassStart {
  std::optional<std::string> mark;
  std::string now;
};

// The feed starts a whole day before the mark, so that entries the centre
// records late are still seen.
std::string first_day(const PassStart& start) {
  const auto mark = start.mark ? db::parse_instant(*start.mark) : std::nullopt;
  const std::int64_t from = mark ? *mark : db::parse_instant(start.now).value_or(db::now_seconds());
  return db::format_instant(from - db::kDaySeconds).substr(0, 10);
}

std::optional<std::string> entry_time(const Json& entry) { return utc_time_text(db::member_or_null(entry, "time")); }

// Whether the page's last entry is not older than the mark: only then can the
// next page hold entries the desk has not seen.
bool page_reaches_past_mark(const Json& page, const std::optional<std::string>& mark) {
  if (!mark) return true;
  const auto time = entry_time(page.back());
  return !time || *time >= *mark;
}

SyncResult<std::vector<Json>> read_feed(db::App& app, const PassStart& start) {
  std::vector<Json> entries;
  const std::string from = first_day(start);
  for (int page = 1; page <= kMaxPages; ++page) {
    const centre::QueryPairs query = {{"from", from}, {"page_size", "100"}, {"page", std::to_string(page)}};
    const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/team-activity/", query));
    note_refused_read(reply);
    if (!succeeded(reply) || !reply.data.is_array() || reply.data.empty()) break;
    entries.insert(entries.end(), reply.data.begin(), reply.data.end());
    if (!page_reaches_past_mark(reply.data, start.mark) || db::member_or_null(reply.pagination, "has_next") != true)
      break;
  }
  return entries;
}

struct FeedReading {
  std::vector<std::string> touched;  // centre ids, newest entry first, each once
  std::optional<std::string> newest;
};

FeedReading read_entries(const std::vector<Json>& entries, const std::optional<std::string>& mark) {
  FeedReading reading{{}, mark};
  for (const Json& entry : entries) {
    const auto time = entry_time(entry);
    if (!time || (mark && *time <= *mark)) continue;
    if (!reading.newest || *time > *reading.newest) reading.newest = *time;
    const auto lead = db::whole_number(db::member_or_null(entry, "lead"));
    if (!lead) continue;
    const std::string centre_id = id_text(*lead);
    if (std::find(reading.touched.begin(), reading.touched.end(), centre_id) == reading.touched.end())
      reading.touched.push_back(centre_id);
  }
  return reading;
}

struct SelectedLead {
  std::int64_t id = 0;
  std::string centre_id;
};

bool selected(const std::vector<SelectedLead>& selection, std::int64_t id) {
  return std::any_of(selection.begin(), selection.end(), [id](const SelectedLead& lead) { return lead.id == id; });
}

db::Result<std::vector<SelectedLead>> select_leads(db::Connection& conn, const std::vector<std::string>& touched) {
  std::vector<SelectedLead> selection;
  for (const std::string& centre_id : touched)
    if (const auto local = CRM_TRY(local_id_by_external(conn, "leads", centre_id)))
      selection.push_back({*local, centre_id});
  const Json never_synced = CRM_TRY(db::query_json(conn, kNeverSynced, {kNeverSyncedPerPass}));
  for (const Json& row : never_synced) {
    const auto id = db::whole_number(db::member_or_null(row, "id"));
    const Json& centre_id = db::member_or_null(row, "external_id");
    if (id && centre_id.is_string() && !selected(selection, *id))
      selection.push_back({*id, centre_id.get<std::string>()});
  }
  if (selection.size() > kMaxLeads) selection.resize(kMaxLeads);
  return selection;
}

}  // namespace

SyncResult<void> pull_team_activity(db::App& app, bool first_pull) {
  PassStart start;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    start = {sync_mark(conn, "activity"), db::now_iso()};
    return {};
  }));
  std::vector<Json> entries;
  // The first pull brings every lead anyway; the feed is read from the next one on.
  if (!first_pull) entries = SYNC_TRY(read_feed(app, start));
  const FeedReading reading = read_entries(entries, start.mark);

  std::vector<SelectedLead> selection;
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    selection = CRM_TRY(select_leads(conn, reading.touched));
    return {};
  }));
  for (const SelectedLead& lead : selection) SYNC_TRY(pull_lead_history(app, lead.id, lead.centre_id));

  const std::string mark = reading.newest.value_or(start.now);
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return set_sync_mark(conn, "activity", mark); }));
  if (selection.empty()) return {};
  // One event for the whole pass: the interface reloads its leads once.
  auto conn = lock_database(app);
  if (conn.poisoned()) return SyncError(db::poisoned_lock());
  SYNC_TRY(db::emit_event(**conn, "lead.updated", "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
  return {};
}

}  // namespace crm_sync
