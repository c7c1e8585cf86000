// The `crm` command: the page's one way into the engine from the window.
// This part knows nothing of GTK: the window hands it the page's named
// arguments as JSON text and gets back the reply for the page, also as JSON
// text, so that it can be tested without a display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/result.hpp"

namespace lib {

class WorkerPool;

// Where a call goes: the router in the program, a stand-in in tests. Called on
// a worker thread; may block; may throw when a handler fails abnormally.
using CrmDispatch = std::function<db::Result<nlohmann::json>(const std::string& op, const nlohmann::json& args,
                                                             const std::optional<std::string>& token)>;

// The page's named arguments once decoded.
struct CrmCall {
  std::string op;
  std::unique_ptr<nlohmann::json> args;  // JSON null when the page gave none
  std::optional<std::string> token;
};

// The messages of the shell's own argument errors (code `invalid`): the call
// never reaches the engine.
inline constexpr std::string_view kNoTextOp = "The command `crm` needs `op` as text.";
inline constexpr std::string_view kBadToken = "The command `crm` needs `token` as text or null.";
// The message (code `forbidden`) for a page that is not one of the program's own.
inline constexpr std::string_view kForeignPage = "Only the program's own pages can use the command `crm`.";

// Decodes the JSON text of the page's argument object. Fails with the shell's
// argument errors above: `op` missing, null or not text (or no object at all);
// `token` present but neither text nor null.
db::Result<CrmCall> decode_crm_call(std::string_view json_text);

// What the page's call gets: resolved with the value (`text` is its JSON), or
// rejected with the error text (`text` is "code: message").
struct CrmReply {
  bool ok = false;
  std::string text;
  bool operator==(const CrmReply&) const = default;
};

// Runs one decoded call through `dispatch` on the calling thread: the value,
// the error text unchanged, or, when dispatch throws, "error: the operation
// failed: <what>" ("error: the operation failed" when the failure carries no
// message), as the bridge words it. A value whose JSON passes
// db::kMostAnswerBytes is rejected with db::answer_too_large, as the bridge
// refuses it.
CrmReply run_crm_call(const CrmDispatch& dispatch, const CrmCall& call);

// The text given when the pool could not run the job.
inline constexpr std::string_view kCancelled = "error: the operation was cancelled before it could run";

// One call from the page, start to answer: decodes on the worker (the page's
// arguments may be tens of megabytes), dispatches there, and calls `answer`
// exactly once: on the worker, or on the submitting thread when the pool
// cancelled the job. Never runs the operation on the calling thread.
void handle_crm_call(WorkerPool& pool, CrmDispatch dispatch, std::string json_text,
                     std::function<void(CrmReply reply)> answer);

// Whether a page or a navigation target belongs to the program: its own scheme
// (and, in a development build, the development address), and the blank and
// blob documents of its own pages. Everything else is refused navigation, and a
// page showing it is refused the `crm` command.
enum class BuildKind { release, development };
inline constexpr std::string_view kOwnOrigin = "corvantis://localhost";
inline constexpr std::string_view kDevelopmentAddress = "http://127.0.0.1:5183/";
bool is_own_page(std::string_view uri, BuildKind build);
bool may_navigate(std::string_view uri, BuildKind build);

}  // namespace lib
