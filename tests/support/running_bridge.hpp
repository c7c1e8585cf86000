// A test that runs the real executable's bridge on a workspace folder, posts
// calls to it as the interface does, and reads the workspace beside it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "support/bridge_call.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace test {

class RunningBridge : public ::testing::Test {
 protected:
  // The engine opens `workspace` (made beforehand, or an empty folder) when
  // the test is set up; calls that name no token go under `token`. A test
  // that builds its workspace itself passes none and calls `start`.
  explicit RunningBridge(std::filesystem::path workspace = {}, db::Json token = nullptr)
      : folder(std::move(workspace)), default_token(std::move(token)) {}

  void SetUp() override {
    if (!folder.empty()) start(folder);
  }
  // The engine ends before the test's other members (a fake centre) go.
  void TearDown() override { process.reset(); }

  // Opens the engine on `workspace` and waits until its bridge listens; the
  // test stops there when it never does.
  void start(std::filesystem::path workspace) {
    folder = std::move(workspace);
    process = std::make_unique<Process>(bridge_command(CRM_BINARY),
                                        std::vector<std::string>{"CORVANTIS_CRM_DIR=" + folder.string()}, folder);
    port = announced_port(*process, kGenerousDeadline);
    ASSERT_NE(port, 0) << process->err();
  }

  // A client of the bridge's own; each call has one, so calls may run side
  // by side. A loaded machine can hold a reply up for many seconds.
  httplib::Client client() const {
    httplib::Client client{"127.0.0.1", port};
    client.set_read_timeout(std::chrono::seconds(60));
    return client;
  }

  // The bridge's whole reply to `op`.
  db::Json post(const std::string& op, const db::Json& args, const db::Json& as) {
    auto own = client();
    return post_call(own, op, args, as);
  }
  db::Json post(const std::string& op, const db::Json& args) { return post(op, args, default_token); }

  // The data of a reply that must be a success.
  db::Json data(const std::string& op, const db::Json& args, const db::Json& as) {
    const db::Json reply = post(op, args, as);
    EXPECT_EQ(reply["ok"], true) << op << ": " << reply.dump();
    return reply["data"];
  }
  db::Json data(const std::string& op, const db::Json& args = db::Json::object()) {
    return data(op, args, default_token);
  }

  // The error text of a reply that must be a refusal.
  std::string error(const std::string& op, const db::Json& args, const db::Json& as) {
    const db::Json reply = post(op, args, as);
    EXPECT_EQ(reply["ok"], false) << op << ": " << reply.dump();
    return reply.value("error", "");
  }
  std::string error(const std::string& op, const db::Json& args = db::Json::object()) {
    return error(op, args, default_token);
  }

  // A connection of the test's own to the workspace, beside the engine's.
  std::unique_ptr<db::Connection> beside() const {
    auto conn = db::open_connection((folder / "crm.db").string());
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(db::set_busy_timeout(*conn.value(), 5000).ok());
    return std::move(conn).value();
  }
  db::Json rows(std::string_view sql) const {
    auto result = db::query_json(*beside(), sql);
    EXPECT_TRUE(result.ok()) << result.error().text();
    return result.ok() ? result.value() : db::Json();
  }
  void write(std::string_view sql) const {
    auto written = db::execute_batch(*beside(), sql);
    EXPECT_TRUE(written.ok()) << written.error().text();
  }
  // The rows `sql` gives once it gives any, asked again until `limit`; the
  // empty list when none came by then.
  db::Json wait_for_rows(std::string_view sql, std::chrono::seconds limit = kGenerousDeadline) const {
    db::Json found;
    wait_until([&] { return !(found = rows(sql)).empty(); }, limit, std::chrono::milliseconds(200));
    return found;
  }

  std::filesystem::path folder;
  db::Json default_token;
  std::unique_ptr<Process> process;
  int port = 0;
};

}  // namespace test
