// The row/JSON convention: how a result row becomes the JSON object that crosses
// the command boundary, and how a JSON object from the interface becomes the
// columns of a table row.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/statement_cache.hpp"

namespace db {
namespace {

constexpr std::array<std::string_view, 10> kBoolColumns = {
    "read",    "seen",        "done",          "active",        "notify",
    "enabled", "consent_sms", "app_installed", "consent_email", "do_not_contact"};

constexpr std::string_view kJsonSuffix = "_json";

bool has_json_suffix(std::string_view name) {
  return name.size() >= kJsonSuffix.size() && name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

std::string_view without_json_suffix(std::string_view name) {
  return has_json_suffix(name) ? name.substr(0, name.size() - kJsonSuffix.size()) : name;
}

bool valid_table_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not well formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

SqlValue json_to_column(const Json& value, bool json_column) {
  if (json_column) {
    return SqlValue(to_json_text(value));
  }
  switch (value.type()) {
    case Json::value_t::null:
      return SqlValue();
    case Json::value_t::boolean:
      return SqlValue(value.get<bool>());
    case Json::value_t::number_integer:
      return SqlValue(static_cast<long long>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return SqlValue(static_cast<long long>(u));
      return SqlValue(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return SqlValue(value.get<double>());
    case Json::value_t::string:
      return SqlValue(value.get<std::string>());
    default:
      return SqlValue(to_json_text(value));
  }
}

std::int64_t parse_strict_i64(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (acc < (kMin + digit) / 10) return 0;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  if (acc == kMin) return 0;
  return -acc;
}

// One pass over the text counting open arrays and objects, brackets inside
// strings aside, so that a value too deep to copy or print is never built. The
// text need not be JSON here: the parser judges that afterwards.
bool nests_within_limit(std::string_view text) {
  int depth = 0;
  bool within = true;
  visit_brackets(text, [&](char c, std::size_t) {
    depth += c == '[' || c == '{' ? 1 : -1;
    within = depth <= kMaxJsonDepth;
    return within;
  });
  return within;
}

}  // namespace

bool is_bool_column(std::string_view name) {
  return std::find(kBoolColumns.begin(), kBoolColumns.end(), name) != kBoolColumns.end();
}

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// The high bit of each of the word's bytes below `limit` (at most 0x80). A
// borrow may also mark a byte after a marked one (in memory order on a
// little-endian machine), never before it: the first mark is exact.
std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) { return bytes_below(word ^ (kEveryByte * byte), 1); }

// The marks of the bytes a JSON string cannot hold as they are: past ASCII,
// control characters, quotes and backslashes.
std::uint64_t special_bytes(std::uint64_t word) {
  return (word & kHighBits) | bytes_below(word, 0x20) | bytes_equal(word, '"') | bytes_equal(word, '\\');
}

bool plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The first special byte of the last eight of the text, from `at` on (at most
// seven before its end), or the end. The bytes before `at` are read as plain,
// as a special one there could mark a later byte by its borrow.
std::size_t last_word_run_end(std::string_view text, std::size_t at) {
  const std::size_t start = text.size() - sizeof(std::uint64_t);
  const std::uint64_t before = (std::uint64_t{1} << (8 * (at - start))) - 1;
  const std::uint64_t word = (word_at(text, start) & ~before) | (kEveryByte * 'a' & before);
  const std::uint64_t marks = special_bytes(word);
  return marks == 0 ? text.size() : start + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace

// A reply is nearly all plain ASCII: its bytes are judged eight at a time, and
// the place of the first special one is read from the marks (on a machine
// that keeps the first byte lowest) rather than by going back byte by byte:
// most strings of a reply are short, and the walk back cost as much as the
// judging.
std::size_t plain_json_run_end(std::string_view text, std::size_t at) {
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    const std::uint64_t marks = special_bytes(word_at(text, at));
    if (marks == 0) continue;
    if constexpr (kLittleEndian) return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    break;
  }
  if constexpr (kLittleEndian)
    if (at < text.size() && text.size() >= sizeof(std::uint64_t)) return last_word_run_end(text, at);
  while (at < text.size() && plain_ascii(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// The marks of all the words taken together, the last word read where the
// text ends (over the one before it): most texts of a list are shorter than
// three words, and finding where a run ends cost twice this. A byte is only
// marked beside a special one, so that any mark at all is exact.
bool plain_json_text(std::string_view text) {
  if (text.size() < sizeof(std::uint64_t))
    return std::all_of(text.begin(), text.end(), [](char c) { return plain_ascii(static_cast<unsigned char>(c)); });
  std::uint64_t marks = 0;
  for (std::size_t at = 0; at + sizeof(std::uint64_t) < text.size(); at += sizeof(std::uint64_t))
    marks |= special_bytes(word_at(text, at));
  return (marks | special_bytes(word_at(text, text.size() - sizeof(std::uint64_t)))) == 0;
}

// The same judgement as plain_json_text, each word stored as it is judged.
bool copy_plain_json_text(std::string_view text, char* to) {
  if (text.size() < sizeof(std::uint64_t)) {
    bool plain = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      to[i] = text[i];
      plain = plain && plain_ascii(static_cast<unsigned char>(text[i]));
    }
    return plain;
  }
  std::uint64_t marks = 0;
  const auto copy_word = [&](std::size_t at) {
    const std::uint64_t word = word_at(text, at);
    marks |= special_bytes(word);
    std::memcpy(to + at, &word, sizeof word);
  };
  for (std::size_t at = 0; at + sizeof(std::uint64_t) < text.size(); at += sizeof(std::uint64_t)) copy_word(at);
  copy_word(text.size() - sizeof(std::uint64_t));
  return marks == 0;
}

// The length of the well-formed UTF-8 start of the text.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + sizeof(std::uint64_t) <= text.size() && (word_at(text, i) & kHighBits) == 0) {
      i += sizeof(std::uint64_t);
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::string sanitize_utf8(std::string_view text) {
  std::size_t i = valid_utf8_prefix(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The letter of the library's short escape for a character; 0 for none.
char short_escape(unsigned char byte) {
  switch (byte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// The library's escape of a quote, a backslash or a control character: the
// common ones by their short forms, the others as \u00xx.
void write_escape(unsigned char byte, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  if (const char letter = short_escape(byte)) {
    out += letter;
    return;
  }
  out += "u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

enum class BrokenUtf8 { replace, refuse };

// A JSON string's characters between its quotes, in one pass over the text:
// plain runs copied as blocks, escapes as the library writes them, and a byte
// that starts no UTF-8 sequence replaced by U+FFFD as sanitize_utf8 does, or,
// refused, false with `out` partly written.
bool write_string_body(std::string_view text, BrokenUtf8 broken, std::string& out) {
  std::size_t clean = 0;
  for (std::size_t i = plain_json_run_end(text, 0); i < text.size(); i = plain_json_run_end(text, i)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (const std::size_t length = utf8_sequence(text, i)) {
        i += length;
        continue;
      }
      if (broken == BrokenUtf8::refuse) return false;
      out.append(text, clean, i - clean);
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, clean, i - clean);
      write_escape(byte, out);
    }
    clean = ++i;
  }
  out.append(text, clean);
  return true;
}

// Broken UTF-8 in a value's string is left to the library's own replacement,
// which may differ from sanitize_utf8's.
void write_string(std::string_view text, std::string& out) {
  // Nearly every key and text of a reply is plain: judged as a whole, it is
  // copied without walking it in runs.
  if (plain_json_text(text)) {
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  const std::size_t start = out.size();
  out += '"';
  if (write_string_body(text, BrokenUtf8::refuse, out)) {
    out += '"';
    return;
  }
  out.resize(start);
  out += library_dump(Json(text));
}

template <class Number>
void write_number(Number number, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
}

void write_json(const Json& value, std::string& out);

void write_object(const Json::object_t& object, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object) {
    if (!first) out += ',';
    first = false;
    write_string(key, out);
    out += ':';
    write_json(member, out);
  }
  out += '}';
}

void write_array(const Json::array_t& array, std::string& out) {
  out += '[';
  bool first = true;
  for (const Json& element : array) {
    if (!first) out += ',';
    first = false;
    write_json(element, out);
  }
  out += ']';
}

// Bytes that hold text already written as JSON go out as they are.
void write_binary(const Json& value, std::string& out) {
  if (!is_written_json(value)) {
    out += library_dump(value);
    return;
  }
  const auto& bytes = value.get_binary();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The library's compact text, written without its per-character escaping
// machine for the texts that need none (nearly all of a reply); floats and
// texts that need escaping are still written by the library.
void write_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object:
      return write_object(value.get_ref<const Json::object_t&>(), out);
    case Json::value_t::array:
      return write_array(value.get_ref<const Json::array_t&>(), out);
    case Json::value_t::string:
      return write_string(value.get_ref<const std::string&>(), out);
    case Json::value_t::number_integer:
      return write_number(value.get<std::int64_t>(), out);
    case Json::value_t::number_unsigned:
      return write_number(value.get<std::uint64_t>(), out);
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::binary:
      return write_binary(value, out);
    default:
      out += library_dump(value);
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

void append_json_text(const Json& value, std::string& out) { write_json(value, out); }

AppError answer_too_large() {
  return app_error(ErrorCode::error, "This answer would be larger than 8 MiB, so it was not sent.");
}

namespace {

// The longest text the library writes for a double: a sign, 17 digits, a
// point and an exponent such as "e-308".
constexpr std::size_t kLongestFloatBytes = 25;

// What write_string writes for a text: the text, its quotes, the second byte
// of each short escape and five more for each \u00xx, and two more for each
// byte of a broken sequence (U+FFFD takes three).
std::size_t string_bytes_at_most(std::string_view text) {
  std::size_t bytes = text.size() + 2;
  if (plain_json_text(text)) return bytes;
  for (std::size_t at = plain_json_run_end(text, 0); at < text.size(); at = plain_json_run_end(text, at)) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      bytes += short_escape(byte) ? 1 : 5;
      ++at;
      continue;
    }
    const std::size_t length = utf8_sequence(text, at);
    if (length == 0) bytes += 2;
    at += std::max<std::size_t>(length, 1);
  }
  return bytes;
}

template <class Number>
std::size_t number_bytes(Number number) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(std::begin(digits), std::end(digits), number).ptr - digits);
}

std::size_t object_bytes_at_most(const Json::object_t& object) {
  std::size_t bytes = 2 + (object.empty() ? 0 : object.size() - 1);
  for (const auto& [key, member] : object) bytes += string_bytes_at_most(key) + 1 + json_text_bytes_at_most(member);
  return bytes;
}

std::size_t array_bytes_at_most(const Json::array_t& array) {
  std::size_t bytes = 2 + (array.empty() ? 0 : array.size() - 1);
  for (const Json& element : array) bytes += json_text_bytes_at_most(element);
  return bytes;
}

}  // namespace

std::size_t json_text_bytes_at_most(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return object_bytes_at_most(value.get_ref<const Json::object_t&>());
    case Json::value_t::array:
      return array_bytes_at_most(value.get_ref<const Json::array_t&>());
    case Json::value_t::string:
      return string_bytes_at_most(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return number_bytes(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return number_bytes(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return kLongestFloatBytes;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::null:
      return 4;
    case Json::value_t::binary:
      return is_written_json(value) ? value.get_binary().size() : library_dump(value).size();
    default:
      return library_dump(value).size();
  }
}

namespace {

std::size_t own_written_bytes(const Json& value) { return is_written_json(value) ? value.get_binary().size() : 0; }

}  // namespace

// Only the value and its own members are looked at: a reply of many rows built
// as values would otherwise be walked whole once more before it is written.
std::size_t written_json_bytes(const Json& value) {
  std::size_t total = own_written_bytes(value);
  if (value.is_object())
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) total += own_written_bytes(member);
  if (value.is_array())
    for (const Json& element : value.get_ref<const Json::array_t&>()) total += own_written_bytes(element);
  return total;
}

void append_json_string(std::string_view text, std::string& out) { write_string(text, out); }

void append_sanitized_json_string(std::string_view text, std::string& out) {
  out += '"';
  write_string_body(text, BrokenUtf8::replace, out);
  out += '"';
}

std::optional<Json> parse_json(std::string_view text) {
  if (!nests_within_limit(text)) return std::nullopt;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

ColumnShape column_shape(std::string_view column) {
  if (has_json_suffix(column)) return {std::string(without_json_suffix(column)), ColumnRule::json_text};
  return {std::string(column), is_bool_column(column) ? ColumnRule::boolean : ColumnRule::plain};
}

Json integer_column_value(ColumnRule rule, std::int64_t value) {
  if (rule == ColumnRule::json_text) return nullptr;
  return rule == ColumnRule::boolean ? Json(value != 0) : Json(value);
}

Json real_column_value(ColumnRule rule, double value) {
  if (rule == ColumnRule::json_text || !std::isfinite(value)) return nullptr;
  return value;
}

Json text_column_value(ColumnRule rule, std::string_view text) {
  if (rule != ColumnRule::json_text) return sanitize_utf8(text);
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

Member row_to_json(std::string_view column, const SqlValue& value) {
  ColumnShape shape = column_shape(column);
  Member member{std::move(shape.key), nullptr};
  const auto& stored = value.storage();
  if (const auto* i = std::get_if<std::int64_t>(&stored)) {
    member.value = integer_column_value(shape.rule, *i);
  } else if (const auto* d = std::get_if<double>(&stored)) {
    member.value = real_column_value(shape.rule, *d);
  } else if (const auto* text = std::get_if<std::string>(&stored)) {
    member.value = text_column_value(shape.rule, *text);
  }
  return member;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<std::string> json_optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string text_member(const Json& object, std::string_view key) { return json_text(member_or_null(object, key)); }

std::int64_t round_whole(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(value));
}

std::int64_t json_to_i64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      return round_whole(value.get<double>());
    }
    case Json::value_t::string:
      return parse_strict_i64(value.get<std::string>());
    default:
      return 0;
  }
}

// The column list is read once per table and schema version: every inserted
// and updated row asks for it, and the version is one read of the file header.
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  if (!valid_table_name(table)) return invalid("Unknown table.");
  const std::int64_t version = CRM_TRY(query_i64(conn, kSchemaVersionPragma));
  if (const auto* cached = conn.statements().columns(table, version)) return *cached;
  const std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  Json rows = CRM_TRY(query_json(conn, sql));
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const Json& row : rows) names.push_back(row.value("name", std::string()));
  conn.statements().remember_columns(table, version, names);
  return names;
}

Result<std::string> columns_but(Connection& conn, std::string_view table, std::string_view alias,
                                std::string_view left_out, std::string_view stand_in) {
  std::string list;
  for (const std::string& name : CRM_TRY(table_columns(conn, table))) {
    if (!list.empty()) list += ", ";
    if (name == left_out) {
      list.append(stand_in).append(" AS ").append(name);
    } else {
      list.append(alias).append(".").append(name);
    }
  }
  return list;
}

namespace {

// A table's column as a member of a row object: the member that fills it is
// its name without `_json`, and such a member is stored as JSON text.
// Views into the table's column list, which outlives them: copying each name
// twice for every inserted row cost a small write more than its text.
struct ColumnMember {
  std::string_view name;
  std::string_view key;
  bool json_text;
};

std::vector<ColumnMember> column_members(const std::vector<std::string>& names) {
  std::vector<ColumnMember> members;
  members.reserve(names.size());
  for (const std::string& name : names) members.push_back({name, without_json_suffix(name), has_json_suffix(name)});
  return members;
}

// Appends the values of the members of `object` that fill one of `columns`,
// in table order, and the positions in `columns` of the ones filled.
Result<void> append_row(const std::vector<ColumnMember>& columns, const Json& object, IdPolicy id,
                        std::vector<std::size_t>& filled, Values& values) {
  if (!object.is_object()) return invalid("An object was expected.");
  for (std::size_t at = 0; at < columns.size(); ++at) {
    const ColumnMember& column = columns[at];
    const auto member = object.find(column.key);
    if (member == object.end()) continue;
    if (column.name == "id") {
      const auto whole = whole_number(*member);
      if (id != IdPolicy::allow || !whole) continue;
      filled.push_back(at);
      values.emplace_back(static_cast<long long>(*whole));
      continue;
    }
    filled.push_back(at);
    values.push_back(json_to_column(*member, column.json_text));
  }
  return {};
}

// The members of `object` that name one of the table's columns `names`.
Result<Columns> columns_of(const std::vector<std::string>& names, const Json& object, IdPolicy id) {
  const std::vector<ColumnMember> columns = column_members(names);
  std::vector<std::size_t> filled;
  Columns out;
  CRM_TRY(append_row(columns, object, id, filled, out.values));
  for (const std::size_t at : filled) out.names.emplace_back(columns[at].name);
  return out;
}

}  // namespace

Result<Columns> columns_from_json(Connection& conn, std::string_view table, const Json& object, IdPolicy id) {
  if (!object.is_object()) return invalid("An object was expected.");
  return columns_of(CRM_TRY(table_columns(conn, table)), object, id);
}

namespace {

// The statement texts are written in place, without a string for each piece:
// every inserted row builds one, and the pieces cost a small write a few
// percent.

// "(?1, ?2, ...)" for a row of `count` values whose first is parameter `first`.
void append_value_marks(std::size_t first, std::size_t count, std::string& out) {
  out += '(';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    char digits[24];
    out += '?';
    out.append(digits, std::to_chars(std::begin(digits), std::end(digits), first + i).ptr);
  }
  out += ')';
}

template <class Names>
void append_quoted_names(const Names& names, std::string& out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
}

// "INSERT INTO table ("a", "b") VALUES " with room for the rows' marks.
template <class Names>
std::string insert_head(std::string_view table, const Names& names, std::size_t rows) {
  std::string sql;
  sql.reserve(32 + table.size() + names.size() * (24 + 8 * rows));
  sql += "INSERT INTO ";
  sql += table;
  sql += " (";
  append_quoted_names(names, sql);
  sql += ") VALUES ";
  return sql;
}

}  // namespace

Result<std::int64_t> insert_row(Connection& conn, std::string_view table, const Json& object) {
  const Columns columns = CRM_TRY(columns_from_json(conn, table, object, IdPolicy::allow));
  std::string sql = insert_head(table, columns.names, 1);
  append_value_marks(1, columns.names.size(), sql);
  CRM_TRY(execute_sql_with(conn, sql, columns.values));
  return last_insert_id(conn);
}

Result<std::int64_t> insert_rows(Connection& conn, std::string_view table, const std::vector<Json>& objects) {
  if (objects.empty()) return invalid("No rows to insert.");
  // The table's columns and their members are settled once for all the rows,
  // and every row's values go straight into the statement's one list.
  const std::vector<std::string> table_names = CRM_TRY(table_columns(conn, table));
  const std::vector<ColumnMember> columns = column_members(table_names);
  std::vector<std::size_t> first;
  Values values;
  CRM_TRY(append_row(columns, objects.front(), IdPolicy::skip, first, values));
  const std::size_t width = first.size();
  values.reserve(width * objects.size());
  std::vector<std::size_t> filled;
  for (std::size_t at = 1; at < objects.size(); ++at) {
    filled.clear();
    CRM_TRY(append_row(columns, objects[at], IdPolicy::skip, filled, values));
    if (filled != first) return invalid("The rows name different columns.");
  }
  std::vector<std::string_view> names;
  names.reserve(width);
  for (const std::size_t at : first) names.push_back(columns[at].name);
  std::string sql = insert_head(table, names, objects.size());
  for (std::size_t at = 0; at < objects.size(); ++at) {
    if (at) sql += ", ";
    append_value_marks(at * width + 1, width, sql);
  }
  CRM_TRY(execute_sql_with(conn, sql, values));
  return last_insert_id(conn) - static_cast<std::int64_t>(objects.size()) + 1;
}

Result<void> update_row(Connection& conn, std::string_view table, std::int64_t id, const Json& object) {
  Columns columns = CRM_TRY(columns_from_json(conn, table, object, IdPolicy::skip));
  if (columns.names.empty()) return {};
  std::string assignments;
  for (std::size_t i = 0; i < columns.names.size(); ++i) {
    if (i) assignments += ", ";
    assignments += '"' + columns.names[i] + "\" = ?" + std::to_string(i + 1);
  }
  const std::string sql = "UPDATE " + std::string(table) + " SET " + assignments + " WHERE id = ?" +
                          std::to_string(columns.names.size() + 1);
  columns.values.emplace_back(static_cast<long long>(id));
  CRM_TRY(execute_sql_with(conn, sql, columns.values));
  return {};
}

Result<void> delete_row(Connection& conn, std::string_view table, std::int64_t id) {
  CRM_TRY(table_columns(conn, table));
  const std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = ?1";
  CRM_TRY(execute_sql(conn, sql, {static_cast<long long>(id)}));
  return {};
}

}  // namespace db
