// Jobs of the centre's AI service: submitted under the asking person's own
// centre key and polled every 0.7 s. Nothing here takes the database lock
// except the short setting read of remote_available, and none of it may run
// while the caller holds that lock.
#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "ai_remote/ai_remote.hpp"
#include "centre/centre.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace ai_remote {
namespace {

using db::ErrorCode;
using db::Json;

// Both the sleep between polls and the time that must remain before the deadline for poll_job to
// go round again.
constexpr auto kPollInterval = std::chrono::milliseconds(700);
constexpr std::size_t kSystemLimit = 8000;
constexpr std::size_t kPromptLimit = 60000;
constexpr std::uint32_t kFewestTokens = 64;
constexpr std::uint32_t kMostTokens = 4000;

// In milliseconds. Atomic, so set_answer_wait may change it while another thread is in ask.
std::atomic<std::int64_t> g_answer_wait_ms{45000};

// Only a JSON whole number counts: the string "17", a fraction or null gives none. The unsigned
// test comes first because the JSON library also reports unsigned values as integers, which would
// let them past the range check.
std::optional<std::int64_t> job_id_of(const Json& reply) {
  const Json& id = db::member_or_null(reply, "id");
  if (id.is_number_unsigned()) {
    const auto whole = id.get<std::uint64_t>();
    // 9223372036854775808, one past the signed maximum, would otherwise be cast to a negative id.
    if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(whole);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// Any code not matched here falls through to the general message, so a new code from the service
// still gives the person a readable error.
db::AppError failed_job(const Json& error_code) {
  const std::string code = db::json_text(error_code);
  if (code == "provider_error")
    return db::app_error(ErrorCode::error, "LumoAI could not answer just now. Try again in a minute.");
  if (code == "ai_disabled")
    return db::app_error(ErrorCode::forbidden, "LumoAI is switched off on your centre's server.");
  if (code == "ai_budget_exceeded")
    return db::app_error(ErrorCode::busy, "Your centre has used today's LumoAI allowance. It renews tomorrow.");
  return db::app_error(ErrorCode::error, "LumoAI could not answer this time.");
}

}  // namespace

bool remote_available(db::App& app, std::int64_t user_id) {
  // Tested before the lock is taken, so a person without a centre key never waits for the database
  // here.
  if (!centre::is_signed_in(app) || !centre::key_of(app, user_id)) return false;
  auto conn = app.db.lock();
  if (conn.poisoned()) return false;
  return centre_ai_enabled(**conn);
}

db::Result<std::int64_t> submit_job(db::App& app, std::int64_t user_id, std::string_view purpose,
                                    std::string_view system, std::string_view prompt, std::uint32_t max_tokens) {
  // Made afresh on each call, so submitting the same question twice sends two different keys.
  const std::string client_key = CRM_TRY(centre::random_uuid());
  // Out-of-range values are adjusted, not refused: a max_tokens of 10 is sent as 64 and 9000 as
  // 4000, and overlong texts lose their end.
  const Json request = {{"client_key", client_key},
                        {"max_tokens", std::clamp(max_tokens, kFewestTokens, kMostTokens)},
                        {"prompt", truncate_chars(prompt, kPromptLimit)},
                        {"purpose", std::string(purpose)},
                        {"system", truncate_chars(system, kSystemLimit)}};
  const Json reply = CRM_TRY(centre::call_centre(app, user_id, "POST", "/desk/ai/", {}, request));
  const auto id = job_id_of(reply);
  if (!id) return db::app_error(ErrorCode::error, "The centre did not take the question.");
  return *id;
}

db::Result<std::optional<std::string>> poll_job(db::App& app, std::int64_t user_id, std::int64_t job_id,
                                                std::chrono::steady_clock::time_point deadline) {
  const std::string path = "/desk/ai/" + std::to_string(job_id) + "/";
  for (;;) {
    const Json job = CRM_TRY(centre::call_centre(app, user_id, "GET", path, {}, std::nullopt));
    const Json& status = db::member_or_null(job, "status");
    // Any status other than "done" or "failed" counts as still running and leads to the deadline
    // check.
    if (status == Json("done")) {
      std::string text = db::trim(db::json_text(db::member_or_null(job, "text")));
      if (text.empty()) return db::app_error(ErrorCode::error, "LumoAI sent an empty answer.");
      return std::optional<std::string>(std::move(text));
    }
    if (status == Json("failed")) return failed_job(db::member_or_null(job, "error_code"));
    // Gives up before a sleep that would reach the deadline. With 45 s and instant replies, the
    // poll at 44.1 s sleeps (44.8 is under 45), and the one at 44.8 s returns none, as the next
    // would fall at 45.5.
    if (std::chrono::steady_clock::now() + kPollInterval >= deadline) return std::optional<std::string>();
    std::this_thread::sleep_for(kPollInterval);
  }
}

db::Result<std::string> ask(db::App& app, std::int64_t user_id, std::string_view purpose, std::string_view system,
                            std::string_view prompt, std::uint32_t max_tokens) {
  const std::int64_t job = CRM_TRY(submit_job(app, user_id, purpose, system, prompt, max_tokens));
  // Counted from here, after the submission returned, so a slow submission does not shorten the
  // wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_answer_wait_ms.load());
  auto answer = CRM_TRY(poll_job(app, user_id, job, deadline));
  if (!answer) return db::app_error(ErrorCode::busy, "LumoAI is taking too long to answer. Try again in a minute.");
  return std::move(*answer);
}

// An ask that has already set its deadline keeps it; only later ones see the new wait. Even zero
// leaves one poll.
void set_answer_wait(std::chrono::milliseconds wait) { g_answer_wait_ms.store(wait.count()); }

}  // namespace ai_remote
