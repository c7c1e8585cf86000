// Base64 as browsers and tools actually send it: either alphabet, with or
// without padding, possibly wrapped into lines.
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

std::optional<Blob> decode_base64(std::string_view text) {
  Blob bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int held = 0;  // bits waiting in `bits`
  for (char c : text) {
    if (c == '=') break;
    const int value = sextet(c);
    if (value == kSkip) continue;
    if (value == kBad) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return bytes;
}

}  // namespace db
