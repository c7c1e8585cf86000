#include "db/os_files.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "db/args.hpp"
#include "db/connection.hpp"

namespace db {

AppError os_error(int code) {
  if (code == ENOSPC) return io_error(std::string(kDiskFull));
  return io_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

AppError fs_error(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return io_error(std::string(kDiskFull));
  return io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string database_failure(int primary_code, int system_errno, std::string_view message) {
  // The errno is of the last failed system call, which may be older than
  // this failure: only failures of the file itself are read by it.
  const bool file_failed = primary_code == SQLITE_IOERR || primary_code == SQLITE_CANTOPEN;
  if (primary_code == SQLITE_FULL || (file_failed && system_errno == ENOSPC)) return std::string(kDiskFull);
  return std::string(message);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

bool still_on_disk(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISREG(info.st_mode);
}

namespace {

void still_on_disk_function(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) != SQLITE_TEXT) return sqlite3_result_int(context, 0);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const std::string path(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  sqlite3_result_int(context, still_on_disk(path) ? 1 : 0);
}

}  // namespace

Result<void> register_still_on_disk(Connection& conn) {
  // Not deterministic: the disk changes between two calls. Direct only: no
  // trigger or view of a workspace file can make it look at a path.
  const int rc = sqlite3_create_function_v2(conn.handle(), "crm_still_on_disk", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                            nullptr, &still_on_disk_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return app_error(ErrorCode::error, sqlite3_errmsg(conn.handle()));
  return {};
}

}  // namespace db
