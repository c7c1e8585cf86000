// The bounds of what one request may hand the engine, checked on the whole of
// an operation's arguments before the database lock is taken.
//
// A text of megabytes or a list of a million values was refused (or stored)
// only after a handler had copied and walked it under the lock, keeping every
// open window waiting for seconds. The router runs check_argument_bounds first,
// so a refusal holds nothing; the handlers keep their own checks of types and
// meaning, which then only ever see arguments of a size a person sends.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "db/args.hpp"
#include "db/result.hpp"

namespace db {

// A phone number as a person writes it, with its blanks and brackets, and the
// longest e-mail address there can be.
inline constexpr std::size_t kMaxPhoneChars = 40;
inline constexpr std::size_t kMaxEmailChars = 254;
// The tags one lead holds: each is copied into every search of the register
// and every list of the tags in use.
inline constexpr std::size_t kMaxTags = 50;
// The values one filter picks (stages, sources, tags, kinds…): past the 200
// that a list's "Select all" picks, and few enough that every filter of the
// register together stays far below what one SQLite statement binds and nests.
inline constexpr std::size_t kMaxPickedValues = 500;
// The members of one object in the arguments (a record, a patch, a setting).
inline constexpr std::size_t kMaxMembers = 1'000;
// The rows of one sheet an import takes: a centre's whole register of
// enquiries is a few thousand, and each slice of the import is short however
// many rows there are.
inline constexpr std::size_t kMaxSheetRows = 20'000;

// The refusal of a list or an object past its bound, wherever that bound is
// checked: "invalid: `{name}` holds more than {most} {what}." (`what`: "values"
// or "members").
AppError holds_more_than(std::string_view name, std::size_t most, std::string_view what);

// arg_ids' refusal of a list of more than kMaxIds records: "invalid: `{name}`
// names more than 10000 records; change them in smaller groups.".
AppError too_many_ids(std::string_view name);

// The limit in characters of the texts a person types, by member name, in the
// order an edit's fields are checked (see check_text_lengths); a text whose
// member has no row here is held to kMaxBodyChars.
std::span<const std::pair<std::string_view, std::size_t>> named_text_limits();

// Walks the whole of `args` (objects, lists and the texts in them, at any
// depth) and refuses the first value over its bound, naming the member it is
// held by (an element of a list by the list's name; the arguments themselves
// as `arguments`):
// - a text over its member's limit (named_text_limits, else kMaxBodyChars):
//   "invalid: `{name}` is longer than {n} characters."; `data_base64` (a file's
//   bytes, bounded by the operation that decodes it) and `q` (a search, read
//   only as far as kMaxSearchChars) have no limit here;
// - `ids` of more than kMaxIds elements: as arg_ids refuses them;
// - a filter's or audience's list (`tags`, `stage_keys`, `kinds`…) of more
//   than kMaxPickedValues, any other list of more than kMaxIds elements:
//   "invalid: `{name}` holds more than {n} values.";
// - an object of more than kMaxMembers members: "invalid: `{name}` holds more than 1000 members.".
// `sheets` names lists of rows (an import's `rows`): such a list holds at most
// kMaxSheetRows rows, "invalid: `{name}` holds more than 20000 rows; import
// the sheet in smaller parts.", and a row that is an object at most
// kMaxMembers members, "invalid: Row {n} of `{name}` has more than 1000
// columns." (n counted from 1); what a row holds is left to check_row_bounds,
// so that the operation can skip the one row that breaks a bound and take the
// others. Reads nothing else and writes nothing; any thread.
Result<void> check_argument_bounds(const Json& args, std::span<const std::string_view> sheets = {});

// One row of a sheet walked as check_argument_bounds walks arguments: its
// members named as they are ("invalid: `phone` is longer than 40
// characters."), a row that is no object as `rows`. Any thread.
Result<void> check_row_bounds(const Json& row);

}  // namespace db
