/*
 * Stores what desks send: batches of records, each kept whole or not at all, and single touches.
 * Records take their seq from one counter whether they come by request or through put(), so seq
 * gives a single order of arrival. The handlers and the DeskState methods take the same mutex, and
 * the reading methods return copies that a test can inspect while requests go on.
 */
#include "support/fake_centre_desk.hpp"

#include "support/fake_centre_desk_pull.hpp"

namespace fake_centre {
namespace {

Reply unreadable(std::string message) {
  return Reply{
      400,
      Json{{"code", "invalid"}, {"message", "The request is not valid."}, {"errors", {{"body", {message}}}}}.dump()};
}

bool is_record(const Json& record) {
  // Each contains() must come before the read of that member, which has to exist in a const Json.
  // "data" may hold anything, even null; the key may not be empty, though the kind may.
  return record.is_object() && record.contains("kind") && record["kind"].is_string() && record.contains("key") &&
         record["key"].is_string() && !record["key"].get<std::string>().empty() && record.contains("data") &&
         record.contains("deleted") && record["deleted"].is_boolean();
}

Reply store_records(DeskState& state, const Request& request) {
  const Json body = request.json();
  std::lock_guard hold(state.mutex);
  // Tested before the body, so a switched-off service answers 404 to a malformed request too.
  if (!state.service) return Reply::refusal(404, "not_found", "Not found.");
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array())
    return unreadable("Send the records as a list.");
  // The whole batch is checked before the next loop stores anything: if the second of two records
  // is refused, the first is not kept and no seq is used up.
  for (const Json& record : body["records"]) {
    if (!is_record(record)) return unreadable("Each record needs a kind, a key, data and deleted.");
    if (state.refused.contains({record["kind"].get<std::string>(), record["key"].get<std::string>()}))
      return Reply{422, Json{{"code", "invalid"},
                             {"message", "Some records were not saved."},
                             {"errors", {{"data", {"This record is not accepted."}}}}}
                            .dump()};
  }
  Json seqs = Json::array();
  for (const Json& record : body["records"]) {
    // A record sent again is appended beside its earlier version, not written over it. With
    // next_seq at 5, two records get 5 and 6.
    state.records.push_back({record["kind"], record["key"], record["data"], record["deleted"].get<bool>(),
                             state.next_seq, request.bearer()});
    seqs.push_back(state.next_seq++);
  }
  return Reply::data({{"stored", seqs.size()}, {"seqs", seqs}});
}

// "/crm/leads/42/touches/" gives "42".
std::string lead_of(const std::string& path) {
  const std::string prefix = "/crm/leads/";
  const std::size_t end = path.find('/', prefix.size());
  return path.substr(prefix.size(), end - prefix.size());
}

// The service switch is not looked at, so touches are still accepted while the desk records answer
// 404.
Reply store_touch(DeskState& state, const Request& request) {
  const Json body = request.json();
  if (!body.is_object() || !body.contains("summary") || !body["summary"].is_string() ||
      body["summary"].get<std::string>().empty())
    return Reply{422, Json{{"code", "invalid"},
                           {"message", "The touch is not valid."},
                           {"errors", {{"summary", {"This field is required."}}}}}
                          .dump()};
  std::lock_guard hold(state.mutex);
  const std::int64_t id = state.next_touch++;
  state.touches.push_back({id, lead_of(request.path), body, request.bearer()});
  // The id goes into the answer only; the stored touch keeps the body as it was sent.
  Json reply = body;
  reply["id"] = id;
  return Reply::data(reply, 201);
}

}  // namespace

// Bars later requests only: records already stored stay, and put() does not consult this set.
void DeskState::refuse(std::string kind, std::string key) {
  std::lock_guard hold(mutex);
  refused.emplace(std::move(kind), std::move(key));
}

void DeskState::switch_service(bool on) {
  std::lock_guard hold(mutex);
  service = on;
}

std::int64_t DeskState::put(std::string kind, std::string key, Json data, bool deleted) {
  std::lock_guard hold(mutex);
  // The empty bearer tells a record placed by a test from one a request brought with its key.
  records.push_back({std::move(kind), std::move(key), std::move(data), deleted, next_seq, ""});
  return next_seq++;
}

std::vector<StoredRecord> DeskState::stored() {
  std::lock_guard hold(mutex);
  return records;
}

std::vector<StoredTouch> DeskState::received_touches() {
  std::lock_guard hold(mutex);
  return touches;
}

std::shared_ptr<DeskState> add_desk_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<DeskState>();
  centre.on("POST", "/desk/records/", [state](const Request& request) { return store_records(*state, request); });
  centre.on("POST", "/crm/leads/*/touches/", [state](const Request& request) { return store_touch(*state, request); });
  add_desk_records_listing(centre, state);
  return state;
}

}  // namespace fake_centre
