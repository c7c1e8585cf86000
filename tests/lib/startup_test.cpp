/*
 * Checks the decisions made at start-up: which folder holds the workspace, what the command line
 * asks for, and which background threads are started. The first two are tables of inputs and
 * expected answers, with the environment passed in as a function so that the process's own
 * variables play no part. The thread tests pass in a starter that refuses and compare what reaches
 * stderr, then run the real starter once.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "lib/startup.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

// The reader owns a copy of the map, so it can outlive the argument. An absent name gives nullopt
// and an empty value gives "", a difference the folder cases depend on.
lib::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WorkspaceFolder, TakesTheFirstRuleThatApplies) {
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* expect;
  } cases[] = {
      {"dir wins", {{"CORVANTIS_CRM_DIR", "/w"}, {"APPDATA", "/a"}}, "/w"},
      {"empty dir is the current folder", {{"CORVANTIS_CRM_DIR", ""}, {"HOME", "/h"}}, ""},
      {"appdata", {{"APPDATA", "/a"}, {"HOME", "/h"}}, "/a/Corvantis CRM"},
      {"xdg", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/corvantis-crm"},
      {"empty xdg falls to home", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/corvantis-crm"},
      {"nothing set", {}, "./.local/share/corvantis-crm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::workspace_folder(env_of(c.vars)), c.expect);
  }
}

// A port that can't be used leaves bridge mode on with 5184: "0065536" is one past the 16-bit
// range, while "006203" and "+6000" are read as plain decimals. Only the argument right after the
// first "--bridge" counts, so the 7000 behind a second one is ignored.
TEST(Arguments, ReadTheBridgePort) {
  const struct {
    std::vector<std::string> args;
    bool bridge;
    std::uint16_t port;
  } cases[] = {
      {{}, false, 5184},
      {{"--bridge"}, true, 5184},
      {{"--bridge", "6000"}, true, 6000},
      {{"--bridge", "+6000"}, true, 6000},
      {{"--bridge", "-1"}, true, 5184},
      {{"--bridge", "70000"}, true, 5184},
      {{"--bridge", "60a"}, true, 5184},
      {{"--bridge", ""}, true, 5184},
      {{"--bridge", "0"}, true, 0},
      {{"--bridge", "--bridge", "7000"}, true, 5184},
      {{"--bridge=6000"}, false, 5184},
      {{"x", "--bridge", "65535"}, true, 65535},
      {{"--bridge", "006203"}, true, 6203},
      {{"--bridge", "+006203"}, true, 6203},
      {{"--bridge", "000"}, true, 0},
      {{"--bridge", "0000000000000000065535"}, true, 65535},
      {{"--bridge", "0065536"}, true, 5184},
      {{"--bridge", "99999999999999999999"}, true, 5184},
      {{"--bridge", "+"}, true, 5184},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in the trace, as in "[--bridge][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const lib::Launch launch = lib::parse_arguments(c.args);
    EXPECT_EQ(launch.bridge_mode, c.bridge);
    EXPECT_EQ(launch.bridge_port, c.port);
  }
}

TEST(BackgroundThreads, OneThatCannotStartIsReportedAndStartUpGoesOn) {
  auto app = std::make_shared<db::App>("", test::fresh_workspace());
  const std::string tick_line = "[crm] the tick thread could not be started: Resource temporarily unavailable\n";
  const std::string bridge_line = "[crm] the bridge thread could not be started: Resource temporarily unavailable\n";
  const struct {
    const char* name;
    bool bridge_mode;
    std::map<std::string, std::string> env;
    std::string expect;
  } cases[] = {
      {"window with a bridge beside it", false, {{"CORVANTIS_CRM_BRIDGE", "6203"}}, tick_line + bridge_line},
      {"window without a bridge", false, {}, tick_line},
      {"window, no port in the variable", false, {{"CORVANTIS_CRM_BRIDGE", "x"}}, tick_line},
      {"bridge mode never reads the variable", true, {{"CORVANTIS_CRM_BRIDGE", "6203"}}, tick_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Launch launch;
    launch.bridge_mode = c.bridge_mode;
    // The returned text is the reason for the refusal, where nullopt would mean started. The work
    // is dropped, so no case leaves a thread running on the shared app.
    const lib::ThreadStarter refuse = [](std::function<void()>) -> std::optional<std::string> {
      return "Resource temporarily unavailable";
    };
    // Capturing afresh for each case keeps one case's lines out of the next comparison.
    testing::internal::CaptureStderr();
    lib::start_background_threads(app, launch, lib::DailyPass::done, env_of(c.env), refuse);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
  }
}

TEST(BackgroundThreads, StartsWorkOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  EXPECT_EQ(lib::start_detached([&ran] { ran.set_value(std::this_thread::get_id()); }), std::nullopt);
  // A detached thread can't be joined, so get() does the waiting; work run inline would report
  // this thread's own id.
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
