// The row/JSON convention: how a result column becomes a member of the row
// object that crosses the command boundary, and how JSON values are read and
// written as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "db/answer_bytes.hpp"
#include "db/result.hpp"
#include "db/value.hpp"

namespace db {

// The ten column names whose integers are given as booleans.
bool is_bool_column(std::string_view name);

struct Member {
  std::string key;
  Json value;
};
// A JSON object built member by member, each value moved in once. A braced
// list of pairs builds every member as a two-element array first and then
// moves it over: for the ten thousand rows of an import that was three
// quarters of the time spent building them.
class ObjectBuilder {
 public:
  ObjectBuilder& add(std::string_view key, Json value) {
    m_members.emplace(key, std::move(value));
    return *this;
  }
  // Gives the object; the builder is left empty.
  Json done() { return Json(std::move(m_members)); }

 private:
  Json::object_t m_members;
};

// One result column as a member of the row object (`_json` columns parsed, booleans mapped).
Member row_to_json(std::string_view column, const SqlValue& value);

// The same convention split in two, for reading many rows of one statement:
// the member a column gives and its rule, found once from the column's name,
// then each value converted by the rule.
enum class ColumnRule { plain, boolean, json_text };
struct ColumnShape {
  std::string key;
  ColumnRule rule;
};
ColumnShape column_shape(std::string_view column);
Json integer_column_value(ColumnRule rule, std::int64_t value);
Json real_column_value(ColumnRule rule, double value);
Json text_column_value(ColumnRule rule, std::string_view text);
// A JSON value read as a whole number: integers as they are, floats rounded half
// away from zero and saturated, decimal texts parsed strictly, anything else 0.
std::int64_t json_to_i64(const Json& value);
// Half away from zero; NaN is 0 and values past the 64-bit range saturate.
std::int64_t round_whole(double value);
// The member `key` of `object`, or null when `object` is not an object or lacks it.
const Json& member_or_null(const Json& object, std::string_view key);
// A JSON string's text; the empty text for anything else.
std::string json_text(const Json& value);
// A JSON string's text; none for anything else.
std::optional<std::string> json_optional_text(const Json& value);
// The text of the member `key` of `object`; the empty text when `object` is
// not an object, lacks it, or holds anything but a string there.
std::string text_member(const Json& object, std::string_view key);
// The length of the well-formed UTF-8 start of the text.
std::size_t valid_utf8_prefix(std::string_view text);
// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// The refusal of an answer past kMostAnswerBytes (answer_bytes.hpp): "error: This answer would be larger than
// 8 MiB, so it was not sent.".
AppError answer_too_large();
// Compact JSON text with keys in byte order; never throws on text content.
std::string to_json_text(const Json& value);
// to_json_text appended to `out`, so that a reply and its envelope are written
// into one buffer.
void append_json_text(const Json& value, std::string& out);
// `text` as a JSON string, exactly as to_json_text writes it, appended to `out`.
void append_json_string(std::string_view text, std::string& out);
// sanitize_utf8(text) as a JSON string, as append_json_string writes it,
// appended to `out` in one pass over the text.
void append_sanitized_json_string(std::string_view text, std::string& out);
// Where the run of `text` from `at` on that a JSON string holds as it is ends:
// at the first byte that is not ASCII or is a control character, a quote or a
// backslash (the end of the text when there is none).
std::size_t plain_json_run_end(std::string_view text, std::size_t at);
// Whether a JSON string holds the whole text as it is: plain_json_run_end(text, 0) == text.size().
bool plain_json_text(std::string_view text);
// Copies the text to `to`, which has room for its size, and says what
// plain_json_text says of it: one pass for a text that is then kept as it is.
bool copy_plain_json_text(std::string_view text, char* to);

// ---- Rows written straight as text ------------------------------------------
// The convention above written as JSON text: each appends to `out` the text
// that to_json_text gives for the member value of the matching *_member
// function, without building the value.
void append_integer_member(ColumnRule rule, std::int64_t value, std::string& out);
void append_real_member(ColumnRule rule, double value, std::string& out);
// Whether `text` is exactly what to_json_text writes for the value that
// parse_json reads from it, so that it can be copied into a reply unread. False
// for anything it cannot settle in one pass (keys with escapes, whole numbers
// of 19 digits or more): such a text is parsed and written again.
bool is_written_form(std::string_view text);
// The member a `_json` column's stored text gives, as to_json_text writes it,
// for a text that is_written_form refuses: rewritten from the text where it
// differs from the writer's only by blanks and the order of keys, otherwise
// read and written again, as the value form would.
void append_json_written_elsewhere(std::string_view text, std::string& out);

// A value that is already JSON text, carried inside a reply value: to_json_text
// and append_json_text copy the text as it is. `text` must be one complete JSON
// value in the written form. Only for replies that are written out and never
// read as values (see db::ReplyUse): to everything else it is an opaque binary.
Json written_json(std::string_view text);
// The carrier's own bytes, for a reply written in several steps: written_json
// of their text, taken as they are instead of copied once more.
using WrittenBytes = Json::binary_t::container_type;
Json written_json(WrittenBytes bytes);
// Appends the text to bytes meant for written_json.
void append_written(std::string_view text, WrittenBytes& bytes);
bool is_written_json(const Json& value);
// The bytes of the written text that `value` carries (see written_json), as
// itself or as its own members (not deeper): nearly all of a large reply's
// length, so that its buffer can be sized once.
std::size_t written_json_bytes(const Json& value);
// The most bytes to_json_text writes for `value`, counted without writing
// it, so that a list can end its page by the bytes it is sent as: exact but
// for floats (each counted as the longest a double is written as) and broken
// UTF-8 (each byte counted as its replacement).
std::size_t json_text_bytes_at_most(const Json& value);

// The deepest nesting of arrays and objects that the engine takes in. Copying,
// printing and comparing JSON values recurse once per level, so an unbounded
// depth from outside would exhaust the stack; every walk over JSON stops here.
constexpr int kMaxJsonDepth = 256;
// Parses one complete JSON value, surrounded by JSON white space only, whose
// arrays and objects nest at most kMaxJsonDepth deep; none otherwise.
std::optional<Json> parse_json(std::string_view text);

// Calls `visit(c, at)` for each bracket of the text (`[`, `]`, `{`, `}`) that
// stands outside a JSON string, in order, until `visit` answers false. The
// text need not be valid JSON.
template <class Visit>
void visit_brackets(std::string_view text, Visit&& visit) {
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == ']' || c == '{' || c == '}') && !visit(c, at)) {
      return;
    }
  }
}

}  // namespace db
