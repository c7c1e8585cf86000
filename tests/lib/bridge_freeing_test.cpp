// Where the bridge frees the large answers it lets go of: a free of a block
// mapped for itself waits for the process's address space, and one that waits
// on the loop's leader holds every connection's call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/bridge_server.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Frees of blocks of at least `stalled_from` bytes wait, on whichever thread
// frees them, until let go: a free that takes long, as one does on a machine
// whose other threads fault pages in.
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

// std::string gives its buffer back through the sized form.
void operator delete(void* block, std::size_t bytes) noexcept {
  wait_while_stalled(bytes);
  std::free(block);
}

namespace {

struct Connection {
  explicit Connection(std::uint16_t port, int receive_buffer = 0) {
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd); }
  bool ask(const std::string& body) {
    const std::string text =
        "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return connected && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The body of the next answer, read whole; empty when the connection ends
  // first or nothing comes for a generous while.
  std::string answer() {
    timeval wait{test::kGenerousDeadline.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string text;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length = std::stoul(text.substr(text.find("Content-Length: ") + 16, 20));
        if (text.size() >= head_end + 4 + length) return text.substr(head_end + 4, length);
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected = false;
};

// One caller's unread answers past its share close the stalest of them, and
// the free of that answer waits: another window's call is answered
// meanwhile, since the loop that reads it never frees such an answer itself.
TEST(BridgeFreeing, AClosedUnreadAnswerWhoseFreeWaitsHoldsUpNoOtherCall) {
  // Larger than the kernel's buffers take of an answer (4 MiB at most).
  const std::string large(12u << 20, 'L');
  std::atomic<int> made{0};
  lib::BridgeServer server(
      [&](lib::BridgeRequest&& request) {
        if (request.body.find("large") == std::string::npos) return request.body;
        ++made;
        return large;
      },
      {.workers = 4,
       .max_connections = 64,
       .idle_timeout = 120000ms,
       .unsent_budget = 32u << 20,
       .unsent_reserve = 8u << 20,
       .largest_answer = large.size()},
      {},
      [](std::string_view body) {
        const std::string caller(body.substr(0, 1));
        return lib::BridgeTurn{.caller = caller, .session = std::string(body.substr(0, body.find(' ')))};
      });
  const std::uint16_t port = server.listen(0);
  ASSERT_NE(port, 0);
  std::thread loop([&] { server.serve(); });
  struct StopAtEnd {
    ~StopAtEnd() {
      server.stop();
      loop.join();
    }
    lib::BridgeServer& server;
    std::thread& loop;
  } stop_at_end{server, loop};

  Connection window(port);
  ASSERT_TRUE(window.ask("w first"));
  ASSERT_EQ(window.answer(), "w first");

  const StalledFrees stalled(large.size());
  std::vector<std::unique_ptr<Connection>> unread;
  for (int i = 0; i < 4 && frees_waiting.load() == 0; ++i) {
    unread.push_back(std::make_unique<Connection>(port, 4096));
    ASSERT_TRUE(unread.back()->ask("a/" + std::to_string(i) + " large"));
    ASSERT_TRUE(test::wait_until([&] { return made.load() == i + 1 || frees_waiting.load() > 0; }));
  }
  ASSERT_TRUE(test::wait_until([&] { return frees_waiting.load() >= 1; }));  // the stalest, closed

  ASSERT_TRUE(window.ask("w again"));
  EXPECT_EQ(window.answer(), "w again");
}

}  // namespace
