// Scratch folders of tests, in the system's temporary folder (TMPDIR), each
// made new by mkdtemp and removed by the process that made it: a run of the
// suite otherwise leaves gigabytes of workspaces behind, and a machine whose
// disk is full fails every test after.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test {

// A new, empty folder named after `stem`: made by mkdtemp, so that a test
// never opens the workspace an earlier test (or a recycled process id) left
// behind. Throws when it cannot be made.
inline std::filesystem::path new_folder(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for " + stem);
  return pattern;
}

// Whether scratch folders are kept to be looked at after the run
// (CORVANTIS_KEEP_TEST_FOLDERS=1); by default every one is removed, pass or fail.
inline bool keep_test_folders() {
  const char* keep = std::getenv("CORVANTIS_KEEP_TEST_FOLDERS");
  return keep != nullptr && std::string(keep) == "1";
}

// Removes `folder` and all it holds, unless this process is a child forked
// from `owner`: a child that ends through exit() runs the parent's
// destructors too, and must leave the parent's folders alone.
inline void remove_folder_of(const std::filesystem::path& folder, pid_t owner) {
  if (::getpid() != owner || keep_test_folders()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A scratch folder that lives as long as the object: removed when it goes,
// however the test ended.
class TempFolder {
 public:
  explicit TempFolder(const std::string& stem) : m_path(new_folder(stem)) {}
  ~TempFolder() { remove_folder_of(m_path, m_owner); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  pid_t m_owner = ::getpid();
};

// The folders made by temp_folder(), removed when the test program ends,
// whether its tests passed or failed, and whatever became of the engines they
// started. A program killed outright (a test's deadline) cannot remove them.
class MadeFolders {
 public:
  void add(const std::filesystem::path& folder) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_folders.push_back(folder);
  }

  ~MadeFolders() {
    for (const auto& folder : m_folders) remove_folder_of(folder, m_owner);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::filesystem::path> m_folders;
  pid_t m_owner = ::getpid();
};

inline MadeFolders& made_folders() {
  static MadeFolders folders;
  return folders;
}

// A new, empty folder that stays until the test program ends: for a
// workspace handed from a helper to the test that opens it.
inline std::filesystem::path temp_folder(const std::string& stem) {
  auto folder = new_folder(stem);
  made_folders().add(folder);
  return folder;
}

}  // namespace test
