// Many leads moved to one stage or given one owner at once, a slice of the
// database lock at a time: 2,000 leads took one to twelve seconds under one
// hold, and every open window waited behind it.
#include <chrono>
#include <vector>

#include "core/handlers.hpp"
#include "core/hooks.hpp"
#include "core/leads.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"

namespace core {
namespace {

using db::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBulkLostReason = "Closed in a bulk update";

// Each listed lead in the list's order: whether it exists, its stage's key and
// its owner.
constexpr std::string_view kListedLeads = R"sql(
  SELECT l.id IS NOT NULL AS found, s.key AS stage_key, l.owner_id
  FROM json_each(?1) j LEFT JOIN leads l ON l.id = j.value LEFT JOIN stages s ON s.id = l.stage_id
  ORDER BY j.key)sql";
constexpr std::string_view kActiveUserCount = "SELECT COUNT(*) FROM users WHERE id = ?1 AND active = 1";

db::AppError lead_gone() { return db::app_error(db::ErrorCode::not_found, "That record no longer exists."); }

// One change given to every listed lead, one lead after another in the list's
// order. A slice is one transaction, so a kill or a failure never leaves a
// lead half changed: its stage or owner, timeline entry, event and what the
// sync sends of it land together.
class BulkChange {
 public:
  enum class Kind { stage, owner };

  // The arguments in the order their refusals come: for a move the stage key
  // (even without ids) and the reason, then the ids.
  static db::Result<BulkChange> read(Kind kind, const Json& args, std::optional<std::int64_t> actor) {
    BulkChange change(actor);
    if (kind == Kind::stage) {
      change.m_kind = Kind::stage;
      change.m_stage_key = CRM_TRY(db::arg_text(args, "stage_key", db::kMaxNameChars));
      // The reason is written to every lead moved: it is bounded before it is multiplied.
      change.m_reason = CRM_TRY(lost_reason_arg(args)).value_or(std::string(kBulkLostReason));
    } else {
      change.m_owner = db::arg_opt_i64(args, "owner_id");
    }
    change.m_ids = CRM_TRY(db::arg_ids(args, "ids"));
    return change;
  }

  // The refusal the first lead that cannot be changed would give, going down
  // the list, before any lead is written: a missing lead, or for a lead that
  // would change an unknown stage or an owner who is not an active user.
  db::Result<void> check(db::Connection& conn) const {
    if (m_ids.empty()) return {};
    const std::optional<db::AppError> target_refused = CRM_TRY(target_refusal(conn));
    std::optional<db::AppError> first;
    CRM_TRY(db::for_each_row(conn, kListedLeads, {Json(m_ids).dump()}, [&](const db::RowView& lead) {
      if (first) return;
      if (lead.integer(0) != 1) first = lead_gone();
      if (!first && target_refused && needs_change(lead)) first = target_refused;
    }));
    if (first) return std::move(*first);
    return {};
  }

  bool done() const { return m_next >= m_ids.size(); }

  // Changes leads in one transaction until `time` is up (at least one lead). A
  // lead deleted since the check is skipped and counted. Any other failure
  // undoes the slice and is given back; the change stops there, the slices
  // before it kept.
  db::Result<void> slice(db::Connection& conn, WriteSliceTime time) {
    db::Transaction transaction = CRM_TRY(db::Transaction::begin(conn));
    // Read once for the slice, not again for every lead moved: nobody else
    // can change the automations while this hold lasts.
    const LeadEventHandler automations = lead_events();
    CRM_TRY(change_until(conn, time, automations));
    return transaction.commit();
  }

  // {changed}, with the number of leads skipped as deleted when there were any.
  Json reply() const {
    Json reply = {{"changed", m_changed}};
    if (m_skipped > 0) reply["skipped"] = m_skipped;
    return reply;
  }

 private:
  explicit BulkChange(std::optional<std::int64_t> actor) : m_actor(actor) {}

  db::Result<std::optional<db::AppError>> target_refusal(db::Connection& conn) const {
    if (m_kind == Kind::stage) {
      auto stage = stage_id_by_key(conn, m_stage_key);
      if (!stage.ok()) return std::optional(std::move(stage).error());
      return std::optional<db::AppError>();
    }
    if (!m_owner || CRM_TRY(db::query_i64(conn, kActiveUserCount, {*m_owner})) > 0)
      return std::optional<db::AppError>();
    return std::optional(not_on_team());
  }

  bool needs_change(const db::RowView& lead) const {
    if (m_kind == Kind::stage) return lead.text(1).value_or("") != m_stage_key;
    return lead.integer(2) != m_owner;
  }

  db::Result<void> change_until(db::Connection& conn, WriteSliceTime& time, const LeadEventHandler& automations) {
    while (!done()) {
      const std::int64_t id = m_ids[m_next++];
      // A lead is found missing before anything of it is written, so a
      // skipped lead needs nothing undone (a savepoint a lead copied every
      // page the lead touched once more).
      auto changed = change_one(conn, id, automations);
      if (changed.ok() && changed.value()) ++m_changed;
      if (!changed.ok() && changed.error().code() == db::ErrorCode::not_found) ++m_skipped;
      if (!changed.ok() && changed.error().code() != db::ErrorCode::not_found) return std::move(changed).error();
      if (!time.room_for_another()) break;
    }
    return {};
  }

  // Whether the lead changed.
  db::Result<bool> change_one(db::Connection& conn, std::int64_t id, const LeadEventHandler& automations) {
    if (m_kind == Kind::owner) return set_lead_owner(conn, id, m_owner, m_actor);
    return move_lead_stage(conn, id, m_stage_key, m_reason, m_actor, automations);
  }

  const std::optional<std::int64_t> m_actor;
  Kind m_kind = Kind::owner;
  std::string m_stage_key;
  std::string m_reason;
  std::optional<std::int64_t> m_owner;
  std::vector<std::int64_t> m_ids;
  std::size_t m_next = 0;
  std::int64_t m_changed = 0;
  std::int64_t m_skipped = 0;
};

db::Result<void> change_in_slices(db::App& app, BulkChange& change) {
  // Copied beside the lock between slices, the log never grows to where the
  // clock's upkeep must empty it under the lock while the change goes on;
  // copied only as often as that needs, since each copy ends with the disk's
  // sync and every slice writes the pages it shares with the next again.
  db::ShortLog log(app, db::ShortLog::Pace::when_grown);
  for (bool first = true;; first = false) {
    {
      auto conn = app.db.lock();
      const db::TimedHold timed;  // each slice is a hold of its own in the hold report
      if (conn.poisoned()) return db::poisoned_lock();
      const auto started = Clock::now();
      if (first) CRM_TRY(change.check(**conn));
      CRM_TRY(db::set_page_cache(**conn, kLongWritePageCacheKiB));
      CRM_TRY(change.slice(**conn, WriteSliceTime(app, started)));
    }
    if (change.done()) return {};
    db::hand_over_lock(app);
    log.between_holds();
  }
}

db::Result<Json> change_leads_in_slices(db::App& app, BulkChange::Kind kind, std::optional<std::int64_t> actor,
                                        const Json& args) {
  BulkChange change = CRM_TRY(BulkChange::read(kind, args, actor));
  const auto changed = change_in_slices(app, change);
  restore_page_cache(app);
  CRM_TRY(changed);
  return change.reply();
}

}  // namespace

db::Result<Json> assign_leads(db::App& app, std::optional<std::int64_t> actor, const Json& args) {
  return change_leads_in_slices(app, BulkChange::Kind::owner, actor, args);
}

db::Result<Json> move_leads_in_bulk(db::App& app, std::optional<std::int64_t> actor, const Json& args) {
  return change_leads_in_slices(app, BulkChange::Kind::stage, actor, args);
}

}  // namespace core
