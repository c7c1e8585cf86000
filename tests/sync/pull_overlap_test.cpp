// A pull that has taken the centre's lists up to a change time still takes
// the records the centre stamps a little earlier than that: a save stamped
// before it committed, a lead moved into this desk's branch or restored
// without a new time. Each walk reads a window behind its mark again, and a
// record it meets twice, in one walk or in two, changes nothing and never
// takes an older version over a newer one. All over real HTTP, through whole
// sync cycles against the fake centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "db/clock.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/statement_plans.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sync.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;
using fake_centre::centre_follow_up;
using fake_centre::centre_lead;

enum class Kind { lead, follow_up };

const char* kind_name(Kind kind) { return kind == Kind::lead ? "lead" : "follow-up"; }

class LateStamps : public test::LinkedDesk {
 protected:
  LateStamps() {
    *crm_sync::sync_status().lock() = SyncStatus{};
    test::answer_lists_empty(centre);
    lists = fake_centre::add_pull_endpoints(centre);
    centre.set_clock_offset(std::chrono::seconds(0));
  }
  ~LateStamps() override {
    crm_sync::cycle_page_caps() = {};
    *crm_sync::sync_status().lock() = SyncStatus{};
  }

  // A change time of the centre, `seconds` after a moment a day ago: behind
  // the centre's clock, so no mark is brought back to that clock.
  static std::string stamp(std::int64_t seconds) { return db::format_instant(day_ago() + seconds); }
  static std::int64_t seconds_of(const std::string& time) { return *db::parse_instant(time) - day_ago(); }
  static std::int64_t day_ago() {
    static const std::int64_t at = db::now_seconds() - 86400;
    return at;
  }

  void cycle() {
    const auto result = crm_sync::run_sync_cycle(*app);
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  // `n` new leads from id `first`, each with a follow-up (id + 100000), the
  // newest changed at `newest`, one every `apart` seconds before it.
  void list_leads_with_follow_ups(std::int64_t first, int n, std::int64_t newest, int apart) {
    std::lock_guard hold(lists->mutex);
    for (int i = 0; i < n; ++i) {
      const std::int64_t id = first + i;
      const std::string at = stamp(newest - static_cast<std::int64_t>(i) * apart);
      lists->leads.push_back(centre_lead(id, "Family " + std::to_string(id), 11, 1, at));
      lists->follow_ups.push_back(
          centre_follow_up(id + 100000, id, "Call " + std::to_string(id), 1, "2026-12-30T10:00:00Z", at));
    }
  }
  void list_lead(std::int64_t id, const std::string& name, const std::string& at) {
    std::lock_guard hold(lists->mutex);
    lists->leads.push_back(centre_lead(id, name, 11, 1, at));
  }
  void list_follow_up(std::int64_t id, std::int64_t lead, const std::string& purpose, const std::string& at) {
    std::lock_guard hold(lists->mutex);
    lists->follow_ups.push_back(centre_follow_up(id, lead, purpose, 1, "2026-12-30T10:00:00Z", at));
  }
  std::string mark(Kind kind) {
    return crm_sync::sync_mark(conn(), kind == Kind::lead ? "leads" : "followups").value_or("(none)");
  }
  bool held(Kind kind, std::int64_t centre_id) {
    const char* sql = kind == Kind::lead ? "SELECT COUNT(*) FROM leads WHERE external_id = ?1"
                                         : "SELECT COUNT(*) FROM tasks WHERE external_id = ?1";
    return count(sql, {std::to_string(centre_id)}) == 1;
  }
  std::string lead_name(std::int64_t centre_id) {
    const Json rows = query("SELECT full_name FROM leads WHERE external_id = ?1", {std::to_string(centre_id)});
    return rows.empty() ? "(none)" : rows[0]["full_name"].get<std::string>();
  }
  std::string task_title(std::int64_t centre_id) {
    const Json rows = query("SELECT title FROM tasks WHERE external_id = ?1", {std::to_string(centre_id)});
    return rows.empty() ? "(none)" : rows[0]["title"].get<std::string>();
  }
  std::size_t lead_pages_asked() { return centre.requests_to("GET", "/crm/leads/").size(); }

  std::shared_ptr<fake_centre::PullState> lists;
};

// Each case lists 120 new leads with a follow-up each, one every 3 s, so
// that a record 300 s early lies on the list's second page; once the desk
// holds them, the centre lists one more record stamped that much before the
// desk's mark.
TEST_F(LateStamps, ARecordStampedBeforeTheMarkArrivesWithinTwoCycles) {
  struct Case {
    Kind kind;
    int earlier;  // seconds before the mark
  };
  const Case cases[] = {{Kind::lead, 2},      {Kind::lead, 10},      {Kind::lead, 30},      {Kind::lead, 300},
                        {Kind::follow_up, 2}, {Kind::follow_up, 10}, {Kind::follow_up, 30}, {Kind::follow_up, 300}};
  std::int64_t first = 1;
  std::int64_t newest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)) + " stamped " + std::to_string(c.earlier) + " s before the mark");
    newest += 3600;  // every case an hour after the one before
    list_leads_with_follow_ups(first, 120, newest, 3);
    cycle();
    ASSERT_TRUE(held(Kind::lead, first + 119));
    ASSERT_TRUE(held(Kind::follow_up, first + 119 + 100000));
    const std::string marked = mark(c.kind);
    ASSERT_EQ(marked, stamp(newest));
    const std::int64_t late = first + 5000;
    const std::string late_at = stamp(seconds_of(marked) - c.earlier);
    if (c.kind == Kind::lead)
      list_lead(late, "Late family", late_at);
    else
      list_follow_up(late, first, "Late call", late_at);  // of a lead the desk holds
    int cycles = 0;
    while (cycles < 2 && !held(c.kind, late)) {
      cycle();
      ++cycles;
    }
    EXPECT_TRUE(held(c.kind, late)) << "not there after " << cycles << " cycles";
    EXPECT_EQ(mark(c.kind), marked);  // the mark stays at the newest change
    first += 200;
  }
}

// Of 250 leads stamped 1 to 250 s before the mark (among the 100 the desk
// holds, which were changed one a second up to the mark), every one arrives
// within two cycles.
TEST_F(LateStamps, TwoHundredAndFiftyLeadsStampedBeforeTheMarkAllArrive) {
  list_leads_with_follow_ups(1, 100, 1000, 1);
  cycle();
  ASSERT_EQ(count("SELECT COUNT(*) FROM leads"), 100);
  const std::int64_t marked = seconds_of(mark(Kind::lead));
  for (int i = 1; i <= 250; ++i) list_lead(1000 + i, "Late family " + std::to_string(i), stamp(marked - i));
  std::vector<std::int64_t> arrived;
  for (int c = 0; c < 2; ++c) {
    cycle();
    arrived.push_back(count("SELECT COUNT(*) FROM leads WHERE CAST(external_id AS INTEGER) > 1000"));
  }
  std::cout << "[ figures  ] of 250 leads stamped 1-250 s before the mark: " << arrived[0]
            << " arrived after one cycle, " << arrived[1] << " after two" << std::endl;
  EXPECT_EQ(arrived[1], 250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 350);
}

// A steady centre costs little: the window behind the mark is read again
// (its pages and no more), and every record in it, met by its id and
// version, writes nothing and announces nothing.
TEST_F(LateStamps, RecordsMetAgainInTheWindowChangeNothing) {
  list_leads_with_follow_ups(1, 2000, 20000, 1);  // one change a second, the newest at the mark
  cycle();
  ASSERT_EQ(count("SELECT COUNT(*) FROM leads"), 2000);
  ASSERT_EQ(count("SELECT COUNT(*) FROM tasks"), 2000);
  // The leads' histories (a dozen a cycle) are no part of this.
  db::Connection& open = conn();
  test::must(crm_sync::in_pull_transaction(open, [&]() -> db::Result<void> {
    CRM_TRY(db::execute_sql(open, "UPDATE leads SET history_synced_at = '2026-12-01T00:00:00Z'"));
    return {};
  }));
  const std::int64_t events = count("SELECT COUNT(*) FROM events");
  const std::size_t pages_before = lead_pages_asked();
  std::vector<std::string> writes;
  {
    const test::StatementTrace trace(conn());
    cycle();
    for (const std::string& text : trace.texts())
      for (const char* write : {"INSERT INTO leads", "UPDATE leads", "INSERT INTO tasks", "UPDATE tasks",
                                "INSERT INTO sync_meta", "UPDATE sync_meta"})
        if (text.find(write) != std::string::npos) writes.push_back(text);
  }
  EXPECT_EQ(writes, std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
  // Ten minutes of changes, a hundred a page: the pages that hold them and the one that passes them.
  const std::size_t pages = lead_pages_asked() - pages_before;
  EXPECT_GE(pages, 6u);
  EXPECT_LE(pages, 8u);
}

// The same record listed twice with two versions, newer first: on two pages
// of one walk (a list served partly from a copy that lags), or in a later
// walk's window. The newer version stands whichever way the chunks fall. A
// follow-up carries no version number, so a later walk answered from the
// copy that lags cannot be told from a change stamped by a slower clock: it
// is taken, and the walk after it brings the newer version back.
TEST_F(LateStamps, TheNewerVersionOfARecordMetTwiceWins) {
  struct Case {
    const char* name;
    Kind kind;
    bool later_walk;
    std::chrono::microseconds chunk_time;
  };
  const Case cases[] = {
      {"lead, two pages, one record a chunk", Kind::lead, false, std::chrono::microseconds(0)},
      {"lead, two pages, one chunk", Kind::lead, false, std::chrono::hours(1)},
      {"lead, a later walk", Kind::lead, true, crm_sync::kPullChunkTime},
      {"follow-up, two pages, one record a chunk", Kind::follow_up, false, std::chrono::microseconds(0)},
      {"follow-up, two pages, one chunk", Kind::follow_up, false, std::chrono::hours(1)},
      {"follow-up, a later walk", Kind::follow_up, true, crm_sync::kPullChunkTime},
  };
  std::int64_t first = 1;
  std::int64_t newest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crm_sync::cycle_page_caps().chunk_time = c.chunk_time;
    newest += 3600;
    list_leads_with_follow_ups(first, 150, newest, 1);
    const std::int64_t twice = first + 3;  // the fourth newest, on page 1
    Json stale;
    {
      std::lock_guard hold(lists->mutex);
      std::vector<Json>& list = c.kind == Kind::lead ? lists->leads : lists->follow_ups;
      Json& record = list[list.size() - 150 + 3];
      stale = record;                             // the record as it was before its last change
      stale["updated_at"] = stamp(newest - 200);  // behind the 150 of this case: on page 2
      if (c.kind == Kind::lead) {
        record["version"] = 3;
        record["student"]["full_name"] = "Family renamed";
        stale["version"] = 2;
        stale["student"]["full_name"] = "Family as it was";
      } else {
        record["purpose"] = "Call renamed";
        stale["purpose"] = "Call as it was";
      }
    }
    const char* path = c.kind == Kind::lead ? "/crm/leads/" : "/crm/follow-ups/";
    auto served = std::make_shared<bool>(false);
    if (c.later_walk) {
      cycle();
      // A later walk answered wholly from the copy that lags.
      stale["updated_at"] = stamp(newest - 30);
      std::lock_guard hold(lists->mutex);
      std::vector<Json>& list = c.kind == Kind::lead ? lists->leads : lists->follow_ups;
      std::swap(list[list.size() - 150 + 3], stale);
      *served = true;
    } else {
      // The copy that lags answers the pages after the first.
      std::lock_guard hold(lists->mutex);
      lists->before_page = [served, stale, path](fake_centre::PullState&, std::vector<Json>& list,
                                                 const fake_centre::Request& request) {
        if (*served || request.path != path || request.query_number("page", 1) < 2) return;
        *served = true;
        list.push_back(stale);
      };
    }
    cycle();
    {
      std::lock_guard hold(lists->mutex);
      lists->before_page = nullptr;
      ASSERT_TRUE(*served) << "the lagging copy was never listed";
      std::vector<Json>& list = c.kind == Kind::lead ? lists->leads : lists->follow_ups;
      if (c.later_walk)
        std::swap(list[list.size() - 150 + 3], stale);
      else
        list.pop_back();
    }
    const auto newer_stands = [&] {
      if (c.kind == Kind::lead)
        EXPECT_EQ(lead_name(twice), "Family renamed");
      else
        EXPECT_EQ(task_title(twice + 100000), "Call renamed");
    };
    if (c.kind == Kind::lead || !c.later_walk) newer_stands();
    cycle();  // and after the walk that follows
    newer_stands();
    first += 200;
  }
}

}  // namespace
