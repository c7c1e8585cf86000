// Setting records in a push run: one record per group and run, carrying the
// whole group as it is at the end and every outbox entry that asked for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/desk_service_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"

namespace {

using db::Json;
using test::must;

struct PushSettings : test::DeskServiceDesk {};

TEST_F(PushSettings, OneRecordPerGroupCarryingEveryEntry) {
  crm_sync::DeskBatch batch{{"template", "t1", Json::object(), false, {{"templates", 1, "A"}}}};
  run("DELETE FROM stages");
  run("INSERT INTO stages (id, key, name, color, probability) VALUES (1, 'new', 'New', 'red', 10)");
  must(crm_sync::push_settings(conn(), "stages", crm_sync::OutboxRow{"stages", 1, {}, false, "V1", 0}, batch));
  run("INSERT INTO stages (id, key, name, color, probability, sla_hours) VALUES (2, 'contacted', 'C', 'blue', 30, 48)");
  must(crm_sync::push_settings(conn(), "stages", crm_sync::OutboxRow{"stages", 2, {}, false, "V2", 0}, batch));

  ASSERT_EQ(batch.size(), 2u);
  const crm_sync::DeskRecord& record = batch[1];
  EXPECT_EQ(record.kind, "setting");
  EXPECT_EQ(record.key, "stages");
  EXPECT_FALSE(record.deleted);
  EXPECT_EQ(record.data.dump(), R"({"contacted":{"color":"blue","probability":30,"sla_hours":48},)"
                                R"("new":{"color":"red","probability":10,"sla_hours":null}})");
  ASSERT_EQ(record.outbox_entries.size(), 2u);
  EXPECT_EQ(record.outbox_entries[0].row_id, 1);
  EXPECT_EQ(record.outbox_entries[1].at, "V2");
}

TEST_F(PushSettings, GroupsGoUnderTheAdministratorsKey) {
  agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
  run("DELETE FROM sync_outbox");
  run("UPDATE users SET daily_call_goal = 45 WHERE id = 2");
  run("INSERT INTO courses (name, price) VALUES ('IELTS', 900000)");
  must(db::save_setting(conn(), "first_response_minutes", 15));
  must(db::save_setting(conn(), "ui_language", "ru"));  // not a setting the centre keeps
  const auto result = crm_sync::push_outbox(*app);
  ASSERT_TRUE(result.ok()) << result.error().printed();

  const auto posts = record_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].bearer(), "key-1");
  const Json records = sent(posts[0]);
  ASSERT_EQ(records.size(), 3u);  // in the run's table order: courses, settings, users
  EXPECT_EQ(records[0]["key"], "courses");
  EXPECT_EQ(records[0]["data"].back()["name"], "IELTS");
  EXPECT_EQ(records[1].dump(), R"({"data":{"first_response_minutes":15,"working_hours":{"from":"09:00","to":"20:00"}},)"
                               R"("deleted":false,"key":"workspace","kind":"setting"})");
  EXPECT_EQ(records[2]["key"], "goals");
  EXPECT_EQ(records[2]["data"]["staff:12"], (Json{{"daily_call_goal", 45}, {"monthly_enrol_goal", 18}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST_F(PushSettings, TheRecordLeavesStageAndSourceRowsToTheirOwnPush) {
  run("DELETE FROM sync_outbox");
  run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('stages', 1, 'V1'), ('courses', 2, 'V1')");
  const crm_sync::DeskBatch records{{"setting", "stages", Json::object(), false, {{"stages", 1, "V1"}}},
                                    {"setting", "courses", Json::array(), false, {{"courses", 2, "V1"}}}};
  centre::CentreReply taken;
  taken.status = 200;
  ASSERT_TRUE(crm_sync::settle_desk_records(*app, records, taken).ok());
  // The stage's rename may still wait at the centre's CRM: its row is not the record's to settle.
  EXPECT_EQ(query("SELECT tbl FROM sync_outbox"), Json::parse(R"([{"tbl":"stages"}])"));
}

// A course renamed on the desk while its change waits is still the course the
// centre lists under its old name, whether that list came back to the desk
// before the rename or not: the pull adds no course of the old name, a course
// another desk added meanwhile still arrives, and the rename then goes with it.
TEST_F(PushSettings, ACourseRenamedWhileItsChangeWaitsIsMetByTheNameTheCentreKnew) {
  struct Case {
    const char* name;
    bool pulled_before_rename;
  };
  const Case cases[] = {{"the centre's list pulled before the rename", true},
                        {"renamed before the list came back", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_name = std::string("Math, ") + c.name;
    const std::string new_name = std::string("Mathematics, ") + c.name;
    const std::string added = std::string("Art, ") + c.name;
    const auto push = [&] {
      run("UPDATE sync_outbox SET next_try_at = NULL");
      (void)crm_sync::push_outbox(*app);
    };
    const auto pull = [&] { ASSERT_TRUE(crm_sync::pull_desk_records(*app).ok()); };
    run("INSERT INTO courses (name, price) VALUES (?1, 900000)", {old_name});
    push();
    if (c.pulled_before_rename) pull();
    // The pull comes before the rename's push: a cycle that began just before it, or a lead's refresh.
    run("UPDATE courses SET name = ?1 WHERE name = ?2", {new_name, old_name});
    ASSERT_EQ(outbox("courses"), 1);
    desk->put("setting", "courses", Json::array({{{"name", old_name}, {"price", 900000}}, {{"name", added}}}));
    pull();
    const std::string active = "SELECT name FROM courses WHERE active = 1 ORDER BY name";
    EXPECT_EQ(query(active), Json::array({{{"name", added}}, {{"name", new_name}}}));
    push();
    pull();
    EXPECT_EQ(query(active), Json::array({{{"name", added}}, {{"name", new_name}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM courses WHERE name = ?1", {old_name}), 0);
    Json at_centre;
    for (const auto& record : desk->stored())
      if (record.kind == "setting" && record.key == "courses") at_centre = record.data;
    std::vector<std::string> names;
    for (const Json& course : at_centre)  // the earlier cases' courses are there too
      if (course["name"].get<std::string>().ends_with(c.name)) names.push_back(course["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{new_name, added}));
    EXPECT_EQ(outbox("courses"), 0);
  }
}

}  // namespace
