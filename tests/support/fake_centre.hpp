// A stand-in for the centre's server, for tests and the `fake-centre` program:
// listens on 127.0.0.1, records every request and answers from scripted
// replies, else from the default handlers that endpoint groups register
// (see add_auth_endpoints and the other fake_centre_*.cpp files).
//
// Paths are written below the API root "/api/v1": a handler for
// "/auth/role-login/" answers POST http://127.0.0.1:PORT/api/v1/auth/role-login/.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace fake_centre {

using Json = nlohmann::json;

// One request as it arrived.
struct Request {
  std::string method;
  std::string path;       // below "/api/v1" (the whole path when outside it)
  std::string full_path;  // as sent
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in name order
  std::string body;
  // Multipart uploads: each part's name, file name, content type and content.
  struct Part {
    std::string name, filename, content_type, content;
  };
  std::vector<Part> parts;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  Json json() const;
  // The Bearer key of the Authorization header, or the empty text.
  std::string bearer() const;
  // The query parameter `name` read as a whole number; `fallback` when it is
  // missing or not a number.
  std::int64_t query_number(const char* name, std::int64_t fallback) const;
};

// One answer.
struct Reply {
  int status = 200;
  std::string body;  // sent as application/json
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by stop())
  bool drop = false;                   // the connection closes before a whole answer is sent

  // {"data": data} with the status.
  static Reply data(Json data, int status = 200);
  // {"code": code, "message": message} with the status.
  static Reply refusal(int status, std::string code, std::string message = {});
};

using Handler = std::function<Reply(const Request&)>;

// What becomes of an answer after the centre has done what was asked: the
// change is made (and kept for its Idempotency-Key), but the desk never reads
// the answer.
enum class AfterFault {
  lose_reply,       // the connection closes before the answer is sent
  garble_body,      // the status goes out with a body that is not JSON
  gateway_timeout,  // a gateway in front answers 504 in its own words
  late_reply,       // the answer comes 40 s late, after the desk's time-out (sooner when the centre stops)
};

// Faults drawn at random for every request outside sign-in and the test
// controls, from a fixed seed: a dropped connection or a refusal before the
// centre does anything (500, 503, 429, an HTML 502, an unreadable 200, a read
// answered 200 with a body of another shape), or
// the answer lost or garbled after it did.
struct FaultPlan {
  std::uint32_t seed = 1;
  double rate = 0.3;  // the share of requests that meet a fault
};

class FakeCentre {
 public:
  // Starts listening on a free port of 127.0.0.1 (or on `port` when given).
  explicit FakeCentre(int port = 0);
  ~FakeCentre();
  FakeCentre(const FakeCentre&) = delete;
  FakeCentre& operator=(const FakeCentre&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT": the address a person types to link to it.
  std::string base_url() const;

  // The default answer to `method` `path`. A path segment "*" matches any one
  // segment ("/desk/ai/*/"). A later handler for the same pattern replaces the earlier.
  void on(std::string method, std::string path, Handler handler);
  // A one-shot answer, used before the default handler; several queue up in order.
  void script(std::string method, std::string path, Reply reply);
  // A one-shot answer from a gateway in front of the centre (a busy proxy's
  // 503): given before the centre sees the request, so even a retry under a
  // key the centre already answered meets it, and nothing is kept.
  void script_in_front(std::string method, std::string path, Reply reply);
  // From now on every request to `method` `path` (exact) is answered by
  // `reply` from a proxy in front of the centre (a firewall's page of its
  // own), before the centre sees it, so nothing is done or kept; none lifts it.
  void guard(std::string method, std::string path, std::optional<Reply> reply);
  // A wait added before every answer from now on (a slow centre), or from
  // the request that makes request_count() reach `from` on: the requests
  // before it are answered at once.
  void set_delay(std::chrono::milliseconds delay, std::size_t from = 0);
  // The next request to `method` `path` (exact) is answered by its handler,
  // then meets `fault`; several queue up in order.
  void script_after(std::string method, std::string path, AfterFault fault);
  // Random faults from now on (none: every request is answered as asked).
  void set_faults(std::optional<FaultPlan> plan);
  // How many requests met a random fault so far.
  int faults_injected() const;
  // From now on every request outside sign-in and the test controls gets
  // `reply` whatever it asks (a Wi-Fi sign-in page or a proxy in front of
  // the centre); none: the centre answers again.
  void answer_everything(std::optional<Reply> reply);
  // The clock the centre's answers give in their Date header, as an offset
  // from this machine's; none (the default) sends no Date header.
  void set_clock_offset(std::optional<std::chrono::seconds> offset);

  // Like a real server with idempotency, the first answer a handler gave to a
  // write carrying an Idempotency-Key is kept: a later request with that key
  // gets the same answer without the change being made again, and a request
  // to another method or path, or with another body, under a key already used
  // is refused with 422 `idempotency_key_reused`. Refusals made before the handler ran (scripted
  // ones, random faults) keep nothing, as the change was never made.

  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  // The requests to one method and path (exact, below "/api/v1").
  std::vector<Request> requests_to(std::string_view method, std::string_view path) const;
  // How many requests came so far (cheap to ask often).
  std::size_t request_count() const;
  void clear_requests();

  // Closes the listening socket: from now on the centre cannot be reached.
  void stop();

 private:
  struct Remembered {
    std::string method, path, fingerprint;
    Reply reply;
  };

  Reply answer(const Request& request);
  std::optional<Reply> answer_to_everything(const Request& request);
  std::optional<Reply> guarded(const Request& request);
  std::optional<Reply> replay(const Request& request, const std::optional<std::string>& key);
  Reply handled(const Request& request, const std::optional<std::string>& key);
  // A random fault for one request: a refusal instead of the handler, or a
  // fault after it, or neither.
  struct Drawn {
    std::optional<Reply> before;
    std::optional<AfterFault> after;
  };
  Drawn draw_fault(const Request& request);
  std::optional<AfterFault> scripted_after(const Request& request);
  using Queued = std::map<std::pair<std::string, std::string>, std::deque<Reply>>;
  std::optional<Reply> next_queued(Queued& queued, const Request& request);
  void wait(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
  bool m_stopping = false;
  std::chrono::milliseconds m_delay{0};
  std::size_t m_delay_from = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_stopped;
  std::vector<Request> m_requests;
  Queued m_scripted;
  Queued m_in_front;
  std::map<std::pair<std::string, std::string>, Reply> m_guarded;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> m_handlers;
  std::map<std::pair<std::string, std::string>, std::deque<AfterFault>> m_after;
  std::map<std::string, Remembered> m_idempotent;
  std::optional<FaultPlan> m_faults;
  std::optional<Reply> m_everything;
  std::optional<std::chrono::seconds> m_clock_offset;
  std::mt19937 m_random;
  int m_faults_injected = 0;
};

// ---- The sign-in group (fake_centre_auth.cpp) -----------------------------------

// A person the fake centre knows.
struct Account {
  std::string username;
  std::string password;
  std::string role = "staff";  // what the role login answers as `role`
  bool must_change_password = false;
  std::string principal_kind = "staff";
  std::int64_t principal_id = 1;
  std::string full_name;
  std::string phone;
  std::string email;
  std::vector<std::string> permissions = {"crm:read", "crm:manage"};
  // The desk session's `user.role`; empty leaves it out.
  std::string desk_role = "admin";
  bool crm_allowed = true;  // false: the desk session answers 403 crm_not_allowed
  std::vector<std::int64_t> branch_ids = {1};
  std::string branch_name = "Main branch";
  std::string title = "Director";
  std::optional<std::int64_t> messaging_user_id;
};

// The centre itself as the sign-in group describes it.
struct CentreInfo {
  std::string slug = "bright-future";
  std::string name = "Bright Future";
  std::string timezone = "Asia/Tashkent";
  bool desk = true;  // false: the desk session answers 404 (no desk service)
  Json features = {{"ai", true},    {"sms", false},       {"email", false},
                   {"push", false}, {"recordings", true}, {"transcription", false}};
};

// The accounts, the keys handed out and the keys signed out; shared with the
// handlers, so a test may change it while the centre runs (under `mutex`).
struct AuthState {
  std::mutex mutex;
  CentreInfo centre;
  std::vector<Account> accounts;
  std::map<std::string, std::string> live_keys;  // key -> username
  std::vector<std::string> signed_out;           // keys ended by /auth/logout/
  int next_key = 1;

  // The live keys of one user.
  std::vector<std::string> keys_of(const std::string& username);
};

// Role sign-in, one-time password change, desk session, users/me, logout and
// the owner options (every account, one page at a time).
std::shared_ptr<AuthState> add_auth_endpoints(FakeCentre& centre, CentreInfo info, std::vector<Account> accounts);

}  // namespace fake_centre
