// The small functions the pushes and pulls of the centre sync share: the
// centre's ids as external_id text, texts and times read out of the centre's
// JSON, phones and names in the centre's form, the pull marks and one cached
// desk record. None talks to the centre or takes a lock: functions that take
// a Connection run under the database lock their caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "db/rows.hpp"

namespace crm_sync {

using db::Json;

// The decimal text a centre id is kept as: digits, "-" first when negative.
std::string id_text(std::int64_t id);
// A JSON string trimmed of white space; none for anything else or a blank text.
std::optional<std::string> trimmed_nonblank_text(const Json& value);
using db::text_member;
// A JSON string holding an RFC 3339 date-time, rewritten in UTC as
// "YYYY-MM-DDTHH:MM:SSZ" (fractions dropped); none otherwise. Two such texts
// compare as byte strings in the order of time.
std::optional<std::string> utc_time_text(const Json& value);
// A call's transcript the centre sent as text, kept as the desk keeps its own
// (db::bounded_transcript_text); none when the value is not a text.
std::optional<std::string> kept_transcript_text(const Json& value);
// A phone number in the centre's form: nine digits get "+998" in front, twelve
// digits starting "998" get "+"; no digit at all gives the empty text; any
// other number comes back trimmed and otherwise unchanged.
std::string phone_for_centre(std::string_view text);
// The first word of a name and the other words joined by single blanks;
// words are split at runs of Unicode white space.
std::pair<std::string, std::string> split_full_name(std::string_view text);
// JSON equality that keeps types apart: an integer never equals a number with
// a fraction (nlohmann's == says 1 == 1.0). Nesting deeper than db::kMaxJsonDepth is unequal.
bool json_equal(const Json& a, const Json& b);

// A text mark of the setting `sync_marks` ("leads", "followups", "activity"),
// trimmed; none when the setting, the member or its text is missing.
std::optional<std::string> sync_mark(db::Connection& conn, std::string_view name);
// Replaces one member of `sync_marks` and stores the whole object again; a
// stored value that is not an object starts over from the empty object.
db::Result<void> set_sync_mark(db::Connection& conn, std::string_view name, const Json& value);
// The data of one desk record in the desk cache; none when the cache holds no
// such record or the centre deleted it; null when its stored data does not parse.
db::Result<std::optional<Json>> desk_cache_entry(db::Connection& conn, std::string_view kind, std::string_view key);

}  // namespace crm_sync
