// Conversations are read and written only for their owner: another user's
// conversation is "no longer here" to everyone else. Writes of several
// statements run in one transaction, and a reply is written only after its
// conversation has been found, so a reply never lands in a deleted thread.
#include "lumoai/conversations.hpp"

#include "db/answer_budget.hpp"
#include "db/clock.hpp"
#include "db/transaction.hpp"
#include "lumoai/texts.hpp"

namespace lumoai {
namespace {

using db::Json;

// The owner is part of the condition, so another user's conversation gives no row, just like one
// that does not exist.
constexpr std::string_view kConversation =
    "SELECT id, title, created_at, updated_at FROM ai_conversations WHERE id = ?1 AND user_id = ?2";
// The newest messages of a conversation, as many as one answer holds: a long
// conversation of long questions is otherwise sent whole, tens of megabytes.
const std::string kMessages = "SELECT * FROM ai_messages WHERE id IN (" +
                              db::ids_that_fit({.table = "ai_messages",
                                                .where = "conversation_id = ?1",
                                                .keys = "id",
                                                .order = "id DESC",
                                                .limit = "-1",
                                                .texts = {"content"}}) +
                              ") ORDER BY id";
// The preview column holds the newest message's full text, or null for a conversation without
// messages; list_conversations shortens it. The id breaks ties between conversations updated at
// the same instant, which keeps the order stable.
constexpr std::string_view kList =
    "SELECT c.id, c.title, c.created_at, c.updated_at, (SELECT m.content FROM ai_messages m WHERE m.conversation_id "
    "= c.id ORDER BY m.id DESC LIMIT 1) AS preview FROM ai_conversations c WHERE c.user_id = ?1 ORDER BY "
    "c.updated_at DESC, c.id DESC LIMIT 100";
// Gives 0 both for a missing conversation and for one of another user, so callers need no second
// check to tell them apart.
constexpr std::string_view kOwned = "SELECT COUNT(*) FROM ai_conversations WHERE id = ?1 AND user_id = ?2";
constexpr std::string_view kTouch = "UPDATE ai_conversations SET updated_at = ?1 WHERE id = ?2";

// One error for both cases, so the answer does not reveal that another user's conversation exists.
db::AppError conversation_gone() {
  return db::app_error(db::ErrorCode::not_found, "That conversation is no longer here.");
}

std::string preview_of(const Json& content) {
  return content.is_string() ? markdown_preview(content.get<std::string>()) : std::string();
}

// Inserts the message, then moves the conversation's updated_at to the same instant, which lifts
// it to the top of the list. It does not check the owner and runs two statements, so callers must
// have found the conversation first and hold a transaction.
db::Result<std::int64_t> add_message(db::Connection& conn, std::int64_t conversation_id, std::string_view role,
                                     const std::string& content, std::string_view source, const std::string& now) {
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "ai_messages",
                                                 Json{{"conversation_id", conversation_id},
                                                      {"role", role},
                                                      {"content", content},
                                                      {"source", source},
                                                      {"created_at", now}}));
  CRM_TRY(db::execute_sql(conn, kTouch, {now, conversation_id}));
  return id;
}

// A given id is only checked for its owner; its title stays as it is. Without an id a new
// conversation is created, titled with the start of the question on one line.
db::Result<std::int64_t> conversation_for(db::Connection& conn, std::int64_t user_id,
                                          std::optional<std::int64_t> conversation_id, const std::string& text,
                                          const std::string& now) {
  if (conversation_id) {
    if (CRM_TRY(db::query_i64(conn, kOwned, {*conversation_id, user_id})) == 0) return conversation_gone();
    return *conversation_id;
  }
  return db::insert_row(
      conn, "ai_conversations",
      Json{{"user_id", user_id}, {"title", one_line(text, 60)}, {"created_at", now}, {"updated_at", now}});
}

}  // namespace

db::Result<Json> load_conversation(db::Connection& conn, std::int64_t conversation_id, std::int64_t user_id) {
  auto found = CRM_TRY(db::query_opt(conn, kConversation, {conversation_id, user_id}));
  if (!found) return conversation_gone();
  Json conversation = std::move(*found);
  Json messages = CRM_TRY(db::query_json(conn, kMessages, {conversation_id}));
  // kMessages orders by id ascending, so the last element is the newest message. The preview has
  // to be taken here, before the messages are moved into the conversation.
  conversation["preview"] = messages.empty() ? std::string() : preview_of(messages.back().value("content", Json()));
  conversation["messages"] = std::move(messages);
  return conversation;
}

db::Result<Json> list_conversations(db::Connection& conn, std::int64_t user_id) {
  Json rows = CRM_TRY(db::query_json(conn, kList, {user_id}));
  // Replaces the raw text from the query with its short form; null becomes an empty string.
  for (Json& row : rows) row["preview"] = preview_of(row["preview"]);
  return rows;
}

db::Result<void> delete_conversation(db::Connection& conn, std::int64_t conversation_id, std::int64_t user_id) {
  return db::in_transaction(conn, [&]() -> db::Result<void> {
    // The conversation goes first because only this statement checks the owner. Its count of
    // removed rows then decides whether the messages, deleted by conversation id alone, may go
    // too. When nothing matched, the call still succeeds.
    const std::int64_t removed = CRM_TRY(db::execute_sql(
        conn, "DELETE FROM ai_conversations WHERE id = ?1 AND user_id = ?2", {conversation_id, user_id}));
    if (removed > 0)
      CRM_TRY(db::execute_sql(conn, "DELETE FROM ai_messages WHERE conversation_id = ?1", {conversation_id}));
    return {};
  });
}

db::Result<std::int64_t> store_question(db::Connection& conn, std::int64_t user_id,
                                        std::optional<std::int64_t> conversation_id, const std::string& text) {
  // Taken once, so a new conversation and its first message carry the same instant.
  const std::string now = db::now_iso();
  return db::in_transaction(conn, [&]() -> db::Result<std::int64_t> {
    // Runs inside the transaction, so a failure while adding the question does not leave an empty
    // new conversation behind.
    const std::int64_t id = CRM_TRY(conversation_for(conn, user_id, conversation_id, text, now));
    CRM_TRY(add_message(conn, id, "user", text, "local", now));
    return id;
  });
}

db::Result<Json> store_assistant_reply(db::Connection& conn, std::int64_t user_id, std::int64_t conversation_id,
                                       const std::string& reply, std::string_view source) {
  const std::string now = db::now_iso();
  // Any source other than "centre" is stored as "local", so the column holds no other word for a
  // reply.
  const std::string_view kept = source == "centre" ? "centre" : "local";
  return db::in_transaction(conn, [&]() -> db::Result<Json> {
    // Checked in the same transaction as the insert, because the conversation may have been
    // deleted since the question was stored.
    if (CRM_TRY(db::query_i64(conn, kOwned, {conversation_id, user_id})) == 0) return conversation_gone();
    const std::int64_t reply_id = CRM_TRY(add_message(conn, conversation_id, "assistant", reply, kept, now));
    // Loaded after the insert, so the returned conversation already has the reply among its
    // messages, as its preview and in its updated_at.
    Json conversation = CRM_TRY(load_conversation(conn, conversation_id, user_id));
    Json stored = CRM_TRY(db::query_one(conn, "SELECT * FROM ai_messages WHERE id = ?1", {reply_id}));
    return Json{{"conversation", std::move(conversation)}, {"reply", std::move(stored)}};
  });
}

}  // namespace lumoai
