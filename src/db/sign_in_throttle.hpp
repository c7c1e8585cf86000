// Failed password checks remembered, so that guessing slows to a crawl while
// the person whose name is guessed waits little or not at all. Kept with the
// App (App::parts); every sign-in road and the change of one's own password
// go through it. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/result.hpp"
#include "db/thread_safety.hpp"

namespace db {

// The bridge's name as a caller (db::caller()): every program of this
// computer that posts to it.
inline constexpr std::string_view kBridgeCaller = "bridge";

// Failed checks per name and client, and per client as a whole where a client
// is one party (the window). A few failures cost nothing; after them each
// further failure doubles the wait before the next check, up to half a
// minute. The bridge answers every program of this computer under one name,
// so its callers cannot be told apart: there the count is per name alone, and
// one program's guesses at one name never keep the other names out. A record
// is forgotten a quarter of an hour after its last failure.
class SignInThrottle {
 public:
  // Seconds before a check for `name` from `client` may run; 0 when now.
  std::int64_t wait_for(const std::string& name, std::string_view client);
  void failed(const std::string& name, std::string_view client);
  void succeeded(const std::string& name, std::string_view client);

 private:
  struct Record {
    int failures = 0;
    std::int64_t last = 0;  // the moment of the last failure, in seconds
  };
  std::int64_t wait_of(const std::string& key, int free_failures, std::int64_t now) CRM_REQUIRES(m_mutex);
  void forget_old(std::int64_t now) CRM_REQUIRES(m_mutex);

  Mutex m_mutex;
  std::unordered_map<std::string, Record> m_records CRM_GUARDED_BY(m_mutex);
};

// "busy: {what} Try again in {n} second(s).": the refusal of a check that
// must wait, `what` a sentence that says what failed too often.
AppError must_wait(std::string_view what, std::int64_t seconds);

}  // namespace db
