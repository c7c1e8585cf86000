// Taking in the records of the centre's desk service: the pages kept in the
// desk cache, and each cached record applied to the local tables (calls,
// scripts, templates, automations, their runs, campaigns, setting records and
// a lead's desk-only fields). Functions that take a Connection run under the
// database lock their caller holds, inside the caller's pull transaction, so
// that nothing they write goes back to the centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "sync/pull.hpp"

namespace crm_sync {

// Whether a record needs nothing more, or waits for a row it refers to (its
// lead, its automation, a new call's user) and is tried again on a later pass.
enum class DeskApply { applied, waits };

// The cache's latest copy of each record: every record of the page upserted by
// (kind, key) and made unapplied, then the records mark set to `next_mark`.
db::Result<void> store_desk_records(db::Connection& conn, const std::vector<Json>& records, std::int64_t next_mark);
// One pass over the unapplied cache rows: at most 2000, settings first, then
// scripts, templates, automations, lead extras, then every other kind, each
// group by seq. Each record is applied under a savepoint of its own: an
// applied one is marked so; a waiting one stays unapplied; one that cannot be
// stored is rolled back alone, logged "[crm] sync: skipped …" and marked
// applied, so that it does not hold up the records behind it until the centre
// sends it again. Errors: only a failure of the pass's own statements.
db::Result<void> apply_desk_cache(db::Connection& conn, PullChanges& changes);
// The two halves of apply_desk_cache, so that the pull can write a pass in
// slices with the lock released between: the pass's rows {kind, key, data,
// deleted} in order, and the rows [from, to) of them applied.
db::Result<Json> unapplied_desk_records(db::Connection& conn);
db::Result<void> apply_desk_rows(db::Connection& conn, const Json& rows, std::size_t from, std::size_t to,
                                 PullChanges& changes);

// Writes one desk record {kind, key, data, deleted} into the local tables and
// notes in `changes` what the announcement must tell. A kind the desk does not
// keep is applied without effect. Errors: the first failing statement's text.
db::Result<DeskApply> apply_desk_record(db::Connection& conn, const Json& record, PullChanges& changes);

// The local lead whose external id is the centre's lead id.
db::Result<std::optional<std::int64_t>> lead_id_by_centre_id(db::Connection& conn, std::int64_t centre_id);
// The local user of a principal text "kind:id" (created inactive when first
// met); none without a colon or a whole number after it.
db::Result<std::optional<std::int64_t>> user_id_by_principal(db::Connection& conn, std::string_view principal);
// The local template whose external id is `key` when it is text; none otherwise.
db::Result<std::optional<std::int64_t>> template_id_by_key(db::Connection& conn, const Json& key);
// For a call whose local change waits in the outbox: the centre's copy takes
// the record's non-null recording_id, transcript_text and server_review; a
// review object is graded into the call and its transcript text kept. The
// call's other columns stay as this desk has them.
db::Result<void> merge_call_review(db::Connection& conn, std::int64_t call_id, const Json& data);

// The desk records pull with another cap on the pages one pull reads.
SyncResult<void> pull_desk_records_capped(db::App& app, int max_pages);
// The desk records pull; whether it read every record the centre holds after
// the mark (not stopped by a refused page or the page cap).
SyncResult<bool> pull_desk_records_through(db::App& app);

}  // namespace crm_sync
