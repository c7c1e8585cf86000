// The real executable under a display (xvfb-run), started with no arguments on
// a fresh workspace, watched from outside with Xlib the way a desktop sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_catalog.hpp"
#include "support/fake_centre_leads.hpp"
#include "support/wait.hpp"
#include "x11_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using window_test::Rgb;

const Rgb kWindowColour{0xf7, 0xf3, 0xec};

// The window's web processes can still be writing their caches for a moment
// after the program has exited: try again briefly instead of failing on it.
void remove_when_quiet(const fs::path& path) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return;
    std::this_thread::sleep_for(100ms);
  }
  fs::remove_all(path);
}

class WindowApp : public testing::Test {
 protected:
  void SetUp() override {
    m_base = fs::temp_directory_path() / ("corvantis-app-" + std::to_string(getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_base);
    fs::create_directories(m_base);
  }
  void TearDown() override { remove_when_quiet(m_base); }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"CORVANTIS_CRM_DIR", (m_base / "workspace").string()},
            {"CORVANTIS_CRM_BRIDGE", std::nullopt},
            {"XDG_DATA_HOME", (m_base / "data").string()},
            {"XDG_CACHE_HOME", (m_base / "cache").string()},
            {"XDG_CONFIG_HOME", (m_base / "config").string()}};
  }
  // What the probe library logged from the page, or null before it has. The
  // page's console reaches the standard output or the error output, depending
  // on the web view's version.
  json probe_result() const {
    for (const char* name : {"stdout.txt", "stderr.txt"}) {
      std::ifstream in(m_base / name);
      std::string line;
      while (std::getline(in, line)) {
        const auto at = line.find("probe-result:");
        if (at != std::string::npos) return json::parse(line.substr(at + 13), nullptr, false);
      }
    }
    return nullptr;
  }
  std::string stderr_text() const {
    std::ifstream in(m_base / "stderr.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path m_base;
};

TEST_F(WindowApp, OpensItsWindowOnTheInterfaceAndClosesWithExitCodeZero) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  window_test::X11Probe probe;
  ASSERT_TRUE(probe.connected());
  const auto start = window_test::now_ns();
  // The probe library shows what the page's own `crm` calls come back with.
  auto env = environment();
  env["LD_PRELOAD"] = PAGE_PROBE;
  window_test::ChildProcess app({CRM_BINARY}, env, (m_base / "stderr.txt").string(), (m_base / "stdout.txt").string());

  std::optional<window_test::WindowInfo> window;
  std::optional<Rgb> first_seen;  // a corner of the first frame that could be read
  double mapped_ms = -1, painted_ms = -1, painted_share = 0;
  while (window_test::ms_since(start) < 60000 && !app.poll()) {
    if (!window) {
      window = probe.find("Corvantis CRM");
      if (window) mapped_ms = window_test::ms_since(start);
    }
    if (window && !first_seen) first_seen = probe.pixel(window->id, 2, 2);
    if (window) {
      const auto share = probe.share_differing(window->id, window->width, window->height, kWindowColour);
      if (share && *share > 0) {
        painted_ms = window_test::ms_since(start);
        painted_share = *share;
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(window.has_value()) << "no window titled Corvantis CRM\n" << stderr_text();
  // Before the page paints, the window shows its own colour, never black.
  EXPECT_EQ(first_seen, kWindowColour);
  EXPECT_EQ(window->width, 1480);
  EXPECT_EQ(window->height, 920);
  EXPECT_EQ(window->min_width, 1120);
  EXPECT_EQ(window->min_height, 700);
  EXPECT_NEAR(window->x, (window->screen_width - 1480) / 2, 1);
  EXPECT_NEAR(window->y, (window->screen_height - 920) / 2, 1);
  EXPECT_TRUE(window->has_icon);
  ASSERT_GT(painted_ms, 0) << "the interface never painted\n" << stderr_text();
  std::printf("window mapped after %.0f ms; interface painted after %.0f ms (%.1f%% of the window)\n", mapped_ms,
              painted_ms, painted_share * 100);
  // The workspace was opened before the window.
  EXPECT_TRUE(fs::exists(m_base / "workspace" / "crm.db"));

  // A call from the page comes back with a value, and one with the rejection text.
  json result;
  while (result.is_null() && window_test::ms_since(start) < 90000 && !app.poll()) {
    std::this_thread::sleep_for(10ms);
    result = probe_result();
  }
  ASSERT_FALSE(result.is_null()) << "the page's calls never came back\n" << stderr_text();
  std::printf("the page's calls came back %.0f ms after the start\n", window_test::ms_since(start));
  EXPECT_TRUE(result["location"].get<std::string>().starts_with("corvantis://localhost/")) << result;
  EXPECT_EQ(result["value"], json::parse(R"({"value":null})"));
  EXPECT_EQ(result["rejection"], json::parse(R"({"error":"unauthorized: Sign in to continue."})"));

  // Later on the title is still the product's, whatever the page did with its own.
  const auto later = probe.find("Corvantis CRM");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->width, 1480);

  probe.request_close(window->id);
  EXPECT_EQ(app.wait(test::kGenerousDeadline), 0) << stderr_text();
}

// A screen smaller than the window: the first size is kept, not shrunk to fit.
TEST_F(WindowApp, KeepsItsFirstSizeOnASmallScreen) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = ":" + std::to_string(140 + getpid() % 100);
  window_test::ChildProcess server({"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                                   (m_base / "xvfb.txt").string());
  std::unique_ptr<window_test::X11Probe> probe;
  ASSERT_TRUE(test::wait_until([&] {
    probe = std::make_unique<window_test::X11Probe>(display);
    return probe->connected();
  })) << "the small screen did not start";
  auto env = environment();
  env["DISPLAY"] = display;
  window_test::ChildProcess app({CRM_BINARY}, env, (m_base / "stderr.txt").string());
  std::optional<window_test::WindowInfo> window;
  test::wait_until([&] {
    window = probe->find("Corvantis CRM");
    return window || app.poll();
  });
  ASSERT_TRUE(window.has_value()) << stderr_text();
  EXPECT_EQ(window->screen_width, 1280);
  EXPECT_EQ(window->width, 1480);
  EXPECT_EQ(window->height, 920);
  probe->request_close(window->id);
  EXPECT_EQ(app.wait(test::kGenerousDeadline), 0) << stderr_text();
}

// A stop asked from outside (a session's log-out, a service manager) ends the
// program as closing its window does: exit code zero and no log left beside
// the workspace.
TEST_F(WindowApp, ASigtermClosesTheWindowAndLeavesNoLogBehind) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  window_test::X11Probe probe;
  ASSERT_TRUE(probe.connected());
  window_test::ChildProcess app({CRM_BINARY}, environment(), (m_base / "stderr.txt").string());
  ASSERT_TRUE(test::wait_until([&] { return probe.find("Corvantis CRM") || app.poll(); }));
  ASSERT_FALSE(app.poll().has_value()) << stderr_text();

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(test::kGenerousDeadline), 0) << stderr_text();
  const fs::path log = m_base / "workspace" / "crm.db-wal";
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << fs::file_size(log) << " bytes of log left";
  EXPECT_TRUE(fs::exists(m_base / "workspace" / "crm.db"));
}

// The port a bridge announced on its standard output in `path`, 0 before it has.
int announced_port(const fs::path& path) {
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string prefix = "bridge on http://127.0.0.1:";
  const auto at = text.find(prefix);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + prefix.size());
}

json call(httplib::Client& client, const std::string& op, const json& args, const json& token = nullptr) {
  const auto reply = client.Post("/call", json{{"token", token}, {"op", op}, {"args", args}}.dump(), "text/plain");
  return reply ? json::parse(reply->body, nullptr, false) : json();
}

// The window closed while the sync waits on a slow centre, a new lead's
// intake waiting behind it: the engine ends long before the centre answers
// (or the client gives up on it, after 25 s), and nothing more reaches the
// centre. The desk is linked and the lead entered through the bridge first.
TEST_F(WindowApp, ClosedBesideASlowCentreItEndsAtOnceAndSendsNothingMore) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  constexpr auto kWellShortOfTheAnswer = 20s;
  fake_centre::FakeCentre centre;
  fake_centre::Account director{.username = "director", .password = "director-pass", .principal_id = 14};
  director.full_name = "Dilnoza Karimova";
  fake_centre::add_auth_endpoints(centre, {}, {director});
  const auto catalog = fake_centre::add_catalog_endpoints(centre);
  fake_centre::list_catalog(centre, catalog);
  {
    std::lock_guard hold(catalog->mutex);
    catalog->stages[11] = {
        {"slug", "new"}, {"name", "New"}, {"category", "open"}, {"position", 1}, {"is_active", true}};
    catalog->sources[31] = {{"slug", "other"}, {"name", "Other"}, {"is_active", true}};
  }
  fake_centre::add_lead_endpoints(centre);
  {
    window_test::ChildProcess bridge({CRM_BINARY, "--bridge", "0"}, environment(), (m_base / "bridge-err.txt").string(),
                                     (m_base / "bridge-out.txt").string());
    int port = 0;
    ASSERT_TRUE(test::wait_until([&] { return (port = announced_port(m_base / "bridge-out.txt")) != 0; }));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60s);
    const json linked = call(client, "workspace.link_centre",
                             {{"url", centre.base_url()}, {"username", "director"}, {"password", "director-pass"}});
    ASSERT_EQ(linked["ok"], true) << linked.dump();
    centre.set_delay(60s);
    const json lead =
        call(client, "leads.create", {{"lead", {{"full_name", "Malika Yusupova"}, {"phone", "+998901234567"}}}},
             linked["data"]["token"]);
    ASSERT_EQ(lead["ok"], true) << lead.dump();
    ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
    ASSERT_EQ(bridge.wait(test::kGenerousDeadline), 0);
  }

  window_test::X11Probe probe;
  ASSERT_TRUE(probe.connected());
  const std::size_t before = centre.request_count();
  window_test::ChildProcess app({CRM_BINARY}, environment(), (m_base / "stderr.txt").string());
  std::optional<window_test::WindowInfo> window;
  ASSERT_TRUE(test::wait_until([&] { return (window = probe.find("Corvantis CRM")) || app.poll(); }));
  ASSERT_FALSE(app.poll().has_value()) << stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return centre.request_count() > before; })) << "the sync asked nothing";

  const std::size_t sent = centre.request_count();
  probe.request_close(window->id);
  EXPECT_EQ(app.wait(kWellShortOfTheAnswer), 0) << stderr_text();
  EXPECT_EQ(centre.request_count(), sent);
}

TEST_F(WindowApp, WithoutADisplayItSaysItCouldNotStart) {
  auto env = environment();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  window_test::ChildProcess app({CRM_BINARY}, env, (m_base / "stderr.txt").string());
  EXPECT_EQ(app.wait(30s), 101);
  EXPECT_TRUE(stderr_text().starts_with("Corvantis CRM could not start: ")) << stderr_text();
}

}  // namespace
