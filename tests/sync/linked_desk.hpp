// A workspace in centre mode, linked to a fake centre on loopback, with the
// outbox capturing changes. The link state is written directly; user 1 (an
// administrator) holds a centre key.
#pragma once

#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "support/centre_link.hpp"
#include "support/fake_centre.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

constexpr std::string_view kAdmin = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, active, created_at, external_id)
  VALUES (?1, ?2, '', ?2, ?3, 1, '2026-12-01T00:00:00Z', ?4))sql";

// Every list the pull reads answers an empty page, so that a cycle ends clean
// unless a test makes it otherwise: a list the centre refuses is trouble. The
// desk records stay unanswered, which tells the desk the centre lacks its service.
inline void answer_lists_empty(fake_centre::FakeCentre& centre) {
  for (const char* path : {"/crm/stages/", "/crm/sources/", "/crm/owner-options/", "/crm/leads/", "/crm/follow-ups/",
                           "/desk/messages/", "/desk/recordings/", "/messaging/threads/", "/crm/team-activity/"})
    centre.on("GET", path, [](const fake_centre::Request&) { return fake_centre::Reply::data(db::Json::array()); });
}

struct LinkedDesk : ::testing::Test {
  fake_centre::FakeCentre centre;
  std::shared_ptr<db::App> app = std::make_shared<db::App>(std::string(), fresh_workspace());

  LinkedDesk() {
    must(db::save_setting(conn(), "workspace_mode", "centre"));
    must(db::execute_sql(conn(), "UPDATE sync_control SET active = 1 WHERE id = 1"));
    add_user(1, "admin", "admin", "staff:1");
    link_to_fake_centre(*app, centre);
    give_key(1, "key-1");
    db::set_last_user_id(1);
  }

  db::Connection& conn() { return **app->db.lock(); }
  db::Json query(std::string_view sql, db::Params params = {}) { return must(db::query_json(conn(), sql, params)); }
  std::int64_t count(std::string_view sql, db::Params params = {}) { return must(db::query_i64(conn(), sql, params)); }
  void run(std::string_view sql, db::Params params = {}) { must(db::execute_sql(conn(), sql, params)); }
  void add_user(std::int64_t id, const char* username, const char* role, std::optional<std::string> external_id) {
    must(db::execute_sql(conn(), kAdmin, {id, username, role, external_id}));
  }
  void give_key(std::int64_t user_id, const std::string& key) {
    must(db::execute_sql(conn(),
                         "INSERT INTO centre_keys (user_id, key, created_at) VALUES (?1, ?2, 'x') "
                         "ON CONFLICT(user_id) DO UPDATE SET key = excluded.key",
                         {user_id, key}));
    centre::remember_key(*app, user_id, key, centre::Role::admin);
  }
};

}  // namespace test
