#include "lib/bridge.hpp"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>

#include "db/app.hpp"
#include "db/rows.hpp"
#include "lib/bridge_server.hpp"
#include "lib/router.hpp"

namespace lib {
namespace {

using db::Json;

constexpr const char* kContentType = "application/json; charset=utf-8";

// A sender that goes on past the limit is read on, keeping nothing, so that its
// answer can follow on the same connection; past twice the limit it is cut off.
constexpr std::size_t kMaxBridgeRead = 2 * kMaxBridgeBody;

// Room for what a reply holds beside its written lists (a lead, its brief).
constexpr std::size_t kReplyBesideLists = 16 * 1024;

// The envelope is written around the data in one buffer instead of copying the
// data into an envelope object first; keys in byte order, as everywhere. The
// buffer is sized for the lists written as text beforehand: grown as it was
// filled, a lead's reply of 190 KB was copied over five times on the way.
std::string envelope_ok(const Json& data) {
  std::string text;
  text.reserve(db::written_json_bytes(data) + kReplyBesideLists);
  text += R"({"data":)";
  db::append_json_text(data, text);
  text += R"(,"ok":true})";
  return text;
}

std::string envelope_error(const std::string& error) { return db::to_json_text(Json{{"ok", false}, {"error", error}}); }

void set_headers(httplib::Response& res) {
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Headers", "content-type");
}

// The body is moved into the response rather than copied: a lead's reply runs
// to hundreds of kilobytes.
void answer(httplib::Response& res, std::string body) {
  set_headers(res);
  res.body = std::move(body);
  res.set_header("Content-Type", kContentType);
}

// Sends `body` at once and then runs `after`; the connection is kept for further
// requests only when `after` returns true (the rest of the request was consumed).
void answer_then(httplib::Response& res, std::string body, std::function<bool()> after) {
  set_headers(res);
  const std::size_t size = body.size();
  res.set_content_provider(size, kContentType,
                           [body = std::move(body), after = std::move(after)](std::size_t offset, std::size_t length,
                                                                              httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, length) && after();
                           });
}

// Receives a body up to the limit. Past it the text is dropped and the bytes are
// only counted, up to the point where reading stops.
class BoundedBody {
 public:
  bool receive(const char* data, std::size_t size) {
    m_seen += size;
    if (m_seen > kMaxBridgeBody) {
      std::string().swap(m_text);
      return m_seen <= kMaxBridgeRead;
    }
    m_text.append(data, size);
    return true;
  }
  bool too_large() const { return m_seen > kMaxBridgeBody; }
  std::string take() { return std::move(m_text); }

 private:
  std::string m_text;
  std::size_t m_seen = 0;
};

// Reads and drops what is left of a request, within the same bound as a body.
bool discard_rest(const httplib::ContentReader& reader) {
  std::size_t seen = 0;
  return reader([&seen](const char*, std::size_t size) {
    seen += size;
    return seen <= kMaxBridgeRead;
  });
}

// The Content-Length of a body that is not chunked, when it reads as a number.
std::optional<std::uint64_t> announced_length(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

BridgeRequest request_of(const httplib::Request& req) {
  BridgeRequest request{req.method, {}, std::nullopt, false};
  if (req.has_header("Origin")) request.origin = req.get_header_value("Origin");
  return request;
}

void serve_with_body(const std::shared_ptr<db::App>& app, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
  // The body is read as JSON whatever its declared type. Left in place, a form or
  // multipart type would make the server decode the body itself and refuse it.
  const_cast<httplib::Request&>(req).headers.erase("Content-Type");
  BridgeRequest request = request_of(req);
  if (announced_length(req) > kMaxBridgeBody) {
    // Refused before reading, so that a sender who waits for the answer gets it
    // now. The reader is still good after the handler: the server writes the
    // answer before it reads anything else from the connection.
    request.body_unreadable = true;
    answer_then(res, handle_bridge_request(app, request), [reader] { return discard_rest(reader); });
    return;
  }
  BoundedBody body;
  const bool complete = reader([&body](const char* data, std::size_t size) { return body.receive(data, size); });
  request.body = body.take();
  request.body_unreadable = !complete || body.too_large();
  if (complete) {
    answer(res, handle_bridge_request(app, request));
  } else {
    // The rest of the request is still on the connection: it cannot carry another.
    answer_then(res, handle_bridge_request(app, request), [] { return false; });
  }
}

std::string run_operation(const std::shared_ptr<db::App>& app, Json request) {
  std::string op;
  Json args;
  std::optional<std::string> token;
  if (request.is_object()) {
    if (auto it = request.find("op"); it != request.end() && it->is_string()) op = it->get<std::string>();
    if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
    if (auto it = request.find("token"); it != request.end() && it->is_string()) token = it->get<std::string>();
  }
  try {
    auto reply = dispatch_op(app, op, args, token, db::ReplyUse::written_out);
    return reply.ok() ? envelope_ok(reply.value()) : envelope_error(reply.error().text());
  } catch (const std::exception& failure) {
    return envelope_error(std::string("error: the operation failed: ") + failure.what());
  } catch (...) {
    return envelope_error("error: the operation failed");
  }
}

}  // namespace

bool is_loopback_origin(const std::string& origin) {
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() == 1) return false;
    port.remove_prefix(1);
    return port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

std::string handle_bridge_request(const std::shared_ptr<db::App>& app, const BridgeRequest& request) {
  if (request.method != "POST") return envelope_ok("Corvantis CRM core");
  if (request.origin && !is_loopback_origin(*request.origin))
    return envelope_error("forbidden: Only pages on this computer can use the bridge.");
  if (request.body_unreadable || db::sanitize_utf8(request.body) != request.body)
    return envelope_error("invalid: The request could not be read.");
  auto parsed = db::parse_json(request.body);
  if (!parsed) return envelope_error("invalid: The request is not JSON.");
  return run_operation(app, std::move(*parsed));
}

void run_bridge(std::shared_ptr<db::App> app, std::uint16_t port) {
  // A fixed pool of workers answers requests whose head has arrived (see
  // bridge_server.hpp): the router's callers may block, but no client can
  // make the bridge start a thread.
  BridgeServer server;
  // Bodies are bounded by the bridge's own reader, however they are framed; the
  // server's limit would see only an announced length.
  server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  server.set_tcp_nodelay(true);  // small replies must not wait for the peer's delayed acknowledgement
  // The library's default also sets SO_REUSEPORT, which would let a second desk
  // share the port silently; a port in use must be reported instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  auto handle = [app](const httplib::Request& req, httplib::Response& res) {
    answer(res, handle_bridge_request(app, request_of(req)));
  };
  auto handle_with_body = [app](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { serve_with_body(app, req, res, reader); };
  const std::string any_path = R"(.*)";
  server.Get(any_path, handle);
  server.Options(any_path, handle);
  server.Post(any_path, handle_with_body);
  server.Put(any_path, handle_with_body);
  server.Patch(any_path, handle_with_body);
  server.Delete(any_path, handle_with_body);
  // Requests the server itself refuses (a body over the limit, a malformed one)
  // still get the envelope, never an HTTP failure status.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        const bool unusual_method = !req.method.empty() && req.method != "POST";
        answer(res, unusual_method ? envelope_ok("Corvantis CRM core")
                                   : envelope_error("invalid: The request could not be read."));
        return httplib::Server::HandlerResponse::Handled;
      }));

  int bound = port;
  bool listening = false;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
    listening = bound > 0;
  } else {
    listening = server.bind_to_port("127.0.0.1", port);
  }
  if (!listening) {
    std::cerr << "[crm] the bridge could not listen on " << port << ": " << std::strerror(errno) << std::endl;
    return;
  }
  server.widen_backlog();
  std::cout << "Corvantis CRM core: bridge on http://127.0.0.1:" << bound << " (workspace " << app->folder << ")"
            << std::endl;
  server.listen_after_bind();
}

}  // namespace lib
