// Gives a newly linked centre the default library (the sample's call scripts,
// message templates and automations) once, from the first administrator's
// desk that finds it unseeded, and puts the same library into this desk's own
// tables so it is there even when the centre would not take it.
#include <iostream>
#include <set>
#include <utility>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "seed/seed.hpp"
#include "sync/desk_records.hpp"
#include "sync/internal.hpp"
#include "sync/library.hpp"
#include "sync/locked.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kCachedKeys = "SELECT kind, key FROM desk_cache WHERE deleted = 0";
constexpr std::string_view kOpenStages = "SELECT key FROM stages WHERE kind = 'open' ORDER BY position";
constexpr std::string_view kStageKeys = "SELECT key FROM stages";
constexpr std::string_view kWonStage = "SELECT key FROM stages WHERE kind = 'won' ORDER BY position LIMIT 1";
constexpr std::string_view kLostStage = "SELECT key FROM stages WHERE kind = 'lost' ORDER BY position LIMIT 1";
constexpr std::string_view kSeededKind = "setting";
constexpr std::string_view kSeededKey = "library_seeded";

using CacheKey = std::pair<std::string, std::string>;

// What the seeding reads, under one hold of the lock.
struct SeedingState {
  std::set<CacheKey> cached;  // the records the centre already holds
  LibraryStages stages;
  bool records_pulled = false;  // the desk records were pulled at least once
  bool seeded = false;
  std::optional<std::string> person_key;  // "staff:12"
};

std::string text_or_empty(const Json& row, std::string_view name) {
  return db::json_text(db::member_or_null(row, name));
}

db::Result<std::vector<std::string>> stage_key_list(db::Connection& conn, std::string_view sql) {
  std::vector<std::string> keys;
  for (const Json& row : CRM_TRY(db::query_json(conn, sql))) keys.push_back(text_or_empty(row, "key"));
  return keys;
}

db::Result<SeedingState> read_state(db::Connection& conn, std::int64_t person) {
  SeedingState state;
  for (const Json& row : CRM_TRY(db::query_json(conn, kCachedKeys)))
    state.cached.emplace(text_or_empty(row, "kind"), text_or_empty(row, "key"));
  state.stages.open = CRM_TRY(stage_key_list(conn, kOpenStages));
  for (std::string& key : CRM_TRY(stage_key_list(conn, kStageKeys))) state.stages.all.insert(std::move(key));
  state.stages.won = CRM_TRY(db::query_text(conn, kWonStage));
  state.stages.lost = CRM_TRY(db::query_text(conn, kLostStage));
  const auto marks = db::stored_setting(conn, "sync_marks");
  state.records_pulled = marks && marks->is_object() && !db::member_or_null(*marks, "records").is_null();
  state.seeded = CRM_TRY(desk_cache_entry(conn, kSeededKind, kSeededKey)).has_value();
  state.person_key = CRM_TRY(principal_key(conn, person));
  return state;
}

std::vector<seed::LibraryRecord> library(const LibraryStages& stages) {
  return seed::seed_playbook(true, [&](std::string_view key) { return library_stage_key(stages, key); });
}

// The records the centre does not hold yet, in the library's order, and the marker last.
DeskBatch offer(const SeedingState& state) {
  DeskBatch batch;
  for (seed::LibraryRecord& record : library(state.stages)) {
    if (state.cached.contains({record.kind, record.key})) continue;
    batch.push_back({std::move(record.kind), std::move(record.key), std::move(record.data), false, {}});
  }
  const Json by = state.person_key ? Json(*state.person_key) : Json(nullptr);
  batch.push_back(
      {std::string(kSeededKind), std::string(kSeededKey), Json{{"at", db::now_iso()}, {"by", by}}, false, {}});
  return batch;
}

// Offers the library on behalf of `person`. A refusal is only written to the
// error output: the offer is made again at the end of every cycle until taken.
SyncResult<void> offer_library(db::App& app, std::int64_t person, const SeedingState& state) {
  const centre::CentreReply reply = SYNC_TRY(post_desk_records(app, person, offer(state)));
  if (reply_class(reply.status) != ReplyClass::accepted) {
    std::cerr << "[crm] the library was not taken by the centre: " << refusal_text(reply) << '\n';
    return {};
  }
  return pull_desk_records(app);
}

std::string_view library_table(std::string_view kind) {
  if (kind == "script") return "scripts";
  if (kind == "template") return "templates";
  return "automations";
}

// Writes the library records this desk does not have yet, each as the desk
// service's record would be taken in, so that a library row here is the row
// any other desk makes of the same record; the number written.
db::Result<std::int64_t> apply_library(db::Connection& conn, const LibraryStages& stages) {
  std::int64_t applied = 0;
  PullChanges changes;
  for (const seed::LibraryRecord& record : library(stages)) {
    if (CRM_TRY(local_id_by_external(conn, library_table(record.kind), record.key))) continue;
    const Json desk_record{{"kind", record.kind}, {"key", record.key}, {"data", record.data}, {"deleted", false}};
    if (CRM_TRY(apply_desk_record(conn, desk_record, changes)) == DeskApply::applied) ++applied;
  }
  return applied;
}

SyncResult<void> apply_locally(db::App& app, const LibraryStages& stages) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  std::int64_t applied = 0;
  CRM_TRY(in_pull_transaction(**conn, [&]() -> db::Result<void> {
    applied = CRM_TRY(apply_library(**conn, stages));
    return {};
  }));
  if (applied > 0)
    CRM_TRY(db::emit_event(**conn, "lead.updated", "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
  return {};
}

bool desk_service_missing() {
  auto status = sync_status().lock();
  return !status.poisoned() && status->desk == false;
}

}  // namespace

std::optional<std::string> library_stage_key(const LibraryStages& stages, std::string_view key) {
  if (stages.all.contains(std::string(key))) return std::string(key);
  const auto open_at = [&](std::size_t index) -> std::optional<std::string> {
    if (stages.open.empty()) return std::nullopt;
    return stages.open.size() > index ? stages.open[index] : stages.open.back();
  };
  if (key == "lost") return stages.lost;
  if (key == "enrolled") return stages.won;
  if (key == "trial") return open_at(2);
  if (key == "negotiation") return open_at(3);
  return std::nullopt;
}

SyncResult<void> seed_library(db::App& app, std::int64_t person) {
  SeedingState state;
  {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    state = CRM_TRY(read_state(**conn, person));
  }
  if (state.seeded) return {};
  const bool no_desk = desk_service_missing();
  if (!no_desk) {
    if (!state.records_pulled) return {};  // what the centre holds is not known yet
    SYNC_TRY(offer_library(app, person, state));
  }
  return apply_locally(app, state.stages);
}

}  // namespace crm_sync
