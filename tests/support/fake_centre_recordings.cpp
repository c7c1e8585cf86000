// The fake centre's recordings: the upload that checks its parts' order and
// the paged stream of results.
#include "support/fake_centre_recordings.hpp"

#include <algorithm>
#include <map>

namespace fake_centre {
namespace {

using State = std::shared_ptr<RecordingsState>;

// A part is optional only in that in_centre_order may skip its place here.
constexpr const char* kPartOrder[] = {"call", "duration_sec", "started_at", "lead", "language", "file"};

// Whether the names follow the centre's order, with call and file present.
bool in_centre_order(const std::vector<std::string>& names) {
  // The place only moves forward: call, lead, file match at 0, 3 and 5, while call, lead,
  // started_at runs off the end looking for started_at and is refused.
  std::size_t at = 0;
  for (const std::string& name : names) {
    while (at < std::size(kPartOrder) && name != kPartOrder[at]) ++at;
    // An unknown, repeated or late name ends here.
    if (at == std::size(kPartOrder)) return false;
    ++at;
  }
  // The walk alone would accept a list without call or file, so both ends are checked; the empty
  // test must come first, as front() and back() need an element.
  return !names.empty() && names.front() == "call" && names.back() == "file";
}

Reply take_upload(const State& state, const Request& request) {
  RecordingUpload upload;
  for (const Request::Part& part : request.parts) {
    upload.part_names.push_back(part.name);
    if (part.name == "file") {
      upload.filename = part.filename;
      upload.content_type = part.content_type;
      upload.bytes = part.content.size();
    } else {
      upload.fields[part.name] = part.content;
    }
  }
  // Refusing before the lock and the id means a refused upload uses up no id and is not recorded.
  if (!in_centre_order(upload.part_names))
    return Reply{400, Json{{"code", "bad_parts"}, {"message", "The upload's parts are out of order."}}.dump()};
  upload.idempotency_key = request.header("Idempotency-Key").value_or("");
  // Held until the reply is built, because the id, the list and the status word may all be changed
  // by another thread.
  std::lock_guard hold(state->mutex);
  upload.id = state->next_id++;
  state->uploads.push_back(upload);
  return Reply::data({{"id", upload.id}, {"status", state->upload_status}}, 201);
}

Reply results_after(const State& state, const Request& request) {
  const std::int64_t after = request.query_number("after", 0);
  // A page size of 0 becomes 1 and 1000 becomes 500.
  const std::int64_t size = std::clamp<std::int64_t>(request.query_number("page_size", 100), 1, 500);
  std::lock_guard hold(state->mutex);
  // These point into state->results, so they hold only under the lock; the page copies the items
  // before it is released.
  std::vector<const Json*> later;
  for (const Json& item : state->results)
    if (item.value("seq", std::int64_t{0}) > after) later.push_back(&item);
  // Sorting comes before the cut: with seqs 5, 4, 6, after=3 and page_size=2 give 4 and 5, and
  // after=5 then gives 6.
  std::sort(later.begin(), later.end(),
            [](const Json* a, const Json* b) { return a->value("seq", 0) < b->value("seq", 0); });
  Json page = Json::array();
  for (const Json* item : later) {
    if (static_cast<std::int64_t>(page.size()) == size) break;
    page.push_back(*item);
  }
  return Reply::data(std::move(page));
}

}  // namespace

// Takes no lock itself, so the caller must hold `mutex` while the centre runs.
void RecordingsState::add_result(Json item) {
  std::int64_t highest = 0;
  // Starting from 0 gives the first item seq 1; after 4 and 9 the next is 10.
  for (const Json& result : results) highest = std::max(highest, result.value("seq", std::int64_t{0}));
  // Overwrites a seq the item already carries.
  item["seq"] = highest + 1;
  results.push_back(std::move(item));
}

// Both handlers keep their own shared pointer, so the state lives on even if the caller drops the
// returned one.
std::shared_ptr<RecordingsState> add_recording_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<RecordingsState>();
  centre.on("POST", "/desk/recordings/", [state](const Request& request) { return take_upload(state, request); });
  centre.on("GET", "/desk/recordings/", [state](const Request& request) { return results_after(state, request); });
  return state;
}

Json recording_result(std::int64_t id, const std::string& status, const std::optional<std::string>& call_key,
                      const Json& transcript, const Json& review) {
  return {{"id", id},
          {"status", status},
          {"call_key", call_key ? Json(*call_key) : Json()},
          {"transcript", transcript},
          {"review", review},
          {"error", nullptr},
          {"duration_sec", 95}};
}

Json centre_recording_review() {
  return {{"rubric",
           {{{"key", "greeting"}, {"score", 9}, {"comment", "Warm and clear opening."}},
            {{"key", "discovery"}, {"score", 7}},
            {{"key", "closing"}, {"score", 8}}}},
          {"summary", "The parent heard the schedule and agreed to a trial lesson."},
          {"highlights", {"Named the child's goal back to the parent."}},
          {"improvements", {"Confirm the trial date before ending the call."}},
          {"next_step", "Send the trial lesson time by SMS."}};
}

}  // namespace fake_centre
