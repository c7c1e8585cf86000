// The state the whole program shares: the workspace folder, its connection
// behind the database lock, and the centre link's part.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "db/connection.hpp"
#include "db/guarded.hpp"
#include "db/kept_figures.hpp"

namespace db {

// The linked centre: where its interface lives and what it said about itself
// when the workspace was linked. The centre link module owns its meaning.
struct CentreConnection {
  std::string origin;    // scheme, host and port when needed, no trailing slash
  std::string host;      // the host name as the address parser left it
  std::string base;      // origin + "/api/v1": every centre URL is base + path
  std::string slug;      // from the sign-in at link time; empty until then
  std::string name;      // likewise
  std::string timezone;  // likewise
};

// The centre link's part of the App, in memory only; the centre link module
// reads and changes it through its own short accessors.
struct LinkState {
  std::string mode;                          // "new", "sample" or "centre"; empty until loaded
  std::optional<CentreConnection> centre;    // none when not linked
  std::map<std::int64_t, std::string> keys;  // user id -> that person's centre session key
  std::set<std::int64_t> admins;             // the holders of keys whose local role is admin
  std::vector<std::int64_t> ended_sessions;  // users whose key the centre refused, duplicates allowed
};

class ReaderPool;

struct App {
  App(std::string folder_path, std::unique_ptr<Connection> conn);
  ~App();

  const std::string folder;
  Guarded<std::unique_ptr<Connection>> db;
  Guarded<LinkState> link;
  // The readers reports read with beside the database lock, kept between
  // reports (see reader_pool.hpp).
  const std::unique_ptr<ReaderPool> readers;
  // The readers the windows' events polls read on, kept apart from the
  // reports': a pool crowded by a report's readers lets their pages go, and
  // the poll reads the same pages every two seconds. Each keeps as many pages
  // as the workspace's own connection: the call queue behind the poll's badge
  // reads more than SQLite's default holds.
  const std::unique_ptr<ReaderPool> poll_readers;
  // Whether the kept figures are built (see kept_figures.hpp): the operations
  // that read them wait for them while a large workspace builds them after
  // opening.
  KeptFiguresState figures;
};

// The pause between two holds of a long run of work (slices of an import,
// chunks of a pull, holds of a re-scoring). The lock's mutex is not fair: a
// thread that lets go and asks again at once takes it back before a waiting
// window's call has woken, so the call waited through many holds in a row
// (over a second in a first pull of 40,000 leads). A short pause hands the
// lock to whoever waits; with nobody waiting there is nothing to hand over,
// and an import of 10,000 rows paused for nothing about 80 times.
inline void hand_over_lock(App& app) {
  if (app.db.others_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// "error: poisoned lock: another task failed inside": the refusal of work whose
// lock an earlier holder left poisoned.
AppError poisoned_lock();

// A second connection to the workspace that can only read, for work done on
// another thread while the holder of the database lock reads on its own.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_reader(const App& app);

// Checkpoints beside the lock. By itself SQLite copies the write-ahead log
// into the workspace file inside the commit that grows it past a thousand
// pages, and the holder of the database lock waits for that copy and its disk
// sync (50 to 230 ms on a busy disk, so a long import made every window's poll
// wait). Instead one thread of the program opens a checkpointer, tells the
// workspace's connection to leave checkpoints to it (with the lock held), and
// checkpoints now and then without the lock: a passive checkpoint never waits
// for a writer or a reader, nor makes one wait.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_checkpointer(const App& app);
void leave_checkpoints_to_checkpointer(Connection& conn);
// Copies what the log holds beyond every reader's snapshot into the file, and
// gives whether the log holds pages and the file now holds them all (so the
// log can be emptied; emptying an empty log would still make every other
// connection drop its page cache).
// Errors: "error: " and the library's description.
Result<bool> checkpoint_beside(Connection& checkpointer);
// The log's pages stay in its file when it starts again from the top, so a
// long run of writes (a first pull of 40,000 leads: half a gigabyte) left
// that much on disk for good. Once a checkpoint has copied everything and
// writing is quiet, this cuts the log file to nothing; with a reader or a
// writer in the way it does nothing and waits for no one.
// Errors: "error: " and the library's description.
Result<void> empty_log_beside(Connection& checkpointer);
// The size of the workspace's log file in bytes; 0 when there is none.
std::uintmax_t log_file_bytes(const App& app);
// A number that changes whenever another connection commits to the workspace
// (its own commits leave it): the checkpointer tells from it whether anyone
// wrote since it last looked. Errors: "error: " and the library's description.
Result<std::int64_t> others_writes(Connection& conn);

}  // namespace db
