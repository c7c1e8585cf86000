// The bridge loop's state by owner, each owner in the type:
//
// - Leader: what the loop's leader alone touches. Whichever thread of the
//   pool leads has it, and hands it on with the lead; a thread takes the lead
//   only as the shared state hands it out (a LeadGrant, with Shared's `led`
//   set), and holds LeadRole while it leads, so that Clang's thread-safety
//   check refuses a function that touches the leader's state without saying
//   it runs as the leader.
// - Shared: what the leader, the threads answering and the watchman share,
//   reached only through Held, that is with its mutex held.
// - A connection a worker answers is a Lent (bridge_connection.hpp): out of
//   the leader's Connections until it is given back through Shared.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/thread_safety.hpp"
#include "lib/bridge_connection.hpp"
#include "lib/bridge_server.hpp"
#include "lib/turn_queue.hpp"
#include "lib/unsent_shares.hpp"

namespace lib::loop {

// What the loop reads in one go from a connection, into the leader's chunk.
constexpr std::size_t kReadChunk = 64 * 1024;
// How long the loop waits for a leader that answers a request it read before
// an idle thread takes the loop over: a request that arrives meanwhile on
// another connection waits about that long at most.
constexpr auto kRescueAfter = std::chrono::milliseconds(2);

// A thread of the pool waiting for work, woken by name.
struct IdleWorker {
  std::condition_variable wake;
};

// Leading the loop, as the check sees it: held by the thread that leads from
// when the shared state gave it the lead until it gives the lead up.
class CRM_CAPABILITY("role") LeadRole {
 public:
  void take() CRM_ACQUIRE() {}
  void leave() CRM_RELEASE() {}
};

// The lead as the shared state hands it to one thread, which keeps it while
// it leads: only Shared makes one (Shared::Held's take_lead and the like).
class LeadGrant {
 public:
  LeadGrant(LeadGrant&&) = default;
  LeadGrant& operator=(LeadGrant&&) = default;

 private:
  friend class Shared;
  LeadGrant() = default;
};

// Holds the role for a scope, from a grant of the lead. The check cannot
// follow a holder handed out by value, so the grant is what the shared state
// hands out, and the holder is made from it where the thread leads.
class CRM_SCOPED_CAPABILITY Leading {
 public:
  Leading(LeadRole& role, const LeadGrant&) CRM_ACQUIRE(role) : m_role(role) { m_role.take(); }
  ~Leading() CRM_RELEASE() { m_role.leave(); }
  Leading(const Leading&) = delete;
  Leading& operator=(const Leading&) = delete;

 private:
  LeadRole& m_role;
};

// An answer the loop lets go of that holds at least this much is freed by an
// idle thread of the pool, never by the loop's leader: a block this large is
// mapped for itself (malloc_settings.cpp), and giving it back waits for the
// process's address space while other threads fault pages of their own lists
// in. Freed by the leader, 150 closed unread answers of 6 MB held the loop
// 1.5 s in all, up to 28 ms each, and every window's call waited for it.
constexpr std::size_t kFreedBeside = 1u << 20;

// Sessions whose habits (what their requests last cost) are kept, far more
// than are signed in at once; past it the habits are forgotten and learnt
// again.
constexpr std::size_t kMostHabits = 4096;

struct Leader {
  explicit Leader(const BridgeLimits& limits)
      : known_room(limits.bodies_budget), unproven_room(limits.unproven_bodies_budget) {}

  Connections connections;
  std::vector<epoll_event> events = std::vector<epoll_event>(256);
  std::size_t event_count = 0;  // of the round's events in `events`
  std::size_t next_event = 0;   // the next of them to see to
  bool round_open = false;      // the round's own work after its events is still to do
  std::vector<Lent> handed;     // whole requests read since the leader last looked
  std::size_t unsent = 0;       // of answers the loop is sending, all callers'
  RoomPool known_room;
  RoomPool unproven_room;
  std::vector<int> drain_ready;  // refused senders with bytes to drop this round
  bool in_burst = false;         // the unsent answers held the largest answer's size since they last held none
  // What each session's requests last cost, for a connection of its that has
  // asked nothing yet: a window's poll on a new connection (the loop closes
  // one after kRequestsPerConnection) is known for the quick call it is.
  std::unordered_map<std::string, TurnCost> habits;
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  Clock::time_point last_sweep = Clock::now();
  bool listener_watched = true;
};

class Shared {
 public:
  struct State {
    explicit State(const BridgeLimits& limits)
        : ready(limits.per_caller), shares(limits.unsent_budget, limits.unsent_reserve, limits.largest_answer) {}

    TurnQueue<Lent> ready;          // whole requests for a worker, by caller
    std::vector<Lent> answered;     // answers made, for the loop to go on past
    std::vector<Lent> returned;     // answered whole and waiting for their next request, for the loop to take home
    std::vector<IdleWorker*> idle;  // waiting for a request, the latest last
    bool led = true;                // a thread leads the loop, or was woken to; serve()'s thread first
    bool first_lead_kept = true;    // the lead the loop is made with, until serve()'s thread takes it
    bool leader_waiting = false;    // the leader waits for events: an answer given back wakes it
    Clock::time_point unled_since;  // when the leader took a request of its own and left the loop waiting
    bool rescue_armed = false;      // the watchman's timer is set
    bool workers_stopping = false;
    // Answers that may be large, from their start until they are sent or
    // counted, and the unsent bytes the loop counts, by caller.
    UnsentShares shares;
    bool trim_due = false;  // a burst of large answers is over: an idle thread gives memory back
    // Large answers the loop let go of, for an idle thread to free, and their bytes.
    std::vector<std::string> to_free;
    std::size_t to_free_bytes = 0;
  };

  // The shared state with its mutex held, from its making to its end.
  class CRM_SCOPED_CAPABILITY Held {
   public:
    explicit Held(Shared& shared) CRM_ACQUIRE(shared.m_mutex) : m_mutex(shared.m_mutex), m_state(shared.m_state) {
      m_mutex.lock();
      m_lock = std::unique_lock<std::mutex>(m_mutex.native(), std::adopt_lock);
    }
    ~Held() CRM_RELEASE() {
      m_lock.release();
      m_mutex.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    State* operator->() { return &m_state; }

    // The only ways to the lead. When nobody leads and the pool goes on:
    // the loop is led from now, by the caller.
    std::optional<LeadGrant> take_lead() {
      if (m_state.led || m_state.workers_stopping) return std::nullopt;
      m_state.led = true;
      return LeadGrant();
    }
    // The lead the loop is made with, for serve()'s thread: once.
    std::optional<LeadGrant> take_first_lead() {
      if (!std::exchange(m_state.first_lead_kept, false)) return std::nullopt;
      return LeadGrant();
    }
    // Once the pool has stopped, for the loop's end: the caller has seen
    // every other thread of it end.
    std::optional<LeadGrant> take_lead_of_stopped_pool() {
      if (!m_state.workers_stopping) return std::nullopt;
      return LeadGrant();
    }

    // For a condition's wait, which lets the mutex go meanwhile and holds it
    // again before it returns.
    std::unique_lock<std::mutex>& lock() { return m_lock; }

   private:
    db::Mutex& m_mutex;
    std::unique_lock<std::mutex> m_lock;
    State& m_state;
  };

  explicit Shared(const BridgeLimits& limits) : m_state(limits) {}

 private:
  // Waited on through a condition_variable (cheaper than
  // condition_variable_any, and the pool waits on it for every request).
  db::Mutex m_mutex;
  State m_state CRM_GUARDED_BY(m_mutex);
};

}  // namespace lib::loop
