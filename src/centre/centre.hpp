// The centre link: the workspace mode, the linked centre and its sign-in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace centre {

// Fills the App's link state from the stored settings. Called once at start-up,
// before other threads exist.
db::Result<void> load_link_state(db::App& app);
// `new`, `sample` or `centre`; `new` when no mode is held or the link lock is poisoned.
std::string workspace_mode(db::App& app);
// `centre.` operations: called WITHOUT the database lock.
db::Result<db::Json> centre_link_ops(const std::shared_ptr<db::App>& app, const std::string& op,
                                     const db::Json& args, const std::optional<std::string>& token);

}  // namespace centre
