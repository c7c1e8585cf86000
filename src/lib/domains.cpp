#include "lib/domains.hpp"

#include "core/core.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lumoai/lumoai.hpp"
#include "sync/forward.hpp"

namespace lib {

void connect_domains() {
  core::set_hooks({
      .lead_event = &flow::on_lead_event,
      .score_lead = &lumoai::save_lead_score,
      .score_new_lead = &lumoai::score_new_lead,
      .lead_brief = &lumoai::brief_of_lead,
      .daily_score_pass = &lumoai::score_daily_pass,
      .call_queue_size = &insight::call_queue_items,
      .calls_op = &insight::calls_ops,
      .overview_figures = &insight::overview_figures,
  });
  crm_sync::set_message_status_hook(&flow::apply_message_status);
}

}  // namespace lib
