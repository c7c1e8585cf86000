#include "db/whole_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

// Eight threads write lines of ten pieces each to one stream at once, as the
// engine's threads write their log lines: every line comes out whole.
TEST(WholeLines, LinesOfManyThreadsComeOutWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const auto path = test::temp_folder("whole-lines") / "out.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    db::WholeLines buffer(fd);
    std::ostream out(&buffer);
    out << std::unitbuf;  // flushed after every piece, as std::cerr is
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&out, t] {
        for (int line = 0; line < kLines; ++line) {
          out << "[crm] thread " << t << ":";
          for (int piece = 0; piece < 8; ++piece) out << " piece" << piece;
          out << std::endl;
        }
      });
    for (std::thread& thread : threads) thread.join();
  }
  ::close(fd);

  std::ifstream in(path);
  std::map<int, int> lines_of;
  for (std::string line; std::getline(in, line);) {
    int thread = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[crm] thread %d:", &thread), 1) << line;
    EXPECT_EQ(line,
              "[crm] thread " + std::to_string(thread) + ": piece0 piece1 piece2 piece3 piece4 piece5 piece6 piece7");
    ++lines_of[thread];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines_of[t], kLines) << "thread " << t;
}

}  // namespace
