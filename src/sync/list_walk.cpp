// The walk through a long list of the centre that a change between two pages
// cannot make skip a record (list_walk.hpp).
#include "sync/list_walk.hpp"

#include <algorithm>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::int64_t kPageSize = 100;
// The smallest page asked for after the first: with sizes from here to a
// whole page, one always begins just before where the last page ended.
constexpr std::int64_t kSmallestPage = kPageSize / 2 + 1;
// How many keys of the last records read an unfinished walk keeps.
constexpr std::size_t kKeptKeys = 10;
// The most requests reading one page in smaller pages can take: ten pages a
// tenth its size, each of them again as ten single records asked twice.
constexpr int kMostForSmallerPages = 10 + 10 * 10 * 2;
// How much further back a mark brought back to the centre's clock goes: a
// Date header holds whole seconds, and the two clocks are read at different
// moments. Reading a few records again costs nothing.
constexpr std::int64_t kClockMarginSeconds = 60;
// How far behind its mark a walk reads when it does not read the window
// whole: the second of the mark itself (two changes stamped in one second)
// and a commit that lagged a few seconds behind its stamp.
constexpr std::int64_t kNearReachSeconds = 10;

bool succeeded(const centre::CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// A page as the centre numbers it: `number` of pages of `size`, whose first
// record is the `first`th of the list (from 0).
struct Window {
  std::int64_t number = 1;
  std::int64_t size = kPageSize;
  std::int64_t first = 0;
};

// The page that holds the record before `next` and as many after it as a
// page can: the centre only numbers pages, so its size is what moves it.
Window window_before(std::int64_t next) {
  if (next <= 0) return Window{};
  Window best{1, kPageSize, 0};
  std::int64_t most_new = -1;
  for (std::int64_t size = kPageSize; size >= kSmallestPage; --size) {
    const std::int64_t first = (next - 1) / size * size;
    const std::int64_t fresh = first + size - next;
    if (fresh > most_new) {
      most_new = fresh;
      best = Window{first / size + 1, size, first};
    }
  }
  return best;
}

// Where to step back to when a page did not meet the records already read:
// a whole page further up, or the top.
std::int64_t step_back(const Window& window) { return window.first > kPageSize ? window.first - kPageSize + 1 : 0; }

// A page ends the walk when its last record is older than the floor.
bool reaches_floor(const Json& page, const std::optional<std::string>& floor) {
  if (!floor || page.empty()) return false;
  const auto updated = utc_time_text(db::member_or_null(page.back(), "updated_at"));
  return updated && *updated < *floor;
}

// The oldest change a walk by `mark` takes in.
std::optional<std::string> floor_of(const std::optional<std::string>& mark, bool reads_window) {
  const auto at = mark ? db::parse_instant(*mark) : std::nullopt;
  if (!at) return mark;
  return db::format_instant(*at - (reads_window ? kMarkOverlapSeconds : kNearReachSeconds));
}

// Whether the walk goes on past a page it has taken in; `cut` when the cycle
// may not send what reading on would take.
enum class PageEnd { more, whole, refused, cut };

class Walk {
 public:
  Walk(db::App& app, const ListStep& step, const WalkStart& start)
      : m_app(app), m_step(step), m_mark(start.mark), m_mark_age(start.mark_age_seconds), m_next(start.next) {
    m_taken.insert(start.last_read.begin(), start.last_read.end());
    m_pages.ending = Ending::page_cap;
    go_by(m_mark, start.reads_window);
  }

  SyncResult<Pages> run(bool unreadable_before) {
    bool cut = false;
    for (int asked = 0; asked < m_step.max_pages && !cut; ++asked) {
      if (cycle_requests_left() <= 0) break;
      const Window window = window_before(m_next);
      const auto reply = SYNC_TRY(ask(window));
      const auto end = SYNC_TRY(read_reply(window, reply, unreadable_before));
      if (!end) continue;  // stepped back
      if (*end == PageEnd::more) continue;
      cut = *end == PageEnd::cut;
      if (cut) break;
      m_pages.ending = *end == PageEnd::whole ? Ending::whole : Ending::refused;
      break;
    }
    if (m_pages.ending == Ending::page_cap && (cut || cycle_requests_left() <= 0))
      note_cycle_trouble(std::string(kCycleRequestsSpent));
    else if (m_pages.ending == Ending::page_cap && m_last_page_brought_records && m_step.goes_on_at_once)
      note_list_goes_on();
    else if (m_pages.ending == Ending::page_cap && !m_last_page_brought_records)
      note_list_without_end(m_step.path, m_step.max_pages);
    m_pages.next = m_next;
    m_pages.last_read = m_last_read;
    return std::move(m_pages);
  }

 private:
  SyncResult<centre::CentreReply> ask(const Window& window) {
    const centre::QueryPairs query = {{"ordering", "-updated_at"},
                                      {"page_size", std::to_string(window.size)},
                                      {"page", std::to_string(window.number)}};
    return centre_request(m_app, std::nullopt, "GET", m_step.path, query);
  }

  // How a page's answer moves the walk; none when the walk steps back.
  SyncResult<std::optional<PageEnd>> read_reply(const Window& window, const centre::CentreReply& reply,
                                                bool unreadable_before) {
    using Outcome = std::optional<PageEnd>;
    bring_mark_to_centre_clock(reply);
    // Past the end of a list that has shrunk under the walk.
    if (reply.status == 404 && window.first > 0) return back_from(window);
    // Only a readable page with a list of records, empty or not, says where
    // the list ends; any other answer stops the walk where it stands.
    if (succeeded(reply) && reply.data.is_array()) {
      if (!meets_records_read(window, reply.data)) return back_from(window);
      return Outcome(take(window, reply));
    }
    if (answers_another_shape(reply)) {
      note_wrong_answer(m_step.path);
      return Outcome(PageEnd::refused);
    }
    if (succeeded(reply) && unreadable_before) {
      const PageEnd end = SYNC_TRY(read_in_smaller_pages(window));
      if (end == PageEnd::more) m_next = window.first + window.size;
      return Outcome(end);
    }
    if (succeeded(reply)) {
      note_cycle_trouble(std::string(kUnreadableAnswer));
      m_pages.met_unreadable = true;
    } else {
      note_refused_read(reply);
    }
    return Outcome(PageEnd::refused);
  }

  // The centre's clock as its first answer gives it: a mark ahead of it was
  // set by a clock that has been set back since, and records changed after
  // that are stamped below the mark, so the walk goes by where the centre's
  // clock stood when the mark was set.
  void bring_mark_to_centre_clock(const centre::CentreReply& reply) {
    if (m_pages.centre_clock || !reply.date) return;
    m_pages.centre_clock = reply.date;
    const auto mark = m_mark ? db::parse_instant(*m_mark) : std::nullopt;
    if (!mark || *mark <= *reply.date) return;
    go_by(db::format_instant(*reply.date - std::max<std::int64_t>(0, m_mark_age.value_or(0)) - kClockMarginSeconds),
          true);
  }

  void go_by(std::optional<std::string> mark, bool reads_window) {
    m_mark = std::move(mark);
    m_pages.mark = m_mark;
    m_pages.floor = floor_of(m_mark, reads_window);
  }

  std::optional<PageEnd> back_from(const Window& window) {
    m_next = step_back(window);
    return std::nullopt;
  }

  // A page after the top must hold a record the walk has taken: then every
  // record after that one is on this page or later ones. None there: the
  // list moved up under the walk, and the records that moved onto the pages
  // read already would be passed.
  bool meets_records_read(const Window& window, const Json& data) const {
    if (window.first == 0 || m_taken.empty()) return true;
    return std::any_of(data.begin(), data.end(), [&](const Json& record) { return m_taken.count(record_key(record)); });
  }

  // Takes in the records of a readable page not taken yet; an empty page,
  // one that reaches the mark or the last one ends the walk.
  PageEnd take(const Window& window, const centre::CentreReply& reply) {
    const Json& data = reply.data;
    if (data.empty()) return PageEnd::whole;
    const std::size_t taken_before = m_pages.items.size();
    for (const Json& record : data) take_record(record);
    m_last_page_brought_records = m_pages.items.size() > taken_before;
    m_next = window.first + static_cast<std::int64_t>(data.size());
    if (reaches_floor(data, m_pages.floor) || db::member_or_null(reply.pagination, "has_next") != true)
      return PageEnd::whole;
    return PageEnd::more;
  }

  void take_record(const Json& record) {
    std::string key = record_key(record);
    m_last_read.insert(m_last_read.begin(), key);
    if (m_last_read.size() > kKeptKeys) m_last_read.pop_back();
    if (!m_taken.insert(std::move(key)).second) return;  // read already, on an earlier page
    const auto changed_at = utc_time_text(db::member_or_null(record, "updated_at"));
    m_pages.newest = newer(m_pages.newest, changed_at);
    // Below the floor: taken in by an earlier walk (a record without a
    // readable time is always taken).
    if (changed_at && m_pages.floor && *changed_at < *m_pages.floor) return;
    const Json& id = db::member_or_null(record, "id");
    if (id.is_null()) {
      m_pages.items.push_back(record);
      return;
    }
    const auto [taken, first_time] = m_by_id.try_emplace(db::to_json_text(id), m_pages.items.size());
    if (first_time) {
      m_pages.items.push_back(record);
      return;
    }
    // Another version met on another page: a list that changed between
    // the pages, or one answered partly from a copy that lags. The newer
    // stands; of two that nothing tells apart (changed in one second), the
    // one read later.
    Json& kept = m_pages.items[taken->second];
    if (recency(version_of(record), version_of(kept)) != Recency::older) kept = record;
  }

  // A page that again could not be read is asked for as ten pages a tenth
  // its size (one record each when its size has no tenth), so that one
  // record the desk can never read (nested too deep, too large) is skipped
  // alone with a line in the error output instead of stopping the list at
  // its page for good. A lone record is asked for twice before it is given up.
  SyncResult<PageEnd> read_in_smaller_pages(const Window& window) {
    if (cycle_requests_left() < kMostForSmallerPages) return PageEnd::cut;
    return read_in_parts(window);
  }

  SyncResult<PageEnd> read_in_parts(const Window& window) {
    const std::int64_t smaller = window.size % 10 == 0 && window.size > 10 ? window.size / 10 : 1;
    for (std::int64_t first = window.first; first < window.first + window.size; first += smaller) {
      const Window part{first / smaller + 1, smaller, first};
      auto reply = SYNC_TRY(ask(part));
      if (smaller == 1 && succeeded(reply) && reply.body == centre::CentreReply::Body::unreadable)
        reply = SYNC_TRY(ask(part));
      if (reply.status == 404) return PageEnd::whole;  // past the end of the list
      if (!succeeded(reply)) {
        note_refused_read(reply);
        return PageEnd::refused;
      }
      if (answers_another_shape(reply)) {
        note_wrong_answer(m_step.path);
        return PageEnd::refused;
      }
      if (reply.data.is_array()) {
        if (const PageEnd end = take(part, reply); end != PageEnd::more) return end;
        continue;
      }
      if (smaller > 1) {
        const PageEnd end = SYNC_TRY(read_in_parts(part));
        if (end != PageEnd::more) return end;
        continue;
      }
      std::cerr << "[crm] sync: skipped record " << first + 1 << " of " << m_step.path << ": " << kUnreadableAnswer
                << std::endl;
    }
    return PageEnd::more;
  }

  db::App& m_app;
  const ListStep& m_step;
  std::optional<std::string> m_mark;
  std::optional<std::int64_t> m_mark_age;
  std::int64_t m_next;
  std::set<std::string> m_taken;
  std::map<std::string, std::size_t> m_by_id;  // where each record's id stands in m_pages.items
  std::vector<std::string> m_last_read;
  // Whether the last page read held records the walk had not taken: a long
  // list still being read, not one that gives the same pages for ever.
  bool m_last_page_brought_records = false;
  Pages m_pages;
};

}  // namespace

std::optional<std::string> newer(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

bool answers_another_shape(const centre::CentreReply& reply) {
  return succeeded(reply) && !reply.data.is_array() && reply.body != centre::CentreReply::Body::unreadable;
}

std::optional<std::string> not_ahead_of(const std::optional<std::string>& newest,
                                        const std::optional<std::int64_t>& centre_clock) {
  if (!newest || !centre_clock) return newest;
  const auto at = db::parse_instant(*newest);
  return at && *at > *centre_clock ? db::format_instant(*centre_clock) : newest;
}

std::string record_digest(const Json& record) { return db::fnv1a_hex(db::to_json_text(record)); }

std::string record_key(const Json& record) {
  return db::to_json_text(db::member_or_null(record, "id")) + " " + record_digest(record);
}

RecordVersion version_of(const Json& record) {
  return {db::whole_number(db::member_or_null(record, "version")),
          utc_time_text(db::member_or_null(record, "updated_at"))};
}

Recency recency(const RecordVersion& a, const RecordVersion& b) {
  if (a.number && b.number && *a.number != *b.number) return *a.number < *b.number ? Recency::older : Recency::newer;
  if (a.changed_at && b.changed_at && *a.changed_at != *b.changed_at)
    return *a.changed_at < *b.changed_at ? Recency::older : Recency::newer;
  return Recency::same;
}

SyncResult<Pages> walk_list(db::App& app, const ListStep& step, const WalkStart& start) {
  return Walk(app, step, start).run(start.unreadable_before);
}

}  // namespace crm_sync
