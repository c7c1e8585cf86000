#include <gtest/gtest.h>

#include <string>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/workspace.hpp"

namespace {

using test::must;

// A row of a derived table that no stored row gives, so that it is gone
// exactly when the table was filled again from the rows.
struct Derived {
  const char* trigger;  // one of the triggers that keep the table
  const char* stray_row;
  const char* stray_rows_left;
};

constexpr Derived kDerived[] = {
    {"call_review_figures_update",
     "INSERT INTO call_review_figures VALUES (7, '2026-01-01T00:00:00Z', 999, 1, 50, 50, NULL, 0, 0, 10, 10)",
     "SELECT COUNT(*) FROM call_review_figures WHERE call_id = 999"},
    {"lead_touches_messages_insert",
     "INSERT INTO lead_touch_days VALUES ('2026-01-01', 7, 999, '2026-01-01T08:00:00Z', '2026-01-01T09:00:00Z')",
     "SELECT COUNT(*) FROM lead_touch_days WHERE lead_id = 999"},
    {"owner_open_leads_stage_delete", "INSERT INTO owner_open_leads VALUES (999, 5)",
     "SELECT COUNT(*) FROM owner_open_leads WHERE owner_id = 999"},
};

std::string trigger_text(db::Connection& conn, const std::string& name) {
  return must(db::query_text(conn, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {name}))
      .value_or("(missing)");
}

std::int64_t triggers_named(db::Connection& conn, const std::string& prefix) {
  return must(db::query_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?1",
                            {prefix + "%"}));
}

// Opening the workspace again runs the same migration pass as every start.
void open_again(db::Connection& conn) { must(db::migrate_schema(conn)); }

// How a workspace's triggers can differ from the program's: each is seen on
// open, and the table is filled again with the program's triggers in place.
struct Change {
  const char* name;
  std::string (*sql)(const std::string& trigger, const std::string& text);
};

const Change kChanges[] = {
    {"a body edited, the count the same",
     [](const std::string& trigger, const std::string& text) {
       std::string edited = text;
       edited.replace(edited.rfind("END"), 3, "SELECT 1;\nEND");
       return "DROP TRIGGER " + trigger + ";\n" + edited;
     }},
    {"one missing", [](const std::string& trigger, const std::string&) { return "DROP TRIGGER " + trigger; }},
    {"a stray one beside them",
     [](const std::string& trigger, const std::string&) {
       return "CREATE TRIGGER " + trigger + "_old AFTER DELETE ON users BEGIN SELECT 1; END";
     }},
};

TEST(DerivedTables, AnyChangeOfTheirTriggersRebuildsThemOnOpen) {
  for (const Derived& derived : kDerived) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(derived.trigger) + ": " + change.name);
      auto conn = test::fresh_workspace_without_outbox();
      const std::string prefix = std::string(derived.trigger).substr(0, std::string(derived.trigger).rfind('_') + 1);
      const std::string written = trigger_text(*conn, derived.trigger);
      const std::int64_t count = triggers_named(*conn, prefix);
      must(db::execute_batch(*conn, derived.stray_row));
      must(db::execute_batch(*conn, change.sql(derived.trigger, written)));
      ASSERT_FALSE(triggers_named(*conn, prefix) == count && trigger_text(*conn, derived.trigger) == written);

      open_again(*conn);
      EXPECT_EQ(trigger_text(*conn, derived.trigger), written);
      EXPECT_EQ(triggers_named(*conn, prefix), count);
      EXPECT_EQ(must(db::query_i64(*conn, derived.stray_rows_left)), 0);
    }
  }
}

// The comparison must hold for the texts as SQLite keeps them: otherwise every
// start would fill the tables again, seconds on a large workspace.
TEST(DerivedTables, AreLeftAsTheyAreWhileTheirTriggersAreTheProgramsOwn) {
  auto conn = test::fresh_workspace_without_outbox();
  for (const Derived& derived : kDerived) must(db::execute_batch(*conn, derived.stray_row));
  open_again(*conn);
  for (const Derived& derived : kDerived) {
    SCOPED_TRACE(derived.trigger);
    EXPECT_EQ(must(db::query_i64(*conn, derived.stray_rows_left)), 1);
  }
}

}  // namespace
