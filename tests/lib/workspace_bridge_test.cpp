// From a new workspace into the sample centre through the real executable.
#include <gtest/gtest.h>
#include <httplib.h>

#include "db/db.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;

struct WorkspaceBridge : ::testing::Test {
  std::filesystem::path folder = test::temp_folder("crm-workspace-bridge");
  int port = test::free_port();
  test::Process process{
      {CRM_BINARY, "--bridge", std::to_string(port)}, {"CORVANTIS_CRM_DIR=" + folder.string()}, folder};
  httplib::Client client{"127.0.0.1", port};

  void SetUp() override {
    ASSERT_TRUE(process.wait_output("bridge on", 10s)) << process.err();
    client.set_read_timeout(30s);
  }

  Json data(const std::string& op, const Json& args = Json::object()) {
    const auto reply = client.Post("/call", Json{{"op", op}, {"args", args}}.dump(), "text/plain");
    EXPECT_TRUE(reply);
    if (!reply) return Json();
    const Json body = Json::parse(reply->body);
    EXPECT_EQ(body["ok"], true) << op << ": " << body.dump();
    return body["data"];
  }
};

TEST_F(WorkspaceBridge, ANewWorkspaceStartsTheSample) {
  EXPECT_EQ(data("workspace.status", {{"lang", "en"}})["mode"], "new");
  EXPECT_EQ(data("workspace.start_sample")["mode"], "sample");
  const Json status = data("workspace.status");
  EXPECT_EQ(status["mode"], "sample");
  EXPECT_EQ(status["sync"]["state"], "off");
  const Json signed_in = data("auth.login", {{"username", "bekzod"}, {"password", "plumwheel"}});
  EXPECT_EQ(signed_in["user"]["full_name"], "Bekzod Aliyev");
  EXPECT_EQ(signed_in["user"]["role"], "admin");
}

}  // namespace
