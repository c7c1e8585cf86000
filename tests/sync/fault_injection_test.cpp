// The desk at work through a centre that drops connections, loses answers
// after it has done what was asked, answers 500, 503, 429, HTML and bodies
// that cannot be read, at random from a fixed seed. Each round also changes
// the work of earlier rounds, whose requests may still wait for an answer
// that was lost: follow-ups are renamed, reopened and deleted. Meanwhile the
// centre changes things of its own, as another desk would: new leads with
// follow-ups, follow-ups of the desk's family, some completed later. Every
// cycle pulls too; some refuse the leads list while the follow-ups answer,
// some SMS are refused for good (422), and some cycles run in a child
// process killed (SIGKILL) in the middle, after which the workspace is
// opened again. Once the faults stop the outbox drains, and every change
// stands exactly once at the centre and once on the desk, with its latest
// value at both ends, and no pull has taken back a change of the desk.
// CORVANTIS_FAULT_ROUNDS sets how many rounds of changes are made,
// CORVANTIS_FAULT_SEEDS how many seeds are run (from CORVANTIS_FAULT_SEED);
// the suite runs a few short ones, a closing run many more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "db/schema.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/fake_centre_recordings.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "support/workspace_with_outbox.hpp"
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

// What a run met and found, for its closing line.
struct Figures {
  int kills = 0;          // cycles ended by SIGKILL in the middle
  int refused_pages = 0;  // cycles whose leads list was refused while the follow-ups answered
  int refused_sms = 0;    // SMS the centre refused for good
  int reverted = 0;       // desk changes a pull took back
  int duplicates = 0;     // records held twice at either end
  int lost = 0;           // changes at one end only
};

struct FaultInjection : test::MessageDesk {
  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::shared_ptr<fake_centre::RecordingsState> recordings = fake_centre::add_recording_endpoints(centre);
  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
  std::filesystem::path folder = test::temp_folder("crm-faults");
  std::string workspace = (folder / "crm.db").string();
  std::optional<centre::CentreConnection> link = centre::connection(*app);
  std::vector<std::int64_t> tasks;
  std::vector<std::int64_t> centre_leads;       // leads another desk registered, by centre id
  std::vector<std::int64_t> centre_follow_ups;  // follow-ups another desk made
  std::mt19937 plan;                            // which round meets what; seeded with the run
  Figures figures;

  FaultInjection() {
    fake_centre::list_follow_ups(centre, follow_ups);
    run("UPDATE leads SET app_contact_id = 55, app_installed = 1 WHERE id = ?1", {lead_id});
    run("DELETE FROM sync_outbox");
    // On disk, so that a process can be killed in the middle of a cycle.
    run("VACUUM INTO '" + workspace + "'");
    app = open_desk(link);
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

  // The workspace file opened as the program opens it at start-up, linked
  // to the centre with the administrator's key. What is killed here is a
  // process, never the machine: the file's writes need not wait for the
  // disk, which kept a run on a busy machine at a second a cycle.
  std::shared_ptr<db::App> open_desk(std::optional<centre::CentreConnection> linked) {
    auto conn = test::must(db::open_connection(workspace));
    test::must(db::execute_batch(*conn, "PRAGMA synchronous = OFF"));
    test::migrate_with_outbox(*conn);
    auto desk_app = std::make_shared<db::App>(std::string(), std::move(conn));
    centre::set_mode(*desk_app, "centre");
    centre::set_connection(*desk_app, std::move(linked));
    centre::remember_key(*desk_app, 1, "key-1", centre::Role::admin);
    return desk_app;
  }

  // What another desk does at the centre in a round: registers a lead with a
  // follow-up, adds a follow-up for the desk's family, and completes one it
  // made earlier.
  void centre_work(int round) {
    const Json staff = {{"kind", "staff"}, {"id", 1}};
    const std::int64_t lead = 7000 + round;
    {
      std::lock_guard hold(lists->mutex);
      char updated[32];
      std::snprintf(updated, sizeof updated, "2026-12-15T%02d:%02d:00Z", round / 60, round % 60);
      Json record = fake_centre::centre_lead(lead, "Centre family " + std::to_string(round), 11, 1, updated);
      record["student"]["phone"] = "+9989" + std::to_string(10000000 + round);
      lists->leads.push_back(std::move(record));
    }
    centre_leads.push_back(lead);
    const std::string n = std::to_string(round);
    centre_follow_ups.push_back(
        follow_ups->add(std::to_string(lead), "Welcome call " + n, "2026-12-21T09:00:00+00:00", staff));
    centre_follow_ups.push_back(follow_ups->add("4021", "Centre check " + n, "2026-12-22T09:00:00+00:00", staff));
    if (centre_follow_ups.size() > 4 && round % 2 == 1)
      follow_ups->complete(centre_follow_ups[centre_follow_ups.size() - 5]);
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

  // The waits of every backoff over, as the time a real desk waits would end them.
  void end_waits() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    run("UPDATE recordings SET next_try_at = NULL");
  }
  // What the sync thread does in a cycle's time: the push, the messages pass
  // (one message a pass), the uploads and the pull. A failed step is the
  // centre's fault here and is tried again next time.
  static void cycle(db::App& desk) {
    (void)crm_sync::push_outbox(desk);
    for (int i = 0; i < 4; ++i) (void)crm_sync::send_queued_messages(desk);
    (void)crm_sync::upload_recordings(desk);
    (void)crm_sync::pull_centre(desk);
  }
  void sync_once() {
    end_waits();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};  // every list is read each cycle here
    cycle(*app);
  }

  // A cycle run by another process on the same workspace, killed outright
  // once the centre has seen `requests` of its requests; then the workspace
  // is opened again, as after a crash.
  void killed_cycle(std::size_t requests) {
    end_waits();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    const std::size_t before = centre.request_count();
    // The child reaches the centre under a name of its own, so that it opens
    // connections of its own: one left half-read by the kill must never be
    // taken up by this process.
    auto own_name = link;
    own_name->base = "http://killed-desk.localhost:" + std::to_string(centre.port()) + "/api/v1";
    const pid_t child = ::fork();
    if (child == 0) {
      cycle(*open_desk(own_name));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(test::wait_until([&] {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      return ended || centre.request_count() >= before + requests;
    }));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ++figures.kills;
    }
    app = open_desk(link);
  }

  // The desk's own tasks as they stand: title and whether done.
  std::map<std::int64_t, Json> own_tasks() {
    std::map<std::int64_t, Json> held;
    for (const std::int64_t task : tasks) {
      const Json row = query("SELECT title, done_at IS NOT NULL AS done FROM tasks WHERE id = ?1", {task});
      if (!row.empty()) held[task] = row[0];
    }
    return held;
  }

  // One round's cycle, run here or in a process killed midway; a pull may
  // not change what the desk itself set on its tasks.
  void cycle_of_round() {
    const auto before = own_tasks();
    if (std::uniform_int_distribution<int>(0, 3)(plan) == 0)
      killed_cycle(std::uniform_int_distribution<std::size_t>(1, 12)(plan));
    else
      sync_once();
    const auto after = own_tasks();
    for (const auto& [task, held] : before) {
      const auto found = after.find(task);
      if (found == after.end() || found->second != held) {
        ++figures.reverted;
        ADD_FAILURE() << "task " << task << " was " << held.dump() << ", after the cycle "
                      << (found == after.end() ? std::string("gone") : found->second.dump());
      }
    }
  }

  bool drained() {
    return count("SELECT COUNT(*) FROM sync_outbox") == 0 &&
           count("SELECT COUNT(*) FROM messages WHERE status = 'queued'") == 0 &&
           count("SELECT COUNT(*) FROM recordings WHERE status = 'local'") == 0 &&
           count("SELECT COUNT(*) FROM sync_waiting_follow_ups") == 0;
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

  // The leads another desk registered: each once on the desk.
  void expect_centre_leads_once() {
    for (const std::int64_t lead : centre_leads) {
      const std::int64_t held = count("SELECT COUNT(*) FROM leads WHERE external_id = ?1", {std::to_string(lead)});
      if (held != 1) {
        held == 0 ? ++figures.lost : ++figures.duplicates;
        ADD_FAILURE() << "centre lead " << lead << " is on the desk " << held << " times";
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), static_cast<std::int64_t>(centre_leads.size()) + 1);
    const std::int64_t shared = count(
        "SELECT COUNT(*) FROM (SELECT external_id FROM tasks WHERE external_id IS NOT NULL GROUP BY external_id "
        "HAVING COUNT(*) > 1)");
    figures.duplicates += static_cast<int>(shared);
    EXPECT_EQ(shared, 0) << "follow-ups held by two tasks";
  }

  // One seeded run: the rounds under faults, then the drain.
  void run_seed(std::uint32_t seed, int made) {
    plan.seed(seed);
    centre.set_faults(fake_centre::FaultPlan{.seed = seed, .rate = 0.5});
    for (int round = 1; round <= made; ++round) {
      centre_work(round);
      work(round);
      // A leads list refused while the follow-ups list answers.
      const bool refuse_leads = std::uniform_int_distribution<int>(0, 3)(plan) == 0;
      lists->refused_lead_page = refuse_leads ? 1 : 0;
      figures.refused_pages += refuse_leads ? 1 : 0;
      if (std::uniform_int_distribution<int>(0, 4)(plan) == 0) {
        centre.script("POST", "/desk/messages/",
                      fake_centre::Reply::refusal(422, "invalid_recipient", "This number cannot take messages."));
        ++figures.refused_sms;
      }
      cycle_of_round();
      if (HasFatalFailure()) return;
    }
    const int faults = centre.faults_injected();
    centre.set_faults(std::nullopt);
    lists->refused_lead_page = 0;

    const auto drain_start = std::chrono::steady_clock::now();
    int passes = 0;
    for (; passes < 40 && !drained(); ++passes) sync_once();
    sync_once();  // a clean pull after the last push
    const auto drain_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drain_start).count();
    ASSERT_TRUE(drained()) << query("SELECT tbl, row_id, last_error FROM sync_outbox").dump()
                           << query("SELECT id, status, error FROM messages WHERE status = 'queued'").dump()
                           << query("SELECT id, status, attempts, error FROM recordings WHERE status = 'local'").dump()
                           << query("SELECT id, lead FROM sync_waiting_follow_ups").dump();
    EXPECT_GT(faults, made);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
    EXPECT_EQ(test::must(db::query_text(conn(), "PRAGMA integrity_check")), std::optional<std::string>("ok"));

    expect_follow_ups_match();
    expect_centre_leads_once();

    // Touches: each timeline entry once at the centre, linked on the desk.
    const auto touches = desk->received_touches();
    const std::int64_t entries = count("SELECT COUNT(*) FROM activities WHERE lead_id = ?1", {lead_id});
    EXPECT_EQ(static_cast<std::int64_t>(touches.size()), entries);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM activities WHERE external_id LIKE 'touch:%'"), entries);

    // Messages: each SMS once at the desk service unless refused for good,
    // which the desk shows on the message; each app message once in one thread.
    const std::int64_t refused =
        count("SELECT COUNT(*) FROM messages WHERE channel = 'sms' AND status = 'failed' AND error IS NOT NULL");
    EXPECT_LE(refused, figures.refused_sms);
    EXPECT_EQ(refused > 0, figures.refused_sms > 0);
    {
      std::lock_guard hold(messages->mutex);
      EXPECT_EQ(static_cast<std::int64_t>(messages->desk_messages.size()) + refused, made);
      ASSERT_EQ(messages->threads.size(), 1u);
      EXPECT_EQ(messages->threads.begin()->second.messages.size(), static_cast<std::size_t>(made));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status IN ('sent', 'sending', 'delivered')"),
              2 * made - refused);

    // Recordings: each uploaded once, with the centre's number.
    {
      std::lock_guard uploads_hold(recordings->mutex);
      EXPECT_EQ(recordings->uploads.size(), static_cast<std::size_t>(made));
    }
    EXPECT_EQ(count("SELECT COUNT(DISTINCT server_id) FROM recordings"), made);

    std::cout << "seed " << seed << ": changes " << made * 13 << ", requests " << centre.request_count() << ", faults "
              << faults << ", kills " << figures.kills << ", refused lead lists " << figures.refused_pages
              << ", refused SMS " << refused << ", duplicates " << figures.duplicates << ", lost " << figures.lost
              << ", reverted " << figures.reverted << ", drained in " << passes << " passes, " << drain_ms << " ms"
              << std::endl;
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
