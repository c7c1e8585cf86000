// The recordings operations: a recording attached from a file on this
// computer or from base64 data, and the list of the queue. The checks that
// need no database (arguments, the file, the data) run before the lock, and
// the data is decoded and written without it, so a 50 MB recording never
// holds up another window's poll.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <thread>

#include "centre/centre.hpp"
#include "db/answer_budget.hpp"
#include "db/args.hpp"
#include "db/base64.hpp"
#include "db/clock.hpp"
#include "db/os_files.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/recordings.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

namespace fs = std::filesystem;

// Four base64 characters carry three bytes: the longest text that can hold 50 MiB.
constexpr std::size_t kMaxBase64Chars = 69'905'071;
// The decoded bytes are written a piece at a time; this is all the decoder holds.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;
constexpr int kNameTries = 5;

constexpr std::string_view kNotOnDevice = "The recording could not be found on this device.";
constexpr std::string_view kNotCentreMode =
    "Recordings are graded by your centre: sign in with your centre to send them.";
constexpr std::string_view kTooLarge = "The recording is larger than 50 MB.";
constexpr std::string_view kUnreadable = "The recording could not be read.";
constexpr std::string_view kEmpty = "The recording is empty.";
constexpr std::string_view kNotARecording =
    "This file is not a recording the centre can read (m4a, mp3, wav, ogg, opus, webm, aac, amr or 3gp).";

constexpr std::string_view kCallExists = "SELECT id FROM calls WHERE id = ?1";
constexpr std::string_view kRecordingById = "SELECT * FROM recordings WHERE id = ?1";
constexpr std::string_view kFilePaths = "SELECT local_path FROM recordings WHERE local_path IS NOT NULL";
// The newest recordings asked for, as many as one answer holds: the list
// shows each one's transcript and review whole, and a call's transcript is
// hundreds of kilobytes.
std::string newest_recordings(std::string_view where, std::string_view limit) {
  constexpr std::string_view kOrder = "created_at DESC, id DESC";
  const std::string ids = db::ids_that_fit({.table = "recordings",
                                            .where = where,
                                            .keys = "id, created_at",
                                            .order = kOrder,
                                            .limit = limit,
                                            .texts = {"transcript", "review_json", "error"}});
  return "SELECT * FROM recordings WHERE id IN (" + ids + ") ORDER BY " + std::string(kOrder);
}
const std::string kListAll = newest_recordings("1 = 1", "?1");
const std::string kListOfCall = newest_recordings("call_id = ?1", "?2");

constexpr std::string_view kNameExtensions[] = {"m4a", "mp4", "aac", "mp3",  "wav", "ogg",
                                                "oga", "amr", "3gp", "opus", "webm"};
constexpr std::pair<std::string_view, std::string_view> kMimeExtensions[] = {
    {"audio/mp4", "m4a"},   {"audio/m4a", "m4a"}, {"audio/x-m4a", "m4a"}, {"video/mp4", "mp4"},
    {"audio/mpeg", "mp3"},  {"audio/mp3", "mp3"}, {"audio/wav", "wav"},   {"audio/wave", "wav"},
    {"audio/x-wav", "wav"}, {"audio/ogg", "ogg"}, {"audio/opus", "opus"}, {"audio/webm", "webm"},
    {"video/webm", "webm"}, {"audio/aac", "aac"}, {"audio/amr", "amr"},   {"audio/3gpp", "3gp"},
    {"video/3gpp", "3gp"}};

using db::fs_error;
using db::os_error;

// A whole number of 1 or more; anything else (a fraction, text, below 1) is unknown: 0.
std::int64_t duration_argument(const Json& args) {
  const auto duration = db::arg_opt_i64(args, "duration_sec");
  return duration && *duration >= 1 ? *duration : 0;
}

// The size of the regular file at `path` itself, none for anything else. A
// symbolic link is not followed: named like a recording, it could point the
// upload at any file this user may read. Opened without blocking, so a pipe
// named like a recording cannot hold the call up.
std::optional<std::uintmax_t> regular_file_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

// Only the extension decides, so a path cannot bring along any other kind of file.
db::Result<void> check_recording_file(const std::string& path) {
  const auto size = regular_file_size(path);
  if (!size) return db::invalid(std::string(kNotOnDevice));
  if (!recording_extension(fs::path(path).filename().string(), "")) return db::invalid(std::string(kNotARecording));
  if (*size > kMaxRecordingBytes) return db::invalid(std::string(kTooLarge));
  return {};
}

db::Result<Json> insert_recording(db::App& app, std::int64_t call_id, const std::string& path, std::int64_t duration) {
  return with_database(app, [&](db::Connection& conn) -> db::Result<Json> {
    CRM_TRY(db::query_one(conn, kCallExists, {call_id}));
    if (centre::workspace_mode(app) != "centre") return db::invalid(std::string(kNotCentreMode));
    const std::string now = db::now_iso();
    const std::int64_t id = CRM_TRY(db::insert_row(conn, "recordings",
                                                   Json{{"call_id", call_id},
                                                        {"local_path", path},
                                                        {"status", "local"},
                                                        {"duration_sec", duration},
                                                        {"created_at", now},
                                                        {"updated_at", now}}));
    sync_now_flag() = true;
    return recording_json(CRM_TRY(db::query_one(conn, kRecordingById, {id})));
  });
}

// ---- The data of upload_data ---------------------------------------------------

// Of a data URL only the data counts.
std::string_view base64_payload(const Json& args) {
  const Json& data = db::member_or_null(args, "data_base64");
  if (!data.is_string()) return {};
  std::string_view text = data.get_ref<const std::string&>();
  if (const std::size_t at = text.find("base64,"); at != std::string_view::npos) text.remove_prefix(at + 7);
  return text;
}

// The size checks run on the text alone, before a byte is decoded or written.
db::Result<void> check_payload(std::string_view text) {
  if (text.size() > kMaxBase64Chars) return db::invalid(std::string(kTooLarge));
  const auto size = db::decoded_base64_size(text);
  if (!size) return db::invalid(std::string(kUnreadable));
  if (*size == 0) return db::invalid(std::string(kEmpty));
  if (*size > kMaxRecordingBytes) return db::invalid(std::string(kTooLarge));
  return {};
}

std::string text_argument(const Json& args, std::string_view name) { return db::arg_opt_str(args, name).value_or(""); }

// "20261208-115300-042": the UTC time to the millisecond.
std::string file_stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const db::CivilTime at = db::civil_time(ms / 1000);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld%02d%02d-%02d%02d%02d-%03d", static_cast<long long>(at.year), at.month,
                at.day, at.hour, at.minute, at.second, static_cast<int>(ms % 1000));
  return text;
}

// Decodes straight into the open file, a piece at a time.
db::Result<void> write_decoded(int fd, std::string_view text) {
  db::Result<void> failure;
  const bool decoded = db::decode_base64_pieces(text, kWritePiece, [&](std::span<const std::uint8_t> piece) {
    failure = db::write_all(fd, piece);
    return failure.ok();
  });
  if (!failure.ok()) return failure;
  if (!decoded) return db::invalid(std::string(kUnreadable));
  return {};
}

// A file that did not exist before: an existing one is never opened, so never
// replaced. Two recordings of one call in the same millisecond take the next one.
db::Result<std::pair<int, std::string>> create_recording_file(const fs::path& folder, std::int64_t call_id,
                                                              const std::string& extension) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = "call-" + id_text(call_id) + "-" + file_stamp() + "." + extension;
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return os_error(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return os_error(EEXIST);
}

db::Result<std::string> write_recording(const db::App& app, std::int64_t call_id, const std::string& extension,
                                        std::string_view text) {
  const fs::path folder = fs::path(app.folder) / "recordings";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The family's voices are for this user only, like the workspace around them.
  if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fs_error(ec);
  const auto [fd, path] = CRM_TRY(create_recording_file(folder, call_id, extension));
  auto written = write_decoded(fd, text);
  if (::close(fd) != 0 && written.ok()) written = os_error(errno);
  if (!written.ok()) {
    ::unlink(path.c_str());  // no half recording is left behind
    return written.error();
  }
  return path;
}

// The folder's own entry for `path`, when the path names a regular file
// directly in `folder` (given canonical): its parent, resolved, is the
// folder, and the entry itself is no link.
std::optional<fs::path> entry_in_folder(const fs::path& folder, const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec || parent != folder) return std::nullopt;
  const fs::path entry = folder / name;
  if (!fs::is_regular_file(fs::symlink_status(entry, ec))) return std::nullopt;
  return entry;
}

}  // namespace

db::Result<std::vector<std::string>> recording_file_paths(db::Connection& conn) {
  const Json rows = CRM_TRY(db::query_json(conn, kFilePaths));
  std::vector<std::string> paths;
  for (const Json& row : rows)
    if (const Json& path = db::member_or_null(row, "local_path"); path.is_string())
      paths.push_back(path.get<std::string>());
  return paths;
}

void remove_recording_files(const db::App& app, const std::vector<std::string>& paths) {
  if (app.folder.empty()) return;  // a workspace without a folder wrote no file
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(app.folder) / "recordings", ec);
  if (ec) return;  // no folder: the desk wrote no recording
  for (const std::string& path : paths) {
    const auto entry = entry_in_folder(folder, path);
    if (!entry) continue;
    if (!fs::remove(*entry, ec) && ec)
      std::cerr << "[crm] recordings: could not delete " << entry->filename().string() << ": " << ec.message()
                << std::endl;
  }
}

std::optional<std::string> recording_extension(std::string_view name, std::string_view mime) {
  const std::string lowered_name = db::lower_case(name);
  if (const std::size_t dot = lowered_name.rfind('.'); dot != std::string::npos) {
    const std::string_view extension = std::string_view(lowered_name).substr(dot + 1);
    for (std::string_view known : kNameExtensions)
      if (extension == known) return std::string(known);
  }
  const std::string lowered_mime = db::lower_case(mime);
  const std::string type = db::trim(std::string_view(lowered_mime).substr(0, lowered_mime.find(';')));
  for (const auto& [known, extension] : kMimeExtensions)
    if (type == known) return std::string(extension);
  return std::nullopt;
}

Json recording_json(const Json& row) {
  const auto member = [&row](const char* name) { return db::member_or_null(row, name); };
  return Json{{"id", member("id")},
              {"call_id", member("call_id")},
              {"status", member("status")},
              {"duration_sec", member("duration_sec")},
              {"transcript", member("transcript")},
              {"review", member("review")},  // stored text that does not parse reads as null
              {"error", member("error")},
              {"created_at", member("created_at")}};
}

db::Result<Json> attach_recording_file(db::App& app, const Json& args) {
  const std::int64_t call_id = CRM_TRY(db::arg_i64(args, "call_id"));
  const std::string path = CRM_TRY(db::arg_str(args, "path"));
  const std::int64_t duration = duration_argument(args);
  CRM_TRY(check_recording_file(path));
  return insert_recording(app, call_id, path, duration);
}

db::Result<Json> upload_recording_base64(db::App& app, const Json& args) {
  const std::int64_t call_id = CRM_TRY(db::arg_i64(args, "call_id"));
  const std::string_view text = base64_payload(args);
  CRM_TRY(check_payload(text));
  const auto extension = recording_extension(text_argument(args, "name"), text_argument(args, "mime"));
  if (!extension) return db::invalid(std::string(kNotARecording));
  const std::string path = CRM_TRY(write_recording(app, call_id, *extension, text));
  auto attached = insert_recording(app, call_id, path, duration_argument(args));
  if (!attached.ok()) ::unlink(path.c_str());  // a refused recording leaves no file behind
  return attached;
}

db::Result<Json> list_recordings(db::App& app, const Json& args) {
  const std::int64_t limit = std::clamp<std::int64_t>(db::arg_opt_i64(args, "limit").value_or(50), 1, 500);
  const auto call_id = db::arg_opt_i64(args, "call_id");
  const Json rows = CRM_TRY(with_database(app, [&](db::Connection& conn) {
    return call_id ? db::query_json(conn, kListOfCall, {*call_id, limit}) : db::query_json(conn, kListAll, {limit});
  }));
  Json replies = Json::array();
  for (const Json& row : rows) replies.push_back(recording_json(row));
  return replies;
}

}  // namespace crm_sync
