// The interface's files, carried inside the executable, and how a request of
// the web view is answered from them. No GTK here: the window's scheme handler
// calls `serve_asset` and only copies the answer into WebKit's response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lib {

// One file of a table: its key (the path from the interface's root, beginning
// with "/") and where its Brotli-compressed bytes sit in the table's blob.
struct AssetEntry {
  const char* key;
  std::size_t offset;
  std::size_t packed_size;
  std::size_t size;  // the size once decompressed
};

// A read-only table of compressed files, sorted by key. Tables are made at
// build time by the embed_assets tool; tests may build one over their own blob.
class AssetTable {
 public:
  // `entries` must be sorted by key (byte order) and outlive the table, as
  // must `blob`.
  template <std::size_t N>
  AssetTable(const AssetEntry (&entries)[N], const unsigned char* blob) : AssetTable(entries, N, blob) {}
  AssetTable(const AssetEntry* entries, std::size_t count, const unsigned char* blob)
      : m_entries(entries, count), m_blob(blob) {}

  // The entry under exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;
  // The entry's compressed bytes.
  std::span<const std::uint8_t> packed(const AssetEntry& entry) const;
  std::span<const AssetEntry> entries() const { return m_entries; }

 private:
  std::span<const AssetEntry> m_entries;
  const unsigned char* m_blob;
};

// The answer to one request: the file's bytes and their content type.
struct ServedAsset {
  std::string key;  // the entry that was served, e.g. "/index.html"
  std::string bytes;
  std::string content_type;
};

// Decompresses one entry. None when the bytes are not a valid Brotli stream
// of the recorded size (a damaged table).
std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry);

// The part of an address after its scheme and authority:
// "corvantis://localhost/a/b?c" gives "/a/b?c"; an address without a path gives "".
std::string_view uri_path_and_query(std::string_view uri);

// The request's path as the table sees it: the query and fragment dropped,
// percent-decoded, one trailing "/" removed and no leading "/". An empty
// result stands for the entry page.
std::string request_path(std::string_view path_and_query);

// The entry a request path is answered with: the path itself, then the path
// with ".html", then with "/index.html", then "index.html". Null only when the
// table has no entry page either.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// The content type of a served file: sniffed from the bytes when they show a
// known type (an .svg path is never sniffed), otherwise taken from the
// requested path's extension, text/html when the extension is not known.
std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// The whole protocol for one request ("/assets/x.js?v=1"): resolve, decompress
// (every time; nothing is kept decompressed) and type. None when nothing can
// be served, which a complete table never gives.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path_and_query);

// The interface's own table, generated from the interface's build output (or
// the placeholder page before there is one).
const AssetTable& interface_assets();

// The window icon in several sizes, generated from app/icons.
const AssetTable& icon_assets();

}  // namespace lib
