// Counting what a request adds to, against the kind's bound.
#include <nlohmann/json.hpp>

#include "db/room.hpp"
#include "db/rows.hpp"

namespace db {
namespace {

const Json& record_of(const RoomBound& bound, const Json& args) {
  return bound.record.empty() ? args : member_or_null(args, bound.record);
}

// What a record's `active` asks for: true or 1 switches it on, false or 0 off;
// anything else, or no `active`, leaves it as it is.
enum class Switch { on, off, unchanged };

Switch switch_of(const Json& record) {
  const Json& active = member_or_null(record, "active");
  if (active.is_boolean()) return active.get<bool>() ? Switch::on : Switch::off;
  const auto number = whole_number(active);
  if (!number || (*number != 0 && *number != 1)) return Switch::unchanged;
  return *number == 1 ? Switch::on : Switch::off;
}

// A row switched off does not count, so a kept one switched back on joins
// the count as surely as a new one.
Result<bool> switches_on(Connection& conn, const RoomBound& bound, const Json& record, std::int64_t id) {
  if (switch_of(record) != Switch::on) return false;
  return CRM_TRY(query_i64(conn, bound.off_sql, {id})) != 0;
}

Result<bool> adds_one(Connection& conn, const RoomBound& bound, const Json& record) {
  if (bound.adds == Adds::always) return true;
  if (bound.adds == Adds::without_parent) return !whole_number(member_or_null(record, bound.parent));
  const auto id = whole_number(member_or_null(record, "id"));
  const bool names_kept = id && *id > 0;
  if (bound.adds == Adds::unless_it_names_id) return !names_kept;
  if (!names_kept) return switch_of(record) != Switch::off;
  return switches_on(conn, bound, record, *id);
}

// How many the kind keeps now: of the lead the record names, for a bound of
// one lead's.
Result<std::int64_t> kept(Connection& conn, const RoomBound& bound, const Json& record) {
  if (bound.parent.empty()) return query_i64(conn, bound.count_sql);
  const auto id = whole_number(member_or_null(record, bound.parent));
  return query_i64(conn, bound.count_sql, {id ? SqlValue(*id) : SqlValue(nullptr)});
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
  return CRM_TRY(kept(conn, bound, record_of(bound, args))) >= static_cast<std::int64_t>(bound.most);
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
