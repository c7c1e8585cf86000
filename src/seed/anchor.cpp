// Where each sample lead's history ends. Fresh enquiries and unanswered
// messages end at an exact moment; every other history ends a few working days
// back, the late agent's further back than the rest.
#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr int kRepliesFrom = 11 * 60;  // local minute from which a family expects an answer
constexpr int kRepliesUntil = 19 * 60;
constexpr std::int64_t kUsualDaysBack[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 9};

bool outside_hours(Moment moment) {
  const int minute = local_minute(moment);
  return is_sunday(local_date(moment)) || minute < kRepliesFrom || minute >= kRepliesUntil;
}

std::int64_t usual_days_back(SampleContext& ctx) { return kUsualDaysBack[ctx.rng.below(std::size(kUsualDaysBack))]; }

}  // namespace

LeadAnchor anchor_time(SampleContext& ctx, SampleLead& lead) {
  if (lead.created_minutes_ago) return {ctx.now - *lead.created_minutes_ago * 60, 0};
  if (lead.pending_message) {
    const Moment at = ctx.now - lead.pending_minutes_ago * 60;
    lead.outside_hours = outside_hours(at);
    return {at, 0};
  }
  if (lead.group == 0) return {std::nullopt, ctx.rng.between(0, 1)};
  if (lead.owner == static_cast<int>(WEAK_AGENT) && ctx.rng.chance(0.75)) return {std::nullopt, ctx.rng.between(3, 7)};
  return {std::nullopt, usual_days_back(ctx)};
}

}  // namespace seed
