// The asset table and its protocol, over a small table built from fixture/ by
// the same tool that embeds the interface, and over the interface's own table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "lib/assets.hpp"

namespace window_test {
const lib::AssetTable& fixture_assets();
}

namespace {

using lib::AssetTable;

struct ServeCase {
  const char* request;
  const char* key;           // the entry served
  const char* content_type;  // as the web view receives it
};

// Every fallback step and every content-type rule, as the window's requests arrive.
constexpr ServeCase kServeCases[] = {
    {"/", "/index.html", "text/html"},
    {"", "/index.html", "text/html"},
    {"/index.html", "/index.html", "text/html"},
    {"/leads/42", "/index.html", "text/html"},
    {"/leads/42/", "/index.html", "text/html"},
    {"/leads?stage=new#top", "/index.html", "text/html"},
    {"/version.json?t=1765432100000", "/version.json", "application/json"},
    {"/boot.js", "/boot.js", "text/javascript"},
    {"/config.js", "/config.js", "text/javascript"},
    {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
    {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js", "text/javascript"},
    {"/assets/index-5e6f7a8b.css", "/assets/index-5e6f7a8b.css", "text/css"},
    {"/assets/face-0badf00d.woff2", "/assets/face-0badf00d.woff2", "font/woff2"},
    {"/assets/mark-12345678.png", "/assets/mark-12345678.png", "image/png"},
    {"/assets/empty-00000000.js", "/assets/empty-00000000.js", "text/javascript"},
    // A missing chunk arrives as the entry page, typed by its bytes.
    {"/assets/missing-00000000.js", "/index.html", "text/html"},
    {"/assets/missing-00000000.css", "/index.html", "text/html"},
    // Bytes that show a page win over the extension; an .svg is never sniffed.
    {"/assets/stray-99999999.js", "/assets/stray-99999999.js", "text/html"},
    {"/odd.svg", "/odd.svg", "image/svg+xml"},
    {"/missing.svg", "/index.html", "image/svg+xml"},
    // ".html" and "/index.html" are tried before the entry page.
    {"/about", "/about.html", "text/html"},
    {"/docs", "/docs/index.html", "text/html"},
    {"/docs/", "/docs/index.html", "text/html"},
    // Unknown extensions are served as pages.
    {"/notes.txt", "/notes.txt", "text/html"},
    {"/space%20name.json", "/space name.json", "application/json"},
    // An encoded "?" is part of the path, not a query.
    {"/space%20name.json%3Fnot-a-query", "/index.html", "text/html"},
    {"/%zz", "/index.html", "text/html"},
    // The path is looked up exactly: no case folding, no climbing out.
    {"/Version.json", "/index.html", "text/html"},
    {"/assets/../version.json", "/index.html", "text/html"},
};

TEST(AssetProtocol, ServesEachRequestFromTheRightEntryWithItsType) {
  const AssetTable& table = window_test::fixture_assets();
  for (const auto& c : kServeCases) {
    SCOPED_TRACE(c.request);
    const auto served = lib::serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.content_type);
  }
}

TEST(AssetProtocol, DecompressesTheFileExactly) {
  const AssetTable& table = window_test::fixture_assets();
  struct Case {
    const char* request;
    std::string bytes;
  };
  const Case cases[] = {
      {"/version.json?t=5", "{\"build\":\"20260101000000\"}\n"},
      {"/assets/empty-00000000.js", ""},
      {"/assets/face-0badf00d.woff2", std::string("wOF2\0\1\0\0fontbytes", 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto served = lib::serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->bytes, c.bytes);
  }
}

TEST(AssetProtocol, RequestPathDropsQueryFragmentAndOneTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case cases[] = {
      {"/", ""},         {"", ""},          {"/a/b/?x=1", "a/b"},
      {"/a//", "a/"},    {"/a%2Fb", "a/b"}, {"/%E2%9C%93#frag", "\xE2\x9C\x93"},
      {"/100%", "100%"}, {"/a%4", "a%4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lib::request_path(c.in), c.out);
  }
}

TEST(AssetProtocol, AddressPartAfterTheOrigin) {
  struct Case {
    const char* uri;
    const char* out;
  };
  constexpr Case cases[] = {
      {"corvantis://localhost/leads/42?x=1", "/leads/42?x=1"},
      {"corvantis://localhost", ""},
      {"corvantis://localhost?x", "?x"},
      {"corvantis://localhost/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(lib::uri_path_and_query(c.uri), c.out);
  }
}

TEST(AssetTable, FindsOnlyExactKeys) {
  const AssetTable& table = window_test::fixture_assets();
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("/index.html "), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(AssetTable, WithoutAnEntryPageNothingIsServed) {
  static constexpr lib::AssetEntry kNone[] = {{"/boot.js", 0, 0, 0}};
  static const unsigned char kBlob[] = {0};
  const AssetTable table(kNone, kBlob);
  EXPECT_FALSE(lib::serve_asset(table, "/missing").has_value());
}

TEST(AssetTable, DamagedBytesAreNotServed) {
  static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  static constexpr lib::AssetEntry kEntries[] = {{"/index.html", 0, 4, 10}};
  const AssetTable table(kEntries, kGarbage);
  EXPECT_FALSE(lib::serve_asset(table, "/").has_value());
}

// The interface the executable carries: complete, sorted, every entry intact.
TEST(InterfaceAssets, EveryEntryDecompressesAndTheEntryPageIsThere) {
  const AssetTable& table = lib::interface_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::string previous;
  std::size_t raw = 0, packed = 0;
  const lib::AssetEntry* largest = nullptr;
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(entry.key);
    EXPECT_LT(previous, entry.key);
    previous = entry.key;
    EXPECT_TRUE(lib::decompress_asset(table, entry).has_value());
    raw += entry.size;
    packed += entry.packed_size;
    if (largest == nullptr || entry.size > largest->size) largest = &entry;
  }
  ASSERT_NE(largest, nullptr);
  std::printf("interface table: %zu files, %zu bytes, %zu compressed\n", table.entries().size(), raw, packed);
  // The cost of serving the largest file, and the largest script (the most
  // work for the decompressor): resolve, decompress and type.
  const lib::AssetEntry* largest_script = nullptr;
  for (const auto& entry : table.entries())
    if (std::string_view(entry.key).ends_with(".js") && (!largest_script || entry.size > largest_script->size))
      largest_script = &entry;
  for (const auto* entry : {largest, largest_script}) {
    if (entry == nullptr) continue;
    constexpr int kRounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(lib::serve_asset(table, entry->key).has_value());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
    std::printf("  %s (%zu bytes, %zu compressed) served in %.3f ms\n", entry->key, entry->size, entry->packed_size,
                ms);
  }
}

TEST(IconAssets, HoldsTheSixWindowIconSizes) {
  const AssetTable& table = lib::icon_assets();
  for (const char* key : {"/16.png", "/24.png", "/32.png", "/48.png", "/64.png", "/256.png"}) {
    SCOPED_TRACE(key);
    const auto* entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    const auto bytes = lib::decompress_asset(table, *entry);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(lib::content_type_for(key, *bytes), "image/png");
  }
}

}  // namespace
