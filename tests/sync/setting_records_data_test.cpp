// The five setting records each carry their whole group, keyed and ordered
// the same way on every desk.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sending.hpp"

namespace {

using db::Json;
using test::must;

// Builds each settings record from a fresh workspace database and compares it as compact JSON
// text, so one check covers the fields, their values and their order. sql() sets up the rows, and
// data() asks settings_record_data() for the record under its key. Every test gets its own
// connection, so rows deleted or added in one do not reach the next.
struct SettingData : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
  void sql(std::string_view text) { must(db::execute_sql(*conn, text)); }
  std::string data(std::string_view key) { return must(crm_sync::settings_record_data(*conn, key)).dump(); }
};

TEST_F(SettingData, StagesAreKeyedAndSortedByTheirKey) {
  // The check is on the whole record, so any stages the workspace starts with have to go first.
  sql("DELETE FROM stages");
  // Positions would give new, contacted, won, but the record is sorted by key. Name and position
  // are left out of it, and a missing sla_hours is sent as null.
  sql("INSERT INTO stages (key, name, position, color, probability, sla_hours) VALUES "
      "('new', 'New', 1, 'red', 10, 24), ('won', 'Won', 3, 'green', 100, NULL), ('contacted', 'C', 2, 'blue', 30, 48)");
  EXPECT_EQ(data("stages"), R"({"contacted":{"color":"blue","probability":30,"sla_hours":48},)"
                            R"("new":{"color":"red","probability":10,"sla_hours":24},)"
                            R"("won":{"color":"green","probability":100,"sla_hours":null}})");
}

TEST_F(SettingData, SourcesKeepTheirKeysAsTheyAre) {
  sql("DELETE FROM sources");
  sql("INSERT INTO sources (key, name, kind, monthly_cost) VALUES ('walk_in', 'Walk in', 'offline', 0), "
      "('Instagram', 'IG', 'social', 1500000)");
  // Byte order: upper case before lower case.
  EXPECT_EQ(data("sources"), R"({"Instagram":{"kind":"social","monthly_cost":1500000},)"
                             R"("walk_in":{"kind":"offline","monthly_cost":0}})");
}

TEST_F(SettingData, GoalsOnlyOfPeopleKnownAtTheCentre) {
  // The second user has no external_id and is left out. Keys sort as text, so "staff:10" comes
  // before "staff:2".
  sql("INSERT INTO users (username, password_hash, full_name, created_at, external_id, daily_call_goal) VALUES "
      "('a', '', 'A', 'x', 'staff:2', 40), ('b', '', 'B', 'x', NULL, 50), ('c', '', 'C', 'x', 'staff:10', 20)");
  EXPECT_EQ(data("goals"), R"({"staff:10":{"daily_call_goal":20,"monthly_enrol_goal":18},)"
                           R"("staff:2":{"daily_call_goal":40,"monthly_enrol_goal":18}})");
}

TEST_F(SettingData, CoursesInTheirOrderWithNullsAndBooleans) {
  sql("DELETE FROM courses");
  // Maths has id 1 and comes out first although it is inserted second. The id itself is not sent,
  // and active turns from 0 or 1 into a boolean.
  sql("INSERT INTO courses (id, name, category, price, duration_months, level, active) VALUES "
      "(2, 'IELTS', 'English', 900000, 3, NULL, 0), (1, 'Maths', 'School', 500000, 9, 'B1', 1)");
  EXPECT_EQ(data("courses"),
            R"([{"active":true,"category":"School","duration_months":9,"level":"B1","name":"Maths","price":500000},)"
            R"({"active":false,"category":"English","duration_months":3,"level":null,"name":"IELTS","price":900000}])");
  sql("DELETE FROM courses");
  // An empty group keeps its shape: courses are a list, stages an object.
  EXPECT_EQ(data("courses"), "[]");
  sql("DELETE FROM stages");
  EXPECT_EQ(data("stages"), "{}");
}

TEST_F(SettingData, WorkspaceHoursAndFirstResponseWithDefaults) {
  EXPECT_EQ(data("workspace"), R"({"first_response_minutes":5,"working_hours":{"from":"09:00","to":"20:00"}})");
  // Saving one setting changes only that value; the working hours still come from the defaults.
  must(db::save_setting(*conn, "first_response_minutes", 15));
  EXPECT_EQ(data("workspace"), R"({"first_response_minutes":15,"working_hours":{"from":"09:00","to":"20:00"}})");
}

}  // namespace
