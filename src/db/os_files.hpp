// Files written through the operating system's own calls, and its failures as
// the engine reports them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "db/result.hpp"

namespace db {

class Connection;

// What the engine says, whichever write found the disk full.
inline constexpr std::string_view kDiskFull = "The disk is full. Free some space on it and try again.";

// An `error` of the system's description of `code` (an errno value) and
// the code: "error: Permission denied (os error 13)"; kDiskFull for ENOSPC.
AppError os_error(int code);
// The same for a failure the filesystem library reported.
AppError fs_error(const std::error_code& ec);
// The description of a failed database call from SQLite's primary result
// code, the system's errno behind it and its message: kDiskFull when the disk
// ran out of space (SQLITE_FULL, or a failed read, write or open of a file
// whose errno was ENOSPC, such as the "disk I/O error" of a journal that
// could not grow), else `message`.
std::string database_failure(int primary_code, int system_errno, std::string_view message);
// Writes every byte to the open file `fd`, again after an interrupted write.
// Errors: os_error of the write that failed; some bytes may have been written.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Whether the file at `path` still counts as kept on disk: a regular file,
// or one that cannot be looked at; one gone (no such file or folder) or an
// entry of another kind does not. Any thread.
bool still_on_disk(const std::string& path);

// The SQL function crm_still_on_disk(path): 1 or 0 as still_on_disk says (0
// for a path that is no text), so that a count of files kept on disk is read
// in one statement. Registered on every connection this program opens.
// Errors: "error: " and the library's description.
Result<void> register_still_on_disk(Connection& conn);

}  // namespace db
