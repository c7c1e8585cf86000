// How much of what was said on a call is kept: the bound of one transcript,
// whether its lines were said at this desk or came from the centre (another
// desk's call, a recording transcribed there).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/value.hpp"

namespace db {

// The most lines one call's transcript keeps.
inline constexpr std::size_t kMostTranscriptLines = 500;
// The most characters one transcript line keeps; a longer one (a script's
// step of pages, filled for the lead) is stored cut, with an ellipsis. So a
// call of kMostTranscriptLines lines stays a few megabytes to send even when
// each character is written as six bytes (\u0001), as calls.get sends it.
inline constexpr std::size_t kMostLineChars = 2'000;

// `text` whole when it has at most kMostLineChars characters, else its first
// kMostLineChars and an ellipsis ("…").
std::string bounded_line(std::string_view text);
// A transcript as a call keeps it: the first kMostTranscriptLines elements of
// `lines` (an array; anything else gives an empty one), each line's `text`
// cut as bounded_line cuts it.
Json bounded_transcript(const Json& lines);
// A transcript written as text, one said line a line: its first
// kMostTranscriptLines lines, each cut as bounded_line cuts it.
std::string bounded_transcript_text(std::string_view text);

}  // namespace db
