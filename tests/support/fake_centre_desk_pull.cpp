// The fake centre's desk records, paged back out to the desks.
#include "support/fake_centre_desk_pull.hpp"

#include <algorithm>
#include <map>

#include "support/fake_centre_desk.hpp"

namespace fake_centre {
namespace {

// A record sent again replaces the earlier version: only the newest of each
// (kind, key) is listed, under its new seq.
std::vector<const StoredRecord*> latest_after(const std::vector<StoredRecord>& records, std::int64_t after) {
  // The pointers lead into `records`, so the caller must hold the state's lock and add no record
  // while it uses them.
  std::map<std::pair<std::string, std::string>, const StoredRecord*> latest;
  // Records are appended in seq order, so the last one written for a name is the newest. With A at
  // 1, B at 2 and A again at 3, a mark of 0 lists B then A, and a mark of 2 lists A alone.
  for (const StoredRecord& record : records) latest[{record.kind, record.key}] = &record;
  std::vector<const StoredRecord*> listed;
  for (const auto& [name, record] : latest)
    if (record->seq > after) listed.push_back(record);
  // The map is in name order; next_after is a sound mark only if the page runs in seq order.
  std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) { return a->seq < b->seq; });
  return listed;
}

Reply list_records(DeskState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  if (!state.service) return Reply::refusal(404, "not_found", "Not found.");
  const std::int64_t after = request.query_number("after", 0);
  // The clamp comes before the cast, since a negative number would turn into a huge size.
  auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(request.query_number("page_size", 100), 1, 1000));
  if (state.page_cap > 0) size = std::min(size, state.page_cap);
  const auto listed = latest_after(state.records, after);
  Json data = Json::array();
  // An empty page gives the caller's own mark back.
  std::int64_t next_after = after;
  for (std::size_t i = 0; i < std::min(size, listed.size()); ++i) {
    const StoredRecord& record = *listed[i];
    data.push_back({{"kind", record.kind},
                    {"key", record.key},
                    {"data", record.data},
                    {"deleted", record.deleted},
                    {"seq", record.seq}});
    next_after = record.seq;
  }
  const Json body = {{"data", data}, {"pagination", {{"next_after", next_after}, {"has_more", listed.size() > size}}}};
  return Reply{200, body.dump()};
}

}  // namespace

void add_desk_records_listing(FakeCentre& centre, std::shared_ptr<DeskState> state) {
  centre.on("GET", "/desk/records/", [state](const Request& request) { return list_records(*state, request); });
}

}  // namespace fake_centre
