// The desk at work through a centre that drops connections, loses answers
// after it has done what was asked, answers 500, 503, 429, HTML and bodies
// that cannot be read, at random from a fixed seed. Each round also changes
// the work of earlier rounds, whose requests may still wait for an answer
// that was lost: follow-ups are renamed, reopened and deleted. Once the
// faults stop the outbox drains, and every change stands exactly once at the
// centre and once on the desk, with its latest value at both ends.
// CORVANTIS_FAULT_ROUNDS sets how many rounds of changes are made,
// CORVANTIS_FAULT_SEEDS how many seeds are run (from CORVANTIS_FAULT_SEED);
// the suite runs a few short ones, a closing run many more.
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
constexpr int kSeeds = 3;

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
  std::vector<std::int64_t> tasks;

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
    tasks.push_back(task);
    if (round % 2 == 0) run("UPDATE tasks SET done_at = ?1 WHERE id = ?2", {test::kNow, task});
    change_earlier_follow_ups(round);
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

  // Second changes to the follow-ups of the last rounds, whose first requests
  // may have lost their answers: the previous one renamed, the one before it
  // reopened when done (else completed), the one before that deleted.
  void change_earlier_follow_ups(int round) {
    const auto earlier = [&](std::size_t back) -> std::optional<std::int64_t> {
      if (tasks.size() <= back) return std::nullopt;
      const std::int64_t task = tasks[tasks.size() - 1 - back];
      if (count("SELECT COUNT(*) FROM tasks WHERE id = ?1", {task}) == 0) return std::nullopt;
      return task;
    };
    if (const auto renamed = earlier(1))
      run("UPDATE tasks SET title = ?1 WHERE id = ?2",
          {"Call back, renamed in round " + std::to_string(round), *renamed});
    if (const auto toggled = earlier(2))
      run("UPDATE tasks SET done_at = CASE WHEN done_at IS NULL THEN ?1 END WHERE id = ?2", {test::kNow, *toggled});
    if (round % 3 == 0)
      if (const auto deleted = earlier(3)) run("DELETE FROM tasks WHERE id = ?1", {*deleted});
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

  // The follow-ups at the centre against the tasks on the desk: each live
  // task has one follow-up standing for it, completed exactly when the task
  // is done, and an open one with the task's latest title (a task renamed as
  // it is done only completes its follow-up); nothing else is left pending.
  void expect_follow_ups_match() {
    const auto held = follow_ups->stored();
    const Json live = query("SELECT id, title, done_at, external_id FROM tasks ORDER BY id");
    std::set<std::int64_t> standing;
    for (const Json& task : live) {
      SCOPED_TRACE(task.dump());
      ASSERT_TRUE(task["external_id"].is_string());
      const auto found = held.find(std::stoll(task["external_id"].get<std::string>()));
      ASSERT_NE(found, held.end());
      if (task["done_at"].is_null()) {
        EXPECT_EQ(found->second.purpose, task["title"]);
      }
      EXPECT_EQ(found->second.status, task["done_at"].is_null() ? "pending" : "completed");
      standing.insert(found->first);
    }
    for (const auto& [id, follow_up] : held)
      if (follow_up.status == "pending") {
        EXPECT_TRUE(standing.count(id)) << "left pending: " << follow_up.purpose;
      }
  }

  // One seeded run: the rounds under faults, then the drain.
  void run_seed(std::uint32_t seed, int made) {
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
    std::cout << "seed " << seed << ": changes " << made * 9 << ", requests " << centre.requests().size() << ", faults "
              << faults << ", drained in " << passes << " passes, " << drain_ms << " ms" << std::endl;
    ASSERT_TRUE(drained()) << query("SELECT tbl, row_id, last_error FROM sync_outbox").dump()
                           << query("SELECT id, status, error FROM messages WHERE status = 'queued'").dump()
                           << query("SELECT id, status FROM recordings WHERE status = 'local'").dump();
    EXPECT_GT(faults, made);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);

    expect_follow_ups_match();

    // Touches: each timeline entry once at the centre, linked on the desk.
    const auto touches = desk->received_touches();
    const std::int64_t entries = count("SELECT COUNT(*) FROM activities WHERE lead_id = ?1", {lead_id});
    EXPECT_EQ(static_cast<std::int64_t>(touches.size()), entries);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM activities WHERE external_id LIKE 'touch:%'"), entries);

    // Messages: each SMS once at the desk service, each app message once in one thread.
    {
      std::lock_guard hold(messages->mutex);
      EXPECT_EQ(messages->desk_messages.size(), static_cast<std::size_t>(made));
      ASSERT_EQ(messages->threads.size(), 1u);
      EXPECT_EQ(messages->threads.begin()->second.messages.size(), static_cast<std::size_t>(made));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status IN ('sent', 'sending', 'delivered')"), 2 * made);

    // Recordings: each uploaded once, with the centre's number.
    std::lock_guard uploads_hold(recordings->mutex);
    EXPECT_EQ(recordings->uploads.size(), static_cast<std::size_t>(made));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT server_id) FROM recordings"), made);
  }
};

// Each seed runs on a desk and a centre of its own.
class FaultInjectionSeed : public FaultInjection {
 public:
  explicit FaultInjectionSeed(std::uint32_t seed) : m_seed(seed) {}
  void TestBody() override { run_seed(m_seed, setting_or("CORVANTIS_FAULT_ROUNDS", kRounds)); }

 private:
  std::uint32_t m_seed;
};

void register_seeds() {
  const int seeds = setting_or("CORVANTIS_FAULT_SEEDS", kSeeds);
  const auto first = static_cast<std::uint32_t>(setting_or("CORVANTIS_FAULT_SEED", 20261215));
  for (int i = 0; i < seeds; ++i) {
    const std::uint32_t seed = first + static_cast<std::uint32_t>(i);
    ::testing::RegisterTest(
        "FaultInjection", ("EveryChangeReachesTheCentreExactlyOnce/seed" + std::to_string(seed)).c_str(), nullptr,
        nullptr, __FILE__, __LINE__, [seed]() -> FaultInjection* { return new FaultInjectionSeed(seed); });
  }
}

[[maybe_unused]] const bool kRegistered = (register_seeds(), true);

}  // namespace
