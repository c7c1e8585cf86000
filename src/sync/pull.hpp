// The receiving half of the centre sync: what one pull step changed, the
// announcement of it, and the merges that turn the centre's records into
// local rows. Functions that take a Connection run under the database lock
// their caller holds, inside the caller's pull transaction (in_pull_transaction),
// so that nothing they write is queued for the centre; they emit no event and
// give the first failing statement's error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "sync/locked.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

using db::Json;

// ---- What a pull step changed ------------------------------------------------

struct PulledLead {
  std::string name;
  std::int64_t lead_id = 0;
  std::optional<std::int64_t> owner_id;
};

// Filled by one step's merges, announced once its transactions committed.
struct PullChanges {
  std::vector<PulledLead> new_leads;
  std::vector<std::int64_t> rescore;                               // duplicates allowed
  std::vector<std::pair<std::int64_t, std::int64_t>> lead_events;  // (lead id, message id): a family's reply
  bool leads_changed = false;
  bool tasks_changed = false;
  bool calls_changed = false;
  bool messages_changed = false;
  bool settings_changed = false;

  // Appends `other`'s lists and sets the flags it set.
  void absorb(PullChanges other);
  bool empty() const;
};

// Re-scores the touched leads (ascending, once each; a failing score is
// skipped), then writes the step's events: "lead.created" per new lead with a
// notice when there are 1 to 3, one summary with `count` from 4; one each of
// "lead.updated", "task.changed", "call.finished", "message.status" for the
// flags set; then re-scores the leads of the families' replies. Takes the
// database lock itself: call with no lock held. The events are written under
// one hold of the lock; the re-scores before them in short holds of their own.
// Errors: the first failing event's text (later events are not written);
// "error: poisoned lock: another task failed inside".
db::Result<void> announce_pulled(PullChanges changes, db::App& app);

// ---- Records that cannot be stored ---------------------------------------------

// Runs `apply` for one received record under a SAVEPOINT. A record that fails
// is rolled back alone, written to the error output as "[crm] sync: skipped
// {what}: {error}", named in the cycle's status as "The {what} could not be
// stored on this desk. {why}" (why in the person's words, never the
// database's own text) and leaves `changes` untouched; the pull goes on. Only
// a failure of the savepoint itself is returned.
db::Result<void> apply_skipping_failure(db::Connection& conn, std::string_view what, PullChanges& changes,
                                        const std::function<db::Result<void>(PullChanges&)>& apply);

// ---- Catalog: stages and sources ---------------------------------------------------

// Merges the centre's stages (the caller checked that reply's status is 2xx)
// and, when that reply is 2xx too, its sources into the local catalog, then
// lays the desk's "stages" and "sources" setting records over them.
db::Result<void> apply_centre_stages(db::Connection& conn, const centre::CentreReply& stages,
                                     const centre::CentreReply& sources);
// The local stage of a stage reference in another centre record, created at
// the end of the pipeline when missing; none without a whole-number `id`.
db::Result<std::optional<std::int64_t>> ensure_centre_stage(db::Connection& conn, const Json& reference);
// The kind of a source first met under this slug ("social", "messenger",
// "web", "referral", "call", else "offline").
std::string source_kind_of_slug(std::string_view slug);

// ---- Setting records ---------------------------------------------------------------

// Applies the data of the desk's setting record `key` ("goals", "stages",
// "sources", "courses", "workspace"); any other key does nothing.
db::Result<void> apply_desk_settings(db::Connection& conn, std::string_view key, const Json& data);

// ---- Leads ---------------------------------------------------------------------------

// Merges one lead record of the centre: deletes a merged lead, inserts a new
// one, updates a known one unless it has a change waiting in the outbox (then
// only its server copy follows the centre). The local id, or none when the
// record was skipped or the lead deleted.
db::Result<std::optional<std::int64_t>> apply_centre_lead(db::Connection& conn, const Json& lead, PullChanges& changes);
// Takes the lock: takes the centre's record of one lead the desk knows in,
// as the pull would, and announces what changed (no new-lead news). False
// when the lead is gone afterwards (the centre merged it into another).
SyncResult<bool> take_in_centre_lead(db::App& app, std::int64_t lead_id, const Json& record);
// Deletes a local lead with its timeline, tasks, messages, calls, thread link
// and server copy.
db::Result<void> delete_local_lead(db::Connection& conn, std::int64_t lead_id);
// The local source whose external id is the reference's `id`; none otherwise.
db::Result<std::optional<std::int64_t>> local_source_id(db::Connection& conn, const Json& reference);
// Whether lead_extra data names a parent: `contact_kind` exactly "parent" and a non-blank `contact_name`.
bool extra_has_parent_contact(const std::optional<Json>& extra);
// Writes the desk-only fields of lead_extra data into a local lead; missing
// and null members leave their column alone; a course is found by name, or created.
db::Result<void> apply_lead_extra(db::Connection& conn, std::int64_t lead_id, const Json& data);

// ---- Follow-ups ---------------------------------------------------------------------

// Merges one follow-up record of the centre into tasks. A follow-up of a lead
// the desk does not hold yet is kept aside (a cancelled one drops what was
// kept); one that answers a creation of the desk still waiting for its answer
// gives that task its id; records without ids, of a follow-up a task has
// replaced, or with nobody to assign are ignored.
db::Result<void> apply_centre_follow_up(db::Connection& conn, const Json& follow_up, PullChanges& changes);
// Merges the follow-ups kept aside for the lead with that centre id, each
// under its own savepoint, and forgets them.
db::Result<void> place_waiting_follow_ups(db::Connection& conn, const std::string& lead_centre_id,
                                          PullChanges& changes);
// The kind of a new task from its purpose, by English, Uzbek and Russian words.
std::string follow_up_kind(std::string_view purpose);

// ---- Lead histories: touches and stage moves --------------------------------------

// The time a pulled touch or stage entry reports, whether or not it was written.
struct PulledEntryTime {
  std::string time;       // "YYYY-MM-DDTHH:MM:SSZ"
  bool outbound = false;  // touches only: anything but "inbound"
};

// Gives a local timeline entry the centre's id of the touch or stage entry it stands for.
db::Result<void> link_activity(db::Connection& conn, std::int64_t activity_id, std::string_view external_id);
// The local entry, not yet linked, that a pulled entry of `kind` at `time`
// came from: among the 20 newest of its kind, the first within 900 s whose
// stage key (meta `to`) is `stage_key` when given, else, except for "created"
// and "call", whose first 40 characters of body are those of `text`.
db::Result<std::optional<std::int64_t>> find_unlinked_activity(db::Connection& conn, std::int64_t lead_id,
                                                               std::string_view kind, std::string_view time,
                                                               std::string_view text,
                                                               const std::optional<std::string>& stage_key);
// Takes one touch into the lead's timeline: skipped when already there,
// linked to the desk's own entry for it when found, else written. None for a
// touch without a whole-number id.
db::Result<std::optional<PulledEntryTime>> apply_touch(db::Connection& conn, std::int64_t lead_id, const Json& touch);
// Takes one stage-history entry into the timeline, the same way.
db::Result<std::optional<PulledEntryTime>> apply_stage_entry(db::Connection& conn, std::int64_t lead_id,
                                                             const Json& entry);
// Applies a lead's touches and stage history and brings its stage_changed_at
// (unless a change of its own waits), last_contact_at (forward only) and
// history_synced_at in line with them.
db::Result<void> apply_lead_history(db::Connection& conn, std::int64_t lead_id, const Json& touches,
                                    const Json& stages);
db::Result<void> mark_history_synced(db::Connection& conn, std::int64_t lead_id);
// The options of a request about to start, or none when it must not start
// (its caller has run out of time). An empty one starts every request with
// the client's default options.
using RequestTimer = std::function<std::optional<centre::RequestOptions>()>;
// Reads a lead's touches and stage history (first page of 100 each) and
// applies them in one pull transaction. False when the centre refused either
// list: nothing is applied but the lead counts as pulled. False as well when
// `timer` lets a request not start: nothing is applied or marked.
SyncResult<bool> pull_lead_history(db::App& app, std::int64_t lead_id, std::string_view centre_id,
                                   const RequestTimer& timer = {});

// ---- The pull's steps ------------------------------------------------------------------

// Merges one lead record met on a walk through the centre's list (or read
// with a lead) under its own savepoint, and notes beside the lead's server
// copy which record it took: its id and a digest of its text. Left alone: a
// record changed before `floor` (the walk's mark less the window it reads
// again; none for a walk of the whole list), the very record the pull took
// last (read again), and one whose `version` is below the one the desk holds
// (a list answered from a copy that lags). Any other record is merged,
// whatever its change time says.
db::Result<void> apply_listed_lead(db::Connection& conn, const Json& lead, const std::optional<std::string>& floor,
                                   PullChanges& changes);
// apply_listed_lead for each of a chunk of lead records: a seam for tests
// that hand the pull records without a walk.
db::Result<void> apply_lead_chunk_for_tests(db::Connection& conn, const std::vector<Json>& leads,
                                            const std::optional<std::string>& floor, PullChanges& changes);
// Sets the leads mark to `newest`, or to the current time when none.
db::Result<void> save_leads_mark(db::Connection& conn, const std::optional<std::string>& newest);
// apply_listed_lead for a follow-up record (which carries no version
// number); one kept aside for its lead counts as held.
db::Result<void> apply_listed_follow_up(db::Connection& conn, const Json& follow_up,
                                        const std::optional<std::string>& floor, PullChanges& changes);
// apply_listed_follow_up for each of a chunk of follow-up records.
db::Result<void> apply_follow_up_chunk(db::Connection& conn, const std::vector<Json>& follow_ups,
                                       const std::optional<std::string>& floor, PullChanges& changes);
// Sets the followups mark to `newest`, else keeps `mark`, else the current time.
db::Result<void> save_follow_ups_mark(db::Connection& conn, const std::optional<std::string>& mark,
                                      const std::optional<std::string>& newest);
// apply_follow_up_chunk with `mark` for its floor, then save_follow_ups_mark,
// in the caller's transaction: a seam for tests.
db::Result<void> apply_follow_ups_for_tests(db::Connection& conn, const std::vector<Json>& follow_ups,
                                            const std::optional<std::string>& mark,
                                            const std::optional<std::string>& newest, PullChanges& changes);

// ---- Desk records ----------------------------------------------------------------------

// The desk service's records after the records mark, at most 40 pages of 500,
// each page kept in the desk cache with the mark in one pull transaction; then
// one pass applies the cache's unapplied records and announces what changed.
// A 404 marks the centre as having no desk service; another refusal ends the
// step quietly, applying nothing. Takes the database lock itself around each
// local step; call with no lock held.
SyncResult<void> pull_desk_records(db::App& app);

// ---- The pull --------------------------------------------------------------------------

// The leads touched at the centre since the activity mark (not on the first
// pull), then up to 12 leads never history-synced: at most 24 histories a
// pass, one "lead.updated" when any was pulled.
SyncResult<void> pull_team_activity(db::App& app, bool first_pull);

// Pulled leads and follow-ups are written to a pull transaction at a time,
// the lock handed over between, each chunk ending once it has worked this
// long (at least one record; a record that would likely end past it waits for
// the next chunk). A window's call that arrives meanwhile waits at most this,
// the record that overruns it, the indexing of the chunk's new leads for the
// search (db::HeldLeadSearch) and the commit. Chunks of a fixed count held
// the lock 7 ms on a quiet machine and up to 750 ms on a loaded one; with
// each new lead indexed by its own trigger, the index's merging came due now
// and then at a commit (up to 75 ms after a chunk of two records).
inline constexpr auto kPullChunkTime = std::chrono::milliseconds(15);

// The most pages one pull reads of each paged list, and how long a chunk of
// its records works (zero: one record a chunk).
struct PullPageCaps {
  int owner_options = 10;
  int leads = 400;
  int follow_ups = 100;
  std::chrono::microseconds chunk_time = kPullChunkTime;
};
// pull_centre (outbox.hpp) with other caps: small caps let a test reach them.
SyncResult<void> pull_centre_capped(db::App& app, const PullPageCaps& caps);
// The caps each sync cycle's pull reads with: the defaults, unless a test set
// small ones before its cycles to reach them in a few pages.
PullPageCaps& cycle_page_caps();

// One page (100) of the centre's results for uploaded recordings after the
// recordings mark, folded in one pull transaction (recordings.hpp) and
// announced; a refusal other than 401 writes nothing and keeps the mark.
SyncResult<void> pull_recording_results(db::App& app);

// ---- Messages sent through the centre (pull_messages.cpp) -------------------------

// The statuses of messages sent through the centre.
SyncResult<void> pull_message_statuses(db::App& app);
// The families' replies in the centre's messaging threads.
SyncResult<void> pull_incoming_messages(db::App& app);

}  // namespace crm_sync
