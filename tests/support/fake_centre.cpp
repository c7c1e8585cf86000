/*
 * Runs an HTTP server on a loopback port that records each request and answers it from replies a
 * test has set up or from registered handlers. The server's worker threads turn a library request
 * into a plain Request, store it, and pass it to answer(), which tries its sources in a fixed
 * order and may spoil the result afterwards. The reply is then held back for its delay and sent.
 * Test threads change the scripts, faults and handlers while requests are being served, so this
 * shared state sits behind one mutex, which is released while a handler runs. Stopping wakes the
 * delayed replies before joining the listening thread.
 */
#include "support/fake_centre.hpp"

#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <stdexcept>

namespace fake_centre {
namespace {

// recorded() cuts this prefix off, so a request outside it keeps `path` equal to `full_path`;
// draw_fault() relies on that to leave such requests alone.
constexpr std::string_view kApiRoot = "/api/v1";

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holds for non-ASCII bytes where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Empty pieces are kept: "/desk/ai/" gives "", "desk", "ai" and "". A trailing slash therefore
// counts, and "/desk/ai" has one segment fewer.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool matches(const std::string& pattern, const std::string& path) {
  if (pattern == path) return true;
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i] != "*" && want[i] != got[i]) return false;
  return true;
}

Request recorded(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.full_path = in.path;
  out.path = in.path.starts_with(kApiRoot) ? in.path.substr(kApiRoot.size()) : in.path;
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  for (const auto& [name, value] : in.headers) out.headers.emplace_back(lower(name), value);
  std::sort(out.headers.begin(), out.headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.body = in.body;
  for (const auto& [name, file] : in.files)
    out.parts.push_back({file.name, file.filename, file.content_type, file.content});
  return out;
}

// What a request asks, as a server compares it with the first request under
// the same key: the JSON body (parsed, so that spacing does not count) and
// every part of an upload.
// Well past the desk's own 25 s time-out of a request.
constexpr std::chrono::seconds kLateReply{40};

// Objects are dumped with their keys sorted, so key order does not count either. A body that is
// not JSON is compared byte for byte. The query and the headers are left out, so two requests that
// differ only there have the same fingerprint.
std::string fingerprint(const Request& request) {
  const Json parsed = request.json();
  std::string out = parsed.is_null() ? request.body : parsed.dump();
  for (const Request::Part& part : request.parts)
    out += "\n--" + part.name + "|" + part.filename + "|" + part.content_type + "|" + part.content;
  return out;
}

// A time as an HTTP Date header writes it: "Thu, 24 Dec 2026 23:40:00 GMT".
std::string http_date(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The text is 29 characters for a four-digit year, plus the closing zero, so 40 bytes are
  // enough.
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

void send(const Reply& reply, httplib::Response& res) {
  // Status and headers are set for a dropped reply too: the client may read them before the
  // connection ends, and what it misses is the body.
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.drop) {
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
    return;
  }
  // Headers promise a body that never comes: the client sees the connection end.
  res.set_content_provider(1024, "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  // Only the wanted name needs lowering here, as recorded() has already lowered the stored ones.
  const std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

Json Request::json() const {
  // With exceptions turned off a bad body comes back as a discarded value, which is turned into
  // null. A body that is the JSON text `null` gives the same result.
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string Request::bearer() const {
  // The scheme is matched with its exact case and one space; those seven characters are what
  // substr(7) skips.
  const std::string value = header("Authorization").value_or("");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

std::int64_t Request::query_number(const char* name, std::int64_t fallback) const {
  const auto it = query.find(name);
  if (it == query.end()) return fallback;
  try {
    // stoll reads the leading number, so "20" gives 20. It throws when there is none or when it
    // does not fit in 64 bits, and both cases end in the fallback.
    return std::stoll(it->second);
  } catch (...) {
    return fallback;
  }
}

Reply Reply::data(Json data, int status) { return Reply{status, Json{{"data", std::move(data)}}.dump()}; }

Reply Reply::refusal(int status, std::string code, std::string message) {
  return Reply{status, Json{{"code", std::move(code)}, {"message", std::move(message)}}.dump()};
}

FakeCentre::FakeCentre(int port) : m_server(std::make_unique<httplib::Server>()) {
  // Runs on the server's worker threads, several at a time. The request is recorded before it is
  // answered, so a test can see it arrive while its reply is still held back.
  const auto respond = [this](Request request, httplib::Response& res) {
    std::chrono::milliseconds slowness{0};
    std::optional<std::chrono::seconds> clock_offset;
    {
      std::lock_guard hold(m_mutex);
      m_requests.push_back(request);
      // The size already includes this request: with `from` at 3 the first two are answered at
      // once and the third is the first to be slowed. 0 and 1 both slow every request.
      if (m_requests.size() >= m_delay_from) slowness = m_delay;
      clock_offset = m_clock_offset;
    }
    // Called with the mutex released, because answer() and its helpers lock it again and it is not
    // recursive.
    const Reply reply = answer(request);
    // The wait follows the handler, so a client that gives up during it has still had its change
    // made.
    wait(reply.delay + slowness);
    if (clock_offset) res.set_header("Date", http_date(std::chrono::system_clock::now() + *clock_offset));
    send(reply, res);
  };
  const auto handle = [respond](const httplib::Request& in, httplib::Response& res) { respond(recorded(in), res); };
  // POST bodies are read here, so that the parts of a multipart upload are
  // kept in the order they came (the library's own map sorts them by name).
  const auto handle_post = [respond](const httplib::Request& in, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    // The body has not been read yet at this point, so recorded() fills in only the request line,
    // query and headers; the reader below supplies the rest.
    Request request = recorded(in);
    if (in.is_multipart_form_data()) {
      read(
          [&request](const httplib::MultipartFormData& part) {
            request.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&request](const char* data, std::size_t length) {
            // A part's content may come in several pieces, each belonging to the part opened last,
            // hence the append to back().
            request.parts.back().content.append(data, length);
            return true;
          });
    } else {
      read([&request](const char* data, std::size_t length) {
        request.body.append(data, length);
        return true;
      });
    }
    respond(std::move(request), res);
  };
  m_server->Get(".*", handle);
  m_server->Post(".*", handle_post);
  m_server->Put(".*", handle);
  m_server->Patch(".*", handle);
  m_server->Delete(".*", handle);
  // As many at once as a real server answers: a run that leaves a slow
  // answer behind each of its stops must not find every thread taken.
  m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // One request per connection: stop() then never waits on an idle keep-alive.
  m_server->set_keep_alive_max_count(1);
  if (port == 0) {
    m_port = m_server->bind_to_any_port("127.0.0.1");
  } else if (m_server->bind_to_port("127.0.0.1", port)) {
    m_port = port;
  }
  // Catches both failures: bind_to_any_port gives a negative port, and a refused fixed port leaves
  // m_port at 0. It must come before the thread starts, since the destructor does not run after a
  // throw here and destroying a joinable thread ends the program.
  if (m_port <= 0) throw std::runtime_error("the fake centre cannot listen on 127.0.0.1");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The handlers given to the server capture `this`, so the threads must have ended before the
// members are destroyed.
FakeCentre::~FakeCentre() { stop(); }

std::string FakeCentre::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakeCentre::on(std::string method, std::string path, Handler handler) {
  std::lock_guard hold(m_mutex);
  const auto key = std::make_pair(std::move(method), std::move(path));
  for (auto& [pattern, existing] : m_handlers)
    if (pattern == key) {
      existing = std::move(handler);
      return;
    }
  m_handlers.emplace_back(key, std::move(handler));
}

void FakeCentre::set_delay(std::chrono::milliseconds delay, std::size_t from) {
  std::lock_guard hold(m_mutex);
  m_delay = delay;
  m_delay_from = from;
}

void FakeCentre::script_after(std::string method, std::string path, AfterFault fault) {
  std::lock_guard hold(m_mutex);
  m_after[{std::move(method), std::move(path)}].push_back(fault);
}

void FakeCentre::set_faults(std::optional<FaultPlan> plan) {
  std::lock_guard hold(m_mutex);
  m_faults = plan;
  // Seeding again on each call makes a plan repeat the same draws. They are handed out in the
  // order requests reach draw_fault(), so requests sent in parallel may swap faults between runs.
  // The count of injected faults carries on.
  if (plan) m_random.seed(plan->seed);
}

void FakeCentre::answer_everything(std::optional<Reply> reply) {
  std::lock_guard hold(m_mutex);
  m_everything = std::move(reply);
}

void FakeCentre::set_clock_offset(std::optional<std::chrono::seconds> offset) {
  std::lock_guard hold(m_mutex);
  m_clock_offset = offset;
}

int FakeCentre::faults_injected() const {
  std::lock_guard hold(m_mutex);
  return m_faults_injected;
}

// Looked up by exact method and path: "*" is no wildcard here, unlike in on().
void FakeCentre::script(std::string method, std::string path, Reply reply) {
  std::lock_guard hold(m_mutex);
  m_scripted[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeCentre::script_in_front(std::string method, std::string path, Reply reply) {
  std::lock_guard hold(m_mutex);
  m_in_front[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeCentre::guard(std::string method, std::string path, std::optional<Reply> reply) {
  std::lock_guard hold(m_mutex);
  std::pair<std::string, std::string> route{std::move(method), std::move(path)};
  if (reply)
    m_guarded[route] = std::move(*reply);
  else
    m_guarded.erase(route);
}

std::optional<Reply> FakeCentre::guarded(const Request& request) {
  std::lock_guard hold(m_mutex);
  const auto found = m_guarded.find({request.method, request.path});
  if (found == m_guarded.end()) return std::nullopt;
  return found->second;
}

// `queued` is a reference to one of the members, so it may be read or changed only under the lock
// taken here. The reply is removed as it is taken, so two simultaneous requests never share one.
std::optional<Reply> FakeCentre::next_queued(Queued& queued, const Request& request) {
  std::lock_guard hold(m_mutex);
  auto found = queued.find({request.method, request.path});
  if (found == queued.end() || found->second.empty()) return std::nullopt;
  Reply reply = std::move(found->second.front());
  found->second.pop_front();
  return reply;
}

std::vector<Request> FakeCentre::requests() const {
  std::lock_guard hold(m_mutex);
  // Returned as a copy, so the caller can go through it while more requests arrive.
  return m_requests;
}

std::vector<Request> FakeCentre::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard hold(m_mutex);
  std::vector<Request> out;
  for (const Request& request : m_requests)
    if (request.method == method && request.path == path) out.push_back(request);
  return out;
}

std::size_t FakeCentre::request_count() const {
  std::lock_guard hold(m_mutex);
  return m_requests.size();
}

void FakeCentre::clear_requests() {
  std::lock_guard hold(m_mutex);
  // This also restarts the count that set_delay() measures `from` against.
  m_requests.clear();
}

// The flag is set under the mutex so that a thread about to sleep in wait() cannot miss it. The
// waiters are woken first because the join lasts until the workers are done, which could otherwise
// take the full 40 s of a late reply. A second call finds nothing to join. It must not be called
// from a handler, which would wait for its own thread.
void FakeCentre::stop() {
  {
    std::lock_guard hold(m_mutex);
    m_stopping = true;
  }
  m_stopped.notify_all();
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

// The order of the sources is the contract. What stands in front of the centre comes first, then
// the kept answer for a repeated key, then a fault before the work, then a scripted reply, and the
// handler last. A retry of a change already made thus gets its kept answer without meeting a new
// random fault.
Reply FakeCentre::answer(const Request& request) {
  const bool write = request.method != "GET" && request.method != "HEAD";
  const auto key = write ? request.header("Idempotency-Key") : std::nullopt;
  if (auto in_front = next_queued(m_in_front, request)) return *in_front;
  if (auto proxy = guarded(request)) return *proxy;
  if (auto everything = answer_to_everything(request)) return *everything;
  if (auto replayed = replay(request, key)) return *replayed;
  Drawn drawn = draw_fault(request);
  if (drawn.before) return *drawn.before;
  if (auto scripted = next_queued(m_scripted, request)) return *scripted;
  Reply reply = handled(request, key);
  // A drawn fault takes precedence, and the scripted one then stays queued for a later request.
  const auto after = drawn.after ? drawn.after : scripted_after(request);
  // handled() has already kept an unspoiled copy, so these changes touch this one answer: a retry
  // under the same key reads the original. A garbled reply keeps its status, while the gateway's
  // 504 replaces the whole reply.
  if (after == AfterFault::lose_reply) reply.drop = true;
  if (after == AfterFault::garble_body) reply.body = "<html><body>Created</body></html>";
  if (after == AfterFault::gateway_timeout) reply = Reply{504, "<html><body>Gateway Time-out</body></html>"};
  if (after == AfterFault::late_reply) reply.delay = kLateReply;
  return reply;
}

std::optional<Reply> FakeCentre::answer_to_everything(const Request& request) {
  // Sign-in and the test controls still get through, so a test can use them while everything else
  // is blocked.
  if (request.path.starts_with("/fake/") || request.path.starts_with("/auth/")) return std::nullopt;
  std::lock_guard hold(m_mutex);
  return m_everything;
}

std::optional<Reply> FakeCentre::replay(const Request& request, const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::lock_guard hold(m_mutex);
  const auto seen = m_idempotent.find(*key);
  if (seen == m_idempotent.end()) return std::nullopt;
  // After a POST with key k and body {"a":1}, the same call with { "a": 1 } gets the kept reply,
  // while {"a":2} or another path gets the 422.
  if (seen->second.method != request.method || seen->second.path != request.path ||
      seen->second.fingerprint != fingerprint(request))
    return Reply::refusal(422, "idempotency_key_reused", "This Idempotency-Key was used for another request.");
  return seen->second.reply;
}

Reply FakeCentre::handled(const Request& request, const std::optional<std::string>& key) {
  Handler handler;
  {
    std::lock_guard hold(m_mutex);
    for (const auto& [pattern, candidate] : m_handlers)
      if (pattern.first == request.method && matches(pattern.second, request.path)) handler = candidate;
  }
  if (!handler) return Reply::refusal(404, "not_found", "Not found.");
  Reply reply = handler(request);
  // Only a success is kept; after a refusal the key stays free, and the next request under it runs
  // the handler again. The reply's own delay is dropped from the copy, so a replay is slowed only
  // by set_delay().
  if (key && reply.status >= 200 && reply.status <= 299) {
    std::lock_guard hold(m_mutex);
    Reply kept = reply;
    kept.delay = std::chrono::milliseconds(0);
    m_idempotent.emplace(*key, Remembered{request.method, request.path, fingerprint(request), std::move(kept)});
  }
  return reply;
}

std::optional<AfterFault> FakeCentre::scripted_after(const Request& request) {
  std::lock_guard hold(m_mutex);
  auto queued = m_after.find({request.method, request.path});
  if (queued == m_after.end() || queued->second.empty()) return std::nullopt;
  const AfterFault fault = queued->second.front();
  queued->second.pop_front();
  return fault;
}

FakeCentre::Drawn FakeCentre::draw_fault(const Request& request) {
  if (request.path.starts_with("/fake/") || request.path.starts_with("/auth/") || request.path == request.full_path)
    return {};
  std::lock_guard hold(m_mutex);
  if (!m_faults) return {};
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // The draw lies in [0, 1), so a rate of 0 never gives a fault and a rate of 1 always does.
  if (chance(m_random) >= m_faults->rate) return {};
  ++m_faults_injected;
  // A write answered 200 was made: a garbled body comes only after the handler ran.
  const bool write = request.method != "GET" && request.method != "HEAD";
  // The numbers are the case labels below, each equally likely: at a rate of 0.3 a given fault
  // meets about 0.3 / 7, or 4%, of requests. 5 and 8 answer 200 without running the handler, so
  // they are for reads; 6 and 7 spoil the answer to a finished change, so they are for writes.
  static constexpr int kReadFaults[] = {0, 1, 2, 3, 4, 5, 8};
  static constexpr int kWriteFaults[] = {0, 1, 2, 3, 4, 6, 7};
  const auto pick = [&](const auto& faults) {
    return faults[std::uniform_int_distribution<std::size_t>(0, std::size(faults) - 1)(m_random)];
  };
  switch (write ? pick(kWriteFaults) : pick(kReadFaults)) {
    case 0: {
      Reply dropped = Reply::refusal(500, "error");
      dropped.drop = true;
      return {dropped, std::nullopt};
    }
    case 1:
      return {Reply::refusal(500, "error", "Internal error."), std::nullopt};
    case 2:
      return {Reply::refusal(503, "unavailable", "Try again later."), std::nullopt};
    case 3:
      return {Reply::refusal(429, "throttled", "Slow down."), std::nullopt};
    case 4:
      return {Reply{502, "<html><body>Bad gateway</body></html>"}, std::nullopt};
    case 5:
      return {Reply{200, "<html><body>Maintenance</body></html>"}, std::nullopt};
    case 6:
      return {std::nullopt, AfterFault::lose_reply};
    case 8:  // readable, but not what any list or record of the centre looks like
      return {Reply::data(Json{{"detail", "Service temporarily moved."}}), std::nullopt};
    default:
      return {std::nullopt, AfterFault::garble_body};
  }
}

void FakeCentre::wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock hold(m_mutex);
  // The mutex is released while waiting, so other requests go on being served. Once the centre is
  // stopping this returns at once, and the predicate keeps a spurious wake-up from ending the
  // delay early.
  m_stopped.wait_for(hold, delay, [this] { return m_stopping; });
}

}  // namespace fake_centre
