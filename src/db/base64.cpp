// Base64 as browsers and tools actually send it: either alphabet, with or
// without padding, possibly wrapped into lines.
#include <algorithm>

#include "db/base64.hpp"
#include "db/text.hpp"

namespace db {
namespace {

constexpr int kSkip = -1;
constexpr int kBad = -2;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return kSkip;
  return kBad;
}

}  // namespace

bool decode_base64_pieces(std::string_view text, std::size_t piece_bytes, const Base64Sink& sink) {
  const std::size_t piece_size = std::max<std::size_t>(piece_bytes, 1);
  Blob piece;
  // The estimate is never below the decoded size (4n + 3 sextets give 3n + 2 bytes), and taking
  // the smaller keeps a huge piece_bytes from reserving more than the text can fill.
  piece.reserve(std::min(piece_size, text.size() / 4 * 3 + 3));
  std::uint32_t bits = 0;
  int held = 0;  // bits waiting in `bits`
  for (char c : text) {
    // Nothing past the first padding character is read, here or in decoded_base64_size, so the two
    // agree on where the text ends.
    if (c == '=') break;
    const int value = sextet(c);
    if (value == kSkip) continue;
    if (value == kBad) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held < 8) continue;
    held -= 8;
    // At most 12 bits are held, so the shift leaves one byte: "TW" gives 19 and 22, bits 1238,
    // byte 77, with 4 bits (value 6) kept for the next.
    piece.push_back(static_cast<std::uint8_t>(bits >> held));
    bits &= (1u << held) - 1;
    if (piece.size() == piece_size) {
      if (!sink(piece)) return false;
      piece.clear();
    }
  }
  // Fewer than 8 leftover bits are dropped, and with no bytes left over the sink is not called
  // again.
  return piece.empty() || sink(piece);
}

std::optional<std::size_t> decoded_base64_size(std::string_view text) {
  std::size_t sextets = 0;
  for (char c : text) {
    if (c == '=') break;
    const int value = sextet(c);
    if (value == kBad) return std::nullopt;
    if (value != kSkip) ++sextets;
  }
  // A remainder of 2 sextets adds 1 byte, 3 add 2, and a lone one adds 0, as its 6 bits never fill
  // a byte.
  return sextets / 4 * 3 + (sextets % 4) * 6 / 8;
}

std::optional<Blob> decode_base64(std::string_view text) {
  Blob bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  const bool read = decode_base64_pieces(text, text.size() + 1, [&bytes](std::span<const std::uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (!read) return std::nullopt;
  return bytes;
}

}  // namespace db
