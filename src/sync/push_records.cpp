// The desk's own records at the centre's desk service: calls, call scripts,
// message templates, automations, their runs and campaigns, each a JSON
// document under a kind and a key that every desk of the centre reads back.
#include <algorithm>
#include <array>
#include <limits>

#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

using db::member_or_null;

// Table names reach SQL only from this list, never from a row's or the outbox's text.
struct KnownTable {
  std::string_view name;
  std::string_view select_row;
  std::string_view select_external_id;
  // The key binds first and the row id second, the order in which store_record_key passes them.
  std::string_view store_key;
};

// The bare name is turned into text and joined into each statement at compile time, so `leads`
// gives "SELECT external_id FROM leads WHERE id = ?1". Only ids and keys are bound at run time.
#define CRM_KNOWN_TABLE(name)                                                                          \
  KnownTable {                                                                                         \
#name, "SELECT * FROM " #name " WHERE id = ?1", "SELECT external_id FROM " #name " WHERE id = ?1", \
        "UPDATE " #name " SET external_id = ?1 WHERE id = ?2"                                          \
  }

// `leads` and `users` are listed for their keys alone: desk_table_for never returns them, so they
// do not travel as desk records.
constexpr std::array kKnownTables = {
    CRM_KNOWN_TABLE(leads),           CRM_KNOWN_TABLE(users),     CRM_KNOWN_TABLE(calls),
    CRM_KNOWN_TABLE(scripts),         CRM_KNOWN_TABLE(templates), CRM_KNOWN_TABLE(automations),
    CRM_KNOWN_TABLE(automation_runs), CRM_KNOWN_TABLE(campaigns),
};
#undef CRM_KNOWN_TABLE

// The pointer leads into the constant array and stays valid for the whole run. An unknown name is
// an error before any SQL is run.
db::Result<const KnownTable*> known_table(std::string_view name) {
  for (const KnownTable& table : kKnownTables)
    if (table.name == name) return &table;
  return db::app_error(db::ErrorCode::error, "The sync does not keep keys for that table.");
}

std::optional<std::int64_t> id_member(const Json& row, std::string_view name) {
  return db::whole_number(member_or_null(row, name));
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// A name the row lacks is still written, as null, so a kind's documents have the same members on
// every desk.
Json copy_members(const Json& row, std::initializer_list<std::string_view> names) {
  Json data = Json::object();
  for (std::string_view name : names) data[std::string(name)] = member_or_null(row, name);
  return data;
}

db::Result<std::optional<Json>> call_data(db::Connection& conn, const Json& row) {
  // A call that has not ended gives no data, and push_desk_record then leaves its outbox row in
  // place. A call whose lead has no centre id waits the same way.
  if (member_or_null(row, "ended_at").is_null()) return std::optional<Json>();
  const auto lead = CRM_TRY(lead_centre_id(conn, id_member(row, "lead_id")));
  if (!lead) return std::optional<Json>();
  Json data = copy_members(
      row, {"direction", "started_at", "ended_at", "duration_sec", "outcome", "steps_total", "notes", "ai"});
  data["lead"] = *lead;
  data["steps_done"] = member_or_null(row, "steps_done");
  data["transcript"] = member_or_null(row, "transcript");
  data["script"] = nullptr;
  data["script_name"] = nullptr;
  if (const auto script = id_member(row, "script_id")) {
    // The key may be null while the name is known: a script that has no key yet does not hold the
    // call back, and the name still goes along.
    data["script"] = text_or_null(CRM_TRY(external_id_of(conn, "scripts", *script)));
    data["script_name"] =
        text_or_null(CRM_TRY(db::query_text(conn, "SELECT name FROM scripts WHERE id = ?1", {*script})));
  }
  data["user"] = text_or_null(CRM_TRY(principal_key(conn, id_member(row, "user_id"))));
  return std::optional<Json>(std::move(data));
}

// Template ids are this desk's own; other desks know a template by its key.
db::Result<Json> actions_with_template_keys(db::Connection& conn, const Json& actions) {
  // Anything but a list, null included, goes out as an empty list, so readers can loop over it
  // without a check.
  if (!actions.is_array()) return Json::array();
  Json out = actions;
  for (Json& action : out) {
    const auto template_id = db::whole_number(member_or_null(action, "template_id"));
    if (!template_id) continue;
    const auto key = CRM_TRY(external_id_of(conn, "templates", *template_id));
    // The local number has to go: on another desk the same number may belong to a different
    // template. An action with `template_id` 7 leaves with `template_key` and that template's key
    // instead, or null if it has none.
    action.erase("template_id");
    action["template_key"] = text_or_null(key);
  }
  return out;
}

db::Result<std::optional<Json>> automation_data(db::Connection& conn, const Json& row) {
  Json data =
      copy_members(row, {"name", "description", "enabled", "trigger", "runs_count", "last_run_at", "created_at"});
  data["actions"] = CRM_TRY(actions_with_template_keys(conn, member_or_null(row, "actions")));
  return std::optional<Json>(std::move(data));
}

db::Result<std::optional<Json>> automation_run_data(db::Connection& conn, const Json& row) {
  const auto lead = CRM_TRY(lead_centre_id(conn, id_member(row, "lead_id")));
  if (!lead) return std::optional<Json>();
  // A run without an automation id asks for row 0, which normally does not exist, and so ends as a
  // run that waits.
  const auto automation = CRM_TRY(external_id_of(conn, "automations", id_member(row, "automation_id").value_or(0)));
  // A run means nothing without its automation and its lead, so it waits until both have keys. A
  // campaign differs: it goes at once, with null for a template or creator without a key.
  if (!automation) return std::optional<Json>();
  Json data = copy_members(row, {"status", "steps", "started_at"});
  data["automation"] = *automation;
  data["lead"] = *lead;
  return std::optional<Json>(std::move(data));
}

db::Result<std::optional<Json>> campaign_data(db::Connection& conn, const Json& row) {
  Json data = copy_members(row, {"name", "channel", "subject", "body", "segment", "status", "scheduled_at", "sent_at",
                                 "created_at", "stats"});
  data["template"] = nullptr;
  if (const auto template_id = id_member(row, "template_id"))
    data["template"] = text_or_null(CRM_TRY(external_id_of(conn, "templates", *template_id)));
  data["created_by"] = text_or_null(CRM_TRY(principal_key(conn, id_member(row, "created_by"))));
  return std::optional<Json>(std::move(data));
}

OutboxEntry entry_of(const OutboxRow& row) { return {row.tbl, row.row_id, row.at}; }

// A deletion carries the key the row had; a row that never reached the centre
// has nothing to delete there.
db::Result<void> push_deletion(db::Connection& conn, const OutboxRow& row, std::string_view kind, DeskBatch& batch) {
  if (!row.ext) {
    // No request will follow that could settle this row, so it leaves the outbox here.
    CRM_TRY(drop_outbox_row(conn, row));
    return {};
  }
  // The key comes from the outbox row because the record's own row may already be gone.
  batch.push_back(DeskRecord{std::string(kind), *row.ext, Json::object(), true, {entry_of(row)}, row.author});
  return {};
}

// The row's key, made and kept on its first record. The write goes through a
// pull transaction so that it is not itself a change to send.
db::Result<std::string> record_key(db::Connection& conn, std::string_view table, const Json& row, std::int64_t id) {
  const Json& stored = member_or_null(row, "external_id");
  // An empty text counts as no key, as it does in external_id_of.
  if (stored.is_string() && !stored.get_ref<const std::string&>().empty()) return stored.get<std::string>();
  const std::string key = CRM_TRY(new_record_key());
  // The key is stored before anything is sent. If the request fails, the next run finds the same
  // key and the centre gets the same record again, not a second one.
  CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(store_record_key(conn, table, key, id));
    return {};
  }));
  return key;
}

}  // namespace

db::Result<void> push_desk_record(db::Connection& conn, const OutboxRow& row, DeskBatch& batch) {
  const DeskTable desk = desk_table_for(row.tbl);
  if (row.deleted) return push_deletion(conn, row, desk.kind, batch);
  const auto found = CRM_TRY(read_desk_row(conn, desk.table, row.row_id));
  // A row that has vanished without being marked deleted is handled as a deletion too.
  if (!found) return push_deletion(conn, row, desk.kind, batch);
  // The key is made before the data is asked for, so a record that has to wait can already be
  // named by others.
  const std::string key = CRM_TRY(record_key(conn, desk.table, *found, row.row_id));
  auto data = CRM_TRY(desk_record_data(conn, desk.kind, *found));
  if (!data) return {};  // waits for what it points to; asked again next run
  batch.push_back(DeskRecord{std::string(desk.kind), key, std::move(*data), false, {entry_of(row)}, row.author});
  return {};
}

// Takes one optional sign and then digits to the very end: "+5" gives 5, while "", "-", " 5" and
// "12a" give none.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  bool negative = false;
  std::size_t at = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds the one extra value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks before multiplying, since signed overflow is undefined. Division rounds towards zero,
    // so the limit is exact: with -922337203685477580 so far, a digit 8 passes and gives the
    // minimum, while a 9 is turned down.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus is out of
  // range.
  if (value == kMin) return std::nullopt;
  return -value;
}

db::Result<std::string> new_record_key() {
  std::string key = CRM_TRY(centre::random_uuid());
  // Without its four dashes, a UUID's usual 36 characters become 32.
  std::erase(key, '-');
  return key;
}

db::Result<std::optional<std::string>> external_id_of(db::Connection& conn, std::string_view table, std::int64_t id) {
  const KnownTable* known = CRM_TRY(known_table(table));
  auto text = CRM_TRY(db::query_text(conn, known->select_external_id, {id}));
  // Callers get one answer for "no key", whether it is missing or empty. A table outside the list
  // is an error instead.
  if (text && text->empty()) return std::optional<std::string>();
  return text;
}

// A plain update, so callers wrap it in in_pull_transaction; otherwise storing the key would
// itself count as a change to send.
db::Result<std::int64_t> store_record_key(db::Connection& conn, std::string_view table, std::string_view key,
                                          std::int64_t row_id) {
  const KnownTable* known = CRM_TRY(known_table(table));
  return db::execute_sql(conn, known->store_key, {std::string(key), row_id});
}

db::Result<std::optional<std::int64_t>> lead_centre_id(db::Connection& conn, std::optional<std::int64_t> lead_id) {
  if (!lead_id) return std::optional<std::int64_t>();
  const auto text = CRM_TRY(external_id_of(conn, "leads", *lead_id));
  if (!text) return std::optional<std::int64_t>();
  // A lead's key must be a number from end to end: "4812" gives 4812, and a text such as "touch:9"
  // gives none, as if the lead had no key.
  return parse_whole(*text);
}

db::Result<std::optional<Json>> principal_ref(db::Connection& conn, std::optional<std::int64_t> user_id) {
  if (!user_id) return std::optional<Json>();
  const auto text = CRM_TRY(external_id_of(conn, "users", *user_id));
  if (!text) return std::optional<Json>();
  // The text splits at the first colon: "agent:17" becomes kind "agent" and id 17. With "a:b:3"
  // the rest, "b:3", is no number, so there is no reference.
  const std::size_t colon = text->find(':');
  if (colon == std::string::npos) return std::optional<Json>();
  const auto id = parse_whole(std::string_view(*text).substr(colon + 1));
  if (!id) return std::optional<Json>();
  return std::optional<Json>(Json{{"id", *id}, {"kind", text->substr(0, colon)}});
}

// Rebuilt from the parsed parts rather than passed through, so "agent:+07" and "agent:7" both come
// out as "agent:7".
db::Result<std::optional<std::string>> principal_key(db::Connection& conn, std::optional<std::int64_t> user_id) {
  const auto ref = CRM_TRY(principal_ref(conn, user_id));
  if (!ref) return std::optional<std::string>();
  return std::optional<std::string>((*ref)["kind"].get<std::string>() + ":" +
                                    std::to_string((*ref)["id"].get<std::int64_t>()));
}

DeskTable desk_table_for(std::string_view tbl) {
  if (tbl == "calls") return {"call", "calls"};
  if (tbl == "scripts") return {"script", "scripts"};
  if (tbl == "templates") return {"template", "templates"};
  if (tbl == "automations") return {"automation", "automations"};
  if (tbl == "automation_runs") return {"automation_run", "automation_runs"};
  // Any name not matched above lands here, so callers may pass only the tables of desk records.
  // The names returned are literals, never the outbox's own text.
  return {"campaign", "campaigns"};
}

db::Result<std::optional<Json>> read_desk_row(db::Connection& conn, std::string_view table, std::int64_t id) {
  const KnownTable* known = CRM_TRY(known_table(table));
  return db::query_opt(conn, known->select_row, {id});
}

// Only calls and automation runs can come back empty, meaning "not yet"; the other kinds give a
// record whenever their lookups succeed.
db::Result<std::optional<Json>> desk_record_data(db::Connection& conn, std::string_view kind, const Json& row) {
  if (kind == "call") return call_data(conn, row);
  if (kind == "script")
    return std::optional<Json>(copy_members(
        row, {"name", "purpose", "description", "language", "active", "steps", "objections", "updated_at"}));
  if (kind == "template")
    return std::optional<Json>(
        copy_members(row, {"name", "channel", "category", "subject", "body", "language", "usage_count", "updated_at"}));
  if (kind == "automation") return automation_data(conn, row);
  if (kind == "automation_run") return automation_run_data(conn, row);
  return campaign_data(conn, row);
}

}  // namespace crm_sync
