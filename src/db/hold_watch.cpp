/*
 * Times the holds of the database lock while the watch is on and writes a line for those that
 * reach the threshold. A TimedHold notes the clock, the thread's CPU time and its file waits as it
 * starts; as it ends, the differences go to report_hold. The operation's name and the file waits
 * are kept per thread and need no lock, while the switch and the threshold are atomics that all
 * threads share.
 */
#include "db/hold_watch.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <time.h>

namespace db {
namespace {

thread_local std::string_view t_operation;
// Never set back to zero: a hold takes the difference between its end and its start.
thread_local std::chrono::steady_clock::duration t_file_waits{};

std::atomic<bool> g_watching{false};
std::atomic<std::chrono::steady_clock::rep> g_threshold{0};

std::mutex& line_mutex() {
  static std::mutex mutex;
  return mutex;
}

HoldLine& line_out() {
  static HoldLine out;
  return out;
}

std::string milliseconds(std::chrono::steady_clock::duration time) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.1f", std::chrono::duration<double, std::milli>(time).count());
  return figure;
}

std::string holder() { return std::string(t_operation.empty() ? std::string_view("a background task") : t_operation); }

// The mutex is held while the receiver runs, so reports do not mix; a receiver that called
// watch_lock_holds would wait for itself.
void write_line(const std::string& line) {
  std::lock_guard hold(line_mutex());
  if (line_out())
    line_out()(line);
  else
    std::cerr << line << std::endl;
}

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void report_hold(std::chrono::steady_clock::duration held, std::chrono::nanoseconds cpu,
                 std::chrono::steady_clock::duration waited) {
  if (held.count() < g_threshold.load(std::memory_order_relaxed)) return;
  write_line("[crm] lock held " + milliseconds(held) + " ms, cpu " + milliseconds(cpu) + " ms by " + holder());
  if (waited.count() > 0)
    write_line("[crm] waited " + milliseconds(waited) + " ms for the file in a hold by " + holder());
}

}  // namespace

// The name before is kept and put back at the end, so operations nest.
HoldingOperation::HoldingOperation(std::string_view op) : m_outer(t_operation) { t_operation = op; }
HoldingOperation::~HoldingOperation() { t_operation = m_outer; }

void add_file_wait(std::chrono::steady_clock::duration waited) { t_file_waits += waited; }

TimedHold::TimedHold() {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  m_since = std::chrono::steady_clock::now();
  m_file_waits_before = t_file_waits;
  m_cpu_before = thread_cpu_time();
}

TimedHold::~TimedHold() {
  // Empty when the watch was off at the start: such a hold has no figures to compare with.
  if (!m_since) return;
  report_hold(std::chrono::steady_clock::now() - *m_since, thread_cpu_time() - m_cpu_before,
              t_file_waits - m_file_waits_before);
}

void watch_lock_holds(std::optional<std::chrono::microseconds> threshold, HoldLine out) {
  if (!threshold) return g_watching.store(false, std::memory_order_relaxed);
  {
    std::lock_guard hold(line_mutex());
    line_out() = std::move(out);
  }
  g_threshold.store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*threshold).count(),
                    std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

std::optional<std::chrono::microseconds> hold_threshold(const std::optional<std::string>& text) {
  // strtod alone would also take leading blanks, a sign, `inf` or `nan`.
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>(text->front()))) return std::nullopt;
  char* end = nullptr;
  const double ms = std::strtod(text->c_str(), &end);
  // `50ms` leaves text unread and is refused, as is anything over an hour (3.6e6 ms); `0.5` gives
  // 500 microseconds.
  if (end != text->c_str() + text->size() || !std::isfinite(ms) || ms > 3.6e6) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(ms * 1000)));
}

}  // namespace db
