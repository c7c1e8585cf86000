// A full disk is said to be one, whichever call found it full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "db/connection.hpp"
#include "db/os_files.hpp"
#include "support/workspace.hpp"

namespace {

// The bare sentence, as database_failure returns it; the text of a whole error puts "error: "
// before it.
constexpr const char* kFull = "The disk is full. Free some space on it and try again.";

TEST(DiskFull, DatabaseFailuresThatRanOutOfSpaceSaySo) {
  // The errno counts only for codes that come from file work. A constraint failure keeps its own
  // message even with ENOSPC left over from an earlier call.
  const struct {
    const char* name;
    int code;
    int system_errno;
    std::string expect;
  } cases[] = {
      {"SQLite's full database", SQLITE_FULL, 0, kFull},
      {"a journal that could not grow", SQLITE_IOERR, ENOSPC, kFull},
      {"a file that could not be made", SQLITE_CANTOPEN, ENOSPC, kFull},
      {"another input or output failure", SQLITE_IOERR, EIO, "disk I/O error"},
      {"a constraint after an old full disk", SQLITE_CONSTRAINT, ENOSPC, "disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::database_failure(c.code, c.system_errno, "disk I/O error"), c.expect);
  }
}

TEST(DiskFull, AWriteThatFillsTheDatabaseSaysTheDiskIsFull) {
  auto conn = test::must(db::open_memory());
  test::must(db::execute_batch(*conn, "CREATE TABLE t (x TEXT)"));
  // Caps the database so that it fills without a full disk: with pages of 4096 bytes, three hold
  // 12,288 bytes, far less than the 100,000 each insert brings. Both the bound statement and the
  // batch must report it.
  test::must(db::query_i64(*conn, "PRAGMA max_page_count = 3"));
  const auto written = db::execute_sql(*conn, "INSERT INTO t VALUES (?1)", {std::string(100'000, 'x')});
  EXPECT_EQ(test::error_of(written), std::string("error: ") + kFull);
  EXPECT_EQ(test::error_of(db::execute_batch(*conn, "INSERT INTO t VALUES (randomblob(100000))")),
            std::string("error: ") + kFull);
}

TEST(DiskFull, ASystemWriteThatFoundNoSpaceSaysSo) {
  // On Linux this device opens normally but fails each write with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(test::error_of(db::write_all(full, bytes)), std::string("error: ") + kFull);
  ::close(full);
  EXPECT_EQ(db::os_error(ENOSPC).text(), std::string("error: ") + kFull);
  EXPECT_EQ(db::fs_error(std::make_error_code(std::errc::no_space_on_device)).text(), std::string("error: ") + kFull);
  // Other system errors keep the system's own wording and number.
  EXPECT_EQ(db::os_error(EACCES).text(), "error: Permission denied (os error 13)");
}

}  // namespace
