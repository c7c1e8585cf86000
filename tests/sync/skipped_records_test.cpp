// A record the desk cannot store is skipped and the rest of the pull lands;
// the status names the record and says why in the person's words, never in
// the database's own (a constraint, a table and a column).
#include <gtest/gtest.h>

#include "support/fake_centre_pull.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;

constexpr std::string_view kNoDueTime =
    "error: The centre follow-up 806 could not be stored on this desk. The centre gave it no due time, and every "
    "follow-up on this desk needs one.";

class SkippedRecords : public test::LinkedDesk {
 protected:
  SkippedRecords() {
    test::answer_lists_empty(centre);
    lists = fake_centre::add_pull_endpoints(centre);
    std::lock_guard hold(lists->mutex);
    lists->stages = Json::array({fake_centre::listed_stage(1)});
    lists->stages[0]["position"] = 1;
    lists->stages[0]["is_active"] = true;
    lists->leads.push_back(fake_centre::centre_lead(100, "Malika Yusupova", 1, 1, "2026-12-01T09:00:00Z"));
  }
  ~SkippedRecords() override { *crm_sync::sync_status().lock() = SyncStatus{}; }

  std::string cycle_error() {
    *crm_sync::sync_status().lock() = SyncStatus{};  // every cycle reads the catalogue afresh
    const auto result = crm_sync::run_sync_cycle(*app);
    return result.ok() ? std::string("(no error)") : result.error().text();
  }

  std::shared_ptr<fake_centre::PullState> lists;
};

TEST_F(SkippedRecords, AFollowUpWithoutADueTimeIsNamedInThePersonsWords) {
  struct Case {
    const char* name;
    bool left_out;
    Json due_at;
  };
  const Case cases[] = {
      {"no due time", true, nullptr}, {"a null due time", false, nullptr}, {"an unreadable one", false, "soon"}};
  int minute = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desk for each case: tasks deleted here are no deletion of the
    // person's, which the desk would keep the follow-ups out for.
    for (const char* table : {"tasks", "sync_outbox", "sync_meta", "sync_replaced_follow_ups"})
      run(std::string("DELETE FROM ") + table);
    {
      std::lock_guard hold(lists->mutex);
      const std::string at = "2026-12-01T09:" + std::to_string(minute++) + ":00Z";
      Json skipped = fake_centre::centre_follow_up(806, 100, "Call back", 1, "", at);
      skipped["due_at"] = c.due_at;
      if (c.left_out) skipped.erase("due_at");
      lists->follow_ups = {skipped, fake_centre::centre_follow_up(807, 100, "Trial", 1, "2026-12-05T10:00:00Z", at)};
    }
    EXPECT_EQ(cycle_error(), kNoDueTime);
    EXPECT_EQ(query("SELECT external_id FROM tasks"), Json::parse(R"j([{"external_id":"807"}])j"));
  }
}

TEST_F(SkippedRecords, ARecordTheWorkspaceRefusesIsNamedWithoutTheDatabasesText) {
  ASSERT_EQ(cycle_error(), "(no error)");
  // A desk-only stage holds the slug the centre now gives its stage 2.
  run("INSERT INTO stages (key, name, position) VALUES ('stage-2', 'Desk only', 9)");
  run("DELETE FROM sync_outbox");
  {
    std::lock_guard hold(lists->mutex);
    lists->leads.push_back(fake_centre::centre_lead(101, "Sardor Aliyev", 2, 1, "2026-12-01T10:00:00Z"));
    lists->leads.back()["stage"]["id"] = 2;
  }
  EXPECT_EQ(cycle_error(),
            "error: The centre lead 101 could not be stored on this desk. A name or key it carries is already taken on "
            "this desk.");
  EXPECT_EQ(query("SELECT external_id FROM leads ORDER BY id"), Json::parse(R"j([{"external_id":"100"}])j"));
}

}  // namespace
