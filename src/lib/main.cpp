// corvantis-crm: the desk's window, or with --bridge the engine behind a local HTTP bridge.
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/page_cache.hpp"
#include "db/whole_lines.hpp"
#include "lib/startup.hpp"
#include "lib/stop_signals.hpp"

namespace {

constexpr int kExitAbnormal = 101;

// Blocks from this size up are mapped from the system for themselves.
constexpr int kOwnMappingBytes = 1 << 20;
// Free memory at the top of a heap past this size goes back to the system.
constexpr int kHeapTopKeptBytes = 64 << 20;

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
  if (lib::parse_arguments(args).bridge_mode) lib::block_stop_signals();
  db::write_error_output_in_whole_lines();
  // An answer of several MB is built on whichever worker takes it, and each
  // worker's heap kept what its answers took once they were sent or closed:
  // hundreds of MB nobody used after many unread lists. Mapped for
  // themselves, such blocks go back to the system when freed. Fixing that size also fixes the
  // heap trim at its small default, and trimming after nearly every free made
  // a typical lead read 80 % slower: the heaps keep their tops as before.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kHeapTopKeptBytes);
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
