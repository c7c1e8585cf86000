// What a pull step changed, announced as events (and notices) once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/app.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;

// Rows come back in seq order, so the comparisons check the order of writing too. The lock is
// released on return, leaving the database free for the next step of the test.
Json events(db::App& app) {
  auto conn = app.db.lock();
  return test::must(db::query_json(**conn,
                                   "SELECT kind, title, body, lead_id, user_id, notify, data_json FROM "
                                   "events ORDER BY seq"));
}

std::int64_t notices(db::App& app) {
  auto conn = app.db.lock();
  return test::must(db::query_i64(**conn, "SELECT COUNT(*) FROM notices"));
}

// Lead 2 has no owner and the others belong to user 9, so both forms of user_id are covered. The
// leads_changed flag is set as well, which accounts for the lead.updated event in the expected
// lists.
crm_sync::PullChanges new_leads(int count) {
  crm_sync::PullChanges changes;
  for (int i = 1; i <= count; ++i)
    changes.new_leads.push_back(
        {"Lead " + std::to_string(i), i, i == 2 ? std::nullopt : std::optional<std::int64_t>(9)});
  changes.leads_changed = true;
  return changes;
}

TEST(AnnouncePulled, NothingChangedWritesNothing) {
  db::App app{"", test::fresh_workspace()};
  test::must(crm_sync::announce_pulled({}, app));
  EXPECT_EQ(events(app), Json::array());
}

TEST(AnnouncePulled, UpToThreeNewLeadsAreNamedWithNotices) {
  db::App app{"", test::fresh_workspace()};
  test::must(crm_sync::announce_pulled(new_leads(3), app));
  // With three leads each gets its own titled event with notify set, and the missing owner of lead
  // 2 becomes a null user_id. The closing lead.updated event is silent, which is why the count
  // below is three notices and not four.
  EXPECT_EQ(events(app), Json::parse(R"j([
    {"kind":"lead.created","title":"New lead: Lead 1","body":"From your centre","lead_id":1,"user_id":9,
     "notify":true,"data":{"from_centre":true,"lead_id":1}},
    {"kind":"lead.created","title":"New lead: Lead 2","body":"From your centre","lead_id":2,"user_id":null,
     "notify":true,"data":{"from_centre":true,"lead_id":2}},
    {"kind":"lead.created","title":"New lead: Lead 3","body":"From your centre","lead_id":3,"user_id":9,
     "notify":true,"data":{"from_centre":true,"lead_id":3}},
    {"kind":"lead.updated","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{}}])j"));
  EXPECT_EQ(notices(app), 3);
}

TEST(AnnouncePulled, FourNewLeadsAndEveryFlagGiveOneEventEach) {
  db::App app{"", test::fresh_workspace()};
  // One lead past the limit of three replaces the named events with a single silent one that
  // carries the count, so a large pull raises no notices.
  auto changes = new_leads(4);
  // Settings add no event kind of their own here: all five flags and the four leads give five
  // events, in the fixed order checked below.
  changes.settings_changed = true;
  changes.tasks_changed = true;
  changes.calls_changed = true;
  changes.messages_changed = true;
  test::must(crm_sync::announce_pulled(std::move(changes), app));
  EXPECT_EQ(events(app), Json::parse(R"j([
    {"kind":"lead.created","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{"count":4}},
    {"kind":"lead.updated","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{}},
    {"kind":"task.changed","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{}},
    {"kind":"call.finished","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{}},
    {"kind":"message.status","title":"","body":"","lead_id":null,"user_id":null,"notify":false,"data":{}}])j"));
  EXPECT_EQ(notices(app), 0);
}

TEST(AnnouncePulled, RescoresEveryTouchedLeadOnceAndSkipsOnesThatCannotBeScored) {
  db::App app{"", test::fresh_workspace()};
  {
    // The lock is held only inside this block, since announce_pulled works on the same app's
    // database afterwards.
    auto conn = app.db.lock();
    test::must(db::execute_sql(**conn, "INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')"));
    // The score of -1 is a marker: a lead that still has it at the end was not rescored.
    test::must(db::execute_sql(**conn, R"sql(
      INSERT INTO leads (id, full_name, stage_id, score, temperature, created_at, updated_at, stage_changed_at)
      VALUES (1, 'A', 1, -1, 'x', 'x', 'x', 'x'), (2, 'B', 1, -1, 'x', 'x', 'x', 'x'),
             (3, 'C', 1, -1, 'x', 'x', 'x', 'x'))sql"));
  }
  crm_sync::PullChanges changes;
  // The list has repeats, is out of order and names lead 99, which does not exist. That lead must
  // be passed over without an error, or must() would fail the test and leads 1 and 3 might go
  // unscored.
  changes.rescore = {3, 1, 3, 3, 99, 1};
  test::must(crm_sync::announce_pulled(std::move(changes), app));
  auto conn = app.db.lock();
  // Only lead 2, which was not in the list, keeps the marker.
  EXPECT_EQ(test::must(db::query_json(**conn, "SELECT id FROM leads WHERE score = -1 ORDER BY id")),
            Json::parse(R"j([{"id":2}])j"));
}

}  // namespace
