// The real executable, started on a temporary workspace and driven over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

struct Bridge {
  std::filesystem::path folder = test::temp_folder("crm-bridge");
  int port = test::free_port();
  test::Process process{{CRM_BINARY, "--bridge", std::to_string(port)},
                        {"CORVANTIS_CRM_DIR=" + folder.string()},
                        folder};
  httplib::Client client{"127.0.0.1", port};

  Bridge() {
    EXPECT_TRUE(process.wait_output("bridge on", 10s)) << process.err();
  }
};

TEST(BridgeProcess, ServesTheEnvelopeWithItsHeaders) {
  Bridge bridge;
  EXPECT_EQ(bridge.process.out(), "Corvantis CRM core: bridge on http://127.0.0.1:" + std::to_string(bridge.port) +
                                      " (workspace " + bridge.folder.string() + ")\n");
  auto get = bridge.client.Get("/anything");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"data":"Corvantis CRM core","ok":true})");
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/json; charset=utf-8");

  auto preflight = bridge.client.Options("/call");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");

  auto post = bridge.client.Post("/call", R"({"op":"leads.list","args":{}})", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");

  auto empty = bridge.client.Post("/call", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"error":"invalid: The request is not JSON.","ok":false})");

  httplib::Headers foreign = {{"Origin", "https://example.com"}};
  auto refused = bridge.client.Post("/call", foreign, R"({"op":"auth.me"})", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"error":"forbidden: Only pages on this computer can use the bridge.","ok":false})");
  EXPECT_TRUE(std::filesystem::exists(bridge.folder / "crm.db"));
}

TEST(BridgeProcess, RefusesBodiesOverTheLimit) {
  Bridge bridge;
  const std::string huge(81u * 1024u * 1024u, 'a');
  auto post = bridge.client.Post("/call", huge, "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, R"({"error":"invalid: The request could not be read.","ok":false})");
  auto after = bridge.client.Post("/call", R"({"op":"x"})", "text/plain");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"error":"unauthorized: Sign in to continue.","ok":false})");
}

TEST(BridgeProcess, PortInUseEndsWithCodeZero) {
  Bridge first;
  const auto folder = test::temp_folder("crm-second");
  test::Process second({CRM_BINARY, "--bridge", std::to_string(first.port)},
                       {"CORVANTIS_CRM_DIR=" + folder.string()}, folder);
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_EQ(second.err().rfind("[crm] the bridge could not listen on " + std::to_string(first.port) + ": ", 0), 0u)
      << second.err();
}

TEST(BridgeProcess, UnopenableWorkspaceEndsWithCodeOne) {
  const auto root = test::temp_folder("crm-bad");
  std::ofstream(root / "file") << "x";
  std::filesystem::create_directories(root / "notdb");
  std::ofstream(root / "notdb" / "crm.db") << std::string(4096, 'x');
  const struct {
    const char* name;
    std::filesystem::path dir;
    const char* expect_start;
  } cases[] = {
      {"folder under a file", root / "file" / "sub", "Corvantis CRM could not open its workspace: error: "},
      {"not a database", root / "notdb", "Corvantis CRM could not open its workspace: error: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process process({CRM_BINARY, "--bridge", "0"}, {"CORVANTIS_CRM_DIR=" + c.dir.string()}, root);
    EXPECT_EQ(process.wait_exit(10s), 1);
    EXPECT_EQ(process.err().rfind(c.expect_start, 0), 0u) << process.err();
    EXPECT_EQ(process.out(), "");
  }
}

}  // namespace
