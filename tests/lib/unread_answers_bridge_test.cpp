// Answers one agent leaves unread, and connections past the bridge's cap,
// beside another person's window: through the real executable.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;

// The director (boss-token) and an agent (ali-token), one lead, and 64
// templates of 20,000 control characters each: `templates.list` answers
// 7.7 MB, every character sent as six bytes.
constexpr std::string_view kRows = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z'),
    (2, 'ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New', 10, 'open');
  INSERT INTO sources (id, key, name) VALUES (1, 'other', 'Other');
  INSERT INTO leads (full_name, phone, stage_id, source_id, created_at, updated_at, stage_changed_at) VALUES
    ('Malika Yusupova', '+998901234567', 1, 1, '2026-12-20T09:00:00Z', '2026-12-20T09:00:00Z',
     '2026-12-20T09:00:00Z');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64)
  INSERT INTO templates (name, channel, body, updated_at)
    SELECT 'Template ' || i, 'email', replace(hex(zeroblob(20000)), '00', char(1)), '2026-12-01T00:00:00Z' FROM n;)sql";

std::string call_text(const std::string& token, const std::string& op, const Json& args) {
  const std::string body = Json{{"token", token}, {"op", op}, {"args", args}}.dump();
  return "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection of its own to the bridge. With `receive_buffer`, its socket
// takes in about that much of an answer it does not read.
struct Connection {
  Connection(int port, int receive_buffer = 0) {
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& text) const {
    return connected && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The body of the next answer; empty when the connection ends first.
  std::string answer() {
    std::string text;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const std::size_t head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length = std::stoul(text.substr(text.find("Content-Length: ") + 16, 20));
        if (text.size() >= head_end + 4 + length) return text.substr(head_end + 4, length);
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return {};
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // Whether the bridge has begun to answer, or closed the connection.
  bool answered_or_closed() const {
    char first = 0;
    return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  // Whether the bridge closed it with nothing sent.
  bool closed_unanswered() const {
    char first = 0;
    return ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected = false;
};

std::size_t count_of(const std::vector<std::unique_ptr<Connection>>& connections, bool (Connection::*is)() const) {
  std::size_t count = 0;
  for (const auto& c : connections) count += ((*c).*is)() ? 1 : 0;
  return count;
}

struct UnreadAnswers : test::RunningBridge {
  void SetUp() override {}  // each case starts an engine of its own

  // On a workspace of its own; each caller's account is learnt from its first call.
  void start_engine() {
    start(test::disk_workspace("crm-unread", kRows, {{"boss-token", 1}, {"ali-token", 2}}));
    EXPECT_EQ(data("auth.me", Json::object(), "boss-token")["id"], 1);
    EXPECT_EQ(data("auth.me", Json::object(), "ali-token")["id"], 2);
  }
};

// One agent's connections ask for a 7.7 MB list each and never read; their
// answers fill the unsent budget, and the director's window polls `auth.me`
// back to back. The window's reads then waited for every list the agent had
// asked for (9 s behind 300 of them), the bridge making one answer that may
// be large at a time for everyone; now the director's call is made in its
// own turn while most of the agent's lists still wait for theirs.
TEST_F(UnreadAnswers, AnotherPersonsReadsWaitForNoneOfOneAgentsUnreadLists) {
  struct Case {
    const char* op;
    Json args;
  };
  const Case cases[] = {{"settings.get", Json::object()}, {"leads.get", {{"id", 1}}}, {"auth.me", Json::object()}};
  constexpr std::size_t kUnread = 48;
  constexpr std::size_t kBudgetSpentAfter = 20;  // lists of which the budget holds what the kernel does not
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    start_engine();
    std::atomic<bool> polling{true};
    std::thread window([&] {
      auto own = client();
      while (polling) (void)test::post_call(own, "auth.me", Json::object(), "boss-token");
    });
    std::vector<std::unique_ptr<Connection>> unread;
    for (std::size_t i = 0; i < kUnread; ++i) {
      unread.push_back(std::make_unique<Connection>(port, 4096));
      EXPECT_TRUE(unread.back()->send(call_text("ali-token", "templates.list", Json::object())));
    }
    ASSERT_TRUE(
        test::wait_until([&] { return count_of(unread, &Connection::answered_or_closed) >= kBudgetSpentAfter; }));

    const Json reply = post(c.op, c.args, "boss-token");
    const std::size_t lists_made = count_of(unread, &Connection::answered_or_closed);
    polling = false;
    window.join();
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_LE(lists_made, kUnread - kUnread / 4);
    unread.clear();
    process.reset();
  }
}

// Connections past the bridge's cap (512) arrive while the director's window
// keeps its connection: the one that had waited longest for its next request
// made room, and that was the window's, reset under it. Now those that show
// no signed-in person, or an agent's that the bridge has answered, make room
// or are refused, and the window's kept connection answers on.
TEST_F(UnreadAnswers, PastTheCapAWindowsKeptConnectionAnswersOn) {
  struct Case {
    const char* name;
    std::string sent;  // by each of the others, who then read nothing
  };
  const Case cases[] = {
      {"strangers that send nothing", ""},
      {"strangers that drip a head", "POST /call HTTP/1.1\r\nHo"},
      {"an agent's connections, answered and left unread", call_text("ali-token", "auth.me", Json::object())},
  };
  constexpr std::size_t kOthers = 600;
  constexpr std::size_t kCap = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_engine();
    Connection window(port);
    const std::string poll = call_text("boss-token", "auth.me", Json::object());
    ASSERT_TRUE(window.send(poll));
    ASSERT_NE(window.answer(), "");
    std::vector<std::unique_ptr<Connection>> others;
    for (std::size_t i = 0; i < kOthers; ++i) {
      others.push_back(std::make_unique<Connection>(port, 4096));
      EXPECT_TRUE(c.sent.empty() || others.back()->send(c.sent));
    }
    ASSERT_TRUE(
        test::wait_until([&] { return count_of(others, &Connection::closed_unanswered) >= kOthers - kCap + 1; }));
    ASSERT_TRUE(window.send(poll));
    EXPECT_NE(window.answer(), "");
    others.clear();
    process.reset();
  }
}

}  // namespace
