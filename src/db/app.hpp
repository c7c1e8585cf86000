// The state the whole program shares: the workspace folder, its connection
// behind the database lock, the readers beside it, and the parts the domains
// above keep with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>

#include "db/connection.hpp"
#include "db/database_lock.hpp"
#include "db/kept_figures.hpp"
#include "db/log_keeper.hpp"

namespace db {

// State a domain above db keeps with the App (the centre keeps its link
// here): made on first use and kept as long as the App. db holds it without
// knowing its type, so the base names nothing of the domains above it.
class AppParts {
 public:
  // The App's one `Part`, made with its default constructor on the first
  // call. Any thread may call it; the part guards its own contents.
  template <class Part>
  Part& get() {
    MutexLock hold(m_mutex);
    std::unique_ptr<Holder>& slot = m_parts[std::type_index(typeid(Part))];
    if (!slot) slot = std::make_unique<Held<Part>>();
    return static_cast<Held<Part>&>(*slot).part;
  }

 private:
  struct Holder {
    virtual ~Holder() = default;
  };
  template <class Part>
  struct Held final : Holder {
    Part part;
  };

  Mutex m_mutex;
  std::map<std::type_index, std::unique_ptr<Holder>> m_parts CRM_GUARDED_BY(m_mutex);
};

class ReaderPool;

struct App {
  App(std::string folder_path, std::unique_ptr<Connection> conn);
  ~App();

  const std::string folder;
  // The keeper of the write-ahead log: its policy, who keeps it short, and
  // the turns of its copies against the holds of `db`.
  LogKeeper log_keeper;
  DatabaseLock db;
  // What the domains above keep with the App (the centre's link).
  AppParts parts;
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
// (over a second in a first pull of 40,000 leads). So the work pauses until
// whoever waits has the lock: a fixed pause was too short on a busy machine,
// where the woken caller is not run for a while. The pause is bounded, so a
// caller the machine never gets to cannot stall the work. With nobody waiting
// there is nothing to hand over (an import of 10,000 rows would otherwise
// pause for nothing about 80 times).
inline void hand_over_lock(App& app) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (app.db.others_waiting() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(250));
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
// wait). Instead no connection copies inside its commits (every connection
// is opened so), one thread of the program opens a checkpointer and
// checkpoints now and then without the lock: a passive checkpoint never
// waits for a writer or a reader, nor makes one wait.
// Errors: "error: " and the library's description.
Result<std::unique_ptr<Connection>> open_checkpointer(const App& app);
// SQLite's own copy inside the commits of `conn` again, for a workspace whose
// checkpointer could not be opened: its log would otherwise never be copied.
// Holds of the lock copy as SQLite would (see wait_for_copies_before_commits).
void checkpoint_inside_commits(App& app, Connection& conn);
// The copies themselves go through the log keeper alone: a copy's turn
// (LogKeeper::copy_turn) or a hold of the database lock.
// The size of the workspace's log file in bytes; 0 when there is none.
std::uintmax_t log_file_bytes(const App& app);
// A long run of writes in holds (a first pull, the daily pass, the figures'
// build after opening) keeps the log short itself: such writes commit every
// few milliseconds, so the clock's copy beside the lock never takes the whole
// log and it never starts again from the top. Between two of its holds, with
// the lock let go, the work copies the log into the file on a connection of
// its own (see Pace); the copy waits for nobody, and the next write starts
// the log again from the top. A log that outgrew its file (a reader of an
// older moment held it back) and that a copy then took whole has its file
// cut to nothing once past 128 MiB: the cut gives up at once when anyone is
// in the way, so the file never keeps the size of its longest log while
// writes go on. While one lives the clock's upkeep never copies under the
// lock. One thread's; the work pauses for the copy, no window does.
class ShortLog {
 public:
  using Pace = LogPace;

  explicit ShortLog(App& app, Pace pace = Pace::timed);
  ~ShortLog();
  ShortLog(const ShortLog&) = delete;
  ShortLog& operator=(const ShortLog&) = delete;
  // Call with the lock let go. The copy takes the keeper's turn: none while
  // anyone holds the lock (a later gap copies), and every hold waits for it.
  // A failure is logged once and the upkeep's own care takes over.
  void between_holds();
  // After one large write beside the lock has committed (an index, the lead
  // search, the statistics: each one statement that grows the log by up to
  // hundreds of megabytes, which nothing can copy before it commits): copies
  // the whole log into the file and cuts the log file to nothing, beside the
  // lock, when it has grown past LogPolicy::kShortLogBytes. Otherwise the clock's upkeep
  // met that log while the build's slices went on writing and emptied it under
  // the lock, and the first write after a copy cut the file back to its limit
  // in its commit (about 200 ms for 400 MB on a busy disk, with the lock held
  // both times). The cut holds SQLite's write lock, not the database lock;
  // with a reader of an older moment, a writer or a checkpoint in the way it
  // is tried again for up to 10 s, then left to the upkeep. Both take the
  // keeper's copy turn, waiting for a gap between holds. Call with the lock
  // let go, with no write of this thread open.
  void after_large_write();

 private:
  bool open_checkpointer_once();
  void give_up(const AppError& error);
  // Whether between_holds copies now, the log file holding `bytes`.
  bool copy_due(std::uintmax_t bytes, std::chrono::steady_clock::time_point now) const;
  // Copies the whole log and cuts its file beside the lock, trying again
  // while someone is in the way until `give_up_at`.
  void copy_and_cut(std::chrono::steady_clock::time_point give_up_at);

  App& m_app;
  const Pace m_pace;
  std::unique_ptr<Connection> m_checkpointer;
  std::chrono::steady_clock::time_point m_copied_at;
  std::uintmax_t m_copied_bytes = 0;  // the log file's size at the last copy
  bool m_failed = false;
};

// A number that changes whenever another connection commits to the workspace
// (its own commits leave it): the checkpointer tells from it whether anyone
// wrote since it last looked. Errors: "error: " and the library's description.
Result<std::int64_t> others_writes(Connection& conn);

}  // namespace db
