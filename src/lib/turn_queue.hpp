// Requests waiting for a worker, taken by their callers in turn. A caller who
// sends many requests at once (an account with hundreds of connections, each
// asking for a large list) would otherwise fill every worker and stand before
// everyone else in one line: another window's quick call waited seconds behind
// the lists. Here each caller has a line of its own; the next request started
// is the first of the caller whose turn it is, and a caller never has more
// than `per_caller` requests started at once, so the others find a worker and
// the database lock with only a few of that caller's requests before them.
// Within one caller, its sessions share its turns (SessionTurns).
//
// Not thread-safe: its owner holds its own mutex around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/session_turns.hpp"

namespace lib {

template <class Item>
class TurnQueue {
 public:
  // `per_caller` of at least one.
  explicit TurnQueue(std::size_t per_caller) : m_per_caller(per_caller < 1 ? 1 : per_caller) {}

  // `item` of `caller`, sent in `session`, waits for its turn; `cost` is what
  // its connection's last request took, none for a connection's first;
  // `large` when its answer may be large.
  void push(const std::string& caller, const std::string& session, Item item, std::optional<TurnCost> cost,
            bool large = false) {
    Line& line = m_lines[caller];
    if (line.sessions.waiting() == 0) m_turns.push_back(caller);
    line.sessions.push(session, std::move(item), cost, large);
    ++m_waiting;
  }

  // The next item to start, counted as started for its caller until
  // finished(); none when nothing waits or every caller who waits has
  // `per_caller` started. A caller whose item is taken goes to the end of the
  // turns; within it, the session whose turn it is gives the item. Of a
  // caller for whom `large_allowed(caller)` is false, items whose answers may
  // be large wait and the rest go on.
  template <class LargeAllowed>
  std::optional<TakenTurn<Item>> take(const LargeAllowed& large_allowed) {
    for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
      Line& line = m_lines.at(*turn);
      if (line.started >= m_per_caller) continue;
      auto taken = line.sessions.take(large_allowed(*turn));
      if (!taken) continue;
      ++line.started;
      --m_waiting;
      std::string caller = std::move(*turn);
      m_turns.erase(turn);
      if (line.sessions.waiting() > 0) m_turns.push_back(std::move(caller));
      return taken;
    }
    return std::nullopt;
  }
  // The same with every caller's large items allowed, or none.
  std::optional<TakenTurn<Item>> take(bool large_allowed = true) {
    return take([large_allowed](const std::string&) { return large_allowed; });
  }

  // An item of `caller` and `session` that take() gave is done: the caller
  // may start another. `charged` as take() said, `spent` what it cost.
  void finished(const std::string& caller, const std::string& session, TurnCost charged, TurnCost spent) {
    const auto it = m_lines.find(caller);
    if (it == m_lines.end() || it->second.started == 0) return;
    it->second.sessions.finished(session, charged, spent);
    if (--it->second.started == 0 && it->second.sessions.waiting() == 0) m_lines.erase(it);
  }

  // Items pushed and not yet taken, whether their caller may start them now or not.
  std::size_t waiting() const { return m_waiting; }

  // How many items take(large_allowed) would give one after another now.
  template <class LargeAllowed>
  std::size_t startable(const LargeAllowed& large_allowed) const {
    std::size_t count = 0;
    for (const std::string& caller : m_turns) {
      const Line& line = m_lines.at(caller);
      if (line.started < m_per_caller)
        count += std::min(line.sessions.startable(large_allowed(caller)), m_per_caller - line.started);
    }
    return count;
  }
  std::size_t startable(bool large_allowed = true) const {
    return startable([large_allowed](const std::string&) { return large_allowed; });
  }

 private:
  struct Line {
    SessionTurns<Item> sessions;
    std::size_t started = 0;
  };

  const std::size_t m_per_caller;
  std::unordered_map<std::string, Line> m_lines;  // callers with items waiting or started
  std::deque<std::string> m_turns;                // callers with items waiting, whose turn comes first first
  std::size_t m_waiting = 0;
};

}  // namespace lib
