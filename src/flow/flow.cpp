// The one way in to the operations of messages, automations and campaigns, and
// to the sample's `demo.` operations but the reset. No operation here checks the
// caller's role; the only gates are a signed-in user's id and the sample workspace.
#include <array>

#include "db/transaction.hpp"
#include "flow/automations.hpp"
#include "flow/campaigns.hpp"
#include "flow/flow.hpp"
#include "flow/forward.hpp"
#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

// What pass_gate asks before a handler runs. With `none` the handler gets 0 as its user id, which
// is why the handlers of such routes leave that parameter unnamed; the other two hand over the id
// of the signed-in user, and the last one also needs a workspace whose settings say it is the
// sample.
enum class Gate { none, user_id, user_id_in_sample };
// Whether an operation runs as one transaction: every one that writes does, so
// a failure or a kill half-way leaves the workspace as it was. The reads stay
// outside one: some of them run on a read-only snapshot.
enum class Whole { no, yes };

using Handler = db::Result<Json> (*)(db::OpContext& ctx, std::int64_t user_id, const std::string& op, const Json& args);

// One row of the dispatch table. flow_ops matches `op` exactly, passes `gate` before it opens a
// transaction, and reads `whole` to decide whether the handler runs inside one, after the room
// check.
struct Route {
  std::string_view op;
  Gate gate;
  Handler handler;
  Whole whole;
};

// Operations whose handlers are not written yet answer like unknown ones.
db::Result<Json> not_built(db::OpContext&, std::int64_t, const std::string& op, const Json&) {
  return db::unknown_operation(op);
}

db::Result<Json> conversations(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return messages_conversations(ctx.conn, args, ctx.reply_use);
}
db::Result<Json> thread(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return messages_thread(ctx.conn, args);
}
db::Result<Json> send(db::OpContext& ctx, std::int64_t user_id, const std::string&, const Json& args) {
  return messages_send(ctx.conn, user_id, args);
}
db::Result<Json> outbox(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return messages_outbox(ctx.conn, args);
}
db::Result<Json> message(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return messages_get(ctx.conn, args);
}
db::Result<Json> stats(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return messages_stats(ctx.conn, args);
}
db::Result<Json> automation_list(db::OpContext& ctx, std::int64_t, const std::string&, const Json&) {
  return automations_list(ctx.conn);
}
db::Result<Json> automation_save(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return automations_save(ctx.conn, args);
}
db::Result<Json> automation_toggle(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return automations_toggle(ctx.conn, args);
}
db::Result<Json> automation_delete(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return automations_delete(ctx.conn, args);
}
db::Result<Json> automation_runs(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return list_runs(ctx.conn, args);
}
// A test run is on behalf of the person testing, when someone is signed in.
db::Result<Json> automation_test(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  // The route has no gate, so the id flow_ops passes is 0 here and can't stand for anyone. The
  // person is read from the session instead, and stays empty when nobody is signed in.
  const auto user_id = ctx.user ? db::whole_number(db::member_or_null(*ctx.user, "id")) : std::nullopt;
  return automations_test(ctx.conn, user_id, args);
}
// Takes the whole context rather than just the connection, and is the one route that pass_gate
// holds to the sample workspace.
db::Result<Json> pulse(db::OpContext& ctx, std::int64_t user_id, const std::string&, const Json& args) {
  return demo_pulse(ctx, user_id, args);
}

// ---- Campaigns ----
db::Result<Json> campaign_list(db::OpContext& ctx, std::int64_t, const std::string&, const Json&) {
  return campaigns_list(ctx.conn);
}
db::Result<Json> campaign_get(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return campaigns_get(ctx.conn, args);
}
db::Result<Json> campaign_save(db::OpContext& ctx, std::int64_t user_id, const std::string&, const Json& args) {
  return save_campaign(ctx.conn, user_id, args);
}
db::Result<Json> campaign_preview(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return campaigns_preview(ctx.conn, args);
}
db::Result<Json> campaign_cancel(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return campaigns_cancel(ctx.conn, args);
}
db::Result<Json> campaign_delete(db::OpContext& ctx, std::int64_t, const std::string&, const Json& args) {
  return campaigns_delete(ctx.conn, args);
}

// A name should stand here once, since flow_ops stops at the first match. `messages.thread` reads,
// yet is Whole::yes because it also marks incoming messages as seen. A new operation that writes
// must be Whole::yes: with Whole::no it would lose the rollback and also skip kRoomBounds, which
// are checked only on the transaction's path.
constexpr std::array kRoutes = {
    Route{"messages.conversations", Gate::none, &conversations, Whole::no},
    Route{"messages.thread", Gate::none, &thread, Whole::yes},
    Route{"messages.send", Gate::user_id, &send, Whole::yes},
    Route{"messages.outbox", Gate::none, &outbox, Whole::no},
    Route{"messages.get", Gate::none, &message, Whole::no},
    Route{"messages.stats", Gate::none, &stats, Whole::no},
    Route{"automations.list", Gate::none, &automation_list, Whole::no},
    Route{"automations.save", Gate::none, &automation_save, Whole::yes},
    Route{"automations.toggle", Gate::none, &automation_toggle, Whole::yes},
    Route{"automations.delete", Gate::none, &automation_delete, Whole::yes},
    Route{"automations.runs", Gate::none, &automation_runs, Whole::no},
    Route{"automations.test", Gate::none, &automation_test, Whole::yes},
    Route{"campaigns.list", Gate::none, &campaign_list, Whole::no},
    Route{"campaigns.get", Gate::none, &campaign_get, Whole::no},
    Route{"campaigns.save", Gate::user_id, &campaign_save, Whole::yes},
    Route{"campaigns.preview", Gate::none, &campaign_preview, Whole::no},
    Route{"campaigns.cancel", Gate::none, &campaign_cancel, Whole::yes},
    Route{"campaigns.delete", Gate::none, &campaign_delete, Whole::yes},
    Route{"demo.pulse", Gate::user_id_in_sample, &pulse, Whole::yes},
};

// The is_object test comes first because nlohmann's value() throws on anything but an object. A
// missing `id` is read as null, and whatever doesn't give a whole number ends in the same
// `unauthorized` refusal as having no user at all.
db::Result<std::int64_t> signed_in_id(const db::OpContext& ctx) {
  const auto id = ctx.user && ctx.user->is_object() ? db::whole_number(ctx.user->value("id", Json())) : std::nullopt;
  if (!id) return db::app_error(db::ErrorCode::unauthorized, "Sign in to continue.");
  return *id;
}

// The sign-in is asked before the sample check, so a person not signed in is told to sign in
// whatever the workspace is. Settings are loaded only for the sample gate; the other routes don't
// pay for that read.
db::Result<std::int64_t> pass_gate(db::OpContext& ctx, Gate gate) {
  if (gate == Gate::none) return std::int64_t{0};
  const std::int64_t user_id = CRM_TRY(signed_in_id(ctx));
  // Compared with a JSON true, not tested for truthiness: a missing setting, a 1 or the text
  // "true" all count as not the sample.
  if (gate == Gate::user_id_in_sample && db::load_settings(ctx.conn).value("is_demo", Json(false)) != Json(true))
    return db::invalid("This only works in the sample workspace.");
  return user_id;
}

}  // namespace

// Lists the names in table order, leaving out rows that point to not_built, as those answer like
// unknown operations. The views refer to string literals, so they stay valid for the life of the
// program.
std::vector<std::string_view> flow_op_names() {
  std::vector<std::string_view> names;
  for (const auto& route : kRoutes)
    if (route.handler != &not_built) names.push_back(route.op);
  return names;
}

// Needs no connection, so it can run before the lock is taken. It judges the `segment` inside
// `campaign`, where the preview's check finds its `segment` at the top level of the arguments.
db::Result<void> check_saved_campaign(const Json& args) {
  return check_segment(db::member_or_null(db::member_or_null(args, "campaign"), "segment"));
}

db::Result<void> check_previewed_audience(const Json& args) {
  return check_segment(db::member_or_null(args, "segment"));
}

db::Result<void> check_saved_automation(const Json& args) {
  const Json& automation = db::member_or_null(args, "automation");
  // A missing `automation`, or one that isn't an object, passes: this check only measures size,
  // and there is nothing to measure.
  if (!automation.is_object()) return {};
  return check_automation_size(automation);
}

// Finds the row, passes its gate, settles the arguments, then runs the handler bare or in a
// transaction. A gate's refusal returns before any transaction opens, and a name that matches no
// row falls out of the loop to the unknown-operation answer.
db::Result<Json> flow_ops(db::OpContext& ctx, const std::string& op, const Json& args) {
  for (const auto& route : kRoutes) {
    if (route.op != op) continue;
    const std::int64_t user_id = CRM_TRY(pass_gate(ctx, route.gate));
    // Arguments that aren't an object (null, a list, a number) become an empty one, so handlers
    // can look members up without testing for that. It is static because `given` is a reference;
    // both branches are const objects of one type, so large arguments aren't copied.
    static const Json kNoArguments = Json::object();
    const Json& given = args.is_object() ? args : kNoArguments;
    if (route.whole == Whole::no) return route.handler(ctx, user_id, op, given);
    return db::in_transaction(ctx.conn, [&]() -> db::Result<Json> {
      // Counted in the same transaction as the handler's write, and before it, so the count still
      // holds when the row is added. With 200 campaigns kept, a `campaigns.save` that would add
      // another is refused here and its handler never starts.
      CRM_TRY(db::check_room(ctx, kRoomBounds, op, given));
      return route.handler(ctx, user_id, op, given);
    });
  }
  return db::unknown_operation(op);
}

}  // namespace flow
