// The fake centre's CRM lists that the desk's pull reads: stages, sources,
// leads and follow-ups. Leads and follow-ups are paged newest change first
// ("ordering=-updated_at", "page", "page_size"), as the centre pages them;
// every list answer carries an ETag of its content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

// What the lists hold; a test may change it while the centre runs (under `mutex`).
struct PullState {
  std::mutex mutex;
  Json stages = Json::array();
  Json sources = Json::array();
  std::vector<Json> leads;       // records as the centre gives them, each with "updated_at"
  std::vector<Json> follow_ups;  // the same
  int refused_lead_page = 0;     // a page of leads answered with `refused_answer` (0: none)
  Reply refused_answer = Reply::refusal(503, "unavailable", "Try again later.");
  // Called (under `mutex`) before a page of leads or follow-ups is made, with
  // the list and the request: a test takes records out of the list or puts
  // new ones in between the pages of a desk's walk, as a busy centre does.
  std::function<void(PullState&, std::vector<Json>& list, const Request& request)> before_page;

  // A list newest first, kept between the pages of a walk: sorting tens of
  // thousands of records for every page made the fake the slow end of a
  // pull. Made again when the list's size or storage changes, or by merge_lead.
  struct Order {
    const Json* storage = nullptr;
    std::size_t size = 0;
    std::vector<const Json*> records;
  };
  Order leads_order, follow_ups_order;

  // Marks lead `from` as merged into lead `into` at `at` (it stays listed, with state "merged").
  void merge_lead(std::int64_t from, std::int64_t into, const std::string& at);
};

std::shared_ptr<PullState> add_pull_endpoints(FakeCentre& centre);

// This machine's time now as the centre writes it ("2026-12-14T10:00:00Z").
std::string utc_now();
// A lead's stage as the centre lists it: slug "stage-N", name "Stage N", open.
Json listed_stage(std::int64_t stage_id);
// A lead record as the centre lists it: stage `stage_id` (slug "stage-N"),
// owner staff:`owner_id`, a student named `name`.
Json centre_lead(std::int64_t id, const std::string& name, std::int64_t stage_id, std::int64_t owner_id,
                 const std::string& updated_at);
// A follow-up record of lead `lead_id`, pending, assigned to staff:`assignee_id`.
Json centre_follow_up(std::int64_t id, std::int64_t lead_id, const std::string& purpose, std::int64_t assignee_id,
                      const std::string& due_at, const std::string& updated_at);
// `leads` leads (ids 1…) over five stages and four owners, and `follow_ups`
// follow-ups spread over them, changed one second apart; for benchmarks.
void fill_pull_sample(PullState& state, std::int64_t leads, std::int64_t follow_ups);

}  // namespace fake_centre
