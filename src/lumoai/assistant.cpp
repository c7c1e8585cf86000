// The entry to every `ai.` operation. `ai.ask` and `ai.draft` take the
// database lock themselves, only around their database steps, so that the wait
// for the centre's AI service never holds the database, and `ai.ask` reads its
// answer on a snapshot without it; every other operation runs under the
// router's lock.
#include <iostream>

#include "ai_remote/ai_remote.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/pinned_read.hpp"
#include "db/session.hpp"
#include "lumoai/analyst.hpp"
#include "lumoai/conversations.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/remote_question.hpp"

namespace lumoai {
namespace {

using db::Json;

constexpr std::string_view kFallbackNote = " The analyst on this computer answered instead.";

AskerScope asker_of(const db::OpContext& ctx, std::int64_t user_id) { return {user_id, db::is_admin(ctx)}; }

// The session behind the token with a whole-number user id, under the lock.
db::Result<db::OpContext> signed_in(db::Connection& conn, db::App& app, const std::optional<std::string>& token) {
  db::OpContext ctx = CRM_TRY(db::session_user(conn, &app, token));
  CRM_TRY(db::require_user(ctx));
  return ctx;
}

// What `ai.ask` stores before its answer is read: the question, and the
// wording turn of a question that asks for a message.
struct StoredQuestion {
  std::int64_t conversation_id = 0;
  std::string text;
  std::optional<std::int64_t> draft_turn;
};

db::Result<StoredQuestion> store_asked(db::OpContext& ctx, const Json& args) {
  const std::int64_t user_id = CRM_TRY(db::require_user(ctx));
  const auto text = CRM_TRY(db::arg_opt_text(args, "text", db::kMaxBodyChars));
  if (!text) return db::invalid("Write a question first.");
  StoredQuestion stored;
  stored.conversation_id = CRM_TRY(store_question(ctx.conn, user_id, db::arg_opt_i64(args, "conversation_id"), *text));
  stored.text = *text;
  stored.draft_turn = CRM_TRY(take_draft_turn(ctx.conn, *text));
  return stored;
}

// What `ai.ask` has read: the local answer and, when the centre's AI is on,
// the question for it.
struct AskedQuestion {
  std::int64_t user_id = 0;
  std::int64_t conversation_id = 0;
  std::string local_answer;
  std::optional<RemoteQuestion> remote;
};

// Reads only, on the caller's connection under the lock or on a snapshot
// pinned after the question was stored (the facts brief's history holds it).
db::Result<AskedQuestion> read_answer(db::OpContext& ctx, const StoredQuestion& stored, const Json& args) {
  AskedQuestion asked;
  asked.user_id = CRM_TRY(db::require_user(ctx));
  const AskerScope asker = asker_of(ctx, asked.user_id);
  asked.conversation_id = stored.conversation_id;
  // The team's figures are read once for the answer and the facts brief
  // together, part of them beside this connection.
  db::BesideReaders on_demand(ctx.beside ? nullptr : ctx.app);
  PeriodCards cards(ctx.beside ? ctx.beside : &on_demand);
  asked.local_answer = CRM_TRY(answer_locally(ctx.conn, asker, stored.text, cards, stored.draft_turn));
  if (ai_remote::centre_ai_enabled(ctx.conn)) {
    auto remote = analyst_prompt(ctx, asker, asked.conversation_id, stored.text, asked.local_answer,
                                 answer_language(ctx.conn, args), cards);
    if (remote.ok())
      asked.remote = std::move(remote).value();
    else
      std::cerr << "[crm] LumoAI question: " << remote.error().text() << std::endl;
  }
  return asked;
}

// As many readers as a question reads on at once beside its own: an agent's
// card beside the team's figures, or the facts brief's overview beside the
// desk's lists. A pinned reader given back is taken again, so these last the
// whole answer.
constexpr std::size_t kQuestionReaders = 14;

// Stores the question under a short hold of the lock and reads its answer on
// a snapshot pinned in the same hold, without the lock: the answers of a busy
// desk read for a tenth of a second or more, and every window's poll would
// wait behind them. A workspace without a file to read beside (in memory), or
// a snapshot that cannot be pinned, reads under the lock instead.
db::Result<AskedQuestion> take_question(db::App& app, const Json& args, const std::optional<std::string>& token) {
  StoredQuestion stored;
  // The snapshot ends before any wait for the centre: a read left open holds
  // back the log's checkpoints.
  return db::read_on_pinned_snapshot(
      app, kQuestionReaders,
      [&](db::Connection& conn) -> db::Result<db::OpContext> {
        db::OpContext ctx = CRM_TRY(signed_in(conn, app, token));
        stored = CRM_TRY(store_asked(ctx, args));
        return ctx;
      },
      [&](db::OpContext& ctx) { return read_answer(ctx, stored, args); });
}

// The message of an error text: what follows its first ": ".
std::string message_of(const std::string& text) {
  const auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

struct Reply {
  std::string text;
  std::string source;
};

Reply reply_for(const std::shared_ptr<db::App>& app, std::int64_t user_id, const AskedQuestion& asked) {
  if (!asked.remote) return {asked.local_answer, "local"};
  auto answer = ask_centre(app, user_id, *asked.remote);
  if (answer.ok()) return {std::move(answer).value(), "centre"};
  const std::string failure = answer.error().text();
  std::cerr << "[crm] LumoAI through the centre: " << failure << std::endl;
  return {"> " + message_of(failure) + std::string(kFallbackNote) + "\n\n" + asked.local_answer, "local"};
}

db::Result<Json> ask(const std::shared_ptr<db::App>& app, const Json& args, const std::optional<std::string>& token) {
  const AskedQuestion asked = CRM_TRY(take_question(*app, args, token));
  const Reply reply = reply_for(app, asked.user_id, asked);
  auto conn = app->db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  db::OpContext ctx = CRM_TRY(db::session_user(**conn, app.get(), token));
  const std::int64_t still_signed_in = CRM_TRY(db::require_user(ctx));
  return store_assistant_reply(**conn, still_signed_in, asked.conversation_id, reply.text, reply.source);
}

db::Result<Json> draft(const std::shared_ptr<db::App>& app, const Json& args, const std::optional<std::string>& token) {
  Json prepared;
  std::int64_t user_id = 0;
  {
    auto conn = app->db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    db::OpContext ctx = CRM_TRY(signed_in(**conn, *app, token));
    user_id = CRM_TRY(db::require_user(ctx));
    prepared = CRM_TRY(draft_message(ctx, args));
  }
  return draft_remotely(app, user_id, std::move(prepared));
}

// ---- Operations under the router's lock ------------------------------------------

Json status(db::OpContext& ctx) {
  if (!ai_remote::centre_ai_enabled(ctx.conn))
    return Json{{"mode", "local"}, {"centre", nullptr}, {"model", "LumoAI analyst (on this computer)"}};
  return Json{
      {"mode", "centre"}, {"centre", centre_name_for_texts(ctx.conn)}, {"model", "Claude Haiku (through your centre)"}};
}

db::Result<Json> lead(db::OpContext& ctx, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  return build_lead_brief(ctx.conn, lead_id);
}

db::Result<Json> team(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  return team_report(ctx, report_days(args), answer_language(ctx.conn, args));
}

db::Result<Json> agent(db::OpContext& ctx, const Json& args) {
  const std::int64_t user_id = CRM_TRY(db::arg_i64(args, "user_id"));
  const std::int64_t caller = CRM_TRY(db::require_user(ctx));
  if (!db::is_admin(ctx) && user_id != caller)
    return db::app_error(db::ErrorCode::forbidden, "You can open your own report card; the team's are for leadership.");
  return agent_report(ctx, user_id, report_days(args), answer_language(ctx.conn, args));
}

db::Result<Json> conversations(db::OpContext& ctx, const Json&) {
  return list_conversations(ctx.conn, CRM_TRY(db::require_user(ctx)));
}

db::Result<Json> conversation(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  return load_conversation(ctx.conn, id, CRM_TRY(db::require_user(ctx)));
}

db::Result<Json> forget_conversation(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  CRM_TRY(delete_conversation(ctx.conn, id, CRM_TRY(db::require_user(ctx))));
  return Json(nullptr);
}

db::Result<Json> status_op(db::OpContext& ctx, const Json&) { return status(ctx); }

db::Result<Json> insights(db::OpContext& ctx, const Json&) { return build_nudges(ctx.conn); }

struct ReportRoute {
  std::string_view op;
  db::Result<Json> (*handler)(db::OpContext& ctx, const Json& args);
};

constexpr ReportRoute kReportRoutes[] = {
    {"ai.status", &status_op},
    {"ai.lead", &lead},
    {"ai.insights", &insights},
    {"ai.team", &team},
    {"ai.agent", &agent},
    {"ai.conversations", &conversations},
    {"ai.conversation", &conversation},
    {"ai.delete_conversation", &forget_conversation},
};

struct QuestionRoute {
  std::string_view op;
  db::Result<Json> (*handler)(const std::shared_ptr<db::App>& app, const Json& args,
                              const std::optional<std::string>& token);
};

constexpr QuestionRoute kQuestionRoutes[] = {{"ai.ask", &ask}, {"ai.draft", &draft}};

template <class Route, std::size_t N>
std::vector<std::string_view> names_of(const Route (&routes)[N]) {
  std::vector<std::string_view> names;
  for (const Route& route : routes) names.push_back(route.op);
  return names;
}

}  // namespace

db::Result<Json> assistant_ops(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                               const std::optional<std::string>& token) {
  for (const QuestionRoute& route : kQuestionRoutes)
    if (route.op == op) return route.handler(app, args, token);
  return db::unknown_operation(op);
}

std::vector<std::string_view> assistant_op_names() { return names_of(kQuestionRoutes); }

db::Result<Json> assistant_report_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  for (const ReportRoute& route : kReportRoutes)
    if (route.op == op) return route.handler(ctx, args);
  return db::unknown_operation(op);
}

std::vector<std::string_view> assistant_report_op_names() { return names_of(kReportRoutes); }

}  // namespace lumoai
