// What the loop's leader runs: accepting, reading, handing requests on,
// taking answers back, and closing (answers and large bodies go on in
// bridge_lead_answers.cpp). Every
// function here holds the lead (CRM_REQUIRES(m_role)), the only way to the
// leader's state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/bridge_loop.hpp"

namespace lib {
namespace {

using loop::kRescueAfter;
using loop::Phase;

// Requests answered on one connection before it is closed.
constexpr std::size_t kRequestsPerConnection = 100;
// What the loop reads from one connection before it turns to the others.
constexpr std::size_t kReadTurn = 1u << 20;
constexpr std::string_view kGoOn = "HTTP/1.1 100 Continue\r\n\r\n";

// Which connections make room for an arrival, the first first.
enum class RoomOrder {
  signed_out,  // has shown no signed-in person, or its body is being dropped
  unread,      // a signed-in person's whose reader leaves its answer unread
  kept,        // a signed-in person's that takes its answers, or being answered: never closed for room
};

RoomOrder room_order(const loop::Connection& c) {
  if (c.phase == Phase::answering || c.phase == Phase::checking_caller) return RoomOrder::kept;
  if (!c.signed_in || c.phase == Phase::draining) return RoomOrder::signed_out;
  return c.phase == Phase::writing ? RoomOrder::unread : RoomOrder::kept;
}

// Whether `c` is closed before `chosen` (none yet) to make room: the newest
// of those that showed nobody, then the answer left unread longest.
bool makes_room_before(const loop::Connection& c, const loop::Connection* chosen) {
  const RoomOrder order = room_order(c);
  if (order == RoomOrder::kept) return false;
  if (!chosen) return true;
  const RoomOrder other = room_order(*chosen);
  if (order != other) return order < other;
  return order == RoomOrder::signed_out ? c.quiet_since > chosen->quiet_since : c.deadline < chosen->deadline;
}

}  // namespace

// Runs the loop until the leader takes a request of its own to answer, and
// returns its connection, or none once the server stops. A round's events
// are kept with the loop, so that the next leader goes on with those left.
std::optional<loop::Lent> BridgeServer::Loop::lead() {
  for (;;) {
    if (auto own = take_own()) return own;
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
      Shared::Held shared(m_shared);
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
std::optional<loop::Lent> BridgeServer::Loop::take_own() {
  if (m_lead.handed.empty()) return std::nullopt;
  Shared::Held shared(m_shared);
  for (Lent& c : m_lead.handed) {
    const Connection& connection = *c;  // stays where it is while its Lent moves
    shared->ready.push(connection.caller, connection.session, std::move(c), connection.last_cost,
                       connection.large_turn);
  }
  m_lead.handed.clear();
  std::optional<Lent> own;
  if (!shared->idle.empty()) own = take_ready(shared);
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

std::optional<loop::Lent> BridgeServer::Loop::stop_pool() {
  Shared::Held shared(m_shared);
  shared->workers_stopping = true;
  while (!shared->idle.empty()) wake_latest_idle(shared);
  return std::nullopt;
}

void BridgeServer::Loop::on_event(const epoll_event& event) {
  const int fd = event.data.fd;
  if (fd == m_listener) return accept_all();
  if (fd == m_wake) {
    std::uint64_t count = 0;
    (void)!::read(m_wake, &count, sizeof count);
    return (void)take_answers();
  }
  Connection* found = m_lead.connections.find(fd);
  // A worker that answered it whole set it to wait for its next request, and
  // gave it back without waking the loop.
  if (!found && m_lead.connections.open(fd)) found = take_home_returned(fd);
  if (!found) return;
  Connection& c = *found;
  if (c.phase == Phase::reading) return read_from(c);
  if (c.phase == Phase::writing) return write_to(c);
  // Refused senders are read last in a round: a window's request that
  // arrived with them does not wait behind their bodies.
  if (c.phase == Phase::draining) m_lead.drain_ready.push_back(fd);
}

// Takes home the connections workers gave back waiting for their next
// request; the one on `fd` among them, if any.
BridgeServer::Loop::Connection* BridgeServer::Loop::take_home_returned(int fd) {
  {
    Shared::Held shared(m_shared);
    take_home_returned(shared);
  }
  return m_lead.connections.find(fd);
}

void BridgeServer::Loop::take_home_returned(Shared::Held& shared) {
  for (Lent& c : shared->returned) (void)m_lead.connections.take_home(std::move(c));
  shared->returned.clear();
}

void BridgeServer::Loop::drain_ready() {
  for (const int fd : m_lead.drain_ready)
    if (Connection* c = m_lead.connections.find(fd); c && c->phase == Phase::draining) drain(*c);
  m_lead.drain_ready.clear();
}

void BridgeServer::Loop::accept_all() {
  bool made_way = false;
  for (;;) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      add(fd);
    } else if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors: a connection makes way for one arrival, as past
      // the cap (the call says
      // so even with no arrival left, so only once). Then the listener is
      // left unwatched until a connection closes or the next sweep: an
      // arrival keeps it ready, and the loop would spin on it.
      if (made_way || !make_room()) return watch_listener(false);
      made_way = true;
    } else if (errno != EINTR) {
      return;
    }
  }
}

void BridgeServer::Loop::watch_listener(bool watched) {
  if (m_listener < 0 || watched == m_lead.listener_watched) return;
  epoll_event event{};
  event.events = watched ? std::uint32_t{EPOLLIN} : 0u;
  event.data.fd = m_listener;
  // Unchanged when the call fails: the next closing or sweep tries again.
  if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event) == 0) m_lead.listener_watched = watched;
}

void BridgeServer::Loop::add(int fd) {
  if (m_lead.connections.size() >= m_limits.max_connections && !make_room()) {
    ::close(fd);  // every connection is answered or takes its answers: this one waits for none of them
    return;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  Connection& connection = m_lead.connections.add(fd);
  connection.deadline = connection.quiet_since + m_limits.idle_timeout;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.fd = fd;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) close(connection);
}

void BridgeServer::Loop::read_from(Connection& c) {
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

void BridgeServer::Loop::after_reading(Connection& c) {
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

void BridgeServer::Loop::hand_over(Connection& c) {
  c.close_after = !c.reader.keep_alive() || ++c.answered >= kRequestsPerConnection;
  c.drain = c.reader.drain_after();
  c.request = c.reader.take();
  c.phase = Phase::answering;
  hand_on(c);
}

void BridgeServer::Loop::check_caller(Connection& c) {
  if (!m_check_caller) return read_on(c, CallerStanding::known);
  c.phase = Phase::checking_caller;
  hand_on(c);
}

// A whole request (or a large body's caller to decide on), for the leader
// or another thread of the pool to take in its caller's turn when the
// leader next looks.
void BridgeServer::Loop::hand_on(Connection& c) {
  BridgeTurn turn = turn_of(c);
  c.caller = std::move(turn.caller);
  c.session = std::move(turn.session);
  c.signed_in = turn.signed_in;
  keep_habit(c);
  c.large_turn = c.phase == Phase::answering && turn.answer == AnswerClass::may_be_large;
  m_lead.handed.push_back(m_lead.connections.lend(c));
}

// A connection that has asked before tells its session's habit; one that
// has not takes it from the session.
void BridgeServer::Loop::keep_habit(Connection& c) {
  if (c.last_cost) return learn_habit(c);
  const auto known = m_lead.habits.find(c.session);
  if (c.session.empty() || known == m_lead.habits.end()) return;
  c.last_cost = known->second;
}

void BridgeServer::Loop::learn_habit(const Connection& c) {
  if (c.session.empty() || !c.last_cost) return;
  if (m_lead.habits.size() >= loop::kMostHabits && !m_lead.habits.contains(c.session)) m_lead.habits.clear();
  m_lead.habits[c.session] = *c.last_cost;
}

BridgeTurn BridgeServer::Loop::turn_of(const Connection& c) const {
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
bool BridgeServer::Loop::take_answers(bool before_waiting) {
  std::vector<Lent> answered;
  {
    Shared::Held shared(m_shared);
    take_home_returned(shared);
    answered.swap(shared->answered);
    shared->leader_waiting = before_waiting && answered.empty();
  }
  for (Lent& c : answered) go_on_after_answer(m_lead.connections.take_home(std::move(c)));
  return !answered.empty();
}

// A request answered (or a caller decided on) goes on in the loop.
void BridgeServer::Loop::go_on_after_answer(Connection& c) {
  if (c.phase == Phase::checking_caller && c.standing != CallerStanding::refused) {
    c.phase = Phase::reading;
    return read_on(c, c.standing);
  }
  give_back_room(c);
  const bool made_large = std::exchange(c.large_turn, false);
  const bool weighed = made_large || c.noted > 0 || c.reserved > 0;
  if (!weighed) return answer_made(c);
  const std::string caller = c.caller;
  take_noted(c);
  answer_made(c);  // unread answers closed past the share or the budget; `c` may be gone
  answer_counted(caller, made_large);
}

// The answer's bytes go from the noted to the loop's count in one step, so
// that no worker sees room they still take.
void BridgeServer::Loop::take_noted(Connection& c) {
  Shared::Held shared(m_shared);
  shared->shares.remove(c.caller, UnsentPart::noted, std::exchange(c.noted, 0));
  shared->shares.remove(c.caller, UnsentPart::reserved, std::exchange(c.reserved, 0));
  count_unsent_as(shared, c, c.unsent());
}

// The caller's next answer that may be large may be made, now that this
// one's bytes are counted and room made for them.
void BridgeServer::Loop::answer_counted(const std::string& caller, bool made_large) {
  Shared::Held shared(m_shared);
  if (made_large) shared->shares.end(caller);
  wake_for_startable(shared);
}

// Once a burst of large answers is over (the unsent answers held at least
// the largest answer's size, and now hold nothing), an idle thread gives the
// system back what the heaps keep free of their making (every heap's free
// holes and the main heap's free top): after a burst that was tens of MB
// nobody used. The give-back walks every heap, so it is no work of the loop's.
void BridgeServer::Loop::note_burst(Shared::Held& shared) {
  if (m_lead.unsent >= m_limits.largest_answer) m_lead.in_burst = true;
  if (m_lead.unsent > 0 || !std::exchange(m_lead.in_burst, false)) return;
  shared->trim_due = true;
  wake_latest_idle(shared);
}

void BridgeServer::Loop::arm(Connection& c, std::uint32_t events) {
  if (!watch_once(c, events)) close(c);
}

// A connection a worker has is lent out, out of the leader's reach.
void BridgeServer::Loop::close(Connection& c) {
  learn_habit(c);  // for the session's next connection
  give_back_room(c);
  let_go_of_answer(c);
  if (c.unsent_counted > 0) {
    Shared::Held shared(m_shared);
    count_unsent_as(shared, c, 0);
  }
  m_lead.connections.close(c);
  watch_listener(true);  // a descriptor is free again
}

// The connection's answer is forgotten; a large one goes to an idle thread
// to free (kFreedBeside). While every thread is busy and what waits to be
// freed reaches the unsent budget, the loop frees it itself: memory nobody
// uses never piles up past what the budget already lets answers hold.
void BridgeServer::Loop::let_go_of_answer(Connection& c) {
  std::string answer = std::exchange(c.reply_body, std::string());
  forget_answer(c);
  if (answer.capacity() < loop::kFreedBeside) return;
  Shared::Held shared(m_shared);
  if (shared->to_free_bytes + answer.capacity() > m_limits.unsent_budget && shared->idle.empty()) return;
  shared->to_free_bytes += answer.capacity();
  shared->to_free.push_back(std::move(answer));
  wake_latest_idle(shared);
}

// Makes room by closing a connection: of those that have shown no signed-in
// person (a stranger's, one not yet asked on, a refused sender's), the newest;
// else the one whose reader has left its answer unread longest. False when
// every one is being answered or is a signed-in person's that takes its
// answers: a window's kept connection is never closed for a flood of others.
bool BridgeServer::Loop::make_room() {
  {
    Shared::Held shared(m_shared);  // a thread may be giving one back
    take_home_returned(shared);
  }
  Connection* chosen = nullptr;
  m_lead.connections.each([&](Connection& c) {
    if (makes_room_before(c, chosen)) chosen = &c;
  });
  if (!chosen) return false;
  close(*chosen);
  return true;
}

void BridgeServer::Loop::close_late() {
  const auto now = Clock::now();
  if (now - m_lead.last_sweep < std::chrono::milliseconds(100)) return;
  m_lead.last_sweep = now;
  watch_listener(true);  // descriptors other threads held may be free again
  std::vector<Connection*> late;
  {
    Shared::Held shared(m_shared);  // a thread may be giving one back
    take_home_returned(shared);
  }
  // What a worker has is lent out: every connection seen here is the loop's.
  m_lead.connections.each([&](Connection& c) {
    if (c.deadline < now) late.push_back(&c);
  });
  for (Connection* c : late) {
    if (c->phase == Phase::waiting_for_room)
      answer_busy(*c);
    else
      close(*c);
  }
}

}  // namespace lib
