// Two small rules that shape a fresh sample centre: where leads come from
// depends on how they will end, and the overdue work falls on the leads an
// agent has left alone longest.
#include <algorithm>

#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr int kTrialStage = 3;

}  // namespace

std::array<int, 9> source_weights(int stage) {
  std::array<int, 9> weights{};
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const SourceRow& source = SAMPLE_SOURCES[i];
    weights[i] = stage == STAGE_ENROLLED ? source.weight_enrolled
                 : stage == STAGE_LOST   ? source.weight_lost
                                         : source.weight_open;
  }
  return weights;
}

std::vector<FollowUpCandidate> follow_up_candidates(std::span<const SampleLead> leads, int profile) {
  std::vector<FollowUpCandidate> candidates;
  for (std::size_t i = 0; i < leads.size(); ++i) {
    const SampleLead& lead = leads[i];
    if (lead.owner != profile || lead.group >= STAGE_ENROLLED || lead.created_minutes_ago) continue;
    candidates.push_back({static_cast<std::int64_t>(i) + 1, &lead});
  }
  // Trial-stage leads have their lesson on the calendar already: they get
  // follow-ups only when the other open leads are used up.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FollowUpCandidate& a, const FollowUpCandidate& b) {
    const bool a_trial = a.lead->group == kTrialStage;
    const bool b_trial = b.lead->group == kTrialStage;
    if (a_trial != b_trial) return b_trial;
    return a.lead->step_times.back() < b.lead->step_times.back();
  });
  return candidates;
}

}  // namespace seed
