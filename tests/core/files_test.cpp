/*
 * Tests saving a file from base64 data into a downloads folder: where it goes, what name and
 * permissions it gets, and which limits apply. The fixture points an environment variable at a
 * temporary folder that does not exist yet, so a test can tell whether a refused save touched the
 * disk. Saves go through `files.save` and are checked both in the reply and on disk. A derived
 * fixture adds remembered earlier saves, to reach the limits on total bytes and number of files
 * without writing that much. The last test covers the base64 decoder by itself.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/support.hpp"
#include "db/result.hpp"
#include "db/text.hpp"

namespace {

using db::Json;
namespace fs = std::filesystem;

// A temporary folder and the environment that points the engine at it.
struct FilesTest : ::testing::Test {
  // The process id and the test's name keep runs apart when several go on at the same time.
  fs::path root = fs::temp_directory_path() / ("crm-files-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path downloads = root / "Saved" / "Downloads";
  test::Desk desk;
  std::string agent = desk.sign_in_as(desk.add_user_with_hash("ali", "agent", "x"), "agent-token");

  void SetUp() override {
    // Clears what an interrupted run may have left. The folder is deliberately not created again,
    // because several tests check that `root` is still missing after a refusal.
    fs::remove_all(root);
    setenv("CORVANTIS_CRM_DOWNLOADS", downloads.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CORVANTIS_CRM_DOWNLOADS");
    fs::remove_all(root);
  }

  db::Result<Json> save(const Json& args) { return desk.call("files.save", args, agent); }

  // Gives the name that was used or, if the save failed, the error text, so one comparison covers
  // both outcomes. The default data decodes to the two bytes "hi".
  std::string saved_name(const Json& name, const Json& data = "aGk=") {
    const auto reply = save(Json{{"name", name}, {"data_base64", data}});
    return reply.ok() ? reply.value()["name"].get<std::string>() : reply.error().text();
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FilesTest, WritesIntoTheConfiguredFolderCreatingIt) {
  const Json reply = test::must(save(Json{{"name", "report.csv"}, {"data_base64", "YSxiCjEsMgo="}}));
  EXPECT_EQ(reply,
            (Json{{"path", (downloads / "report.csv").string()}, {"name", "report.csv"}, {"folder", "Downloads"}}));
  EXPECT_EQ(read_file(downloads / "report.csv"), "a,b\n1,2\n");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 0);
}

// Whatever umask the program was started with, the folders it makes for a
// file and the file itself are not writable by other users.
TEST_F(FilesTest, NoOtherUserMayWriteWhatItMakesWhateverTheUmask) {
  // With a umask of 0 the system takes no permission bits away, so what is found on disk is
  // exactly what the save asked for. The old mask is put back before the first assertion, because
  // a failing `ASSERT_TRUE` leaves the test at once.
  const mode_t old_mask = ::umask(0);
  const auto reply = save(Json{{"name", "report.csv"}, {"data_base64", "YSxiCjEsMgo="}});
  ::umask(old_mask);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  using fs::perms;
  // This is mode 755 for folders; the file below is expected to have 644.
  const perms folder =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  EXPECT_EQ(fs::status(downloads).permissions(), folder);
  // The save had to create the parent folder as well, and that one must be just as closed to other
  // users.
  EXPECT_EQ(fs::status(downloads.parent_path()).permissions(), folder);
  EXPECT_EQ(fs::status(downloads / "report.csv").permissions(),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

TEST_F(FilesTest, NameTable) {
  // The limit of 120 characters falls within the 150 letters `a`, so nothing of the `x` part is
  // left.
  const std::string two_hundred = std::string(150, 'a') + std::string(50, 'x');
  std::string cyrillic;
  // This letter takes two bytes in UTF-8. 130 of them are cut to 120 characters, which is 240
  // bytes; cutting by bytes alone could split a letter.
  for (int i = 0; i < 130; ++i) cyrillic += "ж";
  std::string cyrillic_120;
  for (int i = 0; i < 120; ++i) cyrillic_120 += "ж";
  std::string emoji_120, emoji_60;
  // Each emoji takes four bytes, so 120 of them would need 480. The expected 60 take 240 bytes, as
  // many as the 120 Cyrillic letters above.
  for (int i = 0; i < 120; ++i) emoji_120 += "\U0001F600";
  for (int i = 0; i < 60; ++i) emoji_60 += "\U0001F600";
  const struct {
    const char* name;
    Json wanted;
    std::string used;
  } cases[] = {
      {"forbidden characters", "a/b:c?.txt", "a-b-c-.txt"},
      {"control characters", "tab\there\x7f.txt", "tab-here-.txt"},
      {"c1 control", "x\u0085y", "x-y"},
      {"blanks and dots", "  ..report..  ", "report"},
      {"only dots", "...", "export"},
      {"empty", "", "export"},
      {"not text", 5, "export"},
      {"reserved", "nul", "_nul"},
      {"reserved with extension", "Com1.csv", "_Com1.csv"},
      {"reserved lpt0", "LPT0", "_LPT0"},
      {"reserved with a blank", "aux .txt", "_aux .txt"},
      {"not reserved com10", "com10.csv", "com10.csv"},
      {"not reserved console", "console.txt", "console.txt"},
      {"non-Latin letters stay", "Ҳисобот.xlsx", "Ҳисобот.xlsx"},
      {"200 characters", two_hundred, two_hundred.substr(0, 120)},
      {"multi-byte characters kept whole", cyrillic, cyrillic_120},
      // A folder entry's name holds 255 bytes, however few characters they are.
      {"120 emoji cut to what a name's bytes hold", emoji_120, emoji_60},
      {"right-to-left override", "photo\u202egnp.exe", "photo-gnp.exe"},
      {"bidi isolates and marks", "a\u2066b\u2069c\u200fd\u061c", "a-b-c-d-"},
      {"joiners of emoji and scripts stay", "\U0001F468\u200D\U0001F469 \u0645\u200C\u06CC",
       "\U0001F468\u200D\U0001F469 \u0645\u200C\u06CC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end up as `export`. Without an empty folder the second of them would be
    // numbered and the comparison would fail.
    fs::remove_all(downloads);
    EXPECT_EQ(saved_name(c.wanted), c.used);
  }
  fs::remove_all(downloads);
  EXPECT_EQ(saved_name(Json(nullptr)), "export");
  // The folder is not cleared between these three, so the fallback name is taken and gets
  // numbered. A null name, one that is blank once trimmed and a missing one all lead to `export`.
  EXPECT_EQ(saved_name(" . "), "export (2)");
  EXPECT_EQ(test::must(save(Json{{"data_base64", "aGk="}}))["name"], "export (3)");
}

TEST_F(FilesTest, NumbersNamesThatAreTakenAndNeverOverwrites) {
  fs::create_directories(downloads);
  std::ofstream(downloads / "list.csv") << "first";
  std::ofstream(downloads / "list (2).csv") << "second";
  // Numbering starts at 2 and takes the first free number, here 3.
  EXPECT_EQ(saved_name("list.csv"), "list (3).csv");
  EXPECT_EQ(read_file(downloads / "list.csv"), "first");
  EXPECT_EQ(read_file(downloads / "list (3).csv"), "hi");
  EXPECT_EQ(saved_name("archive.tar.gz"), "archive.tar.gz");
  // The number goes before the last extension only, so `.gz` stays at the end and `.tar` counts as
  // part of the name.
  EXPECT_EQ(saved_name("archive.tar.gz"), "archive.tar (2).gz");
  EXPECT_EQ(saved_name(".hidden"), "hidden");  // dots at the ends are removed
  EXPECT_EQ(saved_name("hidden"), "hidden (2)");
}

TEST_F(FilesTest, GivesUpAfter999Names) {
  fs::create_directories(downloads);
  std::ofstream(downloads / "full.txt") << "";
  // Together with the plain name this occupies 999 names, the last being `full (999).txt`, and no
  // further number is tried.
  for (int n = 2; n <= 999; ++n) std::ofstream(downloads / ("full (" + std::to_string(n) + ").txt")) << "";
  EXPECT_EQ(saved_name("full.txt"), "conflict: There are too many files with that name in Downloads.");
}

TEST_F(FilesTest, SizeLimitIsCheckedBeforeAnyFolderIsTouched) {
  // 50 MB here means 50 × 1024 × 1024 = 52,428,800 bytes of decoded data. Exactly that many are
  // accepted and one more is refused.
  const std::string exact = test::base64(std::string(52'428'800, 'z'));
  const std::string over = test::base64(std::string(52'428'801, 'z'));
  EXPECT_EQ(test::error_of(save(Json{{"name", "big"}, {"data_base64", over}})),
            "invalid: The file is larger than 50 MB.");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(test::must(save(Json{{"name", "big"}, {"data_base64", exact}}))["name"], "big");
  EXPECT_EQ(fs::file_size(downloads / "big"), 52'428'800u);
}

TEST_F(FilesTest, UndecodableDataTouchesNoFolder) {
  for (const char* data : {"aGk*", "aG\x01k", "ü", "aGk.", "YW Jj\fZA"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(test::error_of(save(Json{{"name", "x"}, {"data_base64", data}})), "invalid: The file could not be read.");
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(FilesTest, MissingDataGivesAnEmptyFile) {
  // Null data is not an error: it saves a file of 0 bytes.
  EXPECT_EQ(saved_name("empty.txt", Json(nullptr)), "empty.txt");
  EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
}

TEST_F(FilesTest, AFailedWriteLeavesNoPartialFile) {
  // By default, writing past the file size limit ends the process with this signal. Ignoring it
  // makes the write fail with an error instead, which is the case under test.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. The 5000 bytes below fail after at most 1000 have been written.
  tight.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &tight);
  const auto reply = save(Json{{"name", "big.bin"}, {"data_base64", test::base64(std::string(5000, 'q'))}});
  // The limit applies to the whole process, so it is lifted before anything else, such as the
  // test's own output, is written to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(test::error_of(reply), "error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(downloads / "big.bin"));
}

TEST_F(FilesTest, FolderFallsBackToTheDesktopDownloadFolderThenHome) {
  unsetenv("CORVANTIS_CRM_DOWNLOADS");
  setenv("CORVANTIS_CRM_DOWNLOADS", "", 1);  // empty counts as unset
  const fs::path home = root / "home";
  const fs::path config = root / "config";
  fs::create_directories(config);
  const char* old_home = std::getenv("HOME");
  // Copied into a string, because the pointer from `getenv` may no longer be valid once `setenv`
  // changes the variable.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  // The stream is a temporary that closes at the end of the statement, so the settings are on disk
  // before the save reads them. `$HOME` in the entry has to be replaced by the home folder set
  // above.
  std::ofstream(config / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  EXPECT_EQ(test::must(save(Json{{"name", "a.txt"}}))["path"], (home / "Загрузки" / "a.txt").string());

  // An entry that names the home folder itself means that there is no special folder, so the save
  // uses `Downloads` below home rather than home itself.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";  // switched off
  const Json reply = test::must(save(Json{{"name", "b.txt"}}));
  EXPECT_EQ(reply["path"], (home / "Downloads" / "b.txt").string());
  EXPECT_EQ(reply["folder"], "Downloads");

  // With neither variable there is nothing left to derive a folder from, and the save is refused
  // with a message of its own.
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(test::error_of(save(Json{{"name", "c.txt"}})),
            "invalid: This device has no Downloads folder to save the file in.");
  setenv("HOME", saved_home.c_str(), 1);
}

// What the desk's saved files take together, and how many it keeps track of.
struct SavedRoomTest : FilesTest {
  static constexpr std::int64_t kGiB = 1'073'741'824;
  const std::string kNoRoomForBytes =
      "invalid: Saved files can take at most 1 GB in Downloads. Delete some that are no longer needed first.";
  const std::string kNoRoomForFiles =
      "invalid: There can be at most 2000 saved files in Downloads. Delete one that is no longer needed first.";
  // Lies outside the downloads folder, so clearing that folder between cases leaves it alone. It
  // has to exist, since remembered files that are gone from disk stop counting.
  fs::path earlier = root / "Elsewhere" / "earlier.bin";

  void SetUp() override {
    FilesTest::SetUp();
    fs::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "x";
  }

  // `files` saves of `earlier`, remembered as taking `bytes` each.
  void saved_before(std::int64_t bytes, int files = 1) {
    // The recursive query counts from 1 to `files` and inserts one row for each number, all with
    // the same path. The file really holds one byte, so the totals tested below come from the
    // remembered `bytes`, not from its size on disk.
    test::must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3)
      INSERT INTO saved_files (path, bytes) SELECT ?1, ?2 FROM n)sql",
                               {earlier.string(), bytes, files}));
  }

  Json remembered() {
    return test::must(db::query_json(*desk.conn, "SELECT path, bytes FROM saved_files ORDER BY id"));
  }
};

TEST_F(SavedRoomTest, SavedFilesTakeAtMostAGigabyteTogether) {
  // The bound is inclusive and looks at the total after the save. With 2 bytes remaining, "hi"
  // just fits; with 1 remaining it is refused. At the bound itself an empty file still fits,
  // because it adds nothing.
  const struct {
    const char* name;
    std::int64_t before;
    const char* data;  // base64
    bool saved;
  } cases[] = {
      {"under the bound", kGiB - 3, "aGk=", true},           // "hi": 2 bytes
      {"reaching the bound", kGiB - 2, "aGk=", true},        // 2 bytes
      {"one byte past the bound", kGiB - 1, "aGk=", false},  // 2 bytes
      {"an empty file at the bound", kGiB, "", true},        // no byte
      {"one byte at the bound", kGiB, "eA==", false},        // "x": 1 byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::must(db::execute_sql(*desk.conn, "DELETE FROM saved_files"));
    fs::remove_all(downloads);
    saved_before(c.before);
    const auto reply = save(Json{{"name", "x.txt"}, {"data_base64", c.data}});
    if (c.saved) {
      EXPECT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_TRUE(fs::exists(downloads / "x.txt"));
      // One row is the seeded save and the other the new file; a refused save below must leave
      // only the seeded one.
      EXPECT_EQ(desk.count("SELECT COUNT(*) FROM saved_files"), 2);
    } else {
      EXPECT_EQ(test::error_of(reply), kNoRoomForBytes);
      EXPECT_FALSE(fs::exists(downloads / "x.txt"));
      EXPECT_EQ(desk.count("SELECT COUNT(*) FROM saved_files"), 1);
    }
  }
}

TEST_F(SavedRoomTest, RemembersEveryFileItSaves) {
  test::must(save(Json{{"name", "a.txt"}, {"data_base64", "aGk="}}));
  test::must(save(Json{{"name", "a.txt"}, {"data_base64", "aGV5"}}));
  // The second row has the numbered name that was really used and its own size, 3 bytes for "hey".
  // With the requested name, both rows would point at the first file.
  EXPECT_EQ(remembered(), (Json{{{"path", (downloads / "a.txt").string()}, {"bytes", 2}},
                                {{"path", (downloads / "a (2).txt").string()}, {"bytes", 3}}}));
}

TEST_F(SavedRoomTest, ADeletedFileFreesItsRoom) {
  saved_before(kGiB);
  EXPECT_EQ(saved_name("x.txt"), kNoRoomForBytes);
  // Deleting the file on disk is enough: the next save notices that it is gone and drops its row,
  // so only the new file is remembered afterwards.
  fs::remove(earlier);
  EXPECT_EQ(saved_name("x.txt"), "x.txt");
  EXPECT_EQ(remembered(), (Json{{{"path", (downloads / "x.txt").string()}, {"bytes", 2}}}));
}

TEST_F(SavedRoomTest, KeepsTrackOfAtMost2000Files) {
  // Rows of 0 bytes keep the byte limit out of play. 1999 and one more make 2000, which is
  // allowed, and the save after that is refused.
  saved_before(0, 1999);
  EXPECT_EQ(saved_name("last.txt"), "last.txt");
  EXPECT_EQ(saved_name("more.txt"), kNoRoomForFiles);
  EXPECT_FALSE(fs::exists(downloads / "more.txt"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM saved_files"), 2000);
  // All 1999 seeded rows share this path, so removing one file frees them all. `last.txt` and
  // `more.txt` are the 2 that remain.
  fs::remove(earlier);
  EXPECT_EQ(saved_name("more.txt"), "more.txt");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM saved_files"), 2);
}

// A workspace from before saved files were kept track of gains their table
// when it is opened, and its saves are bounded from then on.
TEST_F(SavedRoomTest, AWorkspaceFromBeforeGainsTheTable) {
  // Dropping the table imitates the older workspace. The schema and then the migration are run
  // again, and `saved_before` would fail if the table had not come back.
  test::must(db::execute_sql(*desk.conn, "DROP TABLE saved_files"));
  test::must(db::execute_batch(*desk.conn, db::workspace_schema()));
  test::must(db::migrate_schema(*desk.conn));
  saved_before(kGiB);
  EXPECT_EQ(saved_name("x.txt"), kNoRoomForBytes);
}

TEST_F(FilesTest, NeedsSignIn) {
  EXPECT_EQ(test::error_of(desk.call("files.save", Json{{"name", "x"}})), "unauthorized: Sign in to continue.");
  EXPECT_FALSE(fs::exists(root));
}

TEST(DecodeBase64, AcceptsTheFormsBrowsersAndToolsSend) {
  // The first three bytes encode to `+//+`, so the text contains both characters that the URL-safe
  // alphabet replaces.
  const std::string bytes = "\xfb\xff\xfe hello world, this line is long enough to be wrapped by some encoders";
  const std::string standard = test::base64(bytes);
  std::string wrapped, url_safe = standard, unpadded = standard;
  // Breaks the text into lines of 76 characters ending in CR LF, as in mail.
  for (std::size_t i = 0; i < standard.size(); i += 76) wrapped += standard.substr(i, 76) + "\r\n";
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (unpadded.back() == '=') unpadded.pop_back();
  // All the forms must give the same bytes. In the last one the padding sign ends the data, so the
  // `*` after it does no harm, whereas `ab*c` below is refused because its `*` comes before any
  // padding.
  for (const std::string& form :
       {standard, wrapped, url_safe, unpadded, " \t" + standard + "\n", standard + "=garbage*"}) {
    SCOPED_TRACE(form);
    const auto decoded = db::decode_base64(form);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
  EXPECT_FALSE(db::decode_base64("ab*c").has_value());
  // Empty input is a successful result of 0 bytes, not a failure.
  EXPECT_EQ(db::decode_base64("")->size(), 0u);
  EXPECT_EQ(db::decode_base64("YQ")->size(), 1u);   // "a" without padding
  // Each character carries 6 bits and only whole bytes are kept: three characters give 18 bits and
  // so 2 bytes, and a single one gives none.
  EXPECT_EQ(db::decode_base64("YWJ")->size(), 2u);  // incomplete last group dropped
  EXPECT_EQ(db::decode_base64("Y")->size(), 0u);
}

}  // namespace
