// corvantis-crm: the desk's window, or with --bridge the engine behind a local HTTP bridge.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/page_cache.hpp"
#include "db/whole_lines.hpp"
#include "lib/malloc_settings.hpp"
#include "lib/startup.hpp"
#include "lib/stop_signals.hpp"

namespace {

constexpr int kExitAbnormal = 101;

int run_guarded(const std::vector<std::string>& args) {
  try {
    return lib::run(args);
  } catch (const std::exception& failure) {
    std::cerr << "[crm] stopped abnormally: " << failure.what() << std::endl;
  } catch (...) {
    std::cerr << "[crm] stopped abnormally" << std::endl;
  }
  return kExitAbnormal;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Before any thread starts (the error output's own among them), so that the
  // stop thread alone takes the signals that stop the bridge.
  const bool bridge_mode = lib::parse_arguments(args).bridge_mode;
  if (bridge_mode) lib::block_stop_signals();
  lib::configure_malloc(bridge_mode ? lib::ProcessKind::bridge : lib::ProcessKind::window);
  db::write_error_output_in_whole_lines();
  // SQLite counts every allocation under one mutex of the whole process for
  // statistics the program never reads; a report reading on a dozen
  // connections at once queued on it, and so did every window's poll.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, -db::kKeptPageSlotsKiB);
  const int code = run_guarded(args);
  // Background threads never stop and may hold the database; end the process
  // without running static destructors underneath them.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}
