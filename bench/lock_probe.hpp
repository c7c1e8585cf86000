// What the engine's sync benchmarks share: a thread that takes the database
// lock every millisecond and keeps how long each take waited, so a benchmark
// can show how long its work held the lock, and the stop-on-failure helpers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline void must(const db::Result<void>& result) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    std::exit(1);
  }
}

template <class T>
T must(db::Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

// Takes the database lock every millisecond until told to stop; the waits.
class LockProbe {
 public:
  explicit LockProbe(db::App& app) : m_thread([this, &app] { probe(app); }) {}
  std::vector<double> stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_waits;
  }
  // Stops and gives the longest wait (0 without any).
  double longest() {
    const std::vector<double> waits = stop();
    return waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  }

 private:
  void probe(db::App& app) {
    while (!m_stop) {
      const auto asked = Clock::now();
      { auto conn = app.db.lock(); }
      m_waits.push_back(ms_since(asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> m_stop{false};
  std::vector<double> m_waits;
  std::thread m_thread;
};

// The waits' median, 99th percentile and longest, and how many exceeded `limit_ms`.
inline void print_waits(const char* what, std::vector<double> waits, double limit_ms = 100) {
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  const auto at = [&](std::size_t permille) {
    return waits[std::min(waits.size() - 1, waits.size() * permille / 1000)];
  };
  std::printf("%s: median %.3f ms, p99 %.3f ms, longest %.3f ms, over %.0f ms: %zu (%zu probes)\n", what, at(500),
              at(990), waits.back(), limit_ms,
              static_cast<std::size_t>(
                  std::count_if(waits.begin(), waits.end(), [limit_ms](double w) { return w > limit_ms; })),
              waits.size());
}

}  // namespace bench
