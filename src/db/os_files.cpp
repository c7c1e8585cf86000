#include "db/os_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "db/args.hpp"

namespace db {

AppError os_error(int code) {
  return io_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

AppError fs_error(const std::error_code& ec) {
  return io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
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
