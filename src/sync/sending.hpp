// What the pushes of desk records, setting records and touches share with
// each other and with the lead and follow-up pushes: how other rows are
// named at the centre, a desk record's data, and the touch's texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

using db::Json;

// The name under which a stage's or source's creation keeps its key: the
// push sends it, the catalogue pull meets the item it made by what it sent.
inline constexpr std::string_view kCatalogCreateRequest = "create";

// ---- Naming rows at the centre ---------------------------------------------------
// Each takes the open connection under the caller's database lock. Tables are
// named from a fixed list (leads, users, calls, scripts, templates,
// automations, automation_runs, campaigns); any other name is refused with
// "error: …" before any SQL is built.

// The row's `external_id` when it is a non-empty text (untrimmed); none when
// the row is missing, the value is NULL, not text or empty.
db::Result<std::optional<std::string>> external_id_of(db::Connection& conn, std::string_view table, std::int64_t id);
// UPDATE {table} SET external_id = key WHERE id = row_id; the changed rows.
db::Result<std::int64_t> store_record_key(db::Connection& conn, std::string_view table, std::string_view key,
                                          std::int64_t row_id);
// The lead's centre id: its external id read whole as a signed 64-bit number
// ("+12" and "012" read as 12); none without a lead, an id, or for other text.
db::Result<std::optional<std::int64_t>> lead_centre_id(db::Connection& conn, std::optional<std::int64_t> lead_id);
// The user's centre identity {"id": number, "kind": text} from an external id
// "kind:id"; none without a user, without a colon or for an id that is not a number.
db::Result<std::optional<Json>> principal_ref(db::Connection& conn, std::optional<std::int64_t> user_id);
// "staff:12" for the user whose external id is staff:12, staff:+12 or staff:012.
db::Result<std::optional<std::string>> principal_key(db::Connection& conn, std::optional<std::int64_t> user_id);

// Whole text as a signed 64-bit number: an optional sign, then digits only.
std::optional<std::int64_t> parse_whole(std::string_view text);
// A fresh record key: a random UUID (version 4) as 32 lower-case hex digits.
db::Result<std::string> new_record_key();

// ---- Desk records ------------------------------------------------------------------

struct DeskTable {
  std::string_view kind;   // "call", "script", …
  std::string_view table;  // the table the row is read from
};
// The kind and table of an outbox table; every table not named maps to campaigns.
DeskTable desk_table_for(std::string_view tbl);
// The row of a desk table by id, as JSON, or none. `table` is one of the six.
db::Result<std::optional<Json>> read_desk_row(db::Connection& conn, std::string_view table, std::int64_t id);
// The record's data for a row of that kind, or none while the record must wait
// (a call not ended yet, a lead without a centre id, a run whose automation has
// no key). Errors: the failing read's text.
db::Result<std::optional<Json>> desk_record_data(db::Connection& conn, std::string_view kind, const Json& row);

// How a sender reads the centre's answer to a change: taken (2xx); passing,
// to be tried again later (no status, 429, 5xx); or refused for good.
enum class ReplyClass { accepted, passing, refused };
ReplyClass reply_class(std::uint16_t status);

// The "records" member of a desk records request: {kind, key, data, deleted} each.
Json desk_records_json(const DeskBatch& records);
// One POST of the records to the desk service under `person`'s key (none: the
// key of background work). The reply whatever its status, or the SyncError.
SyncResult<centre::CentreReply> post_desk_records(db::App& app, std::optional<std::int64_t> person,
                                                  const DeskBatch& records);
// The outbox rows a push run leaves alone: their records are in a request
// whose answer has not been taken in yet.
using RowRefs = std::set<std::pair<std::string, std::int64_t>>;
// Sends again, in the order they were first sent, the requests of desk
// records whose answer was never taken in (each with its key and its body as
// first sent) and settles their entries; stops at the first one the centre
// cannot take now. The rows whose records are still in flight after that,
// which must not go in a new request before. Call without the lock.
SyncResult<RowRefs> resend_kept_desk_records(db::App& app);
// Whether a change of the row rides in a kept request of records whose answer
// has not been taken in: a stage's or source's looks, whose row its own push
// settled, are still on their way while their setting record is.
db::Result<bool> rides_in_kept_records(db::Connection& conn, std::string_view tbl, std::int64_t row_id);
// The records to send of `batch`, but the setting records whose group the
// centre already holds as they have it (the desk's copy read just now): their
// entries are settled as if the centre had taken them. Call without the lock.
SyncResult<DeskBatch> settle_groups_the_centre_holds(db::App& app, const DeskBatch& records);
// The records of `batch` none of whose rows are in flight.
DeskBatch without_rows(const DeskBatch& batch, const RowRefs& rows);

// Settles the outbox entries of records sent in one request by that request's
// reply: taken ones leave the outbox (a lead's details also join the lead's
// server copy), passing ones back off, refused ones go with a sync.failed
// notice titled by their kind. Takes the database lock; the first failed
// statement ends it, with the entries before it settled.
// `kept` names the request's kept key, forgotten in the same commit unless
// the answer is a passing one.
SyncResult<void> settle_desk_records(db::App& app, const DeskBatch& records, const centre::CentreReply& reply,
                                     const std::optional<RequestName>& kept = std::nullopt);

// A change made by `author`, who holds no centre key on this desk, goes only
// under their own key: it waits. Tells everyone once, when the row is held for
// the first time (no attempts yet), and gives the sentence of the `forbidden`
// error the row keeps meanwhile. `noun` names the change ("A call"); the
// notice links `lead_id` when given. Caller holds the lock.
db::Result<std::string> note_author_wait(db::Connection& conn, const OutboxRow& row, std::int64_t author,
                                         std::string_view noun, std::optional<std::int64_t> lead_id = std::nullopt);

// Keeps the outbox entries of records that cannot go yet queued, backing off
// with a `forbidden` error: `hold_one` says, for each entry as it now stands,
// why it waits (and may tell everyone on a first hold, see note_author_wait).
// Caller holds the lock.
using HoldOne = std::function<db::Result<std::string>(const DeskRecord& record, const OutboxRow& row)>;
db::Result<void> hold_desk_records(db::Connection& conn, const DeskBatch& records, const HoldOne& hold_one);

// ---- Setting records ---------------------------------------------------------------

// The whole group behind a setting record: "goals", "stages", "sources",
// "courses"; any other key gives the workspace's hours and first-response
// target. Objects are keyed by the rows' key (or external id) text, the later
// row winning a tie. Errors: the failing query's text.
db::Result<Json> settings_record_data(db::Connection& conn, std::string_view key);

// ---- Whole groups at the centre ------------------------------------------------------

// What the desk has taken in of the centre's setting record `key`: its seq (0
// when the desk holds none) and its data (none when deleted or missing).
struct CentreGroup {
  std::int64_t seq = 0;
  std::optional<Json> data;
};
db::Result<CentreGroup> centre_group(db::Connection& conn, std::string_view key);
// Whether two versions of a group say the same; a course list in any order.
bool same_group(const Json& a, const Json& b);
// Whether `record` is a setting record whose group the centre already holds
// as the record has it: sending it would change nothing there.
db::Result<bool> holds_group(db::Connection& conn, const DeskRecord& record);
// Whether `record` is a setting record made over the centre's version
// `made_over` (a seq, 0 for none) of its group, which the desk has since seen
// replaced by another version than the record carries: sent as it is, it would
// take back what that version brought.
db::Result<bool> overtaken(db::Connection& conn, const DeskRecord& record, std::int64_t made_over);

// ---- Touches -----------------------------------------------------------------------

// The call's outcome when it is non-blank text, else the activity's meta.outcome; trimmed.
std::optional<std::string> call_outcome(const Json& call_outcome, const Json& activity);
// The call's duration_sec when it is a whole number, else the activity's meta.duration_sec.
std::optional<std::int64_t> call_duration(const Json& call_duration, const Json& activity);
// "2:05" for 125 seconds, "60:00" for 3600.
std::string clock_text(std::int64_t seconds);
// Whole seconds from the instant to now (negative ahead of now); the largest
// number for text that is not an instant. Date and time may be parted by T, t or a blank.
std::int64_t age_seconds(std::string_view time);

struct TouchText {
  std::string channel;
  std::string outcome;
  std::string summary;
};
// The channel, outcome and summary of an activity of kind call, note, visit
// or app. `call` is the row of the call the activity names, or null; `call_key`
// that call's external id (text), or null. Pure.
TouchText touch_text(const Json& activity, const Json& call, const Json& call_key);
// The last line of a call touch's summary: {"cv":1,"ai":…,"call":…,"d":…}.
std::string call_trailer(const Json& ai_score, const Json& call_key, std::int64_t seconds);

}  // namespace crm_sync
