#include "db/written_rows.hpp"

#include <charconv>
#include <system_error>

#include "db/rows.hpp"

namespace db {
namespace {

// Where the value of a member found at `at` begins: past `,"key":`.
std::size_t value_at(std::size_t at, std::string_view key) { return at + key.size() + 4; }

}  // namespace

// Found with the library's search, where a walk over every byte of the hundred
// kilobytes of a long list's rows cost a tenth of the whole list.
std::vector<std::string_view> written_objects(std::string_view array) {
  std::vector<std::string_view> objects;
  if (array.size() <= 2) return objects;
  const std::string_view rows = array.substr(1, array.size() - 2);
  const std::string boundary = "}," + std::string(rows.substr(0, rows.find(':') + 1));
  for (std::size_t start = 0;;) {
    const std::size_t end = rows.find(boundary, start);
    if (end == std::string_view::npos) {
      objects.push_back(rows.substr(start));
      return objects;
    }
    objects.push_back(rows.substr(start, end + 1 - start));
    start = end + 2;
  }
}

std::size_t written_member_at(std::string_view object, std::string_view key, std::size_t from) {
  return object.find(",\"" + std::string(key) + "\":", from);
}

std::optional<std::int64_t> written_whole(std::string_view object, std::string_view key) {
  const std::size_t at = written_member_at(object, key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = object.data() + value_at(at, key);
  const char* last = object.data() + object.size();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end == last || (*end != ',' && *end != '}')) return std::nullopt;
  return value;
}

// A string's closing quote is the first quote that no backslash escapes; a
// text without escapes is taken as it stands.
std::optional<std::string> written_text(std::string_view object, std::string_view key) {
  const std::size_t at = written_member_at(object, key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = value_at(at, key);
  if (open >= object.size() || object[open] != '"') return std::nullopt;
  bool escaped = false;
  std::size_t close = object.find_first_of("\"\\", open + 1);
  while (close != std::string_view::npos && object[close] == '\\') {
    escaped = true;
    close = object.find_first_of("\"\\", close + 2);
  }
  if (close == std::string_view::npos) return std::nullopt;
  if (!escaped) return std::string(object.substr(open + 1, close - open - 1));
  const auto parsed = parse_json(object.substr(open, close + 1 - open));
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

std::unordered_map<std::int64_t, std::string_view> written_by(std::string_view array, std::string_view key) {
  std::unordered_map<std::int64_t, std::string_view> by_key;
  for (const std::string_view object : written_objects(array))
    if (const auto id = written_whole(object, key)) by_key.emplace(*id, object);
  return by_key;
}

}  // namespace db
