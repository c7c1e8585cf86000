// What the pushes of desk records, setting records and touches share with
// each other and with the lead and follow-up pushes: how other rows are
// named at the centre, a desk record's data, and the touch's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace crm_sync {

using db::Json;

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

// ---- Setting records ---------------------------------------------------------------

// The whole group behind a setting record: "goals", "stages", "sources",
// "courses"; any other key gives the workspace's hours and first-response
// target. Objects are keyed by the rows' key (or external id) text, the later
// row winning a tie. Errors: the failing query's text.
db::Result<Json> settings_record_data(db::Connection& conn, std::string_view key);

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
