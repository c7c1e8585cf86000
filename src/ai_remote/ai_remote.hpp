// The client of the centre's AI job service. Nothing here writes to the
// database or keeps a record of jobs: a job id lives only in its caller's hands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace ai_remote {

// The first `n` characters (Unicode scalar values, never a split character) of
// `text`; the whole text when it has `n` characters or fewer. Pure.
std::string truncate_chars(std::string_view text, std::size_t n);

// The JSON object in a model's answer: the whole trimmed text, else the text
// without its leading "```json"/"```JSON"/"```" and trailing "```" fences,
// else the slice from the first "{" to the last "}". Anything that is not an
// object (an array, a number, no braces) gives none. Pure.
std::optional<db::Json> strip_json_fence(std::string_view text);

// The settings half of the availability rule: the workspace is in centre mode
// and the first features object stored (`centre_features`, else the `features`
// member of `centre_link`, `centre`, `workspace` or `centre_session`) holds
// `ai` exactly true. The caller holds the database lock.
bool centre_ai_enabled(db::Connection& conn);

// True when `user_id` may ask the centre's AI now: they hold a centre session
// of their own (a question never borrows another person's key) and, under a
// short hold of the database lock, centre_ai_enabled holds. False when the
// lock is poisoned. Must not be called with the database lock held.
bool remote_available(db::App& app, std::int64_t user_id);

// Submits a job under `user_id`'s centre key: `purpose` as given, the system
// text cut to 8000 characters, the prompt to 60000, `max_tokens` held to
// 64..4000, a fresh client key. Gives the job's id. Errors: the centre
// client's (not linked, unreachable, a refusal), or "error: The centre did not
// take the question." when the reply holds no whole-number `id`.
db::Result<std::int64_t> submit_job(db::App& app, std::int64_t user_id, std::string_view purpose,
                                    std::string_view system, std::string_view prompt, std::uint32_t max_tokens);

// Polls the job at once and then every 0.7 s: the trimmed answer when it is
// done, none when the next poll would start at or after `deadline` (one poll
// is always sent), or the error of a failed job, an empty answer or a failed
// request. Blocks the calling thread; must not be called with the lock held.
db::Result<std::optional<std::string>> poll_job(db::App& app, std::int64_t user_id, std::int64_t job_id,
                                                std::chrono::steady_clock::time_point deadline);

// submit_job, then poll_job for at most 45 s after the submission was taken:
// the answer, "busy: LumoAI is taking too long to answer. Try again in a
// minute." when none came in time, or the failure's text.
db::Result<std::string> ask(db::App& app, std::int64_t user_id, std::string_view purpose, std::string_view system,
                            std::string_view prompt, std::uint32_t max_tokens);

// How long ask waits for an answer (45 s). Tests shorten it; the engine never does.
void set_answer_wait(std::chrono::milliseconds wait);

}  // namespace ai_remote
