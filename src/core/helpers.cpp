// Small helpers that the core's handlers share.
#include "core/core.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

// A table name cannot be bound as a parameter, so `{}` is filled in as text before the statement
// runs; the key itself is bound as ?1.
constexpr std::string_view kKeyTaken = "SELECT COUNT(*) FROM {} WHERE key = ?1";

// Capitals are left out because key_from_name lowers the name before it tests each character.
bool is_ascii_alnum(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

}  // namespace

std::optional<std::int64_t> user_id(const db::OpContext& ctx) {
  if (!ctx.user) return std::nullopt;
  return db::whole_number(ctx.user->value("id", Json()));
}

// A key that `value` lacks is left out instead of being set to null, so a caller can tell "not
// given" from "given as null". A `value` that is no object gives {}.
Json pick_fields(const Json& value, std::initializer_list<std::string_view> keys) {
  Json picked = Json::object();
  if (!value.is_object()) return picked;
  for (std::string_view key : keys) {
    const auto it = value.find(key);
    if (it != value.end()) picked[std::string(key)] = *it;
  }
  return picked;
}

// Each run of other characters becomes one underscore, and those at the ends are dropped: " Fee
// (2024) " is lowered and trimmed to "fee (2024)", builds "fee_2024_" and gives "fee_2024". A name
// without any ASCII letter or digit gives "item", so the key is never empty.
std::string key_from_name(std::string_view name) {
  const std::string lowered = db::lower_case(db::trim(name));
  std::string key;
  for (std::size_t at = 0; at < lowered.size();) {
    const db::CodePoint cp = db::next_code_point(lowered, at);
    at += cp.length;
    if (is_ascii_alnum(cp.value)) {
      key += static_cast<char>(cp.value);
    } else if (!key.empty() && key.back() != '_') {
      key += '_';
    }
  }
  const std::size_t first = key.find_first_not_of('_');
  if (first == std::string::npos) return "item";
  return key.substr(first, key.find_last_not_of('_') - first + 1);
}

// The ids as one JSON text, so that a statement can take any number of them in a single parameter:
// 3 and 7 give "[3,7]", none gives "[]".
std::string lead_id_array(const std::vector<std::int64_t>& ids) {
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  return list;
}

std::vector<std::int64_t> ids_of_rows(const Json& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const Json& row : rows) ids.push_back(db::json_to_i64(row["id"]));
  return ids;
}

// `order_by` is pasted into the statement as it stands, so it must be SQL written in the code,
// never a caller's input. The ids are bound, and an empty list is answered without a query.
db::Result<Json> load_leads(db::Connection& conn, const std::vector<std::int64_t>& ids, std::string_view order_by) {
  if (ids.empty()) return Json::array();
  return db::query_json(conn, std::string(LEADS_BY_ID_ARRAY) + " ORDER BY " + std::string(order_by),
                        {lead_id_array(ids)});
}

// Tries `base`, then `base` with _2, _3 and so on: with "fee" and "fee_2" stored it gives "fee_3".
// The key is only known to be free at the look-up, so the row must be inserted within the same
// hold of the lock.
db::Result<std::string> unique_key(db::Connection& conn, std::string_view table, std::string_view base) {
  std::string sql(kKeyTaken);
  sql.replace(sql.find("{}"), 2, table);
  for (std::int64_t n = 1;; ++n) {
    std::string candidate(base);
    if (n > 1) candidate += "_" + std::to_string(n);
    const std::int64_t taken = CRM_TRY(db::query_i64(conn, sql, {candidate}));
    if (taken <= 0) return candidate;
  }
}

db::Result<void> emit_lead_change(db::Connection& conn, std::string_view kind, std::optional<std::int64_t> lead_id) {
  CRM_TRY(db::emit_event(conn, kind, "", "", lead_id, std::nullopt, db::Notify::no, Json::object()));
  return {};
}

}  // namespace core
