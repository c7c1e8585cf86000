// The real executable, started on a temporary workspace and driven over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "support/disk_workspace.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

struct Bridge {
  std::filesystem::path folder;
  test::Process process{
      test::bridge_command(CRM_BINARY),
      {"CORVANTIS_CRM_DIR=" + folder.string(), "CORVANTIS_CRM_DOWNLOADS=" + (folder / "downloads").string()},
      folder};
  int port = test::announced_port(process);
  httplib::Client client{"127.0.0.1", port};

  explicit Bridge(std::filesystem::path workspace = test::temp_folder("crm-bridge")) : folder(std::move(workspace)) {
    EXPECT_TRUE(process.wait_output("bridge on", test::kGenerousDeadline)) << process.err();
  }
};

// A workspace where the token "tok" signs in its one person.
std::filesystem::path signed_in_workspace() {
  return test::disk_workspace("crm-bridge-signed-in", R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at, active)
      VALUES ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);)sql",
                              {{"tok", 1}});
}

TEST(BridgeProcess, ServesTheEnvelopeWithItsHeaders) {
  Bridge bridge;
  EXPECT_EQ(bridge.process.out(), "Corvantis CRM core: bridge on http://127.0.0.1:" + std::to_string(bridge.port) +
                                      " (workspace " + bridge.folder.string() + ")\n");
  auto get = bridge.client.Get("/anything");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"data":"Corvantis CRM core","ok":true})");
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto preflight = bridge.client.Options("/call");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");

  auto post = bridge.client.Post("/call", R"({"op":"leads.list","args":{}})", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");

  auto empty = bridge.client.Post("/call", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"error":"invalid: The request is not JSON.","ok":false})");

  httplib::Headers foreign = {{"Origin", "https://example.com"}};
  auto refused = bridge.client.Post("/call", foreign, R"({"op":"auth.me"})", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"error":"forbidden: Only pages on this computer can use the bridge.","ok":false})");
  EXPECT_TRUE(std::filesystem::exists(bridge.folder / "crm.db"));
}

TEST(BridgeProcess, RefusesBodiesOverTheLimit) {
  Bridge bridge;
  const std::string huge(81u * 1024u * 1024u, 'a');
  auto post = bridge.client.Post("/call", huge, "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"error":"invalid: The request could not be read.","ok":false})");
  auto after = bridge.client.Post("/call", R"({"op":"x"})", "text/plain");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");
}

// Sends `total` bytes of `fill` as a chunked body, in chunks of 1 MiB.
httplib::Result post_chunked(httplib::Client& client, const std::string& head, std::size_t total, char fill) {
  auto chunk = std::make_shared<std::string>(1u << 20, fill);
  return client.Post(
      "/call",
      [=](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(head.data(), head.size());
        const std::size_t sent = offset - head.size();
        if (sent >= total) {
          sink.done();
          return true;
        }
        return sink.write(chunk->data(), std::min(chunk->size(), total - sent));
      },
      "text/plain");
}

// A chunked body over the limit is cut off as it passes it: a sender that
// sends it all before reading (as this client does) finds its sending ended,
// however much more it meant to send, and the bridge answers on.
TEST(BridgeProcess, BoundsChunkedBodiesLikeAnnouncedOnes) {
  Bridge bridge(signed_in_workspace());
  const struct {
    const char* name;
    std::string head;
    std::size_t filler;
    const char* expect;  // none: the sending is cut off
  } cases[] = {
      {"small", R"({"op":"auth.me"})", 0, R"({"data":null,"ok":true})"},
      {"small with blanks after it", R"({"op":"auth.me"})", 60u << 10, R"({"data":null,"ok":true})"},
      // A body over 64 KiB is read as a call only from a signed-in person.
      {"large from nobody", R"({"op":"auth.me"})", 1u << 20,
       R"({"error":"unauthorized: Sign in to continue.","ok":false})"},
      {"over the limit", R"({"token":"tok","op":"auth.me"})", 100u << 20, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto post = post_chunked(bridge.client, c.head, c.filler, ' ');
    if (!c.expect) {
      EXPECT_EQ(post.error(), httplib::Error::Canceled);  // its sink took no more bytes
    } else {
      ASSERT_TRUE(post) << httplib::to_string(post.error());
      EXPECT_EQ(post->status, 200);
      EXPECT_EQ(post->body, c.expect);
    }
    auto after = bridge.client.Post("/call", R"({"op":"auth.me"})", "text/plain");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, R"({"data":null,"ok":true})");
  }
}

// A raw connection, for requests no well-behaved client would send.
struct RawConnection {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit RawConnection(int port) {
    timeval wait{60, 0};  // a sender the server stops reading from fails instead of hanging the test
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd); }
  void send(const std::string& text) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // What arrives before `wait` passes with nothing more to read.
  std::string receive(std::chrono::milliseconds wait) {
    std::string text;
    pollfd pfd{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&pfd, 1, static_cast<int>(wait.count())) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find("\"ok\"") != std::string::npos) break;
    }
    return text;
  }
};

TEST(BridgeProcess, AnswersAnOversizedAnnouncementBeforeItsBodyArrives) {
  Bridge bridge;
  RawConnection raw(bridge.port);
  raw.send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n{\"op\":");
  // The server gives up on a silent sender after 5 s; an answer well inside that
  // came without waiting for the body.
  const std::string reply = raw.receive(3s);
  EXPECT_NE(reply.find(R"({"error":"invalid: The request could not be read.","ok":false})"), std::string::npos)
      << reply;
  auto after = bridge.client.Post("/call", R"({"op":"auth.me"})", "text/plain");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"data":null,"ok":true})");
}

// A line of /proc/PID/status in KiB ("VmHWM:" the peak resident memory).
std::int64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  return 0;
}

// The threads of a running process.
int threads_of(pid_t pid) { return static_cast<int>(status_kib(pid, "Threads:")); }

// A page or program that opens connections by the thousand (some never saying
// a word, some stopping half-way through a request's head or body) made the bridge
// start a thread for each; the threads stay bounded all along, and a window's
// poll on a connection of its own is answered.
TEST(BridgeProcess, AFloodOfConnectionsStartsNoThreadsAndAPollIsStillAnswered) {
  Bridge bridge;
  std::atomic<bool> flooding{true};
  std::atomic<int> most_threads{0};
  std::thread counter([&] {
    while (flooding) {
      most_threads = std::max(most_threads.load(), threads_of(bridge.process.pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::mutex held;
  std::vector<std::unique_ptr<RawConnection>> flood;
  std::vector<std::thread> openers;
  for (int opener = 0; opener < 16; ++opener)
    openers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        auto connection = std::make_unique<RawConnection>(bridge.port);
        if (i % 4 == 0) connection->send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n");
        if (i % 4 == 1)
          connection->send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n{\"op\":");
        std::lock_guard hold(held);
        flood.push_back(std::move(connection));
      }
    });
  for (std::thread& opener : openers) opener.join();

  httplib::Client window("127.0.0.1", bridge.port);
  window.set_read_timeout(60s);
  for (int poll = 0; poll < 3; ++poll) {
    auto answer = window.Post("/call", R"({"op":"auth.me"})", "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"data":null,"ok":true})");
  }
  flooding = false;
  counter.join();
  EXPECT_GT(most_threads.load(), 0);
  EXPECT_LE(most_threads.load(), 100);
}

// Connections that announce a large body (or send one in chunks) and then
// send it a byte at a time held every worker, and a window's poll waited for
// as long as they went on. Bodies are read before a worker is taken: the poll
// on a kept connection is answered while they trickle.
TEST(BridgeProcess, TricklingBodiesDoNotHoldUpAPoll) {
  Bridge bridge;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawConnection>(bridge.port));
    slow.back()->send(i % 2 ? "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{"
                            : "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n{");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         trickling && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
      for (auto& connection : slow) (void)::send(connection->fd, " ", 1, MSG_NOSIGNAL);
    trickling = false;
  });
  httplib::Client window("127.0.0.1", bridge.port);
  window.set_keep_alive(true);
  window.set_read_timeout(120s);
  bool answered_while_trickling = true;
  for (int poll = 0; poll < 3; ++poll) {
    auto answer = window.Post("/call", R"({"op":"auth.me"})", "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"data":null,"ok":true})");
    answered_while_trickling = answered_while_trickling && trickling;
  }
  EXPECT_TRUE(answered_while_trickling);
  trickling = false;
  trickle.join();
}

// Many large bodies at once from callers who are not signed in cost little:
// they take turns for the room bodies may hold, and each is refused before
// its value (many times the body's size) is built.
TEST(BridgeProcess, LargeSignedOutBodiesAtOnceStayWithinMemory) {
  Bridge bridge;
  std::string zeros;
  for (zeros.reserve(16u << 20); zeros.size() < (16u << 20);) zeros += "0,";
  const std::string body = R"({"op":"auth.me","args":[)" + zeros + "0]}";
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i)
    senders.emplace_back([&] {
      httplib::Client client("127.0.0.1", bridge.port);
      client.set_read_timeout(120s);
      client.set_write_timeout(120s);
      auto answer = client.Post("/call", body, "text/plain");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");
    });
  for (std::thread& sender : senders) sender.join();
  EXPECT_LT(status_kib(bridge.process.pid(), "VmHWM:"), 400 * 1024);
}

// A large body is read on past its first part only for a caller that part
// does not refuse: a token there that signs nobody in is answered at once,
// whether or not the rest ever comes. A body that shows no token there is read
// whole before it is judged, with room of its own budget: twenty such senders
// that never finish hold none of the room a signed-in window's large call
// needs, and that call is answered while they wait, its token first or last.
TEST(BridgeProcess, ALargeBodyIsReadOnOnlyForACallerItsFirstPartDoesNotRefuse) {
  Bridge bridge(signed_in_workspace());
  const std::string filler(1u << 20, 'x');
  const std::string head = "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 73400320\r\n\r\n";
  const std::string refused = R"({"error":"unauthorized: Sign in to continue.","ok":false})";
  const struct {
    const char* name;
    std::string start;
  } strangers[] = {
      {"a token that signs nobody in", R"({"token":"not-a-session","op":"auth.me","args":")"},
      {"a token that is not text", R"({"token":7,"op":"auth.me","args":")"},
  };
  std::vector<std::unique_ptr<RawConnection>> senders;
  for (const auto& stranger : strangers) {
    SCOPED_TRACE(stranger.name);
    senders.push_back(std::make_unique<RawConnection>(bridge.port));
    senders.back()->send(head + stranger.start + filler);
    const std::string reply = senders.back()->receive(60s);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(refused), std::string::npos) << reply;
  }
  for (int i = 0; i < 20; ++i) {
    senders.push_back(std::make_unique<RawConnection>(bridge.port));
    senders.back()->send(head + (i % 2 ? R"({"op":"auth.me","args":")" : R"({"args":")") + filler);
  }
  httplib::Client window("127.0.0.1", bridge.port);
  window.set_read_timeout(120s);
  const std::string save =
      R"("op":"files.save","args":{"name":"big.txt","data_base64":")" + std::string(1200u << 10, 'A');
  // Token last, the call is read whole among the strangers' bodies: it fits
  // in the room they leave, and passes those that wait for more.
  for (const std::string& body : {R"({"token":"tok",)" + save + R"("}})", "{" + save + R"("},"token":"tok"})"}) {
    auto saved = window.Post("/call", body, "text/plain");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->body.find(R"("ok":true)"), std::string::npos) << saved->body.substr(0, 300);
  }
}

// The envelope as documented: a signed-in caller's call works at every size
// up to the body's limit, wherever its token stands.
TEST(BridgeProcess, ASignedInCallWorksWhereverItsTokenStands) {
  Bridge bridge(signed_in_workspace());
  bridge.client.set_read_timeout(120s);
  bridge.client.set_write_timeout(120s);
  const struct {
    const char* size_name;
    std::size_t size;
  } sizes[] = {{"60 KiB", 60u << 10}, {"1 MB", 1000000}, {"20 MB", 20000000}};  // of data, a multiple of 4
  for (const auto& size : sizes) {
    const std::string data(size.size, 'A');
    const std::string half(size.size / 2, 'A');
    const std::string save = R"("op":"files.save","args":{"name":"big.txt","data_base64":")";
    const struct {
      const char* name;
      std::string body;
    } cases[] = {
        {"token first", R"({"token":"tok",)" + save + data + R"("}})"},
        {"token in the middle", "{" + save + half + R"("},"token":"tok","note":")" + half + R"("})"},
        {"token last", "{" + save + data + R"("},"token":"tok"})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + size.size_name);
      auto answer = bridge.client.Post("/call", c.body, "text/plain");
      ASSERT_TRUE(answer);
      EXPECT_NE(answer->body.find(R"("ok":true)"), std::string::npos) << answer->body.substr(0, 300);
    }
  }
  // Signed out, wherever the token stands or with none, a large call is refused.
  const std::string pad(1u << 20, 'p');
  for (const std::string& body : {R"({"op":"auth.me","args":{"pad":")" + pad + R"("},"token":"nobody"})",
                                  R"({"op":"auth.me","args":{"pad":")" + pad + R"("}})"}) {
    auto answer = bridge.client.Post("/call", body, "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");
  }
}

// Requests whose framing breaks HTTP's rules are refused with status 400 (501
// for a method HTTP does not define) and the connection closed; the next
// connection is served as ever.
TEST(BridgeProcess, RefusesMalformedRequestsWith400AndCloses) {
  Bridge bridge;
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\nb\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /call HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"get / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"FOO / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    RawConnection raw(bridge.port);
    raw.send(request);
    // The server gives up on a silent sender after 5 s; an answer well inside
    // that came without waiting for more bytes.
    const std::string reply = raw.receive(3s);
    EXPECT_EQ(reply.rfind(status, 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"error":"invalid: The request could not be read.","ok":false})"), std::string::npos);
    EXPECT_EQ(raw.receive(60s), "");  // and then the connection ends
  }
  auto after = bridge.client.Post("/call", R"({"op":"auth.me"})", "text/plain");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"data":null,"ok":true})");
}

TEST(BridgeProcess, ReadsTheBodyWhateverItsDeclaredType) {
  Bridge bridge;
  const std::string long_form = R"({"op":"auth.me","args":")" + std::string(10000, 'a') + R"("})";
  const struct {
    const char* content_type;
    std::string body;
  } cases[] = {
      {"application/x-www-form-urlencoded", R"({"op":"auth.me"})"},
      {"application/x-www-form-urlencoded", long_form},
      {"multipart/form-data; boundary=xyz", R"({"op":"auth.me"})"},
      {"multipart/form-data", R"({"op":"auth.me"})"},
      {"application/json", R"({"op":"auth.me"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto post = bridge.client.Post("/call", c.body, c.content_type);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(post->body, R"({"data":null,"ok":true})");
  }
}

// A folder that was there before the first start (made by hand, or by an
// older build) is made private like a new one.
TEST(BridgeProcess, AnExistingWorkspaceFolderIsMadePrivate) {
  namespace fs = std::filesystem;
  const auto folder = test::temp_folder("crm-open-folder");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::Process process(test::bridge_command(CRM_BINARY), {"CORVANTIS_CRM_DIR=" + folder.string()}, folder);
  ASSERT_GT(test::announced_port(process), 0) << process.err();
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
}

TEST(BridgeProcess, AnExistingRecordingsFolderIsMadePrivateAtTheOpen) {
  namespace fs = std::filesystem;
  const auto folder = test::temp_folder("crm-open-recordings");
  fs::create_directory(folder / "recordings");
  fs::permissions(folder / "recordings", fs::perms::all);
  test::Process process(test::bridge_command(CRM_BINARY), {"CORVANTIS_CRM_DIR=" + folder.string()}, folder);
  ASSERT_GT(test::announced_port(process), 0) << process.err();
  EXPECT_EQ(fs::status(folder / "recordings").permissions(), fs::perms::owner_all);
}

TEST(BridgeProcess, PortZeroAnnouncesThePortItGot) {
  const auto folder = test::temp_folder("crm-any-port");
  test::Process process({CRM_BINARY, "--bridge", "0"}, {"CORVANTIS_CRM_DIR=" + folder.string()}, folder);
  ASSERT_TRUE(process.wait_output("\n", test::kGenerousDeadline)) << process.err();
  const std::string prefix = "Corvantis CRM core: bridge on http://127.0.0.1:";
  const std::string out = process.out();
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const int port = std::atoi(out.c_str() + prefix.size());
  ASSERT_GT(port, 0) << out;
  httplib::Client client("127.0.0.1", port);
  auto get = client.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"data":"Corvantis CRM core","ok":true})");
}

// A stop by signal ended the engine at once and left its log as it was (557
// MiB after seconds of writes by a few clients). Now the bridge answers what
// it took, nothing is written after it, and the log is all in the file with
// its own file cut to nothing.
TEST(BridgeProcess, StopsOnASignalWithTheLogEmptied) {
  constexpr int kNotes = 30;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    Bridge bridge(test::disk_workspace("crm-bridge-stop", R"sql(
      INSERT INTO users (username, password_hash, full_name, created_at, active)
        VALUES ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);
      INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
      INSERT INTO leads (full_name, phone, stage_id, created_at, updated_at, stage_changed_at) VALUES
        ('Aziza', '+998901234567', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');)sql",
                                       {{"tok", 1}}));
    for (int i = 0; i < kNotes; ++i) {
      auto note = bridge.client.Post("/call", R"({"token":"tok","op":"leads.note","args":{"id":1,"body":"Called"}})",
                                     "text/plain");
      ASSERT_TRUE(note);
      ASSERT_NE(note->body.find(R"("ok":true)"), std::string::npos) << note->body;
    }
    const auto log = bridge.folder / "crm.db-wal";
    ASSERT_GT(std::filesystem::file_size(log), 0u);

    ::kill(bridge.process.pid(), signal);
    EXPECT_EQ(bridge.process.wait_exit(test::kGenerousDeadline), 0) << bridge.process.err();
    EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0)
        << std::filesystem::file_size(log) << " bytes of log left";
    EXPECT_EQ(test::count_in(bridge.folder, "SELECT COUNT(*) FROM activities WHERE kind = 'note'"), kNotes);
    EXPECT_FALSE(bridge.client.Get("/")) << "the bridge still answers";
  }
}

TEST(BridgeProcess, PortInUseEndsWithCodeZero) {
  Bridge first;
  const auto folder = test::temp_folder("crm-second");
  test::Process second({CRM_BINARY, "--bridge", std::to_string(first.port)}, {"CORVANTIS_CRM_DIR=" + folder.string()},
                       folder);
  EXPECT_EQ(second.wait_exit(test::kGenerousDeadline), 0);
  EXPECT_EQ(second.err().rfind("[crm] the bridge could not listen on " + std::to_string(first.port) + ": ", 0), 0u)
      << second.err();
}

TEST(BridgeProcess, UnopenableWorkspaceEndsWithCodeOne) {
  const auto root = test::temp_folder("crm-bad");
  std::ofstream(root / "file") << "x";
  std::filesystem::create_directories(root / "notdb");
  std::ofstream(root / "notdb" / "crm.db") << std::string(4096, 'x');
  const struct {
    const char* name;
    std::filesystem::path dir;
    const char* expect_start;
  } cases[] = {
      {"folder under a file", root / "file" / "sub", "Corvantis CRM could not open its workspace: error: "},
      {"not a database", root / "notdb", "Corvantis CRM could not open its workspace: error: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process process({CRM_BINARY, "--bridge", "0"}, {"CORVANTIS_CRM_DIR=" + c.dir.string()}, root);
    EXPECT_EQ(process.wait_exit(test::kGenerousDeadline), 1);
    // The database's own log line may come first; the person's sentence is a line of its own.
    const std::string err = "\n" + process.err();
    EXPECT_NE(err.find("\n" + std::string(c.expect_start)), std::string::npos) << process.err();
    EXPECT_EQ(process.out(), "");
  }
}

// A workspace a later program wrote is refused with a sentence, and the
// program ends before it changed any byte of it.
// A workspace from before the program kept track of the files it saves
// gains the table at the open, and its saves are kept track of from then on.
TEST(BridgeProcess, AWorkspaceFromBeforeSavedFilesWereBoundedKeepsTrackOfThem) {
  Bridge bridge(test::disk_workspace("crm-before-saved-files", R"sql(
    DROP TABLE saved_files;
    PRAGMA user_version = 0;
    INSERT INTO users (username, password_hash, full_name, created_at, active)
      VALUES ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);)sql",
                                     {{"tok", 1}}));
  auto saved = bridge.client.Post(
      "/call", R"({"token":"tok","op":"files.save","args":{"name":"a.txt","data_base64":"aGk="}})", "text/plain");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->body.find(R"("ok":true)"), std::string::npos) << saved->body;
  auto reader = db::open_read_only((bridge.folder / "crm.db").string());
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  const auto kept = db::query_json(*reader.value(), "SELECT path, bytes FROM saved_files");
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept.value(),
            db::Json::parse(R"([{"path":")" + (bridge.folder / "downloads" / "a.txt").string() + R"(","bytes":2}])"));
}

TEST(BridgeProcess, ALaterProgramsWorkspaceIsRefusedUntouched) {
  const auto root = test::temp_folder("crm-later");
  {
    auto conn = db::open_connection((root / "crm.db").string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::execute_batch(*conn.value(), "CREATE TABLE later_things (x); PRAGMA user_version = 99").ok());
  }
  const std::string before = test::read_file(root / "crm.db");
  test::Process process({CRM_BINARY, "--bridge", "0"}, {"CORVANTIS_CRM_DIR=" + root.string()}, root);
  EXPECT_EQ(process.wait_exit(test::kGenerousDeadline), 1);
  EXPECT_NE(process.err().find("Corvantis CRM could not open its workspace: error: This workspace was saved by a "
                               "newer version of Corvantis CRM. Update the program to open it.\n"),
            std::string::npos)
      << process.err();
  EXPECT_EQ(test::read_file(root / "crm.db"), before);
  EXPECT_FALSE(std::filesystem::exists(root / "crm.db-wal"));
}

}  // namespace
