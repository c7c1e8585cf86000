#include "lib/router.hpp"

#include <algorithm>
#include <iostream>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "centre/centre.hpp"
#include "core/core.hpp"
#include "db/acting_user.hpp"
#include "db/app.hpp"
#include "db/arg_bounds.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/failed_allocation.hpp"
#include "db/hold_watch.hpp"
#include "db/pinned_read.hpp"
#include "db/room.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "flow/flow.hpp"
#include "flow/forward.hpp"
#include "insight/insight.hpp"
#include "lib/domains.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/sync.hpp"

namespace lib {
namespace {

using db::Json;
using Token = std::optional<std::string>;

// ---- The roads --------------------------------------------------------------

// How an operation holds the database lock. Every open window waits for it in
// whatever it asks (all but its two-second poll), so nothing may hold it for long.
enum class Road {
  locked,       // for the whole operation, after the session lookup: most operations are short
  before_lock,  // never by the router: the operation talks to the centre (or checks a
                // password) and takes the lock itself around its own database steps
  snapshot,     // to check the session and pin a snapshot: long reads
  slices,       // to check the session; the work then takes it a slice at a time (an
                // import's rows, a campaign's audience), or not at all (a saved file)
  no_lock,      // never: the operation reads on a reader of its own
};

// The kept figures an operation may read, and so waits for while a large
// workspace made elsewhere builds them after opening (see kept_figures.hpp).
enum class Figures {
  none,     // reads none: answers at once
  pages,    // the figures built first, which the pages read
  reports,  // the figures built last (each call's review, each person's touches of a lead)
};

// Whether the operation needs a signed-in caller before the router runs it.
enum class Caller { signed_in, anyone };

// How large the operation's answer can grow, known before it runs: while the
// answers nobody reads fill their budget, the bridge makes those that may be
// large one at a time, and lets the small ones go on beside them.
enum class Answer {
  may_be_large,  // a list, a record: as large as any answer may be
  small,         // a few KiB whatever the workspace holds: a page of cut texts, the person
};

using BeforeLock = db::Result<Json> (*)(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                        const Token& token, db::ReplyUse use);
// A domain's own check of an operation's arguments, run before the lock
// beside the bounds every operation's arguments are held to.
using ArgumentsCheck = db::Result<void> (*)(const Json& args);

// A domain's dispatcher of the operations it runs with the session looked up
// (under the lock, on a snapshot or on a reader of its own), the names it
// knows, and the bounds of how many of a kind its operations add (the router
// counts them before the lock). Every member is given: a domain's bounds come
// in with its operations, so none can be left out of the count.
struct Dispatcher {
  LockedDispatcher run;
  std::vector<std::string_view> (*names)();
  std::span<const db::RoomBound> rooms;
};

db::Result<Json> unknown_domain(db::OpContext&, const std::string& op, const Json&) {
  return db::unknown_operation(op);
}

std::vector<std::string_view> no_names() { return {}; }

constexpr Dispatcher kNoDispatcher{&unknown_domain, &no_names, {}};
constexpr Dispatcher kCore{&core::core_ops, &core::core_op_names, core::kRoomBounds};
constexpr Dispatcher kFlow{&flow::flow_ops, &flow::flow_op_names, flow::kRoomBounds};
constexpr Dispatcher kCalls{&insight::calls_ops, &insight::calls_op_names, insight::kRoomBounds};
constexpr Dispatcher kAssistant{&lumoai::assistant_report_ops, &lumoai::assistant_report_op_names, {}};

// One row of the table below: all the router knows of an operation. `name` is
// an operation, or "domain.*" for every operation of a domain that has no row
// of its own.
struct OpRoad {
  std::string_view name;
  const Dispatcher* dispatcher = &kNoDispatcher;  // runs the operation once its session is checked
  Road road = Road::locked;
  Figures figures = Figures::pages;
  Caller caller = Caller::signed_in;
  std::size_t readers = 0;           // Road::snapshot: readers read on at once beside its own
  BeforeLock before_lock = nullptr;  // Road::before_lock: runs the operation
  // The domain's table of the operations it runs on roads of their own, whose
  // entry of the operation runs it: after the session check (Road::slices), or
  // before the lock where the row has no `before_lock` of its own (or its own
  // hands the operation on to it).
  std::span<const db::OwnRoad> own;
  ArgumentsCheck check = nullptr;  // the domain's check before the lock, if any
  std::string_view sheet;          // a list of rows whose cells the operation checks row by row
  Answer answer = Answer::may_be_large;
};

// ---- What the roads run ---------------------------------------------------

db::Result<Json> run_without_lock(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                  const Token& token, db::ReplyUse use);
db::Result<Json> run_under_lock(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                const Token& token, LockedDispatcher dispatcher, db::ReplyUse use);
const OpRoad& road_of(std::string_view op);

// A linked desk first brings the lead up to date from the centre, without the
// lock; the reply then says whether that changed the lead, so the panel can
// tell the person on the first open. The record itself only reads, and reads
// beside the lock: under it, opening a lead waited behind the clock's
// automation runs (tens of milliseconds each on a loaded machine).
db::Result<Json> read_lead_after_refresh(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                         const Token& token, db::ReplyUse use) {
  // An earlier page of the timeline asks nothing of the centre: the record
  // it belongs to was refreshed as it was read.
  if (!db::member_or_null(args, "before").is_null()) return run_without_lock(*app, road_of(op), op, args, token, use);
  const bool updated = crm_sync::refresh_lead_from_centre(app, args, token);
  Json reply = CRM_TRY(run_without_lock(*app, road_of(op), op, args, token, use));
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
std::optional<std::int64_t> person_behind(db::App& app, const Token& token) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return std::nullopt;
  auto ctx = db::session_user(**conn, &app, token);
  return ctx.ok() ? person_of(ctx.value()) : std::nullopt;
}

db::Result<Json> finish_call_as_caller(const std::shared_ptr<db::App>& app, const std::string&, const Json& args,
                                       const Token& token, db::ReplyUse) {
  const db::ActingUser acting(person_behind(*app, token));
  return insight::finish_call_road(app, args, token);
}

db::Result<Json> link_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                           const Token& token, db::ReplyUse) {
  return centre::centre_link_ops(app, op, args, token, workspace_ops());
}

db::Result<Json> centre_sync_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                  const Token& token, db::ReplyUse) {
  return crm_sync::centre_ops(app, op, args, token);
}

db::Result<Json> assistant_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                                const Token& token, db::ReplyUse) {
  return lumoai::assistant_ops(app, op, args, token);
}

bool in_centre_mode(db::App& app) { return centre::workspace_mode(app) == "centre"; }

// The operation's entry in its domain's table of its own roads, run before
// the lock: it checks the session itself.
db::Result<Json> run_own_before_lock(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                     const Token& token) {
  const db::OwnRoad* own = db::find_own_road(row.own, op);
  if (!own || !own->before_lock) return db::unknown_operation(op);
  return own->before_lock(app, args, token, db::caller());
}

// A linked desk signs in at the centre; any other reads the account and
// writes the session under two short holds and checks the password between them.
db::Result<Json> sign_in_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                              const Token& token, db::ReplyUse use) {
  if (in_centre_mode(*app)) return centre_sync_road(app, op, args, token, use);
  return run_own_before_lock(*app, road_of(op), op, args, token);
}

db::Result<Json> sign_out_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                               const Token& token, db::ReplyUse use) {
  if (in_centre_mode(*app)) return centre_sync_road(app, op, args, token, use);
  const OpRoad& row = road_of(op);
  return run_under_lock(*app, row, op, args, token, row.dispatcher->run, use);
}

// ---- The table ------------------------------------------------------------

// How each operation runs. Every operation runs under the lock, waits for the
// figures the pages read and needs a signed-in caller, unless its row here (or
// its domain's) says otherwise; an operation of a domain without a row is
// unknown. To send an operation another way, add its row.
constexpr OpRoad kRoads[] = {
    // Talking to the centre, which may take seconds, never under the lock.
    {.name = "centre.*", .road = Road::before_lock, .figures = Figures::none, .before_lock = &link_road},
    {.name = "workspace.*", .road = Road::before_lock, .figures = Figures::none, .before_lock = &centre_sync_road},
    {.name = "recordings.*", .road = Road::before_lock, .before_lock = &centre_sync_road},
    {.name = "ai.ask", .road = Road::before_lock, .figures = Figures::reports, .before_lock = &assistant_road},
    {.name = "ai.draft", .road = Road::before_lock, .figures = Figures::reports, .before_lock = &assistant_road},
    // Finishing a call asks the centre for its review after the lock is let go.
    {.name = "calls.finish", .road = Road::before_lock, .before_lock = &finish_call_as_caller},
    {.name = "leads.get", .dispatcher = &kCore, .road = Road::before_lock, .before_lock = &read_lead_after_refresh},
    // Hashing a password takes long enough to keep every window waiting.
    {.name = "auth.login",
     .road = Road::before_lock,
     .figures = Figures::none,
     .caller = Caller::anyone,
     .before_lock = &sign_in_road,
     .own = core::kOwnRoads,
     .answer = Answer::small},
    {.name = "auth.logout",
     .dispatcher = &kCore,
     .road = Road::before_lock,
     .figures = Figures::none,
     .before_lock = &sign_out_road,
     .answer = Answer::small},
    {.name = "auth.change_password", .road = Road::before_lock, .figures = Figures::none, .own = core::kOwnRoads},
    {.name = "users.save", .road = Road::before_lock, .figures = Figures::none, .own = core::kOwnRoads},

    // Reports that read many figures at once, each on readers of their own.
    {.name = "reports.overview",
     .dispatcher = &kCalls,
     .road = Road::snapshot,
     .figures = Figures::reports,
     .readers = insight::kOverviewReaders},
    {.name = "ai.agent",
     .dispatcher = &kAssistant,
     .road = Road::snapshot,
     .figures = Figures::reports,
     .readers = lumoai::kAgentCardReaders},
    {.name = "ai.team",
     .dispatcher = &kAssistant,
     .road = Road::snapshot,
     .figures = Figures::reports,
     .readers = lumoai::kTeamReportReaders},
    // Reads that on a 100,000-lead workspace can take longer than a poll may
    // wait (the register's search and sorts, the queue, the call scripts'
    // usage over every call, the message figures) read alone on a snapshot.
    {.name = "leads.list", .dispatcher = &kCore, .road = Road::snapshot},
    {.name = "leads.tags", .dispatcher = &kCore, .road = Road::snapshot},
    {.name = "tasks.list", .dispatcher = &kCore, .road = Road::snapshot},
    {.name = "scripts.list", .dispatcher = &kCore, .road = Road::snapshot},
    {.name = "scripts.for_lead", .dispatcher = &kCore, .road = Road::snapshot},
    {.name = "reports.today", .dispatcher = &kCalls, .road = Road::snapshot, .figures = Figures::reports},
    {.name = "calls.queue", .dispatcher = &kCalls, .road = Road::snapshot},
    {.name = "calls.list", .dispatcher = &kCalls, .road = Road::snapshot},
    {.name = "messages.conversations", .dispatcher = &kFlow, .road = Road::snapshot},
    {.name = "messages.stats", .dispatcher = &kFlow, .road = Road::snapshot},
    {.name = "campaigns.preview",
     .dispatcher = &kFlow,
     .road = Road::snapshot,
     .check = &flow::check_previewed_audience},
    {.name = "ai.insights", .dispatcher = &kAssistant, .road = Road::snapshot, .figures = Figures::reports},

    // Long writes that let others in between their slices (an import's rows, a
    // campaign's audience, a bulk change's leads), and a saved file,
    // which reads no database at all.
    {.name = "leads.import", .road = Road::slices, .own = core::kOwnRoads, .sheet = "rows"},
    {.name = "campaigns.send", .road = Road::slices, .own = flow::kOwnRoads},
    {.name = "leads.assign", .road = Road::slices, .own = core::kOwnRoads},
    {.name = "leads.bulk_move", .road = Road::slices, .own = core::kOwnRoads},
    {.name = "files.save", .road = Road::slices, .own = core::kOwnRoads},

    // Every open window polls every two seconds, and a poll that waited for
    // the lock froze the window behind an import's slice.
    // Its page holds at most a hundred events, each text cut, and the badges.
    {.name = "events.since", .dispatcher = &kCore, .road = Road::no_lock, .answer = Answer::small},

    // Under the lock, with the audience or the steps checked before it.
    {.name = "campaigns.save", .dispatcher = &kFlow, .check = &flow::check_saved_campaign},
    {.name = "automations.save", .dispatcher = &kFlow, .check = &flow::check_saved_automation},

    // Under the lock, with other figures than the pages'.
    {.name = "auth.me",
     .dispatcher = &kCore,
     .figures = Figures::none,
     .caller = Caller::anyone,
     .answer = Answer::small},
    {.name = "auth.accounts", .dispatcher = &kCore, .figures = Figures::none, .caller = Caller::anyone},
    {.name = "auth.*", .dispatcher = &kCore, .figures = Figures::none},
    {.name = "settings.*", .dispatcher = &kCore, .figures = Figures::none},
    {.name = "users.list", .dispatcher = &kCore, .figures = Figures::none},
    {.name = "catalog.get", .dispatcher = &kCore, .figures = Figures::none},
    {.name = "reports.*", .dispatcher = &kCalls, .figures = Figures::reports},
    {.name = "ai.*", .dispatcher = &kAssistant, .figures = Figures::reports},
    // The sample's reset is core's (it rebuilds the whole workspace); its pulse is flow's.
    {.name = "demo.reset", .dispatcher = &kCore},

    // Under the lock, each on its domain's dispatcher.
    {.name = "users.*", .dispatcher = &kCore},
    {.name = "leads.*", .dispatcher = &kCore},
    {.name = "catalog.*", .dispatcher = &kCore},
    {.name = "activities.*", .dispatcher = &kCore},
    {.name = "tasks.*", .dispatcher = &kCore},
    {.name = "scripts.*", .dispatcher = &kCore},
    {.name = "templates.*", .dispatcher = &kCore},
    {.name = "events.*", .dispatcher = &kCore},
    // The fifty latest notices, each text cut, or a mark of them read.
    {.name = "notices.*", .dispatcher = &kCore, .answer = Answer::small},
    {.name = "messages.*", .dispatcher = &kFlow},
    {.name = "automations.*", .dispatcher = &kFlow},
    {.name = "campaigns.*", .dispatcher = &kFlow},
    {.name = "demo.*", .dispatcher = &kFlow},
    {.name = "calls.*", .dispatcher = &kCalls},
};

constexpr OpRoad kDefaultRoad{};

std::string_view domain_of(std::string_view op) { return op.substr(0, op.find('.')); }

// Whether a "domain.*" row names the domain of `op` (a name without a dot is
// a domain of its own).
bool row_names_domain_of(const OpRoad& row, std::string_view op) {
  const std::string_view domain = domain_of(op);
  return row.name.ends_with(".*") && row.name.size() == domain.size() + 2 && row.name.starts_with(domain);
}

const OpRoad& road_of(std::string_view op) {
  for (const OpRoad& row : kRoads)
    if (row.name == op) return row;
  for (const OpRoad& row : kRoads)
    if (row_names_domain_of(row, op)) return row;
  return kDefaultRoad;
}

// ---- Running a road -------------------------------------------------------

db::Result<db::OpContext> checked_session(db::Connection& conn, db::App& app, const OpRoad& row, const Token& token) {
  db::OpContext ctx = CRM_TRY(db::session_user(conn, &app, token));
  if (row.caller == Caller::signed_in) CRM_TRY(db::require_user(ctx));
  return ctx;
}

db::Result<Json> run_under_lock(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                const Token& token, LockedDispatcher dispatcher, db::ReplyUse use) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  db::OpContext ctx = CRM_TRY(checked_session(**conn, app, row, token));
  ctx.reply_use = use;
  const db::ActingUser acting(person_of(ctx));
  return dispatcher(ctx, op, args);
}

// The session is checked and the snapshot pinned under the lock; the report
// then reads its snapshot while others write.
db::Result<Json> run_on_snapshot(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                 const Token& token, LockedDispatcher dispatcher, db::ReplyUse use) {
  return db::read_on_pinned_snapshot(
      app, row.readers,
      [&](db::Connection& conn) -> db::Result<db::OpContext> {
        db::OpContext ctx = CRM_TRY(checked_session(conn, app, row, token));
        ctx.reply_use = use;
        return ctx;
      },
      [&](db::OpContext& ctx) { return dispatcher(ctx, op, args); });
}

// The poll only reads, so it runs on a reader of its own inside its own read
// transaction: it sees every commit made before it began and never waits for
// a writer. A lead's record reads the same way. A workspace without a file to
// read beside (in memory) runs them under the lock instead.
db::Result<Json> run_without_lock(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                                  const Token& token, db::ReplyUse use) {
  const LockedDispatcher dispatcher = row.dispatcher->run;
  if (app.db.poisoned()) return db::poisoned_lock();
  auto taken = app.poll_readers->take();
  if (!taken.ok()) return run_under_lock(app, row, op, args, token, dispatcher, use);
  db::Snapshot snapshot(app.poll_readers.get(), std::move(taken).value(), {});
  CRM_TRY(snapshot.pin());
  db::OpContext ctx = CRM_TRY(checked_session(*snapshot.own, app, row, token));
  ctx.reply_use = use;
  ctx.beside = &snapshot.beside;
  return dispatcher(ctx, op, args);
}

db::Result<Json> run_in_slices(db::App& app, const OpRoad& row, const std::string& op, const Json& args,
                               const Token& token) {
  const db::OwnRoad* own = db::find_own_road(row.own, op);
  if (!own || !own->signed_in) return db::unknown_operation(op);
  std::optional<std::int64_t> person;
  {
    auto conn = app.db.lock();
    const db::TimedHold timed;
    if (conn.poisoned()) return db::poisoned_lock();
    const db::OpContext ctx = CRM_TRY(checked_session(**conn, app, row, token));
    person = person_of(ctx);
  }
  const db::ActingUser acting(person);
  return own->signed_in(app, person, args);
}

// The arguments' shape and size, checked before anything takes the lock, so
// that a request of megabytes is refused without making any window wait.
db::Result<void> check_arguments(const OpRoad& row, const Json& args) {
  if (row.check) CRM_TRY(row.check(args));
  if (row.sheet.empty()) return db::check_argument_bounds(args);
  const std::string_view sheets[] = {row.sheet};
  return db::check_argument_bounds(args, sheets);
}

// The tables of bounds the dispatchers of the table of roads hand in, each once.
std::vector<std::span<const db::RoomBound>> room_bound_tables() {
  std::vector<const Dispatcher*> seen;
  std::vector<std::span<const db::RoomBound>> tables;
  for (const OpRoad& row : kRoads) {
    if (std::ranges::find(seen, row.dispatcher) != seen.end()) continue;
    seen.push_back(row.dispatcher);
    if (!row.dispatcher->rooms.empty()) tables.push_back(row.dispatcher->rooms);
  }
  return tables;
}

// The session is read here only when a kind the request adds to is full: a
// request with room is looked up once, under the lock, like any other write.
db::Result<void> check_room_as_caller(db::App& app, db::Connection& reader, const std::string& op, const Json& args,
                                      const Token& token, std::span<const db::RoomBound> bounds) {
  if (!CRM_TRY(db::room_is_full(reader, bounds, op, args))) return {};
  const db::OpContext ctx = CRM_TRY(db::session_user(reader, &app, token));
  if (!ctx.user) return {};  // refused as nobody's, where the session is checked
  return db::check_room(ctx, bounds, op, args);
}

// What a request adds to is counted on a reader of its own, before the lock,
// so that a request past a kind's bound is refused without making any window
// wait. The domain counts again under the lock, where two requests at once
// cannot both pass; a workspace without a file to read beside (in memory)
// leaves the count to it.
db::Result<void> check_room_beside(db::App& app, const std::string& op, const Json& args, const Token& token) {
  static const std::vector<std::span<const db::RoomBound>> tables = room_bound_tables();
  for (std::span<const db::RoomBound> bounds : tables) {
    if (!db::has_room_bound(bounds, op)) continue;
    auto taken = app.readers->take();
    if (!taken.ok()) return {};
    std::unique_ptr<db::Connection> reader = std::move(taken).value();
    auto checked = check_room_as_caller(app, *reader, op, args, token, bounds);
    app.readers->give_back(std::move(reader));
    return checked;
  }
  return {};
}

// ---- Waiting for the kept figures -------------------------------------------

// The caller's refusal, under a short hold: a caller who may not run the
// operation is told so before it waits for anything.
std::optional<db::AppError> session_refusal(db::App& app, const OpRoad& row, const Token& token) {
  auto conn = app.db.lock();
  const db::TimedHold timed;
  if (conn.poisoned()) return db::poisoned_lock();
  auto ctx = checked_session(**conn, app, row, token);
  if (!ctx.ok()) return std::move(ctx).error();
  return std::nullopt;
}

// While the figures are built, a caller who is not signed in is refused at
// once: made to wait for them first, many such calls held a worker each for
// the whole wait while a window's own calls queued behind them.
std::optional<db::AppError> wait_for_figures(db::App& app, const OpRoad& row, const Token& token) {
  if (row.figures == Figures::none) return std::nullopt;
  const auto readers = row.figures == Figures::reports ? db::FigureReaders::reports : db::FigureReaders::pages;
  if (app.figures.ready(readers)) return std::nullopt;
  if (auto refusal = session_refusal(app, row, token)) return refusal;
  if (app.figures.wait_ready(readers, db::kFiguresWait)) return std::nullopt;
  return db::figures_not_ready();
}

// Whether the row hands its operation to its dispatcher: every road that
// checks the session for it does, and a road before the lock that names one.
bool runs_on_dispatcher(const OpRoad& row) {
  if (row.road == Road::slices) return false;
  return row.road != Road::before_lock || row.dispatcher != &kNoDispatcher;
}

// Whether `entry` is one the row's road runs: an entry after the session
// check on the slices road, one that checks the session itself before the lock.
bool road_runs_entry(Road road, const db::OwnRoad& entry) {
  if (road == Road::slices) return entry.signed_in != nullptr;
  return road == Road::before_lock && entry.before_lock != nullptr;
}

// Whether the row runs `op` through an entry of its domain's table of its own
// roads that its road runs.
bool runs_own_entry(const OpRoad& row, std::string_view op) {
  const db::OwnRoad* own = db::find_own_road(row.own, op);
  return own && road_runs_entry(row.road, *own);
}

bool same_table(std::span<const db::OwnRoad> a, std::span<const db::OwnRoad> b) {
  return a.data() == b.data() && a.size() == b.size();
}

// Which entries of the domains' tables of their own roads to name.
enum class OwnEntries { after_session_check, every };

// Every domain's table of the operations it runs on roads of their own.
constexpr std::span<const db::OwnRoad> kOwnRoadTables[] = {core::kOwnRoads, flow::kOwnRoads};

// The operations of the entries of the domains' tables of their own roads.
std::vector<std::string> own_road_operations(OwnEntries which) {
  std::vector<std::string> names;
  for (std::span<const db::OwnRoad> table : kOwnRoadTables)
    for (const db::OwnRoad& entry : table)
      if (which == OwnEntries::every || entry.signed_in) names.emplace_back(entry.name);
  return names;
}

// Appends each name of `list` that `names` lacks.
template <class List>
void add_missing(std::vector<std::string>& names, const List& list) {
  for (std::string_view name : list)
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
}

}  // namespace

bool answers_small(std::string_view op) { return road_of(op).answer == Answer::small; }

std::vector<std::string> known_operations() {
  std::vector<std::string> names;
  for (auto list : {core::core_op_names(), insight::calls_op_names(), flow::flow_op_names()})
    names.insert(names.end(), list.begin(), list.end());
  for (std::string_view name : crm_sync::centre_op_names())
    if (name.starts_with("workspace.")) names.emplace_back(name);
  add_missing(names, own_road_operations(OwnEntries::after_session_check));
  return names;
}

std::vector<std::string> every_operation() {
  std::vector<std::string> names = known_operations();
  add_missing(names, own_road_operations(OwnEntries::every));
  for (auto list : {lumoai::assistant_op_names(), lumoai::assistant_report_op_names(), centre::centre_link_op_names(),
                    crm_sync::centre_op_names()})
    add_missing(names, list);
  return names;
}

std::vector<std::string> rows_naming_none_of(const std::vector<std::string>& operations) {
  std::vector<std::string> rows;
  for (const OpRoad& row : kRoads) {
    const auto named = [&row](std::string_view op) { return row.name == op || row_names_domain_of(row, op); };
    if (std::ranges::none_of(operations, named)) rows.emplace_back(row.name);
  }
  return rows;
}

std::vector<std::string> operations_their_dispatcher_lacks(const std::vector<std::string>& operations) {
  std::vector<std::string> lacking;
  for (const std::string& op : operations) {
    const OpRoad& row = road_of(op);
    if (!row.own.empty() && !runs_own_entry(row, op)) {
      lacking.push_back(op);
      continue;
    }
    if (!runs_on_dispatcher(row)) continue;
    const std::vector<std::string_view> known = row.dispatcher->names();
    if (std::ranges::find(known, op) == known.end()) lacking.push_back(op);
  }
  return lacking;
}

std::vector<std::string> own_roads_their_row_skips(std::span<const db::OwnRoad> table) {
  std::vector<std::string> skipped;
  for (const db::OwnRoad& entry : table) {
    const OpRoad& row = road_of(entry.name);
    if (!same_table(row.own, table) || !road_runs_entry(row.road, entry)) skipped.emplace_back(entry.name);
  }
  return skipped;
}

std::vector<db::RoomBound> room_bounds() {
  std::vector<db::RoomBound> bounds;
  for (std::span<const db::RoomBound> table : room_bound_tables())
    bounds.insert(bounds.end(), table.begin(), table.end());
  return bounds;
}

LockedDispatcher locked_dispatcher(std::string_view op) { return road_of(op).dispatcher->run; }

namespace {

// An allocation that fails in the operation fails this request alone: the
// hold it had of the database lock rolled its transaction back as it let go
// and left the lock sound (db::DatabaseHold), and the caller is told to try
// again.
template <class Work>
db::Result<Json> alone_when_memory_fails(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return db::out_of_memory();
  }
}

}  // namespace

db::Result<Json> run_locked(db::App& app, const std::string& op, const Json& args, const Token& token,
                            LockedDispatcher dispatcher, db::ReplyUse use) {
  return alone_when_memory_fails([&] { return run_under_lock(app, road_of(op), op, args, token, dispatcher, use); });
}

namespace {

db::Result<Json> run_on_road(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                             const Token& token, db::ReplyUse use) {
  const OpRoad& row = road_of(op);
  CRM_TRY(check_arguments(row, args));
  CRM_TRY(check_room_beside(*app, op, args, token));
  if (auto refusal = wait_for_figures(*app, row, token)) return std::move(*refusal);
  const LockedDispatcher dispatcher = row.dispatcher->run;
  switch (row.road) {
    case Road::before_lock:
      if (!row.before_lock) return run_own_before_lock(*app, row, op, args, token);
      return row.before_lock(app, op, args, token, use);
    case Road::snapshot:
      return run_on_snapshot(*app, row, op, args, token, dispatcher, use);
    case Road::slices:
      return run_in_slices(*app, row, op, args, token);
    case Road::no_lock:
      return run_without_lock(*app, row, op, args, token, use);
    case Road::locked:
      break;
  }
  return run_under_lock(*app, row, op, args, token, dispatcher, use);
}

}  // namespace

// The automations that the operation's lead events leave past the first run
// once its holds are over, each in a hold of its own: ten automations of fifty
// steps each on one new lead no longer keep every window waiting behind all of
// them. Only an operation that succeeded leaves its runs to be carried out.
// Once the operation has answered its changes are kept: a failed allocation
// in a later run ends the runs left, each rolled back in its own hold.
db::Result<Json> dispatch_op(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                             const Token& token, db::ReplyUse use) {
  const db::HoldingOperation holding(op);
  flow::LaterAutomations later;
  auto reply = alone_when_memory_fails([&] { return run_on_road(app, op, args, token, use); });
  if (!reply.ok()) return reply;
  try {
    later.run(*app);
  } catch (const std::bad_alloc&) {
    std::cerr << "[crm] automations: not enough memory for the runs left by " << op << std::endl;
  }
  return reply;
}

}  // namespace lib
