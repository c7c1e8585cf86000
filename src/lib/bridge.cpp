#include "lib/bridge.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>

#include "db/app.hpp"
#include "db/failed_allocation.hpp"
#include "db/hold_watch.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/sign_in_throttle.hpp"
#include "lib/bridge_server.hpp"
#include "lib/router.hpp"

namespace lib {
namespace {

using db::Json;

// Room for what a reply holds beside its written lists (a lead, its brief).
constexpr std::size_t kReplyBesideLists = 16 * 1024;

std::string envelope_error(const std::string& error) { return db::to_json_text(Json{{"ok", false}, {"error", error}}); }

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
  if (text.size() > db::kMostAnswerBytes) return envelope_error(db::answer_too_large().text());
  return text;
}

std::string not_json() { return envelope_error("invalid: The request is not JSON."); }

// The member of a call's envelope that says who asks, read from a large body
// without building anything of its value: a large body from someone who is
// not signed in is refused before it costs the many times its size that its
// value would. The interface sends `token` first, so that its first part
// shows it before the rest is read; a token further on is found once the
// body is whole (top_level_token).
class EnvelopeHead : public nlohmann::json_sax<Json> {
 public:
  enum class Outcome { token, no_token, not_json };

  // Reads the first part of a body, which may end anywhere.
  Outcome read(std::string_view start) {
    m_size = start.size();
    (void)Json::sax_parse(start, this);
    if (m_token || m_token_not_text) return Outcome::token;
    return m_broken ? Outcome::not_json : Outcome::no_token;
  }
  const std::optional<std::string>& token() const { return m_token; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (at_token()) {
      m_token = std::move(text);
      return false;  // all that was looked for
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return deeper(); }
  bool key(string_t& key) override {
    if (m_depth == 1) m_key = key;
    return true;
  }
  bool end_object() override { return ended(); }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override { return ended(); }
  // Past the part's end is where the part was cut, not a fault of the body.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    m_broken = at < m_size;
    return false;
  }

 private:
  bool at_token() const { return m_depth == 1 && m_key == "token"; }
  // A token that is not text signs nobody in: nothing further is looked for.
  bool token_not_text() {
    m_token_not_text = true;
    return false;
  }
  bool deeper() {
    if (at_token()) return token_not_text();
    m_broken = ++m_depth > db::kMaxJsonDepth;
    return !m_broken;
  }
  bool value() {
    if (at_token()) return token_not_text();
    if (m_depth == 1) m_key.clear();
    return true;
  }
  bool ended() {
    --m_depth;
    return value();
  }

  int m_depth = 0;
  std::size_t m_size = 0;
  bool m_broken = false;
  bool m_token_not_text = false;
  std::string m_key;
  std::optional<std::string> m_token;
};

// Where the JSON string that opens at `at` ends (one past its closing quote),
// or npos when it does not end.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return i;
    if (text[i] == '"') return i + 1;
    ++i;  // the escaped character
  }
  return std::string_view::npos;
}

// The text of the string value after a member's name that ends at `at`.
std::optional<std::string> text_after(std::string_view body, std::size_t at) {
  const std::size_t colon = body.find_first_not_of(" \t\r\n", at);
  if (colon == std::string_view::npos || body[colon] != ':') return std::nullopt;
  const std::size_t start = body.find_first_not_of(" \t\r\n", colon + 1);
  if (start == std::string_view::npos || body[start] != '"') return std::nullopt;
  const std::size_t end = string_end(body, start);
  if (end == std::string_view::npos) return std::nullopt;
  const Json value = Json::parse(body.substr(start, end - start), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The text of a whole body's top-level member `name` (`token`, `op`), found
// by walking the JSON's structure without copying or building any of its
// values: a body of many MiB costs one pass over its bytes. None when it has
// no such member or its value is not text. Whether the body is JSON at all is
// left to its parse.
std::optional<std::string> top_level_text(std::string_view body, std::string_view name) {
  int depth = 0;
  bool key_next = false;  // the next string at depth 1 is a member's name
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{' || c == '[') {
      key_next = ++depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      key_next = depth == 1;
    } else if (c == '"') {
      const std::size_t end = string_end(body, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (key_next && end - i == name.size() + 2 && body.substr(i + 1, name.size()) == name)
        return text_after(body, end);
      key_next = false;
      i = end - 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> top_level_token(std::string_view body) { return top_level_text(body, "token"); }

bool signed_in(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) {
  if (!token || token->empty()) return false;
  auto conn = app->db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return false;
  const auto ctx = db::session_user(**conn, app.get(), token);
  return ctx.ok() && ctx.value().user.has_value();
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
  } catch (const std::bad_alloc&) {
    return envelope_error(db::out_of_memory().text());  // the answer's text itself took too much
  } catch (const std::exception& failure) {
    return envelope_error(std::string("error: the operation failed: ") + failure.what());
  } catch (...) {
    return envelope_error("error: the operation failed");
  }
}

}  // namespace

CallerVerdict large_body_caller(const std::shared_ptr<db::App>& app, std::string_view body_start) {
  EnvelopeHead head;
  const auto outcome = head.read(body_start.substr(0, kSmallBody));
  if (outcome == EnvelopeHead::Outcome::not_json) return {CallerStanding::refused, not_json()};
  if (outcome == EnvelopeHead::Outcome::no_token) return {CallerStanding::unproven, {}};
  if (!signed_in(app, head.token())) return {CallerStanding::refused, envelope_error(db::sign_in_first().text())};
  return {CallerStanding::known, {}};
}

std::optional<std::string> large_body_refusal(const std::shared_ptr<db::App>& app, std::string_view body) {
  EnvelopeHead head;
  const auto outcome = head.read(body.substr(0, kSmallBody));
  if (outcome == EnvelopeHead::Outcome::not_json) return not_json();
  const auto token = outcome == EnvelopeHead::Outcome::token ? head.token() : top_level_token(body);
  if (!signed_in(app, token)) return envelope_error(db::sign_in_first().text());
  return std::nullopt;
}

// The token needs no lock to read, so one session's many calls are told from
// another's before a worker takes any of them.
std::string bridge_caller(std::string_view body_start) { return top_level_token(body_start).value_or(std::string()); }

// Read from the envelope's `op` as its token is, before any worker takes it.
AnswerClass bridge_answer_class(std::string_view body_start) {
  const auto op = top_level_text(body_start, "op");
  return op && answers_small(*op) ? AnswerClass::small : AnswerClass::may_be_large;
}

BridgeTurn bridge_turn(const db::SessionAccounts& accounts, std::string_view body_start) {
  const AnswerClass answer = bridge_answer_class(body_start);
  std::string token = bridge_caller(body_start);
  if (token.empty()) return {.answer = answer};
  if (const auto account = accounts.account_of(db::token_digest(token)))
    return {.caller = "account " + std::to_string(*account),
            .session = std::move(token),
            .answer = answer,
            .signed_in = true};
  return {.caller = "session " + token, .session = std::move(token), .answer = answer};
}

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
  if (request.body_unreadable || db::valid_utf8_prefix(request.body) != request.body.size())
    return envelope_error("invalid: The request could not be read.");
  if (request.body.size() > kSmallBody)
    if (auto refusal = large_body_refusal(app, request.body)) return std::move(*refusal);
  auto parsed = db::parse_json(request.body);
  if (!parsed) return not_json();
  return run_operation(app, std::move(*parsed));
}

void run_bridge(std::shared_ptr<db::App> app, std::uint16_t port, const std::function<void(StopBridge)>& serving) {
  BridgeServer server(
      [app](BridgeRequest&& request) {
        const db::CallerScope caller(db::kBridgeCaller);
        return handle_bridge_request(app, request);
      },
      default_bridge_limits(),
      [app](std::string_view body_start) {
        const db::CallerScope caller(db::kBridgeCaller);
        return large_body_caller(app, body_start);
      },
      [&accounts = app->parts.get<db::SessionAccounts>()](std::string_view body_start) {
        return bridge_turn(accounts, body_start);
      });
  const std::uint16_t bound = server.listen(port);
  if (bound == 0) {
    std::cerr << "[crm] the bridge could not listen on " << port << ": " << std::strerror(errno) << std::endl;
    return;
  }
  std::cout << "Corvantis CRM core: bridge on http://127.0.0.1:" << bound << " (workspace " << app->folder << ")"
            << std::endl;
  if (serving) serving([&server] { server.stop(); });
  server.serve();
}

}  // namespace lib
