// The scratch folders tests make go when their maker is done with them: after
// a pass or a failure alike, and never because a forked child ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Whether this process runs on one thread: a child forked from a process with
// others (the workers an earlier test of the same run left) may wait for ever
// in exit() on a lock one of them held, so the forking tests are run alone, as
// CTest runs every test.
bool runs_alone() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
  return threads == 1;
}

// The exit code of a forked child that runs `body` and then ends as a program
// does, through exit(): its static objects are destroyed on the way out. Its
// output goes nowhere: a failure it records is its own, not this test's.
int in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    body();
    std::exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScratchFolders, AFolderIsNewEmptyAndInTheSystemsTemporaryFolder) {
  const test::TempFolder first("crm-scratch");
  const test::TempFolder second("crm-scratch");
  EXPECT_NE(first.path(), second.path());
  EXPECT_EQ(first.path().parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(first.path().filename().string().starts_with("crm-scratch-"));
  EXPECT_TRUE(fs::is_directory(first.path()));
  EXPECT_TRUE(fs::is_empty(first.path()));
}

TEST(ScratchFolders, AFolderGoesWithAllItHoldsHoweverItsScopeEnds) {
  struct Case {
    const char* name;
    bool thrown;
  };
  for (const Case& c : {Case{"left at its end", false}, Case{"left by a throw", true}}) {
    SCOPED_TRACE(c.name);
    fs::path made;
    try {
      const test::TempFolder folder("crm-scratch");
      made = folder.path();
      fs::create_directories(made / "recordings");
      std::ofstream(made / "recordings" / "call.webm") << "RIFF";
      std::ofstream(made / "crm.db") << "SQLite format 3";
      if (c.thrown) throw std::runtime_error("the test stopped here");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(made.empty());
    EXPECT_FALSE(fs::exists(made));
  }
}

// A child forked from a test (a desk started in a process of its own) shares
// the parent's list of folders; ending, it must not take them away.
TEST(ScratchFolders, AForkedChildThatEndsLeavesItsParentsFoldersAlone) {
  if (!runs_alone()) GTEST_SKIP() << "forks: run it alone, as CTest does";
  const fs::path listed = test::temp_folder("crm-scratch-listed");
  const test::TempFolder held("crm-scratch-held");
  EXPECT_EQ(in_child([] {}), 0);
  EXPECT_TRUE(fs::is_directory(listed));
  EXPECT_TRUE(fs::is_directory(held.path()));
}

// The program's list removes its folders when it ends, even after a failed
// test: a suite that fails often must not fill the disk. Run in a child, so
// that the failure it records and the list it ends are the child's own.
TEST(ScratchFolders, TheListedFoldersGoWhenTheProgramEndsAfterAFailure) {
  if (!runs_alone()) GTEST_SKIP() << "forks: run it alone, as CTest does";
  const test::TempFolder parent_side("crm-scratch-seen");
  const fs::path marker = parent_side.path() / "listed";
  EXPECT_EQ(in_child([&] {
              test::MadeFolders folders;
              const fs::path made = test::new_folder("crm-scratch-failed");
              folders.add(made);
              std::ofstream(marker) << made.string();
              ADD_FAILURE() << "a failure of the child's own";
            }),
            0);
  std::ifstream in(marker);
  std::string made;
  std::getline(in, made);
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
