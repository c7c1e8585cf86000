// The desk at work through a centre that drops connections, loses answers
// after it has done what was asked, answers 500, 503, 429, HTML and bodies
// that cannot be read, at random from a fixed seed. Once the faults stop the
// outbox drains, and every change stands exactly once at the centre and once
// on the desk. CORVANTIS_FAULT_ROUNDS sets how many rounds of changes are made
// (the benchmark runs many more than the suite), CORVANTIS_FAULT_SEED the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_recordings.hpp"
#include "support/process.hpp"
#include "sync/message_desk.hpp"

namespace {

using db::Json;

constexpr int kRounds = 12;

// A whole number from the environment, else `fallback`.
int setting_or(const char* name, int fallback) {
  const char* asked = std::getenv(name);
  const int parsed = asked ? std::atoi(asked) : 0;
  return parsed > 0 ? parsed : fallback;
}

struct FaultInjection : test::MessageDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::RecordingsState> recordings = fake_centre::add_recording_endpoints(centre);
  std::filesystem::path folder = test::temp_folder("crm-faults");
  int tasks_done = 0;

  FaultInjection() {
    run("UPDATE leads SET app_contact_id = 55, app_installed = 1 WHERE id = ?1", {lead_id});
    run("DELETE FROM sync_outbox");
  }
  ~FaultInjection() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // One round of a manager's work on the family: a follow-up (every other one
  // done at once), a note, a finished call with its recording, an SMS and an
  // app message.
  void work(int round) {
    const std::string n = std::to_string(round);
    const std::int64_t task = insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 1, 1, ?2, '2026-12-20T09:00:00Z', ?3)",
        {lead_id, "Call back " + n, test::kNow});
    if (round % 2 == 0) {
      run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {test::kNow, task});
      ++tasks_done;
    }
    insert(
        "INSERT INTO activities (lead_id, user_id, kind, direction, title, body, created_at) "
        "VALUES (?1, 1, 'note', 'out', 'Note', ?2, ?3)",
        {lead_id, "Spoke to the mother, round " + n, test::kNow});
    const std::int64_t call = insert(
        "INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome) "
        "VALUES (?1, 1, '2026-12-14T09:50:00Z', '2026-12-14T09:52:00Z', 120, 'interested')",
        {lead_id});
    const auto file = folder / ("call-" + n + ".webm");
    std::ofstream(file, std::ios::binary) << "RIFF-audio-" << n;
    run("INSERT INTO recordings (call_id, local_path, status, duration_sec, created_at, updated_at) "
        "VALUES (?1, ?2, 'local', 120, ?3, ?3)",
        {call, file.string(), test::kNow});
    queue("sms", ("Trial lesson at five, round " + n).c_str());
    queue("app", ("See you at five, round " + n).c_str());
  }

  // What the sync thread does in a cycle's time, with the backoffs over: the
  // push, the messages pass (one message a pass) and the uploads. A failed
  // step is the centre's fault here and is tried again next time.
  void sync_once() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    run("UPDATE recordings SET next_try_at = NULL");
    (void)crm_sync::push_outbox(*app);
    for (int i = 0; i < 4; ++i) (void)crm_sync::send_queued_messages(*app);
    (void)crm_sync::upload_recordings(*app);
  }
  bool drained() {
    return count("SELECT COUNT(*) FROM sync_outbox") == 0 &&
           count("SELECT COUNT(*) FROM messages WHERE status = 'queued'") == 0 &&
           count("SELECT COUNT(*) FROM recordings WHERE status = 'local'") == 0;
  }
};

TEST_F(FaultInjection, EveryChangeReachesTheCentreExactlyOnce) {
  const int made = setting_or("CORVANTIS_FAULT_ROUNDS", kRounds);
  const auto seed = static_cast<std::uint32_t>(setting_or("CORVANTIS_FAULT_SEED", 20261215));
  centre.set_faults(fake_centre::FaultPlan{.seed = seed, .rate = 0.5});
  for (int round = 1; round <= made; ++round) {
    work(round);
    sync_once();
  }
  const int faults = centre.faults_injected();
  centre.set_faults(std::nullopt);

  const auto drain_start = std::chrono::steady_clock::now();
  int passes = 0;
  for (; passes < 40 && !drained(); ++passes) sync_once();
  const auto drain_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drain_start).count();
  std::cout << "changes " << made * 6 << ", requests " << centre.requests().size() << ", faults " << faults
            << ", drained in " << passes << " passes, " << drain_ms << " ms" << std::endl;
  ASSERT_TRUE(drained()) << query("SELECT tbl, row_id, last_error FROM sync_outbox").dump();
  EXPECT_GT(faults, made);

  // Follow-ups: one each, each with its number on the task and its state.
  const auto held = follow_ups->stored();
  EXPECT_EQ(held.size(), static_cast<std::size_t>(made));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM tasks WHERE external_id IS NOT NULL"), made);
  int completed = 0;
  for (const auto& [id, follow_up] : held) completed += follow_up.status == "completed";
  EXPECT_EQ(completed, tasks_done);

  // Touches: each timeline entry once at the centre, linked on the desk.
  const auto touches = desk->received_touches();
  const std::int64_t entries = count("SELECT COUNT(*) FROM activities WHERE lead_id = ?1", {lead_id});
  EXPECT_EQ(static_cast<std::int64_t>(touches.size()), entries);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM activities WHERE external_id LIKE 'touch:%'"), entries);

  // Messages: each SMS once at the desk service, each app message once in one thread.
  std::lock_guard hold(messages->mutex);
  EXPECT_EQ(messages->desk_messages.size(), static_cast<std::size_t>(made));
  ASSERT_EQ(messages->threads.size(), 1u);
  EXPECT_EQ(messages->threads.begin()->second.messages.size(), static_cast<std::size_t>(made));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status IN ('sent', 'sending', 'delivered')"), 2 * made);

  // Recordings: each uploaded once, with the centre's number.
  std::lock_guard uploads_hold(recordings->mutex);
  EXPECT_EQ(recordings->uploads.size(), static_cast<std::size_t>(made));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT server_id) FROM recordings"), made);
}

}  // namespace
