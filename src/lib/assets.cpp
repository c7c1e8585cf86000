/*
 * Turns a request's path and query into a file from a compressed table, with its content type.
 * `serve_asset` drives the chain: `request_path` normalises the text, `resolve_asset` picks an
 * entry, `decompress_asset` unpacks it and `content_type_for` labels the result. The functions
 * keep no state between calls, and failure travels up as a null entry or an empty optional. The
 * helpers in the unnamed namespace do the percent-decoding and the recognition of types from
 * leading bytes.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace lib {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Binary search, so an unsorted table would miss keys it holds. The result is the first key not
  // below the wanted one, which may be a different key, hence the equality check that follows.
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == m_entries.end() || std::string_view(it->key) != key) return nullptr;
  // Points into the array the table was built over, so it stays valid as long as that array does,
  // even after the table object is gone.
  return &*it;
}

// The offset counts from this table's blob, so the entry must belong to the same table.
std::span<const std::uint8_t> AssetTable::packed(const AssetEntry& entry) const {
  return {reinterpret_cast<const std::uint8_t*>(m_blob) + entry.offset, entry.packed_size};
}

std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry) {
  const auto packed = table.packed(entry);
  std::string out(entry.size, '\0');
  // In and out: Brotli reads the buffer's capacity from it and writes back the number of bytes
  // produced. A stream longer than recorded fails the call; a shorter one is caught by comparing
  // the sizes.
  std::size_t size = out.size();
  // An empty file still has a (tiny) stream; the output buffer may be empty.
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t spare = 0;
  if (out.empty()) dest = &spare;
  const auto result = BrotliDecoderDecompress(packed.size(), packed.data(), &size, dest);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 is not below 3, so
    // it is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes all three characters. Decoded output is not scanned
        // again, so "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Only `text` is lowered, so `suffix` must be given in lower case.
bool ends_with_icase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// The bytes of an HTML document: after white space (and a byte-order mark),
// a doctype or one of the tags a document begins with, in any case.
bool looks_like_html(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && std::strchr(" \t\r\n\f", bytes.front()) != nullptr) bytes.remove_prefix(1);
  static constexpr std::array<std::string_view, 8> kOpenings = {"<!doctype html", "<html",  "<head", "<body",
                                                                "<script",        "<title", "<!--",  "<iframe"};
  for (auto opening : kOpenings) {
    // The extra byte keeps the read of `after` in range.
    if (bytes.size() < opening.size() + 1) continue;
    const auto head = bytes.substr(0, opening.size());
    const bool same = std::equal(head.begin(), head.end(), opening.begin(),
                                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    const char after = bytes[opening.size()];
    // The byte after the name tells "<head>" from "<header>"; a comment opening needs no such
    // delimiter.
    if (same && (after == ' ' || after == '>' || opening == "<!--")) return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::string_view bytes) {
  struct Magic {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr std::array<Magic, 7> kMagic = {{
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
  }};
  for (const auto& m : kMagic)
    if (starts_with(bytes, m.magic)) return m.type;
  // A RIFF container has a four-byte length between its two marks, so "WEBP" is looked for at
  // offset 8.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

}  // namespace

std::string_view uri_path_and_query(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  const auto rest = uri.substr(scheme_end + 3);
  const auto path = rest.find_first_of("/?#");
  return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

std::string request_path(std::string_view path_and_query) {
  // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
  const auto cut = path_and_query.find_first_of("?#");
  std::string path = percent_decode(path_and_query.substr(0, cut));
  // The trailing slash goes first: "/" is then already empty, and "/a/b/" becomes "a/b".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
  const std::string key = "/" + std::string(path);
  if (!path.empty()) {
    if (const auto* e = table.find(key)) return e;
    if (const auto* e = table.find(key + ".html")) return e;
  }
  // For "a/b" the keys tried are "/a/b", "/a/b.html", "/a/b/index.html" and finally "/index.html".
  if (const auto* e = table.find(path.empty() ? "/index.html" : key + "/index.html")) return e;
  return table.find("/index.html");
}

std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  if (ends_with_icase(requested_path, ".svg")) return "image/svg+xml";
  // Bytes come before the extension because a missing "x.js" may be answered with the entry page,
  // which should then be typed as HTML.
  if (const auto sniffed = sniff(bytes)) return std::string(*sniffed);
  struct Extension {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr std::array<Extension, 4> kExtensions = {{
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".html", "text/html"},
  }};
  for (const auto& e : kExtensions)
    if (ends_with_icase(requested_path, e.suffix)) return std::string(e.type);
  return "text/html";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path_and_query) {
  const std::string path = request_path(path_and_query);
  const AssetEntry* entry = resolve_asset(table, path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = decompress_asset(table, *entry);
  if (!bytes) return std::nullopt;
  ServedAsset served;
  served.key = entry->key;
  // Typed by the requested path, not the entry's key, and before the bytes are moved out below.
  served.content_type = content_type_for(path, *bytes);
  served.bytes = std::move(*bytes);
  return served;
}

}  // namespace lib
