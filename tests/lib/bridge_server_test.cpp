// The bridge's server in this process, with a handler that echoes each body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "db/value.hpp"
#include "lib/bridge.hpp"
#include "lib/bridge_server.hpp"
#include "lib/malloc_settings.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

lib::BridgeHandler echo() {
  return [](lib::BridgeRequest&& request) { return request.body; };
}

// A server on a free port served by a thread of its own.
struct EchoBridge {
  explicit EchoBridge(lib::BridgeLimits limits, lib::BridgeCallerCheck check_caller = {},
                      lib::BridgeHandler handler = echo(), lib::BridgeCallerKey caller_key = {})
      : server(std::move(handler), limits, std::move(check_caller), std::move(caller_key)), port(server.listen(0)) {
    EXPECT_NE(port, 0);
    loop = std::thread([this] { server.serve(); });
  }
  ~EchoBridge() {
    server.stop();
    loop.join();
  }

  lib::BridgeServer server;
  std::uint16_t port;
  std::thread loop;
};

// A blocking connection that gives up on a read after a generous deadline.
// With `receive_buffer`, its socket takes in no more than about that much of
// an answer it does not read, so that the rest stays unsent at the server.
struct Client {
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd); }

  bool send(const std::string& text) {
    return connected && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The body of the next answer; empty when the connection ends first. What
  // arrived of the answers after it is kept for them.
  std::string answer() {
    std::vector<char> buffer(64 * 1024);
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos)
        length = std::stoul(text.substr(text.find("Content-Length: ") + 16, 20));
      if (head_end != std::string::npos && text.size() >= head_end + 4 + length) {
        std::string body = text.substr(head_end + 4, length);
        text.erase(0, head_end + 4 + length);
        return body;
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return {};
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Whether the server's next words are the interim "100 Continue".
  bool told_to_go_on() {
    std::string interim;
    char c = 0;
    while (!interim.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) interim += c;
    return interim == "HTTP/1.1 100 Continue\r\n\r\n";
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected = false;
  std::string text;  // received and not yet taken as an answer
};

std::string call(const std::string& body) {
  return "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Echoes each body, but holds one that says "hold" until let go: a long
// operation. Keeps the order in which bodies were taken.
struct Holds {
  lib::BridgeHandler handler() {
    return [this](lib::BridgeRequest&& request) {
      {
        std::lock_guard lock(mutex);
        order.push_back(request.body);
      }
      if (request.body.find("hold") != std::string::npos) {
        std::unique_lock lock(mutex);
        ++held;
        let_go.wait(lock, [this] { return released > 0; });
        --released;
        --held;
      }
      return request.body;
    };
  }
  int holding() {
    std::lock_guard lock(mutex);
    return held;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return order;
  }
  void release(int count) {
    std::lock_guard lock(mutex);
    released += count;
    let_go.notify_all();
  }

  std::mutex mutex;
  std::condition_variable let_go;
  int held = 0;
  int released = 0;
  std::vector<std::string> order;
};

// Lets every held body go when the test ends, early on a failure too, so that
// the bridge declared before it can stop.
struct LetGoAtEnd {
  ~LetGoAtEnd() { holds.release(1 << 20); }
  Holds& holds;
};

// A body's first word names its session, and its caller is the part before
// a '/' ("a/2": session "a/2" of caller "a"); one that says "small" asks for
// an answer known to be small; `asked` counts the requests read.
lib::BridgeCallerKey first_word(std::atomic<int>& asked) {
  return [&asked](std::string_view body) {
    ++asked;
    std::string word(body.substr(0, body.find(' ')));
    const bool small = body.find("small") != std::string_view::npos;
    return lib::BridgeTurn{.caller = word.substr(0, word.find('/')),
                           .session = word,
                           .answer = small ? lib::AnswerClass::small : lib::AnswerClass::may_be_large};
  };
}

// Far more connections than the cap, each asking for its own answer: the
// server closes some to make room, but never answers one connection with
// another's reply nor touches a connection it has closed (run it under the
// address sanitizer too).
TEST(BridgeServer, AFloodPastTheCapGetsOnlyItsOwnAnswers) {
  EchoBridge bridge({.workers = 3, .max_connections = 8, .idle_timeout = 5000ms});
  std::atomic<int> own{0};
  std::atomic<int> mixed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 24; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        Client client(bridge.port);
        for (int request = 0; request < 3; ++request) {
          const std::string mine =
              "client " + std::to_string(t) + "." + std::to_string(i) + "." + std::to_string(request);
          if (!client.send(call(mine))) break;
          const std::string answer = client.answer();
          if (answer.empty()) break;  // closed to make room for a newer connection
          (answer == mine ? own : mixed)++;
        }
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(own.load(), 0);
  Client after(bridge.port);
  ASSERT_TRUE(after.send(call("still here")));
  EXPECT_EQ(after.answer(), "still here");
}

// Answers nobody reads are bounded in bytes over all connections: past the
// budget the connections that took nothing for longest are closed, instead
// of every unread answer being kept until its reader's idle time ends.
TEST(BridgeServer, AnswersNobodyReadsAreBoundedInBytes) {
  const std::string large(32u << 20, 'L');
  std::atomic<int> made{0};
  EchoBridge bridge({.workers = 4, .max_connections = 64, .idle_timeout = 120000ms, .unsent_budget = 32u << 20}, {},
                    [&](lib::BridgeRequest&& request) {
                      ++made;
                      return request.body == "large" ? large : request.body;
                    });
  constexpr int kSilent = 6;
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<Client>(bridge.port));
    ASSERT_TRUE(silent.back()->send(call("large")));
  }
  ASSERT_TRUE(test::wait_until([&] { return made.load() == kSilent; }));
  Client reader(bridge.port);
  ASSERT_TRUE(reader.send(call("small")));
  EXPECT_EQ(reader.answer(), "small");  // a caller who reads is answered meanwhile
  int closed = 0;
  for (auto& client : silent) {
    const std::string answer = client->answer();
    if (answer.empty()) {
      ++closed;
    } else {
      EXPECT_EQ(answer.size(), large.size());
    }
  }
  EXPECT_GE(closed, kSilent / 2);
  EXPECT_LT(closed, kSilent);
}

// Whether bytes of an answer have arrived on `fd`, none of them taken.
bool answer_arriving(int fd) {
  char first = 0;
  return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// While answers nobody reads fill the unsent budget, a caller's new answer
// that may be large (of any request not known to answer small) is made only
// once its own one before is counted and the oldest unread closed for it,
// never two of one caller at once growing memory past the budget; a window
// whose answers are small is answered meanwhile.
TEST(BridgeServer, WhileUnreadAnswersFillTheBudgetACallersLargeOnesAreMadeOneAtATime) {
  const std::string large(24u << 20, 'L');
  Holds holds;
  std::atomic<int> read{0};
  EchoBridge bridge(
      {.workers = 8,
       .max_connections = 64,
       .idle_timeout = 120000ms,
       .unsent_budget = 16u << 20,
       .largest_answer = 8u << 20},
      {},
      [&, held = holds.handler()](lib::BridgeRequest&& request) {
        std::string echoed = held(std::move(request));
        return echoed.find("large") != std::string::npos ? large : echoed;
      },
      first_word(read));
  const LetGoAtEnd let_go{holds};
  Client window(bridge.port);
  ASSERT_TRUE(window.send(call("w small")));
  ASSERT_EQ(window.answer(), "w small");
  Client unread(bridge.port);
  ASSERT_TRUE(unread.send(call("a large")));
  ASSERT_TRUE(test::wait_until([&] { return answer_arriving(unread.fd); }));
  ASSERT_TRUE(window.send(call("w small")));
  ASSERT_EQ(window.answer(), "w small");

  Client first(bridge.port);
  ASSERT_TRUE(first.send(call("b large hold")));
  ASSERT_TRUE(test::wait_until([&] { return holds.holding() == 1; }));
  Client second(bridge.port);
  ASSERT_TRUE(second.send(call("b/2 large hold")));
  ASSERT_TRUE(test::wait_until([&] { return read.load() == 5; }));
  ASSERT_TRUE(window.send(call("w small")));
  EXPECT_EQ(window.answer(), "w small");
  EXPECT_EQ(holds.holding(), 1);
  EXPECT_EQ(std::ranges::count(holds.taken(), std::string("b/2 large hold")), 0);

  holds.release(1);
  ASSERT_TRUE(test::wait_until([&] { return std::ranges::count(holds.taken(), std::string("b/2 large hold")) == 1; }));
  EXPECT_EQ(unread.answer(), "");  // the oldest unread, closed to make room
  holds.release(1);
  EXPECT_EQ(second.answer().size(), large.size());
}

// Many connections of one caller, each a session of its own, first read a
// small answer and then ask for a large one and never read it: what such a
// connection last answered tells nothing of its next, so their answers are
// still made only as the caller's share leaves room, and the unsent bytes
// never pass the budget by more than one answer, however many workers there
// are. A window's poll on a connection of its own, its first request there,
// is answered meanwhile.
TEST(BridgeServer, ConnectionsThatReadASmallAnswerFirstStillWaitForTheBudget) {
  constexpr std::size_t kBudget = 16u << 20;
  constexpr std::size_t kReserve = 4u << 20;
  const std::string large(4u << 20, 'L');
  constexpr int kSilent = 12;
  Holds holds;
  std::atomic<int> read{0};
  std::atomic<int> made{0};
  EchoBridge bridge(
      {.workers = kSilent,
       .max_connections = 64,
       .idle_timeout = 120000ms,
       .unsent_budget = kBudget,
       .unsent_reserve = kReserve,
       .largest_answer = large.size()},
      {},
      [&, held = holds.handler()](lib::BridgeRequest&& request) {
        std::string echoed = held(std::move(request));
        if (echoed.find("large") == std::string::npos) return echoed;
        ++made;
        return large;
      },
      first_word(read));
  const LetGoAtEnd let_go{holds};
  const int room_for = static_cast<int>((kBudget - kReserve) / large.size());
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < kSilent; ++i) {
    const std::string caller = "c/" + std::to_string(i);
    silent.push_back(std::make_unique<Client>(bridge.port, 4096));
    ASSERT_TRUE(silent.back()->send(call(caller + " small")));
    ASSERT_EQ(silent.back()->answer(), caller + " small");
  }
  for (int i = 0; i < kSilent; ++i) ASSERT_TRUE(silent[i]->send(call("c/" + std::to_string(i) + " large hold")));
  ASSERT_TRUE(test::wait_until([&] { return read.load() == 2 * kSilent; }));
  // Those the budget has room for are being made; the rest wait, holding no
  // worker, and a new window's first poll is answered beside them.
  ASSERT_TRUE(test::wait_until([&] { return holds.holding() == room_for; }));
  Client window(bridge.port);
  ASSERT_TRUE(window.send(call("w small poll")));
  EXPECT_EQ(window.answer(), "w small poll");
  EXPECT_EQ(holds.holding(), room_for);

  holds.release(kSilent);
  ASSERT_TRUE(test::wait_until([&] { return made.load() == kSilent; }, test::kGenerousDeadline));
  ASSERT_TRUE(window.send(call("w small poll")));
  EXPECT_EQ(window.answer(), "w small poll");
  EXPECT_LE(bridge.server.most_unsent(), kBudget + large.size());
  EXPECT_GE(bridge.server.most_unsent(), kBudget - kReserve);  // the share was filled: the bound was put to the test
}

// Whether the server has closed `fd`, which has nothing of an answer to
// read: its next read ends the connection instead of waiting.
bool closed_by_server(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One caller's unread answers fill the budget and one more of its answers is
// being made: another caller's answer that may be large is still made at
// once, beside them, never after the first caller's one in the making; and a
// large one finds its room by closing the first caller's unread answers, not
// by waiting.
TEST(BridgeServer, AnotherCallersAnswerFindsRoomWhileOneCallersUnreadFillTheBudget) {
  struct Case {
    const char* name;
    const char* asked;
    std::size_t answer_bytes;
  };
  const std::string large(6u << 20, 'L');
  const Case cases[] = {{"a read of a kind that may answer large", "b read", 6},
                        {"a large answer", "b large", large.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holds holds;
    std::atomic<int> read{0};
    EchoBridge bridge(
        {.workers = 8,
         .max_connections = 64,
         .idle_timeout = 120000ms,
         .unsent_budget = 16u << 20,
         .unsent_reserve = 4u << 20,
         .largest_answer = large.size()},
        {},
        [&, held = holds.handler()](lib::BridgeRequest&& request) {
          std::string echoed = held(std::move(request));
          return echoed.find("large") != std::string::npos ? large : echoed;
        },
        first_word(read));
    const LetGoAtEnd let_go{holds};
    std::vector<std::unique_ptr<Client>> unread;
    for (int i = 0; i < 3; ++i) {
      unread.push_back(std::make_unique<Client>(bridge.port, 4096));
      ASSERT_TRUE(unread.back()->send(call("a/" + std::to_string(i) + " large")));
      ASSERT_TRUE(test::wait_until([&] { return answer_arriving(unread.back()->fd); }));
    }
    Client making(bridge.port, 4096);
    ASSERT_TRUE(making.send(call("a/3 large hold")));
    ASSERT_TRUE(test::wait_until([&] { return holds.holding() == 1; }));

    Client other(bridge.port);
    ASSERT_TRUE(other.send(call(c.asked)));
    ASSERT_TRUE(test::wait_until([&] { return answer_arriving(other.fd); }));
    EXPECT_EQ(other.answer().size(), c.answer_bytes);
    EXPECT_EQ(holds.holding(), 1);  // the first caller's answer is still being made
  }
}

// Past the budget, the unread answers closed are those of the caller holding
// most, its stalest first, never another caller's that holds less, however
// long that one's reader has left it; and no caller alone holds more than
// the budget less its reserve.
TEST(BridgeServer, PastTheBudgetTheCallerHoldingMostLosesItsUnreadFirst) {
  // Larger than the kernel's buffers take of an answer (4 MiB at most).
  const std::string large(12u << 20, 'L');
  constexpr std::size_t kBudget = 32u << 20;
  constexpr std::size_t kReserve = 8u << 20;
  std::atomic<int> read{0};
  std::atomic<int> made{0};
  EchoBridge bridge(
      {.workers = 4,
       .max_connections = 64,
       .idle_timeout = 120000ms,
       .unsent_budget = kBudget,
       .unsent_reserve = kReserve,
       .largest_answer = large.size()},
      {},
      [&](lib::BridgeRequest&& request) {
        ++made;
        return request.body.find("large") != std::string::npos ? large : request.body;
      },
      first_word(read));
  Client other(bridge.port, 4096);  // the stalest of all, and another caller's
  ASSERT_TRUE(other.send(call("b large")));
  ASSERT_TRUE(test::wait_until([&] { return answer_arriving(other.fd); }));
  constexpr int kFlood = 8;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Client>(bridge.port, 4096));
    ASSERT_TRUE(flood.back()->send(call("a/" + std::to_string(i) + " large")));
  }
  ASSERT_TRUE(test::wait_until([&] { return made.load() == kFlood + 1; }));
  ASSERT_TRUE(test::wait_until([&] { return answer_arriving(flood.back()->fd); }));
  EXPECT_EQ(other.answer().size(), large.size());
  std::vector<bool> sent;
  for (auto& client : flood) sent.push_back(!client->answer().empty());
  EXPECT_FALSE(sent.front());
  EXPECT_TRUE(sent.back());  // the newest is always sent
}

// Frees of blocks of at least `stalled_from` bytes wait, on whichever thread
// frees them, until let go: a free that takes long, as one of a block mapped
// for itself does while the process's other threads fault pages in.
std::atomic<std::size_t> stalled_from{0};  // none while 0
std::atomic<int> frees_waiting{0};
std::mutex stall_mutex;
std::condition_variable stall_over;

void wait_while_stalled(std::size_t bytes) {
  const std::size_t from = stalled_from.load();
  if (from == 0 || bytes < from) return;
  ++frees_waiting;
  std::unique_lock lock(stall_mutex);
  stall_over.wait(lock, [] { return stalled_from.load() == 0; });
}

// Stalls the frees from its making to its end.
struct StalledFrees {
  explicit StalledFrees(std::size_t from) { stalled_from = from; }
  ~StalledFrees() {
    {
      std::lock_guard lock(stall_mutex);
      stalled_from = 0;
    }
    stall_over.notify_all();
  }
};

}  // namespace

// std::string gives its buffer back through the sized form; the other is
// the library's own, replaced beside it as the two go together.
void operator delete(void* block, std::size_t bytes) noexcept {
  wait_while_stalled(bytes);
  std::free(block);
}
void operator delete(void* block) noexcept { std::free(block); }

namespace {

// One caller's unread answers past its share close the stalest of them, and
// the free of that answer waits: another window's call is answered
// meanwhile, since the loop that reads it never frees such an answer itself.
TEST(BridgeServer, AClosedUnreadAnswerWhoseFreeWaitsHoldsUpNoOtherCall) {
  // Larger than the kernel's buffers take of an answer (4 MiB at most).
  const std::string large(12u << 20, 'L');
  std::atomic<int> read{0};
  std::atomic<int> made{0};
  EchoBridge bridge(
      {.workers = 4,
       .max_connections = 64,
       .idle_timeout = 120000ms,
       .unsent_budget = 32u << 20,
       .unsent_reserve = 8u << 20,
       .largest_answer = large.size()},
      {},
      [&](lib::BridgeRequest&& request) {
        if (request.body.find("large") == std::string::npos) return request.body;
        ++made;
        return large;
      },
      first_word(read));
  Client window(bridge.port);
  ASSERT_TRUE(window.send(call("w first")));
  ASSERT_EQ(window.answer(), "w first");

  const StalledFrees stalled(large.size());
  std::vector<std::unique_ptr<Client>> unread;
  for (int i = 0; i < 4 && frees_waiting.load() == 0; ++i) {
    unread.push_back(std::make_unique<Client>(bridge.port, 4096));
    ASSERT_TRUE(unread.back()->send(call("a/" + std::to_string(i) + " large")));
    ASSERT_TRUE(test::wait_until([&] { return made.load() == i + 1 || frees_waiting.load() > 0; }));
  }
  ASSERT_TRUE(test::wait_until([&] { return frees_waiting.load() >= 1; }));  // the stalest, closed

  ASSERT_TRUE(window.send(call("w again")));
  EXPECT_EQ(window.answer(), "w again");
}

// Past the cap, a new connection takes the place of the newest that has
// shown no signed-in person, else of a signed-in person's whose reader has
// left its answer unread longest; a window's kept connection, signed in and
// taking its answers, is never closed for them. Bodies: "w …" the window's,
// "a …" a signed-in agent's, any other nobody known.
TEST(BridgeServer, PastTheCapAWindowsKeptConnectionIsNeverClosedForOthers) {
  struct Case {
    const char* name;
    std::string sent;    // what each of the others sends, and then nothing
    bool oldest_closed;  // the oldest of the others makes room: it left its answer unread longest
  };
  const Case cases[] = {
      {"strangers that send nothing", "", false},
      {"strangers that drip a head", "POST /call HTTP/1.1\r\nHo", false},
      {"an agent whose answers are left unread", call("a large"), true},
  };
  // Larger than the kernel's buffers take of an answer (4 MiB at most), in a
  // budget that has room for them all.
  const std::string large(12u << 20, 'L');
  constexpr int kCap = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoBridge bridge(
        {.workers = 4, .max_connections = kCap, .idle_timeout = 120000ms, .unsent_budget = 256u << 20}, {},
        [&](lib::BridgeRequest&& request) {
          return request.body.find("large") != std::string::npos ? large : request.body;
        },
        [](std::string_view body) {
          const bool known = body.starts_with("w ") || body.starts_with("a ");
          return lib::BridgeTurn{.caller = std::string(body.substr(0, 1)), .signed_in = known};
        });
    Client window(bridge.port);
    ASSERT_TRUE(window.send(call("w settings")));
    ASSERT_EQ(window.answer(), "w settings");
    const bool answered = c.sent.find("Content-Length") != std::string::npos;  // a whole request
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < kCap - 1; ++i) {
      others.push_back(std::make_unique<Client>(bridge.port, 4096));
      ASSERT_TRUE(c.sent.empty() || others.back()->send(c.sent));
      if (answered) {
        ASSERT_TRUE(test::wait_until([&] { return answer_arriving(others.back()->fd); }));
      }
    }
    // Each arrival is answered, so each had its room made.
    for (int i = 0; i < 3; ++i) {
      Client arrival(bridge.port);
      ASSERT_TRUE(arrival.send(call("x ping")));
      ASSERT_EQ(arrival.answer(), "x ping");
    }
    ASSERT_TRUE(window.send(call("w settings")));
    EXPECT_EQ(window.answer(), "w settings");
    const Client& oldest = *others.front();
    EXPECT_EQ(answered ? others.front()->answer().empty() : closed_by_server(oldest.fd), c.oldest_closed);
  }
}

// This process's resident size in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// An answer made as a list is: a tree of `items` small members written out
// as one text of several MB.
std::string list_answer(int items) {
  db::Json list = db::Json::array();
  for (int i = 0; i < items; ++i) list.push_back({{"id", i}, {"body", std::string(300, 'b')}});
  return list.dump();
}

// Many answers nobody reads, of sizes that differ as lists do, and then their
// connections closed: the process's memory comes back to within a few
// answers of what it was before, rather than each worker's heap keeping the
// answers it made (the allocator's own settings), or the pieces of their
// making staying with the process once the burst is over.
TEST(BridgeMemory, ManyUnreadLargeAnswersClosedLeaveAFewAnswersResident) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory for itself";
#endif
  lib::configure_malloc(lib::ProcessKind::bridge);
  constexpr int kMostItems = 20000;
  const std::size_t largest = list_answer(kMostItems).size();
  std::atomic<int> made{0};
  EchoBridge bridge({.workers = 16, .max_connections = 128, .idle_timeout = 120000ms}, {},
                    [&](lib::BridgeRequest&& request) {
                      if (request.body != "list") return request.body;
                      return list_answer(kMostItems - (made++ % 5) * 3000);
                    });
  Client warm(bridge.port);
  ASSERT_TRUE(warm.send(call("warm")));
  ASSERT_EQ(warm.answer(), "warm");
  const std::size_t before = resident_bytes();
  constexpr int kUnread = 48;
  std::vector<std::unique_ptr<Client>> unread;
  for (int i = 0; i < kUnread; ++i) {
    unread.push_back(std::make_unique<Client>(bridge.port, 4096));
    ASSERT_TRUE(unread.back()->send(call("list")));
  }
  ASSERT_TRUE(test::wait_until([&] { return made.load() == kUnread; }));
  EXPECT_GT(bridge.server.most_unsent(), 6 * largest);  // many answers' worth was held at once
  unread.clear();
  const std::size_t within = before + 4 * largest;
  EXPECT_TRUE(test::wait_until([&] { return resident_bytes() <= within; }))
      << "resident " << (resident_bytes() >> 20) << " MiB, before the answers " << (before >> 20)
      << " MiB, the largest answer " << (largest >> 20) << " MiB";
}

// Connections that announce a large body and then send it a byte at a time
// hold no worker: a poll on a connection of its own is answered while they
// trickle, and they are closed once their time for the body has passed.
TEST(BridgeServer, TricklingBodiesHoldNoWorker) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 1000ms});
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(bridge.port));
    const char* head = i % 2 ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{"
                             : "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n{";
    ASSERT_TRUE(slow.back()->send(head));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling)
      for (auto& client : slow) {
        client->send(" ");
        std::this_thread::sleep_for(10ms);
      }
  });
  Client poll(bridge.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(poll.send(call("poll")));
    EXPECT_EQ(poll.answer(), "poll");
  }
  EXPECT_TRUE(test::wait_until([&] { return slow.front()->answer().empty(); }, test::kGenerousDeadline));
  trickling = false;
  trickle.join();
}

// A large body that keeps coming, slower than a quiet loopback carries it but
// steadily (a client on a busy machine), is read whole and answered, sized or
// chunked, though it outlasts the time its size alone is given.
TEST(BridgeServer, ALargeBodyThatKeepsComingIsAnswered) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 1000ms});
  constexpr std::size_t kPiece = 512 * 1024;
  constexpr std::size_t kPieces = 20;  // two seconds' worth, twice the time its size is given
  const std::string piece(kPiece, 'x');
  const std::string length = std::to_string(kPiece * kPieces);
  const struct {
    const char* name;
    std::string head;
    std::string before_piece;
    std::string end;
  } cases[] = {
      {"sized", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n", "", ""},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "80000\r\n", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(bridge.port);
    ASSERT_TRUE(client.send(c.head));
    for (std::size_t i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(100ms);  // about 5 MiB a second
      ASSERT_TRUE(client.send(c.before_piece + piece + (c.before_piece.empty() ? "" : "\r\n")));
    }
    ASSERT_TRUE(client.send(c.end));
    const std::string answer = client.answer();
    EXPECT_EQ(answer.size(), kPiece * kPieces);
    EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos);
  }
}

// Large bodies take turns for the bodies' budget; small ones never wait for it.
TEST(BridgeServer, LargeBodiesTakeTurnsForTheirBudget) {
  EchoBridge bridge({.workers = 4, .max_connections = 64, .idle_timeout = 5000ms, .bodies_budget = 300000});
  const std::string large(200000, 'x');
  Client first(bridge.port);
  ASSERT_TRUE(first.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + large.substr(0, 1000)));
  Client second(bridge.port);
  ASSERT_TRUE(second.send(call(large)));
  Client small(bridge.port);
  ASSERT_TRUE(small.send(call("small")));
  EXPECT_EQ(small.answer(), "small");
  ASSERT_TRUE(first.send(large.substr(1000)));
  EXPECT_EQ(first.answer(), large);
  EXPECT_EQ(second.answer(), large);
}

// A large body's first part decides whether the rest is read: a caller the
// check refuses is answered with its refusal at once, without sending the
// rest and without taking a turn for the budget, which a known caller's body
// waiting behind it then has.
TEST(BridgeServer, ALargeBodyFromACallerRefusedIsAnsweredAfterItsFirstPart) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 5000ms, .bodies_budget = 300000},
                    [](std::string_view start) -> lib::CallerVerdict {
                      if (start.starts_with("known")) return {lib::CallerStanding::known, {}};
                      return {lib::CallerStanding::refused, "refused " + std::to_string(start.size())};
                    });
  const std::string rest(100000, 'x');
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 3; ++i) {
    strangers.push_back(std::make_unique<Client>(bridge.port));
    ASSERT_TRUE(strangers.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 250000\r\n\r\n" + rest));
  }
  for (auto& stranger : strangers) EXPECT_EQ(stranger->answer(), "refused 65536");
  Client known(bridge.port);
  ASSERT_TRUE(known.send(call("known" + rest)));
  EXPECT_EQ(known.answer(), "known" + rest);
}

// A large body whose first part does not show its caller is read whole with
// room of a budget of its own: such bodies wait for each other, never hold
// the room a known caller's body needs.
TEST(BridgeServer, BodiesThatDoNotShowTheirCallerWaitOnlyForEachOther) {
  EchoBridge bridge({.workers = 2,
                     .max_connections = 64,
                     .idle_timeout = 120000ms,
                     .bodies_budget = 300000,
                     .unproven_bodies_budget = 300000},
                    [](std::string_view start) -> lib::CallerVerdict {
                      if (start.starts_with("known")) return {lib::CallerStanding::known, {}};
                      return {lib::CallerStanding::unproven, {}};
                    });
  const std::string large(200000, 'x');
  Client holder(bridge.port);
  ASSERT_TRUE(holder.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 250000\r\n\r\n"));
  ASSERT_TRUE(holder.told_to_go_on());
  ASSERT_TRUE(holder.send("later" + large.substr(0, 99995)));
  Client second(bridge.port);
  ASSERT_TRUE(second.send(call("later" + large)));
  Client known(bridge.port);
  ASSERT_TRUE(known.send(call("known" + large)));
  EXPECT_EQ(known.answer(), "known" + large);
  ASSERT_TRUE(holder.send(std::string(150000, 'y')));
  EXPECT_EQ(holder.answer(), "later" + large.substr(0, 99995) + std::string(150000, 'y'));
  EXPECT_EQ(second.answer(), "later" + large);
}

// A sender that gives up half-way through its large body gives its room back
// to the body waiting for it, with no other request needed to pass it on.
TEST(BridgeServer, RoomGivenUpMidBodyGoesToTheBodyWaiting) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 120000ms, .bodies_budget = 300000});
  const std::string large(200000, 'x');
  auto quitter = std::make_unique<Client>(bridge.port);
  ASSERT_TRUE(quitter->send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 200000\r\n\r\n"));
  ASSERT_TRUE(quitter->told_to_go_on());
  ASSERT_TRUE(quitter->send(large.substr(0, 100000)));
  Client probe(bridge.port);  // the quitter's bytes were read (and its room given) before a later call's
  ASSERT_TRUE(probe.send(call("probe")));
  EXPECT_EQ(probe.answer(), "probe");
  Client waiting(bridge.port);
  ASSERT_TRUE(waiting.send(call(large)));
  quitter.reset();
  EXPECT_EQ(waiting.answer(), large);
}

// A large body does not wait for room for ever: past its longest wait it is
// answered busy and its connection closed, and the room of the body read
// meanwhile is given back as usual.
TEST(BridgeServer, ABodyThatWaitedItsLongestForRoomIsAnsweredBusy) {
  EchoBridge bridge(
      {.workers = 2, .max_connections = 64, .idle_timeout = 120000ms, .bodies_budget = 300000, .room_wait = 500ms});
  const std::string large(200000, 'x');
  Client holder(bridge.port);
  ASSERT_TRUE(holder.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 200000\r\n\r\n"));
  ASSERT_TRUE(holder.told_to_go_on());
  ASSERT_TRUE(holder.send(large.substr(0, 100000)));
  Client probe(bridge.port);  // the holder's bytes were read (and its room given) before a later call's
  ASSERT_TRUE(probe.send(call("probe")));
  EXPECT_EQ(probe.answer(), "probe");
  Client waiting(bridge.port);
  ASSERT_TRUE(waiting.send(call(large)));
  const std::string busy = waiting.answer();
  EXPECT_EQ(busy.substr(0, 200),
            R"({"error":"busy: The desk is taking in other large requests. Try again in a moment.","ok":false})");
  EXPECT_EQ(waiting.answer(), "") << "the connection stays open";
  ASSERT_TRUE(holder.send(large.substr(100000)));
  EXPECT_TRUE(holder.answer() == large);
  Client later(bridge.port);
  ASSERT_TRUE(later.send(call(large)));
  EXPECT_TRUE(later.answer() == large);
}

// Chunk framing is not a body's data: a sender of long chunk extensions with a
// byte of data each holds its room only as long as its size allows, and the
// body waiting for that room is then read, though the sender goes on.
TEST(BridgeServer, ChunkFramingDoesNotKeepALargeBodysTime) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 1000ms, .bodies_budget = 300000});
  Client framer(bridge.port);
  ASSERT_TRUE(framer.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                          std::string(lib::kSmallBody, 'f') + "\r\n1\r\nf\r\n"));
  std::atomic<bool> framing_cut{false};
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    std::string frame;
    while (frame.size() < 64 * 1024) frame += "1;" + std::string(1000, 'e') + "\r\nf\r\n";
    for (const auto until = std::chrono::steady_clock::now() + 90s; !stop && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (!framer.send(frame)) {
        framing_cut = true;
        return;
      }
  });
  Client waiting(bridge.port);
  const std::string large(100000, 'x');
  ASSERT_TRUE(waiting.send(call(large)));
  EXPECT_EQ(waiting.answer(), large);
  EXPECT_TRUE(test::wait_until([&] { return framing_cut.load(); }, test::kGenerousDeadline));
  stop = true;
  frames.join();
}

// A chunked body is refused as soon as it passes the body's limit: a sender
// that goes on sending, never reading, is cut off there instead of being read
// on to twice the limit, and what it can read is the refusal.
TEST(BridgeServer, AChunkedBodyPastTheLimitIsRefusedBeforeItsSenderFinishes) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 60000ms}, {},
                    [](lib::BridgeRequest&& request) { return request.body_unreadable ? "unreadable" : "read"; });
  Client sender(bridge.port);
  ASSERT_TRUE(sender.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  constexpr std::size_t kChunks = lib::kMaxBridgeBody / (1u << 20) + 60;  // well short of twice the limit
  std::size_t sent = 0;
  while (sent < kChunks && sender.send(chunk)) ++sent;
  EXPECT_LT(sent, kChunks);
  EXPECT_EQ(sender.answer(), "unreadable");
}

// A request that takes long holds up no other connection: while some are held,
// however many, another connection (an open one, and a new one) is answered
// as long as a worker is free, and with every worker held a request waits for
// the first one done.
TEST(BridgeServer, ALongRequestHoldsUpOnlyItsOwnConnection) {
  for (const std::size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    Holds holds;
    EchoBridge bridge({.workers = workers, .max_connections = 64, .idle_timeout = 60000ms}, {}, holds.handler());
    Client open(bridge.port);
    ASSERT_TRUE(open.send(call("before")));
    ASSERT_EQ(open.answer(), "before");
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t i = 0; i < workers; ++i) {
      held.push_back(std::make_unique<Client>(bridge.port));
      ASSERT_TRUE(held.back()->send(call("hold " + std::to_string(i))));
      ASSERT_TRUE(test::wait_until([&] { return holds.holding() == static_cast<int>(i) + 1; }));
      if (i + 1 == workers) break;  // every worker is held
      ASSERT_TRUE(open.send(call("poll " + std::to_string(i))));
      EXPECT_EQ(open.answer(), "poll " + std::to_string(i));
      Client fresh(bridge.port);
      ASSERT_TRUE(fresh.send(call("fresh")));
      EXPECT_EQ(fresh.answer(), "fresh");
    }
    ASSERT_TRUE(open.send(call("waits")));
    holds.release(1);
    EXPECT_EQ(open.answer(), "waits");
    holds.release(static_cast<int>(workers) - 1);
    for (std::size_t i = 0; i < workers; ++i) EXPECT_EQ(held[i]->answer(), "hold " + std::to_string(i));
  }
}

// Requests sent together on one connection are answered in the order sent,
// each once, the next one after a long one too, while other connections are
// answered meanwhile.
TEST(BridgeServer, RequestsSentTogetherAreAnsweredInOrder) {
  Holds holds;
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 60000ms}, {}, holds.handler());
  Client together(bridge.port);
  ASSERT_TRUE(together.send(call("one") + call("two") + call("hold three") + call("four")));
  ASSERT_TRUE(test::wait_until([&] { return holds.holding() == 1; }));
  Client other(bridge.port);
  ASSERT_TRUE(other.send(call("other")));
  EXPECT_EQ(other.answer(), "other");
  holds.release(1);
  for (const char* body : {"one", "two", "hold three", "four"}) EXPECT_EQ(together.answer(), body);
  ASSERT_TRUE(together.send(call("five")));
  EXPECT_EQ(together.answer(), "five");
}

// When the process has no descriptor left for a new connection, a connection
// that has shown no signed-in person makes way, as past the cap, instead of
// the loop spinning on a listener it cannot accept from.
TEST(BridgeServer, ANewConnectionIsTakenWhenDescriptorsRunOut) {
  EchoBridge bridge({.workers = 2, .max_connections = 64, .idle_timeout = 60000ms});
  Client idle(bridge.port);
  ASSERT_TRUE(idle.send(call("first")));
  ASSERT_EQ(idle.answer(), "first");

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit fewer = before;
  fewer.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());  // one for the new client's own end
  fillers.pop_back();
  {
    Client late(bridge.port);
    timeval wait{30, 0};
    ::setsockopt(late.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_TRUE(late.send(call("late")));
    EXPECT_EQ(late.answer(), "late");
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(idle.answer(), "");  // closed to make way
}

// Many requests of one caller waiting for the workers do not stand before
// another caller's: its request is taken in the next turn, not after all of
// them.
TEST(BridgeServer, AnotherCallersRequestIsTakenBeforeTheRestOfOnesMany) {
  Holds holds;
  std::atomic<int> read{0};
  EchoBridge bridge({.workers = 1, .max_connections = 64, .idle_timeout = 60000ms}, {}, holds.handler(),
                    first_word(read));
  const LetGoAtEnd let_go{holds};
  std::vector<std::unique_ptr<Client>> clients;
  const auto send = [&](const std::string& body) {
    clients.push_back(std::make_unique<Client>(bridge.port));
    return clients.back()->send(call(body));
  };
  ASSERT_TRUE(send("a hold 0"));
  ASSERT_TRUE(test::wait_until([&] { return holds.holding() == 1; }));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(send("a hold " + std::to_string(i)));
  ASSERT_TRUE(test::wait_until([&] { return read.load() == 6; }));
  ASSERT_TRUE(send("b hold"));
  ASSERT_TRUE(test::wait_until([&] { return read.load() == 7; }));
  holds.release(7);
  ASSERT_TRUE(test::wait_until([&] { return holds.taken().size() == 7; }));
  EXPECT_EQ(holds.taken(), (std::vector<std::string>{"a hold 0", "a hold 1", "b hold", "a hold 2", "a hold 3",
                                                     "a hold 4", "a hold 5"}));
  for (auto& client : clients) EXPECT_NE(client->answer(), "");
}

// One caller's long requests hold no more than its share of the workers:
// another caller is answered at once while they are held, and the caller's
// requests past its share start as its first ones end.
TEST(BridgeServer, OneCallerHoldsNoMoreThanItsShareOfWorkers) {
  Holds holds;
  std::atomic<int> read{0};
  EchoBridge bridge({.workers = 4, .max_connections = 64, .idle_timeout = 60000ms, .per_caller = 2}, {},
                    holds.handler(), first_word(read));
  const LetGoAtEnd let_go{holds};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(bridge.port));
    ASSERT_TRUE(held.back()->send(call("a hold " + std::to_string(i))));
  }
  ASSERT_TRUE(test::wait_until([&] { return read.load() == 4 && holds.holding() == 2; }));
  Client other(bridge.port);
  ASSERT_TRUE(other.send(call("b")));
  EXPECT_EQ(other.answer(), "b");
  EXPECT_EQ(holds.holding(), 2);
  holds.release(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(held[i]->answer(), "a hold " + std::to_string(i));
}

// One person signed in many times is one caller: however many sessions of
// one account send long requests at once, no more than its share of them is
// answered at once, and another person's call is answered meanwhile.
TEST(BridgeServer, ManySessionsOfOneAccountHoldOnlyTheAccountsShare) {
  db::SessionAccounts accounts;
  constexpr int kSessions = 12;
  for (int i = 0; i < kSessions; ++i) accounts.learn(db::token_digest("aziza-" + std::to_string(i)), 1);
  accounts.learn(db::token_digest("bekzod"), 2);
  Holds holds;
  std::atomic<int> read{0};
  EchoBridge bridge({.workers = 16, .max_connections = 64, .idle_timeout = 60000ms, .per_caller = 2}, {},
                    holds.handler(), [&](std::string_view body) {
                      ++read;
                      return lib::bridge_turn(accounts, body);
                    });
  const LetGoAtEnd let_go{holds};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kSessions; ++i) {
    held.push_back(std::make_unique<Client>(bridge.port));
    ASSERT_TRUE(held.back()->send(call(R"({"token":"aziza-)" + std::to_string(i) + R"(","op":"hold"})")));
  }
  ASSERT_TRUE(test::wait_until([&] { return read.load() == kSessions && holds.holding() == 2; }));
  Client other(bridge.port);
  ASSERT_TRUE(other.send(call(R"({"token":"bekzod","op":"auth.me"})")));
  EXPECT_EQ(other.answer(), R"({"token":"bekzod","op":"auth.me"})");
  EXPECT_EQ(holds.holding(), 2);
  holds.release(kSessions);
  for (auto& client : held) EXPECT_NE(client->answer(), "");
}

// A person's other window is answered after about one list in the making,
// not after the queue of them: 39 sessions of one account each ask for a
// long list, four are answered at once and the rest wait; the 40th session's
// quick call, sent after them all, goes next once one list ends, while the
// others still wait, and the account still has no more than four at once.
// So it is on the connection of its last call, and on a new one of its
// session (the bridge ends a connection after its hundredth request).
TEST(BridgeServer, AnAccountsOtherWindowGoesBeforeItsSessionsQueuedLists) {
  for (const bool new_connection : {false, true}) {
    SCOPED_TRACE(new_connection ? "a new connection" : "the same connection");
    db::SessionAccounts accounts;
    constexpr int kListing = 39;
    for (int i = 0; i <= kListing; ++i) accounts.learn(db::token_digest("aziza-" + std::to_string(i)), 1);
    accounts.learn(db::token_digest("bekzod"), 2);
    Holds holds;
    std::atomic<int> read{0};
    EchoBridge bridge({.workers = 16, .max_connections = 64, .idle_timeout = 60000ms, .per_caller = 4}, {},
                      holds.handler(), [&](std::string_view body) {
                        ++read;
                        return lib::bridge_turn(accounts, body);
                      });
    const LetGoAtEnd let_go{holds};
    const std::string poll = R"({"token":"aziza-39","op":"auth.me"})";
    auto window = std::make_unique<Client>(bridge.port);
    // Two polls, the second read only once the first is done; the last call
    // on the connection another person's, read only once the polls are done,
    // so that the account has nothing running when the lists come.
    const std::string other = R"({"token":"bekzod","op":"auth.me"})";
    for (const std::string& body : {poll, poll, other}) {
      ASSERT_TRUE(window->send(call(body)));
      ASSERT_EQ(window->answer(), body);
    }
    std::vector<std::unique_ptr<Client>> listing;
    for (int i = 0; i < kListing; ++i) {
      listing.push_back(std::make_unique<Client>(bridge.port));
      ASSERT_TRUE(listing.back()->send(call(R"({"token":"aziza-)" + std::to_string(i) + R"(","op":"hold"})")));
    }
    ASSERT_TRUE(test::wait_until([&] { return read.load() == 3 + kListing && holds.holding() == 4; }));
    if (new_connection) window = std::make_unique<Client>(bridge.port);
    ASSERT_TRUE(window->send(call(poll)));
    ASSERT_TRUE(test::wait_until([&] { return read.load() == 4 + kListing; }));
    holds.release(1);
    EXPECT_EQ(window->answer(), poll);
    const std::vector<std::string> taken = holds.taken();
    ASSERT_GE(taken.size(), 8u);
    EXPECT_EQ(taken[7], poll);  // the first three calls, four lists, then the poll
    EXPECT_LE(taken.size(), 9u);
    EXPECT_LE(holds.holding(), 4);
    holds.release(kListing);
    for (auto& client : listing) EXPECT_NE(client->answer(), "");
  }
}

}  // namespace
