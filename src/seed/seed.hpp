// The sample workspace: the demo centre that a workspace in sample mode holds,
// generated afresh on every reset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace seed {

// The one password of every sample account. It is a setting, not a constant of
// the code that checks passwords: the environment variable
// CORVANTIS_CRM_SAMPLE_PASSWORD when set and not empty, else "plumwheel".
std::string sample_password();

// Work that must commit together with the regeneration (the reset uses it to drop
// sessions whose user id now names someone else).
using BeforeCommit = std::function<db::Result<void>(db::Connection&)>;

// Regenerates the whole sample workspace inside one db::Transaction (BEGIN
// IMMEDIATE, or a savepoint when the caller already runs a transaction):
// empties the data tables (events and notices included), restarts their numbering,
// writes the sample settings, builds the demo centre, runs `before_commit` (when
// given) and commits. On a failure it rolls back and gives that failure; a failed
// BEGIN IMMEDIATE or COMMIT gives "error: " and the database's message.
// The caller holds the database lock.
db::Result<void> reset_sample(db::Connection& conn, const BeforeCommit& before_commit = {});

// One record of the default library a newly linked centre is given: the
// sample's call scripts, message templates and automations in the form the
// centre's desk service keeps them.
struct LibraryRecord {
  std::string kind;  // script, template, automation
  std::string key;   // "cv-script-3", "cv-template-12", "cv-automation-7": the number never moves
  db::Json data;
};

// Maps a stage key of the default automations to a stage key of the
// workspace; none when the workspace has no stage for it.
using StageResolver = std::function<std::optional<std::string>(std::string_view)>;

// The default library: the five scripts (when asked for), the fifteen
// templates and the seven automations, each group in its numbering order.
// Every automation is off, with its trigger's stage passed through `stage_for`
// (an automation whose stage has no match is left out, its number unused) and
// its messages naming their template by library key. Reads the clock once;
// writes nothing.
std::vector<LibraryRecord> seed_playbook(bool include_scripts, const StageResolver& stage_for);

}  // namespace seed
