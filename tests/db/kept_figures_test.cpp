#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/kept_figures.hpp"
#include "db/kept_sets.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "support/temp_folder.hpp"
#include "support/workspace.hpp"

namespace {

using test::must;

// Leads of three stages (two open), some without an owner; timeline entries
// of contact and other kinds, some without a person; calls in and out, with
// and without an outcome, with a review, a review that is not JSON, or none;
// messages in and out. Leads 251-300 are never called.
constexpr std::string_view kRows = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'aziza', 'x', 'Aziza', 'agent', '2026-01-01T00:00:00Z'),
    (2, 'bobur', 'x', 'Bobur', 'agent', '2026-01-01T00:00:00Z'),
    (3, 'head', 'x', 'Head', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, kind) VALUES (1, 'new', 'New', 'open'), (2, 'talk', 'Talk', 'open'),
    (3, 'won', 'Won', 'won');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO leads (id, full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at)
    SELECT i, 'Lead ' || i, 1 + i % 3, CASE WHEN i % 5 = 0 THEN NULL ELSE 1 + i % 2 END,
      '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900)
  INSERT INTO activities (lead_id, user_id, kind, direction, created_at)
    SELECT 1 + (i * 7) % 300, CASE i % 4 WHEN 0 THEN NULL ELSE 1 + i % 3 END,
      CASE i % 5 WHEN 0 THEN 'call' WHEN 1 THEN 'sms' WHEN 2 THEN 'note' WHEN 3 THEN 'stage' ELSE 'app' END, 'out',
      printf('2026-11-%02dT%02d:%02d:00Z', 1 + i % 28, i % 24, i % 60) FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
  INSERT INTO calls (lead_id, user_id, direction, started_at, outcome, steps_total, steps_done_json, ai_json)
    SELECT 1 + (i * 13) % 250, 1 + i % 3, CASE WHEN i % 6 = 0 THEN 'in' ELSE 'out' END,
      printf('2026-11-%02dT%02d:%02d:00Z', 1 + i % 27, (i * 5) % 24, i % 60),
      CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN 'no_answer' ELSE 'talked' END, i % 5, '["a","b"]',
      CASE i % 3 WHEN 0 THEN json_object('score', i % 100, 'facts', json_object('ask_done', i % 4, 'ask_total', 3,
        'agent_words', i * 1.5, 'price_first', json('true')), 'rubric', json_array(json_object('key', 'greet', 'score', i % 5), 'x'))
        WHEN 1 THEN 'not json' END FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at)
    SELECT 1 + (i * 11) % 300, CASE WHEN i % 7 = 0 THEN NULL ELSE 1 + i % 2 END, 'sms',
      CASE i % 3 WHEN 0 THEN 'in' ELSE 'out' END, 'Hello', 'sent',
      printf('2026-11-%02dT%02d:%02d:00Z', 1 + i % 26, i % 24, (i * 3) % 60) FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
  INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at)
    SELECT 1 + i % 300, 1 + i % 3, 'Call', printf('2026-11-%02dT%02d:00:00Z', 1 + i % 20, i % 24),
      CASE WHEN i % 4 = 0 THEN '2026-11-25T00:00:00Z' END, '2026-10-01T00:00:00Z' FROM n;)sql";

// What a workspace made elsewhere lacks: the triggers of every kept figure,
// the figures themselves, and the indexes and search the program adds.
constexpr std::string_view kMadeElsewhere = R"sql(
  DELETE FROM call_review_figures; DELETE FROM call_review_marks;
  DELETE FROM lead_touch_days; DELETE FROM lead_first_contacts; DELETE FROM owner_open_leads;
  DELETE FROM lead_owner_touches; DELETE FROM open_task_days; DELETE FROM owner_unseen_messages;
  UPDATE leads SET called_out = 0;
  DROP TABLE lead_search; DROP TRIGGER lead_search_insert; DROP TRIGGER lead_search_delete;
  DROP TRIGGER lead_search_update;
  DROP INDEX leads_stage_owner; DROP INDEX calls_out_finished; DROP INDEX leads_uncalled_by_id;)sql";

void drop_kept_triggers(db::Connection& conn) {
  const db::Json names = must(db::query_json(conn, R"sql(
    SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE 'call_review_figures_%'
      OR name LIKE 'lead_touches_%' OR name LIKE 'owner_open_leads_%' OR name LIKE 'lead_called_out_%'
      OR name LIKE 'lead_owner_touches_%' OR name LIKE 'open_task_days_%' OR name LIKE 'owner_unseen_messages_%'))sql"));
  for (const db::Json& row : names) must(db::execute_batch(conn, "DROP TRIGGER " + row["name"].get<std::string>()));
}

void make_rows(db::Connection& conn) { must(db::execute_batch(conn, kRows)); }

void as_if_made_elsewhere(db::Connection& conn) {
  drop_kept_triggers(conn);
  must(db::execute_batch(conn, kMadeElsewhere));
}

void open_later(db::Connection& conn) { must(db::migrate_schema(conn, db::FillMode::later)); }

// Every kept figure, as text to compare.
std::string figures(db::Connection& conn) {
  std::string all;
  for (const char* sql :
       {"SELECT * FROM call_review_figures ORDER BY 1, 2, 3", "SELECT * FROM call_review_marks ORDER BY 1, 2, 3, 4",
        "SELECT * FROM lead_touch_days ORDER BY 1, 2, 3", "SELECT * FROM lead_first_contacts ORDER BY 1, 2",
        "SELECT * FROM owner_open_leads WHERE open_n <> 0 ORDER BY 1", "SELECT * FROM lead_owner_touches ORDER BY 1",
        "SELECT * FROM user_day_calls ORDER BY 1, 2", "SELECT * FROM user_day_messages ORDER BY 1, 2",
        "SELECT * FROM user_day_reviews ORDER BY 1, 2, 3, 4", "SELECT * FROM user_day_marks ORDER BY 1, 2, 3",
        "SELECT id, called_out FROM leads ORDER BY id", "SELECT * FROM open_task_days WHERE open_n <> 0 ORDER BY 1, 2",
        "SELECT * FROM owner_unseen_messages ORDER BY 1"})
    all += std::string(sql) + "\n" + must(db::query_json(conn, sql)).dump() + "\n";
  return all;
}

// The figures the program builds at once from the rows as they stand: every
// set's triggers changed, so that an open fills them all again.
std::string figures_built_at_once(db::Connection& conn) {
  drop_kept_triggers(conn);
  must(db::migrate_schema(conn));
  EXPECT_FALSE(must(db::lacks_kept_figures(conn)));
  return figures(conn);
}

// Writes a window may make while the figures are built, touching rows on both
// sides of any slice: each changes what some figure holds.
const std::vector<std::string> kWritesMeanwhile = {
    "INSERT INTO calls (lead_id, user_id, direction, started_at, outcome, ai_json) VALUES (290, 2, 'out', "
    "'2026-12-01T10:00:00Z', 'talked', '{\"score\": 77, \"rubric\": [{\"key\": \"close\", \"score\": 4}]}')",
    "UPDATE calls SET ai_json = '{\"score\": 12.6}' WHERE id IN (3, 396)",
    "UPDATE activities SET lead_id = 299, created_at = '2026-12-02T09:00:00Z' WHERE id IN (5, 880)",
    "DELETE FROM messages WHERE id IN (2, 298)",
    "UPDATE leads SET owner_id = 2, stage_id = 2 WHERE id IN (4, 296)",
    "DELETE FROM calls WHERE id IN (2, 399)",
    "UPDATE calls SET outcome = NULL WHERE id IN (6, 390)",
    "INSERT INTO activities (lead_id, user_id, kind, direction, created_at) VALUES (1, 3, 'sms', 'out', "
    "'2026-10-30T07:00:00Z')",
    "INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at) VALUES (300, 1, 'sms', "
    "'out', 'Hi', 'sent', '2026-09-01T08:00:00Z')",
    "UPDATE calls SET user_id = 1, started_at = '2026-08-08T08:08:08Z' WHERE id IN (9, 381)",
    "DELETE FROM leads WHERE id = 297",
    "UPDATE tasks SET done_at = '2026-12-01T00:00:00Z', assignee_id = 2 WHERE id IN (3, 197)",
    "UPDATE tasks SET due_at = '2026-12-05T09:00:00Z' WHERE id IN (5, 199)",
    "UPDATE messages SET seen = 1 WHERE id IN (3, 297)",
};

// The indexes come first in the build after opening: some fills name one.
void make_indexes(db::Connection& conn) {
  for (std::string_view batch : db::index_batches()) must(db::execute_batch(conn, batch));
}

// Fills every marked figure `rows` row ids at a time, as the build after
// opening does; `between` runs between two slices.
void fill_in_slices(db::Connection& conn, std::int64_t rows, const std::function<void()>& between) {
  make_indexes(conn);
  for (const db::FigureFill& fill : db::kept_set_fills())
    while (!must(db::fill_slice(conn, fill, rows))) between();
}

TEST(KeptFigures, BuiltInSlicesWithWritesBetweenThemEndAsBuiltAtOnce) {
  auto conn = test::fresh_workspace_without_outbox();
  make_rows(*conn);
  as_if_made_elsewhere(*conn);
  open_later(*conn);
  ASSERT_TRUE(must(db::lacks_kept_figures(*conn)));

  std::size_t next_write = 0;
  fill_in_slices(*conn, 37, [&] {
    if (next_write < kWritesMeanwhile.size()) must(db::execute_batch(*conn, kWritesMeanwhile[next_write++]));
  });
  ASSERT_EQ(next_write, kWritesMeanwhile.size()) << "every write landed while the figures were being built";
  EXPECT_FALSE(must(db::has_unfilled(*conn)));
  const std::string sliced = figures(*conn);

  EXPECT_EQ(sliced, figures_built_at_once(*conn));
}

// A day whose rows are not filled yet holds only what the triggers added
// since the open: a row of it that leaves must not be taken away from that,
// nor leave the day without the rows that stay.
TEST(KeptFigures, ARowLeavingADayNotYetFilledLeavesTheDayAsItsRowsSay) {
  auto conn = test::fresh_workspace_without_outbox();
  make_rows(*conn);
  const auto call_on = [&](const char* id, const char* time) {
    must(db::execute_sql(*conn, R"sql(
      INSERT INTO calls (id, lead_id, user_id, direction, started_at, outcome, ai_json) VALUES (?1, 7, 2, 'out', ?2,
        'talked', '{"score": 40, "rubric": [{"key": "greet", "score": 3}]}'))sql",
                         {std::stoll(id), time}));
  };
  call_on("500", "2026-10-15T09:00:00Z");  // the person's one call of that day before the open
  as_if_made_elsewhere(*conn);
  open_later(*conn);

  // Far after the last slice's rows: the triggers alone keep it.
  call_on("100000", "2026-10-15T11:00:00Z");
  must(db::execute_batch(*conn, "UPDATE calls SET started_at = '2026-10-20T09:00:00Z' WHERE id = 500"));
  fill_in_slices(*conn, 37, [] {});
  const std::string sliced = figures(*conn);

  EXPECT_NE(sliced.find("2026-10-15"), std::string::npos) << "the call that stayed is kept";
  EXPECT_EQ(sliced, figures_built_at_once(*conn));
}

// Reviewed calls whose first 2,000 rows fall on two days of one person and
// whose last 300 each open a day and person of their own.
constexpr std::string_view kManyRowsThenManyDays = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'aziza', 'x', 'Aziza', 'agent', '2026-01-01T00:00:00Z'),
    (2, 'bobur', 'x', 'Bobur', 'agent', '2026-01-01T00:00:00Z'),
    (3, 'head', 'x', 'Head', 'admin', '2026-01-01T00:00:00Z');
  INSERT INTO stages (id, key, name, kind) VALUES (1, 'new', 'New', 'open');
  INSERT INTO leads (id, full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at)
    VALUES (1, 'Lead 1', 1, 1, '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2300)
  INSERT INTO calls (lead_id, user_id, direction, started_at, outcome, ai_json)
    SELECT 1, CASE WHEN i <= 2000 THEN 1 ELSE 1 + i % 3 END, 'out',
      CASE WHEN i <= 2000 THEN printf('2026-11-%02dT10:%02d:00Z', 1 + i % 2, i % 60)
        ELSE strftime('%Y-%m-%dT09:00:00Z', '2026-01-01', '+' || (i / 3) || ' days') END, 'talked',
      json_object('score', i % 100, 'rubric', json_array(json_object('key', 'greet', 'score', i % 5))) FROM n;)sql";

// Those calls in a workspace made elsewhere, opened later with its indexes
// made and its reviews' figures still to fill.
auto many_rows_then_many_days_made_elsewhere() {
  auto conn = test::fresh_workspace_without_outbox();
  must(db::execute_batch(*conn, kManyRowsThenManyDays));
  as_if_made_elsewhere(*conn);
  open_later(*conn);
  make_indexes(*conn);
  return conn;
}

// The slices of the reviews' fill, each sized by the sizer as if it had been
// quick, as over rows whose days are summed already, and given `until`.
struct ReviewSlice {
  std::int64_t rows;
  std::int64_t days;  // the days and persons it summed, as the fill records them
};

std::vector<ReviewSlice> review_slices_all_quick(
    db::Connection& conn, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  const auto summed_days = [&conn] {
    return must(db::query_i64(conn, "SELECT COUNT(*) FROM user_day_filled WHERE kept = 'reviews'"));
  };
  std::vector<ReviewSlice> slices;
  db::SliceSizer sizer;
  for (const db::FigureFill& fill : db::kept_set_fills()) {
    if (fill.name != "user_day_totals_:reviews") {
      while (!must(db::fill_slice(conn, fill, std::numeric_limits<std::int64_t>::max()))) {
      }
      continue;
    }
    for (db::SliceDone done; !done.filled;) {
      const std::int64_t before = summed_days();
      db::SliceSize size = sizer.next();
      size.until = until;
      done = must(db::fill_slice(conn, fill, size));
      slices.push_back({done.rows, summed_days() - before});
      sizer.after(done, std::chrono::milliseconds(1));
    }
  }
  return slices;
}

// Over days summed already a slice is quick and the next reads twice the
// rows; the days that follow, each summed from all its rows, must not all
// fall to one such slice.
TEST(KeptFigures, DaysNotYetSummedAfterManySummedAreSummedAFewASlice) {
  auto conn = many_rows_then_many_days_made_elsewhere();

  const std::vector<ReviewSlice> slices = review_slices_all_quick(*conn);
  ASSERT_FALSE(slices.empty());
  EXPECT_EQ(slices.front().days, 2) << "the first slice sums the two days of the first rows";
  std::int64_t rows = 0, days = 0, slices_over_new_days = 0, most_days = 0;
  for (const ReviewSlice& slice : slices) {
    SCOPED_TRACE("slice after row " + std::to_string(rows));
    if (rows > 0 && slice.days > 0) {
      ++slices_over_new_days;
      EXPECT_LE(slice.days, std::max<std::int64_t>(64, 2 * most_days)) << "each sums at most twice the last";
      most_days = std::max(most_days, slice.days);
    }
    rows += slice.rows;
    days += slice.days;
  }
  EXPECT_EQ(days, 302) << "every day and person summed once";
  EXPECT_GE(slices_over_new_days, 3);
  EXPECT_EQ(figures(*conn), figures_built_at_once(*conn));
}

// A day's rows no page cache holds take many times those before them: a
// slice whose time has run out sums no day past the one it began, and ends
// where the next begins.
TEST(KeptFigures, ASliceOutOfTimeSumsOneDayAndTheNextGoesOnFromIt) {
  auto conn = many_rows_then_many_days_made_elsewhere();

  const std::vector<ReviewSlice> slices = review_slices_all_quick(*conn, std::chrono::steady_clock::time_point{});
  std::int64_t days = 0;
  for (const ReviewSlice& slice : slices) {
    EXPECT_LE(slice.days, 1);
    days += slice.days;
  }
  EXPECT_EQ(days, 302) << "every day and person summed once";
  EXPECT_EQ(figures(*conn), figures_built_at_once(*conn));
}

TEST(KeptFigures, AStartCutShortIsFinishedByTheNextOpen) {
  struct Case {
    const char* name;
    db::FillMode next_open;
  };
  for (const Case& c : {Case{"a large workspace, built after opening", db::FillMode::later},
                        Case{"a small one, built while opening", db::FillMode::at_once}}) {
    SCOPED_TRACE(c.name);
    auto conn = test::fresh_workspace_without_outbox();
    make_rows(*conn);
    as_if_made_elsewhere(*conn);
    open_later(*conn);
    // Two slices of each figure land, then the program stops.
    make_indexes(*conn);
    for (const db::FigureFill& fill : db::kept_set_fills())
      for (int slice = 0; slice < 2; ++slice) must(db::fill_slice(*conn, fill, 50));
    must(db::execute_batch(*conn, kWritesMeanwhile[0]));

    must(db::migrate_schema(*conn, c.next_open));
    if (c.next_open == db::FillMode::later) {
      ASSERT_TRUE(must(db::lacks_kept_figures(*conn))) << "a half-filled figure is not taken as filled";
      EXPECT_GT(must(db::query_i64(*conn, "SELECT MIN(done_to) FROM kept_figures_unfilled")), 0)
          << "the next start goes on where the last slice ended";
      fill_in_slices(*conn, 50, [] {});
    }
    if (c.next_open == db::FillMode::at_once) {
      EXPECT_FALSE(must(db::lacks_kept_figures(*conn)));
    }
    EXPECT_FALSE(must(db::has_unfilled(*conn)));
    const std::string resumed = figures(*conn);

    EXPECT_EQ(resumed, figures_built_at_once(*conn));
  }
}

TEST(KeptFigures, WaitsEndOnceTheFiguresReadAreBuiltAndAtOnceAfterAFailure) {
  using db::FigureReaders;
  constexpr auto kShort = std::chrono::milliseconds(20);
  db::KeptFiguresState state;
  EXPECT_TRUE(state.wait_ready(FigureReaders::reports, kShort)) << "a workspace opens with its figures there";

  state.building();
  EXPECT_FALSE(state.wait_ready(FigureReaders::pages, kShort));
  std::thread pages([&state] { state.built_for(FigureReaders::pages); });
  EXPECT_TRUE(state.wait_ready(FigureReaders::pages, std::chrono::minutes(1)));
  pages.join();
  EXPECT_FALSE(state.wait_ready(FigureReaders::reports, kShort)) << "the reports' figures come later";

  state.failed("error: disk I/O error");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(state.wait_ready(FigureReaders::reports, std::chrono::minutes(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30)) << "a failed build is not waited for";
  EXPECT_TRUE(state.ready(FigureReaders::pages)) << "what was built before the failure stays there";
  EXPECT_EQ(state.failure(), "error: disk I/O error");

  std::thread reports([&state] { state.built_for(FigureReaders::reports); });
  reports.join();
  EXPECT_TRUE(state.wait_ready(FigureReaders::reports, kShort));
}

TEST(KeptFigures, TheBuildBesideTheDeskKeepsItsWritesAndLeavesNothingMissing) {
  const test::TempFolder folder("kept-figures");
  auto opened = must(db::open_connection((folder.path() / "crm.db").string()));
  must(db::execute_batch(*opened, db::workspace_schema()));
  must(db::migrate_schema(*opened));
  make_rows(*opened);
  as_if_made_elsewhere(*opened);
  open_later(*opened);
  db::App app(folder.path().string(), std::move(opened));
  app.figures.building();

  db::Result<void> built{};
  std::thread builder([&] { built = db::build_kept_figures(app); });
  // The desk writes while the figures are built, each write a hold of the lock.
  std::size_t writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!app.figures.ready() && !app.figures.failure() && std::chrono::steady_clock::now() < deadline) {
    {
      auto conn = app.db.lock();
      must(db::execute_batch(**conn, kWritesMeanwhile[writes++ % kWritesMeanwhile.size()]));
    }
    std::this_thread::yield();
  }
  builder.join();
  ASSERT_TRUE(built.ok()) << built.error().text();
  ASSERT_TRUE(app.figures.ready());

  auto conn = app.db.lock();
  EXPECT_FALSE(must(db::lacks_kept_figures(**conn)));
  const std::string beside = figures(**conn);
  EXPECT_EQ(beside, figures_built_at_once(**conn));
}

}  // namespace
