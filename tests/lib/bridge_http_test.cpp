// The bridge's reading of requests from a connection's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bridge_http.hpp"

namespace {

// A GET whose head, its last empty line included, is `size` bytes long.
std::string head_of_size(std::size_t size) {
  // The start takes 28 bytes and the ending 4, so a size of 100 gets 68 filler bytes. A size under
  // 32 would wrap the unsigned subtraction.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
}

// Trailer lines and their last empty line, `size` bytes together.
std::string trailers_of_size(std::size_t size) {
  // Each full line is 1000 bytes: 3 of "T: ", 995 of filler and a CRLF. The loop stops with at
  // most 1002 bytes left, so the last line is no longer than the others.
  std::string trailers;
  while (size - trailers.size() > 1000 + 2) trailers += "T: " + std::string(995, 't') + "\r\n";
  // Sets aside the 2 bytes of the last empty line. For a size of 2500, two full lines leave 500,
  // so rest is 498 and the U line gets 494 filler bytes: 2 + 494 + 4 = 500. rest must be at least
  // 4, or the subtraction below wraps.
  const std::size_t rest = size - trailers.size() - 2;
  return trailers + "U:" + std::string(rest - 4, 'u') + "\r\n\r\n";
}

// What a reader makes of `bytes` fed in pieces of `piece` bytes: each whole
// request as "METHOD body" (with " unreadable" when it could not be read).
std::vector<std::string> requests_in(const std::string& bytes, std::size_t piece) {
  lib::RequestReader reader;
  std::vector<std::string> seen;
  // One piece can complete several requests, hence the loop. It stops at an unreadable one, after
  // which the expected lists hold nothing more.
  auto take_whole = [&] {
    while (reader.whole()) {
      lib::BridgeRequest request = reader.take();
      seen.push_back(request.method + " " + request.body + (request.body_unreadable ? " unreadable" : ""));
      if (request.body_unreadable) return;
    }
  };
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    // The order matters: room_wanted() stays 0 until the caller is known, so asking for room first
    // would leave a large body that came in one piece waiting, with nothing more to feed.
    if (reader.caller_wanted()) reader.caller_known();
    if (reader.room_wanted() > 0) reader.grant_room();
    take_whole();
  }
  return seen;
}

// Feeds `bytes` to `reader` in pieces of `piece` bytes, as the loop does (the
// caller known, room granted), until the reader holds a whole request.
void feed_until_whole(lib::RequestReader& reader, const std::string& bytes, std::size_t piece) {
  // Stops at the first whole request and leaves it untaken, so a test can question the reader
  // about it before take(). Pieces after that one are not fed.
  for (std::size_t at = 0; at < bytes.size() && !reader.whole(); at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    if (reader.caller_wanted()) reader.caller_known();
    if (reader.room_wanted() > 0) reader.grant_room();
  }
}

TEST(BridgeHttp, ReadsRequestsHoweverTheirBytesArrive) {
  // 100000 is 186a0 in hex, the chunk size used below, and is past kSmallBody, so these bodies go
  // through the caller and room steps.
  const std::string big(100000, 'b');
  const struct {
    const char* name;
    std::string bytes;
    // A request without a body reads "GET " with its space. An unreadable one has an empty body,
    // and its method is given as POST even where the bytes are not HTTP.
    std::vector<std::string> expect;
  } cases[] = {
      {"sized", "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {"POST hello"}},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"GET "}},
      {"two in a row",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\naPOST / HTTP/1.1\r\nHost: x\r\ncontent-length:  2 "
       "\r\n\r\nbc",
       {"POST a", "POST bc"}},
      {"chunked with an extension and a trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       {"POST abcde"}},
      {"a large body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + big, {"POST " + big}},
      {"a large chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n",
       {"POST " + big}},
      {"not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nhello", {"POST  unreadable"}},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {"POST  unreadable"}},
      {"another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", {"POST  unreadable"}},
      {"a bad chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"POST  unreadable"}},
      {"not HTTP", "hello there\r\n\r\n", {"POST  unreadable"}},
      {"announced over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 83886081\r\n\r\n{",
       {"POST  unreadable"}},
      {"a head over its limit",
       "POST / HTTP/1.1\r\nHost: x\r\nX: " + std::string(lib::kMaxHead, 'x'),
       {"POST  unreadable"}},
      {"a head at its limit", head_of_size(lib::kMaxHead), {"GET "}},
      {"empty lines before a request", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {"GET "}},
      {"a line break after a body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na\r\n"
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb\r\n",
       {"POST a", "POST b"}},
      {"HTTP/1.0 without a Host", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\na", {"POST a"}},
      {"methods HTTP defines",
       "PUT / HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"PUT ", "OPTIONS "}},
      {"trailers at their limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           trailers_of_size(lib::kMaxHead),
       {"POST a"}},
  };
  for (const auto& c : cases) {
    // Single bytes split every CRLF and number, 7 cuts at places unrelated to the lines, and the
    // full size puts two requests into one feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      EXPECT_EQ(requests_in(c.bytes, piece), c.expect);
    }
  }
}

// A large body's first part arrives with nothing held for it; the rest is
// read only once its caller is known and the body has its room.
TEST(BridgeHttp, ALargeBodyShowsItsFirstPartThenWaitsForRoom) {
  // Exactly as much as is read before the caller matters: a body of 65536 bytes is whole with it,
  // one of 65540 lacks 4.
  const std::string first(lib::kSmallBody, 'a');
  const struct {
    const char* name;
    std::string head;
    std::string end;
    // A sized body asks for its announced length. A chunked one cannot tell its length beforehand,
    // so it asks for the largest body allowed, though its one chunk is 10004 in hex, 65540 bytes.
    // 0 marks the body that needs no room.
    std::size_t room;
  } cases[] = {
      {"small", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n", "", 0},
      {"sized", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65540\r\n\r\n", "", 65540},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10004\r\n", "\r\n0\r\n\r\n",
       lib::kMaxBridgeBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    reader.feed(c.head + first);
    if (c.room == 0) {
      ASSERT_TRUE(reader.whole());
      EXPECT_EQ(reader.take().body, first);
      continue;
    }
    reader.feed("b");  // kept, not read, while the caller is unknown
    ASSERT_TRUE(reader.caller_wanted());
    EXPECT_EQ(reader.body_start(), first);
    EXPECT_EQ(reader.room_wanted(), 0u);
    reader.caller_known();
    EXPECT_FALSE(reader.caller_wanted());
    EXPECT_EQ(reader.room_wanted(), c.room);
    reader.feed("c");  // kept, not read, while it waits for room
    EXPECT_EQ(reader.body_bytes_read(), first.size());
    reader.grant_room();
    EXPECT_EQ(reader.room_wanted(), 0u);
    EXPECT_EQ(reader.room_held(), c.room);
    reader.feed("de" + c.end);
    ASSERT_TRUE(reader.whole());
    // The 4 bytes past the first part, two kept and two fed after the grant, come out in the order
    // sent.
    EXPECT_EQ(reader.take().body, first + "bcde");
  }
}

// A caller refused after the first part: the rest of the body is dropped
// after the answer, as far as the body goes (a chunked one as far as the
// reading limit), and the connection then ends.
TEST(BridgeHttp, ARefusedCallersBodyIsDroppedAfterTheAnswer) {
  const std::string first(lib::kSmallBody, 'a');
  const struct {
    const char* name;
    std::string bytes;
    // What may still come once the bytes fed are taken off. Sized: 100000 - 65536 - 3 = 34461.
    // Chunked: the total is unknown, so it is the reading limit less the raw bytes received, where
    // 7 is the size line "20000" with its CRLF; framing counts here too.
    std::size_t drain;
  } cases[] = {
      {"sized", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + first + "xyz",
       100000 - first.size() - 3},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + first + "xyz",
       lib::kMaxBridgeRead - (7 + first.size() + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    reader.feed(c.bytes);
    ASSERT_TRUE(reader.caller_wanted());
    // Refusing takes the place of caller_known() and makes the request whole at once, with the
    // rest unread, so it can be answered early.
    reader.refuse_caller();
    ASSERT_TRUE(reader.whole());
    // HTTP/1.1 would keep the connection by default, but the unread rest of the body stands where
    // the next request would begin.
    EXPECT_FALSE(reader.keep_alive());
    EXPECT_EQ(reader.drain_after(), c.drain);
    EXPECT_TRUE(reader.take().body_unreadable);
  }
}

// What HTTP says a server must refuse (or may, and then must close) is
// refused as malformed however its bytes arrive: answered with status 400,
// and the connection closed.
TEST(BridgeHttp, RefusesWhatHttpForbids) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The head and the trailers of kMaxHead + 1 bytes are one byte longer than those
  // ReadsRequestsHoweverTheirBytesArrive accepts. The chunk lines with kMaxChunkLine filler bytes
  // exceed that length by the "1;" before them.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a length and a coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a coding and a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"a bare LF ending a line", "POST / HTTP/1.1\nContent-Length: 0\r\n\r\n"},
      {"bare LFs only", "GET / HTTP/1.1\nHost: x\n\n"},
      {"a bare LF inside a value", "POST / HTTP/1.1\r\nHost: x\r\nX: a\nb\r\nContent-Length: 0\r\n\r\n"},
      {"a bare CR inside a value", "POST / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n"},
      {"a NUL inside a value",
       "POST / HTTP/1.1\r\nHost: x\r\nX: a" + std::string(1, '\0') + "b\r\nContent-Length: 0\r\n\r\n"},
      {"a head one byte over its limit", head_of_size(lib::kMaxHead + 1)},
      {"another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"a bad chunk size", chunked + "zz\r\n"},
      {"a chunk extension past its bound",
       chunked + "1;" + std::string(lib::kMaxChunkLine, 'x') + "\r\na\r\n0\r\n\r\n"},
      {"a bare LF in a chunk extension", chunked + "1;a\nb\r\na\r\n0\r\n\r\n"},
      {"chunk data not ended by a CRLF", chunked + "1\r\naXY\r\n0\r\n\r\n"},
      {"trailers past their bound", chunked + "1\r\na\r\n0\r\n" + trailers_of_size(lib::kMaxHead + 1)},
      {"a bare LF in a trailer", chunked + "1\r\na\r\n0\r\nT: a\nb\r\n\r\n"},
      {"no Host", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"two Hosts", "POST / HTTP/1.1\r\nHost: x\r\nhost: y\r\nContent-Length: 0\r\n\r\n"},
      {"two Hosts in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
      // Nothing more comes: the sender is answered at once, not waited for.
      {"a chunk size of 2^64-1", chunked + "ffffffffffffffff\r\n"},
      {"a chunk size past 2^64", chunked + "10000000000000000\r\n"},
      {"an unfinished chunk line past its bound", chunked + "1;" + std::string(lib::kMaxChunkLine, 'x')},
      {"a chunk line ended by a bare LF", chunked + "5\nhello"},
      {"a chunk line with a bare CR", chunked + "5\rhello"},
      {"a trailer ended by a bare LF", chunked + "1\r\na\r\n0\r\nT: a\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      lib::RequestReader reader;
      feed_until_whole(reader, c.bytes, piece);
      ASSERT_TRUE(reader.whole());
      EXPECT_FALSE(reader.keep_alive());
      const lib::BridgeRequest request = reader.take();
      EXPECT_TRUE(request.body_unreadable);
      // malformed comes on top of body_unreadable and sets these apart from other refusals: a body
      // over its limit and an unknown method have body_unreadable without it.
      EXPECT_TRUE(request.malformed);
    }
  }
}

// Methods are case-sensitive, and one HTTP does not define is none the bridge
// implements: not a GET, and not a fault of framing.
TEST(BridgeHttp, AnUnknownMethodIsNotImplemented) {
  // The first two differ from defined methods only in case, so a reader that folded case would
  // wrongly take them.
  for (const char* method : {"get", "Post", "FOO", "BREW"}) {
    SCOPED_TRACE(method);
    lib::RequestReader reader;
    reader.feed(std::string(method) + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(reader.whole());
    EXPECT_FALSE(reader.keep_alive());
    const lib::BridgeRequest request = reader.take();
    EXPECT_TRUE(request.not_implemented);
    EXPECT_TRUE(request.body_unreadable);
    EXPECT_FALSE(request.malformed);
    EXPECT_NE(request.method, "GET");
  }
}

// A chunked body's framing counts against the body's limit as its data does;
// a chunk announced past what is left is refused before any of it arrives.
TEST(BridgeHttp, ChunkFramingCountsAgainstTheBodyLimit) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string framed = chunked;
  // 1007 bytes carry a single byte of data, so when the framing passes the limit the data is only
  // about a thousandth of it. Running one chunk beyond the limit also makes up for the 56-byte
  // head, which framed.size() includes but the body does not.
  const std::string one_byte_chunk = "1;" + std::string(1000, 'e') + "\r\na\r\n";
  while (framed.size() <= lib::kMaxBridgeBody + one_byte_chunk.size()) framed += one_byte_chunk;
  // Ends the body properly, so nothing but its size can be the reason for refusing it.
  framed += "0\r\n\r\n";
  // 5000001 in hex is 83886081, one byte past 80 MiB. In the last case 4 bytes are read and
  // 4fffffd announces 83886077 more, again 83886081. Neither sends data for the large chunk, so
  // its size line alone must bring the refusal.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"framing past the limit", framed},
      {"a chunk announced past the limit", chunked + "5000001\r\n"},
      {"a chunk past what is left", chunked + "4\r\nabcd\r\n4fffffd\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    feed_until_whole(reader, c.bytes, 1 << 20);
    ASSERT_TRUE(reader.whole());
    EXPECT_FALSE(reader.keep_alive());
    EXPECT_EQ(reader.drain_after(), 0u);  // nothing more of it is read
    const lib::BridgeRequest request = reader.take();
    EXPECT_TRUE(request.body_unreadable);
    EXPECT_FALSE(request.malformed);
  }
}

TEST(BridgeHttp, AnswersAMalformedRequestWithStatus400) {
  EXPECT_TRUE(lib::answer_head(2, false, lib::AnswerStatus::bad_request).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(
      lib::answer_head(2, false, lib::AnswerStatus::not_implemented).starts_with("HTTP/1.1 501 Not Implemented\r\n"));
  EXPECT_TRUE(lib::answer_head(2, true).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(BridgeHttp, KnowsWhenTheConnectionEnds) {
  const struct {
    const char* name;
    std::string bytes;
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to keep alive. The
    // options are compared as whole words of a comma-separated list, whatever their case and
    // spacing, and close wins over keep-alive.
    bool keep_alive;
    // Bytes to read and drop after the answer. The case just over the limit has sent 5 body bytes,
    // so 83886081 - 5 = 83886076 are left; for 1073741824 the count is capped at kMaxBridgeRead.
    std::size_t drain;
  } cases[] = {
      {"HTTP/1.1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", true, 0},
      {"asked to close", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"HTTP/1.0 kept", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true, 0},
      {"kept among other options", "POST / HTTP/1.0\r\nConnection: Upgrade,  Keep-Alive \r\nContent-Length: 0\r\n\r\n",
       true, 0},
      {"a word holding keep-alive", "POST / HTTP/1.0\r\nConnection: no-keep-alive\r\nContent-Length: 0\r\n\r\n", false,
       0},
      {"close among other options", "POST / HTTP/1.1\r\nHost: x\r\nConnection: TE, CLOSE\r\nContent-Length: 0\r\n\r\n",
       false, 0},
      {"a word holding close", "POST / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\nContent-Length: 0\r\n\r\n", true,
       0},
      {"close and keep-alive",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close, keep-alive\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 83886081\r\n\r\n{\"op\"", false, 83886081 - 5},
      {"far over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", false,
       lib::kMaxBridgeRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::RequestReader reader;
    reader.feed(c.bytes);
    // One feed is enough for each case: the lengths are 0, or so large that the announcement alone
    // gets the request refused.
    ASSERT_TRUE(reader.whole());
    EXPECT_EQ(reader.keep_alive(), c.keep_alive);
    EXPECT_EQ(reader.drain_after(), c.drain);
  }
}

}  // namespace
