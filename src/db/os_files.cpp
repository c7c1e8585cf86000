#include "db/os_files.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "db/args.hpp"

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

}  // namespace db
