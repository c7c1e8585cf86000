// The workspace of the engine's sync benchmarks: a new file in a temporary
// folder with the engine's schema and triggers, an admin (user 1, the
// centre's "staff:1") who holds the centre key "key-1", in centre mode and
// linked to a fake centre on loopback. The folder goes with the workspace.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "lock_probe.hpp"
#include "support/temp_folder.hpp"
#include "sync/sync.hpp"

namespace bench {

// Writes a benchmark's own rows; called with the database lock held, after
// the outbox started recording and before the link is made.
using Fill = std::function<void(db::Connection&)>;

class LinkedWorkspace {
 public:
  LinkedWorkspace(std::string_view name, const std::string& centre_url, const Fill& fill)
      : m_folder(test::temp_folder(std::string(name))) {
    auto conn = must(db::open_connection((m_folder / "crm.db").string()));
    must(db::execute_batch(*conn, db::workspace_schema()));
    must(db::migrate_schema(*conn));
    must(crm_sync::install(*conn));
    m_app = std::make_unique<db::App>(m_folder.string(), std::move(conn));
    {
      auto held = m_app->db.lock();
      must(db::execute_sql(**held,
                           "INSERT INTO users (id, username, password_hash, full_name, role, created_at, external_id) "
                           "VALUES (1, 'admin', '', 'Admin', 'admin', 'x', 'staff:1')"));
      must(db::save_setting(**held, "workspace_mode", "centre"));
      must(db::execute_sql(**held, "UPDATE sync_control SET active = 1 WHERE id = 1"));
      if (fill) fill(**held);
    }
    link(centre_url);
  }
  LinkedWorkspace(const LinkedWorkspace&) = delete;
  LinkedWorkspace& operator=(const LinkedWorkspace&) = delete;
  ~LinkedWorkspace() {
    m_app.reset();  // the connection closes before its files go
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  db::App& app() { return *m_app; }
  const std::filesystem::path& folder() const { return m_folder; }

 private:
  void link(const std::string& centre_url) {
    centre::set_mode(*m_app, "centre");
    centre::CentreConnection connection;
    connection.origin = centre_url;
    connection.host = "127.0.0.1";
    connection.base = centre_url + "/api/v1";
    centre::set_connection(*m_app, connection);
    centre::remember_key(*m_app, 1, "key-1", centre::Role::admin);
    db::set_last_user_id(1);
  }

  std::filesystem::path m_folder;
  std::unique_ptr<db::App> m_app;
};

// A linked workspace named `name` (the folder's prefix) with the benchmark's
// rows written by `fill`.
inline LinkedWorkspace linked_workspace(std::string_view name, const std::string& centre_url, const Fill& fill) {
  return LinkedWorkspace(name, centre_url, fill);
}

}  // namespace bench
