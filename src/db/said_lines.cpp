/*
 * Cuts what was said on a call down to a fixed number of lines and characters, whether it arrives
 * as a JSON array or as plain text. Both forms pass their lines through bounded_line, so a line
 * comes out the same either way.
 */
#include "db/said_lines.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/text.hpp"

namespace db {

std::string bounded_line(std::string_view text) {
  if (!longer_than_chars(text, kMostLineChars)) return std::string(text);
  // Cutting twice changes nothing: the stored line is 2,001 characters long, so a second pass
  // takes the same first 2,000 and adds the ellipsis again.
  return truncate_chars(text, kMostLineChars) + "…";
}

Json bounded_transcript(const Json& lines) {
  Json kept = Json::array();
  if (!lines.is_array()) return kept;
  for (const Json& line : lines) {
    if (kept.size() == kMostTranscriptLines) break;
    Json& kept_line = kept.emplace_back(line);
    if (!kept_line.is_object()) continue;
    const auto text = kept_line.find("text");
    // An element that is not an object, or whose text is not a string, is kept as it came and
    // still counts towards the line bound.
    if (text != kept_line.end() && text->is_string()) *text = bounded_line(text->get_ref<const std::string&>());
  }
  return kept;
}

std::string bounded_transcript_text(std::string_view text) {
  std::string kept;
  std::size_t lines = 0;
  // The <= gives a text ending in a newline its last, empty line: for "a\n" (size 2) the first
  // pass leaves at = 2, and a second adds the newline and nothing more. Taking the smaller of
  // find's result and the size stops npos + 1 from wrapping to 0 and starting over.
  for (std::size_t at = 0; at <= text.size() && lines < kMostTranscriptLines; ++lines) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (lines > 0) kept += '\n';
    kept += bounded_line(text.substr(at, end - at));
    at = end + 1;
  }
  return kept;
}

}  // namespace db
