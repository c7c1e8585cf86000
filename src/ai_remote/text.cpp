/*
 * Cuts text to a length and digs a JSON object out of a model's answer. The search goes from
 * strict to loose, and each attempt must parse as an object before it is accepted.
 */
#include <utility>

#include "ai_remote/ai_remote.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace ai_remote {
namespace {

using db::Json;

std::optional<Json> parse_object(std::string_view text) {
  auto parsed = db::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

void drop_leading(std::string& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
}

void drop_trailing(std::string& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.erase(text.size() - suffix.size());
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) { return db::truncate_chars(text, n); }

std::optional<Json> strip_json_fence(std::string_view text) {
  const std::string trimmed = db::trim(text);
  if (auto whole = parse_object(trimmed)) return whole;

  std::string unfenced = trimmed;
  // The tagged fences go before the bare one; otherwise "```json" would leave "json" in front of
  // the object.
  drop_leading(unfenced, "```json");
  drop_leading(unfenced, "```JSON");
  drop_leading(unfenced, "```");
  drop_trailing(unfenced, "```");
  if (auto inner = parse_object(db::trim(unfenced))) return inner;

  // Searches the trimmed text, not the unfenced one: 'Sure: {"a":1} Done' yields {"a":1}.
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open > close) return std::nullopt;
  return parse_object(std::string_view(trimmed).substr(open, close - open + 1));
}

}  // namespace ai_remote
