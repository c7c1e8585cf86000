// Readers of an operation's arguments. A wrong type reads as absent, and a
// blank text as no text. A text an operation keeps, fills in or searches for
// is read with its limit (arg_text, arg_search): a text sent far longer is
// refused or cut after reading no more of it than the limit, so a request of
// megabytes costs no more under the database lock than one a person writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/result.hpp"
#include "db/value.hpp"

namespace db {

// A JSON number without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const Json& value);

AppError io_error(const std::string& description);
// "not_found: Unknown operation `{op}`." — every dispatcher's answer to a name it does not know.
AppError unknown_operation(std::string_view op);
// Readers of `args` members. Required ones fail with "invalid: `{name}` is required.".
Result<std::int64_t> arg_i64(const Json& args, std::string_view name);
Result<std::string> arg_str(const Json& args, std::string_view name);
std::optional<std::int64_t> arg_opt_i64(const Json& args, std::string_view name);
std::optional<std::string> arg_opt_str(const Json& args, std::string_view name);

// The longest texts a person writes, in characters: far past anything typed
// into the desk, so that no stored or filled text can grow a message, a list
// or a report into something huge. A message channel's own limit, lower,
// applies when a message is filled in.
inline constexpr std::size_t kMaxNameChars = 300;  // names, tags
inline constexpr std::size_t kMaxSubjectChars = 500;
inline constexpr std::size_t kMaxDescriptionChars = 2'000;
inline constexpr std::size_t kMaxBodyChars = 20'000;  // message and template bodies, notes, questions
// A call's notes: the live call's box takes no more, and the lead record
// shows them whole up to this.
inline constexpr std::size_t kMaxCallNoteChars = 2'000;
// What a search reads of its text; the search box never needs more.
inline constexpr std::size_t kMaxSearchChars = 200;
// The most records one operation takes by id: many pages of the register
// selected at once still fit, and so does SQLite's count of bound values.
inline constexpr std::size_t kMaxIds = 10'000;

// Refuses `text` when it has more than `max_chars` characters, reading at most
// 4 × max_chars bytes of it: "invalid: `{name}` is longer than {max_chars} characters.".
Result<void> check_text_length(std::string_view name, std::string_view text, std::size_t max_chars);
// arg_opt_str and arg_str for a text with a limit: a text of more than
// `max_chars` characters (counted before trimming) is refused as by
// check_text_length before it is copied or trimmed.
Result<std::optional<std::string>> arg_opt_text(const Json& args, std::string_view name, std::size_t max_chars);
Result<std::string> arg_text(const Json& args, std::string_view name, std::size_t max_chars);
// A search text: the first kMaxSearchChars characters of the member, trimmed,
// without NUL characters (which end a text for SQLite's pattern matching);
// none when that leaves nothing. What lies past them is never read.
std::optional<std::string> arg_search(const Json& args, std::string_view name);
// The whole numbers of the array `name` (other elements skipped; not an array:
// none). An array of more than kMaxIds elements is refused before any is read:
// "invalid: `{name}` names more than 10000 records; change them in smaller groups.".
Result<std::vector<std::int64_t>> arg_ids(const Json& args, std::string_view name);

}  // namespace db
