// Each user's conversations with the assistant. Internal to lumoai; the caller
// holds the database lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace lumoai {

// {id, title, created_at, updated_at, preview, messages}: the user's
// conversation with every message in order, or "not_found: That conversation
// is no longer here." (also for another user's conversation).
db::Result<db::Json> load_conversation(db::Connection& conn, std::int64_t conversation_id, std::int64_t user_id);
// The user's latest 100 conversations, most recently updated first, each
// previewed by its newest message.
db::Result<db::Json> list_conversations(db::Connection& conn, std::int64_t user_id);
// Deletes the user's conversation and its messages together; another user's
// or a missing conversation changes nothing.
db::Result<void> delete_conversation(db::Connection& conn, std::int64_t conversation_id, std::int64_t user_id);

// Stores a question: in the user's conversation `conversation_id` (which must
// exist and be theirs: "not_found: That conversation is no longer here."), or
// in a new one titled by the question. Gives the conversation's id.
db::Result<std::int64_t> store_question(db::Connection& conn, std::int64_t user_id,
                                        std::optional<std::int64_t> conversation_id, const std::string& text);
// Stores the assistant's reply after checking, in the same transaction, that
// the conversation is still the user's; gives {conversation, reply}. `source`
// is kept only when it is exactly "centre", else "local".
db::Result<db::Json> store_assistant_reply(db::Connection& conn, std::int64_t user_id, std::int64_t conversation_id,
                                           const std::string& reply, std::string_view source);

}  // namespace lumoai
