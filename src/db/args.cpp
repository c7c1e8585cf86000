// Reading operation arguments. The readers decide what counts as missing: a
// wrong type reads as absent, and a blank text is no text.
#include <limits>

#include <nlohmann/json.hpp>

#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/text.hpp"

namespace db {
namespace {

// Length in bytes of the white space that ends `s`.
std::size_t trailing_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the last
    // character, since white space can be several bytes long.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const CodePoint point = next_code_point(s, start);
    // The decoded length must reach exactly to `end`; otherwise the tail is not one whole
    // character and is kept as text. For "ab" and two spaces, `end` goes 4, 3, 2 and the result is
    // 2.
    if (point.length != end - start || !is_white_space(point.value)) break;
    end = start;
  }
  return s.size() - end;
}

// The pointer looks into `args` and lives no longer than it. A member that is JSON null still
// gives a pointer, so callers test the type too.
const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

AppError required(std::string_view name) { return invalid("`" + std::string(name) + "` is required."); }

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint point = next_code_point(text, begin);
    if (!is_white_space(point.value)) break;
    begin += point.length;
  }
  // The front goes first: a text of nothing but blanks is then empty, and its blanks are not taken
  // off a second time from the end.
  text.remove_prefix(begin);
  text.remove_suffix(trailing_space(text));
  return std::string(text);
}

std::optional<std::int64_t> whole_number(const Json& value) {
  // Asked first because is_number_integer is also true for unsigned values; 9223372036854775808
  // would otherwise turn negative instead of reading as absent.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // A number with a fraction part is absent even when whole: 3.0 gives nothing.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

AppError io_error(const std::string& description) { return app_error(ErrorCode::error, description); }

AppError unknown_operation(std::string_view op) {
  return app_error(ErrorCode::not_found, "Unknown operation `" + std::string(op) + "`.");
}

Result<std::int64_t> arg_i64(const Json& args, std::string_view name) {
  // Tests presence, not value, so 0 is accepted; a wrong type gets the same refusal as a missing
  // member.
  if (auto value = arg_opt_i64(args, name)) return *value;
  return required(name);
}

Result<std::string> arg_str(const Json& args, std::string_view name) {
  if (auto value = arg_opt_str(args, name)) return std::move(*value);
  return required(name);
}

std::optional<std::int64_t> arg_opt_i64(const Json& args, std::string_view name) {
  const Json* value = member(args, name);
  return value ? whole_number(*value) : std::nullopt;
}

std::optional<std::string> arg_opt_str(const Json& args, std::string_view name) {
  const Json* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  std::string trimmed = trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<void> check_text_length(std::string_view name, std::string_view text, std::size_t max_chars) {
  if (!longer_than_chars(text, max_chars)) return {};
  return invalid("`" + std::string(name) + "` is longer than " + std::to_string(max_chars) + " characters.");
}

Result<std::optional<std::string>> arg_opt_text(const Json& args, std::string_view name, std::size_t max_chars) {
  const Json* value = member(args, name);
  if (!value || !value->is_string()) return std::optional<std::string>();
  // Measures the text as sent, before trimming, so blanks count towards the limit and an overlong
  // blank text is refused rather than read as absent.
  CRM_TRY(check_text_length(name, value->get_ref<const std::string&>(), max_chars));
  return arg_opt_str(args, name);
}

Result<std::string> arg_text(const Json& args, std::string_view name, std::size_t max_chars) {
  if (auto value = CRM_TRY(arg_opt_text(args, name, max_chars))) return std::move(*value);
  return required(name);
}

std::optional<std::string> arg_search(const Json& args, std::string_view name) {
  const Json* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  // A long search is cut, not refused, and leading blanks use up part of the limit.
  std::string cut = truncate_chars(value->get_ref<const std::string&>(), kMaxSearchChars);
  // Goes before the trim, so that blanks next to a NUL are trimmed as well: "abc", a space and a
  // NUL end as "abc".
  std::erase(cut, '\0');
  std::string text = trim(cut);
  if (text.empty()) return std::nullopt;
  return text;
}

AppError too_many_ids(std::string_view name) {
  return invalid("`" + std::string(name) + "` names more than " + std::to_string(kMaxIds) +
                 " records; change them in smaller groups.");
}

Result<std::vector<std::int64_t>> arg_ids(const Json& args, std::string_view name) {
  std::vector<std::int64_t> ids;
  const Json* value = member(args, name);
  if (!value || !value->is_array()) return ids;
  // Counts the elements as sent, before those that are no whole numbers are dropped below: [1,
  // "2", 3.5, 4] gives 1 and 4. Order and duplicates stay, and a missing list reads like an empty
  // one.
  if (value->size() > kMaxIds) return too_many_ids(name);
  ids.reserve(value->size());
  for (const Json& element : *value)
    if (auto id = whole_number(element)) ids.push_back(*id);
  return ids;
}

}  // namespace db
