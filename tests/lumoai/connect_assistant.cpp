// The assistant's tests connect core to the assistant as start-up does, before
// any test runs, and to nothing else: the automations and the calls and reports
// stand above the assistant, and its tests must not need them. A test of the
// facts brief hands in calls and reports of its own.
#include "core/core.hpp"
#include "lumoai/lumoai.hpp"

namespace {

const bool kConnected = (core::set_hooks({
                             .score_lead = &lumoai::save_lead_score,
                             .score_new_lead = &lumoai::score_new_lead,
                             .lead_brief = &lumoai::brief_of_lead,
                             .daily_score_pass = &lumoai::score_daily_pass,
                         }),
                         true);

}  // namespace
