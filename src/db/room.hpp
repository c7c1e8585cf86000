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
#include <optional>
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

// Which values of a record's switch switch a row on (Adds::when_switched_on).
enum class SwitchedOnBy {
  true_or_one,  // true or 1 on, false or 0 off; anything else leaves it as it is
  true_only,    // true on, any other value off; only a switch left out leaves it
};

// Who may add one of a kind: a caller who may not is told that, never the
// kind's bound, so a full kind says nothing to them.
enum class Who {
  anyone,      // every signed-in user
  leadership,  // the centre's leadership only
};

// How a kind whose switched-off rows are not counted reads a record's switch
// (Adds::when_switched_on).
struct SwitchRule {
  // 1 when the kept row ?1 (the record's id) is switched off now, else 0.
  std::string_view off_sql;
  // The record's member that switches a row on, and which of its values do.
  std::string_view member = "active";
  SwitchedOnBy on_by = SwitchedOnBy::true_or_one;
  // 1 when a new row is saved switched off whatever the record asks; empty:
  // as it asks.
  std::string_view new_off_sql;
};

// How a kind counted in groups (the automations of one trigger) finds the
// group of a record. count_sql's ?1 is then the value there (NULL when the
// record names none: a kept row stays in its own group), ?2 the record's id
// (NULL for a new one). A kept row switched on joins the group it is moved
// to, so only a kind with a switch rule is counted in groups.
struct GroupRule {
  // The member of the record, a path such as "trigger.type", naming the group.
  std::string_view member;
  // 1 when the kept row ?1 is counted now in another group than the one ?2
  // names (NULL: its own), else 0.
  std::string_view moved_sql;
};

// The bound of one kind, for one operation that adds to it. What every bound
// has comes first; a rule only some kinds follow is a part of its own, there
// whole or not at all (is_whole).
struct RoomBound {
  std::string_view op;      // the operation that adds one
  std::string_view record;  // the member of the arguments holding what is added; empty: the arguments
  std::string_view parent;  // the member of the record naming the lead (or call) it is added to; empty: none
  // How many are kept now; ?1 is the parent's id (NULL when it names none),
  // or, for a bound with a group rule, the group the record names and ?2 its id.
  std::string_view count_sql;
  std::size_t most;
  std::string_view refusal;  // the sentence after "invalid: ", "{n}" standing for `most`
  Adds adds = Adds::unless_it_names_id;
  Who who = Who::anyone;
  // For a count_sql that costs more than counting rows (one that looks at
  // each row's file on disk): a count never below count_sql's, with the same
  // parameters. While it stays under `most` there is room, and count_sql is
  // not asked. Empty: count_sql always decides.
  std::string_view at_most_sql;
  std::optional<SwitchRule> switch_rule;  // exactly when `adds` is Adds::when_switched_on
  std::optional<GroupRule> group_rule;
};

constexpr bool is_whole(const SwitchRule& rule) { return !rule.off_sql.empty() && !rule.member.empty(); }

constexpr bool is_whole(const GroupRule& rule) { return !rule.member.empty() && !rule.moved_sql.empty(); }

// Whether `bound` carries every rule its way of adding reads, each whole, and
// no rule it never reads: a switch rule exactly when it adds what is switched
// on, a group rule only beside a switch rule and instead of a parent, a
// parent when it counts the rows without one. Each domain asserts it of its
// table as it is compiled.
constexpr bool is_whole(const RoomBound& bound) {
  const bool switched = bound.adds == Adds::when_switched_on;
  if (switched != bound.switch_rule.has_value()) return false;
  if (switched && !is_whole(*bound.switch_rule)) return false;
  if (bound.adds == Adds::without_parent && bound.parent.empty()) return false;
  return !bound.group_rule || (switched && bound.parent.empty() && is_whole(*bound.group_rule));
}

constexpr bool are_whole(std::span<const RoomBound> bounds) {
  for (const RoomBound& bound : bounds)
    if (!is_whole(bound)) return false;
  return true;
}

// Every bound handed to the calls below is whole (is_whole).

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
