// Requests waiting for a worker, taken by their callers in turn. A caller who
// sends many requests at once (an account with hundreds of connections, each
// asking for a large list) would otherwise fill every worker and stand before
// everyone else in one line: another window's quick call waited seconds behind
// the lists. Here each caller has a line of its own; the next request started
// is the first of the caller whose turn it is, and a caller never has more
// than `per_caller` requests started at once, so the others find a worker and
// the database lock with only a few of that caller's requests before them.
// Within one caller, requests start in the order they came.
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

namespace lib {

template <class Item>
class TurnQueue {
 public:
  // `per_caller` of at least one.
  explicit TurnQueue(std::size_t per_caller) : m_per_caller(per_caller < 1 ? 1 : per_caller) {}

  // `item` of `caller` waits for its turn.
  void push(const std::string& caller, Item item) {
    Line& line = m_lines[caller];
    if (line.waiting.empty()) m_turns.push_back(caller);
    line.waiting.push_back(std::move(item));
    ++m_waiting;
  }

  // The next item to start, counted as started for its caller until
  // finished(); none when nothing waits or every caller who waits has
  // `per_caller` started. A caller whose item is taken goes to the end of the
  // turns.
  std::optional<Item> take() {
    for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
      Line& line = m_lines.at(*turn);
      if (line.started >= m_per_caller) continue;
      Item item = std::move(line.waiting.front());
      line.waiting.pop_front();
      ++line.started;
      --m_waiting;
      std::string caller = std::move(*turn);
      m_turns.erase(turn);
      if (!line.waiting.empty()) m_turns.push_back(std::move(caller));
      return item;
    }
    return std::nullopt;
  }

  // An item of `caller` that take() gave is done: the caller may start another.
  void finished(const std::string& caller) {
    const auto it = m_lines.find(caller);
    if (it == m_lines.end() || it->second.started == 0) return;
    if (--it->second.started == 0 && it->second.waiting.empty()) m_lines.erase(it);
  }

  // Items pushed and not yet taken, whether their caller may start them now or not.
  std::size_t waiting() const { return m_waiting; }

  // How many items take() would give one after another now.
  std::size_t startable() const {
    std::size_t count = 0;
    for (const std::string& caller : m_turns) {
      const Line& line = m_lines.at(caller);
      if (line.started < m_per_caller) count += std::min(line.waiting.size(), m_per_caller - line.started);
    }
    return count;
  }

 private:
  struct Line {
    std::deque<Item> waiting;
    std::size_t started = 0;
  };

  const std::size_t m_per_caller;
  std::unordered_map<std::string, Line> m_lines;  // callers with items waiting or started
  std::deque<std::string> m_turns;                // callers with items waiting, whose turn comes first first
  std::size_t m_waiting = 0;
};

}  // namespace lib
