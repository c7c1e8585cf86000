// Base64 decoded a piece at a time, for data too large to hold decoded whole
// (a recording of up to 50 MB). db::decode_base64 (text.hpp) reads the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace db {

// Takes one piece of decoded bytes; false stops the decoding.
using Base64Sink = std::function<bool(std::span<const std::uint8_t>)>;
// Decodes as decode_base64 does, handing the bytes to `sink` in pieces of
// `piece_bytes` (the last one shorter), so that a large text is never held
// decoded in memory whole. False when a character fails the decoding or the
// sink says stop; pieces handed over before that stay handed over.
bool decode_base64_pieces(std::string_view text, std::size_t piece_bytes, const Base64Sink& sink);
// The number of bytes decode_base64 gives for `text`, found without decoding;
// none when it would fail.
std::optional<std::size_t> decoded_base64_size(std::string_view text);

}  // namespace db
