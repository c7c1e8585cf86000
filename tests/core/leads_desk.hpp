// A small admissions desk for the lead tests: a pipeline of five stages, two
// sources, two courses, a manager, two agents and one former agent, each signed in.
#pragma once

#include "core/support.hpp"
#include "db/connection.hpp"

namespace test {

struct LeadsDesk : ::testing::Test {
  Desk desk;
  FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = desk.add_user_with_hash("boss", "admin", "x");
  std::int64_t ali_id = desk.add_user_with_hash("ali", "agent", "x");
  std::int64_t vali_id = desk.add_user_with_hash("vali", "agent", "x");
  std::int64_t gone_id = desk.add_user_with_hash("gone", "agent", "x", false);
  std::string boss = desk.sign_in_as(boss_id, "boss-token");
  std::string ali = desk.sign_in_as(ali_id, "ali-token");
  std::string vali = desk.sign_in_as(vali_id, "vali-token");
  std::int64_t instagram = 0, telegram = 0, ielts = 0, maths = 0;

  LeadsDesk() {
    const struct {
      const char* key;
      const char* name;
      int position;
      const char* kind;
    } stages[] = {{"new", "New", 0, "open"},
                  {"contacted", "Contacted", 1, "open"},
                  {"qualified", "Qualified", 2, "open"},
                  {"enrolled", "Enrolled", 3, "won"},
                  {"lost", "Lost", 4, "lost"}};
    for (const auto& s : stages)
      must(db::insert_row(*desk.conn, "stages",
                          db::Json{{"key", s.key}, {"name", s.name}, {"position", s.position}, {"kind", s.kind}}));
    instagram = must(db::insert_row(*desk.conn, "sources", db::Json{{"key", "instagram"}, {"name", "Instagram"}}));
    telegram = must(db::insert_row(*desk.conn, "sources", db::Json{{"key", "telegram"}, {"name", "Telegram"}}));
    ielts = must(db::insert_row(*desk.conn, "courses", db::Json{{"name", "IELTS"}, {"price", 900000}}));
    maths = must(db::insert_row(*desk.conn, "courses", db::Json{{"name", "Maths"}, {"price", 550000}}));
  }

  // A lead written straight into the table (no events, no timeline), with
  // sensible defaults that `fields` replaces.
  std::int64_t put_lead(db::Json fields) {
    db::Json row = {{"full_name", "Lead"},
                    {"phone", ""},
                    {"stage_id", stage("new")},
                    {"created_at", "2026-12-01T00:00:00Z"},
                    {"updated_at", "2026-12-01T00:00:00Z"},
                    {"stage_changed_at", "2026-12-01T00:00:00Z"}};
    for (auto& [key, value] : fields.items()) row[key] = value;
    return must(db::insert_row(*desk.conn, "leads", row));
  }

  std::int64_t stage(const std::string& key) {
    return must(db::query_i64(*desk.conn, "SELECT id FROM stages WHERE key = ?1", {key}));
  }

  // The whole reply or the error text, as the given caller.
  db::Json call(const std::string& op, const db::Json& args, const std::string& token) {
    auto reply = desk.call(op, args, token);
    EXPECT_TRUE(reply.ok()) << op << ": " << reply.error().text();
    return reply.ok() ? reply.value() : db::Json();
  }
  std::string error(const std::string& op, const db::Json& args, const std::string& token) {
    return error_of(desk.call(op, args, token));
  }

  db::Json rows(const std::string& sql, db::Params params = {}) {
    return must(db::query_json(*desk.conn, sql, params));
  }
  std::int64_t count(const std::string& sql) { return desk.count(sql); }
};

// The ids of a list of records, in order.
inline std::vector<std::int64_t> ids_of(const db::Json& records) {
  std::vector<std::int64_t> ids;
  for (const auto& record : records) ids.push_back(record.value("id", std::int64_t{0}));
  return ids;
}

}  // namespace test
