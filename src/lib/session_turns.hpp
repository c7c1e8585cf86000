// One caller's waiting requests, by the session that sent each. A person
// signed in many times is one caller, and its share of the workers is shared
// by its sessions: in the order the requests came, one window's quick poll
// waited behind every large list its other sessions had asked for (39 of
// them: over a second). Here the sessions take turns by the worker time they
// have used: the next request started is that of the session whose time used
// so far, with this request's cost added, is least. A window that asks for
// little therefore waits for about one answer in the making, not for the
// queue of them, while a session that asks for a great deal still gets its
// turns as the time used by the others grows past its own.
//
// A request's cost is known beforehand only as what its connection's last
// request took (or, on a new connection, its session's last); one of a
// session never seen is taken to cost as much as the dearest the caller has
// lately asked for, so that a burst of new sessions never goes before the
// windows already known to ask little. A
// session with nothing waiting or running that comes back starts level with
// the time already given out, so idling earns it no credit, and one that ran
// dear keeps its debt until the others have caught up with it.
//
// While its owner lets no answer that may be large start (the unsent
// answers' budget is spent), only the items known to answer small are taken.
//
// Not thread-safe: its owner holds its own mutex around every call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace lib {

using TurnCost = std::chrono::nanoseconds;

// An item taken to start, and the cost it was charged at the start: its
// owner gives that back with what it really cost when it ends.
template <class Item>
struct TakenTurn {
  Item item;
  TurnCost charged{0};
};

template <class Item>
class SessionTurns {
 public:
  // `item` of `session` waits; `cost` is what its connection's last request
  // took, none for a connection's first; `large` when its answer may be large.
  void push(const std::string& session, Item item, std::optional<TurnCost> cost, bool large) {
    Session& s = m_sessions[session];
    if (idle(s)) s.used = std::max(s.used, m_given);
    s.waiting.push_back({std::move(item), cost, m_arrivals++, large});
    ++m_waiting;
    if (large) ++m_large_waiting;
  }

  // The next item to start, of the session whose turn it is; none when
  // nothing waits. Without `large_allowed`, items that may answer large wait
  // and a session's small ones go on past them (each is another connection's).
  std::optional<TakenTurn<Item>> take(bool large_allowed) {
    forget_settled();
    const TurnCost unknown = unknown_cost();
    Session* next = nullptr;
    Queued next_item;
    for (auto& [name, s] : m_sessions) {
      const Queued item = first_startable(s, large_allowed);
      if (item != s.waiting.end() && (!next || comes_before(s, *item, *next, *next_item, unknown))) {
        next = &s;
        next_item = item;
      }
    }
    if (!next) return std::nullopt;
    return start(*next, next_item, unknown);
  }

  // An item of `session` that take() gave is done: `charged` as take() said,
  // `spent` what it really cost.
  void finished(const std::string& session, TurnCost charged, TurnCost spent) {
    m_dearest = std::max(m_dearest, spent);
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end() || it->second.started == 0) return;
    Session& s = it->second;
    --s.started;
    s.used += spent - charged;
  }

  std::size_t waiting() const { return m_waiting; }
  // Of those, the ones that may start now.
  std::size_t startable(bool large_allowed) const { return large_allowed ? m_waiting : m_waiting - m_large_waiting; }

 private:
  struct Waiting {
    Item item;
    std::optional<TurnCost> cost;
    std::uint64_t arrival = 0;
    bool large = false;
  };
  using Queued = typename std::deque<Waiting>::iterator;
  struct Session {
    std::deque<Waiting> waiting;
    std::size_t started = 0;
    TurnCost used{0};  // worker time charged to it, on the caller's own clock
  };

  static bool idle(const Session& s) { return s.waiting.empty() && s.started == 0; }

  // The session's first item, or, when large ones must wait, its first
  // small one; its end when none may start.
  static Queued first_startable(Session& s, bool large_allowed) {
    if (large_allowed) return s.waiting.begin();
    return std::ranges::find_if(s.waiting, [](const Waiting& w) { return !w.large; });
  }

  // Idle sessions the others have caught up with: coming back, they would
  // start level with the time given out anyway.
  void forget_settled() {
    std::erase_if(m_sessions, [this](const auto& entry) { return idle(entry.second) && entry.second.used <= m_given; });
  }

  // What a request whose cost nobody knows is taken to cost: the dearest
  // finished or known among those waiting, so that it never goes first only
  // for being new.
  TurnCost unknown_cost() const {
    TurnCost dearest = m_dearest;
    for (const auto& [name, s] : m_sessions)
      if (!s.waiting.empty() && s.waiting.front().cost) dearest = std::max(dearest, *s.waiting.front().cost);
    return dearest;
  }

  // Never nothing, so that sessions take turns even before any cost is known.
  static TurnCost estimate(const Waiting& w, TurnCost unknown) {
    return std::max(w.cost.value_or(unknown), TurnCost(1));
  }

  // By the time used with the next request's cost added; at a tie a known
  // cost before an unknown one, and then the one that came first.
  static bool comes_before(const Session& a, const Waiting& x, const Session& b, const Waiting& y, TurnCost unknown) {
    const TurnCost after_a = a.used + estimate(x, unknown);
    const TurnCost after_b = b.used + estimate(y, unknown);
    if (after_a != after_b) return after_a < after_b;
    if (x.cost.has_value() != y.cost.has_value()) return x.cost.has_value();
    return x.arrival < y.arrival;
  }

  TakenTurn<Item> start(Session& s, Queued item, TurnCost unknown) {
    Waiting next = std::move(*item);
    s.waiting.erase(item);
    --m_waiting;
    if (next.large) --m_large_waiting;
    ++s.started;
    m_given = std::max(m_given, s.used);
    const TurnCost charged = estimate(next, unknown);
    s.used += charged;
    return {std::move(next.item), charged};
  }

  std::unordered_map<std::string, Session> m_sessions;  // with items waiting or started, or a debt
  TurnCost m_given{0};                                  // the time used that the latest started session had reached
  TurnCost m_dearest{0};                                // the dearest request finished
  std::uint64_t m_arrivals = 0;
  std::size_t m_waiting = 0;
  std::size_t m_large_waiting = 0;
};

}  // namespace lib
