#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/kept_figures.hpp"
#include "db/kept_sets.hpp"
#include "db/schema.hpp"
#include "support/process.hpp"
#include "support/workspace.hpp"

namespace {

using test::must;

// Leads in two open stages and a won one, calls out and in with and without an
// outcome and a review, timeline entries and messages, and a campaign going
// out. Leads 25-30 are never called.
constexpr std::string_view kRows = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'aziza', 'x', 'Aziza', 'agent', '2026-01-01T00:00:00Z'),
    (2, 'bobur', 'x', 'Bobur', 'agent', '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, kind) VALUES (1, 'new', 'New', 'open'), (2, 'talk', 'Talk', 'open'),
    (3, 'won', 'Won', 'won');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
  INSERT INTO leads (id, full_name, phone, stage_id, owner_id, created_at, updated_at, stage_changed_at)
    SELECT i, 'Lead ' || i, '+998 90 000 00 ' || printf('%02d', i), 1 + i % 3, 1 + (i + 1) % 2,
      '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
  INSERT INTO calls (lead_id, user_id, direction, started_at, outcome, steps_total, steps_done_json, ai_json)
    SELECT 1 + i % 24, 1 + i % 2, CASE WHEN i % 5 = 0 THEN 'in' ELSE 'out' END,
      printf('2026-11-%02dT%02d:00:00Z', 1 + i % 27, i % 24), CASE i % 3 WHEN 0 THEN NULL ELSE 'talked' END, 3,
      '["a"]', CASE WHEN i % 2 = 0 THEN json_object('score', i, 'rubric', json_array(json_object('key', 'greet',
      'score', i % 5))) END FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
  INSERT INTO activities (lead_id, user_id, kind, direction, created_at)
    SELECT 1 + i % 30, 1 + i % 2, CASE i % 2 WHEN 0 THEN 'sms' ELSE 'note' END, 'out',
      printf('2026-11-%02dT08:%02d:00Z', 1 + i % 20, i) FROM n;
  INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at) VALUES
    (3, 1, 'sms', 'out', 'Hello', 'sent', '2026-11-02T09:00:00Z'),
    (4, NULL, 'sms', 'in', 'Hi', 'sent', '2026-11-02T10:00:00Z');
  INSERT INTO call_lines (call_id, line_json) VALUES (1, '{"who":"agent","text":"Hello"}'),
    (1, '{"who":"family","text":"Hi"}'), (2, '{"who":"agent","text":"Good morning"}');
  INSERT INTO campaigns (id, name, channel, status, created_at) VALUES (1, 'Autumn', 'sms', 'sending',
    '2026-11-01T00:00:00Z');
  INSERT INTO campaign_recipients (campaign_id, position, lead_id) VALUES (1, 0, 5), (1, 1, 6);
  INSERT INTO tasks (assignee_id, title, due_at, done_at, created_at) VALUES
    (1, 'Call', '2026-11-02T09:00:00Z', NULL, '2026-11-01T00:00:00Z'),
    (1, 'Call again', '2026-11-02T15:00:00Z', NULL, '2026-11-01T00:00:00Z'),
    (2, 'Done', '2026-11-03T09:00:00Z', '2026-11-03T10:00:00Z', '2026-11-01T00:00:00Z');)sql";

// Every kept figure as text to compare.
std::string figures(db::Connection& conn) {
  std::string all;
  for (const char* sql :
       {"SELECT * FROM call_review_figures ORDER BY 1, 2, 3", "SELECT * FROM call_review_marks ORDER BY 1, 2, 3, 4",
        "SELECT * FROM lead_touch_days ORDER BY 1, 2, 3", "SELECT * FROM lead_first_contacts ORDER BY 1, 2",
        "SELECT * FROM lead_owner_touches ORDER BY 1", "SELECT * FROM owner_open_leads WHERE open_n <> 0 ORDER BY 1",
        "SELECT * FROM user_day_calls ORDER BY 1, 2", "SELECT * FROM user_day_messages ORDER BY 1, 2",
        "SELECT id, called_out FROM leads ORDER BY id", "SELECT * FROM campaign_recipients ORDER BY 1, 2",
        "SELECT rowid FROM lead_search WHERE lead_search MATCH '\"Lead 1\"' ORDER BY rowid",
        "SELECT rowid, phone_digits FROM lead_search ORDER BY rowid",
        "SELECT * FROM open_task_days WHERE open_n <> 0 ORDER BY 1, 2",
        "SELECT * FROM owner_unseen_messages ORDER BY 1", "SELECT * FROM call_lines ORDER BY 1"})
    all += std::string(sql) + "\n" + must(db::query_json(conn, sql)).dump() + "\n";
  return all;
}

// Every trigger as the workspace keeps it.
std::string triggers(db::Connection& conn) {
  return must(db::query_json(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name")).dump();
}

std::unique_ptr<db::Connection> open_file(const std::filesystem::path& folder) {
  return must(db::open_connection((folder / "crm.db").string()));
}

// Opens the workspace as a start does: the schema, then the migration pass,
// with its figures built at once or, as on a large workspace, after it opens.
std::unique_ptr<db::Connection> reopen(const std::filesystem::path& folder, db::FillMode mode) {
  auto conn = open_file(folder);
  must(db::execute_batch(*conn, db::workspace_schema()));
  must(db::migrate_schema(*conn, mode));
  if (mode == db::FillMode::later) {
    must(db::fill_unfilled_now(*conn));
    must(db::add_lead_search_index(*conn));
  }
  return conn;
}

// A kept set: the name its triggers begin with, a wrong figure that only a
// rebuild removes, and a change of the shape of its table or column.
struct Set {
  const char* name;
  const char* wrong_figure;
  const char* reshape;  // none: the set has no table or column of its own
};

const Set kSets[] = {
    {"call_review_figures_",
     "INSERT INTO call_review_figures VALUES (1, '2026-01-01T00:00:00Z', 999, 1, 5, 5, NULL, 0, 0, 1, 1)",
     "ALTER TABLE call_review_marks ADD COLUMN weight INTEGER"},
    {"lead_touches_", "UPDATE lead_touch_days SET last_at = '2027-01-01T00:00:00Z'",
     "ALTER TABLE lead_touch_days ADD COLUMN kinds TEXT"},
    {"lead_owner_touches_", "DELETE FROM lead_owner_touches WHERE lead_id = 3",
     "ALTER TABLE lead_owner_touches ADD COLUMN seen_at TEXT"},
    {"owner_open_leads_", "UPDATE owner_open_leads SET open_n = open_n + 7",
     "ALTER TABLE owner_open_leads ADD COLUMN closed_n INTEGER"},
    {"user_day_totals_", "UPDATE user_day_calls SET seconds = seconds + 60 WHERE user_id = 1",
     "ALTER TABLE user_day_messages ADD COLUMN read_n INTEGER"},
    {"lead_called_out_", "UPDATE leads SET called_out = 1 WHERE id = 28",
     // The column as a nullable one of another type, its lead flags lost.
     "DROP INDEX leads_uncalled_by_id; DROP INDEX leads_uncalled_by_created; DROP TRIGGER lead_called_out_call_insert;"
     "DROP TRIGGER lead_called_out_call_update; DROP TRIGGER lead_called_out_call_delete;"
     "DROP TRIGGER lead_called_out_lead_insert; DROP TRIGGER lead_called_out_lead_update;"
     "ALTER TABLE leads DROP COLUMN called_out; ALTER TABLE leads ADD COLUMN called_out TEXT"},
    {"campaign_recipients_", "INSERT INTO campaign_recipients VALUES (999, 0, 4)", nullptr},
    {"call_lines_", "INSERT INTO call_lines (call_id, line_json) VALUES (999, '{\"who\":\"agent\"}')", nullptr},
    {"open_task_days_", "UPDATE open_task_days SET open_n = open_n + 3",
     "ALTER TABLE open_task_days ADD COLUMN done_n INTEGER"},
    {"owner_unseen_messages_", "INSERT INTO owner_unseen_messages VALUES (1, 4)",
     "ALTER TABLE owner_unseen_messages ADD COLUMN seen_n INTEGER"},
    {"lead_search_", "DELETE FROM lead_search WHERE rowid = 1",
     // Another tokenizer, the index empty.
     "DROP TABLE lead_search; CREATE VIRTUAL TABLE lead_search USING fts5(full_name, student_name, email, tags_json, "
     "district, phone_digits)"},
};

std::string first_trigger(db::Connection& conn, const std::string& prefix, const char* column) {
  return must(db::query_text(conn,
                             "SELECT " + std::string(column) +
                                 " FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, length(?1)) = ?1 "
                                 "ORDER BY name LIMIT 1",
                             {prefix}))
      .value_or("(none)");
}

// A trigger of the set with one statement more, as an older program wrote it.
std::string edited_trigger(db::Connection& conn, const Set& set) {
  std::string text = first_trigger(conn, set.name, "sql");
  text.replace(text.rfind("END"), 3, "SELECT 1;\nEND");
  return "DROP TRIGGER " + first_trigger(conn, set.name, "name") + ";\n" + text;
}

// How a workspace's set can differ from the program's.
enum class Edit { trigger, fill, shape };

struct Case {
  const char* name;
  Edit edit;
};

constexpr Case kEdits[] = {
    {"a trigger edited", Edit::trigger},
    {"filled by another fill", Edit::fill},
    {"its table or column of another shape", Edit::shape},
};

std::string edit_sql(db::Connection& conn, const Set& set, Edit edit) {
  switch (edit) {
    case Edit::trigger:
      return edited_trigger(conn, set);
    case Edit::fill:
      return "UPDATE kept_sets SET fill = 'an older fill' WHERE name = '" + std::string(set.name) + "'";
    case Edit::shape:
      return set.reshape;
  }
  return "";
}

// A workspace on disk with db's own migrations and the rows: the sync's
// outbox has nothing to do with the kept sets.
std::filesystem::path workspace_with(std::string_view rows) {
  const auto folder = test::temp_folder("kept-sets");
  auto conn = open_file(folder);
  must(db::execute_batch(*conn, db::workspace_schema()));
  must(db::migrate_schema(*conn));
  must(db::execute_batch(*conn, rows));
  return folder;
}

class KeptSets : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = workspace_with(kRows);
    right = figures(*open_file(folder));
    right_triggers = triggers(*open_file(folder));
  }

  std::filesystem::path folder;
  std::string right;
  std::string right_triggers;  // as this program writes them
};

TEST_F(KeptSets, AnyDifferenceRebuildsTheWholeSetWithTheRightFigures) {
  for (const db::FillMode mode : {db::FillMode::at_once, db::FillMode::later}) {
    for (const Set& set : kSets) {
      for (const Case& edit : kEdits) {
        if (edit.edit == Edit::shape && set.reshape == nullptr) continue;
        SCOPED_TRACE(std::string(set.name) + ": " + edit.name +
                     (mode == db::FillMode::later ? " (filled after opening)" : ""));
        const auto copy = test::temp_folder("kept-sets-copy");
        std::filesystem::copy_file(folder / "crm.db", copy / "crm.db");
        {
          auto conn = open_file(copy);
          must(db::execute_batch(*conn, set.wrong_figure));
          must(db::execute_batch(*conn, edit_sql(*conn, set, edit.edit)));
          ASSERT_NE(figures(*conn), right);
        }
        auto conn = reopen(copy, mode);
        EXPECT_EQ(figures(*conn), right);
        EXPECT_EQ(triggers(*conn), right_triggers);
        // The set is the program's again: a further start leaves it alone.
        must(db::execute_batch(*conn, set.wrong_figure));
        const std::string wrong = figures(*conn);
        EXPECT_EQ(figures(*reopen(copy, mode)), wrong);
      }
    }
  }
}

// The comparison must hold for the texts as SQLite keeps them: otherwise every
// start would fill the sets again, seconds on a large workspace.
TEST_F(KeptSets, AreLeftAsTheyAreOnAPlainReopen) {
  {
    auto conn = open_file(folder);
    for (const Set& set : kSets) must(db::execute_batch(*conn, set.wrong_figure));
  }
  const std::string wrong = figures(*open_file(folder));
  ASSERT_NE(wrong, right);
  EXPECT_EQ(figures(*reopen(folder, db::FillMode::at_once)), wrong);
  EXPECT_EQ(figures(*reopen(folder, db::FillMode::later)), wrong);
}

// A set made beside the lock that this SQLite cannot make (its module is
// missing) is left out and the start goes on; a set that fails for any other
// reason says so, rather than leaving its readers on the rows unseen.
TEST(KeptSetsBesideTheLock, OnlyAMissingModuleLeavesTheSetOut) {
  struct Case {
    const char* name;
    const char* table;
    const char* fill;
    const char* expect;
  };
  const Case cases[] = {
      {"no such module", "CREATE VIRTUAL TABLE probe_set USING no_such_module(x)", "SELECT 1", "(ok)"},
      {"a fill that fails", "CREATE TABLE probe_set (x)", "INSERT INTO probe_set SELECT x FROM no_such_table",
       "error: no such table: no_such_table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = open_file(workspace_with(""));
    db::KeptSet set{"probe_set_", {c.table}, std::nullopt, {}, c.fill, {}};
    set.later = db::LaterBuild::beside_lock;
    const auto kept = db::keep_set(*conn, set, db::FillMode::at_once);
    EXPECT_EQ(kept.ok() ? "(ok)" : kept.error().text(), c.expect);
    EXPECT_EQ(must(db::query_i64(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'probe_set'")), 0);
  }
}

}  // namespace
