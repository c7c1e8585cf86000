#include <gtest/gtest.h>

#include <map>

#include "lib/startup.hpp"

namespace {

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
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const lib::Launch launch = lib::parse_arguments(c.args);
    EXPECT_EQ(launch.bridge_mode, c.bridge);
    EXPECT_EQ(launch.bridge_port, c.port);
  }
}

}  // namespace
