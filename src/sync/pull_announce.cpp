// What a pull step changed, told to the rest of the desk once its writes have
// committed: leads re-scored, and the events that make open windows refresh.
#include <algorithm>
#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/events.hpp"
#include "db/hold_watch.hpp"
#include "db/transaction.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/locked.hpp"
#include "sync/pull.hpp"

namespace crm_sync {
namespace {

// Leads re-score in short holds of the database lock: a first pull re-scores
// tens of thousands, and the interface's polls must get in between. A hold
// ends after a time rather than a count, since one lead's scoring costs more
// the longer its history and the busier the machine. The commit comes on top:
// scoring for 20 ms held the lock 21-25 ms.
constexpr auto kRescoreHold = std::chrono::milliseconds(15);
constexpr std::size_t kMostNamedNewLeads = 3;

// One hold of the lock: scores the leads from `next` on until the hold's time
// is up, in one commit. Gives where it stopped.
db::Result<std::size_t> rescore_one_hold(db::App& app, const std::vector<std::int64_t>& ids, std::size_t next) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  db::HoldTime time(kRescoreHold);
  auto transaction = CRM_TRY(db::Transaction::begin(**conn));  // one commit a hold, not one a lead
  do {
    (void)lumoai::save_lead_score(**conn, ids[next++]);  // a lead that cannot be scored keeps its score
  } while (next < ids.size() && time.room_for_another());
  CRM_TRY(transaction.commit());
  return next;
}

db::Result<void> rescore_leads(db::App& app, std::vector<std::int64_t> ids) {
  const db::HoldingOperation holding(kRescoreHolds);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  db::ShortLog log(app);
  std::size_t next = 0;
  while (next < ids.size()) {
    next = CRM_TRY(rescore_one_hold(app, ids, next));
    if (next == ids.size()) break;
    hand_over_lock(app);
    log.between_holds();
  }
  return {};
}

db::Result<void> announce_new_leads(db::Connection& conn, const std::vector<PulledLead>& leads) {
  if (leads.size() > kMostNamedNewLeads) {
    CRM_TRY(db::emit_event(conn, "lead.created", "", "", std::nullopt, std::nullopt, db::Notify::no,
                           Json{{"count", leads.size()}}));
    return {};
  }
  for (const PulledLead& lead : leads)
    CRM_TRY(db::emit_event(conn, "lead.created", "New lead: " + lead.name, "From your centre", lead.lead_id,
                           lead.owner_id, db::Notify::yes, Json{{"lead_id", lead.lead_id}, {"from_centre", true}}));
  return {};
}

db::Result<void> announce_flag(db::Connection& conn, bool set, std::string_view kind) {
  if (set) CRM_TRY(db::emit_event(conn, kind, "", "", std::nullopt, std::nullopt, db::Notify::no, Json::object()));
  return {};
}

db::Result<void> write_events(db::Connection& conn, const PullChanges& changes) {
  CRM_TRY(announce_new_leads(conn, changes.new_leads));
  CRM_TRY(announce_flag(conn, changes.leads_changed || changes.settings_changed, "lead.updated"));
  CRM_TRY(announce_flag(conn, changes.tasks_changed, "task.changed"));
  CRM_TRY(announce_flag(conn, changes.calls_changed, "call.finished"));
  CRM_TRY(announce_flag(conn, changes.messages_changed, "message.status"));
  return {};
}

// A family's reply touches its lead: the lead is scored again and no
// automation fires.
void touch_leads(db::Connection& conn, const PullChanges& changes) {
  for (const auto& [lead_id, message_id] : changes.lead_events)
    if (auto scored = lumoai::save_lead_score(conn, lead_id); !scored.ok())
      std::cerr << "[crm] automations: " << scored.error().text() << std::endl;
}

}  // namespace

db::Result<void> announce_pulled(PullChanges changes, db::App& app) {
  if (changes.empty()) return {};
  CRM_TRY(rescore_leads(app, std::move(changes.rescore)));
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(write_events(**conn, changes));
  touch_leads(**conn, changes);
  return {};
}

}  // namespace crm_sync
