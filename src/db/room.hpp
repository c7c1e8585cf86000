// How many of one kind the workspace keeps, or one lead holds: the bounds of
// what requests add up to, beside the bounds of each request's arguments.
//
// Every list of a kind is answered whole (the campaigns, the templates, the
// catalog every window reads), so a kind without a bound let one account make
// answers of tens of megabytes that held the lock for as long as they took to
// read. Each bound is far past what a real centre keeps. A domain keeps its
// bounds in one table, handed to the router with its dispatcher; the router
// checks a bound on a reader of its own before the lock, so that a refusal
// waits for nobody; the domain checks it again under the lock, in the transaction that
// adds the row, so that two requests at once never pass it together.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/result.hpp"
#include "db/session.hpp"

namespace db {

// Which requests of a bound's operation add a row.
enum class Adds {
  always,              // every one (a note, a message)
  unless_it_names_id,  // those whose record names no id above 0: the others change a row
  // Of a kind whose switched-off rows are not counted: a new one not saved
  // switched off, and a kept one its `active` (true or 1) switches back on.
  when_switched_on,
  // Those whose record names no parent by a whole number (a follow-up
  // without a lead): a bound of the rows without one, which the others leave
  // as they are, so that theirs is never counted.
  without_parent,
};

// Who may add one of a kind: a caller who may not is told that, never the
// kind's bound, so a full kind says nothing to them.
enum class Who {
  anyone,      // every signed-in user
  leadership,  // the centre's leadership only
};

// The bound of one kind, for one operation that adds to it.
struct RoomBound {
  std::string_view op;         // the operation that adds one
  std::string_view record;     // the member of the arguments holding what is added; empty: the arguments
  std::string_view parent;     // the member of the record naming the lead (or call) it is added to; empty: none
  std::string_view count_sql;  // how many are kept now; ?1 is the parent's id (NULL when it names none)
  std::size_t most;
  std::string_view refusal;  // the sentence after "invalid: ", "{n}" standing for `most`
  Adds adds = Adds::unless_it_names_id;
  // For Adds::when_switched_on: 1 when the kept row ?1 (the record's id) is
  // switched off now, else 0.
  std::string_view off_sql;
  Who who = Who::anyone;
};

// Whether `bounds` holds a bound of `op`.
bool has_room_bound(std::span<const RoomBound> bounds, std::string_view op);

// Whether a bound of `op` in `bounds` that `args` add to holds `most`
// already. Checks no role and reads only, on `conn`.
// Errors: the statement's error text.
Result<bool> room_is_full(Connection& conn, std::span<const RoomBound> bounds, std::string_view op, const Json& args);

// Checks every bound of `op` in `bounds` that `args` add to: a caller the
// bound's `who` leaves out is refused with require_admin's "forbidden: "
// sentence first; a kind that holds `most` already is refused with "invalid: "
// and the bound's sentence, before anything is written. Reads only; runs on
// the context's connection (a reader beside the lock, or the writer under it).
// Errors: those refusals, or the statement's error text.
Result<void> check_room(const OpContext& ctx, std::span<const RoomBound> bounds, std::string_view op, const Json& args);

}  // namespace db
