// Counting what a request adds to, against the kind's bound.
#include <nlohmann/json.hpp>

#include "db/room.hpp"
#include "db/rows.hpp"

namespace db {
namespace {

const Json& record_of(const RoomBound& bound, const Json& args) {
  return bound.record.empty() ? args : member_or_null(args, bound.record);
}

bool adds_one(const RoomBound& bound, const Json& record) {
  if (bound.adds == Adds::always) return true;
  const auto id = whole_number(member_or_null(record, "id"));
  return !id || *id <= 0;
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

Result<void> check_room(const OpContext& ctx, std::span<const RoomBound> bounds, std::string_view op,
                        const Json& args) {
  for (const RoomBound& bound : bounds) {
    if (bound.op != op) continue;
    const Json& record = record_of(bound, args);
    if (!adds_one(bound, record)) continue;
    if (bound.who == Who::leadership) CRM_TRY(require_admin(ctx));
    if (CRM_TRY(kept(ctx.conn, bound, record)) >= static_cast<std::int64_t>(bound.most)) return no_room(bound);
  }
  return {};
}

}  // namespace db
