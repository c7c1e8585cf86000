// The local HTTP bridge: the same operations as the window's `crm` command, for
// the interface running in an ordinary browser. Loopback only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "lib/bridge_http.hpp"
#include "lib/bridge_server.hpp"

namespace db {
class SessionAccounts;
}

namespace lib {

// A function that stops a bridge from any thread.
using StopBridge = std::function<void()>;

// Listens on 127.0.0.1:port and serves until the server stops. When it cannot
// listen it writes "[crm] the bridge could not listen on {port}: {reason}" and
// returns. Once it listens, `serving` (when given) is called with the bridge's
// stop: after it, the bridge takes no new request and returns once the
// requests under way are answered.
void run_bridge(std::shared_ptr<db::App> app, std::uint16_t port, const std::function<void(StopBridge)>& serving = {});

// The JSON envelope that answers one request (sent with status 200, or the
// status its framing calls for). A body over kSmallBody is read as a call only
// from a signed-in person, wherever its `token` stands in the envelope. An
// answer that would be written in more than db::kMostAnswerBytes is refused
// with db::answer_too_large instead.
std::string handle_bridge_request(const std::shared_ptr<db::App>& app, const BridgeRequest& request);

// What the first kSmallBody bytes of a body over kSmallBody show of its
// caller (the whole body may not have arrived): refused when its envelope is
// not JSON or its `token` there is not a signed-in person's; known when that
// token is one; unproven when no `token` stands there. Takes the database
// lock briefly.
CallerVerdict large_body_caller(const std::shared_ptr<db::App>& app, std::string_view body_start);

// Why a whole body over kSmallBody is not read as a call: its first part is
// not JSON, or its `token`, wherever it stands in the envelope, is not a
// signed-in person's; none when it may go on (whether the rest is JSON is for
// its parse to say). Takes the database lock briefly.
std::optional<std::string> large_body_refusal(const std::shared_ptr<db::App>& app, std::string_view body);

// Whose turn a request waits in for the bridge's workers (BridgeCallerKey):
// the `token` of its envelope's first kSmallBody bytes (wherever it stands
// among them), or none (the empty text) for a request that shows none there.
std::string bridge_caller(std::string_view body_start);

// How large a request's answer may be (BridgeTurn::answer), from the `op` of
// its envelope's first kSmallBody bytes: small for an operation whose answers
// are bounded small (answers_small), may be large for any other and for a
// request that names none there.
AnswerClass bridge_answer_class(std::string_view body_start);

// The turn a request takes (BridgeCallerKey): as its caller, the account
// behind its token when `accounts` knows it, so that one person signed in
// many times is one caller however many sessions it holds; else the token
// alone; nobody's (the empty text) for a request that shows no token. The
// two never meet: a token cannot pass for an account. Its session is its
// token, so that the person's sessions share the account's turns. Signed in
// when the account is known: its connections are then kept while they take
// their answers (BridgeTurn::signed_in).
BridgeTurn bridge_turn(const db::SessionAccounts& accounts, std::string_view body_start);

// True for http(s) origins on 127.0.0.1, localhost or [::1], any port.
bool is_loopback_origin(const std::string& origin);

}  // namespace lib
