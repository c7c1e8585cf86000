// One sync cycle and the sync thread's tick: the session check, the push, and
// the state the interface reads, against the fake centre.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "db/session.hpp"
#include "db/settings.hpp"
#include "support/fake_centre_catalog.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/wait.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;
using fake_centre::Reply;

constexpr const char* kOffline =
    "The centre cannot be reached. Your work is kept here and goes when the connection is back.";
constexpr const char* kNoDesk =
    "This centre's server does not have the Corvantis CRM service yet: leads, stages and follow-ups are shared, "
    "while calls, scripts, messages and LumoAI stay on this device until it is added.";

constexpr const char* kWrongLeadsAnswer =
    "The centre's answer to /crm/leads/ is not what it gives there (a network's sign-in page or a proxy may stand "
    "in between): the desk asks again in a while.";

class Cycle : public test::LinkedDesk {
 protected:
  Cycle() {
    *crm_sync::sync_status().lock() = SyncStatus{};
    crm_sync::sync_now_flag() = false;
    test::answer_lists_empty(centre);
  }
  SyncStatus status() { return *crm_sync::sync_status().lock(); }
  std::string cycle_error() {
    const auto result = crm_sync::run_sync_cycle(*app);
    return result.ok() ? std::string("(no error)") : result.error().text();
  }
  Json setting(const char* key) { return db::stored_setting(conn(), key).value_or(Json("(none)")); }
  std::size_t session_checks() { return centre.requests_to("GET", "/desk/session/").size(); }

  std::shared_ptr<fake_centre::CatalogState> catalog = fake_centre::add_catalog_endpoints(centre);
  std::shared_ptr<fake_centre::DeskState> desk = fake_centre::add_desk_endpoints(centre);
};

TEST_F(Cycle, ASuccessfulCycleStoresTheFeaturesAndEndsIdle) {
  centre.script("GET", "/desk/session/", Reply::data({{"features", {{"ai", true}}}}));
  run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
  EXPECT_EQ(cycle_error(), "(no error)");
  EXPECT_EQ(setting("centre_features"), (Json{{"ai", true}}));
  EXPECT_EQ(setting("centre_desk"), true);
  EXPECT_EQ(centre.requests_to("POST", "/crm/stages/").size(), 1u);  // the push ran
  const SyncStatus after = status();
  EXPECT_EQ(after.state, "idle");
  EXPECT_FALSE(after.message.has_value());
  EXPECT_EQ(after.desk, true);
  ASSERT_TRUE(after.last_success_at.has_value());
  EXPECT_EQ(after.last_success_at->size(), 20u);
  EXPECT_TRUE(after.last_cycle_at.has_value());

  // Within 300 s the session is not asked again.
  EXPECT_EQ(cycle_error(), "(no error)");
  EXPECT_EQ(session_checks(), 1u);
}

TEST_F(Cycle, TheSessionAnswerDecidesWhatIsStored) {
  struct Case {
    const char* name;
    Reply reply;
    Json features;  // "(none)": not saved
    Json desk;
    std::optional<bool> status_desk;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"2xx without features", Reply::data(Json::object()), nullptr, true, true, std::nullopt},
      {"no desk service",
       Reply::refusal(404, "not_found"),
       {{"ai", false},
        {"email", false},
        {"push", false},
        {"recordings", false},
        {"sms", false},
        {"transcription", false}},
       false,
       false,
       kNoDesk},
      // A centre that failed to answer leaves the cycle in error: nothing says it synced.
      {"server error", Reply::refusal(500, ""), "(none)", "(none)", std::nullopt,
       "The centre had a problem answering (500)."},
      // An account that lost its permission has not synced either.
      {"forbidden", Reply::refusal(403, "crm_not_allowed"), "(none)", "(none)", std::nullopt,
       "The centre does not allow this account to do that."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *crm_sync::sync_status().lock() = SyncStatus{};
    run("DELETE FROM settings WHERE key IN ('centre_features', 'centre_desk')");
    centre.script("GET", "/desk/session/", c.reply);
    const bool failing = c.reply.status >= 500 || c.reply.status == 403;
    EXPECT_EQ(cycle_error(), failing ? "error: " + *c.message : "(no error)");
    EXPECT_EQ(setting("centre_features"), c.features);
    EXPECT_EQ(setting("centre_desk"), c.desk);
    const SyncStatus after = status();
    EXPECT_EQ(after.state, failing ? "error" : "idle");
    EXPECT_EQ(after.last_success_at.has_value(), !failing);
    EXPECT_EQ(after.desk, c.status_desk);
    EXPECT_EQ(after.message, c.message);
    EXPECT_TRUE(after.session_checked_at.has_value());
  }
}

TEST_F(Cycle, AnUnreachableCentreLeavesTheLastSuccessAndAsksAgainNextTime) {
  centre.script("GET", "/desk/session/", Reply::data(Json::object()));
  EXPECT_EQ(cycle_error(), "(no error)");
  const auto succeeded_at = status().last_success_at;
  crm_sync::sync_status().lock()->session_checked_at.reset();

  run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
  centre.script("GET", "/desk/session/", Reply{.drop = true});
  EXPECT_EQ(cycle_error(), "offline: The centre cannot be reached.");
  SyncStatus after = status();
  EXPECT_EQ(after.state, "offline");
  EXPECT_EQ(after.message, kOffline);
  EXPECT_EQ(after.last_success_at, succeeded_at);
  EXPECT_TRUE(after.offline_at.has_value());
  EXPECT_FALSE(after.session_checked_at.has_value());
  EXPECT_TRUE(centre.requests_to("POST", "/crm/stages/").empty());  // nothing pushed

  EXPECT_EQ(cycle_error(), "(no error)");  // asks again, and this time it answers
  after = status();
  EXPECT_EQ(after.state, "idle");
  EXPECT_FALSE(after.offline_at.has_value());
  EXPECT_EQ(session_checks(), 3u);
}

TEST_F(Cycle, AnEndedSessionDuringThePushShowsItsSentence) {
  centre.script("GET", "/desk/session/", Reply::data(Json::object()));
  run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
  centre.script("POST", "/crm/stages/", Reply::refusal(401, "expired", "Token expired."));
  EXPECT_EQ(cycle_error(), "unauthorized: Your session with the centre has ended. Sign in again.");
  const SyncStatus after = status();
  EXPECT_EQ(after.state, "error");
  EXPECT_EQ(after.message, "Your session with the centre has ended. Sign in again.");
  EXPECT_FALSE(after.last_success_at.has_value());

  // The next tick signs the person out here; with no key left it asks for a sign-in.
  crm_sync::sync_tick(*app);
  EXPECT_EQ(count("SELECT COUNT(*) FROM centre_keys"), 0);
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().message, "Sign in to bring your centre's changes in.");
}

TEST_F(Cycle, TheTickRunsACycleWhenAskedOrTenSecondsAfterTheLast) {
  centre.on("GET", "/desk/session/", [](const fake_centre::Request&) { return Reply::data(Json::object()); });
  crm_sync::sync_tick(*app);  // no cycle has ended yet
  EXPECT_EQ(session_checks(), 1u);
  crm_sync::sync_status().lock()->session_checked_at.reset();
  crm_sync::sync_tick(*app);  // the last one ended just now
  EXPECT_EQ(session_checks(), 1u);
  crm_sync::sync_now_flag() = true;
  crm_sync::sync_tick(*app);
  EXPECT_EQ(session_checks(), 2u);
  EXPECT_FALSE(crm_sync::sync_now_flag());
  crm_sync::sync_status().lock()->last_cycle_at = crm_sync::Clock::now() - std::chrono::seconds(10);
  crm_sync::sync_status().lock()->session_checked_at.reset();
  crm_sync::sync_tick(*app);
  EXPECT_EQ(session_checks(), 3u);
}

// A tick that threw left the state at "syncing" for good and ended the sync
// thread; the state now tells of the failure, and a later tick syncs again.
TEST_F(Cycle, ATickThatThrowsShowsItsFailureAndTheNextTickSyncs) {
  centre.on("GET", "/desk/session/", [](const fake_centre::Request&) { return Reply::data(Json::object()); });
  crm_sync::run_tick_surviving(*app, [](db::App&) {
    crm_sync::sync_status().lock()->state = "syncing";
    throw std::runtime_error("a reply nobody expected");
  });
  SyncStatus after = status();
  EXPECT_EQ(after.state, "error");
  EXPECT_EQ(after.message,
            "The sync stopped on an unexpected failure (a reply nobody expected). It tries again shortly.");
  crm_sync::run_tick_surviving(*app, [](db::App&) { throw 42; });
  EXPECT_EQ(status().message, "The sync stopped on an unexpected failure (unknown failure). It tries again shortly.");

  crm_sync::sync_now_flag() = true;
  crm_sync::run_tick_surviving(*app, crm_sync::sync_tick);
  after = status();
  EXPECT_EQ(after.state, "idle");
  EXPECT_FALSE(after.message.has_value());
}

// Whether the kernel has the thread asleep: blocked on a lock, in this test.
bool thread_sleeps(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

// "Sync now" pressed while a cycle is pulling: that cycle sent its changes
// before the person's newest one, so its outcome must not be the answer. The
// answer comes once a cycle begun after the ask has sent that change.
TEST_F(Cycle, SyncNowAnswersOnlyAfterACycleBegunAfterTheAsk) {
  run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')", {db::token_digest("sync-token")});
  std::promise<void> let_go;
  const std::shared_future<void> pull_may_go = let_go.get_future().share();
  std::atomic<bool> pulling{false};
  centre.on("GET", "/crm/sources/", [&pulling, pull_may_go](const fake_centre::Request&) {
    pulling = true;
    pull_may_go.wait();
    return Reply::data(Json::array());
  });
  std::atomic<pid_t> asker{0};
  std::optional<db::Result<Json>> answer;
  std::thread running, asking;
  // However the test ends, the held pull goes on and both threads are joined.
  struct LetGoAndJoin {
    std::promise<void>& let_go;
    std::thread& running;
    std::thread& asking;
    bool gone = false;
    void go() {
      if (!gone) let_go.set_value();
      gone = true;
    }
    ~LetGoAndJoin() {
      go();
      if (running.joinable()) running.join();
      if (asking.joinable()) asking.join();
    }
  } threads{let_go, running, asking};

  running = std::thread([&] { (void)crm_sync::run_sync_cycle(*app); });
  ASSERT_TRUE(test::wait_until([&] { return pulling.load(); }));
  run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
  asking = std::thread([&] {
    asker = gettid();
    answer = crm_sync::centre_ops(app, "workspace.sync_now", Json::object(), std::string("sync-token"));
  });
  // The ask waits on the running cycle before the pull is let go.
  ASSERT_TRUE(test::wait_until([&] { return asker != 0 && thread_sleeps(asker); }));
  threads.go();
  running.join();
  asking.join();

  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(answer->value()["sync"]["state"], "idle");
  EXPECT_EQ(centre.requests_to("POST", "/crm/stages/").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  // The cycle of the ask asked for the session again.
  EXPECT_EQ(session_checks(), 2u);
}

TEST_F(Cycle, OutsideCentreModeTheTickDoesNothing) {
  centre::set_mode(*app, "sample");
  crm_sync::sync_now_flag() = true;
  crm_sync::sync_tick(*app);
  EXPECT_TRUE(centre.requests().empty());
  EXPECT_TRUE(crm_sync::sync_now_flag());
  EXPECT_EQ(status().state, "idle");
}

}  // namespace

// A cycle in which the centre failed to answer, or answered what cannot be
// read, says so and keeps the last clean cycle's time; the next clean cycle
// clears it.
TEST_F(Cycle, ACycleThatBroughtNothingInSaysSoUntilACleanOne) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"a busy centre", Reply::refusal(503, ""), "The centre had a problem answering (503)."},
      {"a page cut short", Reply{200, R"({"data":[{"id":1)"}, "The centre's answer could not be read."},
      {"a page that is not JSON", Reply{200, "<html>maintenance</html>"}, kWrongLeadsAnswer},
      {"a page without its list", Reply::data(Json::object()), kWrongLeadsAnswer},
  };
  EXPECT_EQ(cycle_error(), "(no error)");
  auto clean_at = status().last_success_at;
  ASSERT_TRUE(clean_at.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("GET", "/crm/leads/", c.reply);
    EXPECT_EQ(cycle_error(), std::string("error: ") + c.message);
    SyncStatus after = status();
    EXPECT_EQ(after.state, "error");
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.last_success_at, clean_at);

    EXPECT_EQ(cycle_error(), "(no error)");
    after = status();
    EXPECT_EQ(after.state, "idle");
    EXPECT_NE(after.message, c.message);
    ASSERT_NE(after.last_success_at, std::nullopt);
    // Kept to the second: the clean cycle may fall in the next one.
    EXPECT_GE(*after.last_success_at, *clean_at);
    clean_at = after.last_success_at;
  }
}

// Whatever the centre refused leaves the cycle in error with its sentence, as
// a busy centre does: a page of a list, the session of an account that lost
// its permission. The next clean cycle clears it.
TEST_F(Cycle, EveryRefusedReadSaysSoUntilACleanCycle) {
  struct Case {
    const char* name;
    const char* path;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"leads throttled", "/crm/leads/", Reply::refusal(429, "throttled"),
       "The centre is busy. Try again in a moment."},
      {"leads not allowed", "/crm/leads/", Reply::refusal(403, "permission_denied"),
       "The centre does not allow this account to do that."},
      {"follow-ups not there", "/crm/follow-ups/", Reply::refusal(404, "not_found"), "The centre does not have that."},
      {"stages not allowed", "/crm/stages/", Reply::refusal(403, "permission_denied"),
       "The centre does not allow this account to do that."},
  };
  EXPECT_EQ(cycle_error(), "(no error)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crm_sync::sync_status().lock()->stages_pulled_at.reset();  // the catalog is read in every case
    const auto clean_at = status().last_success_at;
    centre.script("GET", c.path, c.reply);
    EXPECT_NE(cycle_error(), "(no error)");
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().message, c.message);
    EXPECT_EQ(status().last_success_at, clean_at);

    EXPECT_EQ(cycle_error(), "(no error)");
    EXPECT_EQ(status().state, "idle");
  }
}

// A change the centre refused waits for its retry: a cycle pressed meanwhile
// has not sent it, so it does not say synced until the change is through.
TEST_F(Cycle, AChangeWaitingForItsRetryKeepsTheDeskFromSayingSynced) {
  centre.script("GET", "/desk/session/", Reply::data(Json::object()));
  run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
  centre.script("POST", "/crm/stages/", Reply::refusal(429, "throttled"));
  const std::string busy = "The centre is busy. Try again in a moment.";
  EXPECT_EQ(cycle_error(), "error: " + busy);
  EXPECT_EQ(status().message, busy);

  EXPECT_EQ(cycle_error(), "error: " + busy);  // the retry is not due yet
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().message, busy);
  EXPECT_FALSE(status().last_success_at.has_value());

  run("UPDATE sync_outbox SET next_try_at = NULL");
  EXPECT_EQ(cycle_error(), "(no error)");
  EXPECT_EQ(status().state, "idle");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// "Sync now" answers with the outcome of its own cycle, even when the sync
// thread's next cycle starts the moment it ends and has not synced anything.
TEST_F(Cycle, SyncNowAnswersItsOwnCycleNotTheNextOne) {
  run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')", {db::token_digest("sync-token")});
  std::promise<void> let_ask_go, let_next_go;
  const std::shared_future<void> ask_may_go = let_ask_go.get_future().share();
  const std::shared_future<void> next_may_go = let_next_go.get_future().share();
  std::atomic<bool> asked{false}, next_pulling{false};
  centre.on("GET", "/crm/sources/", [&asked, ask_may_go](const fake_centre::Request&) {
    asked = true;
    ask_may_go.wait();
    return Reply::data(Json::array());
  });
  centre.script("GET", "/crm/leads/", Reply::refusal(503, ""));  // the asked cycle's leads
  centre.on("GET", "/crm/leads/", [&next_pulling, next_may_go](const fake_centre::Request&) {
    next_pulling = true;
    next_may_go.wait();
    return Reply::data(Json::array());
  });
  std::atomic<pid_t> next_thread{0};
  std::optional<db::Result<Json>> answer;
  std::thread asking, next;
  struct LetGoAndJoin {
    std::promise<void>&ask, &next_promise;
    std::thread &asking, &next;
    bool ask_gone = false, next_gone = false;
    void ask_go() {
      if (!ask_gone) ask.set_value();
      ask_gone = true;
    }
    ~LetGoAndJoin() {
      ask_go();
      if (!next_gone) next_promise.set_value();
      if (asking.joinable()) asking.join();
      if (next.joinable()) next.join();
    }
  } threads{let_ask_go, let_next_go, asking, next};

  asking = std::thread(
      [&] { answer = crm_sync::centre_ops(app, "workspace.sync_now", Json::object(), std::string("sync-token")); });
  ASSERT_TRUE(test::wait_until([&] { return asked.load(); }));
  next = std::thread([&] {
    next_thread = gettid();
    (void)crm_sync::run_sync_cycle(*app);
  });
  ASSERT_TRUE(test::wait_until([&] { return next_thread != 0 && thread_sleeps(next_thread); }));
  threads.ask_go();
  asking.join();
  ASSERT_TRUE(test::wait_until([&] { return next_pulling.load(); }));
  EXPECT_EQ(status().state, "syncing");  // the next cycle is on its way

  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(answer->value()["sync"]["state"], "error");
  EXPECT_EQ(answer->value()["sync"]["error"], "The centre had a problem answering (503).");
}
