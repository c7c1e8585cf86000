// The local accounts of the centre's people: found by their centre identity
// (the principal's kind, a colon and its id) so that every path that meets a
// person (sign-in, owner options, pulled records) lands on one users row.
#include <functional>

#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"

namespace crm_sync {
namespace {

// Keeps one users row for each person of the centre, keyed by an external_id such as "agent:12". A
// sign-in goes through remember_centre_user, which finds or creates the row, stores the key,
// session, server copy and settings in one transaction, and updates the state held in memory once
// the database lock is released. A person merely named in a record goes through
// ensure_principal_user, which adds an inactive row that a later sign-in finds by the same
// external_id and completes. Both rely on unique_username to keep user names apart.
constexpr std::string_view kNameHolders = "SELECT COUNT(*) FROM users WHERE lower(username) = ?1";
// Leaves out the account itself, so a person who signs in again under the same name does not clash
// with their own row.
constexpr std::string_view kOtherNameHolders =
    "SELECT COUNT(*) FROM users WHERE lower(username) = lower(?1) AND id != ?2";
// Matches a row by name just when it has no centre identity yet or already has this one. A
// namesake tied to a different identity is left alone, and the newcomer gets another name.
constexpr std::string_view kUnclaimedNamesake =
    "SELECT id FROM users WHERE lower(username) = lower(?1) AND (external_id IS NULL OR external_id = ?2)";
// One key per user: a new sign-in overwrites the previous key and its time instead of adding a
// row.
constexpr std::string_view kKeepKey = R"sql(
  INSERT INTO centre_keys (user_id, key, created_at) VALUES (?1, ?2, ?3)
  ON CONFLICT(user_id) DO UPDATE SET key = excluded.key, created_at = excluded.created_at)sql";
constexpr std::string_view kServerCopy = R"sql(
  INSERT INTO sync_meta (tbl, row_id, server_json) VALUES (?1, ?2, ?3)
  ON CONFLICT(tbl, row_id) DO UPDATE SET server_json = excluded.server_json)sql";
constexpr std::string_view kUserRow = "SELECT * FROM users WHERE id = ?1";

// Answers null both for a missing member and for a value that is not an object, so callers can
// chain it without checking first.
Json member_or_null(const Json& object, const char* name) {
  if (!object.is_object()) return Json();
  const auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

// Kind "agent" with id 12 gives "agent:12". ensure_principal_user builds the same form; if the two
// differed, one person would end up with two rows.
std::string external_id_of(const Json& person) {
  const auto id = db::whole_number(member_or_null(person, "principal_id"));
  return db::text_member(person, "principal_kind") + ":" + std::to_string(id.value_or(0));
}

// The table names the sync writes; never taken from a record's text.
bool is_synced_table(std::string_view table) {
  // local_id_by_external puts the table name into its SQL text, so a table has to be listed here
  // before it can be looked up there.
  static constexpr std::string_view kTables[] = {"users",     "leads",       "tasks",           "activities", "calls",
                                                 "stages",    "sources",     "courses",         "messages",   "scripts",
                                                 "templates", "automations", "automation_runs", "campaigns"};
  return std::find(std::begin(kTables), std::end(kTables), table) != std::end(kTables);
}

// The user name an existing account keeps: the centre's own, unless another
// user holds it already.
db::Result<std::string> name_for_existing(db::Connection& conn, std::int64_t id, const std::string& username) {
  const auto others = CRM_TRY(db::query_i64(conn, kOtherNameHolders, {username, id}));
  // A free name is kept exactly as the centre writes it, while one from unique_username comes back
  // trimmed and in lower case.
  if (others > 0) return unique_username(conn, username);
  return username;
}

// An empty id means that no row fits and one has to be inserted under this username.
struct Account {
  std::optional<std::int64_t> id;
  std::string username;
};

// The identity is tried before the name, because a person may be renamed at the centre while the
// identity stays. The name comes second, so that an account made here before the link is taken
// over instead of doubled.
db::Result<Account> find_account(db::Connection& conn, const std::string& external_id, const std::string& username) {
  if (const auto id = CRM_TRY(local_id_by_external(conn, "users", external_id)))
    return Account{*id, CRM_TRY(name_for_existing(conn, *id, username))};
  const Json namesakes = CRM_TRY(db::query_json(conn, kUnclaimedNamesake, {username, external_id}));
  if (!namesakes.empty())
    if (const auto id = db::whole_number(namesakes[0].value("id", Json())))
      return Account{*id, CRM_TRY(name_for_existing(conn, *id, username))};
  return Account{std::nullopt, CRM_TRY(unique_username(conn, username))};
}

// Worked out before the database is locked, so that hashing the password does not hold up other
// users of the connection.
struct UpsertInput {
  std::string external_id;
  std::string password_hash;
  std::string token;
};

// Has to run inside the caller's transaction: a failure halfway would otherwise leave a user
// without a key, a session or settings. Returns the row as stored, without its password.
db::Result<std::pair<std::int64_t, Json>> upsert_centre_user(db::App& app, db::Connection& conn,
                                                             const centre::CentreSignIn& sign_in,
                                                             const UpsertInput& input) {
  const Json& person = sign_in.user;
  const Account account = CRM_TRY(find_account(conn, input.external_id, db::text_member(person, "username")));
  Json row = {{"username", account.username},
              {"password_hash", input.password_hash},
              {"full_name", db::text_member(person, "full_name")},
              {"role", db::text_member(person, "role")},
              {"title", db::text_member(person, "title")},
              {"phone", db::text_member(person, "phone")},
              {"email", db::text_member(person, "email")},
              {"active", 1},
              {"external_id", input.external_id}};
  std::int64_t id = 0;
  // An update leaves the goals and created_at out of the row, so goals changed on this desk
  // survive the next sign-in. The defaults below are for new accounts.
  if (account.id) {
    id = *account.id;
    CRM_TRY(db::update_row(conn, "users", id, row));
  } else {
    row["daily_call_goal"] = 30;
    row["monthly_enrol_goal"] = 18;
    row["created_at"] = db::now_iso();
    id = CRM_TRY(db::insert_row(conn, "users", row));
  }
  // The key, the session and the server copy refer to the user's id, which for a new account
  // exists only after the insert above.
  CRM_TRY(db::execute_sql(conn, kKeepKey, {id, sign_in.key, db::now_iso()}));
  CRM_TRY(wake_rows_of_author(conn, id));
  CRM_TRY(db::open_session(conn, &app, input.token, id));
  CRM_TRY(save_server_copy(conn, "users", id,
                           Json{{"messaging_user_id", member_or_null(person, "messaging_user_id")},
                                {"branch_ids", member_or_null(person, "branch_ids")}}));
  CRM_TRY(store_centre_settings(conn, sign_in));
  Json stored = CRM_TRY(db::query_one(conn, kUserRow, {id}));
  return std::make_pair(id, db::without_password(std::move(stored)));
}

// An empty or blank value writes nothing, so a sign-in that lacks the centre's name or time zone
// does not wipe the stored one.
db::Result<void> save_trimmed(db::Connection& conn, const char* key, const Json& value) {
  const std::string trimmed = db::trim(db::json_text(value));
  if (trimmed.empty()) return {};
  return db::save_setting(conn, key, trimmed);
}

// A linked desk names the branch the centre gives, never the sample's
// default: without one from the centre it stays empty, so that no text to a
// family names a branch that is not theirs.
db::Result<void> save_branch(db::Connection& conn, const Json& branch_name) {
  const std::string trimmed = branch_name.is_string() ? db::trim(branch_name.get<std::string>()) : std::string();
  // Three cases: a given name replaces the stored one, a missing name leaves a stored one in
  // place, and with neither an empty value is written.
  if (!trimmed.empty()) return db::save_setting(conn, "branch", trimmed);
  if (db::stored_setting(conn, "branch")) return {};
  return db::save_setting(conn, "branch", "");
}

}  // namespace

// Tries the bare name, then numbers from 2: with "anna" and "anna-2" taken, " Anna " becomes
// "anna-3". The name is not reserved, so the caller must write it under the same database lock.
db::Result<std::string> unique_username(db::Connection& conn, std::string_view name) {
  const std::string base = db::lower_case(db::trim(name));
  std::string candidate = base;
  for (std::int64_t n = 2; CRM_TRY(db::query_i64(conn, kNameHolders, {candidate})) > 0; ++n)
    candidate = base + "-" + std::to_string(n);
  return candidate;
}

// An unknown table is an error, while an identity without a row is an empty result; callers treat
// the second as "not here yet".
db::Result<std::optional<std::int64_t>> local_id_by_external(db::Connection& conn, std::string_view table,
                                                             std::string_view external_id) {
  if (!is_synced_table(table)) return db::invalid("Unknown table.");
  const Json rows =
      CRM_TRY(db::query_json(conn, "SELECT id FROM " + std::string(table) + " WHERE external_id = ?1", {external_id}));
  if (rows.empty()) return std::optional<std::int64_t>();
  return db::whole_number(rows[0].value("id", Json()));
}

// Replaces the whole stored copy. A caller that wants to keep older members must load the copy and
// change it first.
db::Result<void> save_server_copy(db::Connection& conn, std::string_view table, std::int64_t row_id,
                                  const Json& value) {
  CRM_TRY(db::execute_sql(conn, kServerCopy, {table, row_id, value.dump()}));
  return {};
}

db::Result<void> store_centre_settings(db::Connection& conn, const centre::CentreSignIn& sign_in) {
  CRM_TRY(db::save_setting(conn, "centre_features", sign_in.features));
  CRM_TRY(db::save_setting(conn, "centre_desk", sign_in.desk));
  const Json branches = member_or_null(sign_in.user, "branch_ids");
  // Of branch_ids [7, 9] the first, 7, becomes the desk's branch. An empty or missing list leaves
  // the earlier choice as it is.
  if (branches.is_array() && !branches.empty())
    if (const auto first = db::whole_number(branches[0])) CRM_TRY(db::save_setting(conn, "centre_branch", *first));
  CRM_TRY(save_trimmed(conn, "centre_name", member_or_null(sign_in.centre, "name")));
  CRM_TRY(save_branch(conn, member_or_null(sign_in.user, "branch_name")));
  CRM_TRY(save_trimmed(conn, "timezone", member_or_null(sign_in.centre, "timezone")));
  return {};
}

// Nothing in memory changes until the transaction has succeeded, so a failed sign-in leaves the
// old key in use.
db::Result<CentreUser> remember_centre_user(db::App& app, const centre::CentreSignIn& sign_in,
                                            const std::string& password) {
  const UpsertInput input{external_id_of(sign_in.user), CRM_TRY(db::hash_password(password)),
                          CRM_TRY(centre::random_uuid())};
  std::pair<std::int64_t, Json> account;
  {
    // The inner scope frees the database before the status lock is taken and before the centre is
    // contacted about the old key.
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    CRM_TRY(in_pull_transaction(**conn, [&]() -> db::Result<void> {
      account = CRM_TRY(upsert_centre_user(app, **conn, sign_in, input));
      return {};
    }));
  }
  {
    auto status = sync_status().lock();
    if (!status.poisoned()) status->desk = sign_in.desk;
  }
  const auto role = account.second.value("role", "") == "admin" ? centre::Role::admin : centre::Role::agent;
  // A key this sign-in replaces would stay live at the centre with nobody to use it.
  const auto replaced = centre::key_of(app, account.first);
  centre::remember_key(app, account.first, sign_in.key, role);
  // The comparison matters when the centre hands out the same key again: signing it out would end
  // the sign-in just made. The result of the sign-out is not looked at, so a failure there does
  // not fail the sign-in.
  if (replaced && *replaced != sign_in.key)
    if (const auto linked = centre::connection(app)) centre::sign_out_key(*linked, *replaced);
  db::set_last_user_id(account.first);
  sync_now_flag() = true;
  answer_sign_in_ask();
  return CentreUser{std::move(account.second), input.token};
}

db::Result<std::optional<std::int64_t>> ensure_principal_user(db::Connection& conn, const Json& reference) {
  const Json kind = member_or_null(reference, "kind");
  const auto id = db::whole_number(member_or_null(reference, "id"));
  // Without a text kind and a whole id there is no identity to store, so no row is made and the
  // result is empty.
  if (!kind.is_string() || !id) return std::optional<std::int64_t>();
  const std::string kind_text = kind.get<std::string>();
  const std::string external_id = kind_text + ":" + std::to_string(*id);
  // A known person is returned untouched: a display name in a record does not overwrite what a
  // sign-in stored.
  if (auto found = CRM_TRY(local_id_by_external(conn, "users", external_id))) return found;
  std::string full_name = db::trim(db::text_member(reference, "display_name"));
  if (full_name.empty()) full_name = centre::prettify_slug(kind_text) + " " + std::to_string(*id);
  const std::string username = CRM_TRY(unique_username(conn, kind_text + "-" + std::to_string(*id)));
  // The row exists so that leads, calls and tasks can point to the person. It stays inactive, with
  // an empty password hash and the agent role, until upsert_centre_user fills it in.
  const Json row = {{"username", username},
                    {"password_hash", ""},
                    {"full_name", full_name},
                    {"role", "agent"},
                    {"title", ""},
                    {"phone", ""},
                    {"email", ""},
                    {"active", 0},
                    {"daily_call_goal", 30},
                    {"monthly_enrol_goal", 18},
                    {"created_at", db::now_iso()},
                    {"external_id", external_id}};
  return std::optional<std::int64_t>(CRM_TRY(db::insert_row(conn, "users", row)));
}

}  // namespace crm_sync
