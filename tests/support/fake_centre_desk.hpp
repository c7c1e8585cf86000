// The fake centre's desk service and the touches of its CRM: POST
// /desk/records/ keeps the records a desk sends, one sequence number each,
// GET /desk/records/ gives every desk the latest of each record back, and
// POST /crm/leads/{id}/touches/ keeps the touches. Tests mark records the
// centre refuses, switch the desk service off, and read what arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

// A desk record as the centre stored it.
struct StoredRecord {
  std::string kind;
  std::string key;
  Json data;
  bool deleted = false;
  std::int64_t seq = 0;
  std::string bearer;  // the key of the request that brought it
};

// A touch as the centre stored it.
struct StoredTouch {
  std::int64_t id = 0;
  std::string lead;  // the path's lead id
  Json body;
  std::string bearer;
};

struct DeskState {
  std::mutex mutex;
  bool service = true;  // false: POST /desk/records/ answers 404
  // (kind, key) pairs the centre will not store: a request holding one of
  // them is refused whole with 422, and nothing of it is kept.
  std::set<std::pair<std::string, std::string>> refused;
  std::vector<StoredRecord> records;
  std::int64_t next_seq = 1;
  std::vector<StoredTouch> touches;
  std::int64_t next_touch = 731;
  // GET /desk/records/ gives at most this many records a page (0: as asked).
  std::size_t page_cap = 0;

  void refuse(std::string kind, std::string key);
  // A record as if another desk of the centre had sent it; gives its seq.
  std::int64_t put(std::string kind, std::string key, Json data, bool deleted = false);
  void switch_service(bool on);
  std::vector<StoredRecord> stored();
  std::vector<StoredTouch> received_touches();
};

// POST /desk/records/ and the touches; GET /desk/records/ pages the records
// back out (fake_centre_desk_pull.cpp).
std::shared_ptr<DeskState> add_desk_endpoints(FakeCentre& centre);

}  // namespace fake_centre
