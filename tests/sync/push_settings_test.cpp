// Setting records in a push run: one record per group and run, carrying the
// whole group as it is at the end and every outbox entry that asked for it.
#include <gtest/gtest.h>

#include "sync/desk_service_desk.hpp"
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

}  // namespace
