// One connection of the bridge's loop, and who may reach it.
//
// The loop's leader owns every connection through Connections, from accepting
// it to closing it. A whole request (or a large body whose caller is to be
// decided on) leaves it as a Lent: the connection is out of the leader's
// reach, so that nothing the loop does (a sweep, a closing, an event) can
// touch it while a worker answers, until the worker gives the Lent back and
// the leader takes it home again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/bridge_http.hpp"
#include "lib/bridge_server.hpp"
#include "lib/session_turns.hpp"

namespace lib::loop {

using Clock = std::chrono::steady_clock;

enum class Phase {
  reading,           // the loop reads the request
  checking_caller,   // a worker decides from a large body's first part whether to read on
  waiting_for_room,  // its large body waits for room in the budget; nothing is read
  answering,         // a worker answers it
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
  Phase phase = Phase::reading;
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
  std::string session;                           // of the caller's, whose turn within the caller's it is
  bool signed_in = false;                        // its last request was a signed-in person's
  std::optional<TurnCost> last_cost;             // what its last request took a worker, none before its first
  TurnCost charged{0};                           // what its request was charged at its start
  bool large_turn = false;                       // its answer may be large, and counts as one being made
  std::size_t reserved = 0;                      // of the unsent budget, held for its answer until it is made
  std::size_t noted = 0;                         // bytes of its large answer made and not yet counted by the loop
  Clock::time_point quiet_since = Clock::now();  // since when it waits for its next request
  Clock::time_point deadline = Clock::time_point::max();
};

// A connection out of the leader's hands: whoever has the Lent (the turns
// waiting for a worker, the worker, the answers given back) alone reaches
// it. Moved, never copied; only Connections makes one and takes it home.
class Lent {
 public:
  Lent(Lent&&) noexcept = default;
  Lent& operator=(Lent&&) noexcept = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  Connection& operator*() const { return *m_connection; }
  Connection* operator->() const { return m_connection.get(); }

 private:
  friend class Connections;
  explicit Lent(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

  std::unique_ptr<Connection> m_connection;
};

// The open connections by descriptor. A connection lent out keeps its
// descriptor here, so that the leader still counts it and closes it at the
// end, but find() and each() do not see it until it is taken home.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  std::size_t size() const { return m_by_fd.size(); }
  // Whether `fd` is open, at home or lent out.
  bool open(int fd) const { return m_by_fd.contains(fd); }
  // The connection at home on `fd`; none when closed or lent out.
  Connection* find(int fd) const;

  Connection& add(int fd);
  // Out of reach until take_home().
  Lent lend(Connection& c);
  Connection& take_home(Lent lent);
  // Closes its descriptor and forgets it; `c` is gone after.
  void close(Connection& c);
  // Closes every descriptor, lent or not, at the loop's end.
  void close_all();

  // `visit(c)` for each connection at home.
  template <class Visit>
  void each(Visit&& visit) const {
    for (const auto& [fd, c] : m_by_fd)
      if (c) visit(*c);
  }

 private:
  std::unordered_map<int, std::unique_ptr<Connection>> m_by_fd;  // none while lent out
};

// Sends what the socket takes of the answer now. False when the connection failed.
bool send_some(Connection& c);

AnswerStatus status_of(const BridgeRequest& request);

// With a worker's hold on the connection: the answer's head and `body` are
// made and what the socket takes is sent at once; the loop sends the rest.
void prepare_answer(Connection& c, std::string body, AnswerStatus status, bool head_only);

// The answer sent: its bytes go.
void forget_answer(Connection& c);

// The connection waits for its next request, for the idle time at most.
void await_next_request(Connection& c, Clock::duration idle);

// Starts the time of a large body (or of the rest drained): the idle time and
// its share at the slowest rate.
void start_body(Connection& c, std::size_t bytes, Clock::duration idle);

// Bytes of a large body arrived: while they keep coming steadily the body
// keeps its time.
void body_arrived(Connection& c, std::size_t bytes, Clock::duration idle);

}  // namespace lib::loop
