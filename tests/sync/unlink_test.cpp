// Unlinking a desk from its centre: what the wipe takes along that the
// centre never got (the changes still waiting) and what lies beside the
// database (the recordings the desk wrote), with the held key signed out at
// the fake centre over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/recording_desk.hpp"

namespace {

using db::Json;
using test::must;
namespace fs = std::filesystem;

struct Unlink : test::RecordingDesk {
  Json unlink() { return must(op("workspace.unlink", Json::object())); }
};

// The person was asked knowing how many changes wait (the status's pending);
// the answer says how many the wipe took, counted the same way.
TEST_F(Unlink, SaysHowManyWaitingChangesItDropped) {
  for (int i = 1; i <= 10; ++i)
    run("INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) "
        "VALUES (1, 1, ?1, '2026-12-20T09:00:00Z', '2026-12-14T08:00:00Z')",
        {"Call back " + std::to_string(i)});
  // A call still going on is not a change waiting yet.
  run("INSERT INTO calls (id, lead_id, user_id, started_at) VALUES (6, 1, 1, '2026-12-14T08:00:00Z')");
  ASSERT_EQ(must(op("workspace.status", Json::object()))["sync"]["pending"], 10);

  const Json status = unlink();
  EXPECT_EQ(status["mode"], "new");
  EXPECT_EQ(status["dropped_changes"], 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST_F(Unlink, WithNothingWaitingItSaysSo) { EXPECT_EQ(unlink()["dropped_changes"], 0); }

// The recordings the desk wrote into its folder go with their rows; a file
// the rows do not name, a person's own file attached from elsewhere, and
// whatever a path or a link leads to outside the folder stay where they are.
TEST_F(Unlink, DeletesOnlyTheRecordingFilesOfItsRowsInsideItsRecordingsFolder) {
  fs::create_directories(recordings_folder());
  fs::create_directories(recordings_folder() / "inner");
  const std::string written = file_of("recordings/call-5-20261208-115300-042.mp3", 0, "voice");
  const std::string other_written = file_of("recordings/call-5-20261208-115301-001.webm", 0, "voice");
  const std::string unnamed = file_of("recordings/kept-by-someone.mp3", 0, "voice");
  const std::string own = file_of("own-recording.mp3", 0, "voice");
  const std::string below = file_of("recordings/inner/deeper.mp3", 0, "voice");
  const std::string target = file_of("link-target.mp3", 0, "voice");
  fs::create_symlink(target, recordings_folder() / "link.mp3");
  add_recording(written);
  add_recording(other_written);
  add_recording(own);
  add_recording(below);
  add_recording((recordings_folder() / "link.mp3").string());
  add_recording((recordings_folder() / ".." / "own-recording.mp3").string());
  add_recording((recordings_folder() / "missing.mp3").string());

  unlink();
  EXPECT_FALSE(fs::exists(written));
  EXPECT_FALSE(fs::exists(other_written));
  for (const std::string& kept : {unnamed, own, below, target}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_TRUE(fs::is_symlink(recordings_folder() / "link.mp3"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 0);
}

}  // namespace
