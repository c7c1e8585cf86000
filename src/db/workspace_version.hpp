// Which program's layout a workspace file has, kept in the file as SQLite's
// user_version: a later program that lays the workspace out differently
// writes a higher number, and this one then leaves the file alone.
#pragma once

#include <cstdint>
#include <string>

#include "db/result.hpp"

namespace db {

class Connection;

// The layout this program writes (0: a file from before the number was kept).
inline constexpr std::int64_t kWorkspaceVersion = 1;

// Refuses the workspace file at `path` when a later program wrote it:
// "error: This workspace was saved by a newer version of Corvantis CRM.
// Update the program to open it.". Opens the file read-only and changes
// nothing; a file that is not there yet, or that cannot be read, passes (the
// open that follows reports it). Any thread, before the file is opened for
// writing.
Result<void> refuse_newer_workspace(const std::string& path);

// Records kWorkspaceVersion in a workspace brought up to this program's
// layout; a higher number is left as it is. Errors: "error: " and the description.
Result<void> record_workspace_version(Connection& conn);

}  // namespace db
