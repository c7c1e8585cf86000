// The workspace's mode and the moves between modes. These operations run
// without the router's database lock: each takes the lock only around its own
// database steps, so that no request to a centre ever waits on the database or
// holds it. The mode in the link state changes only after those steps succeeded.
#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/settings.hpp"
#include "db/transaction.hpp"
#include "lumoai/lumoai.hpp"
#include "seed/seed.hpp"
#include "sync/sync.hpp"

namespace crm_sync {
namespace {

using db::Json;

constexpr std::string_view kVersion = "0.2.1";
constexpr std::string_view kSyncOff = "UPDATE sync_control SET active = 0, pulling = 0 WHERE id = 1";
constexpr std::string_view kWipeSettings = "DELETE FROM settings WHERE key NOT IN ('ui_language')";

// The wipe order; `events` and `sync_control` keep their rows, so the interface's
// event cursor and the outbox switch survive.
constexpr std::string_view kWipedTables[] = {
    "leads",       "activities", "tasks",        "calls",           "messages",
    "scripts",     "templates",  "automations",  "automation_runs", "jobs",
    "campaigns",   "stages",     "sources",      "courses",         "ai_conversations",
    "ai_messages", "notices",    "sessions",     "users",           "sync_outbox",
    "sync_meta",   "desk_cache", "lead_threads", "recordings",      "centre_keys"};

constexpr std::string_view kSampleRefused =
    "This device works with your centre. Leadership can unlink it in Settings first.";

using Handler = db::Result<Json> (*)(const std::shared_ptr<db::App>&, const Json&);

// Runs `steps` on the connection under the database lock.
template <class Steps>
db::Result<void> with_database(db::App& app, Steps steps) {
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  return steps(**conn);
}

bool is_language(const Json& lang) {
  if (!lang.is_string()) return false;
  const auto& text = lang.get_ref<const std::string&>();
  return text == "uz" || text == "ru" || text == "en";
}

db::Result<void> remember_language(db::Connection& conn, const std::string& language) {
  const auto stored = db::stored_setting(conn, "ui_language");
  if (stored && *stored == Json(language)) return {};
  return db::save_setting(conn, "ui_language", language);
}

db::Result<Json> status_op(const std::shared_ptr<db::App>& app, const Json& args) {
  const Json lang = args.is_object() ? args.value("lang", Json()) : Json();
  if (is_language(lang)) {
    const std::string language = lang.get<std::string>();
    centre::set_accept_language(language);
    CRM_TRY(with_database(*app, [&](db::Connection& conn) { return remember_language(conn, language); }));
  }
  return workspace_status(*app);
}

// Everything a new workspace needs to become the sample centre, in one
// transaction. The wipe has removed every session, so the reset has none to sort out.
db::Result<void> build_sample(db::Connection& conn) {
  return db::in_transaction(conn, [&conn]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kSyncOff));
    CRM_TRY(reset_workspace_data(conn));
    CRM_TRY(seed::reset_sample(conn));
    CRM_TRY(db::save_setting(conn, "workspace_mode", "sample"));
    CRM_TRY(lumoai::score_daily_pass(conn));
    CRM_TRY(db::emit_event(conn, "data.reset", "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
    return {};
  });
}

// The mode is read and changed while the database lock is held, so of several
// calls at once exactly one builds and the others find the sample already there
// (a second build would wipe the sessions signed in after the first).
db::Result<Json> start_sample_op(const std::shared_ptr<db::App>& app, const Json&) {
  {
    auto conn = app->db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    const std::string mode = centre::workspace_mode(*app);
    if (mode == "centre") return db::invalid(std::string(kSampleRefused));
    if (mode != "sample") {
      CRM_TRY(build_sample(**conn));
      centre::set_connection(*app, std::nullopt);
      centre::set_mode(*app, "sample");
    }
  }
  return workspace_status(*app);
}

struct Route {
  std::string_view op;
  Handler handler;
};
constexpr Route kRoutes[] = {{"workspace.status", &status_op}, {"workspace.start_sample", &start_sample_op}};

}  // namespace

db::Result<void> reset_workspace_data(db::Connection& conn) {
  for (std::string_view table : kWipedTables) CRM_TRY(db::execute_sql(conn, "DELETE FROM " + std::string(table)));
  CRM_TRY(db::execute_sql(conn, kWipeSettings));
  return {};
}

db::Result<Json> workspace_status(db::App& app) {
  const std::string mode = centre::workspace_mode(app);
  // A linked workspace's status needs the sync cycle's state, which arrives with
  // the centre link; until then it answers as an unknown operation.
  if (mode == "centre") return db::unknown_operation("workspace.status");
  return Json{{"mode", mode},
              {"centre", nullptr},
              {"features", centre::default_features()},
              {"sync", {{"state", "off"}, {"last_at", nullptr}, {"pending", 0}, {"error", nullptr}}},
              {"version", kVersion}};
}

std::vector<std::string_view> centre_op_names() {
  std::vector<std::string_view> names;
  for (const Route& route : kRoutes) names.push_back(route.op);
  return names;
}

db::Result<Json> centre_ops(const std::shared_ptr<db::App>& app, const std::string& op, const Json& args,
                            const std::optional<std::string>& token) {
  for (const Route& route : kRoutes)
    if (op.size() == route.op.size() && op == route.op) return route.handler(app, args);
  return db::unknown_operation(op);
}

}  // namespace crm_sync
