// The link state's accessors. Each holds the link lock only to copy or change
// one thing: never across a request, a statement or any other wait.
#include "centre/link.hpp"
#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"

namespace centre {
namespace {

// Loads the link state from the database and serves the reads and changes of it in memory.
// load_link_state builds a whole Link from the settings and the stored keys, then moves it in
// under the link lock. Reads go through read_link and changes through change_link, so a poisoned
// lock gives a fallback or leaves the state alone. Keys and admins change together, so that an
// admin entry stands only for a user who holds a key. The setters touch memory alone and write
// nothing to the database.
constexpr std::string_view kStoredKeys = R"sql(
  SELECT k.user_id, k.key, u.role FROM centre_keys k LEFT JOIN users u ON u.id = k.user_id)sql";

std::optional<CentreConnection> stored_connection(db::Connection& conn) {
  const auto stored = db::stored_setting(conn, "centre");
  if (!stored || !stored->is_object()) return std::nullopt;
  CentreConnection connection{db::text_member(*stored, "origin"), db::text_member(*stored, "host"),
                              db::text_member(*stored, "base"),   db::text_member(*stored, "slug"),
                              db::text_member(*stored, "name"),   db::text_member(*stored, "timezone")};
  // A connection without a base counts as not linked, since upload_file builds its address on it.
  if (connection.base.empty()) return std::nullopt;
  return connection;
}

std::string stored_mode(db::Connection& conn) {
  const auto stored = db::stored_setting(conn, "workspace_mode");
  return stored && stored->is_string() ? stored->get<std::string>() : std::string("new");
}

// Copies `read` of the state, or `fallback` when the lock is poisoned.
template <class Read>
auto read_link(db::App& app, Read read, decltype(read(std::declval<Link&>())) fallback) {
  auto link = link_of(app).lock();
  if (link.poisoned()) return fallback;
  return read(*link);
}

template <class Change>
void change_link(db::App& app, Change change) {
  auto link = link_of(app).lock();
  if (!link.poisoned()) change(*link);
}

}  // namespace

db::Result<void> load_link_state(db::App& app) {
  // Filled apart from the shared state, so a failed query returns early and leaves the old state
  // whole.
  Link loaded;
  {
    // The database lock ends with this block, before the link lock is taken, so the two are never
    // held together here.
    auto conn = app.db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    loaded.mode = stored_mode(**conn);
    loaded.centre = stored_connection(**conn);
    // The left join keeps a key whose user row is gone; its role is then null and the holder does
    // not count as admin.
    const Json rows = CRM_TRY(db::query_json(**conn, kStoredKeys, {}));
    for (const Json& row : rows) {
      const auto user_id = db::whole_number(row.value("user_id", Json()));
      const Json key = row.value("key", Json());
      if (!user_id || !key.is_string()) continue;
      loaded.keys[*user_id] = key.get<std::string>();
      if (row.value("role", Json()) == "admin") loaded.admins.insert(*user_id);
    }
  }
  auto link = link_of(app).lock();
  if (link.poisoned()) return db::poisoned_lock();
  link->mode = std::move(loaded.mode);
  link->centre = std::move(loaded.centre);
  link->keys = std::move(loaded.keys);
  link->admins = std::move(loaded.admins);
  return {};
}

std::string workspace_mode(db::App& app) {
  std::string mode = read_link(
      app, [](Link& link) { return link.mode; }, std::string());
  // Empty means not loaded yet or a poisoned lock; both read as a new workspace.
  return mode.empty() ? "new" : mode;
}

void set_mode(db::App& app, std::string mode) {
  change_link(app, [&](Link& link) { link.mode = std::move(mode); });
}

void set_connection(db::App& app, std::optional<CentreConnection> connection) {
  change_link(app, [&](Link& link) {
    // Unlinking drops all that belongs to the people of the old centre, while setting a connection
    // leaves the keys in place. The mode is changed apart from this, through set_mode.
    if (!connection) {
      link.keys.clear();
      link.admins.clear();
      link.ended_sessions.clear();
    }
    link.centre = std::move(connection);
  });
}

std::optional<CentreConnection> connection(db::App& app) {
  return read_link(
      app, [](Link& link) { return link.centre; }, std::nullopt);
}

bool is_signed_in(db::App& app) {
  // All three must hold: centre mode with a connection but no keys is linked, yet not signed in.
  return read_link(
      app, [](Link& link) { return link.mode == "centre" && link.centre && !link.keys.empty(); }, false);
}

bool has_any_key(db::App& app) {
  return read_link(
      app, [](Link& link) { return !link.keys.empty(); }, false);
}

std::optional<std::string> key_of(db::App& app, std::int64_t user_id) {
  return read_link(
      app,
      [&](Link& link) -> std::optional<std::string> {
        const auto it = link.keys.find(user_id);
        if (it == link.keys.end()) return std::nullopt;
        return it->second;
      },
      std::nullopt);
}

std::vector<std::pair<std::int64_t, std::string>> all_keys(db::App& app) {
  return read_link(
      app,
      [](Link& link) { return std::vector<std::pair<std::int64_t, std::string>>(link.keys.begin(), link.keys.end()); },
      {});
}

// Finds and removes the key under one lock, so two callers cannot both receive it. Unlike a key
// the centre refused, it is not noted in ended_sessions.
std::optional<std::string> take_key(db::App& app, std::int64_t user_id) {
  return read_link(
      app,
      [&](Link& link) -> std::optional<std::string> {
        const auto it = link.keys.find(user_id);
        if (it == link.keys.end()) return std::nullopt;
        std::string key = std::move(it->second);
        link.keys.erase(it);
        link.admins.erase(user_id);
        return key;
      },
      std::nullopt);
}

void remember_key(db::App& app, std::int64_t user_id, std::string key, Role role) {
  change_link(app, [&](Link& link) {
    link.keys[user_id] = std::move(key);
    // The role is applied both ways, so a former admin who signs in with another role loses the
    // admin entry.
    if (role == Role::admin)
      link.admins.insert(user_id);
    else
      link.admins.erase(user_id);
    // Removes every entry of this user, as duplicates may stand there; the fresh key makes earlier
    // refusals out of date.
    std::erase(link.ended_sessions, user_id);
  });
}

std::vector<std::int64_t> take_ended_sessions(db::App& app) {
  return read_link(
      app, [](Link& link) { return std::exchange(link.ended_sessions, {}); }, std::vector<std::int64_t>());
}

Json default_features() {
  return {{"ai", false},   {"sms", false},        {"email", false},
          {"push", false}, {"recordings", false}, {"transcription", false}};
}

// Writes the same six member names that stored_connection reads, so a rename has to be made in
// both.
Json connection_json(const CentreConnection& connection) {
  return {{"origin", connection.origin}, {"host", connection.host}, {"base", connection.base},
          {"slug", connection.slug},     {"name", connection.name}, {"timezone", connection.timezone}};
}

// Asks the database and not the Link in memory. A failed query or a value other than the integer 1
// counts as not linked.
bool is_linked(db::Connection& conn) {
  auto active = db::query_value(conn, "SELECT active FROM sync_control WHERE id = 1");
  return active.ok() && active.value().is_number_integer() && active.value().get<std::int64_t>() == 1;
}

}  // namespace centre
