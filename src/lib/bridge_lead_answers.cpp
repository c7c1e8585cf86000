// What the loop's leader does once a request is read or answered: large
// bodies given room of their budget (or answered busy, and the rest dropped),
// and the rest of answers sent within the budget for unsent bytes. Every
// function here holds the lead (CRM_REQUIRES(m_role)).
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "lib/bridge_loop.hpp"

namespace lib {
namespace {

using loop::Phase;

// What the loop drops of a refused body in one round, after every other
// connection's turn. Reading on the loopback also carries the sender's next
// bytes in, in the reader's own thread: ten refused senders read a MiB each
// a round kept the loop busy for milliseconds before it read anyone else.
constexpr std::size_t kDrainTurn = loop::kReadChunk;
constexpr std::string_view kNoRoom =
    R"({"error":"busy: The desk is taking in other large requests. Try again in a moment.","ok":false})";

}  // namespace

// Lets bodies that wait for room be read, in the order they asked, while
// their budget has room; one body is always let through when none is held.
// A known caller's body waits for those before it; of the bodies that do
// not show their caller, one that fits passes one that does not, so that a
// window's call among many large strangers waits only for the room it needs.
void BridgeServer::Loop::give_room() {
  give_room_of(m_lead.known_room, Queue::in_order);
  give_room_of(m_lead.unproven_room, Queue::fitting_first);
}

void BridgeServer::Loop::give_room_of(RoomPool& pool, Queue queue) {
  for (std::size_t at = 0; at < pool.waiting.size();) {
    Connection* waiting = m_lead.connections.find(pool.waiting[at]);
    if (!waiting || waiting->phase != Phase::waiting_for_room) {
      pool.waiting.erase(pool.waiting.begin() + static_cast<std::ptrdiff_t>(at));  // closed meanwhile
      continue;
    }
    Connection& c = *waiting;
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

void BridgeServer::Loop::give_back_room(Connection& c) {
  if (c.pool) c.pool->used -= c.room;
  c.room = 0;
}

// A large body is read on from a caller known by its first part, with room
// of the bodies' budget; or, from a caller it cannot yet tell, with room of
// a budget of its own, so that such bodies wait among themselves and never
// for a known caller's turn.
void BridgeServer::Loop::read_on(Connection& c, CallerStanding standing) {
  c.pool = standing == CallerStanding::known ? &m_lead.known_room : &m_lead.unproven_room;
  c.reader.caller_known();
  after_reading(c);
}

// Sends the rest of an answer made, or goes on past it.
void BridgeServer::Loop::answer_made(Connection& c) {
  if (c.send_failed) return close(c);
  if (c.unsent() == 0) return answer_sent(c);
  c.phase = Phase::writing;
  c.deadline = Clock::now() + m_limits.idle_timeout;
  count_unsent(c);
  close_unread_answers(c);
  arm(c, EPOLLOUT);
}

// What the connection's answer still holds, as the loop last saw it.
void BridgeServer::Loop::count_unsent(Connection& c) {
  if (c.unsent() == c.unsent_counted) return;  // nothing to tell the workers
  Shared::Held shared(m_shared);
  count_unsent_as(shared, c, c.unsent());
}

// The loop's count of the connection's unsent bytes becomes `bytes`, in its
// caller's share too; bytes given back may leave room for a large answer.
void BridgeServer::Loop::count_unsent_as(Shared::Held& shared, Connection& c, std::size_t bytes) {
  m_lead.unsent = m_lead.unsent - c.unsent_counted + bytes;
  if (bytes > c.unsent_counted) shared->shares.add(c.caller, UnsentPart::unsent, bytes - c.unsent_counted);
  if (bytes < c.unsent_counted) {
    shared->shares.remove(c.caller, UnsentPart::unsent, c.unsent_counted - bytes);
    wake_for_startable(shared);
  }
  c.unsent_counted = bytes;
  note_burst(shared);
}

// Unread answers are closed while the caller of the answer just made
// (`newest`) holds more than its share, or all of them more than the budget,
// until the rest fit: of the caller's own first, and past the budget of the
// caller holding most, so that one caller's unread answers never close
// another's who holds less. Of a caller's, the one whose reader has taken
// nothing for longest goes first; a reader that takes its answer keeps its
// time fresh and is closed last. `newest` is kept, so one answer alone is
// always sent, however large.
void BridgeServer::Loop::close_unread_answers(const Connection& newest) {
  while (Connection* unread = unread_to_close(newest)) {
    {
      Shared::Held shared(m_shared);
      shared->shares.closed_unread(unread->caller);
    }
    close(*unread);
  }
}

BridgeServer::Loop::Connection* BridgeServer::Loop::unread_to_close(const Connection& newest) {
  const std::size_t share_most = lib::share_most(m_limits.unsent_budget, m_limits.unsent_reserve);
  if (m_lead.unsent <= share_most) return nullptr;  // no share can be past its most, nor the whole
  struct Held {
    std::size_t bytes = 0;
    Connection* stalest = nullptr;  // of its unread answers, not `newest`
  };
  std::unordered_map<std::string_view, Held> by_caller;
  m_lead.connections.each([&](Connection& c) {
    if (c.phase != Phase::writing) return;
    Held& held = by_caller[c.caller];
    held.bytes += c.unsent_counted;
    if (&c != &newest && (!held.stalest || c.deadline < held.stalest->deadline)) held.stalest = &c;
  });
  const Held& own = by_caller[newest.caller];
  if (own.bytes > share_most && own.stalest) return own.stalest;
  if (m_lead.unsent <= m_limits.unsent_budget) return nullptr;
  const Held* most = nullptr;
  for (const auto& [caller, held] : by_caller)
    if (held.stalest && (!most || held.bytes > most->bytes)) most = &held;
  return most ? most->stalest : nullptr;
}

// A large body that waited its longest for room is answered busy; the rest
// it sends is read and dropped, so that the sender sees the answer, and the
// connection closed.
void BridgeServer::Loop::answer_busy(Connection& c) {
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

void BridgeServer::Loop::write_to(Connection& c) {
  if (!send_some(c)) return close(c);
  if (c.unsent() == 0) return answer_sent(c);
  c.deadline = Clock::now() + m_limits.idle_timeout;
  count_unsent(c);
  arm(c, EPOLLOUT);
}

void BridgeServer::Loop::answer_sent(Connection& c) {
  let_go_of_answer(c);
  if (c.unsent_counted > 0) {  // it waited for its reader, who took it whole
    Shared::Held shared(m_shared);
    shared->shares.taken_whole(c.caller);
    count_unsent_as(shared, c, 0);
  }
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
void BridgeServer::Loop::drain(Connection& c) {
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

}  // namespace lib
