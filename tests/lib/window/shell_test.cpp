// The window shell end to end under a display (xvfb-run): this binary starts
// itself as a child that opens the real window layer on a test page (embedded
// only into this binary) with the real router behind a few test operations.
// The page calls `crm`, fetches its own files and reports through `crm`; the
// parent looks at the window from outside with Xlib meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "lib/assets.hpp"
#include "lib/router.hpp"
#include "lib/window_shell.hpp"
#include "support/wait.hpp"
#include "sync/sync.hpp"
#include "x11_probe.hpp"

namespace window_test {
const lib::AssetTable& page_assets();
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using window_test::Rgb;

// How long one run of the window may take before the test gives up on its
// page. The page needs about 16 s on a quiet machine (11 of them waiting for
// the heap to be given back); on one loaded 30–50 on 8 cores it took over a
// minute, so only a page that hung runs out of this.
constexpr auto kWindowRunDeadline = 5min;

// ---- The child: the window on the test page ---------------------------------

std::shared_ptr<db::App> open_app(const std::string& folder) {
  auto conn = db::open_connection(folder + "/crm.db");
  if (!conn.ok()) throw std::runtime_error(conn.error().text());
  auto schema = db::execute_batch(*conn.value(), db::workspace_schema());
  if (!schema.ok()) throw std::runtime_error(schema.error().text());
  auto migrated = db::migrate_schema(*conn.value());
  if (!migrated.ok()) throw std::runtime_error(migrated.error().text());
  auto outbox = crm_sync::install(*conn.value());
  if (!outbox.ok()) throw std::runtime_error(outbox.error().text());
  return std::make_shared<db::App>(folder, std::move(conn).value());
}

// What /proc tells of one process.
struct ProcessStatus {
  pid_t pid = -1;
  pid_t parent = -1;
  std::string name;
  char state = 0;  // 'Z' once it has ended and waits to be collected
  long anon_kib = -1;
};

// None once the process is gone.
std::optional<ProcessStatus> process_status(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessStatus out{.pid = pid};
  std::string line;
  while (std::getline(status, line)) {
    const auto value = [&](std::size_t from) {
      const auto at = line.find_first_not_of(" \t", from);
      return at == std::string::npos ? std::string() : line.substr(at);
    };
    if (line.starts_with("Name:")) out.name = value(5);
    if (line.starts_with("State:")) out.state = value(6).c_str()[0];
    if (line.starts_with("PPid:")) out.parent = std::atoi(value(5).c_str());
    if (line.starts_with("RssAnon:")) out.anon_kib = std::atol(value(8).c_str());
  }
  return out;
}

std::vector<ProcessStatus> children_of(pid_t parent) {
  std::vector<ProcessStatus> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto status = process_status(std::stoi(pid));
    if (status && status->parent == parent) found.push_back(std::move(*status));
  }
  return found;
}

// The anonymous memory (MiB) of this process's web page process: what its
// script heap and its caches hold, without the libraries it shares. -1 when
// there is no such process.
double page_process_anon_mib() {
  for (const auto& child : children_of(getpid()))
    if (child.name.starts_with("WebKitWebProces") && child.anon_kib >= 0) return child.anon_kib / 1024.0;
  return -1;
}

// This process's own anonymous resident memory (MiB).
double own_anon_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8)) / 1024.0;
  return -1;
}

// Leaves the malloc heap holed as a walk through the pages does: about 48 MiB
// of small blocks, every 50th (and the last, so the heap's top cannot shrink
// by itself) kept alive and the rest freed. Returns the anonymous memory
// right after.
double hole_the_heap() {
  static std::vector<std::unique_ptr<char[]>> kept;
  constexpr int kBlocks = 48000;
  constexpr std::size_t kBlockBytes = 1000;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlockBytes]);
    std::memset(blocks.back().get(), i & 0x7f, kBlockBytes);
  }
  for (int i = 0; i < kBlocks; ++i)
    if (i % 50 == 0 || i == kBlocks - 1) kept.push_back(std::move(blocks[i]));
  blocks.clear();
  return own_anon_mib();
}

// The files of a GL driver mapped into this process: its windowing halves
// (GLX, EGL) and the driver itself with the compiler it links.
json mapped_gl_driver_files() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::set<std::string> found;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    for (const char* part : {"libGLX_", "libEGL_", "_dri.so", "libLLVM"})
      if (line.find(part, slash) != std::string::npos) found.insert(line.substr(slash));
  }
  return json(found);
}

int run_child(const std::string& report_dir, const std::string& workspace) {
  auto app = open_app(workspace);
  const auto main_thread = std::this_thread::get_id();
  lib::ShellSetup setup;
  setup.assets = &window_test::page_assets();
  setup.icons = &lib::icon_assets();
  setup.dispatch = [&](const std::string& op, const json& args,
                       const std::optional<std::string>& token) -> db::Result<json> {
    if (op == "test.report") {
      std::ofstream(report_dir + "/report-" + args.value("stage", json(0)).dump() + ".json") << args["results"].dump();
      if (args.value("close", false)) lib::close_window();
      return json(true);
    }
    if (op == "test.echo") return json{{"args", args}, {"token", token ? json(*token) : json()}};
    if (op == "test.slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 1000)));
      return json("slow");
    }
    if (op == "test.quick") return json("quick");
    if (op == "test.page_memory") return json(page_process_anon_mib());
    if (op == "test.hole_heap") return json(hole_the_heap());
    if (op == "test.program_memory") return json(own_anon_mib());
    if (op == "test.gl_driver_files") return mapped_gl_driver_files();
    if (op == "test.gl_vendors_variable") {
      const char* value = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
      return value ? json(value) : json();
    }
    if (op == "test.thread") return json(std::this_thread::get_id() != main_thread);
    if (op == "test.throw") throw std::runtime_error("boom");
    return lib::dispatch_op(app, op, args, token);
  };
  // A page that never reports must not hang the test; the parent reads the
  // missing report as the failure.
  std::thread([] {
    std::this_thread::sleep_for(kWindowRunDeadline);
    lib::close_window();
  }).detach();
  return lib::run_shell(setup);
}

// ---- The parent: one run of the child, watched from outside -----------------

struct WindowRun {
  std::optional<int> exit_code;
  std::optional<window_test::WindowInfo> window;  // as first seen, once painted
  // The window's title after the page's first report (it had just changed its
  // document title); empty when the window lost its title before the second.
  std::string title_after_report;
  double share_unpainted = -1;  // of the window, not in the page's colour
  double first_paint_ms = -1;
  json report1, report2;
  std::string stderr_text;
  // WebKit's own processes of the run (the page's, and the network process
  // that keeps the browser storage) had ended when the test went on.
  bool webkit_processes_ended = false;
};

const Rgb kPageColour{0x2c, 0x6a, 0x49};

// The processes WebKit started for the window `window`.
std::vector<pid_t> webkit_processes_of(pid_t window) {
  std::vector<pid_t> found;
  for (const auto& child : children_of(window))
    if (child.name.starts_with("WebKit")) found.push_back(child.pid);
  return found;
}

bool has_ended(pid_t pid) {
  const auto status = process_status(pid);
  return !status || status->state == 'Z' || status->state == 'X';
}

json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return json();
  return json::parse(in, nullptr, false);
}

WindowRun run_window_once(const fs::path& base, const std::string& self) {
  WindowRun run;
  const fs::path reports = base / ("reports-" + std::to_string(window_test::now_ns()));
  fs::create_directories(reports);
  fs::create_directories(base / "workspace");
  window_test::X11Probe probe;
  bool title_lost = false;  // the window's title changed while the page still ran
  std::vector<pid_t> webkit_processes;
  const auto start = window_test::now_ns();
  window_test::ChildProcess child({self, "--shell-child", reports.string(), (base / "workspace").string()},
                                  {{"XDG_DATA_HOME", (base / "data").string()},
                                   {"XDG_CACHE_HOME", (base / "cache").string()},
                                   {"XDG_CONFIG_HOME", (base / "config").string()}},
                                  (reports / "stderr.txt").string());
  const double deadline_ms = std::chrono::duration<double, std::milli>(kWindowRunDeadline).count();
  while (!child.poll() && window_test::ms_since(start) < deadline_ms) {
    if (!probe.connected()) break;
    auto found = probe.find("Corvantis CRM");
    if (found && run.first_paint_ms < 0) {
      const auto centre = probe.pixel(found->id, found->width / 2, found->height / 2);
      if (centre && *centre == kPageColour) {
        run.first_paint_ms = window_test::ms_since(start);
        run.window = found;
        run.share_unpainted = probe.share_differing(found->id, found->width, found->height, kPageColour).value_or(-1);
      }
    }
    // The page has used its storage by its first report, so the network
    // process that keeps it runs by then.
    if (webkit_processes.empty() && fs::exists(reports / "report-1.json"))
      webkit_processes = webkit_processes_of(child.pid());
    // Between the two reports the page's own clock runs 1.2 s and the window
    // handles its calls, so a title it took from the page would show by the
    // second. The second is checked after the window was looked for: the
    // window closes only once that report is written.
    if (run.window && !title_lost && fs::exists(reports / "report-1.json")) {
      if (found) {
        run.title_after_report = found->title;
      } else if (!fs::exists(reports / "report-2.json")) {
        run.title_after_report.clear();
        title_lost = true;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  // The child closes its window at the same deadline; give it time to end.
  run.exit_code = child.wait(kWindowRunDeadline + test::kGenerousDeadline);
  // WebKit's processes outlive the window by a moment: its network process
  // finishes writing the browser storage only after the window has gone. The
  // next run must not start before that, or it may read the storage first.
  run.webkit_processes_ended = test::wait_until([&] { return std::ranges::all_of(webkit_processes, has_ended); },
                                                test::kGenerousDeadline, std::chrono::milliseconds(20));
  run.report1 = read_json(reports / "report-1.json");
  run.report2 = read_json(reports / "report-2.json");
  std::ifstream err(reports / "stderr.txt");
  run.stderr_text.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return run;
}

class WindowShell : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    s_base = fs::temp_directory_path() / ("corvantis-window-" + std::to_string(getpid()));
    fs::create_directories(s_base);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    s_first = new WindowRun(run_window_once(s_base, self));
    s_second = new WindowRun(run_window_once(s_base, self));
  }
  static void TearDownTestSuite() {
    if (!s_base.empty()) fs::remove_all(s_base);
  }
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    ASSERT_NE(s_first, nullptr);
    ASSERT_EQ(s_first->exit_code, 0) << s_first->stderr_text;
    ASSERT_FALSE(s_first->report1.is_null()) << "the page never reported\n" << s_first->stderr_text;
    ASSERT_FALSE(s_first->report1.contains("failed")) << s_first->report1.dump();
  }
  const json& results() { return s_first->report1; }

  static inline fs::path s_base;
  static inline WindowRun* s_first = nullptr;
  static inline WindowRun* s_second = nullptr;
};

TEST_F(WindowShell, OpensTheWindowWithItsTitleSizeAndIcon) {
  const auto& w = s_first->window;
  ASSERT_TRUE(w.has_value()) << "no painted window titled Corvantis CRM";
  EXPECT_EQ(w->title, "Corvantis CRM");
  EXPECT_EQ(w->width, 1480);
  EXPECT_EQ(w->height, 920);
  EXPECT_EQ(w->min_width, 1120);
  EXPECT_EQ(w->min_height, 700);
  EXPECT_NEAR(w->x, (w->screen_width - 1480) / 2, 1);
  EXPECT_NEAR(w->y, (w->screen_height - 920) / 2, 1);
  EXPECT_TRUE(w->has_icon);
  // The page changed its document title; the window's stays.
  EXPECT_EQ(s_first->title_after_report, "Corvantis CRM");
  std::printf("first paint of the test page after %.0f ms\n", s_first->first_paint_ms);
}

TEST_F(WindowShell, ThePagePaintsTheWholeWindow) { EXPECT_EQ(s_first->share_unpainted, 0.0); }

TEST_F(WindowShell, CallsComeBackWithTheValueOrTheRejectionText) {
  struct Case {
    const char* name;
    const char* member;
    json expected;
  };
  const Case cases[] = {
      {"value", "echo", {{"value", {{"args", {{"n", 1}, {"text", "Oʻzbek ✓ 😀"}}}, {"token", "tok"}}}}},
      {"no args is null", "echo_without_args", {{"value", {{"args", nullptr}, {"token", nullptr}}}}},
      {"router value", "router_value", {{"value", nullptr}}},
      {"router rejection", "router_rejection", {{"error", "unauthorized: Sign in to continue."}}},
      {"no op", "no_op", {{"error", "invalid: The command `crm` needs `op` as text."}}},
      {"op a number", "op_number", {{"error", "invalid: The command `crm` needs `op` as text."}}},
      {"token a number", "token_number", {{"error", "invalid: The command `crm` needs `token` as text or null."}}},
      {"handler failure", "throws", {{"error", "error: the operation failed: boom"}}},
      {"not an object", "not_an_object", {{"error", "invalid: The command `crm` needs `op` as text."}}},
      {"never on the window's thread", "off_main_thread", {{"value", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results()[c.member], c.expected);
  }
  EXPECT_EQ(results()["handler"], true);
  EXPECT_EQ(results()["other_handlers"], json::array());
  EXPECT_EQ(results()["big"]["same"], true);
  std::printf("a 3,000,000-character argument went there and back in %.0f ms\n", results()["big"]["ms"].get<double>());
}

TEST_F(WindowShell, AQuickCallIsAnsweredBeforeASlowOne) {
  EXPECT_EQ(results()["order"], json::parse(R"(["quick","slow"])"));
}

TEST_F(WindowShell, ServesItsOwnFilesThroughTheWebView) {
  struct Case {
    const char* path;
    const char* type;
    const char* head;
  };
  constexpr Case cases[] = {
      {"/version.json?t=now", "application/json", "{\"build\":\"2026"},
      {"/leads/42", "text/html", "<!doctype html>"},
      {"/assets/missing-00000000.js", "text/html", "<!doctype html>"},
      {"/assets/app-00000001.js", "text/javascript", "// Drives the w"},
      {"/favicon.svg", "image/svg+xml", "<svg xmlns=\"htt"},
      {"/assets/face-00000002.woff2", "font/woff2", "wOF2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json& got = results()["fetch"][c.path];
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], c.type);
    EXPECT_TRUE(got["head"].get<std::string>().starts_with(c.head)) << got["head"];
    EXPECT_EQ(got["cache"], nullptr);
    EXPECT_EQ(got["policy"], nullptr);
  }
  const json& large = results()["large"];
  EXPECT_GT(large["bytes"].get<int>(), 1000000);
  std::printf("largest test asset (%d bytes) fetched by the page in %.1f ms\n", large["bytes"].get<int>(),
              large["ms"].get<double>());
}

// Walking the pages leaves short-lived garbage behind; a script heap sized
// for the whole computer let it pile up to about 280–530 MiB here, against
// 125–150 MiB when it is collected as it goes.
TEST_F(WindowShell, ThePageProcessCollectsItsGarbageAsItGoes) {
  const json& garbage = results()["garbage"];
  ASSERT_TRUE(garbage.contains("value")) << garbage.dump();
  const double anon_mib = garbage["value"].get<double>();
  EXPECT_GT(anon_mib, 0) << "no page process was found";
  EXPECT_LT(anon_mib, 220);
}

// The page's calls leave the program's heap holed; the window hands the free
// pages back while it runs instead of keeping them for good.
TEST_F(WindowShell, TheProgramGivesBackTheHeapItNoLongerUses) {
  const json& heap = results()["heap"];
  ASSERT_TRUE(heap["holed"].contains("value")) << heap.dump();
  ASSERT_TRUE(heap["later"].contains("value")) << heap.dump();
  const double holed = heap["holed"]["value"].get<double>(), later = heap["later"]["value"].get<double>();
  EXPECT_GT(holed - later, 30) << "anonymous memory right after " << holed << " MiB, later " << later << " MiB";
  std::printf("the program's anonymous memory: %.0f MiB with its heap holed, %.0f MiB a while later\n", holed, later);
}

// Neither the window's toolkit nor the page starts a GL context of its own:
// the window draws with cairo and the desk draws nothing in 3D. The program
// does not even load a GL driver, while the page's process, which needs one,
// is given back the usual search for it (it drew the page: see above).
TEST_F(WindowShell, NoGlContextForTheToolkitOrThePage) {
  EXPECT_EQ(results()["gl_driver_files"], json::array());
  EXPECT_EQ(results()["gl_vendors_variable"], nullptr);
  EXPECT_EQ(results()["webgl"], json::parse(R"({"webgl":false,"webgl2":false})"));
}

TEST_F(WindowShell, StaysOnItsOwnPage) {
  EXPECT_EQ(results()["window_open"], true);
  ASSERT_FALSE(s_first->report2.is_null()) << "the page was navigated away before its second report";
  EXPECT_EQ(s_first->report2["location"], results()["location"]);
  EXPECT_TRUE(results()["location"].get<std::string>().starts_with("corvantis://localhost/"));
}

TEST_F(WindowShell, BrowserStorageSurvivesARestart) {
  ASSERT_NE(s_second, nullptr);
  ASSERT_TRUE(s_first->webkit_processes_ended) << "the first window's WebKit processes did not end";
  // A second window whose page never got to read its storage says nothing
  // about what the first one stored.
  ASSERT_EQ(s_second->exit_code, 0) << s_second->stderr_text;
  ASSERT_FALSE(s_second->report1.is_null()) << "the second window's page never reported\n" << s_second->stderr_text;
  EXPECT_EQ(results()["stored_before"], nullptr);
  EXPECT_EQ(s_second->report1["stored_before"], results()["stored_now"]) << s_second->stderr_text;
}

// The window's own memory settings never override what the user set in the
// environment.
TEST(WindowProcess, SetsItsVariablesOnlyWhereTheUserSetNone) {
  struct Case {
    const char* variable;
    const char* own_value;
  };
  constexpr Case cases[] = {{"JSC_forceRAMSize", "268435456"},
                            {"GDK_GL", "disable"},
                            {"JSC_useDFGJIT", "0"},
                            {"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-gl-vendor.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const char* before = std::getenv(c.variable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    unsetenv(c.variable);
    lib::prepare_window_process();
    EXPECT_STREQ(std::getenv(c.variable), c.own_value);
    setenv(c.variable, "users-own", 1);
    lib::prepare_window_process();
    EXPECT_STREQ(std::getenv(c.variable), "users-own");
    if (saved)
      setenv(c.variable, saved->c_str(), 1);
    else
      unsetenv(c.variable);
  }
}

// A table without the entry page cannot make a context: one line, exit 101,
// and no window (nothing of GTK is touched, so no display is needed).
TEST(WindowContext, ATableWithoutItsEntryPageEndsTheStartWith101) {
  static constexpr lib::AssetEntry kNoEntryPage[] = {{"/boot.js", 0, 0, 0}};
  static const unsigned char kBlob[] = {0};
  const lib::AssetTable table(kNoEntryPage, kBlob);
  lib::ShellSetup setup;
  setup.assets = &table;
  setup.dispatch = [](auto&, auto&, auto&) -> db::Result<json> { return json(); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run_shell(setup), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Corvantis CRM: creating the generated application context failed: the asset table has no entry page "
            "/index.html\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--shell-child") return run_child(argv[2], argv[3]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
