// A linked desk with a workspace folder on disk, one lead and one call of it,
// and a signed-in administrator, for the recordings operations and their sync.
#pragma once

#include <filesystem>
#include <fstream>

#include "support/fake_centre_recordings.hpp"
#include "support/process.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace test {

constexpr const char* kToken = "recordings-token";
constexpr std::string_view kLeadAndCall = R"sql(
  INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New');
  INSERT INTO leads (id, full_name, stage_id, language, created_at, updated_at, stage_changed_at, external_id)
  VALUES (1, 'Madina Yusupova', 1, 'ru', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '77');
  INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, duration_sec, outcome)
  VALUES (5, 1, 1, '2026-12-08T11:53:00Z', '2026-12-08T11:55:00Z', 120, 'interested');)sql";

struct RecordingDesk : LinkedDesk {
  std::filesystem::path folder;
  std::shared_ptr<fake_centre::RecordingsState> recordings = fake_centre::add_recording_endpoints(centre);

  explicit RecordingDesk(std::filesystem::path workspace = temp_folder("crm-recordings"))
      : folder(std::move(workspace)) {
    move_into_folder();
    must(db::execute_batch(conn(), kLeadAndCall));
    run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, '2026-12-01T00:00:00Z')",
        {db::token_digest(kToken)});
    run("DELETE FROM sync_outbox");
  }
  ~RecordingDesk() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The linked workspace, its link state and user 1's key, now in an App whose
  // folder is on disk: recordings are written into it.
  void move_into_folder() {
    std::unique_ptr<db::Connection> connection = std::move(*app->db.lock());
    const auto link = centre::connection(*app);
    app = std::make_shared<db::App>(folder.string(), std::move(connection));
    centre::set_mode(*app, "centre");
    centre::set_connection(*app, link);
    centre::remember_key(*app, 1, "key-1", centre::Role::admin);
  }

  // The operation as the router hands it over, with the administrator's session.
  db::Result<db::Json> op(const std::string& name, const db::Json& args,
                          std::optional<std::string> token = std::string(kToken)) {
    return crm_sync::centre_ops(app, name, args, token);
  }
  std::filesystem::path recordings_folder() const { return folder / "recordings"; }
  std::size_t files_written() const {
    std::error_code ec;
    if (!std::filesystem::exists(recordings_folder(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(recordings_folder()), {}));
  }
  // A file of `bytes` bytes in the workspace folder (sparse: cheap at 50 MB).
  std::string file_of(const std::string& name, std::uintmax_t bytes, const std::string& content = {}) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::resize_file(path, std::max<std::uintmax_t>(bytes, content.size()));
    return path.string();
  }
  std::int64_t add_recording(const std::string& path, std::int64_t call_id = 5) {
    run("INSERT INTO recordings (call_id, local_path, status, duration_sec, created_at, updated_at) "
        "VALUES (?1, ?2, 'local', 95, '2026-12-08T12:00:00Z', '2026-12-08T12:00:00Z')",
        {call_id, path});
    return count("SELECT MAX(id) FROM recordings");
  }
};

}  // namespace test
