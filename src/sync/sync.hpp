// The centre sync: the outbox triggers, the sync thread and the operations that
// talk to the centre (workspace, recordings, sign-in in centre mode).
// The namespace is crm_sync because POSIX already has a global function sync().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace crm_sync {

// The outbox on a workspace that db's migration has brought up to date:
// makes the outbox's tables where they are missing and adds the columns they
// lack, then drops and re-creates the outbox triggers. Whoever opens a
// workspace calls it once, right after db::migrate_schema. Errors: "error:
// {description}".
db::Result<void> install(db::Connection& conn);
// Starts the sync thread, which runs until the process ends.
void spawn_sync_worker(std::shared_ptr<db::App> app);
// `workspace.`, `recordings.`, and sign-in/out in centre mode: called WITHOUT the
// database lock; each handler takes it around its own database steps. A name it
// does not know fails with not_found "Unknown operation `{op}`.".
db::Result<db::Json> centre_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                const std::optional<std::string>& token);
// `workspace.unlink` and `workspace.sync_now` for the caller behind `token`,
// called WITHOUT the database lock; their replies are the operations'. The
// unlink's status also says in `dropped_changes` how many changes still
// waiting for the centre it wiped, and the recording files the desk wrote
// go with their rows.
db::Result<db::Json> unlink_workspace(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token);
db::Result<db::Json> sync_now(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token);
// The names centre_ops knows.
std::vector<std::string_view> centre_op_names();
// The WorkspaceStatus: its mode, the centre, features, the sync's state and
// the version, and `background_error`, the text of the clock's work that keeps
// failing (null while it goes well). Outside centre mode it takes the link
// lock only.
db::Result<db::Json> workspace_status(db::App& app);
// Empties every workspace table but `events` and `sync_control`, then every
// setting but `ui_language`, statement by statement and outside any transaction:
// the first failure ends it and what was emptied stays empty. The caller holds
// the database lock.
db::Result<void> reset_workspace_data(db::Connection& conn);
// Before `leads.get`, without the database lock: for a signed-in caller on a
// linked desk, brings the lead `args.id` up to date from the centre within
// 2.5 s. Never fails: the operation then answers from whatever the desk
// holds. True when the refresh changed what the desk holds of the lead (its
// record, a new timeline entry such as a touch or a stage move, a follow-up);
// false when it changed nothing or did not run.
bool refresh_lead_from_centre(const std::shared_ptr<db::App>& app, const db::Json& args,
                              const std::optional<std::string>& token);

}  // namespace crm_sync
