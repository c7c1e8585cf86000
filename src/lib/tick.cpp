#include "lib/tick.hpp"

#include <chrono>
#include <iostream>
#include <thread>

#include "db/app.hpp"
#include "flow/flow.hpp"

namespace lib {

bool tick_once(db::App& app) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return false;
  auto pass = flow::flow_tick(**conn);
  if (!pass.ok()) std::cerr << "[crm] tick: " << pass.error().text() << std::endl;
  return true;
}

void run_tick_worker(std::shared_ptr<db::App> app) {
  try {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      tick_once(*app);
    }
  } catch (...) {
    // The lock is already marked poisoned by the unwinding holder; the thread ends here.
  }
}

}  // namespace lib
