// Small pieces the message pipeline, the jobs and the tick share.
#include "flow/messages.hpp"

namespace flow {

// Gives at least 1, so callers can multiply or divide by it. Outside the sample it is 1 whatever
// is stored; in the sample a stored 10 gives 10, while 0, -3 or a missing value gives 1.
std::int64_t demo_speed(db::Connection& conn) {
  const db::Json settings = db::load_settings(conn);
  if (settings.value("is_demo", db::Json(false)) != db::Json(true)) return 1;
  const auto speed = db::whole_number(settings.value("demo_speed", db::Json()));
  return speed && *speed >= 2 ? *speed : 1;
}

// A query that fails counts as not linked; the caller sees no error.
bool is_linked(db::Connection& conn) {
  const auto active = db::query_i64(conn, "SELECT active FROM sync_control WHERE id = 1");
  return active.ok() && active.value() == 1;
}

std::string seconds_ago(std::int64_t seconds) { return db::format_instant(db::now_seconds() - seconds); }

// Gives 0 for a non-object, a missing member or a value that isn't a whole number, so a stored 0
// can't be told from an absent one.
std::int64_t json_i64(const db::Json& object, std::string_view name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(std::string(name));
  if (it == object.end()) return 0;
  return db::whole_number(*it).value_or(0);
}

// One generator for the whole process, seeded at the first call. The language guards its
// initialisation but not the draws, so two threads must not draw at once.
std::mt19937_64& flow_random() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Both ends can be drawn; `low` must not exceed `high`.
std::int64_t draw_between(std::int64_t low, std::int64_t high) {
  return std::uniform_int_distribution<std::int64_t>(low, high)(flow_random());
}

bool draw_chance(double probability) { return std::bernoulli_distribution(probability)(flow_random()); }

db::Result<std::int64_t> enqueue_job(db::Connection& conn, std::string_view kind, std::int64_t delay_seconds,
                                     const db::Json& payload) {
  return enqueue_job_at(conn, kind, db::seconds_from_now(delay_seconds), payload);
}

db::Result<std::int64_t> enqueue_job_at(db::Connection& conn, std::string_view kind, const std::string& run_at,
                                        const db::Json& payload) {
  return db::insert_row(
      conn, "jobs",
      db::Json{
          {"kind", kind}, {"run_at", run_at}, {"payload", payload}, {"done", false}, {"created_at", db::now_iso()}});
}

}  // namespace flow
