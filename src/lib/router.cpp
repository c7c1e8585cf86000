#include "lib/router.hpp"

#include <algorithm>
#include <string_view>

#include "centre/centre.hpp"
#include "core/core.hpp"
#include "db/acting_user.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/hold_watch.hpp"
#include "db/pinned_read.hpp"
#include "db/session.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/sync.hpp"

namespace lib {
namespace {

using db::Json;

const std::string kCoreDomains[] = {"auth",    "users",     "leads",    "catalog", "activities", "tasks",
                                    "scripts", "templates", "settings", "events",  "notices",    "files"};

std::string domain_of(const std::string& op) { return op.substr(0, op.find('.')); }

bool exempt_from_sign_in(const std::string& op) {
  return op == "auth.me" || op == "auth.login" || op == "auth.accounts";
}

db::Result<Json> unknown_domain(db::OpContext&, const std::string& op, const Json&) {
  return db::unknown_operation(op);
}

db::Result<Json> run_without_lock(db::App& app, const std::string& op, const Json& args,
                                  const std::optional<std::string>& token, LockedDispatcher dispatcher,
                                  db::ReplyUse use);

// A linked desk first brings the lead up to date from the centre, without the
// lock; the reply then says whether that changed the lead, so the panel can
// tell the person on the first open. The record itself only reads, and reads
// beside the lock: under it, opening a lead waited behind the clock's
// automation runs (tens of milliseconds each on a loaded machine).
db::Result<Json> read_lead_after_refresh(const std::shared_ptr<db::App>& app, const Json& args,
                                         const std::optional<std::string>& token, db::ReplyUse use) {
  const bool updated = crm_sync::refresh_lead_from_centre(app, args, token);
  Json reply = CRM_TRY(run_without_lock(*app, "leads.get", args, token, &core::core_ops, use));
  reply["updated_from_centre"] = updated;
  return reply;
}

// The person an operation acts for: its changes queue for the centre under
// their name, so that each goes under their own key.
std::optional<std::int64_t> person_of(const db::OpContext& ctx) {
  return ctx.user ? db::whole_number(ctx.user->value("id", Json())) : std::nullopt;
}

// For a road that checks the session itself after the router: the signed-in
// person behind the token, under a short hold of the lock; none for nobody.
std::optional<std::int64_t> person_behind(db::App& app, const std::optional<std::string>& token) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return std::nullopt;
  auto ctx = db::session_user(**conn, &app, token);
  return ctx.ok() ? person_of(ctx.value()) : std::nullopt;
}

db::Result<Json> finish_call_as_caller(const std::shared_ptr<db::App>& app, const Json& args,
                                       const std::optional<std::string>& token) {
  const db::ActingUser acting(person_behind(*app, token));
  return insight::finish_call_road(app, args, token);
}

// The routes that talk to the centre and so must not hold the database lock.
std::optional<db::Result<Json>> route_before_lock(const std::shared_ptr<db::App>& app, const std::string& domain,
                                                  const std::string& op, const Json& args,
                                                  const std::optional<std::string>& token, db::ReplyUse use) {
  if (domain == "centre") return centre::centre_link_ops(app, op, args, token, &crm_sync::centre_ops);
  if (domain == "workspace" || domain == "recordings") return crm_sync::centre_ops(app, op, args, token);
  if (op == "ai.ask" || op == "ai.draft") return lumoai::assistant_ops(app, op, args, token);
  if (op == "calls.finish") return finish_call_as_caller(app, args, token);
  if ((op == "auth.login" || op == "auth.logout") && centre::workspace_mode(*app) == "centre")
    return crm_sync::centre_ops(app, op, args, token);
  if (op == "auth.login") return core::sign_in(*app, args, db::caller());
  if (op == "leads.get") return read_lead_after_refresh(app, args, token, use);
  return std::nullopt;
}

// How long an operation holds the database lock. Every open window waits for
// it in whatever it asks (all but its two-second poll), so nothing may hold
// it for long.
enum class LockUse {
  whole,     // for the whole operation: most operations are short
  snapshot,  // to check the session and pin a snapshot: long reports that only read
  slices,    // to check the session; the operation then takes it a slice at a time (an
             // import's rows, a campaign's audience, a bulk change's leads), or not
             // at all (a saved file)
  none,      // never: the events poll reads on a reader of its own
};

// Operations that only read and on a 100,000-lead workspace can read for
// longer than a poll may wait (the register's search and sorts, the queue,
// the call scripts' usage over every call, the message figures), read alone
// on a snapshot: no reader beside their own.
constexpr std::string_view kReadAlone[] = {
    "leads.list",        "leads.tags",  "tasks.list", "scripts.list",           "scripts.for_lead",
    "reports.today",     "calls.queue", "calls.list", "messages.conversations", "messages.stats",
    "campaigns.preview", "ai.insights",
};

bool reads_alone(std::string_view op) { return std::ranges::find(kReadAlone, op) != std::end(kReadAlone); }

LockUse lock_use(const std::string& op) {
  if (op == "reports.overview" || op == "ai.team" || op == "ai.agent" || reads_alone(op)) return LockUse::snapshot;
  if (op == "leads.import" || op == "campaigns.send" || op == "files.save") return LockUse::slices;
  if (op == "leads.assign" || op == "leads.bulk_move") return LockUse::slices;
  if (op == "events.since") return LockUse::none;
  return LockUse::whole;
}

// As many readers as the overview reads on at once beside its own: the
// traffic, the three kinds of first touch, the leads, two parts of the stage
// history, the team's figures, and beside those the team's calls, messages,
// first contacts (in three parts), leads handled (in three) and reviews.
constexpr std::size_t kBesideReaders = 17;
// An agent's card reads the team's figures (nine readers) beside the agent's
// period before, own reviews, call lists, everyone's count of reviews and the
// hours families answer; the team report the figures of two periods at once
// (nine readers each, one more for the period before) beside the agents'
// reviews in four parts, the answering hours and the period's counts.
constexpr std::size_t kAgentCardReaders = 14;
constexpr std::size_t kTeamReportReaders = 25;

std::size_t beside_readers(const std::string& op) {
  if (reads_alone(op)) return 0;
  if (op == "ai.team") return kTeamReportReaders;
  return op == "ai.agent" ? kAgentCardReaders : kBesideReaders;
}

db::Result<db::OpContext> checked_session(db::Connection& conn, db::App& app, const std::string& op,
                                          const std::optional<std::string>& token) {
  db::OpContext ctx = CRM_TRY(db::session_user(conn, &app, token));
  if (!exempt_from_sign_in(op)) CRM_TRY(db::require_user(ctx));
  return ctx;
}

// The session is checked and the snapshot pinned under the lock; the report
// then reads its snapshot while others write.
db::Result<Json> run_on_snapshot(db::App& app, const std::string& op, const Json& args,
                                 const std::optional<std::string>& token, LockedDispatcher dispatcher,
                                 db::ReplyUse use) {
  return db::read_on_pinned_snapshot(
      app, beside_readers(op),
      [&](db::Connection& conn) -> db::Result<db::OpContext> {
        db::OpContext ctx = CRM_TRY(checked_session(conn, app, op, token));
        ctx.reply_use = use;
        return ctx;
      },
      [&](db::OpContext& ctx) { return dispatcher(ctx, op, args); });
}

// Every open window polls every two seconds, and a poll that waited for the
// lock froze the window behind an import's slice. The poll only reads, so it
// runs on a reader of its own inside its own read transaction: it sees every
// commit made before it began and never waits for a writer. A lead's record
// reads the same way. A workspace without a file to read beside (in memory)
// runs them under the lock instead.
db::Result<Json> run_without_lock(db::App& app, const std::string& op, const Json& args,
                                  const std::optional<std::string>& token, LockedDispatcher dispatcher,
                                  db::ReplyUse use) {
  if (app.db.poisoned()) return db::poisoned_lock();
  auto taken = app.poll_readers->take();
  if (!taken.ok()) return run_locked(app, op, args, token, dispatcher, use);
  db::Snapshot snapshot(app.poll_readers.get(), std::move(taken).value(), {});
  CRM_TRY(snapshot.pin());
  db::OpContext ctx = CRM_TRY(checked_session(*snapshot.own, app, op, token));
  ctx.reply_use = use;
  ctx.beside = &snapshot.beside;
  return dispatcher(ctx, op, args);
}

db::Result<Json> run_in_slices(db::App& app, const std::string& op, const Json& args,
                               const std::optional<std::string>& token) {
  std::optional<std::int64_t> creator;
  {
    auto conn = app.db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    const db::OpContext ctx = CRM_TRY(checked_session(**conn, app, op, token));
    creator = person_of(ctx);
  }
  const db::ActingUser acting(creator);
  if (op == "campaigns.send") return flow::send_campaign_by_hand(app, args);
  if (op == "files.save") return core::save_file_without_lock(args);
  if (op == "leads.assign" || op == "leads.bulk_move") return core::change_leads_in_slices(app, creator, op, args);
  return core::import_leads(app, creator, args);
}

// What a large workspace made elsewhere answers while it builds its kept
// figures after opening: signing in, the settings, the team and catalog, and
// the workspace's own state. Every other operation may read a kept figure or
// name an index in its statements, and waits for them (see kept_figures.hpp).
bool reads_no_kept_figure(const std::string& domain, const std::string& op) {
  if (domain == "auth" || domain == "settings" || domain == "workspace" || domain == "centre") return true;
  return op == "users.list" || op == "catalog.get";
}

// The reports and the assistant read the figures built last (each call's
// review, each person's touches of a lead); other pages only those built first.
db::FigureReaders readers_of(const std::string& domain) {
  return domain == "reports" || domain == "ai" ? db::FigureReaders::reports : db::FigureReaders::pages;
}

// The caller's refusal, under a short hold: a caller who may not run the
// operation is told so before it waits for anything.
std::optional<db::AppError> session_refusal(db::App& app, const std::string& op,
                                            const std::optional<std::string>& token) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  auto ctx = checked_session(**conn, app, op, token);
  if (!ctx.ok()) return std::move(ctx).error();
  return std::nullopt;
}

// While the figures are built, a caller who is not signed in is refused at
// once: made to wait for them first, many such calls held a worker each for
// the whole wait while a window's own calls queued behind them.
std::optional<db::AppError> wait_for_figures(db::App& app, const std::string& domain, const std::string& op,
                                             const std::optional<std::string>& token) {
  if (reads_no_kept_figure(domain, op) || app.figures.ready(readers_of(domain))) return std::nullopt;
  if (auto refusal = session_refusal(app, op, token)) return refusal;
  if (app.figures.wait_ready(readers_of(domain), db::kFiguresWait)) return std::nullopt;
  return db::figures_not_ready();
}

}  // namespace

std::vector<std::string> known_operations() {
  std::vector<std::string> names;
  for (auto list :
       {core::core_op_names(), insight::calls_op_names(), flow::flow_op_names(), crm_sync::centre_op_names()})
    names.insert(names.end(), list.begin(), list.end());
  return names;
}

LockedDispatcher locked_dispatcher(const std::string& domain, const std::string& op) {
  for (const std::string& core_domain : kCoreDomains)
    if (domain == core_domain) return &core::core_ops;
  if (domain == "demo") return op == "demo.reset" ? &core::core_ops : &flow::flow_ops;
  if (domain == "messages" || domain == "automations" || domain == "campaigns") return &flow::flow_ops;
  if (domain == "calls" || domain == "reports") return &insight::calls_ops;
  if (domain == "ai") return &lumoai::assistant_report_ops;
  return &unknown_domain;
}

db::Result<Json> run_locked(db::App& app, const std::string& op, const Json& args,
                            const std::optional<std::string>& token, LockedDispatcher dispatcher, db::ReplyUse use) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  db::OpContext ctx = CRM_TRY(checked_session(**conn, app, op, token));
  ctx.reply_use = use;
  const db::ActingUser acting(person_of(ctx));
  return dispatcher(ctx, op, args);
}

db::Result<Json> dispatch_op(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                             const std::optional<std::string>& token, db::ReplyUse use) {
  const db::HoldingOperation holding(op);
  const std::string domain = domain_of(op);
  if (auto refusal = wait_for_figures(*app, domain, op, token)) return std::move(*refusal);
  if (auto reply = route_before_lock(app, domain, op, args, token, use)) return std::move(*reply);
  switch (lock_use(op)) {
    case LockUse::snapshot:
      return run_on_snapshot(*app, op, args, token, locked_dispatcher(domain, op), use);
    case LockUse::slices:
      return run_in_slices(*app, op, args, token);
    case LockUse::none:
      return run_without_lock(*app, op, args, token, locked_dispatcher(domain, op), use);
    case LockUse::whole:
      break;
  }
  return run_locked(*app, op, args, token, locked_dispatcher(domain, op), use);
}

}  // namespace lib
