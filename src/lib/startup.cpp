#include "lib/startup.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/thread.hpp"
#include "db/workspace_version.hpp"
#include "lib/bridge.hpp"
#include "lib/domains.hpp"
#include "lib/stop_signals.hpp"
#include "lib/tick.hpp"
#include "lib/window.hpp"
#include "lib/window_shell.hpp"
#include "lumoai/forward.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/sync.hpp"

namespace lib {
namespace {

constexpr int kExitCannotOpen = 1;

std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

db::Result<void> create_folder(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path path(folder.empty() ? "." : folder);
  std::filesystem::create_directories(path, ec);
  // The workspace holds the centre keys of everyone signed in: only its owner may
  // enter it, also when it was there before (made by hand, or by an older
  // build). The current folder, named by an empty setting, is left as it is.
  if (!ec && !folder.empty())
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return db::io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

// The database and its journal files are readable by their owner only (SQLite
// gives the -wal and -shm files the database file's permissions).
void keep_database_private(const std::string& folder) {
  constexpr auto kOwnerReadWrite = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  for (const char* name : {"crm.db", "crm.db-wal", "crm.db-shm"}) {
    std::error_code ignored;
    std::filesystem::permissions(join(folder, name), kOwnerReadWrite, std::filesystem::perm_options::replace, ignored);
  }
}

// The families' voices are for this user only, like the workspace around them:
// a recordings folder that was there before (made by hand, or by an older
// build) is made private at the open, not only when the next recording comes.
// A link in its place is left alone.
void keep_recordings_private(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path recordings = std::filesystem::path(folder) / "recordings";
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(recordings, ec))) return;
  std::filesystem::permissions(recordings, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
}

struct OpenedWorkspace {
  std::unique_ptr<db::Connection> conn;
  bool figures_to_build = false;  // built after the open by build_kept_figures
  DailyPass daily_pass = DailyPass::done;
};

// A slice of the daily pass after opening holds the lock about this long.
constexpr auto kDailyPassSlice = std::chrono::milliseconds(12);

// A large workspace made elsewhere would keep the desk from answering for
// half a minute while it builds what it lacks: it opens with its figures
// marked to be built, and builds them once the desk answers.
db::Result<bool> migrate(db::Connection& conn) {
  const bool large = CRM_TRY(db::large_workspace(conn));
  CRM_TRY(db::migrate_schema(conn, large ? db::FillMode::later : db::FillMode::at_once));
  // The outbox is the sync's own, made on the migrated workspace.
  CRM_TRY(crm_sync::install(conn));
  if (!large) return false;
  if (CRM_TRY(db::lacks_kept_figures(conn))) return true;
  // Only the statistics may be missing: their sampled analysis is quick.
  CRM_TRY(db::analyse_where_missing(conn));
  return false;
}

// The daily pass runs before the desk answers only when it is short: one
// over a workspace made elsewhere, with every call to review, kept the desk
// from answering for minutes. Stale scores are better than a desk that does
// not open: a failure is logged.
DailyPass run_short_daily_pass(db::Connection& conn) {
  auto is_long = lumoai::daily_pass_is_long(conn);
  if (is_long.ok() && is_long.value()) return DailyPass::after_opening;
  if (auto scored = lumoai::score_daily_pass(conn); !scored.ok())
    std::cerr << "[crm] daily scoring: " << scored.error().text() << std::endl;
  return DailyPass::done;
}

// Steps that run on the bare connection before any other thread exists.
db::Result<OpenedWorkspace> open_workspace(const std::string& folder) {
  CRM_TRY(db::refuse_newer_workspace(join(folder, "crm.db")));
  CRM_TRY(create_folder(folder));
  auto conn = CRM_TRY(db::open_connection(join(folder, "crm.db")));
  CRM_TRY(db::set_busy_timeout(*conn, 5000));
  CRM_TRY(db::execute_batch(*conn, db::workspace_schema()));
  keep_database_private(folder);
  keep_recordings_private(folder);
  const bool figures_to_build = CRM_TRY(migrate(*conn));
  const DailyPass daily_pass = run_short_daily_pass(*conn);
  return OpenedWorkspace{std::move(conn), figures_to_build, daily_pass};
}

struct BuiltApp {
  std::shared_ptr<db::App> app;
  DailyPass daily_pass = DailyPass::done;
};

db::Result<BuiltApp> build_app(const std::string& folder) {
  connect_domains();
  auto opened = CRM_TRY(open_workspace(folder));
  auto app = std::make_shared<db::App>(folder, std::move(opened.conn));
  if (opened.figures_to_build) app->figures.building();
  CRM_TRY(centre::load_link_state(*app));
  return BuiltApp{std::move(app), opened.daily_pass};
}

void build_figures_and_report(db::App& app) {
  const auto started = std::chrono::steady_clock::now();
  auto built = db::build_kept_figures(app);
  if (!built.ok()) {
    std::cerr << "[crm] kept figures: " << built.error().text() << std::endl;
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cerr << "[crm] kept figures built after opening in " << took.count() << " ms" << std::endl;
}

db::Result<bool> daily_pass_slice(db::App& app, lumoai::DailyPassSlices& pass) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  return pass.next(**conn, kDailyPassSlice);
}

// The daily pass a slice at a time, each slice one hold of the lock.
void run_daily_pass_and_report(db::App& app) {
  const db::HoldingOperation holding("the daily scoring pass");
  const auto started = std::chrono::steady_clock::now();
  lumoai::DailyPassSlices pass;
  db::ShortLog log(app);
  int slices = 1;
  for (;; ++slices) {
    auto done = daily_pass_slice(app, pass);
    if (!done.ok()) {
      std::cerr << "[crm] daily scoring: " << done.error().text() << std::endl;
      return;
    }
    if (done.value()) break;
    db::hand_over_lock(app);
    log.between_holds();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cerr << "[crm] the daily scoring pass ran after opening in " << took.count() << " ms (" << slices << " slices)"
            << std::endl;
}

// The figures first: the pages wait for them, and the pass's reviews and
// scores read better with the figures' indexes there.
void work_after_opening(db::App& app, bool figures, DailyPass daily_pass) {
  if (figures) build_figures_and_report(app);
  if (daily_pass == DailyPass::after_opening) run_daily_pass_and_report(app);
}

// The bridge beside the window: a failure inside it ends only its own thread.
void run_bridge_beside_window(const std::shared_ptr<db::App>& app, std::uint16_t port) {
  try {
    run_bridge(app, port);
  } catch (const std::exception& failure) {
    std::cerr << "[crm] the bridge stopped: " << failure.what() << std::endl;
  } catch (...) {
    std::cerr << "[crm] the bridge stopped" << std::endl;
  }
}

void start_or_report(const ThreadStarter& start, const char* name, std::function<void()> work) {
  if (auto failure = start(std::move(work)))
    std::cerr << "[crm] the " << name << " thread could not be started: " << *failure << std::endl;
}

// The last work of the engine: nothing is written after it, and the log is
// all in the workspace file with its own file cut to nothing, so that a stop
// (a SIGTERM after seconds of writes left 557 MiB) leaves no log behind. The
// hold of the lock is kept until the process ends; std::_Exit runs no
// destructor under the threads that wait for it.
void stop_writes_and_empty_log(db::App& app) {
  static std::optional<db::LogKeeper::Stopped> kept;
  auto checkpointer = db::open_checkpointer(app);
  if (!checkpointer.ok()) {
    std::cerr << "[crm] stopping: " << checkpointer.error().text() << std::endl;
    return;
  }
  auto stopped = app.log_keeper.stop_and_empty_log(app.db, *checkpointer.value());
  if (!stopped.ok()) {
    std::cerr << "[crm] stopping: " << stopped.error().text() << std::endl;
    return;
  }
  kept.emplace(std::move(stopped).value());
}

// Until SIGTERM or SIGINT: then nothing more goes to the centre and what
// waits for its answers is given up (a sync now under way waited for a whole
// cycle beside a slow centre, and then ran its own), the bridge takes no new
// request, answers those under way, and the engine empties the log.
int serve_bridge_until_stopped(const std::shared_ptr<db::App>& app, std::uint16_t port) {
  run_bridge(app, port, [](StopBridge stop) {
    auto stop_all = [stop = std::move(stop)] {
      centre::stop_requests();
      stop();
    };
    if (auto failure = on_stop_signal(std::move(stop_all)))
      std::cerr << "[crm] the stop thread could not be started: " << *failure << std::endl;
  });
  stop_writes_and_empty_log(*app);
  return 0;
}

// The window's signals stay its toolkit's: a mask of blocked signals passes
// to the web processes it starts, which then could not be stopped.
int serve_window_until_closed(const std::shared_ptr<db::App>& app) {
  const int code = run_window(app);
  centre::stop_requests();
  stop_writes_and_empty_log(*app);
  return code;
}

int start_threads_and_serve(const std::shared_ptr<db::App>& app, const Launch& launch, DailyPass daily_pass) {
  if (!launch.bridge_mode) prepare_window_process();
  crm_sync::spawn_sync_worker(app);
  start_background_threads(app, launch, daily_pass, process_env, &start_detached);
  if (launch.bridge_mode) return serve_bridge_until_stopped(app, launch.bridge_port);
  return serve_window_until_closed(app);
}

}  // namespace

std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Leading zeros are digits like any other: the value decides, not the length.
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> start_detached(std::function<void()> work) {
  try {
    db::Thread(std::move(work)).detach();
  } catch (const std::exception& failure) {  // no thread, or no memory for its start
    return failure.what();
  }
  return std::nullopt;
}

void start_background_threads(const std::shared_ptr<db::App>& app, const Launch& launch, DailyPass daily_pass,
                              const EnvReader& env, const ThreadStarter& start) {
  start_or_report(start, "tick", [app] { run_tick_worker(app); });
  const bool figures = !app->figures.ready();
  if (figures) std::cerr << "[crm] building the kept figures after opening" << std::endl;
  if (figures || daily_pass == DailyPass::after_opening) {
    const char* name = figures ? "kept figures" : "daily pass";
    // Without the thread the figures are never built: the operations that
    // read them say so rather than wait. The pass runs at the next start.
    if (auto failure = start([app, figures, daily_pass] { work_after_opening(*app, figures, daily_pass); })) {
      std::cerr << "[crm] the " << name << " thread could not be started: " << *failure << std::endl;
      if (figures) app->figures.failed("the kept figures thread could not be started: " + *failure);
    }
  }
  if (launch.bridge_mode) return;
  auto text = env("CORVANTIS_CRM_BRIDGE");
  if (!text) return;
  if (auto port = parse_port(*text))
    start_or_report(start, "bridge", [app, p = *port] { run_bridge_beside_window(app, p); });
}

Launch parse_arguments(const std::vector<std::string>& args) {
  Launch launch;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--bridge") continue;
    launch.bridge_mode = true;
    if (i + 1 < args.size()) launch.bridge_port = parse_port(args[i + 1]).value_or(kDefaultBridgePort);
    break;
  }
  return launch;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (db::sanitize_utf8(text) != text) return std::nullopt;
  return text;
}

std::string workspace_folder(const EnvReader& env) {
  if (auto dir = env("CORVANTIS_CRM_DIR")) return *dir;
  if (auto appdata = env("APPDATA")) return join(*appdata, "Corvantis CRM");
  const std::string home = env("HOME").value_or(".");
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return join(*xdg, "corvantis-crm");
  return join(home, ".local/share/corvantis-crm");
}

int run(const std::vector<std::string>& args) {
  const Launch launch = parse_arguments(args);
  const std::string folder = workspace_folder(process_env);
  auto built = build_app(folder);
  if (!built.ok()) {
    std::cerr << "Corvantis CRM could not open its workspace: " << built.error().text() << std::endl;
    return kExitCannotOpen;
  }
  db::watch_lock_holds(db::hold_threshold(process_env("CORVANTIS_CRM_LOCK_REPORT_MS")));
  return start_threads_and_serve(built.value().app, launch, built.value().daily_pass);
}

}  // namespace lib
