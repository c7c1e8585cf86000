// A bound whose own count costs more than counting rows (one that looks at
// each row's file on disk) is asked only once the rows reach the bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/room.hpp"
#include "db/rows.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

constexpr std::size_t kMost = 3;
// The dear count: the rows still "there". A count that fails stands for one
// that must not be asked at all.
constexpr std::string_view kThereCount = "SELECT COUNT(*) FROM things WHERE there";
// Names a table that does not exist, so running this count always gives an error and a result
// without one proves it was not run.
constexpr std::string_view kFailingCount = "SELECT COUNT(*) FROM no_such_table";
// Counts gone rows too, so it can never be lower than the dear count. If it is under the bound,
// the dear count must be as well.
constexpr std::string_view kRowCount = "SELECT COUNT(*) FROM things";

// Only the two count queries vary between cases. The kind is added always, so an empty argument
// object is enough to have the bound checked.
db::RoomBound bound(std::string_view count_sql, std::string_view at_most_sql) {
  return {.op = "things.add",
          .count_sql = count_sql,
          .most = kMost,
          .refusal = "At most {n} things.",
          .adds = db::Adds::always,
          .at_most_sql = at_most_sql};
}

struct RoomTest : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::must(db::open_memory());

  RoomTest() { test::must(db::execute_batch(*conn, "CREATE TABLE things (there INTEGER NOT NULL)")); }

  // Deletes first because the cases of one test share a connection. The rows still there go in
  // before the gone ones: put(2, 1) stores 1, 1, 0.
  void put(std::int64_t there, std::int64_t gone) {
    test::must(db::execute_sql(*conn, "DELETE FROM things"));
    for (std::int64_t i = 0; i < there + gone; ++i)
      test::must(db::execute_sql(*conn, "INSERT INTO things (there) VALUES (?1)", {i < there ? 1 : 0}));
  }
};

// Each case sets the rows, asks whether there is room, and turns the answer into one word or the
// error's text. With the bound at 3, two rows give room without touching the failing count, while
// three rows run it and bring out its error. An empty cheaper query sends even an empty table
// straight to the dear count.
TEST_F(RoomTest, TheDearCountIsAskedOnlyFromTheBoundOn) {
  const struct {
    const char* name;
    std::string_view count_sql;
    std::string_view at_most_sql;
    std::int64_t there;
    std::int64_t gone;
    const char* expect;  // "room", "full", or the error's text
  } cases[] = {
      {"rows under the bound leave room unasked", kFailingCount, kRowCount, 2, 0, "room"},
      {"no rows leave room unasked", kFailingCount, kRowCount, 0, 0, "room"},
      {"rows at the bound ask the dear count", kFailingCount, kRowCount, 3, 0, "error: no such table: no_such_table"},
      {"rows at the bound, some gone, leave room", kThereCount, kRowCount, 2, 1, "room"},
      {"rows past the bound, some gone, leave room", kThereCount, kRowCount, 1, 5, "room"},
      {"rows at the bound all there fill it", kThereCount, kRowCount, 3, 0, "full"},
      {"without a cheaper count the dear one decides", kFailingCount, "", 0, 0, "error: no such table: no_such_table"},
      {"without a cheaper count, some gone, room", kThereCount, "", 2, 4, "room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.there, c.gone);
    const db::RoomBound bounds[] = {bound(c.count_sql, c.at_most_sql)};
    const auto full = db::room_is_full(*conn, bounds, "things.add", Json::object());
    // The error is tested first, since a failed result has no value to read.
    const std::string got = !full.ok() ? full.error().text() : full.value() ? "full" : "room";
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(RoomTest, AFullKindIsRefusedWithItsSentenceThroughTheCheaperCount) {
  put(3, 0);
  const db::RoomBound bounds[] = {bound(kThereCount, kRowCount)};
  // There is no user and no app here: the room check is given only the connection to work with.
  const db::OpContext ctx{.user = std::nullopt, .conn = *conn, .app = nullptr};
  const auto checked = db::check_room(ctx, bounds, "things.add", Json::object());
  ASSERT_FALSE(checked.ok());
  // The {n} in the refusal is filled from the bound's most, here 3.
  EXPECT_EQ(checked.error().text(), "invalid: At most 3 things.");
  // There are still three rows, so the cheaper count reaches the bound again, but only two of them
  // are there and the dear count leaves room.
  put(2, 1);
  EXPECT_TRUE(db::check_room(ctx, bounds, "things.add", Json::object()).ok());
}

// A rule only some kinds follow is read only where the way of adding reads
// it, so a row carrying half of one, or one it never reads, would count what
// no rule says: such a row is not whole, and no domain's table compiles with it.
TEST(RoomBoundRows, ARowIsWholeWithEveryRuleItReadsAndNoOther) {
  // Sets no member and still counts as whole below, so the type supplies a default name. The case
  // that lacks one has to blank it out explicitly.
  constexpr db::SwitchRule kSwitch{.off_sql = "SELECT 0"};
  // Unlike the switch rule, a group rule has no usable default for its member: the case below that
  // sets only moved_sql is not whole.
  constexpr db::GroupRule kGroup{.member = "kind", .moved_sql = "SELECT 0"};
  constexpr db::RoomBound kWhole{.op = "things.add", .adds = db::Adds::always};
  using db::Adds;
  // A row that leaves out adds gets the default way, added unless it names an id. Such a row reads
  // no switch rule, so carrying one makes it not whole.
  const struct {
    const char* name;
    db::RoomBound bound;
    bool whole;
  } cases[] = {
      {"added always, without a rule", {.adds = Adds::always}, true},
      {"added unless it names an id", {.record = "thing"}, true},
      {"switched on, with its switch rule", {.adds = Adds::when_switched_on, .switch_rule = kSwitch}, true},
      {"switched on, counted in groups",
       {.adds = Adds::when_switched_on, .switch_rule = kSwitch, .group_rule = kGroup},
       true},
      {"one lead's, added always", {.parent = "lead_id", .adds = Adds::always}, true},
      {"those without a parent, naming its member", {.parent = "lead_id", .adds = Adds::without_parent}, true},
      {"switched on without a switch rule", {.adds = Adds::when_switched_on}, false},
      {"a switch rule on a kind added always", {.adds = Adds::always, .switch_rule = kSwitch}, false},
      {"a switch rule on a kind added unless it names an id", {.switch_rule = kSwitch}, false},
      {"a switch rule without its count of the switched off",
       {.adds = Adds::when_switched_on, .switch_rule = db::SwitchRule{}},
       false},
      {"a switch rule without its member",
       {.adds = Adds::when_switched_on, .switch_rule = db::SwitchRule{.off_sql = "SELECT 0", .member = ""}},
       false},
      {"groups without a switch rule", {.adds = Adds::always, .group_rule = kGroup}, false},
      {"groups beside a parent",
       {.parent = "lead_id", .adds = Adds::when_switched_on, .switch_rule = kSwitch, .group_rule = kGroup},
       false},
      {"a group rule without its count of the moved",
       {.adds = Adds::when_switched_on, .switch_rule = kSwitch, .group_rule = db::GroupRule{.member = "kind"}},
       false},
      {"a group rule without its member",
       {.adds = Adds::when_switched_on, .switch_rule = kSwitch, .group_rule = db::GroupRule{.moved_sql = "SELECT 0"}},
       false},
      {"those without a parent, naming no member", {.adds = Adds::without_parent}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::is_whole(c.bound), c.whole);
    // The row under test stands between two whole ones, so a check that looked only at the first
    // or last row of a table would give the wrong answer for each faulty case.
    const db::RoomBound table[] = {kWhole, c.bound, kWhole};
    EXPECT_EQ(db::are_whole(table), c.whole);
  }
}

}  // namespace
