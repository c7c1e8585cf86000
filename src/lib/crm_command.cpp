/*
 * Carries one call from JSON text to reply: handle_crm_call queues a job that decodes the text,
 * runs the dispatch and hands the outcome to the caller's function. A refused decode, an error
 * result and an exception from the dispatch all end as a reply with `ok` false. The URI checks at
 * the end stand apart from this path and decide by prefix alone.
 */
#include "lib/crm_command.hpp"

#include <exception>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "db/failed_allocation.hpp"
#include "db/result.hpp"
#include "db/rows.hpp"
#include "lib/worker_pool.hpp"

namespace lib {

using Json = nlohmann::json;

db::Result<CrmCall> decode_crm_call(std::string_view json_text) {
  auto parsed = db::parse_json(json_text);
  if (!parsed || !parsed->is_object()) return db::invalid(std::string(kNoTextOp));
  Json& object = *parsed;
  auto op = object.find("op");
  if (op == object.end() || !op->is_string()) return db::invalid(std::string(kNoTextOp));
  CrmCall call;
  call.op = op->get<std::string>();
  auto token = object.find("token");
  if (token != object.end() && !token->is_null()) {
    if (!token->is_string()) return db::invalid(std::string(kBadToken));
    call.token = token->get<std::string>();
  }
  auto args = object.find("args");
  // Moved out of the parsed document, since the arguments may be large. Each successful decode
  // sets the pointer, and run_crm_call dereferences it unchecked.
  call.args = std::make_unique<Json>(args == object.end() ? Json() : std::move(*args));
  return call;
}

CrmReply run_crm_call(const CrmDispatch& dispatch, const CrmCall& call) {
  try {
    auto result = dispatch(call.op, *call.args, call.token);
    if (!result.ok()) return {false, result.error().text()};
    std::string text = db::to_json_text(result.value());
    // Measured on the serialised text, in bytes; a text of exactly the limit still passes.
    if (text.size() > db::kMostAnswerBytes) return {false, db::answer_too_large().text()};
    return {true, std::move(text)};
  } catch (const std::bad_alloc&) {
    // Must stay ahead of std::exception, its base class, which would otherwise catch it and word
    // it as a general failure.
    return {false, db::out_of_memory().text()};
  } catch (const std::exception& failure) {
    const std::string what = failure.what();
    return {false, what.empty() ? "error: the operation failed" : "error: the operation failed: " + what};
  } catch (...) {
    return {false, "error: the operation failed"};
  }
}

void handle_crm_call(WorkerPool& pool, CrmDispatch dispatch, std::string json_text,
                     std::function<void(CrmReply reply)> answer) {
  // Both callbacks below need the one `answer`, so they share it; moving it into either would
  // leave the other empty.
  auto shared_answer = std::make_shared<std::function<void(CrmReply)>>(std::move(answer));
  pool.submit(
      [dispatch = std::move(dispatch), text = std::move(json_text), shared_answer] {
        auto call = decode_crm_call(text);
        (*shared_answer)(call.ok() ? run_crm_call(dispatch, call.value()) : CrmReply{false, call.error().text()});
      },
      [shared_answer] {
        (*shared_answer)(CrmReply{false, std::string(kCancelled)});
      });
}

namespace {

// substr cuts at the end of a shorter text, which then compares unequal.
bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The exact origin, followed by nothing or by the start of a path.
bool at_origin(std::string_view uri, std::string_view origin) {
  if (!has_prefix(uri, origin)) return false;
  // The size test guards the index. After the origin, "/leads" passes and "2/leads" does not.
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

}  // namespace

bool is_own_page(std::string_view uri, BuildKind build) {
  if (at_origin(uri, kOwnOrigin)) return true;
  return build == BuildKind::development && has_prefix(uri, kDevelopmentAddress);
}

bool may_navigate(std::string_view uri, BuildKind build) {
  if (is_own_page(uri, build)) return true;
  // Frames that the page itself makes: empty documents, and blobs it created.
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  // Five is the length of "blob:". The rest goes to is_own_page, so a blob around "about:blank" is
  // refused.
  if (has_prefix(uri, "blob:")) return is_own_page(uri.substr(5), build);
  return false;
}

}  // namespace lib
