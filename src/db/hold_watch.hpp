// Who keeps the database lock too long. Every open window waits for that lock
// in whatever it asks but its poll, so a hold of more than about 50 ms
// freezes the others. Started with CORVANTIS_CRM_LOCK_REPORT_MS=N, the program
// writes every hold of N ms or longer to stderr with the operation that held
// it, for the benches to walk the desk's operations with. Off, a hold costs
// one relaxed load more.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace db {

// The operation this thread runs, named in the reports of its holds while
// this lives; holds outside any are a "background task". `op` must outlive it.
class HoldingOperation {
 public:
  explicit HoldingOperation(std::string_view op);
  ~HoldingOperation();
  HoldingOperation(const HoldingOperation&) = delete;
  HoldingOperation& operator=(const HoldingOperation&) = delete;

 private:
  std::string_view m_outer;
};

// One hold of the database lock, from when this is made (right after the lock
// is taken) until it ends (right before the lock is let go): declared after
// the lock, it ends first.
class TimedHold {
 public:
  TimedHold();
  ~TimedHold();
  TimedHold(const TimedHold&) = delete;
  TimedHold& operator=(const TimedHold&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> m_since;
  std::chrono::steady_clock::duration m_file_waits_before{};
  std::chrono::nanoseconds m_cpu_before{};
};

// Time this thread spent waiting for another connection's lock on the
// workspace file (the busy handler's). A reported hold that waited so says it
// on a line of its own, "[crm] waited 61.0 ms for the file in a hold by
// leads.import": a hold made long by a checkpoint beside the lock, not by its
// own work.
void add_file_wait(std::chrono::steady_clock::duration waited);

// Where a run of work under one hold of the lock ends: once it has worked its
// time. Asked after each piece (a lead, a batch of rows, a pulled record), so
// a run holds at least one; a piece that would likely end past the time
// (taking as long as the one before it) waits for the next hold.
class HoldTime {
 public:
  explicit HoldTime(std::chrono::steady_clock::time_point until) : HoldTime(until, until) {}
  explicit HoldTime(std::chrono::steady_clock::duration time) : HoldTime(std::chrono::steady_clock::now() + time) {}
  // A run that may go on past `until` while nobody waits for the lock, up to
  // `longest` in any case (see the overload of room_for_another below).
  HoldTime(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point longest)
      : m_piece_started(std::chrono::steady_clock::now()), m_until(until), m_longest(longest) {}

  // Whether another piece fits after the one just done.
  bool room_for_another() {
    return room_for_another([] { return true; });
  }

  // The same for a run that goes on past its time while `others_waiting()`
  // answers false: each piece it does then ends it at once for a window that
  // asks meanwhile, and every slice it spares saves writing again the pages it
  // shares with the next. Asked only once the time is up.
  template <class OthersWaiting>
  bool room_for_another(const OthersWaiting& others_waiting) {
    const auto now = std::chrono::steady_clock::now();
    const auto likely_end = now + (now - m_piece_started);
    m_piece_started = now;
    if (likely_end < m_until) return true;
    return likely_end < m_longest && !others_waiting();
  }

 private:
  std::chrono::steady_clock::time_point m_piece_started;
  const std::chrono::steady_clock::time_point m_until;
  const std::chrono::steady_clock::time_point m_longest;
};

// Where the reports go: one line each, "[crm] lock held 73.4 ms, cpu 2.1 ms by
// leads.list": the hold's wall time and the holding thread's own CPU time in
// it. A hold far longer than its CPU time waited (for the disk, or for a core
// on a busy machine) rather than worked.
using HoldLine = std::function<void(const std::string& line)>;

// Reports every timed hold of `threshold` or longer to `out` (stderr when
// empty); none stops the reports. One watch per process: the last call wins.
void watch_lock_holds(std::optional<std::chrono::microseconds> threshold, HoldLine out = {});

// The threshold CORVANTIS_CRM_LOCK_REPORT_MS asks for: a whole or decimal
// number of milliseconds, 0 or more; none for no text or anything else.
std::optional<std::chrono::microseconds> hold_threshold(const std::optional<std::string>& text);

}  // namespace db
