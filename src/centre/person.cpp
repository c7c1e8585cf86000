// Requests made on behalf of one person of the centre, and file uploads.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "centre/centre.hpp"
#include "centre/curl_client.hpp"
#include "centre/link.hpp"
#include "db/session.hpp"

namespace centre {
namespace {

// Sends requests to the centre with the key of one person, or with one chosen for background work.
// pick_key copies a key out under the link lock, and the request then runs without that lock.
// request_as passes the call to run_request and drops a key that is answered with 401; upload_file
// builds its own multipart request around an OpenedFile. Both return no_session_reply when there
// is no link or no key, so callers can treat that like a 401 from the centre.
constexpr long kUploadTimeoutMs = 120'000;

// The common audio, video, image and document types by lower-case extension.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"aac", "audio/aac"},   {"amr", "audio/amr"},         {"flac", "audio/flac"},     {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},  {"oga", "audio/ogg"},         {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},
    {"wav", "audio/x-wav"}, {"weba", "audio/webm"},       {"webm", "video/webm"},     {"mp4", "video/mp4"},
    {"3gp", "video/3gpp"},  {"json", "application/json"}, {"pdf", "application/pdf"}, {"txt", "text/plain"},
    {"csv", "text/csv"},    {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},   {"webp", "image/webp"}};

// Matches the extension without its dot and in lower case: "Call.MP3" gives "mp3" and so
// audio/mpeg. A missing or unlisted extension gives application/octet-stream.
std::string content_type_of(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  if (extension.size() > 1) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : kMimeTypes)
    if (known == extension) return std::string(type);
  return "application/octet-stream";
}

std::optional<std::string> key_for(const std::map<std::int64_t, std::string>& keys, std::int64_t user_id) {
  const auto it = keys.find(user_id);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// Chooses whose key serves a request made for nobody in particular: the last user if an admin,
// then the admin with the highest id, then the last user anyway, then the highest id that has a
// key. With keys for 3, 5 and 9, admins 3 and 9 and last user 5, it picks 9.
std::optional<PickedKey> background_key(const Link& link) {
  const std::int64_t last = db::last_user_id();
  if (link.admins.contains(last))
    if (auto key = key_for(link.keys, last)) return PickedKey{last, *key};
  for (auto it = link.admins.rbegin(); it != link.admins.rend(); ++it)
    if (auto key = key_for(link.keys, *it)) return PickedKey{*it, *key};
  if (auto key = key_for(link.keys, last)) return PickedKey{last, *key};
  if (link.keys.empty()) return std::nullopt;
  return PickedKey{link.keys.rbegin()->first, link.keys.rbegin()->second};
}

// Drops the key after the centre refused it, unless the person has signed in
// again meanwhile and holds another key.
void forget_refused_key(db::App& app, const PickedKey& sent) {
  auto link = link_of(app).lock();
  if (link.poisoned()) return;
  const auto it = link->keys.find(sent.user_id);
  // The lock was free during the request, so the key sent is compared with the one held now.
  if (it == link->keys.end() || it->second != sent.key) return;
  link->keys.erase(it);
  link->admins.erase(sent.user_id);
  link->ended_sessions.push_back(sent.user_id);
}

// A file opened once, without following a symbolic link, and read from that
// descriptor alone: a link swapped in after the file was checked is never
// followed, so an upload cannot be turned toward another file of this user.
class OpenedFile {
 public:
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a pipe that has no writer.
  explicit OpenedFile(const std::string& path)
      : m_fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    struct stat info {};
    // The size comes from the open descriptor, not from the path. A failed open, a failed fstat or
    // anything but a regular file leaves m_size at -1; an empty file has size 0 and is usable.
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode)) m_size = info.st_size;
  }
  ~OpenedFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor twice.
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // Whether it is a regular file, opened.
  bool usable() const { return m_size >= 0; }
  curl_off_t size() const { return m_size; }

  // curl's read and seek callbacks over the descriptor.
  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* file = static_cast<OpenedFile*>(self);
    // pread reads at m_offset and leaves the descriptor's own position alone, so seek only has to
    // set a number. Zero bytes at the end of the file tell curl that the data is over.
    const ssize_t got = ::pread(file->m_fd, buffer, size * count, file->m_offset);
    if (got < 0) return CURL_READFUNC_ABORT;
    file->m_offset += got;
    return static_cast<std::size_t>(got);
  }
  static int seek(void* self, curl_off_t offset, int origin) {
    auto* file = static_cast<OpenedFile*>(self);
    // Only positions counted from the start are served; curl uses them to rewind when it must send
    // the body again.
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    file->m_offset = offset;
    return CURL_SEEKFUNC_OK;
  }

 private:
  int m_fd;
  curl_off_t m_size = -1;
  off_t m_offset = 0;
};

// Frees the form on every way out of upload_file, early returns included.
struct MimeForm {
  explicit MimeForm(CURL* easy) : form(curl_mime_init(easy)) {}
  ~MimeForm() { curl_mime_free(form); }
  curl_mime* form;
};

}  // namespace

CentreReply no_session_reply() {
  CentreReply reply;
  reply.code = "no_session";
  reply.message = "Sign in with your Corvantis account first.";
  reply.status = 401;
  return reply;
}

std::optional<PickedKey> pick_key(db::App& app, std::optional<std::int64_t> person) {
  auto link = link_of(app).lock();
  if (link.poisoned()) return std::nullopt;
  // A named person without a key gets none; the request does not fall back to somebody else's key.
  if (person) {
    auto key = key_for(link->keys, *person);
    if (!key) return std::nullopt;
    return PickedKey{*person, std::move(*key)};
  }
  return background_key(*link);
}

std::optional<CentreReply> request_as(db::App& app, std::optional<std::int64_t> person, std::string_view method,
                                      std::string_view path, const QueryPairs& query, const std::optional<Json>& body,
                                      const RequestOptions& options) {
  const auto linked = connection(app);
  if (!linked) return no_session_reply();
  const auto picked = pick_key(app, person);
  if (!picked) return no_session_reply();
  auto reply = run_request(*linked, picked->key, method, path, query, body, options);
  // Other failures keep the key, as only 401 is taken to refuse the key itself.
  if (reply && reply->status == 401) forget_refused_key(app, *picked);
  return reply;
}

std::optional<CentreReply> upload_file(db::App& app, std::optional<std::int64_t> person, std::string_view path,
                                       const QueryPairs& fields, const std::string& file_path,
                                       std::string_view idempotency_key) {
  const auto linked = connection(app);
  if (!linked) return no_session_reply();
  const auto picked = pick_key(app, person);
  if (!picked) return no_session_reply();
  // Declared before the form and so destroyed after it: curl reads the file through this object
  // while the request runs.
  OpenedFile opened(file_path);
  if (!opened.usable()) return std::nullopt;

  CurlRequest request;
  if (!request.start(linked->base)) return std::nullopt;
  CURL* easy = request.handle();
  MimeForm form(easy);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(form.form);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  const std::filesystem::path file(file_path);
  curl_mimepart* part = curl_mime_addpart(form.form);
  curl_mime_name(part, "file");
  // curl is told the size up front and pulls the bytes through the callbacks, so the file is not
  // loaded whole into memory.
  if (curl_mime_data_cb(part, opened.size(), &OpenedFile::read, &OpenedFile::seek, nullptr, &opened) != CURLE_OK)
    return std::nullopt;
  curl_mime_filename(part, file.filename().string().c_str());
  curl_mime_type(part, content_type_of(file).c_str());

  const std::string url = linked->base + std::string(path);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.form);
  // The limit of 120 seconds covers the whole transfer, sending the file included.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kUploadTimeoutMs);
  request.add_header("Authorization", "Bearer " + picked->key);
  request.add_header("Accept", "application/json");
  std::string idempotency(idempotency_key);
  // Without a key from the caller each upload gets a fresh one; a caller that repeats an upload
  // can pass the same key again.
  if (idempotency.empty()) {
    auto fresh = random_uuid();
    if (!fresh.ok()) return std::nullopt;
    idempotency = std::move(fresh).value();
  }
  request.add_header("Idempotency-Key", idempotency);
  return request.perform();
}

}  // namespace centre
