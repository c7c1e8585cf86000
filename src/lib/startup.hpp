// Start-up: the workspace folder, the database, the shared App, the background
// threads, and then the window or the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
struct App;
}

namespace lib {

constexpr std::uint16_t kDefaultBridgePort = 5184;

// Reads a port: an optional leading "+", then decimal digits (leading zeros
// allowed) whose value is 0 to 65535.
std::optional<std::uint16_t> parse_port(const std::string& text);

struct Launch {
  bool bridge_mode = false;
  std::uint16_t bridge_port = kDefaultBridgePort;
};
// The first `--bridge` selects bridge mode; the argument after it, when it reads
// as a port, is the port; anything else leaves the default.
Launch parse_arguments(const std::vector<std::string>& args);

// Environment lookup; none for unset variables and for values that are not UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The workspace folder by the first rule that applies: CORVANTIS_CRM_DIR unchanged,
// "Corvantis CRM" under APPDATA, corvantis-crm under XDG_DATA_HOME, else
// .local/share/corvantis-crm under HOME (or the current folder).
std::string workspace_folder(const EnvReader& env);

// Starts `work` on a detached thread of its own. Gives the system's reason when
// no thread can be started, none on success.
using ThreadStarter = std::function<std::optional<std::string>(std::function<void()> work)>;
std::optional<std::string> start_detached(std::function<void()> work);

// Whether the assistant's daily pass ran while the workspace opened, or is
// left to run after the desk answers (a long pass; see lumoai::DailyPassSlices).
enum class DailyPass { done, after_opening };

// Starts the threads beside the window or the bridge: the tick; one thread for
// the work left until after opening, when the App's kept figures are not ready
// (see db/kept_figures.hpp) or the daily pass is left to then (the figures
// first, then the pass, a slice at a time); and in window mode the bridge that
// CORVANTIS_CRM_BRIDGE (read through `env`) asks for. One that cannot be
// started costs only itself: "[crm] the {tick|kept figures|daily pass|bridge}
// thread could not be started: {reason}" on the error output, and start-up
// goes on. A bridge beside the window that fails while serving ends only its
// own thread.
void start_background_threads(const std::shared_ptr<db::App>& app, const Launch& launch, DailyPass daily_pass,
                              const EnvReader& env, const ThreadStarter& start);

// The whole start-up; gives the process exit code (0, 1, or 101 on an abnormal stop).
int run(const std::vector<std::string>& args);

}  // namespace lib
