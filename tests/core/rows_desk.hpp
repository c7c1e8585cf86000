// The leads test desk with small writers for calls, follow-ups, scripts and
// stages straight into their tables, for the tests of the calls and of the
// assistant alike.
#pragma once

#include "core/leads_desk.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"

namespace test {

// Inserts calls, follow-ups, scripts and stages directly, past the checks of the operations, and
// gives back the new row's id. Times are passed as seconds relative to the fixed `kNow` and become
// stored text through `at`, so a test does not depend on the real clock. A database error goes
// through `must`, so the writers have no error result to check.
struct RowsDesk : LeadsDesk {
  // The clock of LeadsDesk: 2026-12-11T10:00:00Z, 15:00 on the centre's clock;
  // the centre's day ends at 2026-12-11T19:00:00Z.
  static constexpr std::int64_t kNow = 1796983200;

  // A negative offset lies in the past: at(-3600) is 09:00 UTC on the same day.
  static std::string at(std::int64_t seconds_from_now) { return db::format_instant(kNow + seconds_from_now); }

  // Without an outcome the column is stored as null, not as an empty text.
  std::int64_t put_call(std::int64_t lead_id, std::int64_t user_id, const char* direction, std::int64_t started,
                        std::optional<std::string> outcome, db::Json extra = db::Json::object()) {
    db::Json row = {{"lead_id", lead_id},
                    {"user_id", user_id},
                    {"direction", direction},
                    {"started_at", at(started)},
                    {"outcome", outcome ? db::Json(*outcome) : db::Json(nullptr)}};
    // Applied last, so a key in `extra` replaces a default set above as well as adding a column.
    for (auto& [key, value] : extra.items()) row[key] = value;
    return must(db::insert_row(*desk.conn, "calls", row));
  }

  // Both `due` and `created` are offsets from `kNow`; by default the task was created one day
  // before it.
  std::int64_t put_task(std::int64_t lead_id, std::int64_t assignee, const char* kind, std::int64_t due,
                        std::int64_t created = -86400) {
    return must(db::insert_row(*desk.conn, "tasks",
                               db::Json{{"lead_id", lead_id},
                                        {"assignee_id", assignee},
                                        {"title", "Follow up"},
                                        {"kind", kind},
                                        {"due_at", at(due)},
                                        {"created_at", at(created)}}));
  }

  // Steps and objections are stored as given: no ids are made and no shapes are checked, unlike in
  // scripts.save.
  std::int64_t put_script(const std::string& name, const std::string& purpose, bool active,
                          db::Json steps = db::Json::array(), db::Json objections = db::Json::array()) {
    return must(db::insert_row(*desk.conn, "scripts",
                               db::Json{{"name", name},
                                        {"purpose", purpose},
                                        {"active", active},
                                        {"steps", steps},
                                        {"objections", objections},
                                        {"updated_at", "2026-12-01T00:00:00Z"}}));
  }

  // The key doubles as the display name.
  std::int64_t add_stage(const std::string& key, int position, const std::string& kind = "open") {
    return must(db::insert_row(*desk.conn, "stages",
                               db::Json{{"key", key}, {"name", key}, {"position", position}, {"kind", kind}}));
  }

  db::Json row(const std::string& sql, db::Params params = {}) { return must(db::query_one(*desk.conn, sql, params)); }
};

}  // namespace test
