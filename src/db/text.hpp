// UTF-8 text and the Unicode rules the engine applies to names and searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/value.hpp"

namespace db {

struct CodePoint {
  char32_t value;      // U+FFFD for a byte that starts no valid UTF-8 sequence
  std::size_t length;  // bytes consumed, at least 1
};
// The code point that starts at byte `at` (< text.size()).
CodePoint next_code_point(std::string_view text, std::size_t at);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// The words of `text`: maximal runs of characters that are not Unicode White_Space.
std::int64_t count_words(std::string_view text);
// A Unicode Alphabetic character or a number (decimal digit, letter number or
// other number).
bool is_letter_or_digit(char32_t cp);
// Decodes base64 in the standard or the URL-safe alphabet (mixed too), skipping
// tab, line feed, carriage return and blank, stopping at the first "=", without
// needing padding; the bits of an incomplete last group are dropped. Any other
// character gives none.
std::optional<Blob> decode_base64(std::string_view text);
// A format character (Unicode category Cf: the bidirectional marks, embeddings,
// overrides and isolates, soft hyphen, byte order mark, …) other than the
// zero-width joiner and non-joiner, which some scripts and emoji need.
bool is_format_control(char32_t cp);
// Full Unicode lower case, independent of any locale ("İ" gives "i" and a combining dot).
std::string lower_case(std::string_view text);
// Full Unicode upper case, independent of any locale ("ß" gives "SS").
std::string upper_case(std::string_view text);

// Removes Unicode White_Space from both ends.
std::string trim(std::string_view text);
// "1 234 567 so'm".
std::string format_som(std::int64_t amount);
// The first `n` characters (Unicode scalar values, never a split character) of
// `text`; the whole text when it has `n` characters or fewer.
std::string truncate_chars(std::string_view text, std::size_t n);
// The number of characters (code points; a byte that starts no valid sequence
// counts as one) of `text`.
std::size_t count_chars(std::string_view text);
// Whether `text` has more than `n` characters. Reads at most the first 4 × n
// bytes whatever the text's size: a character takes at most four.
bool longer_than_chars(std::string_view text, std::size_t n);
// The first word of a text, or the empty text.
std::string first_word(std::string_view text);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t cp);
// Every occurrence of `mark` in `text` replaced by `by`.
std::string replaced(std::string text, std::string_view mark, std::string_view by);
// FNV-1a of 64 bits over the bytes of `text`, as 16 lower-case hexadecimal
// digits: the same from build to build and machine to machine, which
// std::hash does not promise, so it may be stored.
std::string fnv1a_hex(std::string_view text);

}  // namespace db
