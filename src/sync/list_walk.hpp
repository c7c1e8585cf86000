// The walk through one of the centre's long lists, newest change first
// ("/crm/leads/", "/crm/follow-ups/"), page by page. The list may change while
// it is walked: a record that leaves it above the page being read moves every
// later record up by one, so the first record of the next page would land on
// a page read already and never be seen. Every page after the first is
// therefore asked so that it begins a few records before where the last one
// ended (a page of its own size, 51 to 100 records, that holds the last
// record read), and it must hold a record the walk has already taken: when
// none is there, the list has moved up under the walk and it steps back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/app.hpp"
#include "sync/outbox.hpp"

namespace crm_sync {

struct ListStep {
  std::string_view path;
  std::string_view mark_name;
  std::string_view resume_name;
  std::string_view unreadable_name;  // set while the last walk stopped at a page it could not read
  int max_pages;
  std::chrono::microseconds chunk_time;
};

// Where a walk begins: from the top, or where an unfinished walk stopped
// (the place of the next record to read, counted from 0, and the records
// read last, which the first page must hold again).
struct WalkStart {
  std::optional<std::string> mark;
  std::int64_t next = 0;
  std::vector<std::string> last_read;  // record keys (record_key)
  bool unreadable_before = false;      // the last walk stopped at a page it could not read
};

enum class Ending { whole, refused, page_cap };

struct Pages {
  std::vector<db::Json> items;  // each record once, in the order read
  Ending ending = Ending::whole;
  std::int64_t next = 0;               // where a walk cut short by the page cap goes on
  std::vector<std::string> last_read;  // the keys of the last records taken, newest first
  std::optional<std::string> newest;   // the newest change met
  bool met_unreadable = false;         // the walk stopped at a page it could not read
};

// The later of two normalised times; none only when both are none.
std::optional<std::string> newer(const std::optional<std::string>& a, const std::optional<std::string>& b);

// What tells one version of a record from another: its id and its change time.
std::string record_key(const db::Json& record);

// Walks the list from `start` until a page ends it (empty, reaching the mark,
// the last), a page is refused or unreadable, or `step.max_pages` requests
// were made. A page unreadable twice in a row (`start.unreadable_before`) is
// read in smaller pages, and a record that can never be read is skipped with
// a line in the error output. Refusals and unreadable pages are noted for
// the cycle. Errors: the request's SyncError (offline, an ended session).
SyncResult<Pages> walk_list(db::App& app, const ListStep& step, const WalkStart& start);

}  // namespace crm_sync
