// Placeholder until the window layer lands: without a window the desk runs with --bridge.
#include "lib/window.hpp"

#include <iostream>

namespace lib {

int run_window(std::shared_ptr<db::App> app) {
  (void)app;
  std::cerr << "Corvantis CRM could not start: this build has no window; start it with --bridge" << std::endl;
  return 101;
}

}  // namespace lib
