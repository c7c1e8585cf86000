#include "lib/bridge_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this goes to a worker as it is (httplib refuses it).
constexpr std::size_t kMaxHead = 64 * 1024;
// A body up to this size arrives whole before its request goes to a worker, so
// that a sender who stops half-way holds no worker: every poll and almost every
// operation is far smaller. A larger body (an import) is read by the worker.
constexpr std::size_t kMaxBodyReadAhead = 64 * 1024;
// Requests answered on one connection before it is closed, as httplib does.
constexpr std::size_t kRequestsPerConnection = 100;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// `prefix` in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char expected, char seen) {
           return std::tolower(static_cast<unsigned char>(seen)) == expected;
         });
}

// The body's announced length, none when it is chunked or not announced as a
// plain number (httplib then reads and judges it).
std::optional<std::size_t> announced_body(std::string_view head) {
  std::optional<std::size_t> length;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (starts_with_ignoring_case(line, "transfer-encoding:")) return std::nullopt;
    if (!starts_with_ignoring_case(line, "content-length:")) continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t number = 0;
    const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || rest != value.data() + value.size()) return std::nullopt;
    length = number;
  }
  return length;
}

struct Connection {
  explicit Connection(int socket) : fd(socket), quiet_since(Clock::now()) {}

  // The bytes read ahead and not yet taken by httplib.
  std::string_view unread() const { return std::string_view(buffer).substr(taken); }
  // Whether the next request can go to a worker: its head has arrived, and
  // its body too when that is small.
  bool request_arrived() const {
    const std::string_view rest = unread();
    const std::size_t head_end = rest.find(kHeadEnd);
    if (head_end == std::string_view::npos) return rest.size() >= kMaxHead;
    const auto body = announced_body(rest.substr(0, head_end));
    return !body || *body > kMaxBodyReadAhead || rest.size() >= head_end + kHeadEnd.size() + *body;
  }

  const int fd;
  std::string buffer;
  std::size_t taken = 0;
  std::size_t answered = 0;
  Clock::time_point quiet_since;  // since when it waits for its next request
  bool in_service = false;        // queued for a worker or being answered
};

using ConnectionPtr = std::shared_ptr<Connection>;

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd polled{fd, events, 0};
  for (;;) {
    const int n = ::poll(&polled, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

int timeout_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0 || address.ss_family != AF_INET) return;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(v4->sin_port);
}

// httplib reads a request through this: first what the hub read ahead, then
// the socket itself, waiting at most the server's time-outs.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, int read_timeout, int write_timeout)
      : m_connection(connection), m_read_timeout(read_timeout), m_write_timeout(write_timeout) {}

  bool is_readable() const override {
    return !m_connection.unread().empty() || wait_for(m_connection.fd, POLLIN, m_read_timeout);
  }
  bool is_writable() const override { return wait_for(m_connection.fd, POLLOUT, m_write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    const std::string_view ahead = m_connection.unread();
    if (!ahead.empty()) {
      const std::size_t n = std::min(size, ahead.size());
      std::memcpy(ptr, ahead.data(), n);
      m_connection.taken += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(m_connection.fd, POLLIN, m_read_timeout)) return -1;
    for (;;) {
      const ssize_t n = ::recv(m_connection.fd, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(m_connection.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(m_connection.fd, false, ip, port);
  }
  socket_t socket() const override { return m_connection.fd; }

 private:
  Connection& m_connection;
  int m_read_timeout;
  int m_write_timeout;
};

// httplib's accept loop hands each connection over at once, on its own thread.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

BridgeLimits default_bridge_limits() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return BridgeLimits{.workers = std::clamp<std::size_t>(4 * cores, 8, 64)};
}

struct BridgeServer::Hub {
  Hub(BridgeServer& server, BridgeLimits limits) : m_server(server), m_limits(limits) {
    m_watcher = std::thread([this] { watch(); });
    for (std::size_t i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { work(); });
  }

  ~Hub() {
    {
      std::lock_guard hold(m_mutex);
      m_stopping = true;
      while (!m_idle.empty()) wake_latest_idle();
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_watcher.join();
    for (std::thread& worker : m_workers) worker.join();
    for (auto& [fd, connection] : m_connections) ::close(fd);
    ::close(m_epoll);
    ::close(m_wake);
  }

  void add(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard hold(m_mutex);
    if (m_connections.size() >= m_limits.max_connections && !close_longest_waiting()) {
      ::close(fd);  // every connection is being answered: this one waits for none of them
      return;
    }
    m_connections.emplace(fd, std::make_shared<Connection>(fd));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) close_connection(fd);
  }

  // Answers the connection's requests while their heads are already read,
  // then gives it back to the watcher or closes it.
  void serve(const ConnectionPtr& connection) {
    ConnectionStream stream(*connection, timeout_ms(m_server.read_timeout_sec_, m_server.read_timeout_usec_),
                            timeout_ms(m_server.write_timeout_sec_, m_server.write_timeout_usec_));
    for (;;) {
      const bool last = ++connection->answered >= kRequestsPerConnection;
      bool closed = false;
      const bool answered = m_server.serve_request(stream, last, closed);
      if (!answered || closed || last) return finish(connection);
      if (connection->taken == connection->buffer.size()) {
        connection->buffer.clear();
        connection->taken = 0;
      }
      if (!connection->request_arrived()) return wait_again(connection);
    }
  }

 private:
  // The watcher: reads request heads as they arrive, queues those complete,
  // and closes connections that waited too long.
  void watch() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 500);
      {
        std::lock_guard hold(m_mutex);
        if (m_stopping) return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd != m_wake) read_ahead(fd);
      }
      close_idle();
    }
  }

  void read_ahead(int fd) {
    ConnectionPtr connection;
    {
      std::lock_guard hold(m_mutex);
      const auto it = m_connections.find(fd);
      if (it == m_connections.end() || it->second->in_service) return;
      connection = it->second;
    }
    char chunk[16 * 1024];
    bool open = true;
    while (!connection->request_arrived()) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        connection->buffer.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      open = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      break;
    }
    std::lock_guard hold(m_mutex);
    if (connection->request_arrived()) {
      connection->in_service = true;
      m_ready.push_back(connection);
      wake_latest_idle();
    } else if (open) {
      rearm(fd);
    } else {
      close_connection(fd);
    }
  }

  // The worker that went idle last answers the next request: its stack, its
  // heap and the core's caches are still warm from the request before, where
  // the one idle longest (a shared condition's choice) starts cold each time.
  void wake_latest_idle() {
    if (m_idle.empty()) return;
    m_idle.back()->wake.notify_one();
    m_idle.pop_back();
  }

  void work() {
    IdleWorker me;
    for (;;) {
      ConnectionPtr connection;
      {
        std::unique_lock hold(m_mutex);
        while (!m_stopping && m_ready.empty()) {
          m_idle.push_back(&me);
          me.wake.wait(hold);
          std::erase(m_idle, &me);  // a spurious wake-up leaves it listed
        }
        if (m_stopping) return;
        connection = std::move(m_ready.front());
        m_ready.pop_front();
      }
      serve(connection);
    }
  }

  void wait_again(const ConnectionPtr& connection) {
    std::lock_guard hold(m_mutex);
    connection->in_service = false;
    connection->quiet_since = Clock::now();
    rearm(connection->fd);
  }

  void finish(const ConnectionPtr& connection) {
    std::lock_guard hold(m_mutex);
    close_connection(connection->fd);
  }

  // With the mutex held.
  void rearm(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0) close_connection(fd);
  }

  // With the mutex held.
  void close_connection(int fd) {
    if (m_connections.erase(fd) == 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // With the mutex held: makes room by closing the connection that has waited
  // longest for its next request; false when every one is being answered.
  bool close_longest_waiting() {
    const Connection* longest = nullptr;
    for (const auto& [fd, connection] : m_connections)
      if (!connection->in_service && (!longest || connection->quiet_since < longest->quiet_since))
        longest = connection.get();
    if (!longest) return false;
    close_connection(longest->fd);
    return true;
  }

  void close_idle() {
    const auto cutoff = Clock::now() - m_limits.idle_timeout;
    std::lock_guard hold(m_mutex);
    std::vector<int> idle;
    for (const auto& [fd, connection] : m_connections)
      if (!connection->in_service && connection->quiet_since < cutoff) idle.push_back(fd);
    for (const int fd : idle) close_connection(fd);
  }

  BridgeServer& m_server;
  const BridgeLimits m_limits;
  const int m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int m_wake = [this] {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    return fd;
  }();
  struct IdleWorker {
    std::condition_variable wake;
  };
  std::mutex m_mutex;
  std::vector<IdleWorker*> m_idle;  // waiting for a request, the latest last
  std::unordered_map<int, ConnectionPtr> m_connections;
  std::deque<ConnectionPtr> m_ready;
  bool m_stopping = false;
  std::thread m_watcher;
  std::vector<std::thread> m_workers;
};

BridgeServer::BridgeServer(BridgeLimits limits) : m_hub(std::make_unique<Hub>(*this, limits)) {
  new_task_queue = [] { return new HandOver(); };
}

BridgeServer::~BridgeServer() = default;

void BridgeServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool BridgeServer::process_and_close_socket(socket_t sock) {
  m_hub->add(sock);
  return true;
}

bool BridgeServer::serve_request(httplib::Stream& stream, bool close_after, bool& closed) {
  return process_request(stream, close_after, closed, nullptr);
}

}  // namespace lib
