// The badges of the events poll read figures the workspace keeps: after every
// kind of change to tasks, messages, leads and notices, each person's badges
// equal what counting the rows themselves gives, and the statements read the
// kept figures by their keys rather than the rows.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/kept_figures.hpp"
#include "db/schema.hpp"
#include "db/text.hpp"
#include "insight/centre_statistics.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::must;

// The badges counted from the rows, as the poll counted them before it kept
// figures.
constexpr const char* kCountedInboxAll = "SELECT COUNT(*) FROM messages WHERE direction = 'in' AND seen = 0";
// The join leaves out messages whose lead has no row, and a lead without an owner matches nobody.
// The count for leadership above has no join, so it includes both.
constexpr const char* kCountedInboxOwned = R"sql(
  SELECT COUNT(*) FROM messages m JOIN leads l ON l.id = m.lead_id
  WHERE m.direction = 'in' AND m.seen = 0 AND l.owner_id = ?1)sql";
// Times are compared as text and the bound is strict: a task due at 18:59:59Z counts today, one
// due at 19:00:00Z does not.
constexpr const char* kCountedTasksAll = "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1";
constexpr const char* kCountedTasksAssigned =
    "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1 AND assignee_id = ?2";
// A notice without a user belongs to everyone, so one such row raises the figure of each person,
// and marking it read lowers it for all of them.
constexpr const char* kCountedNotices =
    "SELECT COUNT(*) FROM notices WHERE read = 0 AND (user_id = ?1 OR user_id IS NULL)";

// Belongs to the fixed clock of the fixture: the poll works its bound out from the clock while
// `counted` uses this text, so the two must be changed together.
constexpr const char* kEndOfToday = "2026-12-11T19:00:00Z";

// Three people on one small workspace: boss sees the figures of all, Ali and Bea their own. The
// order of the members matters: the clock is fixed before the desk is made, the users need the
// desk, and the sessions need the users.
struct Badges : ::testing::Test {
  test::FixedClock clock{"2026-12-11T10:00:00Z"};  // 15:00 on the centre's clock; the day ends at 19:00 UTC
  test::Desk desk;
  std::int64_t boss = desk.add_user_with_hash("boss", "admin", "x");
  std::int64_t ali = desk.add_user_with_hash("ali", "agent", "x");
  std::int64_t bea = desk.add_user_with_hash("bea", "agent", "x");
  std::string admin = desk.sign_in_as(boss, "admin-token");
  std::string ali_token = desk.sign_in_as(ali, "ali-token");
  std::string bea_token = desk.sign_in_as(bea, "bea-token");

  // Plain SQL writes the rows, so the kept figures have to follow from within the database and not
  // from the operations. At the start the whole inbox is 6 (a, b, e, f, g and the one for lead
  // 77), Ali's is 3 and Bea's is 1. Tasks due are 3 in all: Ali's first two and Bea's number 5.
  // Task 3 falls exactly on the bound, and task 7 lies on today's date but after it.
  Badges() {
    must(db::execute_batch(*desk.conn, with_ids(R"sql(
      INSERT INTO leads (id, full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at) VALUES
        (1, 'Ali one', 1, ?A, 'c', 'c', 'c'), (2, 'Ali two', 1, ?A, 'c', 'c', 'c'),
        (3, 'Bea one', 1, ?B, 'c', 'c', 'c'), (4, 'Nobody', 1, NULL, 'c', 'c', 'c');
      INSERT INTO messages (lead_id, channel, direction, body, seen, created_at) VALUES
        (1, 'sms', 'in', 'a', 0, 'c'), (1, 'sms', 'in', 'b', 0, 'c'), (1, 'sms', 'in', 'c', 1, 'c'),
        (1, 'sms', 'out', 'd', 0, 'c'), (2, 'sms', 'in', 'e', 0, 'c'), (3, 'sms', 'in', 'f', 0, 'c'),
        (4, 'sms', 'in', 'g', 0, 'c'), (77, 'sms', 'in', 'a lead not made yet', 0, 'c');
      INSERT INTO tasks (id, assignee_id, title, due_at, done_at, created_at) VALUES
        (1, ?A, 'yesterday', '2026-12-10T09:00:00Z', NULL, 'c'),
        (2, ?A, 'last second of today', '2026-12-11T18:59:59Z', NULL, 'c'),
        (3, ?A, 'the end of today', '2026-12-11T19:00:00Z', NULL, 'c'),
        (4, ?A, 'done', '2026-12-09T09:00:00Z', '2026-12-09T10:00:00Z', 'c'),
        (5, ?B, 'long ago', '2025-01-10T09:00:00Z', NULL, 'c'),
        (6, ?B, 'tomorrow', '2026-12-12T09:00:00Z', NULL, 'c'),
        (7, ?B, 'later today in UTC', '2026-12-11T21:00:00Z', NULL, 'c');)sql")));
    // One notice for everyone and one for Ali, so that both halves of the notices condition have a
    // row to count and the notice cases below have one to change.
    must(db::emit_event(*desk.conn, "lead.created", "For all", "", std::nullopt, std::nullopt, db::Notify::yes,
                        Json::object()));
    must(db::emit_event(*desk.conn, "lead.created", "For Ali", "", std::nullopt, ali, db::Notify::yes, Json::object()));
  }

  // `sql` with ?A and ?B standing for Ali and Bea.
  std::string with_ids(std::string sql) const {
    // Each mark is replaced until none is left. An id is written in digits, so a replacement can't
    // make a new mark and the search ends.
    for (const auto& [mark, id] : {std::pair{"?A", ali}, std::pair{"?B", bea}})
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark))
        sql.replace(at, 2, std::to_string(id));
    return sql;
  }

  std::int64_t count(const char* sql, const db::Values& values = {}) {
    return must(db::query_i64_with(*desk.conn, sql, values));
  }

  // Each person's badges, as the poll gives them and as the rows count them.
  Json polled() {
    // Goes through the events operation itself, once with each person's token, so the choice
    // between leadership and agent figures is tested along with the figures.
    Json all;
    for (const auto& [name, token] :
         std::vector<std::pair<const char*, std::string>>{{"boss", admin}, {"ali", ali_token}, {"bea", bea_token}}) {
      Json badges = must(desk.call("events.since", Json::object(), token))["badges"];
      // `counted` has no such member, and the two objects are compared whole.
      badges.erase("queue");
      all[name] = badges;
    }
    return all;
  }
  Json counted() {
    const std::string end = kEndOfToday;
    // The values are bound by position: the tasks statement takes the end of the day as ?1 and the
    // person as ?2, while the other two take the person as ?1.
    const auto own = [&](std::int64_t who) {
      return Json{{"inbox", count(kCountedInboxOwned, {who})},
                  {"tasks", count(kCountedTasksAssigned, {end, who})},
                  {"notifications", count(kCountedNotices, {who})}};
    };
    // Boss gets the inbox and tasks of the whole centre but personal notices, which is why the
    // third statement still takes an id.
    return Json{{"boss",
                 {{"inbox", count(kCountedInboxAll)},
                  {"tasks", count(kCountedTasksAll, {end})},
                  {"notifications", count(kCountedNotices, {boss})}}},
                {"ali", own(ali)},
                {"bea", own(bea)}};
  }
};

TEST_F(Badges, EqualTheCountedFiguresAfterEveryKindOfChange) {
  // `moves` guards the cases themselves: one meant to change a figure must be seen to do so. It is
  // false where the rows change but the count stays, as with an edited title.
  struct Case {
    const char* name;
    const char* sql;    // ?A Ali, ?B Bea
    bool moves = true;  // whether the counted figures change
  };
  // The cases run in this order on one workspace, each starting from what the earlier ones left.
  // Task 7 moves from 21:00 to 08:00 on the same date and so enters the count, which a figure kept
  // by date alone would miss; moved on to 1 December it stays counted, hence the false. Odd forms
  // of `due_at` follow text order: '2026-12-11 23:00' counts as due, since a blank sorts before T.
  const Case cases[] = {
      {"a task done", "UPDATE tasks SET done_at = '2026-12-11T09:00:00Z' WHERE id = 1"},
      {"a done task opened again", "UPDATE tasks SET done_at = NULL WHERE id = 4"},
      {"due moved past the end of today", "UPDATE tasks SET due_at = '2026-12-11T19:00:00Z' WHERE id = 2"},
      {"due moved from tomorrow to yesterday", "UPDATE tasks SET due_at = '2026-12-10T12:00:00Z' WHERE id = 6"},
      {"due moved within its date across the end of today",
       "UPDATE tasks SET due_at = '2026-12-11T08:00:00Z' WHERE id = 7"},
      {"due moved from today's date to an earlier one", "UPDATE tasks SET due_at = '2026-12-01T08:00:00Z' WHERE id = 7",
       false},
      {"a task given to another agent", "UPDATE tasks SET assignee_id = ?A WHERE id = 5"},
      {"given to another and done at once", "UPDATE tasks SET assignee_id = ?B, done_at = 'x' WHERE id = 4"},
      {"given to another and due later at once",
       "UPDATE tasks SET assignee_id = ?B, due_at = '2026-12-20T09:00:00Z' WHERE id = 5"},
      {"an open task deleted", "DELETE FROM tasks WHERE id = 6"},
      {"the done tasks deleted", "DELETE FROM tasks WHERE done_at IS NOT NULL", false},
      {"tasks added in bulk, some done",
       "INSERT INTO tasks (assignee_id, title, due_at, done_at, created_at) SELECT CASE WHEN id % 2 = 0 THEN ?A "
       "ELSE ?B END, 'bulk', printf('2026-12-%02dT%02d:30:00Z', 5 + id, 3 * id), CASE WHEN id % 3 = 0 THEN 'd' END, "
       "'c' FROM tasks"},
      {"due written in other forms",
       "INSERT INTO tasks (assignee_id, title, due_at, created_at) VALUES (?A, 'short', '2026-12', 'c'), "
       "(?A, 'spaced', '2026-12-11 23:00', 'c'), (?B, 'a number', 20261211, 'c'), (?B, 'bytes', x'3230', 'c'), "
       "(?B, 'accented', '2026-12-1é', 'c'), (?A, 'empty', '', 'c')"},
      {"a title edited", "UPDATE tasks SET title = 'renamed', note = 'n'", false},
      {"every task of an agent done", "UPDATE tasks SET done_at = 'd' WHERE assignee_id = ?B"},
      {"a message seen", "UPDATE messages SET seen = 1 WHERE body = 'a'"},
      {"a seen message unseen again", "UPDATE messages SET seen = 0 WHERE body = 'c'"},
      {"an outgoing message turned incoming", "UPDATE messages SET direction = 'in' WHERE body = 'd'"},
      {"a message moved to another agent's lead", "UPDATE messages SET lead_id = 3 WHERE body = 'b'"},
      {"a message moved and seen at once", "UPDATE messages SET lead_id = 1, seen = 1 WHERE body = 'f'"},
      {"an unseen message deleted", "DELETE FROM messages WHERE body = 'e'"},
      {"messages added in bulk",
       "INSERT INTO messages (lead_id, channel, direction, body, seen, created_at) SELECT 1 + id % 4, 'sms', "
       "CASE WHEN id % 3 = 0 THEN 'out' ELSE 'in' END, 'bulk', id % 2, 'c' FROM messages"},
      {"the seen and outgoing messages deleted", "DELETE FROM messages WHERE seen = 1 OR direction = 'out'", false},
      {"a message's body edited", "UPDATE messages SET body = body || '!', status = 'read'", false},
      {"a lead given to another agent", "UPDATE leads SET owner_id = ?B WHERE id = 1"},
      {"a lead given to nobody", "UPDATE leads SET owner_id = NULL WHERE id = 1"},
      {"a lead without an owner given one", "UPDATE leads SET owner_id = ?A WHERE id = 4"},
      {"the lead its messages wait for made",
       "INSERT INTO leads (id, full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at) "
       "VALUES (77, 'Late', 1, ?B, 'c', 'c', 'c')"},
      {"a lead given another id", "UPDATE leads SET id = 78 WHERE id = 77"},
      {"a lead given the id its messages name", "UPDATE leads SET id = 77 WHERE id = 78"},
      {"a lead edited", "UPDATE leads SET full_name = 'Renamed', score = 40", false},
      {"a lead removed, its messages left", "DELETE FROM leads WHERE id = 3"},
      {"messages of a lead gone removed", "DELETE FROM messages WHERE lead_id = 3"},
      {"a lead and its messages removed", "DELETE FROM messages WHERE lead_id = 1; DELETE FROM leads WHERE id = 1"},
      {"a notice read", "UPDATE notices SET read = 1 WHERE user_id = ?A"},
      {"a notice for everyone read", "UPDATE notices SET read = 1 WHERE user_id IS NULL"},
      {"every lead removed", "DELETE FROM leads"},
      {"every task and message removed", "DELETE FROM tasks; DELETE FROM messages"},
  };
  // The starting rows must agree first, otherwise a failure below could not be laid to its case.
  ASSERT_EQ(polled(), counted());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken from the rows and not from the poll, so a wrong kept figure can't hide whether the
    // statement did anything.
    const Json before = counted();
    must(db::execute_batch(*desk.conn, with_ids(c.sql)));
    EXPECT_EQ(polled(), counted());
    if (c.moves) {
      // Without this a statement that matched no row would pass, as both sides would simply stay
      // equal.
      EXPECT_NE(counted(), before);
    }
  }
}

// A workspace whose figures were lost or never made (made elsewhere, or by
// an older program) has them counted again when it opens.
TEST_F(Badges, AWorkspaceOpenedWithoutTheFiguresCountsThemAgain) {
  // Taken while all is in place. The tasks and messages are not touched before the first
  // comparison, so the figures made again must come out the same.
  const Json expected = counted();
  // Takes away both tables of figures and some of the triggers that keep them, while the rows they
  // were counted from stay.
  must(db::execute_batch(*desk.conn, R"sql(
    DROP TABLE open_task_days; DROP TABLE owner_unseen_messages;
    DROP TRIGGER open_task_days_insert; DROP TRIGGER open_task_days_update; DROP TRIGGER open_task_days_delete;
    DROP TRIGGER owner_unseen_messages_insert; DROP TRIGGER owner_unseen_messages_lead_update;)sql"));
  // Has to bring back the tables and triggers and also fill the figures from the rows already
  // there; empty tables would give the poll zeros.
  must(db::migrate_schema(*desk.conn));
  EXPECT_EQ(polled(), expected);
  // Now both tables stand but hold wrong figures, so a missing table can't be the sign that they
  // need counting again.
  must(db::execute_batch(*desk.conn,
                         "UPDATE open_task_days SET open_n = open_n + 5; DELETE FROM owner_unseen_messages"));
  // Removes one trigger of each table, which leaves the schema incomplete before the next
  // migration.
  must(db::execute_batch(*desk.conn, "DROP TRIGGER open_task_days_update; DROP TRIGGER owner_unseen_messages_update"));
  // This mode leaves the filling for later, so the writes that follow fall between the migration
  // and the fill.
  must(db::migrate_schema(*desk.conn, db::FillMode::later));
  // Changes made before the fill must end up in the figures once, neither lost nor counted twice.
  // All messages are seen after this, so each inbox must come to 0.
  must(db::execute_batch(*desk.conn, "UPDATE tasks SET done_at = 'd' WHERE id = 1; UPDATE messages SET seen = 1"));
  must(db::fill_unfilled_now(*desk.conn));
  // Compared with a new count and not with `expected`, because the rows have changed since that
  // was taken.
  EXPECT_EQ(polled(), counted());
}

// The poll reads the kept figures by their keys and counts only the tasks of
// the bound's own date, from an index, on a workspace of 100,000 leads.
TEST_F(Badges, ReadTheKeptFiguresAndNoTableWhole) {
  // A copy, so that rows for the two tables of kept figures can be added. A null index name with a
  // single number gives the row count of a table, as in SQLite's own statistics.
  std::vector<test::StatRow> statistics = test::kCentre100kSampled;
  statistics.push_back({"open_task_days", nullptr, "900"});
  statistics.push_back({"owner_unseen_messages", nullptr, "30"});
  // SQLite chooses its plans from these statistics and not from the rows present, so a desk with a
  // handful of rows gets the plans of a large centre.
  test::use_statistics(*desk.conn, statistics);
  const std::set<std::string> large = test::large_tables(statistics);
  // The two roles read different statements, so each has its own expectation: the agent's also
  // names the unseen messages kept by owner and the `tasks_assignee` index.
  const struct {
    const char* name;
    std::string token;
    test::PlanIntent intent;
  } cases[] = {
      {"leadership", admin, {{"open_task_days"}, {"open_task_days"}}},
      {"agent", ali_token, {{"open_task_days", "owner_unseen_messages", "tasks_assignee"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plans =
        test::plans_while(*desk.conn, "", [&] { must(desk.call("events.since", Json::object(), c.token)); });
    // With no plan captured the checks below would have nothing to look at and would pass.
    ASSERT_FALSE(plans.empty());
    EXPECT_THAT(test::plan_faults(plans, c.intent, large), ::testing::IsEmpty());
    // SQLite's plan text says SCAN for a walk through the rows and SEARCH for a lookup by key, and
    // it is the walk through tasks that is ruled out.
    for (const auto& plan : plans)
      EXPECT_THAT(plan.plan, ::testing::Not(::testing::HasSubstr("SCAN tasks"))) << plan.sql;
  }
}

// A change of a task moves its day's figure by one and reads none of the
// person's other open tasks: with 4,000 of them due on one day, each write
// steps a few hundred times (every trigger on tasks included), where counting
// that day again steps thousands, and writing a day's tasks one by one grew
// with their square.
TEST_F(Badges, ATaskChangeCostsTheSameHoweverFullItsDay) {
  // Adds 4,000 open tasks for Ali, all due on 5 October with the hour and minute taken from i:
  // number 61 is due at 13:01. ANALYZE then gives the planner the real sizes.
  must(db::execute_batch(*desk.conn, with_ids(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)
    INSERT INTO tasks (assignee_id, title, due_at, created_at)
      SELECT ?A, 'many', printf('2026-10-05T%02d:%02d:00Z', i % 24, i % 60), 'c' FROM n;
    ANALYZE;)sql")));
  // Tasks 1 and 2 are Ali's from the fixture, and 8 is the first of the bulk rows. The order
  // matters for task 2: it goes to another day, then into the full one, and is given to Bea from
  // there, so that last change takes it out of the crowded day.
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"a task done", "UPDATE tasks SET done_at = 'd' WHERE id = 1"},
      {"a task moved to another day", "UPDATE tasks SET due_at = '2026-10-06T09:00:00Z' WHERE id = 2"},
      {"a task moved back into the full day", "UPDATE tasks SET due_at = '2026-10-05T09:30:00Z' WHERE id = 2"},
      {"a task given to another", "UPDATE tasks SET assignee_id = ?B WHERE id = 2"},
      {"a task added",
       "INSERT INTO tasks (assignee_id, title, due_at, created_at) VALUES (?A, 'n', "
       "'2026-10-05T23:00:00Z', 'c')"},
      {"a task removed", "DELETE FROM tasks WHERE id = 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = with_ids(c.sql);
    sqlite3_stmt* stmt = nullptr;
    // Prepared by hand because the step counter belongs to the statement. One call compiles the
    // first statement of the text, so each case must be a single statement.
    ASSERT_EQ(sqlite3_prepare_v2(desk.conn->handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // A statement that failed early would have taken few steps and passed the limit below, so it
    // must be seen to finish.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // Read before the statement is finalized, since the counter goes with it. The limit lies well
    // under the 4,000 tasks of the day, so a trigger that read them all would exceed it.
    EXPECT_LT(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0), 1000);
    sqlite3_finalize(stmt);
  }
  // Being cheap is not enough: after all six writes the kept figures must still equal the rows.
  EXPECT_EQ(polled(), counted());
}

}  // namespace
