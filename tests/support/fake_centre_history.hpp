// The fake centre's lead histories and the team's activity: a lead's touches,
// its stage history, its follow-ups and the lead itself as one record (what
// the desk asks for when a lead is opened), and the team activity feed, paged
// newest first. Scripted replies (FakeCentre::script) give the refusals, 429s
// and slow answers; an unknown lead answers 404. A lead that another group
// holds (`other_leads`) answers with its own page and no history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

// What the centre holds; a test may change it while the centre runs (under `mutex`).
struct HistoryState {
  std::mutex mutex;
  std::map<std::int64_t, Json> leads;          // centre id -> the lead record
  std::map<std::int64_t, Json> touches;        // centre id -> array of touch records
  std::map<std::int64_t, Json> stage_history;  // centre id -> array of entries
  std::map<std::int64_t, Json> follow_ups;     // centre id -> array of follow-up records
  std::vector<Json> feed;                      // team activity entries, newest first
  // The page of a lead held elsewhere (the leads a desk registered, the
  // listed ones), null when the centre holds no such lead; unset: none.
  // Called without `mutex`.
  std::function<Json(std::int64_t)> other_leads;
};

std::shared_ptr<HistoryState> add_history_endpoints(FakeCentre& centre);

// A touch record of the centre.
Json centre_touch(std::int64_t id, const std::string& channel, const std::string& direction, const std::string& summary,
                  const std::string& occurred_at);
// A stage-history entry from stage slug `from` (empty: the lead's creation) to `to`.
Json centre_stage_entry(std::int64_t id, const std::string& from, const std::string& to, const std::string& to_name,
                        const std::string& created_at);
// One entry of the team activity feed naming lead `lead`.
Json feed_entry(std::int64_t lead, const std::string& time);

}  // namespace fake_centre
