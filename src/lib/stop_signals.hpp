// The engine's stop on SIGTERM or SIGINT. The signals are taken by a thread
// of their own, never by a thread at work, so that stopping runs as ordinary
// code (the bridge stops, the log is emptied) rather than inside a handler.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lib {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards. Call before any other thread is started.
void block_stop_signals();

// Starts a thread that waits for SIGTERM or SIGINT, whichever thread of the
// process it reaches, and then runs `stop` once, on a thread of its own; a
// second signal while it runs ends the process at once (exit code 128 plus
// the signal's number). Gives the failure's text when the thread could not
// be started. Call once.
std::optional<std::string> on_stop_signal(std::function<void()> stop);

}  // namespace lib
