// The cache of card texts written by the centre's AI service, and the coach
// jobs that fill it. A text is kept per card key with two hashes: the card's
// exact facts (every figure it shows) and its story (its grade and rank). It is
// reused while the exact facts are the same, and for 30 minutes while the
// story is, so the figures can move a little without a new job for every one.

#include <cstdio>
#include <iostream>
#include <map>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "db/thread_safety.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS ai_text_cache (key TEXT PRIMARY KEY, story TEXT NOT NULL, exact TEXT NOT NULL, text_json TEXT NOT NULL, created_at TEXT NOT NULL))sql";
constexpr std::string_view kStoredText =
    R"sql(SELECT story, exact, text_json, created_at FROM ai_text_cache WHERE key = ?1)sql";
constexpr std::string_view kStoreText = R"sql(
INSERT INTO ai_text_cache (key, story, exact, text_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(key) DO UPDATE SET story = excluded.story, exact = excluded.exact, text_json = excluded.text_json,
  created_at = excluded.created_at)sql";

constexpr std::int64_t kStoryMinutes = 30;
constexpr auto kHoldBack = std::chrono::seconds(600);

// Keys whose last job ended without a text, and when; and the keys with a job
// under way, so that one card never has two jobs in flight. Each behind a
// mutex of its own, taken after the database lock and never around a wait.
struct CoachJobs {
  db::Mutex failed_lock;
  std::map<std::string, std::chrono::steady_clock::time_point> failed CRM_GUARDED_BY(failed_lock);
};

CoachJobs& jobs() {
  static CoachJobs* all = new CoachJobs();  // never destroyed: detached workers may outlive main
  return *all;
}

bool held_back(const std::string& key) {
  CoachJobs& all = jobs();
  db::MutexLock hold(all.failed_lock);
  const auto found = all.failed.find(key);
  return found != all.failed.end() && std::chrono::steady_clock::now() - found->second < kHoldBack;
}

void log_line(const std::string& text) { std::cerr << "[crm] LumoAI coach: " << text << std::endl; }

// Whole minutes since `created_at`, 0 for a time in the future or one that does not read.
std::int64_t age_minutes(const Json& created_at) {
  const auto at = db::parse_instant(db::json_text(created_at));
  if (!at) return 0;
  return std::max<std::int64_t>((db::now_seconds() - *at) / 60, 0);
}

db::Result<void> store_and_announce(db::App* app, const CoachJob& job, const Json& text) {
  auto lock = app->db.lock();
  if (lock.poisoned()) return db::poisoned_lock();
  db::Connection& conn = **lock;
  CRM_TRY(store_ai_text(conn, job.key, job.story, job.exact, text));
  CRM_TRY(db::emit_event(conn, "call.coaching", "", "", std::nullopt, std::nullopt, db::Notify::no,
                         Json{{"key", job.key}}));
  return {};
}

}  // namespace

std::string facts_hash(const Json& value) { return db::fnv1a_hex(db::to_json_text(value)); }

db::Result<void> store_ai_text(db::Connection& conn, const std::string& key, const std::string& story,
                               const std::string& exact, const Json& text) {
  CRM_TRY(db::execute_sql(conn, kCreateTable));
  CRM_TRY(db::execute_sql(conn, kStoreText, {key, story, exact, db::to_json_text(text), db::now_iso()}));
  return {};
}

void finish_coach_job(const std::string& key, std::chrono::steady_clock::time_point at) {
  CoachJobs& all = jobs();
  db::MutexLock hold(all.failed_lock);
  all.failed[key] = at;
}

db::Result<void> cached_ai_text(db::Connection& conn, db::App* app, const CoachRoad& road, const std::string& key,
                                const Json& exact, const Json& story,
                                const std::function<void(const Json&, const std::string&)>& apply,
                                const std::function<std::pair<std::string, std::string>()>& prompt,
                                const CoachParse& parse) {
  const std::string exact_hash = facts_hash(exact), story_hash = facts_hash(story);
  CRM_TRY(db::execute_sql(conn, kCreateTable));
  const Json rows = CRM_TRY(db::query_json(conn, kStoredText, {key}));
  if (!rows.empty()) {
    const Json& row = rows.front();
    const bool same_facts = db::json_text(row.value("exact", Json())) == exact_hash;
    const bool same_story = db::json_text(row.value("story", Json())) == story_hash &&
                            age_minutes(row.value("created_at", Json())) < kStoryMinutes;
    if (same_facts || same_story) {
      apply(row.value("text", Json()), db::json_text(row.value("created_at", Json())));
      return {};
    }
  }
  // One job per card, and the coach jobs count toward the limit of workers
  // waiting on the centre together with the call reviews.
  const std::string worker = "coach:" + key;
  if (held_back(key) || ai_worker_running(worker)) return {};
  auto [system, asked] = prompt();
  CoachJob job{std::move(system), std::move(asked), key, story_hash, exact_hash, parse};
  // A worker that cannot start (or finds four others waiting) leaves the card its own words.
  start_ai_worker(worker, [app, road, job] { run_coach_worker(app, road, job); });
  return {};
}

void run_coach_worker(db::App* app, const CoachRoad& road, const CoachJob& job) {
  try {
    const auto answer = road.ask(job.system, job.prompt);
    if (!answer.ok()) {
      log_line(answer.error().text());
      finish_coach_job(job.key);
    } else if (const auto text = answer.value() ? job.parse(*answer.value()) : std::nullopt; !text) {
      log_line("the answer was not usable");
      finish_coach_job(job.key);
    } else if (const auto stored = store_and_announce(app, job, *text); !stored.ok()) {
      log_line(stored.error().text());
    }
  } catch (const std::exception& failure) {
    log_line(failure.what());
    finish_coach_job(job.key);
  }
}

}  // namespace lumoai
