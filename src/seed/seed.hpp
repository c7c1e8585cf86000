// The sample workspace: the demo centre that a workspace in sample mode holds,
// generated afresh on every reset.
#pragma once

#include <functional>
#include <string>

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

}  // namespace seed
