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

std::optional<std::int64_t> mark_age_seconds(db::Connection& conn, const ListStep& step) {
  const auto set_at = sync_mark(conn, mark_set_at_name(step));
  const auto at = set_at ? db::parse_instant(*set_at) : std::nullopt;
  if (!at) return std::nullopt;
  return db::now_seconds() - *at;
}

db::Result<StepStart> read_step_start(db::App& app, const ListStep& step) {
  return with_database(app, [&](db::Connection& conn) -> db::Result<StepStart> {
    const Json marks = db::stored_setting(conn, "sync_marks").value_or(Json());
    StepStart start{{}, read_resume(conn, step.resume_name)};
    start.walk = WalkStart{sync_mark(conn, step.mark_name), start.resume.next, start.resume.last_read,
                           db::member_or_null(marks, step.unreadable_name) == Json(true), mark_age_seconds(conn, step)};
    return start;
  });
}

SyncResult<Pages> read_step_pages(db::App& app, const ListStep& step, const StepStart& start) {
  Pages pages = SYNC_TRY(walk_list(app, step, start.walk));
  if (pages.met_unreadable != start.walk.unreadable_before)
    SYNC_TRY(locked_pull(app, [&](db::Connection& conn) {
      return set_sync_mark(conn, step.unreadable_name, pages.met_unreadable ? Json(true) : Json());
    }));
  return pages;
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
  SYNC_TRY(announce_pulled(std::move(changes), app));
  return {};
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
  return failures.outcome();
}

}  // namespace crm_sync
