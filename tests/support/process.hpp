// Starts the real executable for black-box tests: a temporary workspace folder,
// output captured to files, and a loopback port the bridge picks itself.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::filesystem::path& out_dir)
      : m_out(out_dir / "stdout.txt"), m_err(out_dir / "stderr.txt") {
    m_pid = ::fork();
    if (m_pid == 0) {
      std::freopen(m_out.c_str(), "w", stdout);
      std::freopen(m_err.c_str(), "w", stderr);
      for (const auto& pair : env) ::putenv(const_cast<char*>(pair.c_str()));
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
  }
  ~Process() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  // The exit code, or -1 when the process is still running after `timeout`.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return m_code;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Waits until standard output contains `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether the process has not ended yet; once it has, its exit code is kept.
  bool running() {
    int status = 0;
    if (m_exited || ::waitpid(m_pid, &status, WNOHANG) != m_pid) return !m_exited;
    m_exited = true;
    m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  pid_t pid() const { return m_pid; }
  std::string out() const { return read_file(m_out); }
  std::string err() const { return read_file(m_err); }

 private:
  std::filesystem::path m_out, m_err;
  pid_t m_pid = -1;
  bool m_exited = false;
  int m_code = -1;
};

// The engine's bridge on a port of its own choosing: started with `--bridge 0`
// it binds any free port and announces it. A port probed free beforehand could
// be taken by another test's program before the bridge binds it.
// The engine's program this build made, for the binaries that link
// support/engine_binary.cpp.
extern const char* const kEngineBinary;
// The fake-centre program, as a person starts it to try the centre link.
extern const char* const kFakeCentreBinary;

inline std::vector<std::string> bridge_command(const std::string& binary) { return {binary, "--bridge", "0"}; }

// The port the bridge announced once it listens; 0 when it ended or did not
// listen within `timeout` (its standard error then says why).
inline int announced_port(Process& bridge, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string prefix = "bridge on http://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = bridge.out();
    const auto at = out.find(prefix);
    // The line is complete once its newline is written.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return std::atoi(out.c_str() + at + prefix.size());
    if (!bridge.running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace test

// How the tests that start the engine name its program.
#define CRM_BINARY ::test::kEngineBinary
