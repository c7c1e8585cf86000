// The budget of answers made and not yet taken by their readers, held as
// shares by caller (the account behind a request, as BridgeTurn names it).
//
// One engine-wide count let one agent's unread answers stand before everyone:
// while they filled the budget, answers that may be large were made one at a
// time for all callers together, and another person's `settings.get` waited
// seconds behind the agent's lists. Here a caller's answers wait only behind
// that caller's own while it holds less than its part of the budget, and room
// for such an answer is made by closing unread answers of whoever holds most.
// With room in both its share and the whole budget, a caller may make more at
// once. No caller's share passes the budget less the reserve, so another
// caller's answer finds room beside it.
//
// A caller whose unread answers were closed to make room is heavy until one of
// its answers is taken whole: heavy callers take turns for one answer in the
// making between them, whatever they hold. Without that mark a caller whose
// answers had all been closed held nothing and started again at once, one
// list for each of 40 agents: while 38 were made together every window waited
// for the database lock and for the machine behind them (0.5 s and more).
//
// Not thread-safe: its owner holds its own mutex around every call.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace lib {

// Where bytes of an answer stand on their way out.
enum class UnsentPart {
  reserved,  // held for an answer being made: the largest an answer may be
  noted,     // an answer made, not yet counted by the loop
  unsent,    // counted by the loop, not yet taken by the reader
};

// The most one caller's answers may hold of `budget` with `reserve` kept
// back: past it the loop closes that caller's own unread answers first.
inline std::size_t share_most(std::size_t budget, std::size_t reserve) {
  return reserve < budget ? budget - reserve : 0;
}

class UnsentShares {
 public:
  // `budget` over all callers; `reserve` of it no caller may hold alone;
  // `largest` the bytes held for an answer while it is made.
  UnsentShares(std::size_t budget, std::size_t reserve, std::size_t largest)
      : m_share_most(share_most(budget, reserve)), m_budget(budget), m_largest(largest) {}

  // Whether an answer of `caller` that may be large may start now: while its
  // share and the whole budget leave room for the largest answer; else once
  // none of the caller's own is being made, if it holds less than its part
  // of the budget (the budget over the callers holding any), or if no other
  // such answer is being made. So a person who holds little is never kept
  // waiting by others, and those who hold much make one at a time between
  // them, not one each at once, which had dozens of lists wait for the
  // database together, and everyone's reads behind them.
  bool may_start(const std::string& caller) const {
    const auto it = m_shares.find(caller);
    if (m_heavy.contains(caller)) return m_heavy_making == 0 && (it == m_shares.end() || it->second.making == 0);
    if (it == m_shares.end()) return true;
    const Share& s = it->second;
    if (s.held() + m_largest <= m_share_most && m_total.held() + m_largest <= m_budget) return true;
    if (s.making > 0) return false;
    return s.held() < m_budget / m_shares.size() || m_total.making == 0;
  }

  // An answer of `caller` that may be large starts: the largest answer's
  // bytes are reserved for it.
  void start(const std::string& caller) {
    Share& s = m_shares[caller];
    ++s.making;
    ++m_total.making;
    if (m_heavy.contains(caller)) {
      ++s.heavy_making;
      ++m_heavy_making;
    }
    add(s, UnsentPart::reserved, m_largest);
  }
  // The answer started so is counted by the loop, or went out whole.
  void end(const std::string& caller) {
    const auto it = m_shares.find(caller);
    if (it == m_shares.end() || it->second.making == 0) return;
    Share& s = it->second;
    --s.making;
    --m_total.making;
    // Those started heavy end first: a heavy caller makes one at a time.
    if (s.heavy_making > 0) {
      --s.heavy_making;
      --m_heavy_making;
    }
    forget_if_empty(it);
  }

  // An unread answer of `caller` was closed to make room: it is heavy.
  void closed_unread(const std::string& caller) {
    if (m_heavy.size() >= kMostHeavy && !m_heavy.contains(caller)) m_heavy.clear();
    m_heavy.insert(caller);
  }
  // An answer of `caller` was taken whole by its reader: it is heavy no more.
  void taken_whole(const std::string& caller) { m_heavy.erase(caller); }

  void add(const std::string& caller, UnsentPart part, std::size_t bytes) {
    if (bytes > 0) add(m_shares[caller], part, bytes);
  }
  void remove(const std::string& caller, UnsentPart part, std::size_t bytes) {
    const auto it = m_shares.find(caller);
    if (bytes == 0 || it == m_shares.end()) return;
    take(it->second.part(part), bytes);
    take(m_total.part(part), bytes);
    forget_if_empty(it);
  }

  // Over all callers: bytes in `part`.
  std::size_t total(UnsentPart part) const { return m_total.part(part); }
  // Callers with anything held or being made.
  std::size_t callers() const { return m_shares.size(); }

 private:
  struct Share {
    std::array<std::size_t, 3> bytes{};  // by UnsentPart
    std::size_t making = 0;
    std::size_t heavy_making = 0;  // of those, started while the caller was heavy

    std::size_t held() const { return bytes[0] + bytes[1] + bytes[2]; }
    std::size_t& part(UnsentPart p) { return bytes[static_cast<std::size_t>(p)]; }
    std::size_t part(UnsentPart p) const { return bytes[static_cast<std::size_t>(p)]; }
  };
  using Entry = std::unordered_map<std::string, Share>::iterator;

  void add(Share& s, UnsentPart part, std::size_t bytes) {
    s.part(part) += bytes;
    m_total.part(part) += bytes;
  }
  // Never below nothing: a count that would is a fault kept from growing.
  static void take(std::size_t& from, std::size_t bytes) { from -= bytes < from ? bytes : from; }
  void forget_if_empty(Entry it) {
    if (it->second.held() == 0 && it->second.making == 0) m_shares.erase(it);
  }

  // Heavy callers kept at once, far more than are signed in: past it the
  // marks are forgotten and made again by the next closes.
  static constexpr std::size_t kMostHeavy = 4096;

  const std::size_t m_share_most;
  const std::size_t m_budget;
  const std::size_t m_largest;
  std::unordered_map<std::string, Share> m_shares;  // callers with anything held or being made
  Share m_total;
  std::unordered_set<std::string> m_heavy;  // callers whose unread answers were closed, until one is taken whole
  std::size_t m_heavy_making = 0;           // answers being made that heavy callers started
};

}  // namespace lib
