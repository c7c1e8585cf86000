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
// of their own and, under a short hold of the database lock, the centre's AI
// is on. Must not be called with the database lock held.
bool remote_available(db::App& app, std::int64_t user_id);

// Submits a job under `user_id`'s centre key and polls it every 0.7 s for at
// most 45 s: the trimmed answer, "busy: LumoAI is taking too long to answer.
// Try again in a minute." when none came in time, or the failure's text. Must
// not be called with the database lock held.
db::Result<std::string> ask(db::App& app, std::int64_t user_id, std::string_view purpose, std::string_view system,
                            std::string_view prompt, std::uint32_t max_tokens);

}  // namespace ai_remote
