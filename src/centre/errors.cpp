// One rule turns a refusal of the centre into the words the desk shows, so
// every operation that talks to the centre reports it the same way.
#include "centre/centre.hpp"
#include "db/text.hpp"

namespace centre {
namespace {

using db::ErrorCode;

// Turns a centre reply into the data or the error that callers pass on. call_centre sends one
// request through request_as, gives back the data of a 2xx reply and hands any other reply to
// status_error, which picks an error code from the HTTP status. with_message prefers the centre's
// own text and falls back to a fixed sentence when that text is blank after trimming.
db::AppError with_message(ErrorCode code, const CentreReply& reply, const char* fallback) {
  std::string message = db::trim(reply.message);
  return db::app_error(code, message.empty() ? std::string(fallback) : std::move(message));
}

}  // namespace

db::AppError status_error(const CentreReply& reply) {
  const int status = reply.status;
  switch (status) {
    case 400:
    case 409:
    case 412:
    case 422:
    case 428:
      return with_message(ErrorCode::invalid, reply, "The centre did not accept that.");
    case 401:
      return with_message(ErrorCode::unauthorized, reply, "Your session with the centre has ended. Sign in again.");
    case 403:
      return with_message(ErrorCode::forbidden, reply, "The centre does not allow this account to do that.");
    case 404:
      return with_message(ErrorCode::not_found, reply, "The centre does not have that.");
    case 429:
      return with_message(ErrorCode::busy, reply, "The centre is busy. Try again in a moment.");
    default:
      break;
  }
  // A 503 that carries a code reads as a feature turned off and becomes invalid; a 503 without one
  // falls to the next test and becomes offline.
  if (status == 503 && !reply.code.empty())
    return with_message(ErrorCode::invalid, reply, "The centre has this switched off.");
  if (status >= 500)
    return db::app_error(ErrorCode::offline, "The centre had a problem answering (" + std::to_string(status) + ").");
  return db::app_error(ErrorCode::error,
                       "The centre answered in a way this app does not understand (" + std::to_string(status) + ").");
}

db::Result<Json> call_centre(db::App& app, std::optional<std::int64_t> person, std::string_view method,
                             std::string_view path, const QueryPairs& query, const std::optional<Json>& body) {
  if (!connection(app)) return db::app_error(ErrorCode::unauthorized, "Sign in with your Corvantis centre first.");
  // A linked desk without a usable key gets a 401 reply made by no_session_reply here, which
  // status_error turns into unauthorized.
  const auto reply = request_as(app, person, method, path, query, body);
  if (!reply) return db::app_error(ErrorCode::offline, "The centre cannot be reached.");
  if (reply->status < 200 || reply->status > 299) return status_error(*reply);
  // A list is wrapped in an object so that its pagination travels with it.
  if (reply->data.is_array()) return Json{{"items", reply->data}, {"pagination", reply->pagination}};
  return reply->data;
}

}  // namespace centre
