// A long import through the router beside a window that keeps asking for the
// lock: the import readies its rows before each slice from the catalog's
// answers it read under the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/leads.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "lib/router.hpp"
#include "support/signed_in_desk.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

constexpr int kRows = 2000;

// One person (1, "tok"), the pipeline's first stage, a source and a course
// whose price a lead without a value of its own takes.
constexpr std::string_view kDeskRows = R"sql(
  INSERT INTO users (username, password_hash, full_name, created_at, active)
    VALUES ('ali', 'x', 'Ali', '2026-01-01T00:00:00Z', 1);
  INSERT INTO stages (key, name, position, kind, probability) VALUES ('new', 'New', 0, 'open', 10);
  INSERT INTO sources (key, name) VALUES ('friends', 'Referral');
  INSERT INTO courses (name, price) VALUES ('IELTS', 900000);)sql";

// kRows families from the source, for the course, each with a number of its own.
Json sheet() {
  Json rows = Json::array();
  for (int i = 0; i < kRows; ++i)
    rows.push_back({{"full_name", "Family " + std::to_string(i)},
                    {"phone", "+99890" + std::to_string(1000000 + i)},
                    {"source_id", 1},
                    {"course_id", 1}});
  return rows;
}

std::int64_t count_of(db::Connection& conn, const std::string& sql) { return test::must(db::query_i64(conn, sql)); }

// A desk whose import slices are over at once but may run on for an hour:
// only a window waiting for the lock ends one, whatever the machine's speed.
std::shared_ptr<db::App> desk_with_window_ended_slices() {
  auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
  app->parts.get<core::WriteSliceLengths>() = {std::chrono::seconds(0), std::chrono::hours(1)};
  return app;
}

// Another window changes the course's price and renames the source while the
// import is part done; rows readied before that, from the answers read under
// the lock, are settled again: every lead inserted before the change has the
// old price and source, every one after it the new.
TEST(ImportSlices, ACatalogChangedBetweenTwoSlicesReachesEveryLaterLead) {
  auto app = desk_with_window_ended_slices();
  std::atomic<bool> finished = false;
  std::thread import([&] {
    EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", sheet()}}, std::string("tok"))),
              (Json{{"created", kRows}, {"skipped", 0}}));
    finished = true;
  });
  std::int64_t before_change = 0;
  while (!finished) {
    test::let_waiting_holders_in(app->db, finished);
    auto conn = app->db.lock();
    const std::int64_t reached = count_of(**conn, "SELECT COUNT(*) FROM leads");
    // Late enough that the import has readied rows from what it read.
    if (before_change > 0 || reached < 200 || reached >= kRows) continue;
    test::must(db::execute_batch(
        **conn, "UPDATE courses SET price = 1250000 WHERE id = 1; UPDATE sources SET name = 'Friends' WHERE id = 1"));
    before_change = reached;
  }
  import.join();
  ASSERT_GT(before_change, 0) << "the window never got in while the import was part done";
  auto conn = app->db.lock();
  const struct {
    const char* sql;
    std::int64_t expect;
  } counts[] = {
      {"SELECT COUNT(*) FROM leads WHERE value = 900000", before_change},
      {"SELECT COUNT(*) FROM leads WHERE value = 1250000", kRows - before_change},
      {"SELECT MAX(id) FROM leads WHERE value = 900000", before_change},
      {"SELECT COUNT(*) FROM activities WHERE kind = 'created' AND body = 'From Referral'", before_change},
      {"SELECT COUNT(*) FROM activities WHERE kind = 'created' AND body = 'From Friends'", kRows - before_change},
      {"SELECT MAX(lead_id) FROM activities WHERE body = 'From Referral'", before_change},
      {"SELECT COUNT(*) FROM activities a JOIN leads l ON l.id = a.lead_id WHERE a.kind = 'created'", kRows},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(count_of(**conn, c.sql), c.expect);
  }
}

// With the bulk changes' slices running an hour whether a window waits or
// not, the import's still end after the batch under way for a window that
// waits: the window gets in many times while the import is part done.
TEST(ImportSlices, AWaitingWindowGetsInAfterTheBatchUnderWay) {
  auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
  app->parts.get<core::WriteSliceLengths>() = {std::chrono::hours(1), std::chrono::hours(1)};
  std::atomic<bool> finished = false;
  std::thread import([&] {
    EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", sheet()}}, std::string("tok")))["created"],
              kRows);
    finished = true;
  });
  int got_in_midway = 0;
  std::int64_t seen = 0;
  while (!finished) {
    test::let_waiting_holders_in(app->db, finished);
    auto conn = app->db.lock();
    const std::int64_t reached = count_of(**conn, "SELECT COUNT(*) FROM leads");
    if (reached > seen && reached < kRows) ++got_in_midway;
    seen = reached;
  }
  import.join();
  EXPECT_GT(got_in_midway, 1) << "the window waited for the whole import";
}

// Each slice begins by holding the search index, which inserts a row into
// lead_search_held: a trigger of the test's own notes how many leads were
// stored then, so the leads between two notes are one slice's.
constexpr std::string_view kNoteSliceStarts = R"sql(
  CREATE TABLE slice_starts (leads INTEGER NOT NULL);
  CREATE TRIGGER note_slice_start AFTER INSERT ON lead_search_held
    BEGIN INSERT INTO slice_starts (leads) SELECT COUNT(*) FROM leads; END;)sql";

// The leads each slice inserted, in order.
std::vector<std::int64_t> leads_per_slice(db::Connection& conn) {
  std::vector<std::int64_t> starts;
  test::must(db::for_each_row(conn, "SELECT leads FROM slice_starts ORDER BY rowid", {},
                              [&starts](const db::RowView& row) { starts.push_back(row.integer(0).value_or(-1)); }));
  starts.push_back(count_of(conn, "SELECT COUNT(*) FROM leads"));
  std::vector<std::int64_t> per_slice;
  for (std::size_t at = 1; at < starts.size(); ++at) per_slice.push_back(starts[at] - starts[at - 1]);
  return per_slice;
}

// The first batch of an import runs on cold statements and pages, and no
// batch before it tells how long it will take: with slices that end after
// one batch, whoever waits or not, the slices show the batches, which start
// small and double up to the usual batch. A first batch of the usual size
// held the lock 30 to 130 ms after the workspace opened.
TEST(ImportSlices, TheFirstBatchesStartSmallAndDoubleToTheUsualSize) {
  auto app = test::signed_in_desk(kDeskRows, {{"tok", 1}});
  app->parts.get<core::WriteSliceLengths>() = {std::chrono::seconds(0), std::chrono::seconds(0),
                                               std::chrono::seconds(0)};
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, kNoteSliceStarts));
  }
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", sheet()}}, std::string("tok"))),
            (Json{{"created", kRows}, {"skipped", 0}}));
  auto conn = app->db.lock();
  const std::vector<std::int64_t> per_slice = leads_per_slice(**conn);
  // 2000 = 4 + 8 + 16 + 61 × 32 + 20.
  std::vector<std::int64_t> expect = {4, 8, 16};
  expect.insert(expect.end(), 61, 32);
  expect.push_back(20);
  EXPECT_EQ(per_slice, expect);
}

}  // namespace
