// The fake centre's recordings: the multipart upload of a call recording
// (POST /desk/recordings/) and the stream of recording results the desk pages
// through (GET /desk/recordings/?after=SEQ&page_size=N). Refusals are scripted
// per test with FakeCentre::script.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

struct RecordingUpload {
  std::vector<std::string> part_names;  // in the order they came
  std::map<std::string, std::string> fields;
  std::string filename;
  std::string content_type;
  std::size_t bytes = 0;
  std::string idempotency_key;
  std::int64_t id = 0;  // the id the centre gave it
};

// What the recordings hold; a test may change it while the centre runs (under `mutex`).
struct RecordingsState {
  std::mutex mutex;
  std::vector<RecordingUpload> uploads;  // taken uploads only
  std::vector<Json> results;             // result items, each with its `seq`
  std::int64_t next_id = 501;
  std::string upload_status = "uploaded";  // the status word of an accepted upload

  // Appends a result item with the next `seq` (one above the highest so far).
  void add_result(Json item);
};

// The parts the centre takes, in this order; optional ones may be missing:
// call, duration_sec, started_at?, lead?, language?, file. An upload out of
// this order, or without call or file, is refused 400 "bad_parts".
std::shared_ptr<RecordingsState> add_recording_endpoints(FakeCentre& centre);

// A result item: {id, status, call_key, transcript, review, error, duration_sec}
// (null members where none is given); `seq` is set by add_result.
Json recording_result(std::int64_t id, const std::string& status, const std::optional<std::string>& call_key,
                      const Json& transcript = nullptr, const Json& review = nullptr);
// A review as the centre grades a recording: rubric marks, summary and next step.
Json centre_recording_review();

}  // namespace fake_centre
