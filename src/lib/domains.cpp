/*
 * Wires the domains together by handing out function pointers and one interface object, so that
 * core, the assistant, the sync and the centre's link reach each other's work without naming it.
 * The small adapters turn typed parameters into the JSON arguments that the insight functions
 * take.
 */
#include "lib/domains.hpp"

#include <cstdint>
#include <optional>

#include "centre/centre.hpp"
#include "core/core.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/forward.hpp"
#include "sync/sync.hpp"

namespace lib {
namespace {

db::Result<db::Json> call_queue(db::OpContext& ctx) {
  return insight::calls_ops(ctx, "calls.queue", db::Json::object());
}

db::Result<db::Json> overview_figures(db::OpContext& ctx, std::int64_t days, std::optional<std::int64_t> owner_id) {
  // The key is sent even without an owner: 7 days and no owner give {"days": 7, "owner_id": null}.
  const db::Json owner = owner_id ? db::Json(*owner_id) : db::Json(nullptr);
  return insight::overview_figures(ctx, db::Json{{"days", days}, {"owner_id", owner}});
}

// The centre's link stands for two workspace operations of the sync.
struct SyncWorkspaceOps final : centre::WorkspaceOps {
  db::Result<void> unlink(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) override {
    // The link learns only of success or the error; a value from the sync goes no further.
    CRM_TRY(crm_sync::unlink_workspace(app, token));
    return {};
  }
  db::Result<void> sync_now(const std::shared_ptr<db::App>& app, const std::optional<std::string>& token) override {
    CRM_TRY(crm_sync::sync_now(app, token));
    return {};
  }
};

}  // namespace

centre::WorkspaceOps& workspace_ops() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. It has no fields, so callers share no state through it.
  static SyncWorkspaceOps sync_workspace_ops;
  return sync_workspace_ops;
}

void connect_domains() {
  // Designated initialisers must follow the order in which the struct declares its members.
  core::set_hooks({
      .lead_event = &flow::on_lead_event,
      .lead_events = &flow::on_lead_events,
      .score_lead = &lumoai::save_lead_score,
      .score_new_lead = &lumoai::score_new_lead,
      .lead_brief = &lumoai::brief_of_lead,
      .daily_score_pass = &lumoai::score_daily_pass,
      .call_queue_size = &insight::call_queue_items,
  });
  lumoai::set_calls_and_reports({.call_queue = &call_queue, .overview_figures = &overview_figures});
  crm_sync::set_message_status_hook(&flow::apply_message_status);
}

}  // namespace lib
