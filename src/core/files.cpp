// Saving a file the interface produced (an export, a report, an attachment)
// into the user's Downloads folder, under a name that overwrites nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/core.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/hold_watch.hpp"
#include "db/os_files.hpp"
#include "db/reader_pool.hpp"
#include "db/room.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxBytes = 52'428'800;  // 50 MiB
constexpr std::size_t kMaxNameChars = 120;
// A folder entry's name holds 255 bytes: a name cut to this leaves room for a
// leading "_" and a " (999)", however many bytes its characters take.
constexpr std::size_t kMaxNameBytes = 240;
constexpr int kMaxCandidates = 999;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

using db::os_error;

// The quoted value of XDG_DOWNLOAD_DIR in user-dirs.dirs, with "$HOME" expanded.
// A value that is the home folder itself means the user switched the folder off.
std::optional<std::string> xdg_download_dir(const std::string& home) {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {
    if (home.empty()) return std::nullopt;
    config = home + "/.config";
  }
  std::ifstream file(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    const std::string trimmed = db::trim(line);
    if (!trimmed.starts_with(kKey) || trimmed.back() != '"' || trimmed.size() <= kKey.size()) continue;
    std::string value;
    for (std::size_t i = kKey.size(); i + 1 < trimmed.size(); ++i) {
      if (trimmed[i] == '\\' && i + 2 < trimmed.size()) ++i;
      value += trimmed[i];
    }
    if (value.starts_with("$HOME")) {
      if (home.empty()) return std::nullopt;
      value = home + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    if (fs::path(value).lexically_normal() == fs::path(home + "/").lexically_normal()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// CORVANTIS_CRM_DOWNLOADS as it is, else the desktop's download folder, else ~/Downloads.
std::optional<std::string> downloads_folder() {
  if (std::string configured = env("CORVANTIS_CRM_DOWNLOADS"); !configured.empty()) return configured;
  const std::string home = env("HOME");
  if (auto xdg = xdg_download_dir(home)) return xdg;
  if (home.empty()) return std::nullopt;
  return home + "/Downloads";
}

// Removes every "." at both ends.
std::string trim_dots(std::string text) {
  const std::size_t first = text.find_first_not_of('.');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

// The first `count` characters of `text`, fewer when they would take more
// than `max_bytes`; a character is never split.
std::string first_chars(const std::string& text, std::size_t count, std::size_t max_bytes) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t next = at + db::next_code_point(text, at).length;
    if (next > max_bytes) break;
    at = next;
  }
  return text.substr(0, at);
}

// Names Windows keeps for devices; a file of that name cannot be opened there.
bool is_reserved_name(const std::string& name) {
  std::string head = db::trim(name.substr(0, name.find('.')));
  for (char& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' && head[3] <= '9';
}

std::string file_name_from(const Json& args) {
  const Json wanted = args.is_object() ? args.value("name", Json()) : Json();
  std::string name = safe_file_name(db::json_text(wanted));
  name = db::trim(trim_dots(db::trim(name)));
  name = first_chars(name, kMaxNameChars, kMaxNameBytes);
  if (is_reserved_name(name)) return "_" + name;
  return name.empty() ? "export" : name;
}

std::string candidate_name(const std::string& name, int n) {
  if (n == 1) return name;
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + extension;
}

// Writes the bytes to a file that did not exist before; a file that could not
// be written whole is removed again, so no half file is left in Downloads.
db::Result<void> write_new_file(int fd, const std::string& path, const db::Blob& bytes) {
  auto written = db::write_all(fd, bytes);
  const int closed = ::close(fd);
  const int close_errno = errno;
  if (written.ok() && closed != 0) written = os_error(close_errno);
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

// A saved file, and a folder made for it, are never writable by other users,
// whatever the umask the program was started with.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Makes `folder` and every missing folder above it with kFolderMode (less
// the umask); folders already there are left as they are.
db::Result<void> make_folders(const fs::path& folder) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), kFolderMode) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

std::string last_component(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fs::path(trimmed).filename().string();
}

db::Result<db::Blob> decoded_data(const Json& args) {
  const Json data = args.is_object() ? args.value("data_base64", Json()) : Json();
  auto bytes = db::decode_base64(db::json_text(data));
  if (!bytes) return db::invalid("The file could not be read.");
  if (bytes->size() > kMaxBytes) return db::invalid("The file is larger than 50 MB.");
  return std::move(*bytes);
}

// What the desk's saved files may take on disk together: far past what a
// centre saves, and short of a full disk. How many it keeps track of is a
// bound of kRoomBounds; their bytes are no count of rows, and are added up
// here, from the files still on disk.
constexpr std::int64_t kMostSavedBytes = 1'073'741'824;  // 1 GiB
constexpr std::string_view kNoRoomForBytes =
    "Saved files can take at most 1 GB in Downloads. Delete some that are no longer needed first.";

constexpr std::string_view kSavedFiles = "SELECT id, path, bytes FROM saved_files";
constexpr std::string_view kForgetSaved = "DELETE FROM saved_files WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kRememberSaved = "INSERT INTO saved_files (path, bytes) VALUES (?1, ?2)";

// Saves of one App run one at a time, so that two at once never both fit in
// the room that only one of them fits in. Held without the database lock.
struct SavingTurn {
  std::mutex mutex;
};

// `work` on the writer under a short hold of the database lock.
template <class Work>
auto under_short_hold(db::App& app, Work&& work) -> decltype(work(std::declval<db::Connection&>())) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  return work(**conn);
}

db::Result<Json> saved_files(db::App& app) {
  return under_short_hold(app, [](db::Connection& conn) { return db::query_json(conn, kSavedFiles); });
}

db::Result<std::int64_t> forget_saved(db::App& app, const Json& ids) {
  return under_short_hold(app, [&](db::Connection& conn) { return db::execute_sql(conn, kForgetSaved, {ids.dump()}); });
}

db::Result<std::int64_t> remember_saved(db::App& app, const std::string& path, std::size_t bytes) {
  return under_short_hold(app, [&](db::Connection& conn) {
    return db::execute_sql(conn, kRememberSaved, {path, static_cast<std::int64_t>(bytes)});
  });
}

// Forgets the saved files gone from disk (a person who deletes or moves one
// out of Downloads frees its room) and gives what those still there take
// together. The files are looked at without the lock, which is held only to
// read and to forget.
db::Result<std::int64_t> bytes_still_saved(db::App& app) {
  const Json saved = CRM_TRY(saved_files(app));
  Json gone = Json::array();
  std::int64_t bytes = 0;
  for (const Json& file : saved) {
    if (db::still_on_disk(file.value("path", std::string()))) {
      bytes += file.value("bytes", std::int64_t{0});
    } else {
      gone.push_back(file["id"]);
    }
  }
  if (!gone.empty()) CRM_TRY(forget_saved(app, gone));
  return bytes;
}

db::Result<void> check_files_room(db::Connection& conn, db::App& app, const Json& args) {
  const db::OpContext ctx{.user = std::nullopt, .conn = conn, .app = &app};
  return db::check_room(ctx, kRoomBounds, "files.save", args);
}

// The files are counted on a reader beside the lock; a workspace without a
// file to read beside (in memory) counts them under a short hold. Asked once
// the gone ones are forgotten, the count reads only the rows kept: each file
// was looked at once already, and is looked at again only at the bound.
db::Result<void> check_saved_files_room(db::App& app, const Json& args) {
  auto taken = app.readers->take();
  if (!taken.ok())
    return under_short_hold(app, [&](db::Connection& conn) { return check_files_room(conn, app, args); });
  std::unique_ptr<db::Connection> reader = std::move(taken).value();
  auto checked = check_files_room(*reader, app, args);
  app.readers->give_back(std::move(reader));
  return checked;
}

// Refuses a save of `adding` bytes that would take the saved files still on
// disk past their bounds: their count, then their bytes.
db::Result<void> check_saved_room(db::App& app, const Json& args, std::size_t adding) {
  const std::int64_t bytes = CRM_TRY(bytes_still_saved(app));
  CRM_TRY(check_saved_files_room(app, args));
  if (bytes + static_cast<std::int64_t>(adding) > kMostSavedBytes) return db::invalid(std::string(kNoRoomForBytes));
  return {};
}

// Writes the bytes under `name`, or under the first of its numbered names
// that is free, and keeps track of the file written. A file whose save cannot
// be remembered is removed again, so that every file left counts.
db::Result<Json> write_saved_file(db::App& app, const std::string& folder, const std::string& name,
                                  const db::Blob& bytes) {
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const std::string candidate = candidate_name(name, n);
    const std::string path = (fs::path(folder) / candidate).string();
    // Create-new: a file that already exists is never opened, so never truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return os_error(errno);
    CRM_TRY(write_new_file(fd, path, bytes));
    if (auto remembered = remember_saved(app, path, bytes.size()); !remembered.ok()) {
      ::unlink(path.c_str());
      return std::move(remembered).error();
    }
    return Json{{"path", db::sanitize_utf8(path)},
                {"name", db::sanitize_utf8(candidate)},
                {"folder", db::sanitize_utf8(last_component(folder))}};
  }
  return db::app_error(db::ErrorCode::conflict, "There are too many files with that name in Downloads.");
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  constexpr std::string_view kForbidden = "\\/:*?\"<>|";
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const db::CodePoint cp = db::next_code_point(name, at);
    // A right-to-left override would show "\u202egnp.exe" as a picture's name.
    const bool control = cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F) || db::is_format_control(cp.value);
    const bool forbidden = cp.value < 0x80 && kForbidden.find(static_cast<char>(cp.value)) != std::string_view::npos;
    if (control || forbidden) {
      out += '-';
    } else {
      out.append(name.substr(at, cp.length));
    }
    at += cp.length;
  }
  return out;
}

db::Result<Json> save_file_without_lock(db::App& app, std::optional<std::int64_t>, const Json& args) {
  const db::Blob bytes = CRM_TRY(decoded_data(args));
  const auto folder = downloads_folder();
  if (!folder) return db::invalid("This device has no Downloads folder to save the file in.");
  const std::lock_guard turn(app.parts.get<SavingTurn>().mutex);
  CRM_TRY(check_saved_room(app, args, bytes.size()));
  CRM_TRY(make_folders(*folder));
  return write_saved_file(app, *folder, file_name_from(args), bytes);
}

}  // namespace core
