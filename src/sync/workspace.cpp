// The workspace's mode and the moves between modes. These operations run
// without the router's database lock: each takes the lock only around its own
// database steps, so that no request to a centre ever waits on the database or
// holds it. The mode in the link state changes only after those steps succeeded.
#include <iostream>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/background_error.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "lumoai/lumoai.hpp"
#include "seed/seed.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/recordings.hpp"
#include "sync/sync.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kVersion = "0.2.1";
constexpr std::string_view kDefaultTimezone = "Asia/Tashkent";
constexpr std::string_view kSyncOff = "UPDATE sync_control SET active = 0, pulling = 0 WHERE id = 1";
constexpr std::string_view kSyncOn = "UPDATE sync_control SET active = 1 WHERE id = 1";
constexpr std::string_view kWipeSettings = "DELETE FROM settings WHERE key NOT IN ('ui_language')";
constexpr std::string_view kPending = R"sql(
  SELECT COUNT(*) FROM sync_outbox o
  WHERE NOT (o.tbl = 'calls' AND EXISTS (SELECT 1 FROM calls c WHERE c.id = o.row_id AND c.ended_at IS NULL)))sql";

// The wipe order; `events` and `sync_control` keep their rows, so the interface's
// event cursor and the outbox switch survive.
constexpr std::string_view kWipedTables[] = {"leads",
                                             "activities",
                                             "tasks",
                                             "calls",
                                             "messages",
                                             "scripts",
                                             "templates",
                                             "automations",
                                             "automation_runs",
                                             "jobs",
                                             "campaigns",
                                             "stages",
                                             "sources",
                                             "courses",
                                             "ai_conversations",
                                             "ai_messages",
                                             "notices",
                                             "sessions",
                                             "users",
                                             "sync_outbox",
                                             "sync_meta",
                                             "desk_cache",
                                             "lead_threads",
                                             "recordings",
                                             "centre_keys",
                                             "sync_request_keys",
                                             "sync_waiting_follow_ups",
                                             "sync_replaced_follow_ups"};

constexpr std::string_view kSampleRefused =
    "This device works with your centre. Leadership can unlink it in Settings first.";

using Handler = db::Result<Json> (*)(const std::shared_ptr<db::App>&, const Json&, const std::optional<std::string>&);

// The `sync` member of a linked desk's status.
Json sync_member_of(const SyncStatus& status, std::int64_t pending) {
  const auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
  return {{"state", status.state},
          {"last_at", optional_text(status.last_success_at)},
          {"pending", pending},
          {"error", optional_text(status.message)}};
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

db::Result<void> announce_reset(db::Connection& conn) {
  CRM_TRY(db::emit_event(conn, "data.reset", "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
  return {};
}

db::Result<Json> status_op(const std::shared_ptr<db::App>& app, const Json& args, const std::optional<std::string>&) {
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
    return announce_reset(conn);
  });
}

// The mode is read and changed while the database lock is held, so of several
// calls at once exactly one builds and the others find the sample already there
// (a second build would wipe the sessions signed in after the first).
db::Result<Json> start_sample_op(const std::shared_ptr<db::App>& app, const Json&, const std::optional<std::string>&) {
  {
    auto conn = lock_database(*app);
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

// ---- Linking ----------------------------------------------------------------------

struct LinkRequest {
  centre::CentreConnection connection;
  std::string username;
  std::string password;
  std::optional<std::string> new_password;
};

db::Result<LinkRequest> read_link_request(const Json& args) {
  LinkRequest request;
  request.connection = CRM_TRY(centre::parse_centre_address(CRM_TRY(db::arg_str(args, "url"))));
  request.username = CRM_TRY(db::arg_str(args, "username"));
  const Json password = args.is_object() ? args.value("password", Json()) : Json();
  if (!password.is_string() || password.get_ref<const std::string&>().empty())
    return db::invalid("Write your password.");
  request.password = password.get<std::string>();
  const Json new_password = args.is_object() ? args.value("new_password", Json()) : Json();
  if (new_password.is_string() && !new_password.get_ref<const std::string&>().empty())
    request.new_password = new_password.get<std::string>();
  return request;
}

// No word of the sample outlives a link, since these settings go into texts
// to families, drafts and the questions to the centre's AI: the centre's
// name (else its slug made readable, else nothing), and no SMS or e-mail
// sender until the centre's people set their own.
db::Result<void> replace_sample_defaults(db::Connection& conn, const centre::CentreConnection& connection) {
  const std::string name = db::trim(connection.name);
  CRM_TRY(db::save_setting(conn, "centre_name", name.empty() ? centre::prettify_slug(connection.slug) : name));
  Json channels = db::setting_defaults()["channels"];
  for (const char* channel : {"sms", "email"}) channels[channel]["sender"] = "";
  return db::save_setting(conn, "channels", channels);
}

// The wipe and the link's settings in one IMMEDIATE transaction: a failure
// leaves the workspace as it was.
db::Result<void> store_link(db::Connection& conn, const centre::CentreConnection& connection) {
  return db::in_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kSyncOff));
    CRM_TRY(reset_workspace_data(conn));
    CRM_TRY(db::save_setting(conn, "workspace_mode", "centre"));
    CRM_TRY(db::save_setting(conn, "centre", centre::connection_json(connection)));
    CRM_TRY(replace_sample_defaults(conn, connection));
    CRM_TRY(db::save_setting(conn, "is_demo", false));
    CRM_TRY(db::save_setting(conn, "demo_activity", false));
    CRM_TRY(db::execute_sql(conn, kSyncOn));
    return announce_reset(conn);
  });
}

void start_link_status(bool desk) {
  auto status = sync_status().lock();
  if (status.poisoned()) return;
  *status = SyncStatus{};
  status->state = "syncing";
  status->session_checked_at = Clock::now();  // the sign-in has just brought features and desk flag
  status->desk = desk;
}

// An administrator's link gives the centre and this desk the default library
// at once, also when the centre has no desk service (then only this desk gets
// it). Done already by the first cycle, it does nothing.
void seed_library_after_link(db::App& app, const Json& user) {
  const auto id = db::whole_number(db::member_or_null(user, "id"));
  if (!id || db::member_or_null(user, "role") != "admin") return;
  if (auto seeded = seed_library(app, *id); !seeded.ok())
    std::cerr << "[crm] library: " << seeded.error().printed() << std::endl;
}

db::Result<Json> link_centre_op(const std::shared_ptr<db::App>& app, const Json& args,
                                const std::optional<std::string>&) {
  if (centre::workspace_mode(*app) == "centre") {
    const auto linked = centre::connection(*app);
    return db::invalid("This device is already linked to " + (linked ? centre::centre_display_name(*linked) : "") +
                       ". Leadership can unlink it in Settings first.");
  }
  LinkRequest request = CRM_TRY(read_link_request(args));
  const auto sign_in =
      CRM_TRY(centre::sign_in_centre(request.connection, request.username, request.password, request.new_password));
  const std::string& kept_password =
      sign_in.password_changed && request.new_password ? *request.new_password : request.password;
  request.connection.slug = db::text_member(sign_in.centre, "slug");
  request.connection.name = db::text_member(sign_in.centre, "name");
  request.connection.timezone = db::text_member(sign_in.centre, "timezone");

  const auto stored = with_database(*app, [&](db::Connection& conn) { return store_link(conn, request.connection); });
  if (!stored.ok()) {
    centre::sign_out_key(request.connection, sign_in.key);  // nobody will hold this key
    return stored.error();
  }
  start_link_status(sign_in.desk);
  centre::set_connection(*app, request.connection);
  centre::set_mode(*app, "centre");

  const CentreUser user = CRM_TRY(remember_centre_user(*app, sign_in, kept_password));
  if (auto cycle = run_sync_cycle(*app); !cycle.ok())
    std::cerr << "[crm] first sync: \"" << cycle_failure_text(cycle.error()) << "\"" << std::endl;
  seed_library_after_link(*app, user.user);
  sync_now_flag() = true;
  Json status = CRM_TRY(workspace_status(*app));
  return Json{{"user", user.user}, {"token", user.token}, {"status", std::move(status)}};
}

// ---- Unlinking ----------------------------------------------------------------------

db::Result<void> require_admin_session(db::App& app, const std::optional<std::string>& token) {
  return with_database(app, [&](db::Connection& conn) -> db::Result<void> {
    const db::OpContext ctx = CRM_TRY(db::session_user(conn, &app, token));
    return db::require_admin(ctx);
  });
}

// What the wipe of an unlink took along that the centre never got or that
// lies outside the database.
struct UnlinkWipe {
  std::int64_t dropped_changes = 0;  // changes still waiting to be sent, counted as the status counts them
  std::vector<std::string> recording_files;
};

db::Result<UnlinkWipe> wipe_for_unlink(db::Connection& conn) {
  UnlinkWipe wipe;
  CRM_TRY(db::in_transaction(conn, [&]() -> db::Result<void> {
    wipe.dropped_changes = CRM_TRY(db::query_i64(conn, kPending));
    wipe.recording_files = CRM_TRY(recording_file_paths(conn));
    CRM_TRY(db::execute_sql(conn, kSyncOff));
    CRM_TRY(reset_workspace_data(conn));
    return announce_reset(conn);
  }));
  return wipe;
}

// The held keys, taken out of the link: nobody's request goes under them any more.
std::vector<std::string> take_every_key(db::App& app) {
  std::vector<std::string> taken;
  for (const auto& [user_id, key] : centre::all_keys(app))
    if (centre::take_key(app, user_id)) taken.push_back(key);
  return taken;
}

// A cycle waiting on the centre's answers is given up and the wipe waits for
// its end, so that nothing it reads lands in the workspace after the wipe and
// the person does not wait for a slow centre; no cycle starts before the
// workspace is unlinked.
db::Result<UnlinkWipe> wipe_and_unlink(db::App& app) {
  const centre::RequestPause left_centre;
  const std::lock_guard no_cycle(cycle_lock());
  const UnlinkWipe wipe = CRM_TRY(with_database(app, wipe_for_unlink));
  centre::set_connection(app, std::nullopt);
  centre::set_mode(app, "new");
  auto status = sync_status().lock();
  if (!status.poisoned()) *status = SyncStatus{};
  return wipe;
}

db::Result<Json> unlink_linked_workspace(db::App& app) {
  const auto linked = centre::connection(app);
  std::vector<std::string> keys = take_every_key(app);
  const auto wiped = wipe_and_unlink(app);
  // Every key taken is signed out at the centre, so unlinking leaves no live
  // session there; best effort, beside the answer, which a slow centre would
  // hold up 5 s a key.
  if (linked) centre::sign_out_keys_beside(*linked, std::move(keys));
  const UnlinkWipe wipe = CRM_TRY(wiped);
  // Only once the rows are gone for good: a wipe that failed keeps both.
  remove_recording_files(app, wipe.recording_files);
  Json status = CRM_TRY(workspace_status(app));
  status["dropped_changes"] = wipe.dropped_changes;
  return status;
}

db::Result<Json> unlink_op(const std::shared_ptr<db::App>& app, const Json&, const std::optional<std::string>& token) {
  return unlink_workspace(app, token);
}

// ---- Sync now -------------------------------------------------------------------------

// The answer tells of a cycle that began after the ask. A cycle already
// running may have sent its changes before the person's last one, or asked for
// the session before the centre ended it: answering with its outcome would
// call the desk synced when it is not. So the ask waits for that cycle to end
// and then runs one of its own, which also asks for the session again.
// The answer is that cycle's own outcome, as it ended: the sync thread's
// next cycle, which may start the moment it ends, has not synced anything yet.
SyncStatus run_cycle_begun_after_the_ask(db::App& app) {
  { const std::lock_guard wait_for_running_cycle(cycle_lock()); }
  {
    auto status = sync_status().lock();
    if (!status.poisoned()) status->session_checked_at.reset();
  }
  SyncStatus ended;
  if (auto cycle = run_sync_cycle(app, &ended); !cycle.ok())
    std::cerr << "[crm] sync: \"" << cycle_failure_text(cycle.error()) << "\"" << std::endl;
  return ended;
}

db::Result<Json> sync_now_op(const std::shared_ptr<db::App>& app, const Json&,
                             const std::optional<std::string>& token) {
  return sync_now(app, token);
}

db::Result<Json> login_op(const std::shared_ptr<db::App>& app, const Json& args, const std::optional<std::string>&) {
  return centre_login(app, args);
}

db::Result<Json> logout_op(const std::shared_ptr<db::App>& app, const Json&, const std::optional<std::string>& token) {
  return centre_logout(app, token);
}

// The recordings operations need a signed-in user before anything else.
template <db::Result<Json> (*Operation)(db::App&, const Json&)>
db::Result<Json> signed_in(const std::shared_ptr<db::App>& app, const Json& args,
                           const std::optional<std::string>& token) {
  CRM_TRY(require_session_user(*app, token));
  return Operation(*app, args);
}

struct Route {
  std::string_view op;
  Handler handler;
};
constexpr Route kRoutes[] = {{"workspace.status", &status_op},
                             {"workspace.start_sample", &start_sample_op},
                             {"workspace.link_centre", &link_centre_op},
                             {"workspace.unlink", &unlink_op},
                             {"workspace.sync_now", &sync_now_op},
                             {"auth.login", &login_op},
                             {"auth.logout", &logout_op},
                             {"recordings.list", &signed_in<&list_recordings>},
                             {"recordings.upload", &signed_in<&attach_recording_file>},
                             {"recordings.upload_data", &signed_in<&upload_recording_base64>}};

Json sync_member(const std::string& mode, std::int64_t pending) {
  if (mode != "centre") return {{"state", "off"}, {"last_at", nullptr}, {"pending", 0}, {"error", nullptr}};
  auto status = sync_status().lock();
  if (status.poisoned()) return {{"state", "error"}, {"last_at", nullptr}, {"pending", pending}, {"error", nullptr}};
  return sync_member_of(*status, pending);
}

// The clock's work that keeps failing, or a build of the kept figures that
// failed after opening, shown beside the sync's state.
Json background_error_member(const db::App& app) {
  if (const auto text = db::clock_error().text()) return *text;
  if (const auto failed = app.figures.failure())
    return "The desk could not prepare its figures after opening (" + *failed +
           "). Reports, the call queue and most pages wait for them until the desk is opened again.";
  return Json();
}

// Whether the kept figures of a workspace made elsewhere are being built after
// opening: until then pages that read them wait, and after a failure (shown as
// the background error) they are no longer being built.
bool preparing_figures(const db::App& app) {
  return !app.figures.ready(db::FigureReaders::reports) && !app.figures.failure();
}

Json centre_member(const std::optional<centre::CentreConnection>& linked) {
  if (!linked) return nullptr;
  return {{"url", linked->origin},
          {"slug", linked->slug},
          {"name", centre::centre_display_name(*linked)},
          {"timezone", linked->timezone.empty() ? std::string(kDefaultTimezone) : linked->timezone}};
}

}  // namespace

db::Result<Json> unlink_workspace(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) {
  CRM_TRY(require_admin_session(*app, token));
  return unlink_linked_workspace(*app);
}

db::Result<Json> sync_now(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) {
  CRM_TRY(require_session_user(*app, token));
  if (centre::workspace_mode(*app) != "centre") return workspace_status(*app);
  const SyncStatus ended = run_cycle_begun_after_the_ask(*app);
  Json status = CRM_TRY(workspace_status(*app));
  status["sync"] = sync_member_of(ended, status["sync"]["pending"].get<std::int64_t>());
  return status;
}

db::Result<void> reset_workspace_data(db::Connection& conn) {
  for (std::string_view table : kWipedTables) CRM_TRY(db::execute_sql(conn, "DELETE FROM " + std::string(table)));
  CRM_TRY(db::execute_sql(conn, kWipeSettings));
  return {};
}

db::Result<Json> workspace_status(db::App& app) {
  const std::string mode = centre::workspace_mode(app);
  if (mode != "centre")
    return Json{{"mode", mode},
                {"background_error", background_error_member(app)},
                {"centre", nullptr},
                {"features", centre::default_features()},
                {"preparing", preparing_figures(app)},
                {"sync", sync_member(mode, 0)},
                {"version", kVersion}};
  std::int64_t pending = 0;
  Json features;
  CRM_TRY(with_database(app, [&](db::Connection& conn) -> db::Result<void> {
    pending = CRM_TRY(db::query_i64(conn, kPending));
    features = db::stored_setting(conn, "centre_features").value_or(Json());
    return {};
  }));
  return Json{{"mode", mode},
              {"background_error", background_error_member(app)},
              {"centre", centre_member(centre::connection(app))},
              {"features", features.is_object() ? features : centre::default_features()},
              {"preparing", preparing_figures(app)},
              {"sync", sync_member(mode, pending)},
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
    if (op.size() == route.op.size() && op == route.op) return route.handler(app, args, token);
  return db::unknown_operation(op);
}

db::Result<std::int64_t> require_session_user(db::App& app, const std::optional<std::string>& token) {
  return with_database(app, [&](db::Connection& conn) -> db::Result<std::int64_t> {
    const db::OpContext ctx = CRM_TRY(db::session_user(conn, &app, token));
    return db::require_user(ctx);
  });
}

bool holds_centre_key(db::App& app, std::optional<std::int64_t> user_id) {
  return user_id && centre::key_of(app, *user_id).has_value();
}

}  // namespace crm_sync
