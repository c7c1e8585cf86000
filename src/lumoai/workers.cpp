// The background workers that wait on the centre's AI service for the
// assistant (a call's review, a coach text). They are detached threads that
// own their job; this file keeps the one rule they share: one worker per key,
// and never more than a few at once, so that a burst of finished calls cannot
// fill the process with threads all waiting on a slow centre.
#include <iostream>
#include <set>

#include "db/guarded.hpp"
#include "db/thread.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

db::Guarded<std::set<std::string>>& running_jobs() {
  static db::Guarded<std::set<std::string>> keys;
  return keys;
}

void release(const std::string& key) {
  auto keys = running_jobs().lock();
  if (!keys.poisoned()) keys->erase(key);
}

}  // namespace

WorkerStart start_ai_worker(const std::string& key, std::function<void()> body) {
  {
    auto keys = running_jobs().lock();
    if (keys.poisoned()) return WorkerStart::refused;
    if (keys->count(key)) return WorkerStart::already_running;
    if (keys->size() >= kMaxAiWorkers) return WorkerStart::too_many;
    keys->insert(key);
  }
  try {
    db::Thread([key, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& failure) {
        std::cerr << "[crm] LumoAI worker " << key << ": " << failure.what() << std::endl;
      }
      release(key);
    }).detach();
  } catch (const std::exception& failure) {  // no thread, or no memory for its start
    release(key);
    std::cerr << "[crm] LumoAI worker " << key << " could not start: " << failure.what() << std::endl;
    return WorkerStart::refused;
  }
  return WorkerStart::started;
}

bool ai_worker_running(const std::string& key) {
  auto keys = running_jobs().lock();
  return !keys.poisoned() && keys->count(key) > 0;
}

}  // namespace lumoai
