// Files written through the operating system's own calls, and its failures as
// the engine reports them.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include "db/result.hpp"

namespace db {

// An `io` error of the system's description of `code` (an errno value) and
// the code: "io: No space left on device (os error 28)".
AppError os_error(int code);
// The same for a failure the filesystem library reported.
AppError fs_error(const std::error_code& ec);
// Writes every byte to the open file `fd`, again after an interrupted write.
// Errors: os_error of the write that failed; some bytes may have been written.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace db
