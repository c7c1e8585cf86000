// The centre link: the workspace mode, the linked centre and its sign-in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/app.hpp"
#include "db/connection.hpp"

namespace centre {

// Fills the App's link state from the stored settings. Called once at start-up,
// before other threads exist.
db::Result<void> load_link_state(db::App& app);
// True only when row 1 of sync_control is active: the workspace is linked to a centre.
bool is_linked(db::Connection& conn);
// `new`, `sample` or `centre`; `new` when no mode is held or the link lock is poisoned.
std::string workspace_mode(db::App& app);
// Changes the mode held in the link state; callers write the setting
// `workspace_mode` themselves, in the same database steps.
void set_mode(db::App& app, std::string mode);
// Replaces the linked centre's connection (null: none). Held keys and the list
// of ended sessions belong to the old connection and are forgotten.
void set_connection(db::App& app, db::Json connection);
// The language every later request to the centre asks for ("uz", "ru" or "en");
// empty until the interface names one.
void set_accept_language(std::string language);
std::string accept_language();
// The features a workspace has without a centre: `ai`, `sms`, `email`, `push`,
// `recordings` and `transcription`, all false.
db::Json default_features();
// `centre.` operations: called WITHOUT the database lock.
db::Result<db::Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op, const db::Json& args,
                                     const std::optional<std::string>& token);

}  // namespace centre
