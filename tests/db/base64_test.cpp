// Base64 decoded whole or a piece at a time: the same bytes either way, and
// the size known before decoding.
#include <gtest/gtest.h>

#include "db/base64.hpp"
#include "db/text.hpp"

namespace {

// Blob holds raw bytes; as a string they can be compared with the literals in the table.
std::string as_text(const db::Blob& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, ReadsBothAlphabetsSkipsBlanksAndStopsAtPadding) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when the text must be refused, which differs from "", a text that decodes to no bytes.
    std::optional<std::string> bytes;
  };
  // In the mixed case `-` and `+` both stand for 62, `_` and `/` for 63, so the 24 bits come out
  // as fb ff bf. After the first `=` nothing is read, so the `*` at the end of "SGVs=bG8*" does no
  // harm, while the same character before any padding refuses the whole text.
  const Case cases[] = {{"standard", "SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
                        {"no padding", "SGVsbG8", "Hello"},
                        {"wrapped lines", "SGVs\r\nbG8s\tIHdv cmxk\nIQ", "Hello, world!"},
                        {"url-safe and standard mixed", "-_+/", std::string("\xfb\xff\xbf", 3)},
                        {"padding in the middle ends it", "SGVs=bG8*", "Hel"},
                        {"a stray character", "SGVs*bG8", std::nullopt},
                        {"empty", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = db::decode_base64(c.text);
    ASSERT_EQ(whole.has_value(), c.bytes.has_value());
    if (!whole) {
      EXPECT_EQ(db::decoded_base64_size(c.text), std::nullopt);
      continue;
    }
    EXPECT_EQ(as_text(*whole), *c.bytes);
    EXPECT_EQ(db::decoded_base64_size(c.text), c.bytes->size());
  }
}

TEST(Base64, PiecesJoinToTheWholeAndNeverExceedTheirSize) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=" + std::string(i % 7 == 0 ? "\n" : "");
  // Only the first group up to "=" counts; then a long text without padding.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  for (const std::string* input : {&text, &long_text}) {
    const db::Blob whole = db::decode_base64(*input).value();
    // 1 and 7 are not multiples of 3, so pieces end inside a group of four characters; the last
    // two sizes fit everything into one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, whole.size(), whole.size() + 5}) {
      SCOPED_TRACE(piece);
      db::Blob joined;
      std::size_t largest = 0;
      ASSERT_TRUE(db::decode_base64_pieces(*input, piece, [&](std::span<const std::uint8_t> bytes) {
        largest = std::max(largest, bytes.size());
        // The bytes are copied at once, so nothing here relies on the span after the sink returns.
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        return true;
      }));
      EXPECT_EQ(joined, whole);
      EXPECT_LE(largest, piece);
    }
  }
}

// The 16 characters hold 12 bytes, which would make four pieces of 3. The sink refuses the second,
// so the count stays at 2 and the call returns false.
TEST(Base64, ASinkThatSaysStopEndsTheDecoding) {
  int pieces = 0;
  EXPECT_FALSE(db::decode_base64_pieces("QUJDREVGR0hJSktM", 3, [&](std::span<const std::uint8_t>) {
    ++pieces;
    return pieces < 2;
  }));
  EXPECT_EQ(pieces, 2);
}

}  // namespace
