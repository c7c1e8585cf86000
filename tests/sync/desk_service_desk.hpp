// A linked desk (see linked_desk.hpp) whose fake centre also has the desk
// session, the desk service and touches. The administrator's key is live at
// the centre; people added here get keys the centre knows as well.
#pragma once

#include "support/fake_centre_desk.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"

namespace test {

struct DeskServiceDesk : LinkedDesk {
  std::shared_ptr<fake_centre::AuthState> auth =
      fake_centre::add_auth_endpoints(centre, {}, {fake_centre::Account{.username = "admin"}});
  std::shared_ptr<fake_centre::DeskState> desk = fake_centre::add_desk_endpoints(centre);

  DeskServiceDesk() {
    known_at_centre("key-1", "admin");
    auto status = crm_sync::sync_status().lock();
    *status = crm_sync::SyncStatus{};
  }

  void known_at_centre(const std::string& key, const std::string& username) {
    std::lock_guard hold(auth->mutex);
    auth->live_keys[key] = username;
  }
  // An agent of the desk, known at the centre as `external_id`; with a key when given.
  std::int64_t agent(std::int64_t id, const char* full_name, std::optional<std::string> external_id,
                     std::optional<std::string> key) {
    run("INSERT INTO users (id, username, password_hash, full_name, role, created_at, external_id) "
        "VALUES (?1, 'agent' || ?1, '', ?2, 'agent', 'x', ?3)",
        {id, full_name, external_id});
    if (key) {
      centre::remember_key(*app, id, *key, centre::Role::agent);
      known_at_centre(*key, "admin");
    }
    return id;
  }
  std::int64_t insert(std::string_view sql, db::Params params = {}) {
    auto held = app->db.lock();
    must(db::execute_sql(**held, sql, params));
    return db::last_insert_id(**held);
  }
  std::int64_t lead(std::optional<std::string> external_id) {
    return insert(
        "INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at, external_id) "
        "VALUES ('Malika Yusupova', 1, 'x', 'x', 'x', ?1)",
        {external_id});
  }
  std::int64_t outbox(std::string_view tbl) {
    return count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = ?1", {std::string(tbl)});
  }
  db::Json notices() { return query("SELECT title, body, lead_id FROM notices ORDER BY id"); }
  std::vector<fake_centre::Request> record_posts() { return centre.requests_to("POST", "/desk/records/"); }
  // The records of one request, as sent.
  static db::Json sent(const fake_centre::Request& request) { return request.json()["records"]; }
};

}  // namespace test
