#include "db/workspace_version.hpp"

#include <filesystem>
#include <system_error>

#include "db/connection.hpp"

namespace db {
namespace {

constexpr std::string_view kReadVersion = "PRAGMA user_version";

}  // namespace

Result<void> refuse_newer_workspace(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  // A file this look cannot read is left to the open that follows, which
  // says what is wrong with it.
  auto conn = open_read_only(path);
  if (!conn.ok()) return {};
  const auto version = query_i64(*conn.value(), kReadVersion);
  if (!version.ok() || version.value() <= kWorkspaceVersion) return {};
  return app_error(ErrorCode::error,
                   "This workspace was saved by a newer version of Corvantis CRM. Update the program to open it.");
}

Result<void> record_workspace_version(Connection& conn) {
  if (CRM_TRY(query_i64(conn, kReadVersion)) >= kWorkspaceVersion) return {};
  return execute_batch(conn, "PRAGMA user_version = " + std::to_string(kWorkspaceVersion));
}

}  // namespace db
