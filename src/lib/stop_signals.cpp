#include "lib/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "db/thread.hpp"

namespace lib {
namespace {

// The handler's way to the stop thread: a byte, the signal's number, for
// each signal. Written in the handler, where little else may be done.
int g_signalled[2] = {-1, -1};

void note_signal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  (void)::write(g_signalled[1], &number, 1);
  errno = saved;
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

int next_stop_signal() {
  char number = 0;
  while (::read(g_signalled[0], &number, 1) != 1) {
  }
  return number;
}

// Threads the process had before main (a library's, started as it loaded)
// may take the signals too: whichever thread runs the handler, the stop
// thread hears of it. The stop thread takes them itself when every other
// thread blocks them.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = &note_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::optional<std::string> on_stop_signal(std::function<void()> stop) {
  if (::pipe2(g_signalled, O_CLOEXEC) != 0) return std::system_category().message(errno);
  try {
    std::thread([stop = std::move(stop)] {
      catch_stop_signals();
      next_stop_signal();
      try {
        db::Thread(stop).detach();
      } catch (const std::system_error&) {
        return stop();
      }
      // Stopping waits for the work under way; a person who asks again does
      // not want to wait for it.
      std::_Exit(128 + next_stop_signal());
    }).detach();
  } catch (const std::system_error& failure) {
    return failure.what();
  }
  return std::nullopt;
}

}  // namespace lib
