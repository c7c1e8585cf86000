// The desktop window of the program.
#pragma once

#include <memory>

#include "db/app.hpp"

namespace db {
struct App;
}

namespace lib {

// Opens the window on the interface and runs its event loop on the calling
// thread (the process's main thread) until the window is closed; the `crm`
// command reaches `lib::dispatch_op` with `app`. Returns the exit code: 0 when
// the window was closed; 101 after writing one line to the error output when
// the context thread cannot be started ("unable to create thread with 8MiB
// stack: ..."), the application context cannot be built, or the window shell
// cannot start ("Corvantis CRM could not start: ...", e.g. without a display).
int run_window(std::shared_ptr<db::App> app);

}  // namespace lib
