#include "lib/bridge_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/turn_queue.hpp"

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

// Requests answered on one connection before it is closed.
constexpr std::size_t kRequestsPerConnection = 100;
// A large body has the idle time and then a second for each 16 MiB of it to
// arrive whole: the loopback carries it many times faster, and a sender that
// trickles it holds its room of the budget only that long. A sender that keeps
// it coming at a MiB a second or more on average (a busy machine's client)
// keeps its time as long as it does.
constexpr std::size_t kSlowestBodyPerSecond = 16u * 1024u * 1024u;
constexpr std::size_t kSteadyBodyPerSecond = 1u * 1024u * 1024u;
// What the loop reads from one connection before it turns to the others.
constexpr std::size_t kReadTurn = 1u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// What the loop drops of a refused body in one round, after every other
// connection's turn. Reading on the loopback also carries the sender's next
// bytes in, in the reader's own thread: ten refused senders read a MiB each
// a round kept the loop busy for milliseconds before it read anyone else.
constexpr std::size_t kDrainTurn = kReadChunk;
// How long the loop waits for a leader that answers a request it read before
// an idle thread takes the loop over: a request that arrives meanwhile on
// another connection waits about that long at most.
constexpr auto kRescueAfter = std::chrono::milliseconds(2);
constexpr std::string_view kGoOn = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFailed = R"({"error":"error: the operation failed","ok":false})";
constexpr std::string_view kNoRoom =
    R"({"error":"busy: The desk is taking in other large requests. Try again in a moment.","ok":false})";

enum class Phase {
  reading,           // the loop reads the request
  checking_caller,   // a worker decides from a large body's first part whether to read on
  waiting_for_room,  // its large body waits for room in the budget; nothing is read
  answering,         // a worker has it: the loop leaves it alone
  writing,           // the loop sends the rest of the answer
  draining,          // the loop reads and drops the rest of a body over the limit
};

// Room of one budget for large bodies, given to the bodies that wait for it in
// the order they asked.
struct RoomPool {
  explicit RoomPool(std::size_t size) : budget(size) {}

  const std::size_t budget;
  std::size_t used = 0;
  std::deque<int> waiting;  // connections, in the order they asked
};

struct Connection {
  explicit Connection(int socket) : fd(socket) {}

  std::size_t unsent() const { return reply_head.size() + reply_body.size() - sent; }

  const int fd;
  // Atomic because a thread that answered may set it (under the pool's mutex)
  // while the loop's leader reads it on an event.
  std::atomic<Phase> phase = Phase::reading;
  RequestReader reader;
  BridgeRequest request;
  std::string reply_head;
  std::string reply_body;
  std::size_t sent = 0;            // of the head, then the body
  std::size_t unsent_counted = 0;  // of the loop's count of unsent bytes
  bool send_failed = false;
  CallerStanding standing = CallerStanding::refused;  // the worker's decision on a large body's caller
  bool close_after = false;
  std::size_t drain = 0;
  RoomPool* pool = nullptr;      // the budget its large body takes room from
  std::size_t room = 0;          // bytes of it that it holds
  Clock::time_point body_since;  // when its large body (or the rest drained) began to be read
  std::size_t body_arrived = 0;  // bytes of it read since then
  std::size_t answered = 0;
  std::string caller;                            // whose turn its request waits for, and is answered in
  Clock::time_point quiet_since = Clock::now();  // since when it waits for its next request
  Clock::time_point deadline = Clock::time_point::max();
};

// Sends what the socket takes of the answer now. False when the connection failed.
bool send_some(Connection& c) {
  while (c.unsent() > 0) {
    iovec parts[2];
    std::size_t count = 0;
    if (c.sent < c.reply_head.size()) {
      parts[count++] = {c.reply_head.data() + c.sent, c.reply_head.size() - c.sent};
      parts[count++] = {c.reply_body.data(), c.reply_body.size()};
    } else {
      const std::size_t at = c.sent - c.reply_head.size();
      parts[count++] = {c.reply_body.data() + at, c.reply_body.size() - at};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

AnswerStatus status_of(const BridgeRequest& request) {
  if (request.malformed) return AnswerStatus::bad_request;
  if (request.not_implemented) return AnswerStatus::not_implemented;
  return AnswerStatus::ok;
}

Clock::duration time_for(std::size_t bytes) { return std::chrono::seconds(bytes / kSlowestBodyPerSecond); }

// With a worker's hold on the connection: the answer's head and `body` are
// made and what the socket takes is sent at once; the loop sends the rest.
void prepare_answer(Connection& c, std::string body, AnswerStatus status, bool head_only) {
  c.reply_head = answer_head(body.size(), !c.close_after, status);
  if (!head_only) c.reply_body = std::move(body);
  c.sent = 0;
  c.send_failed = !send_some(c);
}

// The answer sent: its bytes go.
void forget_answer(Connection& c) {
  c.reply_head.clear();
  std::string().swap(c.reply_body);
  c.sent = 0;
}

// The connection waits for its next request, for the idle time at most.
void await_next_request(Connection& c, Clock::duration idle) {
  c.quiet_since = Clock::now();
  c.deadline = c.quiet_since + idle;
  c.phase = Phase::reading;
}

// Starts the time of a large body (or of the rest drained): the idle time and
// its share at the slowest rate.
void start_body(Connection& c, std::size_t bytes, Clock::duration idle) {
  c.body_since = Clock::now();
  c.body_arrived = 0;
  c.deadline = c.body_since + idle + time_for(bytes);
}

// Bytes of a large body arrived: while they keep coming steadily the body
// keeps its time.
void body_arrived(Connection& c, std::size_t bytes, Clock::duration idle) {
  c.body_arrived += bytes;
  const auto steady = std::chrono::milliseconds(c.body_arrived * 1000 / kSteadyBodyPerSecond);
  c.deadline = std::max(c.deadline, c.body_since + idle + steady);
}

}  // namespace

// A thread of the pool waiting for work, woken by name.
struct IdleWorker {
  std::condition_variable wake;
};

// What the loop's leader alone touches: whichever thread of the pool leads
// has it, and hands it on with the lead. (A connection it owns is handed to a
// worker while answered, and given back through Shared.)
struct Leader {
  explicit Leader(const BridgeLimits& limits)
      : known_room(limits.bodies_budget), unproven_room(limits.unproven_bodies_budget) {}

  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::vector<epoll_event> events = std::vector<epoll_event>(256);
  std::size_t event_count = 0;      // of the round's events in `events`
  std::size_t next_event = 0;       // the next of them to see to
  bool round_open = false;          // the round's own work after its events is still to do
  std::vector<Connection*> handed;  // whole requests read since the leader last looked
  std::size_t unsent = 0;           // of answers the loop is sending
  RoomPool known_room;
  RoomPool unproven_room;
  std::vector<int> drain_ready;  // refused senders with bytes to drop this round
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  Clock::time_point last_sweep = Clock::now();
  bool listener_watched = true;
};

// What the leader, the threads answering and the watchman share: reachable
// only through Held, that is with its mutex held, so that a function that
// needs the mutex says so by taking a Held.
class Shared {
 public:
  struct State {
    explicit State(std::size_t per_caller) : ready(per_caller) {}

    TurnQueue<Connection*> ready;       // whole requests for a worker, by caller
    std::vector<Connection*> answered;  // answers made, for the loop
    std::vector<IdleWorker*> idle;      // waiting for a request, the latest last
    bool led = true;                    // a thread leads the loop, or was woken to; serve()'s thread first
    bool leader_waiting = false;        // the leader waits for events: an answer given back wakes it
    Clock::time_point unled_since;      // when the leader took a request of its own and left the loop waiting
    bool rescue_armed = false;          // the watchman's timer is set
    bool workers_stopping = false;
  };

  class Held {
   public:
    explicit Held(Shared& shared) : m_lock(shared.m_mutex), m_state(shared.m_state) {}
    State* operator->() { return &m_state; }
    // For a condition's wait, which lets the mutex go meanwhile.
    std::unique_lock<std::mutex>& lock() { return m_lock; }

   private:
    std::unique_lock<std::mutex> m_lock;
    State& m_state;
  };

  explicit Shared(std::size_t per_caller) : m_state(per_caller) {}

  Held hold() { return Held(*this); }

 private:
  std::mutex m_mutex;
  State m_state;
};

BridgeLimits default_bridge_limits() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return BridgeLimits{.workers = std::clamp<std::size_t>(4 * cores, 8, 64)};
}

struct BridgeServer::Loop {
  Loop(BridgeHandler handler, BridgeLimits limits, BridgeCallerCheck check_caller, BridgeCallerKey caller_key)
      : m_handler(std::move(handler)),
        m_check_caller(std::move(check_caller)),
        m_caller_key(std::move(caller_key)),
        m_limits(limits),
        m_lead(m_limits),
        m_shared(m_limits.per_caller) {
    // Without any of these the loop cannot run: listen() says why.
    if (m_epoll < 0 || m_wake < 0 || m_rescue_timer < 0 || !watch(m_wake, EPOLLIN)) m_setup_failure = errno;
    for (std::size_t i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { take_part(false); });
    m_watchman = std::thread([this] { watch_over_the_loop(); });
  }

  ~Loop() {
    stop();  // a leader still in the loop leaves it
    {
      auto shared = m_shared.hold();
      shared->workers_stopping = true;
      while (!shared->idle.empty()) wake_latest_idle(shared);
      (void)set_rescue_timer(Clock::time_point());  // at once, for the watchman to see the stop
    }
    m_watchman.join();
    for (std::thread& worker : m_workers) worker.join();
    for (auto& [fd, connection] : m_lead.connections) ::close(fd);
    if (m_listener >= 0) ::close(m_listener);
    ::close(m_epoll);
    ::close(m_wake);
    ::close(m_rescue_timer);
  }

  std::uint16_t listen(std::uint16_t port) {
    if (m_setup_failure != 0) {
      errno = m_setup_failure;
      return 0;
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return 0;
    // Not SO_REUSEPORT: a second desk must not share the port silently.
    int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A wide backlog: in a burst of connections (a flood, or pages opening
    // several at once) a short one made the kernel drop the rest, and a
    // window's poll among them waited a second or more to try again.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, SOMAXCONN) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !watch(m_listener, EPOLLIN)) {
      const int reason = errno;
      ::close(m_listener);
      m_listener = -1;
      errno = reason;
      return 0;
    }
    return ntohs(address.sin_port);
  }

  // The calling thread leads first, then takes its part in the pool.
  void serve() { take_part(true); }

  void stop() {
    m_stopping = true;
    wake_loop();
  }

 private:
  // ---- The loop: only its leader runs these ----------------------------------

  // Runs the loop until the leader takes a request of its own to answer, and
  // returns its connection, or none once the server stops. A round's events
  // are kept with the loop, so that the next leader goes on with those left.
  Connection* lead() {
    for (;;) {
      if (Connection* own = take_own()) return own;
      if (m_lead.next_event < m_lead.event_count) {
        on_event(m_lead.events[m_lead.next_event++]);
        continue;
      }
      if (m_lead.round_open) {
        m_lead.round_open = false;
        drain_ready();
        close_late();
        // Room given back, by an answer or by any connection closed (a sender
        // who gave up mid-body among them), goes to the bodies that wait for it.
        give_room();
        continue;
      }
      if (m_stopping) return stop_pool();
      if (take_answers(true)) continue;
      const int n = ::epoll_wait(m_epoll, m_lead.events.data(), static_cast<int>(m_lead.events.size()), 100);
      {
        auto shared = m_shared.hold();
        shared->leader_waiting = false;
      }
      m_lead.event_count = static_cast<std::size_t>(std::max(n, 0));
      m_lead.next_event = 0;
      m_lead.round_open = true;
    }
  }

  // Of the requests read since the last look, the leader answers the first
  // itself when an idle thread could take over the loop: the request is
  // answered on the thread, and the core, that read it, with no thread woken
  // on its way. With nothing else to do meanwhile the loop waits for it (the
  // watchman hands the loop on if it takes long); otherwise an idle thread
  // leads at once. The other requests wait for threads of their own.
  Connection* take_own() {
    if (m_lead.handed.empty()) return nullptr;
    auto shared = m_shared.hold();
    for (Connection* c : m_lead.handed) shared->ready.push(c->caller, c);
    m_lead.handed.clear();
    Connection* own = nullptr;
    if (!shared->idle.empty()) own = shared->ready.take().value_or(nullptr);
    if (own) {
      shared->led = false;
      const bool more_to_do = shared->ready.waiting() > 0 || m_lead.next_event < m_lead.event_count ||
                              !m_lead.drain_ready.empty() || !m_lead.known_room.waiting.empty() ||
                              !m_lead.unproven_room.waiting.empty();
      if (more_to_do) {
        wake_latest_idle(shared);
      } else {
        shared->unled_since = Clock::now();
        rescue_at(shared, shared->unled_since + kRescueAfter);
      }
    }
    // A thread for each request that may start now; the rest wait until an
    // answer of their caller is done.
    wake_for_startable(shared);
    return own;
  }

  Connection* stop_pool() {
    auto shared = m_shared.hold();
    shared->workers_stopping = true;
    while (!shared->idle.empty()) wake_latest_idle(shared);
    return nullptr;
  }

  void on_event(const epoll_event& event) {
    const int fd = event.data.fd;
    if (fd == m_listener) return accept_all();
    if (fd == m_wake) {
      std::uint64_t count = 0;
      (void)!::read(m_wake, &count, sizeof count);
      return (void)take_answers();
    }
    const auto it = m_lead.connections.find(fd);
    if (it == m_lead.connections.end()) return;
    Connection& c = *it->second;
    if (c.phase == Phase::reading) return read_from(c);
    if (c.phase == Phase::writing) return write_to(c);
    // Refused senders are read last in a round: a window's request that
    // arrived with them does not wait behind their bodies.
    if (c.phase == Phase::draining) m_lead.drain_ready.push_back(fd);
  }

  void drain_ready() {
    for (const int fd : m_lead.drain_ready)
      if (const auto it = m_lead.connections.find(fd);
          it != m_lead.connections.end() && it->second->phase == Phase::draining)
        drain(*it->second);
    m_lead.drain_ready.clear();
  }

  void accept_all() {
    bool made_way = false;
    for (;;) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        add(fd);
      } else if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the connection waiting longest for its next
        // request makes way for one arrival, as past the cap (the call says
        // so even with no arrival left, so only once). Then the listener is
        // left unwatched until a connection closes or the next sweep: an
        // arrival keeps it ready, and the loop would spin on it.
        if (made_way || !close_longest_waiting()) return watch_listener(false);
        made_way = true;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  void watch_listener(bool watched) {
    if (m_listener < 0 || watched == m_lead.listener_watched) return;
    epoll_event event{};
    event.events = watched ? std::uint32_t{EPOLLIN} : 0u;
    event.data.fd = m_listener;
    // Unchanged when the call fails: the next closing or sweep tries again.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event) == 0) m_lead.listener_watched = watched;
  }

  void add(int fd) {
    if (m_lead.connections.size() >= m_limits.max_connections && !close_longest_waiting()) {
      ::close(fd);  // every connection is being answered: this one waits for none of them
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto connection = std::make_unique<Connection>(fd);
    connection->deadline = connection->quiet_since + m_limits.idle_timeout;
    m_lead.connections.emplace(fd, std::move(connection));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) close(*m_lead.connections.at(fd));
  }

  void read_from(Connection& c) {
    const auto reading_on = [&c] {
      return !c.reader.whole() && !c.reader.caller_wanted() && c.reader.room_wanted() == 0;
    };
    for (std::size_t turn = 0; turn < kReadTurn && reading_on();) {
      const ssize_t n = ::recv(c.fd, m_lead.chunk.data(), m_lead.chunk.size(), MSG_DONTWAIT);
      if (n > 0) {
        const std::size_t data_before = c.reader.body_bytes_read();
        c.reader.feed(std::string_view(m_lead.chunk.data(), static_cast<std::size_t>(n)));
        turn += static_cast<std::size_t>(n);
        // Only the body's own data keeps its time: a sender of chunk framing
        // alone holds its room no longer than its size allows.
        if (c.room > 0) body_arrived(c, c.reader.body_bytes_read() - data_before, m_limits.idle_timeout);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return close(c);
      } else if (errno != EINTR) {
        break;
      }
    }
    after_reading(c);
  }

  void after_reading(Connection& c) {
    if (c.reader.take_continue_wanted()) (void)::send(c.fd, kGoOn.data(), kGoOn.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (c.reader.whole()) return hand_over(c);
    if (c.reader.caller_wanted()) return check_caller(c);
    if (c.reader.room_wanted() > 0) {
      c.phase = Phase::waiting_for_room;
      c.deadline = Clock::now() + m_limits.room_wait;
      c.pool->waiting.push_back(c.fd);
      return give_room();
    }
    arm(c, EPOLLIN | EPOLLRDHUP);
  }

  // Lets bodies that wait for room be read, in the order they asked, while
  // their budget has room; one body is always let through when none is held.
  // A known caller's body waits for those before it; of the bodies that do
  // not show their caller, one that fits passes one that does not, so that a
  // window's call among many large strangers waits only for the room it needs.
  void give_room() {
    give_room_of(m_lead.known_room, Queue::in_order);
    give_room_of(m_lead.unproven_room, Queue::fitting_first);
  }

  enum class Queue { in_order, fitting_first };

  void give_room_of(RoomPool& pool, Queue queue) {
    for (std::size_t at = 0; at < pool.waiting.size();) {
      const auto it = m_lead.connections.find(pool.waiting[at]);
      if (it == m_lead.connections.end() || it->second->phase != Phase::waiting_for_room) {
        pool.waiting.erase(pool.waiting.begin() + static_cast<std::ptrdiff_t>(at));  // closed meanwhile
        continue;
      }
      Connection& c = *it->second;
      const std::size_t wanted = c.reader.room_wanted();
      if (pool.used > 0 && pool.used + wanted > pool.budget) {
        if (queue == Queue::in_order) return;
        ++at;
        continue;
      }
      pool.waiting.erase(pool.waiting.begin() + static_cast<std::ptrdiff_t>(at));
      pool.used += wanted;
      c.room = wanted;
      c.phase = Phase::reading;
      start_body(c, wanted, m_limits.idle_timeout);
      c.reader.grant_room();
      after_reading(c);
      at = 0;  // reading may have closed or queued others
    }
  }

  void give_back_room(Connection& c) {
    if (c.pool) c.pool->used -= c.room;
    c.room = 0;
  }

  void hand_over(Connection& c) {
    c.close_after = !c.reader.keep_alive() || ++c.answered >= kRequestsPerConnection;
    c.drain = c.reader.drain_after();
    c.request = c.reader.take();
    c.phase = Phase::answering;
    hand_on(c);
  }

  void check_caller(Connection& c) {
    if (!m_check_caller) return read_on(c, CallerStanding::known);
    c.phase = Phase::checking_caller;
    hand_on(c);
  }

  // A whole request (or a large body's caller to decide on), for the leader
  // or another thread of the pool to take in its caller's turn when the
  // leader next looks.
  void hand_on(Connection& c) {
    c.caller = caller_of(c);
    m_lead.handed.push_back(&c);
  }

  std::string caller_of(const Connection& c) const {
    if (!m_caller_key) return {};
    const std::string_view body =
        c.phase == Phase::checking_caller ? c.reader.body_start() : std::string_view(c.request.body);
    try {
      return m_caller_key(body.substr(0, kSmallBody));
    } catch (...) {
      return {};  // no memory for the key: the request waits with the callers nobody names
    }
  }

  // Goes on past the answers threads gave back; false when there were none.
  // Before the leader waits for events it is marked waiting when there were
  // none, so that the next answer given back wakes it.
  bool take_answers(bool before_waiting = false) {
    std::vector<Connection*> answered;
    {
      auto shared = m_shared.hold();
      answered.swap(shared->answered);
      shared->leader_waiting = before_waiting && answered.empty();
    }
    for (Connection* c : answered) go_on_after_answer(*c);
    return !answered.empty();
  }

  // A request answered (or a caller decided on) goes on in the loop.
  void go_on_after_answer(Connection& c) {
    if (c.phase == Phase::checking_caller && c.standing != CallerStanding::refused) {
      c.phase = Phase::reading;
      return read_on(c, c.standing);
    }
    give_back_room(c);
    answer_made(c);
  }

  // A large body is read on from a caller known by its first part, with room
  // of the bodies' budget; or, from a caller it cannot yet tell, with room of
  // a budget of its own, so that such bodies wait among themselves and never
  // for a known caller's turn.
  void read_on(Connection& c, CallerStanding standing) {
    c.pool = standing == CallerStanding::known ? &m_lead.known_room : &m_lead.unproven_room;
    c.reader.caller_known();
    after_reading(c);
  }

  // Sends the rest of an answer made, or goes on past it.
  void answer_made(Connection& c) {
    if (c.send_failed) return close(c);
    if (c.unsent() == 0) return answer_sent(c);
    c.phase = Phase::writing;
    c.deadline = Clock::now() + m_limits.idle_timeout;
    count_unsent(c);
    close_unread_answers(c);
    arm(c, EPOLLOUT);
  }

  // What the connections' answers still hold, as the loop last saw it.
  void count_unsent(Connection& c) {
    m_lead.unsent -= c.unsent_counted;
    c.unsent_counted = c.unsent();
    m_lead.unsent += c.unsent_counted;
  }

  // Past the budget for unsent answers, the connections whose readers have
  // taken nothing for longest are closed until the rest fit; a reader that
  // takes its answer keeps its time fresh and is closed last. The answer just
  // made (`newest`) is kept, so one answer alone is always sent, however large.
  void close_unread_answers(const Connection& newest) {
    while (m_lead.unsent > m_limits.unsent_budget) {
      Connection* stalest = nullptr;
      for (const auto& [fd, c] : m_lead.connections)
        if (c->phase == Phase::writing && c.get() != &newest && (!stalest || c->deadline < stalest->deadline))
          stalest = c.get();
      if (!stalest) return;
      close(*stalest);
    }
  }

  // A large body that waited its longest for room is answered busy; the rest
  // it sends is read and dropped, so that the sender sees the answer, and the
  // connection closed.
  void answer_busy(Connection& c) {
    try {
      c.reader.refuse_caller();
      c.close_after = true;
      c.drain = c.reader.drain_after();
      c.reader = RequestReader();
      prepare_answer(c, std::string(kNoRoom), AnswerStatus::ok, false);
    } catch (...) {
      c.send_failed = true;
    }
    answer_made(c);
  }

  void write_to(Connection& c) {
    if (!send_some(c)) return close(c);
    if (c.unsent() == 0) return answer_sent(c);
    c.deadline = Clock::now() + m_limits.idle_timeout;
    count_unsent(c);
    arm(c, EPOLLOUT);
  }

  void answer_sent(Connection& c) {
    forget_answer(c);
    count_unsent(c);
    if (c.drain > 0) {
      c.phase = Phase::draining;
      start_body(c, c.drain, m_limits.idle_timeout);
      return arm(c, EPOLLIN | EPOLLRDHUP);
    }
    if (c.close_after) return close(c);
    await_next_request(c, m_limits.idle_timeout);
    after_reading(c);  // a request read ahead goes on at once
  }

  // Drops what arrived of a refused body; the kernel discards it (MSG_TRUNC
  // on a stream) instead of copying it out.
  void drain(Connection& c) {
    for (std::size_t turn = 0; turn < kDrainTurn;) {
      const ssize_t n =
          ::recv(c.fd, m_lead.chunk.data(), std::min(m_lead.chunk.size(), c.drain), MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0) {
        c.drain -= static_cast<std::size_t>(n);
        turn += static_cast<std::size_t>(n);
        body_arrived(c, static_cast<std::size_t>(n), m_limits.idle_timeout);
        if (c.drain == 0) return close(c);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return close(c);
      } else if (errno != EINTR) {
        break;
      }
    }
    arm(c, EPOLLIN | EPOLLRDHUP);
  }

  void arm(Connection& c, std::uint32_t events) {
    if (!watch_once(c, events)) close(c);
  }

  // From any thread: the loop hears of `events` on the connection once.
  bool watch_once(const Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.fd = c.fd;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event) == 0;
  }

  // Never for a connection a worker has.
  void close(Connection& c) {
    give_back_room(c);
    m_lead.unsent -= c.unsent_counted;
    const int fd = c.fd;
    ::close(fd);
    m_lead.connections.erase(fd);
    watch_listener(true);  // a descriptor is free again
  }

  // Makes room by closing the connection that has waited longest for its next
  // request; false when every one is being answered.
  bool close_longest_waiting() {
    Connection* longest = nullptr;
    {
      const auto held = m_shared.hold();  // a thread may be giving one back
      for (const auto& [fd, c] : m_lead.connections)
        if ((c->phase == Phase::reading || c->phase == Phase::waiting_for_room) &&
            (!longest || c->quiet_since < longest->quiet_since))
          longest = c.get();
    }
    if (!longest) return false;
    close(*longest);
    return true;
  }

  void close_late() {
    const auto now = Clock::now();
    if (now - m_lead.last_sweep < std::chrono::milliseconds(100)) return;
    m_lead.last_sweep = now;
    watch_listener(true);  // descriptors other threads held may be free again
    std::vector<Connection*> late;
    {
      const auto held = m_shared.hold();  // a thread may be giving one back
      for (const auto& [fd, c] : m_lead.connections)
        if (c->phase != Phase::answering && c->phase != Phase::checking_caller && c->deadline < now)
          late.push_back(c.get());
    }
    for (Connection* c : late) {
      if (c->phase == Phase::waiting_for_room)
        answer_busy(*c);
      else
        close(*c);
    }
  }

  bool watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void wake_loop() {
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
  }

  // ---- The pool ----------------------------------------------------------------

  // The thread that went idle last leads or answers next: its stack, its heap
  // and the core's caches are still warm from its work before, where the one
  // idle longest (a shared condition's choice) starts cold each time. With the
  // mutex held.
  void wake_latest_idle(Shared::Held& shared) {
    if (shared->idle.empty()) return;
    shared->idle.back()->wake.notify_one();
    shared->idle.pop_back();
  }

  void wake_for_startable(Shared::Held& shared) {
    for (std::size_t woken = shared->ready.startable(); woken > 0 && !shared->idle.empty(); --woken)
      wake_latest_idle(shared);
  }

  // Every thread of the pool, the one in serve() among them: by turns the
  // loop's leader, or answering a request. A thread that leaves the loop to
  // answer a request it read has woken an idle one to lead, so the loop runs
  // while any thread is idle; with none idle, requests wait in `ready` for
  // the next thread done.
  void take_part(bool leading) {
    IdleWorker me;
    for (;;) {
      Connection* c = nullptr;
      if (leading) {
        c = lead();
        leading = false;
      } else {
        auto shared = m_shared.hold();
        for (;;) {
          if (shared->workers_stopping) return;
          if (!shared->led) {
            shared->led = leading = true;
            break;
          }
          if (const auto next = shared->ready.take()) {
            c = *next;
            break;
          }
          shared->idle.push_back(&me);
          me.wake.wait(shared.lock());
          std::erase(shared->idle, &me);  // a spurious wake-up leaves it listed
        }
      }
      if (c) leading = answer_and_give_back(*c);
    }
  }

  // True when the thread leads the loop again: the loop had nobody else to
  // lead it (it waited for this answer, or every thread was busy), and the
  // answer goes on in it at once.
  bool answer_and_give_back(Connection& c) {
    if (c.phase == Phase::checking_caller) {
      decide_on_caller(c);
    } else {
      answer(c);
    }
    {
      auto shared = m_shared.hold();
      shared->ready.finished(c.caller);
      if (shared->led || shared->workers_stopping) {
        if (wait_for_next_request(shared, c)) return false;
        shared->answered.push_back(&c);
        if (shared->leader_waiting) wake_loop();
        return false;
      }
      shared->led = true;
      // A request of the same caller that waited for this one's end goes to
      // another thread, as this one leads now.
      wake_for_startable(shared);
    }
    go_on_after_answer(c);
    return true;
  }

  // Hands the loop to an idle thread when the leader that took a request of
  // its own has not come back to it in kRescueAfter.
  void watch_over_the_loop() {
    for (;;) {
      std::uint64_t expired = 0;
      // A timer that cannot be read is one listen() refused to serve with.
      if (::read(m_rescue_timer, &expired, sizeof expired) < 0 && errno != EINTR) return;
      auto shared = m_shared.hold();
      shared->rescue_armed = false;
      if (shared->workers_stopping) return;
      if (shared->led) continue;
      const auto now = Clock::now();
      if (now < shared->unled_since + kRescueAfter) {
        rescue_at(shared, shared->unled_since + kRescueAfter);
        continue;
      }
      // With every thread busy the first one done leads; until then, and
      // until the one woken leads, the watchman looks again.
      wake_latest_idle(shared);
      rescue_at(shared, now + kRescueAfter);
    }
  }

  // The watchman looks at the loop at `when`, or sooner.
  void rescue_at(Shared::Held& shared, Clock::time_point when) {
    if (shared->rescue_armed) return;
    shared->rescue_armed = set_rescue_timer(when);
    // Without the watchman's timer an idle thread leads at once rather than
    // nobody for good.
    if (!shared->rescue_armed) wake_latest_idle(shared);
  }

  bool set_rescue_timer(Clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;  // zero disarms
    return ::timerfd_settime(m_rescue_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
  }

  // The commonest end of an answer, done by the thread that made it without
  // waking the loop: the answer went out whole and the connection waits for
  // its next request, nothing of it read yet. Anything else (the rest of an
  // answer to send, a closing, a body's room to give back) is the loop's.
  // With the shared state held, so that the loop's sweeps see the connection either
  // answering or wholly given back.
  bool wait_for_next_request(Shared::Held& shared, Connection& c) {
    if (c.phase != Phase::answering || c.send_failed || c.unsent() > 0 || c.close_after || c.drain > 0 || c.room > 0 ||
        c.reader.started())
      return false;
    forget_answer(c);
    await_next_request(c, m_limits.idle_timeout);
    if (watch_once(c, EPOLLIN | EPOLLRDHUP)) return true;
    c.phase = Phase::answering;  // the loop arms it again, or closes it
    return false;
  }

  // Makes the answer and sends what the socket takes at once; the loop sends
  // the rest. An answer that cannot even be made (no memory left) costs only
  // its connection, closed, never the process.
  void answer(Connection& c) {
    try {
      const bool head_only = c.request.method == "HEAD";
      const AnswerStatus status = status_of(c.request);
      std::string body;
      try {
        body = m_handler(std::move(c.request));
      } catch (...) {
        body = kFailed;
      }
      c.request = BridgeRequest();
      prepare_answer(c, std::move(body), status, head_only);
    } catch (...) {
      c.send_failed = true;
    }
  }

  // Reads on for a caller the check knows; answers anyone else with its
  // refusal, and the rest of the body is dropped.
  void decide_on_caller(Connection& c) {
    try {
      CallerVerdict verdict = m_check_caller(c.reader.body_start());
      c.standing = verdict.standing;
      if (verdict.standing != CallerStanding::refused) return;
      c.reader.refuse_caller();
      c.close_after = true;
      c.drain = c.reader.drain_after();
      c.reader = RequestReader();
      prepare_answer(c, std::move(verdict.refusal), AnswerStatus::ok, false);
    } catch (...) {
      c.standing = CallerStanding::refused;
      c.send_failed = true;
    }
  }

  const BridgeHandler m_handler;
  const BridgeCallerCheck m_check_caller;
  const BridgeCallerKey m_caller_key;
  const BridgeLimits m_limits;
  const int m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Steady clock, read by the watchman blocking until it is due.
  const int m_rescue_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int m_setup_failure = 0;  // errno of a descriptor above that could not be made or watched
  int m_listener = -1;
  std::atomic<bool> m_stopping{false};

  Leader m_lead;    // the loop's leader alone touches these
  Shared m_shared;  // reached only with its mutex held
  std::vector<std::thread> m_workers;
  std::thread m_watchman;
};

BridgeServer::BridgeServer(BridgeHandler handler, BridgeLimits limits, BridgeCallerCheck check_caller,
                           BridgeCallerKey caller_key)
    : m_loop(std::make_unique<Loop>(std::move(handler), limits, std::move(check_caller), std::move(caller_key))) {}

BridgeServer::~BridgeServer() = default;

std::uint16_t BridgeServer::listen(std::uint16_t port) { return m_loop->listen(port); }

void BridgeServer::serve() { m_loop->serve(); }

void BridgeServer::stop() { m_loop->stop(); }

}  // namespace lib
