/*
 * Counts failed checks in one map of records and turns each count into a wait that grows with it.
 * A caller asks wait_for before a check, then reports the outcome through failed or succeeded;
 * nothing here blocks or sleeps. Each of these holds the mutex for its whole run, as the private
 * helpers require.
 */
#include "db/sign_in_throttle.hpp"

#include <algorithm>
#include <vector>

#include "db/clock.hpp"

namespace db {
namespace {

constexpr int kFreeFailuresPerName = 4;
constexpr int kFreeFailuresPerClient = 16;
constexpr std::int64_t kLongestWaitSeconds = 30;
constexpr std::int64_t kForgetAfterSeconds = 15 * 60;
constexpr std::size_t kMostRecords = 10000;

// The line break keeps the two kinds of record apart in the shared map: "window\nanna" counts one
// name, "window" the whole client.
std::string name_key(const std::string& name, std::string_view client) { return std::string(client) + '\n' + name; }

// The records a failure adds to: the name's, and the client's as a whole
// where the client is one party.
std::vector<std::string> keys_of(const std::string& name, std::string_view client) {
  if (client == kBridgeCaller) return {name_key(name, client)};
  return {name_key(name, client), std::string(client)};
}

}  // namespace

std::int64_t SignInThrottle::wait_for(const std::string& name, std::string_view client) {
  MutexLock hold(m_mutex);
  const std::int64_t now = now_seconds();
  std::int64_t wait = wait_of(name_key(name, client), kFreeFailuresPerName, now);
  // Both limits apply, so the longer of the two waits counts.
  if (client != kBridgeCaller) wait = std::max(wait, wait_of(std::string(client), kFreeFailuresPerClient, now));
  return wait;
}

void SignInThrottle::failed(const std::string& name, std::string_view client) {
  MutexLock hold(m_mutex);
  const std::int64_t now = now_seconds();
  // The clean-up walks the whole map, so it runs only once kMostRecords is reached.
  if (m_records.size() >= kMostRecords) forget_old(now);
  for (const std::string& key : keys_of(name, client)) {
    Record& record = m_records[key];
    ++record.failures;
    record.last = now;
  }
}

void SignInThrottle::succeeded(const std::string& name, std::string_view client) {
  MutexLock hold(m_mutex);
  // A success clears the client's overall count too, but leaves its records for other names.
  for (const std::string& key : keys_of(name, client)) m_records.erase(key);
}

std::int64_t SignInThrottle::wait_of(const std::string& key, int free_failures, std::int64_t now) {
  const auto it = m_records.find(key);
  if (it == m_records.end()) return 0;
  const Record& record = it->second;
  // failed() adds to the count it finds whatever its age, so asking wait_for first is what lets an
  // old count start again from zero.
  if (now - record.last > kForgetAfterSeconds) {
    m_records.erase(it);
    return 0;
  }
  if (record.failures <= free_failures) return 0;
  // With 4 free failures the fifth gives 1 << 0, a wait of 1 second, the sixth 2 and the ninth 16;
  // the tenth gives 32, cut to 30. Stopping at 5 doublings keeps the shift in range however high
  // the count climbs.
  const int doublings = std::min(record.failures - free_failures - 1, 5);
  const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << doublings, kLongestWaitSeconds);
  // Time since the last failure is taken off: a wait of 16 seconds has 6 left after 10.
  return std::max<std::int64_t>(record.last + wait - now, 0);
}

// Names sprayed by the thousand must not fill memory: the records already
// forgotten go first, then those of a single failure.
void SignInThrottle::forget_old(std::int64_t now) {
  std::erase_if(m_records, [now](const auto& entry) { return now - entry.second.last > kForgetAfterSeconds; });
  // A single failure lies under both free counts, so dropping it shortens no wait in force.
  if (m_records.size() >= kMostRecords)
    std::erase_if(m_records, [](const auto& entry) { return entry.second.failures <= 1; });
}

AppError must_wait(std::string_view what, std::int64_t seconds) {
  return app_error(ErrorCode::busy, std::string(what) + " Try again in " + std::to_string(seconds) +
                                        (seconds == 1 ? " second." : " seconds."));
}

}  // namespace db
