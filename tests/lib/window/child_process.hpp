// Starts a program for the window tests and waits for it with a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace window_test {

class ChildProcess {
 public:
  // Runs `argv` with the current environment changed by `env` (none unsets a
  // variable); its error output goes to `stderr_path`, its standard output to
  // `stdout_path` when one is given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
               const std::string& stderr_path, const std::string& stdout_path = "") {
    m_pid = fork();
    if (m_pid != 0) return;
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    const int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    if (!stdout_path.empty()) {
      const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, STDOUT_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ~ChildProcess() {
    if (m_pid > 0 && !m_exit) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // The exit code once the program has ended, or none while it still runs.
  std::optional<int> poll() {
    if (m_exit) return m_exit;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid) return std::nullopt;
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_exit;
  }
  // Waits up to `limit`; none when the program is still running then.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto code = poll()) return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return poll();
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_exit;
};

}  // namespace window_test
