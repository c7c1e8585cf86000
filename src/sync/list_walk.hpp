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
  // Whether a walk cut by the page cap has the next cycle start at once (a
  // list the desk is catching up with), or go on at the cycle after
  // (a walk in the background).
  bool goes_on_at_once = true;
};

// Where a walk begins: from the top, or where an unfinished walk stopped
// (the place of the next record to read, counted from 0, and the records
// read last, which the first page must hold again).
struct WalkStart {
  std::optional<std::string> mark;
  std::int64_t next = 0;
  std::vector<std::string> last_read;  // record keys (record_key)
  bool unreadable_before = false;      // the last walk stopped at a page it could not read
  // How long ago, by the desk's clock, the mark was set (none: not known).
  std::optional<std::int64_t> mark_age_seconds;
  // Whether the walk reads the whole window behind its mark again
  // (kMarkOverlapSeconds), or only its last ten seconds.
  bool reads_window = true;
};

enum class Ending { whole, refused, page_cap };

// How far behind its mark a walk reads again. The centre may stamp a record
// earlier than a change the desk has already taken (a save stamped before it
// committed): a walk that stopped at its mark would never meet it. Records
// read again cost a lookup each; ten minutes of a busy centre's changes are a
// few pages. The window need not be read whole by every walk (see
// WalkStart::reads_window): the others read ten seconds behind the mark, so
// that a quiet centre costs a page a list. A record stamped earlier still
// (restored, moved into the desk's view later) comes with the walk of the
// whole list.
inline constexpr std::int64_t kMarkOverlapSeconds = 600;

struct Pages {
  std::vector<db::Json> items;  // each record at or above the floor once, in the order read
  Ending ending = Ending::whole;
  std::int64_t next = 0;               // where a walk cut short by the page cap goes on
  std::vector<std::string> last_read;  // the keys of the last records taken, newest first
  std::optional<std::string> newest;   // the newest change met
  bool met_unreadable = false;         // the walk stopped at a page it could not read
  // The mark the walk went by: the start's, or the centre's clock when the
  // start's stood ahead of it (its clock was set back since).
  std::optional<std::string> mark;
  // The oldest change the walk takes in: the mark less kMarkOverlapSeconds
  // (less ten seconds when the walk does not read the window whole).
  std::optional<std::string> floor;
  // The centre's clock at the walk's first answer (its Date header), in
  // Unix seconds: no mark may be set ahead of it.
  std::optional<std::int64_t> centre_clock;
};

// Whether a 2xx answer cannot be the page of a list: readable JSON whose
// `data` is not an array, or a body that is not JSON at all. (A body begun as
// JSON that cannot be read whole may be one record the desk cannot read.)
bool answers_another_shape(const centre::CentreReply& reply);

// `newest` no later than the centre's clock `centre_clock` (Unix seconds).
std::optional<std::string> not_ahead_of(const std::optional<std::string>& newest,
                                        const std::optional<std::int64_t>& centre_clock);

// The later of two normalised times; none only when both are none.
std::optional<std::string> newer(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A digest of a record's whole text: two listings of a record with the same
// digest are the same version of it.
std::string record_digest(const db::Json& record);

// What tells one version of a record from another: its id and its digest.
std::string record_key(const db::Json& record);

// A record's version as the centre gives it: its `version` number where it
// has one (leads), and the normalised time of its change.
struct RecordVersion {
  std::optional<std::int64_t> number;
  std::optional<std::string> changed_at;
};
RecordVersion version_of(const db::Json& record);

enum class Recency { older, same, newer };
// How version `a` stands to `b` of the same record: by number when both have
// one and the numbers differ, else by change time when both have one; the
// same when nothing tells them apart.
Recency recency(const RecordVersion& a, const RecordVersion& b);

// Walks the list from `start` until a page ends it (empty, one whose last
// record is older than the mark less kMarkOverlapSeconds, the last), a page
// is refused, unreadable or of another shape, or `step.max_pages` requests
// were made or the cycle may send no more. A mark that stands ahead of the
// centre's clock (its first answer's Date header) is brought back to where
// that clock stood when the mark was set. A page of another shape stops the
// walk as a wrong answer. A walk cut by the page cap while its last page
// still brought records it had not read goes on in the next cycle at once
// (note_list_goes_on); one whose last page brought none says the list did not
// end (note_list_without_end). A record met twice (the list changed between
// two pages) is taken once, in its newer version. A page unreadable twice in
// a row (`start.unreadable_before`) is read in smaller pages, and a record
// that can never be read is skipped with a line in the error output.
// Refusals and unreadable pages are noted for the cycle. Errors: the
// request's SyncError (offline, an ended session).
SyncResult<Pages> walk_list(db::App& app, const ListStep& step, const WalkStart& start);

}  // namespace crm_sync
