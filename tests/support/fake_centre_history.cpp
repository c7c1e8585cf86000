// The fake centre's lead histories, single leads and the team activity feed.
#include "support/fake_centre_history.hpp"

#include <algorithm>

namespace fake_centre {
namespace {

using State = std::shared_ptr<HistoryState>;

// "/crm/leads/42/touches/" gives 42; none when the segment is not a number.
std::optional<std::int64_t> lead_of(const std::string& path) {
  const std::string prefix = "/crm/leads/";
  // The prefix is skipped by its length, not compared. For the example above, end is 13 and the
  // segment is substr(11, 2). Without a further slash, end is npos and substr takes the rest of
  // the path.
  const std::size_t end = path.find('/', prefix.size());
  try {
    std::size_t used = 0;
    const std::string segment = path.substr(prefix.size(), end - prefix.size());
    const std::int64_t id = std::stoll(segment, &used);
    // stoll stops at the first character it cannot use: "42x" would give 42 with used at 2 of 3,
    // so it counts as no number.
    if (used != segment.size()) return std::nullopt;
    return id;
  } catch (...) {
    // stoll throws on an empty, non-numeric or too large segment, and substr on a path shorter
    // than the prefix. Each case becomes no id, which the callers answer with 404.
    return std::nullopt;
  }
}

Reply not_found() { return Reply::refusal(404, "not_found", "Not found."); }

// The lead as this state or another group holds it; null when none does.
Json lead_record(const State& state, std::optional<std::int64_t> lead) {
  if (!lead) return Json();
  std::function<Json(std::int64_t)> elsewhere;
  {
    std::lock_guard hold(state->mutex);
    if (const auto found = state->leads.find(*lead); found != state->leads.end()) return found->second;
    // Copied under the mutex but called after the block has released it, so the callback can lock
    // this state itself without deadlock.
    elsewhere = state->other_leads;
  }
  return elsewhere ? elsewhere(*lead) : Json();
}

// The first `page_size` items of a lead's list, as one page.
Reply lead_list(const State& state, std::map<std::int64_t, Json> HistoryState::*lists, const Request& request) {
  const auto lead = lead_of(request.path);
  // lead_record locks the mutex itself, so this check has to come before the lock below. It also
  // turns away an empty id, which is what makes *lead valid further down.
  if (lead_record(state, lead).is_null()) return not_found();
  std::lock_guard hold(state->mutex);
  // The member pointer picks the map, so touches, stage history and follow-ups share this one
  // function.
  const auto& all = (*state).*lists;
  const auto found = all.find(*lead);
  // A known lead with no entry in the map answers 200 with an empty list; 404 is kept for unknown
  // leads.
  const Json items = found == all.end() ? Json::array() : found->second;
  // Without page_size the limit is 20; 0 is raised to 1 and 500 lowered to 100.
  const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(request.query_number("page_size", 20), 1, 100));
  Json page = Json::array();
  for (std::size_t i = 0; i < std::min(size, items.size()); ++i) page.push_back(items[i]);
  return Reply{200, Json{{"data", page}, {"pagination", {{"has_next", items.size() > size}}}}.dump()};
}

Reply one_lead(const State& state, const Request& request) {
  Json record = lead_record(state, lead_of(request.path));
  if (record.is_null()) return not_found();
  return Reply::data(std::move(record));
}

// The feed holds every entry in the test's order (newest first); "from" is
// recorded with the request and not applied, so a test sees what was asked.
Reply feed_page(const State& state, const Request& request) {
  std::lock_guard hold(state->mutex);
  const std::int64_t page = std::max<std::int64_t>(1, request.query_number("page", 1));
  const std::int64_t size = std::clamp<std::int64_t>(request.query_number("page_size", 100), 1, 100);
  const auto total = static_cast<std::int64_t>(state->feed.size());
  Json items = Json::array();
  // With 250 entries and a size of 100, page 3 covers indexes 200 to 249 and has_next is false, as
  // 300 is not below 250. A page past the end skips the loop and answers an empty list.
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
    items.push_back(state->feed[static_cast<std::size_t>(i)]);
  return Reply{200, Json{{"data", items}, {"pagination", {{"has_next", page * size < total}}}}.dump()};
}

}  // namespace

std::shared_ptr<HistoryState> add_history_endpoints(FakeCentre& centre) {
  // Each handler captures the shared pointer, so the state lives as long as the handlers do, even
  // if the test drops its own.
  auto state = std::make_shared<HistoryState>();
  centre.on("GET", "/crm/leads/*/", [state](const Request& request) { return one_lead(state, request); });
  centre.on("GET", "/crm/leads/*/touches/",
            [state](const Request& request) { return lead_list(state, &HistoryState::touches, request); });
  centre.on("GET", "/crm/leads/*/stage-history/",
            [state](const Request& request) { return lead_list(state, &HistoryState::stage_history, request); });
  centre.on("GET", "/crm/leads/*/follow-ups/",
            [state](const Request& request) { return lead_list(state, &HistoryState::follow_ups, request); });
  centre.on("GET", "/crm/team-activity/", [state](const Request& request) { return feed_page(state, request); });
  return state;
}

Json centre_touch(std::int64_t id, const std::string& channel, const std::string& direction, const std::string& summary,
                  const std::string& occurred_at) {
  return {{"id", id},
          {"channel", channel},
          {"direction", direction},
          {"summary", summary},
          {"outcome", nullptr},
          {"occurred_at", occurred_at},
          {"actor", {{"kind", "staff"}, {"id", 2}, {"display_name", "Aziza Rahimova"}}}};
}

Json centre_stage_entry(std::int64_t id, const std::string& from, const std::string& to, const std::string& to_name,
                        const std::string& created_at) {
  // Only the target stage gets a name of its own; the stage left behind shows its slug as its
  // name.
  return {{"id", id},
          {"created_at", created_at},
          {"from_stage", from.empty() ? Json() : Json{{"slug", from}, {"name", from}}},
          {"to_stage", {{"slug", to}, {"name", to_name}}},
          {"loss_reason", nullptr},
          {"note", ""},
          {"actor", {{"kind", "staff"}, {"id", 2}, {"display_name", "Aziza Rahimova"}}}};
}

Json feed_entry(std::int64_t lead, const std::string& time) {
  return {{"time", time}, {"lead", lead}, {"kind", "touch"}, {"summary", "Called the family"}};
}

}  // namespace fake_centre
