// Counting what a request adds to, against the kind's bound.
#include <optional>

#include <nlohmann/json.hpp>

#include "db/room.hpp"
#include "db/rows.hpp"

namespace db {
namespace {

const Json& record_of(const RoomBound& bound, const Json& args) {
  return bound.record.empty() ? args : member_or_null(args, bound.record);
}

// What a record's switch asks for: on, off, or to leave the row as it is.
enum class Switch { on, off, unchanged };

Switch switch_of(const SwitchRule& rule, const Json& record) {
  if (!record.is_object() || !record.contains(rule.member)) return Switch::unchanged;
  const Json& value = record[rule.member];
  if (rule.on_by == SwitchedOnBy::true_only) return value == Json(true) ? Switch::on : Switch::off;
  if (value.is_boolean()) return value.get<bool>() ? Switch::on : Switch::off;
  const auto number = whole_number(value);
  if (!number || (*number != 0 && *number != 1)) return Switch::unchanged;
  return *number == 1 ? Switch::on : Switch::off;
}

// The value at `path` ("trigger.type") inside `record`; null when it has none.
const Json& member_at(const Json& record, std::string_view path) {
  const std::size_t dot = path.find('.');
  const Json& first = member_or_null(record, path.substr(0, dot));
  return dot == std::string_view::npos ? first : member_at(first, path.substr(dot + 1));
}

// The group the record names, as the count's statement compares it.
SqlValue group_of(const GroupRule& rule, const Json& record) {
  const Json& value = member_at(record, rule.member);
  if (value.is_null()) return SqlValue(nullptr);
  return SqlValue(value.is_string() ? value.get<std::string>() : value.dump());
}

// The id of the kept row the record names: a whole number above 0.
std::optional<std::int64_t> kept_id(const Json& record) {
  const auto id = whole_number(member_or_null(record, "id"));
  if (id && *id > 0) return id;
  return std::nullopt;
}

SqlValue id_of(const Json& record) {
  const auto id = kept_id(record);
  return id ? SqlValue(*id) : SqlValue(nullptr);
}

Result<bool> is_one(Connection& conn, std::string_view sql, Params params) {
  return CRM_TRY(query_i64(conn, sql, params)) != 0;
}

// A row switched off does not count, so a kept one switched back on joins
// the count as surely as a new one; of a kind counted in groups, so does one
// switched on that moves to another group.
Result<bool> kept_one_joins(Connection& conn, const RoomBound& bound, const Json& record, std::int64_t id) {
  const Switch asked = switch_of(*bound.switch_rule, record);
  if (asked == Switch::off) return false;
  if (asked == Switch::on && CRM_TRY(is_one(conn, bound.switch_rule->off_sql, {id}))) return true;
  if (!bound.group_rule) return false;
  return is_one(conn, bound.group_rule->moved_sql, {id, group_of(*bound.group_rule, record)});
}

Result<bool> new_one_is_on(Connection& conn, const SwitchRule& rule, const Json& record) {
  if (switch_of(rule, record) == Switch::off) return false;
  if (rule.new_off_sql.empty()) return true;
  return !CRM_TRY(is_one(conn, rule.new_off_sql, {}));
}

Result<bool> adds_one(Connection& conn, const RoomBound& bound, const Json& record) {
  if (bound.adds == Adds::always) return true;
  if (bound.adds == Adds::without_parent) return !whole_number(member_or_null(record, bound.parent));
  const auto id = kept_id(record);
  if (bound.adds == Adds::unless_it_names_id) return !id;
  if (!id) return new_one_is_on(conn, *bound.switch_rule, record);
  return kept_one_joins(conn, bound, record, *id);
}

// How many `count_sql` gives the kind keeps now: of the lead the record
// names, for a bound of one lead's; of the group it names, for a bound of a
// group.
Result<std::int64_t> kept(Connection& conn, const RoomBound& bound, std::string_view count_sql, const Json& record) {
  if (bound.group_rule) return query_i64(conn, count_sql, {group_of(*bound.group_rule, record), id_of(record)});
  if (bound.parent.empty()) return query_i64(conn, count_sql);
  const auto id = whole_number(member_or_null(record, bound.parent));
  return query_i64(conn, count_sql, {id ? SqlValue(*id) : SqlValue(nullptr)});
}

Result<bool> holds_most(Connection& conn, const RoomBound& bound, std::string_view count_sql, const Json& record) {
  return CRM_TRY(kept(conn, bound, count_sql, record)) >= static_cast<std::int64_t>(bound.most);
}

AppError no_room(const RoomBound& bound) {
  std::string sentence(bound.refusal);
  if (const auto at = sentence.find("{n}"); at != std::string::npos)
    sentence.replace(at, 3, std::to_string(bound.most));
  return invalid(std::move(sentence));
}

}  // namespace

bool has_room_bound(std::span<const RoomBound> bounds, std::string_view op) {
  for (const RoomBound& bound : bounds)
    if (bound.op == op) return true;
  return false;
}

// Whether `bound` is one of `op` that the request adds to.
Result<bool> adds_to(Connection& conn, const RoomBound& bound, std::string_view op, const Json& args) {
  if (bound.op != op) return false;
  return adds_one(conn, bound, record_of(bound, args));
}

Result<bool> is_full(Connection& conn, const RoomBound& bound, const Json& args) {
  const Json& record = record_of(bound, args);
  if (!bound.at_most_sql.empty() && !CRM_TRY(holds_most(conn, bound, bound.at_most_sql, record))) return false;
  return holds_most(conn, bound, bound.count_sql, record);
}

Result<bool> room_is_full(Connection& conn, std::span<const RoomBound> bounds, std::string_view op, const Json& args) {
  for (const RoomBound& bound : bounds)
    if (CRM_TRY(adds_to(conn, bound, op, args)) && CRM_TRY(is_full(conn, bound, args))) return true;
  return false;
}

Result<void> check_room(const OpContext& ctx, std::span<const RoomBound> bounds, std::string_view op,
                        const Json& args) {
  for (const RoomBound& bound : bounds) {
    if (!CRM_TRY(adds_to(ctx.conn, bound, op, args))) continue;
    if (bound.who == Who::leadership) CRM_TRY(require_admin(ctx));
    if (CRM_TRY(is_full(ctx.conn, bound, args))) return no_room(bound);
  }
  return {};
}

}  // namespace db
