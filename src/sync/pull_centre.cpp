// The pull of the sync cycle: the centre's catalog, owner options, desk
// records, leads, follow-ups and the exchanges after them, in a fixed order.
// Each step reads the centre without the database lock and writes what it
// received under the lock, in pull transactions short enough for the
// interface's polls to get in between.
#include <algorithm>

#include <nlohmann/json.hpp>

#include <iostream>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/hold_watch.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "sync/internal.hpp"
#include "sync/list_walk.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr auto kCatalogEvery = std::chrono::seconds(60);
constexpr auto kOwnersEvery = std::chrono::seconds(300);
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// Whether a throttled step is due: never run in this process, or at least
// `every` whole seconds ago.
bool due(std::optional<Clock::time_point> SyncStatus::*moment, std::chrono::seconds every) {
  auto status = sync_status().lock();
  if (status.poisoned()) return true;
  const auto& at = (*status).*moment;
  return !at || std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *at) >= every;
}

void record_moment(std::optional<Clock::time_point> SyncStatus::*moment) {
  auto status = sync_status().lock();
  if (!status.poisoned()) (*status).*moment = Clock::now();
}

bool desk_is_off() {
  auto status = sync_status().lock();
  return !status.poisoned() && status->desk == false;
}

// ---- Catalog and owner options
// ----------------------------------------------------

SyncResult<void> pull_catalog(db::App& app, bool first_pull) {
  if (!first_pull && !due(&SyncStatus::stages_pulled_at, kCatalogEvery)) return {};
  const centre::QueryPairs query = {{"page_size", "100"}};
  const auto stages = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/stages/", query));
  const auto sources = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/sources/", query));
  note_refused_read(stages);
  note_refused_read(sources);
  // Only a readable list is the centre's pipeline: taken for an empty one, a
  // page that could not be read would remove every stage no lead stands in.
  if (answers_another_shape(stages)) return db::app_error(db::ErrorCode::error, note_wrong_answer("/crm/stages/"));
  if (succeeded(stages) && !stages.data.is_array())
    return db::app_error(db::ErrorCode::error, std::string(kUnreadableAnswer));
  if (succeeded(stages))
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return apply_centre_stages(conn, stages, sources); }));
  record_moment(&SyncStatus::stages_pulled_at);
  return {};
}

SyncResult<void> pull_owners(db::App& app, bool first_pull, int max_pages) {
  if (!first_pull && !due(&SyncStatus::owners_pulled_at, kOwnersEvery)) return {};
  Json items = Json::array();
  bool refused = false;
  bool whole_list = false;
  for (int page = 1; page <= max_pages; ++page) {
    const centre::QueryPairs query = {{"page_size", "100"}, {"page", std::to_string(page)}};
    const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/crm/owner-options/", query));
    if (!succeeded(reply)) {
      note_refused_read(reply);
      refused = true;
      break;
    }
    // Taken for the end of the list, it would leave every owner not on the pages before it inactive.
    if (answers_another_shape(reply)) {
      note_wrong_answer("/crm/owner-options/");
      refused = true;
      break;
    }
    if (reply.data.is_array()) items.insert(items.end(), reply.data.begin(), reply.data.end());
    if (!reply.data.is_array() || reply.data.empty() || db::member_or_null(reply.pagination, "has_next") != true) {
      whole_list = true;
      break;
    }
  }
  if (!(refused && items.empty()))
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) {
      return apply_owner_options(conn, items, whole_list ? OwnerList::complete : OwnerList::partial);
    }));
  record_moment(&SyncStatus::owners_pulled_at);
  return {};
}

// ---- Paged lists of leads and follow-ups
// --------------------------------------------

ListStep leads_step(const PullPageCaps& caps) {
  return {"/crm/leads/", "leads", "leads_resume", "leads_unreadable", caps.leads, caps.chunk_time};
}
ListStep follow_ups_step(const PullPageCaps& caps) {
  return {"/crm/follow-ups/",     "followups",     "followups_resume",
          "followups_unreadable", caps.follow_ups, caps.chunk_time};
}

// Where an unfinished walk through a long list stands, kept in sync_marks
// beside the mark: the place to go on from, the keys of the records read
// last, and the newest time the walk has met. A walk kept by an older build
// names the page to read again instead.
struct Resume {
  std::int64_t next = 0;
  std::vector<std::string> last_read;
  std::optional<std::string> newest;
};

constexpr std::int64_t kOldPageSize = 100;

Resume read_resume(db::Connection& conn, std::string_view name) {
  const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
  const Json& stored = db::member_or_null(marks, name);
  Resume resume;
  const auto next = db::whole_number(db::member_or_null(stored, "at"));
  const auto page = db::whole_number(db::member_or_null(stored, "page"));
  if (next && *next > 0 && *next < 100000000) resume.next = *next;
  if (!next && page && *page > 1 && *page < 1000000) resume.next = (*page - 1) * kOldPageSize;
  const Json& keys = db::member_or_null(stored, "last_read");
  if (keys.is_array())
    for (const Json& key : keys)
      if (key.is_string()) resume.last_read.push_back(key.get<std::string>());
  resume.newest = utc_time_text(db::member_or_null(stored, "newest"));
  return resume;
}

Json resume_json(const Pages& pages, const std::optional<std::string>& newest) {
  return Json{{"at", pages.next}, {"last_read", pages.last_read}, {"newest", newest ? Json(*newest) : Json()}};
}

struct StepStart {
  WalkStart walk;
  Resume resume;
};

// Where the desk's clock stood when a list's mark was last set by a walk
// that met the centre's clock.
std::string mark_set_at_name(const ListStep& step) { return std::string(step.mark_name) + "_set_at"; }
// Where the desk's clock stood when a list's mark last moved, and when a
// walk last read the whole window behind it.
std::string mark_moved_at_name(const ListStep& step) { return std::string(step.mark_name) + "_moved_at"; }
std::string window_read_at_name(const ListStep& step) { return std::string(step.mark_name) + "_window_at"; }

// Seconds since the desk's clock stood at the time the mark `name` holds (none: not known).
std::optional<std::int64_t> seconds_since(db::Connection& conn, const std::string& name) {
  const auto set_at = sync_mark(conn, name);
  const auto at = set_at ? db::parse_instant(*set_at) : std::nullopt;
  if (!at) return std::nullopt;
  return db::now_seconds() - *at;
}

// How often the window behind a new mark is read again whole.
constexpr std::int64_t kWindowEverySeconds = 60;

// Whether a walk reads the whole window behind its mark again. Only while
// the mark is new: once it has stood as long as the window by the desk's
// clock, every record stamped below it has had the time a centre takes to
// commit it, and walks since have read them all. While it is new, the first
// walk after it moved reads the window, and then one walk a minute: a record
// whose commit lagged a few seconds behind its stamp comes with the next walk
// (it lies within the seconds each walk reads), one that lagged longer
// within a minute.
bool reads_window(db::Connection& conn, const ListStep& step) {
  const auto moved = seconds_since(conn, mark_moved_at_name(step));
  if (!moved) return true;
  if (*moved > kMarkOverlapSeconds + kWindowEverySeconds) return false;
  const auto read = seconds_since(conn, window_read_at_name(step));
  return !read || *read >= *moved || *read >= kWindowEverySeconds;
}

db::Result<StepStart> step_start(db::Connection& conn, const ListStep& step) {
  const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
  StepStart start{{}, read_resume(conn, step.resume_name)};
  start.walk = WalkStart{sync_mark(conn, step.mark_name),
                         start.resume.next,
                         start.resume.last_read,
                         db::member_or_null(marks, step.unreadable_name) == Json(true),
                         seconds_since(conn, mark_set_at_name(step)),
                         reads_window(conn, step)};
  return start;
}

db::Result<StepStart> read_step_start(db::App& app, const ListStep& step) {
  return with_database(app, [&](db::Connection& conn) { return step_start(conn, step); });
}

SyncResult<Pages> read_step_pages(db::App& app, const ListStep& step, const StepStart& start) {
  Pages pages = SYNC_TRY(walk_list(app, step, start.walk));
  if (pages.met_unreadable != start.walk.unreadable_before)
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) {
      return set_sync_mark(conn, step.unreadable_name, pages.met_unreadable ? Json(true) : Json());
    }));
  return pages;
}

// Notes, once its records are in, that a walk from no mark (the list's first,
// or a walk of the whole list) reached the list's end.
void note_if_walked_whole(const ListStep& step, const StepStart& start, const Pages& pages) {
  if (start.walk.mark || pages.ending != Ending::whole) return;
  auto status = sync_status().lock();
  if (!status.poisoned()) status->walked_whole_at.insert_or_assign(std::string(step.mark_name), Clock::now());
}

// Notes the desk's time when a list's mark moved from `before` (or first
// when no move was ever noted): the window behind it is read again whole
// until the mark has stood a while.
db::Result<void> note_mark_moved(db::Connection& conn, const ListStep& step, const std::optional<std::string>& before) {
  if (sync_mark(conn, step.mark_name) == before && sync_mark(conn, mark_moved_at_name(step))) return {};
  return set_sync_mark(conn, mark_moved_at_name(step), db::now_iso());
}

// Where the walk leaves the marks. A whole walk moves the mark to the newest
// time it met, never past the centre's clock (a record stamped ahead of it
// would hide the records changed after the clock is set right), or to the
// mark it was brought back to when it met nothing newer. A walk cut short never moves it past what was read: a refused
// page leaves everything for the next pull to read again, and the page cap
// leaves the place to go on from (the next walk's first page holds the
// records read last again, in case the centre's list moved meanwhile).
db::Result<void> settle_marks(db::Connection& conn, const ListStep& step, const StepStart& start, const Pages& pages,
                              const std::function<db::Result<void>(const std::optional<std::string>&)>& save_mark) {
  auto newest = not_ahead_of(newer(start.resume.newest, pages.newest), pages.centre_clock);
  switch (pages.ending) {
    case Ending::whole:
      if (!newest && pages.mark != start.walk.mark) newest = pages.mark;
      CRM_TRY(save_mark(newest));
      CRM_TRY(note_mark_moved(conn, step, start.walk.mark));
      if (start.walk.reads_window || !start.walk.mark)
        CRM_TRY(set_sync_mark(conn, window_read_at_name(step), db::now_iso()));
      if (pages.centre_clock) CRM_TRY(set_sync_mark(conn, mark_set_at_name(step), db::now_iso()));
      if (start.resume.next > 0 || start.resume.newest) CRM_TRY(set_sync_mark(conn, step.resume_name, nullptr));
      return {};
    case Ending::page_cap:
      return set_sync_mark(conn, step.resume_name, resume_json(pages, newest));
    case Ending::refused:
      return {};
  }
  return {};
}

// A walk that cannot go on from its page (the list may have shrunk below it)
// starts again from the first page at the next pull.
SyncResult<void> forget_refused_resume(db::App& app, const ListStep& step, const StepStart& start) {
  if (start.resume.next == 0) return {};
  SYNC_TRY(locked_pull(app, [&](db::Connection& conn) { return set_sync_mark(conn, step.resume_name, nullptr); }));
  return {};
}

using RecordApply = std::function<db::Result<void>(db::Connection&, const Json&, PullChanges&)>;

// Applies records from `next` on until the chunk has worked `chunk_time`: at
// least one, and a record that would likely end past that time waits for the
// next chunk. Gives where the next chunk starts.
db::Result<std::size_t> apply_chunk_in_time(db::Connection& conn, const std::vector<Json>& items, std::size_t next,
                                            const RecordApply& apply_record, std::chrono::microseconds chunk_time,
                                            PullChanges& changes) {
  db::HoldTime time(chunk_time);
  while (next < items.size()) {
    CRM_TRY(apply_record(conn, items[next++], changes));
    if (!time.room_for_another()) break;
  }
  return next;
}

// Whether a list's chunks insert leads, which then go into the search index
// once a chunk (db::HeldLeadSearch): each record is written under a savepoint
// of its own, and a savepoint makes the index write out what it holds, so
// indexed lead by lead every new lead left a segment of its own, and the
// merging those segments brought came due now and then at a chunk's commit
// (75 ms after a chunk of two leads).
enum class NewLeads { none, held_out_of_search };

// The records in chunks sized by time, each chunk in its own pull transaction
// with the lock handed over between; the marks settle with the last chunk.
// A failure keeps the chunks before it, so the next pull reads the walk again
// and merges what it already holds.
SyncResult<void> apply_in_chunks(db::App& app, const std::vector<Json>& items, const RecordApply& apply_record,
                                 const std::function<db::Result<void>(db::Connection&)>& settle,
                                 std::chrono::microseconds chunk_time, NewLeads new_leads, PullChanges& changes) {
  db::ShortLog log(app);
  std::size_t start = 0;
  do {
    std::size_t end = start;
    PullChanges chunk_changes;
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
      std::optional<db::HeldLeadSearch> held;
      if (new_leads == NewLeads::held_out_of_search) held = CRM_TRY(db::HeldLeadSearch::hold(conn));
      end = CRM_TRY(apply_chunk_in_time(conn, items, start, apply_record, chunk_time, chunk_changes));
      if (held) CRM_TRY(held->index_and_end(conn));
      if (end == items.size()) CRM_TRY(settle(conn));
      return {};
    }));
    changes.absorb(std::move(chunk_changes));
    start = end;
    if (start == items.size()) break;
    hand_over_lock(app);
    log.between_holds();
  } while (true);
  return {};
}

SyncResult<void> pull_leads(db::App& app, const ListStep& step) {
  const db::HoldingOperation holding(kLeadPullHolds);
  const StepStart start = SYNC_TRY(read_step_start(app, step));
  const Pages pages = SYNC_TRY(read_step_pages(app, step, start));
  if (pages.ending == Ending::refused && pages.items.empty()) return forget_refused_resume(app, step, start);
  const auto save_mark = [&](db::Connection& conn) {
    return [&conn, &start](const std::optional<std::string>& newest) -> db::Result<void> {
      if (newest) return save_leads_mark(conn, newest);
      if (!start.walk.mark) return set_sync_mark(conn, "leads", std::string(kEpoch));
      return {};
    };
  };
  if (pages.items.empty()) {
    SYNC_TRY(locked_pull(
        app, [&](db::Connection& conn) { return settle_marks(conn, step, start, pages, save_mark(conn)); }));
    note_if_walked_whole(step, start, pages);
    return {};
  }
  PullChanges changes;
  const auto apply_record = [&](db::Connection& conn, const Json& record, PullChanges& record_changes) {
    return apply_listed_lead(conn, record, pages.floor, record_changes);
  };
  const auto settle = [&](db::Connection& conn) {
    return settle_marks(conn, step, start, pages,
                        [&](const std::optional<std::string>& newest) { return save_leads_mark(conn, newest); });
  };
  SYNC_TRY(
      apply_in_chunks(app, pages.items, apply_record, settle, step.chunk_time, NewLeads::held_out_of_search, changes));
  note_if_walked_whole(step, start, pages);
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return {};
}

SyncResult<void> pull_follow_ups(db::App& app, const ListStep& step) {
  const db::HoldingOperation holding(kFollowUpPullHolds);
  const StepStart start = SYNC_TRY(read_step_start(app, step));
  const Pages pages = SYNC_TRY(read_step_pages(app, step, start));
  if (pages.ending == Ending::refused && pages.items.empty()) return forget_refused_resume(app, step, start);
  PullChanges changes;
  const auto apply_record = [&](db::Connection& conn, const Json& record, PullChanges& record_changes) {
    return apply_listed_follow_up(conn, record, pages.floor, record_changes);
  };
  const auto settle = [&](db::Connection& conn) {
    return settle_marks(conn, step, start, pages, [&](const std::optional<std::string>& newest) {
      return save_follow_ups_mark(conn, pages.mark, newest);
    });
  };
  SYNC_TRY(apply_in_chunks(app, pages.items, apply_record, settle, step.chunk_time, NewLeads::none, changes));
  note_if_walked_whole(step, start, pages);
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return {};
}

// ---- Walks of the whole lists
// -----------------------------------------------

// A record the centre lists stamped before the window behind the mark
// (restored from its bin, moved into this desk's branch without a new stamp)
// is met only by a walk of the whole list: one after every start of the
// program (a process's first cycles) and then every few hours, a few pages a
// cycle once the cycle's other steps are done, in the background. A record
// met as the desk took it costs a lookup. The walk adds and updates; a record the centre no longer
// lists is left where it is.
constexpr auto kWholeWalkEvery = std::chrono::hours(3);
constexpr int kWholeWalkPages = 20;

ListStep whole_leads_step(const PullPageCaps& caps) {
  return {"/crm/leads/", "leads", "leads_whole", "leads_whole_unreadable", kWholeWalkPages, caps.chunk_time, false};
}
ListStep whole_follow_ups_step(const PullPageCaps& caps) {
  return {"/crm/follow-ups/", "followups", "followups_whole", "followups_whole_unreadable", kWholeWalkPages,
          caps.chunk_time,    false};
}

db::Result<bool> whole_walk_due(db::Connection& conn, const ListStep& whole) {
  if (!sync_mark(conn, whole.mark_name)) return false;             // the list's first walk is a whole one
  if (read_resume(conn, whole.resume_name).next > 0) return true;  // one under way
  auto status = sync_status().lock();
  if (status.poisoned()) return false;
  const auto walked = status->walked_whole_at.find(whole.mark_name);
  return walked == status->walked_whole_at.end() || Clock::now() - walked->second >= kWholeWalkEvery;
}

// A whole walk ended leaves the time it ended; one cut by its page cap the
// place to go on from; a refused page the place it stood, to be read again.
db::Result<void> settle_whole_walk(db::Connection& conn, const ListStep& whole, const Pages& pages) {
  switch (pages.ending) {
    case Ending::whole:
      return set_sync_mark(conn, whole.resume_name, nullptr);
    case Ending::page_cap:
      return set_sync_mark(conn, whole.resume_name, resume_json(pages, std::nullopt));
    case Ending::refused:
      return {};
  }
  return {};
}

SyncResult<void> walk_whole_list(db::App& app, const ListStep& whole, std::string_view holds,
                                 const RecordApply& apply_record, NewLeads new_leads) {
  const db::HoldingOperation holding(holds);
  std::optional<StepStart> start;
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> db::Result<void> {
    if (CRM_TRY(whole_walk_due(conn, whole))) start = CRM_TRY(step_start(conn, whole));
    return {};
  }));
  if (!start) return {};
  start->walk.mark.reset();
  start->walk.mark_age_seconds.reset();
  const Pages pages = SYNC_TRY(read_step_pages(app, whole, *start));
  const auto settle = [&](db::Connection& conn) { return settle_whole_walk(conn, whole, pages); };
  PullChanges changes;
  if (pages.items.empty())
    SYNC_TRY(locked_pull(app, settle));
  else
    SYNC_TRY(apply_in_chunks(app, pages.items, apply_record, settle, whole.chunk_time, new_leads, changes));
  note_if_walked_whole(whole, *start, pages);
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return {};
}

SyncResult<void> walk_whole_lists(db::App& app, const PullPageCaps& caps) {
  const auto lead = [](db::Connection& conn, const Json& record, PullChanges& changes) {
    return apply_listed_lead(conn, record, std::nullopt, changes);
  };
  const auto follow_up = [](db::Connection& conn, const Json& record, PullChanges& changes) {
    return apply_listed_follow_up(conn, record, std::nullopt, changes);
  };
  SYNC_TRY(walk_whole_list(app, whole_leads_step(caps), kLeadPullHolds, lead, NewLeads::held_out_of_search));
  return walk_whole_list(app, whole_follow_ups_step(caps), kFollowUpPullHolds, follow_up, NewLeads::none);
}

// One step's failure stops only that step: the others still bring their
// records in, and the pull then ends with the first such failure. A centre
// that cannot be reached, or a session it ended, stops the pull at once.
class StepFailures {
 public:
  SyncResult<void> going_on(SyncResult<void> step) {
    if (step.ok() || step.error().is_offline() || step.error().ended_session()) return step;
    std::cerr << "[crm] sync: " << step.error().failure().text() << std::endl;
    if (!m_first) m_first = std::move(step).error();
    return {};
  }
  SyncResult<void> outcome() const { return m_first ? SyncResult<void>(*m_first) : SyncResult<void>(); }

 private:
  std::optional<SyncError> m_first;
};

db::Result<bool> is_first_pull(db::Connection& conn) {
  const auto marks = db::stored_setting(conn, "sync_marks");
  return db::member_or_null(marks.value_or(Json()), "leads").is_null();
}

}  // namespace

db::Result<void> locked_pull(db::App& app, const std::function<db::Result<void>(db::Connection&)>& work) {
  return with_database(app,
                       [&](db::Connection& conn) { return in_pull_transaction(conn, [&] { return work(conn); }); });
}

SyncResult<void> pull_centre(db::App& app) { return pull_centre_capped(app, PullPageCaps{}); }

SyncResult<void> pull_centre_capped(db::App& app, const PullPageCaps& caps) {
  const db::HoldingOperation holding(kSyncHolds);
  const bool first_pull = SYNC_TRY(with_database(app, is_first_pull));
  StepFailures failures;
  const auto going_on = [&](SyncResult<void> step) { return failures.going_on(std::move(step)); };
  SYNC_TRY(going_on(pull_catalog(app, first_pull)));
  SYNC_TRY(going_on(pull_owners(app, first_pull, caps.owner_options)));
  // Read once: the desk records pull may find out that the desk service is
  // missing, and the message and recording exchanges still follow this value.
  const bool desk_off = desk_is_off();
  if (!desk_off) SYNC_TRY(going_on(pull_desk_records(app)));
  SYNC_TRY(going_on(pull_leads(app, leads_step(caps))));
  SYNC_TRY(going_on(pull_follow_ups(app, follow_ups_step(caps))));
  if (!desk_off) {
    SYNC_TRY(going_on(pull_message_statuses(app)));
    SYNC_TRY(going_on(pull_recording_results(app)));
  }
  SYNC_TRY(going_on(pull_incoming_messages(app)));
  SYNC_TRY(going_on(pull_team_activity(app, first_pull)));
  SYNC_TRY(going_on(walk_whole_lists(app, caps)));
  return failures.outcome();
}

}  // namespace crm_sync
