// The bridge's reading of requests from a connection's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bridge_http.hpp"

namespace {

// What a reader makes of `bytes` fed in pieces of `piece` bytes: each whole
// request as "METHOD body" (with " unreadable" when it could not be read).
std::vector<std::string> requests_in(const std::string& bytes, std::size_t piece) {
  lib::RequestReader reader;
  std::vector<std::string> seen;
  auto take_whole = [&] {
    while (reader.whole()) {
      lib::BridgeRequest request = reader.take();
      seen.push_back(request.method + " " + request.body + (request.body_unreadable ? " unreadable" : ""));
      if (request.body_unreadable) return;
    }
  };
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    if (reader.room_wanted() > 0) reader.grant_room();
    take_whole();
  }
  return seen;
}

TEST(BridgeHttp, ReadsRequestsHoweverTheirBytesArrive) {
  const std::string big(100000, 'b');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> expect;
  } cases[] = {
      {"sized", "POST /call HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"POST hello"}},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"GET "}},
      {"two in a row",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\naPOST / HTTP/1.1\r\ncontent-length:  2 \r\n\r\nbc",
       {"POST a", "POST bc"}},
      {"chunked with an extension and a trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       {"POST abcde"}},
      {"a large body", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + big, {"POST " + big}},
      {"a large chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n",
       {"POST " + big}},
      {"not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", {"POST  unreadable"}},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"POST  unreadable"}},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {"POST  unreadable"}},
      {"a bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {"POST  unreadable"}},
      {"not HTTP", "hello there\r\n\r\n", {"POST  unreadable"}},
      {"announced over the limit", "POST / HTTP/1.1\r\nContent-Length: 83886081\r\n\r\n{", {"POST  unreadable"}},
      {"a head over its limit", "POST / HTTP/1.1\r\nX: " + std::string(lib::kMaxHead, 'x'), {"POST  unreadable"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      EXPECT_EQ(requests_in(c.bytes, piece), c.expect);
    }
  }
}

TEST(BridgeHttp, ALargeBodyWaitsForRoomBeforeItIsRead) {
  const struct {
    const char* name;
    std::string head;
    std::size_t room;
  } cases[] = {
      {"small", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", 0},
      {"sized", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 65537},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n", lib::kMaxBridgeBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    reader.feed(c.head + "abc");
    EXPECT_EQ(reader.room_wanted(), c.room);
    if (c.room == 0) continue;
    reader.feed("def");  // kept, not read, while it waits
    reader.grant_room();
    EXPECT_EQ(reader.room_wanted(), 0u);
    EXPECT_EQ(reader.room_held(), c.room);
    reader.feed(std::string(65531, 'x') + (c.room == lib::kMaxBridgeBody ? "\r\n0\r\n\r\n" : ""));
    ASSERT_TRUE(reader.whole());
    EXPECT_EQ(reader.take().body.substr(0, 6), "abcdef");
  }
}

TEST(BridgeHttp, KnowsWhenTheConnectionEnds) {
  const struct {
    const char* name;
    std::string bytes;
    bool keep_alive;
    std::size_t drain;
  } cases[] = {
      {"HTTP/1.1", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, 0},
      {"asked to close", "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"HTTP/1.0 kept", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true, 0},
      {"over the limit", "POST / HTTP/1.1\r\nContent-Length: 83886081\r\n\r\n{\"op\"", false, 83886081 - 5},
      {"far over the limit", "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", false, lib::kMaxBridgeRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    reader.feed(c.bytes);
    ASSERT_TRUE(reader.whole());
    EXPECT_EQ(reader.keep_alive(), c.keep_alive);
    EXPECT_EQ(reader.drain_after(), c.drain);
  }
}

}  // namespace
