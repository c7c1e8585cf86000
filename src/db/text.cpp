// UTF-8 walking and the Unicode White_Space property, for the engine's rules on
// names, trimming and first words. Input texts come from JSON and the database,
// so a stray invalid byte reads as one replacement character instead of failing.
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "db/text.hpp"

namespace db {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Needs at < text.size(), as the first byte is read unchecked. The length is at least 1 even for a
// bad byte, so a loop that adds it always moves on and ends.
CodePoint next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {kReplacement, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC, the euro sign.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is read again on its
    // own: in E2 41 42 the letters A and B survive.
    if (!is_continuation(byte)) return {kReplacement, 1};
    cp = (cp << 6) | (byte & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. E0 80 AF decodes to 0x2F,
  // below 0x800, and is refused as an overlong form; surrogates are refused as well.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, length};
}

bool is_white_space(char32_t cp) {
  // The zero-width space U+200B lies just past the 0x2000 range and is not white space, so it does
  // not split words.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::int64_t count_words(std::string_view text) {
  std::int64_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint cp = next_code_point(text, at);
    const bool space = is_white_space(cp.value);
    // A word is counted at its first character, so runs of spaces and spaces at either end add
    // nothing: "  ab c " gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
    at += cp.length;
  }
  return words;
}

bool is_letter_or_digit(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  // Digits alone would miss characters such as ² and ½, which ICU files under other numbers.
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_format_control(char32_t cp) {
  // The zero-width non-joiner and joiner are format characters too, but they shape words in some
  // scripts and hold emoji together.
  if (cp == U'\u200C' || cp == U'\u200D') return false;
  return u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps the whole text with ICU's full case mapping in the root locale; a text
// ICU cannot read comes back unchanged.
std::string map_case(std::string_view text, CaseMapping mapping) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(text.size());
  std::u16string wide(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 has bytes
  int32_t wide_length = 0;
  // Invalid bytes become U+FFFD instead of an error. A result that fills the buffer leaves no room
  // for a terminator, which ICU reports as a warning that U_FAILURE does not count.
  u_strFromUTF8WithSub(wide.data(), length, &wide_length, text.data(), length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mapping can lengthen a text: ß becomes SS, and a few characters become three. The
  // extra unit leaves room for the terminator.
  std::u16string mapped(static_cast<std::size_t>(wide_length) * 3 + 1, u'\0');
  const int32_t mapped_length =
      mapping(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two.
  std::string out(static_cast<std::size_t>(mapped_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) { return map_case(text, &u_strToLower); }

std::string upper_case(std::string_view text) { return map_case(text, &u_strToUpper); }

std::string format_som(std::int64_t amount) {
  // The magnitude as unsigned, so that the most negative amount has one too.
  std::uint64_t magnitude = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  const std::string digits = std::to_string(magnitude);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A space goes in where the digits left are a multiple of three: 1234567 gets one before 2 and
    // one before 5, giving "1 234 567 so'm". Checking i > 0 keeps 123456 from starting with a
    // space.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ' ';
    grouped += digits[i];
  }
  return (amount < 0 ? "-" : "") + grouped + " so'm";
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // The cut falls between code points, never inside one, but a letter and its combining mark count
  // as two.
  for (std::size_t count = 0; count < n && at < text.size(); ++count) at += next_code_point(text, at).length;
  return std::string(text.substr(0, at));
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += next_code_point(text, at).length) ++count;
  return count;
}

bool longer_than_chars(std::string_view text, std::size_t n) {
  // Each character takes at least one byte and at most four, so size alone settles many cases. For
  // n = 10, 10 bytes cannot be longer and 44 must be; 11 to 43 bytes are walked.
  if (text.size() <= n) return false;
  if (text.size() / 4 > n) return true;
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) at += next_code_point(text, at).length;
  // Bytes left after n characters mean that there is at least one more.
  return at < text.size();
}

std::string first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint cp = next_code_point(text, at);
    if (!is_white_space(cp.value)) break;
    at += cp.length;
  }
  // For an empty or blank text this is the end of the text, and the result is empty.
  const std::size_t begin = at;
  while (at < text.size()) {
    const CodePoint cp = next_code_point(text, at);
    if (is_white_space(cp.value)) break;
    at += cp.length;
  }
  return std::string(text.substr(begin, at - begin));
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  // The search goes on behind the inserted text, so a replacement that contains the mark is not
  // replaced again. The mark must not be empty: it would be found at every position and the loop
  // would not end.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The byte is mixed in before the multiplication, which wraps at 64 bits. Reading it as unsigned
  // keeps bytes above 0x7F from setting the upper bits.
  for (const unsigned char byte : text) hash = (hash ^ byte) * 0x100000001b3ULL;
  char out[17];
  // Leading zeros are kept, so the result is always 16 digits, which with the terminator fill the
  // 17 bytes.
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

}  // namespace db
