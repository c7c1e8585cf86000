// The HTTP client of the centre, on libcurl. One shared client per base keeps
// connections, TLS sessions and name lookups between requests; every request
// carries the same headers in the same order and is read into one reply
// whatever its status.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "centre/centre.hpp"
#include "centre/curl_client.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/thread_safety.hpp"

namespace centre {
namespace {

constexpr long kConnectTimeoutMs = 6'000;
constexpr std::string_view kUserAgent = "CorvantisCRM/0.2.1 (linux)";
std::atomic<std::size_t> g_answer_limit = kAnswerLimit;
std::atomic<long> g_request_timeout_ms = kRequestTimeout.count();
// Why no request may go now: the engine's stop, for good, and each pause
// under way. A request checks before it leaves and while it waits.
std::atomic<int> g_reasons_to_hold_back{0};

bool requests_held_back() { return g_reasons_to_hold_back.load() > 0; }

db::Mutex g_language_mutex;
std::string g_accept_language CRM_GUARDED_BY(g_language_mutex);

// Shares connections, TLS sessions and name lookups between the easy handles
// of one base, whichever thread runs them.
class SharedClient {
 public:
  explicit SharedClient(const std::string& resolve_entry)
      : m_share(curl_share_init()), m_pinned(!resolve_entry.empty()) {
    if (!resolve_entry.empty()) m_resolve = curl_slist_append(nullptr, resolve_entry.c_str());
    if (m_share == nullptr) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT})
      curl_share_setopt(m_share, CURLSHOPT_SHARE, data);
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;
  ~SharedClient() {
    curl_share_cleanup(m_share);
    curl_slist_free_all(m_resolve);
  }

  bool usable() const { return m_share != nullptr && (m_resolve != nullptr || !m_pinned); }

  // The options every request of this base starts from.
  void apply(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    if (m_resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, m_resolve);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.data());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, g_request_timeout_ms.load(std::memory_order_relaxed));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->m_locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->m_locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* m_share;
  bool m_pinned;
  curl_slist* m_resolve = nullptr;
  std::array<std::mutex, kLocks> m_locks;
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A method is an HTTP token: visible ASCII without separators.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// "host:port:127.0.0.1" for a base on a *.localhost name, so that it never
// reaches the system resolver; empty for any other base.
std::string localhost_pin(const std::string& base) {
  CURLU* url = curl_url();
  std::string entry;
  char* host = nullptr;
  char* port = nullptr;
  if (url != nullptr && curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const std::string_view name(host);
    if (name.size() >= 10 && name.ends_with(".localhost")) entry = std::string(name) + ":" + port + ":127.0.0.1";
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  return entry;
}

std::shared_ptr<SharedClient> client_for(const std::string& base) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  static std::mutex cache_mutex;
  static std::map<std::string, std::shared_ptr<SharedClient>> cache;
  std::lock_guard hold(cache_mutex);
  if (const auto it = cache.find(base); it != cache.end()) return it->second;
  auto client = std::make_shared<SharedClient>(localhost_pin(base));
  if (!client->usable()) return nullptr;
  cache.emplace(base, client);
  return client;
}

std::string with_query(std::string url, const QueryPairs& query) {
  if (query.empty()) return url;
  CURLU* parsed = curl_url();
  if (parsed == nullptr || curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return url;
  }
  // Appended one pair at a time: curl encodes the value as a form does.
  for (const auto& [key, value] : query)
    curl_url_set(parsed, CURLUPART_QUERY, (key + "=" + value).c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  char* text = nullptr;
  if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK) url = text;
  curl_free(text);
  curl_url_cleanup(parsed);
  return url;
}

// Whether a body's first character past the blanks opens a JSON object or array.
bool begins_as_json(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
}

// An HTTP Date header ("Thu, 24 Dec 2026 23:40:00 GMT") in Unix seconds;
// none when it does not read as one.
std::optional<std::int64_t> http_date_seconds(std::string_view value) {
  const std::string text(value);
  const std::time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds <= 0) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::string stored_language() {
  const std::string language = accept_language();
  return language.empty() ? "en" : language;
}

}  // namespace

std::size_t answer_limit() { return g_answer_limit.load(std::memory_order_relaxed); }

void set_answer_limit(std::size_t bytes) { g_answer_limit.store(bytes, std::memory_order_relaxed); }

std::chrono::milliseconds request_timeout() {
  return std::chrono::milliseconds(g_request_timeout_ms.load(std::memory_order_relaxed));
}

void set_request_timeout_for_tests(std::chrono::milliseconds timeout) {
  g_request_timeout_ms.store(static_cast<long>(timeout.count()), std::memory_order_relaxed);
}

// ---- Shared with the upload ----------------------------------------------------

CurlRequest::CurlRequest() : m_easy(curl_easy_init()) {}

CurlRequest::~CurlRequest() {
  curl_slist_free_all(m_headers);
  curl_easy_cleanup(m_easy);
}

bool CurlRequest::start(const std::string& base) {
  if (m_easy == nullptr) return false;
  m_client = client_for(base);
  if (!m_client) return false;
  static_cast<SharedClient*>(m_client.get())->apply(m_easy);
  curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CurlRequest::on_body);
  curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header);
  curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
  // curl asks about once a second while a slow centre keeps the line quiet,
  // more often while bytes move: a stop never waits for the answer.
  curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &CurlRequest::on_progress);
  curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
  return true;
}

void CurlRequest::add_header(std::string_view name, std::string_view value) {
  // "Name:" with nothing after it tells curl to leave out a header of its own.
  const std::string line = std::string(name) + (value.empty() ? ":" : ": ") + std::string(value);
  m_headers = curl_slist_append(m_headers, line.c_str());
}

std::optional<CentreReply> CurlRequest::perform() {
  if (requests_held_back()) return std::nullopt;
  // An empty "Expect:" keeps curl from waiting for a 100 Continue on large bodies.
  m_headers = curl_slist_append(m_headers, "Expect:");
  curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
  const CURLcode done = curl_easy_perform(m_easy);
  long status = 0;
  curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
  // A centre that answered with more than the client reads was reached: the
  // answer is kept as such, so that it is not mistaken for a lost connection.
  if (m_oversized && status > 0) {
    CentreReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.body = CentreReply::Body::oversized;
    return reply;
  }
  if (done != CURLE_OK) return std::nullopt;
  CentreReply reply = parse_envelope(static_cast<int>(status), m_etag, m_body);
  reply.date = m_date;
  return reply;
}

std::size_t CurlRequest::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& request = *static_cast<CurlRequest*>(self);
  const std::size_t length = size * count;
  if (request.m_body.size() + length > answer_limit()) {
    request.m_oversized = true;
    request.m_body.clear();
    return 0;  // ends the transfer as a failure
  }
  request.m_body.append(data, length);
  return length;
}

// A transfer ended here fails as a lost connection does: its answer is
// never read, and a kept key goes with the request again.
int CurlRequest::on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return requests_held_back() ? 1 : 0;
}

// Keeps the first ETag and the Date of the final answer; a redirect is never
// followed, so every header seen belongs to that answer (after any 1xx, whose
// headers reset).
std::size_t CurlRequest::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& request = *static_cast<CurlRequest*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    request.m_etag.reset();
    request.m_etag_seen = false;
    request.m_date.reset();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "date") request.m_date = http_date_seconds(value);
  if (name != "etag" || request.m_etag_seen) return line.size();
  request.m_etag_seen = true;
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return line.size();
  request.m_etag = std::string(value);
  return line.size();
}

// ---- Public --------------------------------------------------------------------

void stop_requests() { ++g_reasons_to_hold_back; }

RequestPause::RequestPause() { ++g_reasons_to_hold_back; }

RequestPause::~RequestPause() { --g_reasons_to_hold_back; }

void set_accept_language(std::string language) {
  db::MutexLock hold(g_language_mutex);
  g_accept_language = std::move(language);
}

std::string accept_language() {
  db::MutexLock hold(g_language_mutex);
  return g_accept_language;
}

db::Result<std::string> random_uuid() {
  db::Blob bytes = CRM_TRY(db::secure_random(16));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

CentreReply parse_envelope(int status, const std::optional<std::string>& etag, std::string_view body) {
  CentreReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.etag = etag;
  const auto read = db::parse_json(body);
  if (!read && !body.empty())
    reply.body = begins_as_json(body) ? CentreReply::Body::unreadable : CentreReply::Body::foreign;
  const Json parsed = read.value_or(Json());
  if (!parsed.is_object()) return reply;
  const auto member = [&](const char* name) {
    const auto it = parsed.find(name);
    return it == parsed.end() ? Json() : *it;
  };
  if (const Json code = member("code"); code.is_string()) reply.code = code.get<std::string>();
  if (const Json message = member("message"); message.is_string()) reply.message = message.get<std::string>();
  reply.data = member("data");
  reply.pagination = member("pagination");
  reply.errors = member("errors");
  return reply;
}

namespace {

// Whether a request of `verb` may change something at the centre (and so
// carries a body and an idempotency key).
bool may_change(std::string_view verb) { return verb != "GET" && verb != "HEAD"; }

void set_method(CURL* easy, const std::string& verb) {
  if (verb == "GET")
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  else if (verb == "HEAD")
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
}

// The caller's kept key, or a fresh one; false when none could be drawn.
bool add_idempotency_key(CurlRequest& request, const RequestOptions& options) {
  std::string idempotency = options.idempotency_key.value_or("");
  if (!options.idempotency_key) {
    auto fresh = random_uuid();
    if (!fresh.ok()) return false;
    idempotency = std::move(fresh).value();
  }
  request.add_header("Idempotency-Key", idempotency);
  return true;
}

// curl reads the body from `payload` when the request is sent: it must
// outlive the request.
void set_body(CurlRequest& request, const std::optional<Json>& body, std::string_view verb, std::string& payload) {
  CURL* easy = request.handle();
  if (body) {
    payload = body->dump();
    request.add_header("Content-Type", "application/json");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  } else if (may_change(verb)) {
    // An empty body still says so, so that no server waits for one; curl's
    // default form type is taken off again.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    request.add_header("Content-Type", "");
  }
}

}  // namespace

// The worker threads that run operations are plain threads here, so the
// request runs on the caller's thread, which blocks until it ends.
std::optional<CentreReply> run_request(const CentreConnection& connection, std::string_view key,
                                       std::string_view method, std::string_view path, const QueryPairs& query,
                                       const std::optional<Json>& body, const RequestOptions& options) {
  const std::string verb = ascii_upper(method);
  if (!is_method_token(verb)) return std::nullopt;
  CurlRequest request;
  if (!request.start(connection.base)) return std::nullopt;
  CURL* easy = request.handle();
  const std::string url = with_query(connection.base + std::string(path), query);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  set_method(easy, verb);

  request.add_header("Accept", "application/json");
  request.add_header("Accept-Language", stored_language());
  if (!key.empty()) request.add_header("Authorization", "Bearer " + std::string(key));
  if (may_change(verb) && !add_idempotency_key(request, options)) return std::nullopt;
  if (options.if_match) request.add_header("If-Match", *options.if_match);
  if (options.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  std::string payload;
  set_body(request, body, verb, payload);
  return request.perform();
}

}  // namespace centre
