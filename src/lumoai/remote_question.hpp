// A question for the centre's AI service: made under the database lock,
// asked with the lock released. Internal to lumoai.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {

struct RemoteQuestion {
  std::string system;
  std::string prompt;
};

// The system text (who LumoAI is, who asks, what they may see, the rules and
// the answer language) and the prompt (the facts, up to six earlier messages
// of the conversation, the question). Reads only; the caller holds the lock.
// Errors: "not_found: That record no longer exists." for a missing asker, or
// a failing statement's text.
// `cards` holds the agents' cards the local answer read, read again only when
// it has not the brief's.
db::Result<RemoteQuestion> analyst_prompt(db::OpContext& ctx, const AskerScope& asker, std::int64_t conversation_id,
                                          std::string_view question, std::string_view local_answer,
                                          const std::string& language, PeriodCards& cards);
// One earlier message as a prompt line: "Them: " for the user's, "LumoAI: "
// for any other, the content cut to 700 characters.
std::string history_line(const db::Json& message);

// Asks the centre WITHOUT the database lock, under `user_id`'s own centre
// key, and waits at most 45 s. The answer text, or why there is none:
// "offline: LumoAI through your centre cannot be reached just now." when the
// user holds no centre session or the centre's AI is off.
db::Result<std::string> ask_centre(const std::shared_ptr<db::App>& app, std::int64_t user_id,
                                   const RemoteQuestion& question);

}  // namespace lumoai
