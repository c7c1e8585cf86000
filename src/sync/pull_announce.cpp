// What a pull step changed, told to the rest of the desk once its writes have
// committed: leads re-scored, and the events that make open windows refresh.
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "db/events.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/pull.hpp"

namespace crm_sync {
namespace {

// Leads re-scored per hold of the database lock: a first pull re-scores tens
// of thousands, and the interface's polls must get in between.
constexpr std::size_t kRescoreBatch = 200;
constexpr std::size_t kMostNamedNewLeads = 3;

db::Result<void> rescore_leads(db::App& app, std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::size_t start = 0; start < ids.size(); start += kRescoreBatch) {
    auto conn = app.db.lock();
    if (conn.poisoned()) return db::poisoned_lock();
    const std::size_t end = std::min(ids.size(), start + kRescoreBatch);
    for (std::size_t i = start; i < end; ++i)
      (void)lumoai::save_lead_score(**conn, ids[i]);  // a lead that cannot be scored keeps its score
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
  auto conn = app.db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(write_events(**conn, changes));
  touch_leads(**conn, changes);
  return {};
}

}  // namespace crm_sync
