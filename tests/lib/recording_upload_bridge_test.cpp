// A call recording whose upload the centre answered 201 without a body the
// desk can read, through the real executable's `workspace.sync_now` (the
// router's road a window takes, with the engine's own sync thread beside it)
// against the fake centre.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_centre.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/fake_centre_recordings.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

// Runs one scenario for five answers to a recording upload, each with status 201 but no usable
// number in the body. The fixture starts the executable and a fake centre, and `link()` must come
// first because it yields the token for the later calls. Each case scripts the upload's answer,
// attaches a file, syncs twice expecting the same error, then clears `next_try_at` and expects the
// upload to finish. The cases share one workspace and one call, so each must end with its
// recording uploaded before the next begins.
constexpr const char* kUnreadable = "The centre's answer could not be read.";

struct RecordingUploadBridge : test::RunningBridge {
  RecordingUploadBridge() : RunningBridge(test::temp_folder("crm-recording-bridge")) {
    fake_centre::add_desk_endpoints(fake);
    // Empty lists let a sync read these paths without bringing rows into the workspace.
    for (const char* path : {"/crm/stages/", "/crm/sources/", "/crm/leads/", "/crm/follow-ups/", "/desk/messages/",
                             "/desk/recordings/", "/desk/records/", "/messaging/threads/", "/crm/team-activity/"})
      fake.on("GET", path, [](const fake_centre::Request&) { return Reply::data(Json::array()); });
  }

  // Must stay above `auth` and `recordings`, whose initialisers use it. The base is constructed
  // earlier still, so the centre's address can only reach the executable later, through `link()`.
  fake_centre::FakeCentre fake;
  std::shared_ptr<fake_centre::AuthState> auth = fake_centre::add_auth_endpoints(
      fake, {}, {fake_centre::Account{.username = "director", .password = "director-pass", .principal_id = 14}});
  std::shared_ptr<fake_centre::RecordingsState> recordings = fake_centre::add_recording_endpoints(fake);

  Json link() {
    return data("workspace.link_centre",
                {{"url", fake.base_url()}, {"username", "director"}, {"password", "director-pass"}});
  }
  std::string recording_file(const std::string& name) {
    const auto path = folder / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed out.
    std::ofstream(path) << "ID3-audio";
    return path.string();
  }
};

TEST_F(RecordingUploadBridge, SyncNowTellsOfAnUploadWhoseAnswerCouldNotBeRead) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // The bodies fail at different depths: the first three do not parse as JSON, the fourth parses
  // but has no `data`, and the last has `data.id` as text.
  const Case cases[] = {
      {"no body", Reply{201, ""}},
      {"an HTML page", Reply{201, "<html><body>Created</body></html>"}},
      {"JSON cut short", Reply{201, R"({"data":{"id":5)"}},
      {"JSON of another shape", Reply{201, R"({"recording":{"id":5,"status":"uploaded"}})"}},
      {"the number as text", Reply{201, R"({"data":{"id":"r-5","status":"uploaded"}})"}},
  };
  const Json admin = link();
  const Json& token = admin["token"];
  // Runs after `link()`, since `MIN(id)` over an empty `users` would give the call a NULL user.
  write(R"sql(
    INSERT OR IGNORE INTO stages (key, name) VALUES ('new', 'New');
    INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at)
      SELECT 1, 'Karimov family', MIN(id), '2026-12-01T10:00:00Z', '2026-12-01T10:00:00Z', '2026-12-01T10:00:00Z'
      FROM stages;
    INSERT INTO calls (id, lead_id, user_id, direction, started_at, ended_at, duration_sec)
      SELECT 1, 1, MIN(id), 'out', '2026-12-01T10:00:00Z', '2026-12-01T10:02:00Z', 120 FROM users;)sql");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Releases the mutex on return, so no bridge call is made while it is held.
    const auto uploads = [&] {
      std::lock_guard hold(recordings->mutex);
      return recordings->uploads.size();
    };
    const std::size_t taken = uploads();
    fake.script("POST", "/desk/recordings/", c.reply);
    const Json attached = data("recordings.upload", {{"call_id", 1}, {"path", recording_file("r.mp3")}}, token);
    const Json answer = data("workspace.sync_now", Json::object(), token);
    const Json row = rows("SELECT status, server_id FROM recordings WHERE id = " + attached["id"].dump());
    EXPECT_EQ(row, Json::parse(R"([{"status":"local","server_id":null}])"));
    EXPECT_EQ(answer["sync"]["state"], "error");
    EXPECT_EQ(answer["sync"]["error"], kUnreadable);
    // `next_try_at` has not been cleared yet, and this sync must still report the error rather
    // than go back to idle.
    const Json second = data("workspace.sync_now", Json::object(), token);
    EXPECT_EQ(second["sync"]["state"], "error");
    EXPECT_EQ(second["sync"]["error"], kUnreadable);
    // The engine's own sync thread may be in a cycle of its own just then.
    Json status;
    // `status` keeps the reply that ended the wait, so the checks below read that same snapshot.
    ASSERT_TRUE(test::wait_until([&] {
      status = data("workspace.status", Json::object(), token);
      return status["sync"]["state"] != "syncing";
    }));
    EXPECT_EQ(status["sync"]["state"], "error");
    EXPECT_EQ(status["sync"]["error"], kUnreadable);

    // Asked again with the same key, the centre answers with the number.
    write("UPDATE recordings SET next_try_at = NULL");
    const Json again = data("workspace.sync_now", Json::object(), token);
    EXPECT_EQ(again["sync"]["state"], "idle");
    EXPECT_EQ(rows("SELECT status FROM recordings WHERE id = " + attached["id"].dump())[0]["status"], "uploaded");
    // The unreadable try and the repeat together add just one upload.
    EXPECT_EQ(uploads(), taken + 1);
  }
}

}  // namespace
