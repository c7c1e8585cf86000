// Ids, texts, times, phones, names, marks and the desk cache as the centre
// sync reads and writes them.
#include "sync/sync_helpers.hpp"

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/said_lines.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"

namespace crm_sync {
namespace {

// Turns ids, texts, times, phones and names into the forms the sync keeps, compares JSON strictly,
// and reads or writes the pull marks and cached desk records. The converters are pure functions
// that answer none, or an empty text, for input they can't use. The marks share one setting
// holding a JSON object, so writing one mark means reading them all first; the cache is only read
// here.
constexpr std::string_view kDeskCacheRow = "SELECT data_json, deleted FROM desk_cache WHERE kind = ?1 AND key = ?2";
constexpr std::string_view kMarksKey = "sync_marks";

bool is_integer(const Json& value) { return value.is_number_integer(); }  // signed and unsigned alike

bool numbers_equal(const Json& a, const Json& b) {
  if (is_integer(a) != is_integer(b)) return false;
  if (!is_integer(a)) return a.get<double>() == b.get<double>();
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // A parsed 5 is held unsigned while an int64_t 5 set in code is signed, so the two kinds must
  // still meet. The sign is tested before the cast: -1 would otherwise become 18446744073709551615
  // and equal that unsigned number.
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& unsigned_one = a.is_number_unsigned() ? a : b;
    const Json& signed_one = a.is_number_unsigned() ? b : a;
    const auto s = signed_one.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool equal_at(const Json& a, const Json& b, int depth) {
  if (depth > db::kMaxJsonDepth) return false;
  // Numbers go before the type check, because signed and unsigned integers have different types
  // and would be called unequal there.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal_at(a[i], b[i], depth + 1)) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves the key sets are the same; the order
    // of keys doesn't count, while that of array elements does.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !equal_at(it.value(), *other, depth + 1)) return false;
    }
    return true;
  }
  return a == b;
}

Json stored_marks(db::Connection& conn) {
  auto stored = db::stored_setting(conn, kMarksKey);
  return stored && stored->is_object() ? std::move(*stored) : Json::object();
}

}  // namespace

std::string id_text(std::int64_t id) { return std::to_string(id); }

std::optional<std::string> trimmed_nonblank_text(const Json& value) {
  // get_ref throws on a value of another type, so this test must come first.
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = db::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> utc_time_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto instant = db::parse_instant(value.get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  return db::format_instant(*instant);
}

std::optional<std::string> kept_transcript_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return db::bounded_transcript_text(value.get_ref<const std::string&>());
}

// Only ASCII digits are counted: "90 123 45 67" has nine and "+998 (90) 123-45-67" twelve, and
// both give "+998901234567".
std::string phone_for_centre(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return {};
  if (digits.size() == 9) return "+998" + digits;
  if (digits.size() == 12 && digits.starts_with("998")) return "+" + digits;
  // Returns the text itself, not the digits, so an extension or a foreign number's "+" survives.
  return db::trim(text);
}

std::pair<std::string, std::string> split_full_name(std::string_view text) {
  std::string first;
  std::string rest;
  std::string word;
  const auto finish_word = [&] {
    if (word.empty()) return;
    if (first.empty()) {
      first = std::move(word);
    } else {
      if (!rest.empty()) rest.push_back(' ');
      rest += word;
    }
    // A moved-from string has no promised content, so it is emptied before the next word.
    word.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const db::CodePoint cp = db::next_code_point(text, at);
    if (db::is_white_space(cp.value))
      finish_word();
    else
      word.append(text.substr(at, cp.length));
    at += cp.length;
  }
  // The last word may have no white space after it to finish it.
  finish_word();
  return {first, rest};
}

bool json_equal(const Json& a, const Json& b) { return equal_at(a, b, 0); }

std::optional<std::string> sync_mark(db::Connection& conn, std::string_view name) {
  return trimmed_nonblank_text(db::member_or_null(stored_marks(conn), name));
}

// A null, blank or non-text value is stored as given, and sync_mark then reads it as none. The
// other marks are kept because the object is read back first; the caller's lock must span both
// steps.
db::Result<void> set_sync_mark(db::Connection& conn, std::string_view name, const Json& value) {
  Json marks = stored_marks(conn);
  marks[std::string(name)] = value;
  return db::save_setting(conn, kMarksKey, marks);
}

db::Result<std::optional<Json>> desk_cache_entry(db::Connection& conn, std::string_view kind, std::string_view key) {
  const Json rows = CRM_TRY(db::query_json(conn, kDeskCacheRow, {kind, key}));
  if (rows.empty()) return std::optional<Json>();
  const Json& row = rows[0];
  const Json& deleted = db::member_or_null(row, "deleted");
  // The flag may arrive as a boolean or a number; anything but false or 0, even null, counts as
  // deleted.
  if (deleted != Json(false) && deleted != Json(0)) return std::optional<Json>();
  // Wrapped explicitly, so that null data remains a found record, distinct from none.
  return std::optional<Json>(db::member_or_null(row, "data"));
}

}  // namespace crm_sync
