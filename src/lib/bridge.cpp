#include "lib/bridge.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "lib/router.hpp"

namespace lib {
namespace {

using db::Json;

constexpr const char* kContentType = "application/json; charset=utf-8";

// The envelope is written around the serialised data instead of copying the
// data into an envelope object first; keys in byte order, as everywhere.
std::string envelope_ok(const Json& data) {
  constexpr std::string_view kOpen = R"({"data":)";
  constexpr std::string_view kClose = R"(,"ok":true})";
  std::string text = db::to_json_text(data);
  text.reserve(text.size() + kOpen.size() + kClose.size());
  text.insert(0, kOpen);
  text += kClose;
  return text;
}

std::string envelope_error(const std::string& error) { return db::to_json_text(Json{{"ok", false}, {"error", error}}); }

// Every request gets its own thread, as the router expects callers to block.
class ThreadPerRequest : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

void answer(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Headers", "content-type");
  res.set_content(body, kContentType);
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
    auto reply = dispatch_op(app, op, args, token);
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
  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerRequest(); };
  server.set_payload_max_length(kMaxBridgeBody);
  server.set_keep_alive_max_count(100);
  server.set_tcp_nodelay(true);  // small replies must not wait for the peer's delayed acknowledgement
  // The library's default also sets SO_REUSEPORT, which would let a second desk
  // share the port silently; a port in use must be reported instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  auto handle = [app](const httplib::Request& req, httplib::Response& res) {
    BridgeRequest request{req.method, req.body, std::nullopt, false};
    if (req.has_header("Origin")) request.origin = req.get_header_value("Origin");
    answer(res, handle_bridge_request(app, request));
  };
  const std::string any_path = R"(.*)";
  server.Get(any_path, handle);
  server.Post(any_path, handle);
  server.Put(any_path, handle);
  server.Patch(any_path, handle);
  server.Delete(any_path, handle);
  server.Options(any_path, handle);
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
  std::cout << "Corvantis CRM core: bridge on http://127.0.0.1:" << port << " (workspace " << app->folder << ")"
            << std::endl;
  server.listen_after_bind();
}

}  // namespace lib
