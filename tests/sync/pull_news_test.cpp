// A record the centre lists differently from the one the desk took is news,
// whatever its change time says: a centre whose clock ran ahead when the desk
// read the record, two changes stamped in one second, a change that moved no
// version. All over real HTTP, through whole sync cycles against the fake
// centre.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/statement_plans.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sync.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;
using fake_centre::centre_follow_up;
using fake_centre::centre_lead;

constexpr const char* kFirstDue = "2026-12-30T10:00:00Z";
constexpr const char* kMovedDue = "2026-12-31T09:00:00Z";

class CentreChanges : public test::LinkedDesk {
 protected:
  CentreChanges() {
    *crm_sync::sync_status().lock() = SyncStatus{};
    test::answer_lists_empty(centre);
    lists = fake_centre::add_pull_endpoints(centre);
    centre.set_clock_offset(std::chrono::seconds(0));
  }
  ~CentreChanges() override { *crm_sync::sync_status().lock() = SyncStatus{}; }

  void cycle() {
    const auto result = crm_sync::run_sync_cycle(*app);
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  // Cycles until `arrived` holds, at most `most` of them; how many it took.
  int cycles_until(const std::function<bool()>& arrived, int most) {
    int cycles = 0;
    while (cycles < most && !arrived()) {
      cycle();
      ++cycles;
    }
    return cycles;
  }
  // Changes the listed record with centre id `id` in place.
  void change(std::vector<Json> fake_centre::PullState::*list, std::int64_t id,
              const std::function<void(Json&)>& edit) {
    std::lock_guard hold(lists->mutex);
    for (Json& record : (*lists).*list)
      if (record["id"] == id) edit(record);
  }
  Json one(std::string_view sql, std::int64_t centre_id) {
    const Json rows = query(sql, {std::to_string(centre_id)});
    return rows.empty() ? Json() : rows[0];
  }

  std::shared_ptr<fake_centre::PullState> lists;
};

enum class Kind { lead, follow_up, kept_aside };
enum class Change { field, completion };

// Each case: the centre's clock `ahead` of the true time when the desk reads
// the record (its stamp and its Date header alike); then the clock is right
// and the centre changes the record, stamped by it. `ahead` 0 is a change
// stamped in the very second of the copy the desk read. A lead's version
// stays as it was; a follow-up has none. A follow-up kept aside is one whose
// lead the desk does not hold yet.
TEST_F(CentreChanges, AChangeListedIsTakenWhateverItsStampWithinTwoCycles) {
  struct Case {
    Kind kind;
    int ahead;  // seconds
    Change change;
  };
  std::vector<Case> cases;
  for (const Kind kind : {Kind::lead, Kind::follow_up, Kind::kept_aside})
    for (const int ahead : {0, 3, 7200})
      for (const Change change : {Change::field, Change::completion}) cases.push_back({kind, ahead, change});
  const char* kinds[] = {"lead", "follow-up", "follow-up kept aside"};
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kinds[static_cast<int>(c.kind)]) + ", held copy " + std::to_string(c.ahead) +
                 " s ahead, " + (c.change == Change::field ? "a field changed" : "completed"));
    const std::int64_t lead = id, follow_up = id + 100000, absent_lead = id + 50000;
    id += 1;
    const std::int64_t now = db::now_seconds();
    const std::string held_at = db::format_instant(now + c.ahead);
    centre.set_clock_offset(std::chrono::seconds(c.ahead));
    {
      std::lock_guard hold(lists->mutex);
      lists->leads.push_back(centre_lead(lead, "Family " + std::to_string(lead), 11, 1, held_at));
      const std::int64_t of = c.kind == Kind::kept_aside ? absent_lead : lead;
      lists->follow_ups.push_back(centre_follow_up(follow_up, of, "Call", 1, kFirstDue, held_at));
    }
    cycle();
    if (c.kind == Kind::kept_aside)
      ASSERT_EQ(count("SELECT COUNT(*) FROM sync_waiting_follow_ups WHERE id = ?1", {std::to_string(follow_up)}), 1);
    else
      ASSERT_FALSE(one("SELECT id FROM tasks WHERE external_id = ?1", follow_up).is_null());

    centre.set_clock_offset(std::chrono::seconds(0));
    const std::string changed_at = c.ahead == 0 ? held_at : db::format_instant(db::now_seconds());
    std::function<bool()> arrived;
    if (c.kind == Kind::lead && c.change == Change::field) {
      change(&fake_centre::PullState::leads, lead, [&](Json& record) {
        record["student"]["full_name"] = "Family renamed";
        record["updated_at"] = changed_at;
      });
      arrived = [&] {
        return one("SELECT full_name FROM leads WHERE external_id = ?1", lead) ==
               Json({{"full_name", "Family renamed"}});
      };
    } else if (c.kind == Kind::lead) {
      change(&fake_centre::PullState::leads, lead, [&](Json& record) {
        record["stage"] = fake_centre::listed_stage(12);
        record["updated_at"] = changed_at;
      });
      arrived = [&] {
        return one("SELECT s.external_id FROM leads l JOIN stages s ON s.id = l.stage_id WHERE l.external_id = ?1",
                   lead) == Json({{"external_id", "12"}});
      };
    } else {
      change(&fake_centre::PullState::follow_ups, follow_up, [&](Json& record) {
        if (c.change == Change::field) record["due_at"] = kMovedDue;
        if (c.change == Change::completion) record["status"] = "completed";
        if (c.change == Change::completion) record["resolved_at"] = changed_at;
        record["updated_at"] = changed_at;
      });
      if (c.kind == Kind::kept_aside && c.change == Change::field)
        arrived = [&] {
          const Json kept =
              one("SELECT json_extract(record_json, '$.due_at') AS due FROM sync_waiting_follow_ups "
                  "WHERE id = ?1",
                  follow_up);
          return kept == Json({{"due", kMovedDue}});
        };
      else if (c.kind == Kind::kept_aside)
        arrived = [&] {
          return count("SELECT COUNT(*) FROM sync_waiting_follow_ups WHERE id = ?1", {std::to_string(follow_up)}) == 0;
        };
      else if (c.change == Change::field)
        arrived = [&] {
          return one("SELECT due_at FROM tasks WHERE external_id = ?1", follow_up) == Json({{"due_at", kMovedDue}});
        };
      else
        arrived = [&] {
          return !one("SELECT done_at FROM tasks WHERE external_id = ?1", follow_up)["done_at"].is_null();
        };
    }
    const int cycles = cycles_until(arrived, 2);
    EXPECT_TRUE(arrived()) << "not on the desk after " << cycles << " cycles";
  }
}

// A record the centre lists stamped well before the window behind the mark
// (restored from its bin, moved into this desk's branch without a new stamp)
// comes with the walk of the whole list: after the program starts again, or
// once a few hours have passed. The cycles between read only the window.
// Nothing that walk does not meet is deleted.
TEST_F(CentreChanges, ARecordListedLateArrivesWithTheWalkOfTheWholeList) {
  enum class Walk { after_a_start, hours_later };
  const std::int64_t mark = db::now_seconds() - 30;
  {
    std::lock_guard hold(lists->mutex);
    for (std::int64_t id = 1; id <= 20; ++id) {
      lists->leads.push_back(centre_lead(id, "Family " + std::to_string(id), 11, 1, db::format_instant(mark - id)));
      lists->follow_ups.push_back(
          centre_follow_up(id + 100000, id, "Call", 1, kFirstDue, db::format_instant(mark - id)));
    }
  }
  cycle();
  ASSERT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id IS NOT NULL"), 20);
  std::int64_t late = 1000;
  for (const Walk walk : {Walk::after_a_start, Walk::hours_later}) {
    SCOPED_TRACE(walk == Walk::after_a_start ? "after a start" : "three hours later");
    std::vector<std::int64_t> leads, follow_ups;
    {
      std::lock_guard hold(lists->mutex);
      for (const std::int64_t earlier : {11 * 60, 3600, 86400}) {
        const std::string at = db::format_instant(mark - earlier);
        leads.push_back(++late);
        lists->leads.push_back(centre_lead(late, "Late family", 11, 1, at));
        follow_ups.push_back(++late);
        lists->follow_ups.push_back(centre_follow_up(late, 1, "Late call", 1, kFirstDue, at));
      }
    }
    const auto arrived = [&](const std::vector<std::int64_t>& ids, const char* table) {
      int held = 0;
      for (const std::int64_t id : ids)
        held += static_cast<int>(
            count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE external_id = ?1", {std::to_string(id)}));
      return held;
    };
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(arrived(leads, "leads"), 0) << "the cycles between walk the whole list";
    EXPECT_EQ(arrived(follow_ups, "tasks"), 0);
    {
      auto status = crm_sync::sync_status().lock();
      if (walk == Walk::after_a_start)
        *status = SyncStatus{};  // what a new process starts with
      else
        for (auto& [list, at] : status->walked_whole_at) at -= std::chrono::hours(3);
    }
    cycle();
    EXPECT_EQ(arrived(leads, "leads"), 3);
    EXPECT_EQ(arrived(follow_ups, "tasks"), 3);
  }
  // A record the centre no longer lists stays on the desk.
  {
    std::lock_guard hold(lists->mutex);
    lists->leads.erase(lists->leads.begin());
  }
  *crm_sync::sync_status().lock() = SyncStatus{};
  cycle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE external_id = '1'"), 1);
}

// A listed record's held copy is looked up from the record's centre id: with
// the server copies first, SQLite walked every task's copy for each record,
// and a steady cycle of 10,000 follow-ups took seconds.
TEST_F(CentreChanges, AHeldCopyIsFoundFromTheCentreIdFirst) {
  const std::string at = db::format_instant(db::now_seconds() - 5);
  {
    std::lock_guard hold(lists->mutex);
    for (std::int64_t id = 1; id <= 3; ++id) {
      lists->leads.push_back(centre_lead(id, "Family " + std::to_string(id), 11, 1, at));
      lists->follow_ups.push_back(centre_follow_up(id + 100000, id, "Call", 1, kFirstDue, at));
    }
  }
  cycle();
  const auto plans = test::plans_while(conn(), "SELECT", [&] { cycle(); });
  int held_lookups = 0;
  for (const test::StatementPlan& plan : plans) {
    if (plan.sql.find("pulled_digest FROM") == std::string::npos) continue;
    SCOPED_TRACE(plan.sql);
    ++held_lookups;
    const bool of_tasks = plan.sql.find("FROM tasks") != std::string::npos;
    EXPECT_EQ(plan.plan.substr(0, plan.plan.find(" | ")),
              of_tasks ? "SEARCH t USING COVERING INDEX tasks_external (external_id=?)"
                       : "SEARCH l USING INDEX leads_external (external_id=?)");
  }
  EXPECT_EQ(held_lookups, 6);
}

}  // namespace
