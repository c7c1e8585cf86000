// The one road of every operation into the engine.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "db/room.hpp"
#include "db/session.hpp"

namespace lib {

// Runs `op` on its road: the router's table (router.cpp) says, for each
// operation that does not run wholly under the database lock after the session
// lookup, how it runs instead (before the lock, on a pinned snapshot, in slices
// or on a reader of its own), which kept figures it waits for and whether it
// needs a signed-in caller. Before any of that, the arguments' sizes are
// checked (db::check_argument_bounds, and a domain's own check where the
// table names one): a refusal ("invalid: `{member}` …") takes no lock.
// While an operation runs, its thread acts for the signed-in person
// (db::ActingUser), so that the changes it queues for the centre carry their
// author. Runs on the caller's thread and may block. A
// handler that throws leaves the database lock poisoned and the exception
// propagates to the caller. A caller that only writes the reply out
// (to_json_text) says so with `use`, and may then get members already written
// as text (db::written_json).
db::Result<db::Json> dispatch_op(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                 const std::optional<std::string>& token, db::ReplyUse use = db::ReplyUse::read);

// Whether every answer of `op` is small whatever its arguments and the
// workspace hold (the poll, the signed-in person, the notices): at most
// kMostSmallAnswerBytes, which the bridge lets be made while unread answers
// fill their budget. False for a name no row knows. Quick and lock-free, for
// the thread that reads requests.
bool answers_small(std::string_view op);
inline constexpr std::size_t kMostSmallAnswerBytes = 1024 * 1024;

// The operations that run within the engine alone, core first: every one some
// dispatcher under the lock knows, the workspace's own and those a slice at a
// time; none that asks the centre or its AI. For tests and tools.
std::vector<std::string> known_operations();
// Every operation some domain serves: known_operations() and those that ask
// the centre or its AI.
std::vector<std::string> every_operation();

// The rows of the router's table that name none of `operations` (a row of one
// operation by its name, a row of a domain by an operation of that domain):
// a misspelt row would otherwise leave its operation on the default road.
std::vector<std::string> rows_naming_none_of(const std::vector<std::string>& operations);
// The operations of `operations` that their row hands to a dispatcher that
// does not know them, or to a domain's table of its own roads (db::OwnRoad)
// that has no entry of them for the row's road.
std::vector<std::string> operations_their_dispatcher_lacks(const std::vector<std::string>& operations);
// The operations of `table`, a domain's table of the operations it runs on
// roads of their own (core::kOwnRoads, flow::kOwnRoads), that their row does
// not run through that table's entry: a row of another table or of none, or
// of a road that runs no such entry. Such an operation would run one way in
// the program and another in the tests that call its entry.
std::vector<std::string> own_roads_their_row_skips(std::span<const db::OwnRoad> table);

// Every bound of how many of a kind the workspace keeps that the domains hand
// in with their dispatchers: the router counts each before the lock. For tests.
std::vector<db::RoomBound> room_bounds();

// The dispatcher that runs `op` once its session is checked, as its row names
// it (one that refuses every name for an operation of no row); exposed for tests.
using LockedDispatcher = db::Result<db::Json> (*)(db::OpContext&, const std::string&, const db::Json&);
LockedDispatcher locked_dispatcher(std::string_view op);

// Runs a dispatcher under the database lock with the session looked up, as
// dispatch_op does for every operation that is not routed before the lock.
db::Result<db::Json> run_locked(db::App& app, const std::string& op, const db::Json& args,
                                const std::optional<std::string>& token, LockedDispatcher dispatcher,
                                db::ReplyUse use = db::ReplyUse::read);

}  // namespace lib
