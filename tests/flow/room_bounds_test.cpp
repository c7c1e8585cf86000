// How many campaigns the desk keeps and how many messages one family's
// thread holds are bounded, and a thread is answered a page at a time.
#include "flow_desk.hpp"

namespace test {
namespace {

using db::Json;

struct FlowRoom : ::testing::Test {
  FlowClock clock{"2026-12-11T10:00:00Z"};
  FlowDesk desk;
  std::int64_t aziza = desk.add_lead("Aziza");

  // Adds `rows` rows straight into the table through `fill_sql` (?1: how
  // many, ?2: the lead; n.i numbers them from 1).
  void fill(const char* fill_sql, std::int64_t rows) {
    if (rows <= 0) return;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 AND ?2 = ?2) " +
        std::string(fill_sql);
    must(db::execute_sql(*desk.conn, sql, {rows, aziza}));
  }
};

struct Case {
  const char* name;
  const char* op;
  const char* count_sql;
  std::int64_t most;
  const char* fill_sql;
  Json args;  // the arguments adding one; the lead's id where they name one is filled in
  const char* expect;
};

TEST_F(FlowRoom, TheLastOneIsKeptAndTheNextRefusedWithNothingWritten) {
  const Case cases[] = {
      {"campaigns",
       "campaigns.save",
       "SELECT COUNT(*) FROM campaigns",
       200,
       "INSERT INTO campaigns (name, channel, created_at) SELECT 'C' || i, 'sms', 'x' FROM n",
       {{"campaign", {{"name", "Open day"}}}},
       "invalid: There can be at most 200 campaigns. Delete one that is no longer needed first."},
      {"messages to one lead",
       "messages.send",
       "SELECT COUNT(*) FROM messages",
       5'000,
       "INSERT INTO messages (lead_id, channel, direction, body, status, created_at) "
       "SELECT ?2, 'sms', 'out', 'Hi', 'delivered', '2026-12-01T10:00:00Z' FROM n",
       {{"lead_id", 0}, {"channel", "sms"}, {"body", "See you on Saturday"}},
       "invalid: One lead can hold at most 5000 messages."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    if (args.contains("lead_id")) args["lead_id"] = aziza;
    fill(c.fill_sql, c.most - 1 - desk.count(c.count_sql));
    ASSERT_EQ(desk.count(c.count_sql), c.most - 1);
    ASSERT_TRUE(desk.call(c.op, args).ok());
    EXPECT_EQ(desk.count(c.count_sql), c.most);
    const std::int64_t written = desk.written();
    EXPECT_EQ(desk.answer(c.op, args), c.expect);
    EXPECT_EQ(desk.count(c.count_sql), c.most);
    EXPECT_EQ(desk.written(), written);
  }
  // A kept campaign is still changed, and another family still written to.
  EXPECT_EQ(desk.data("campaigns.save", {{"campaign", {{"id", 1}, {"name", "Renamed"}}}})["name"], "Renamed");
  const std::int64_t bobur = desk.add_lead("Bobur");
  EXPECT_TRUE(desk.call("messages.send", {{"lead_id", bobur}, {"channel", "sms"}, {"body", "Hello"}}).ok());
}

std::vector<std::int64_t> ids_of(const Json& messages) {
  std::vector<std::int64_t> ids;
  for (const Json& message : messages) ids.push_back(message["id"].get<std::int64_t>());
  return ids;
}

std::vector<std::int64_t> id_range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// A long thread is answered newest page first, oldest first within it, and
// `before` walks back through the older ones; messages of one moment keep
// their order across a page's edge.
TEST_F(FlowRoom, AThreadIsAnsweredANewestPageAtATime) {
  fill(
      "INSERT INTO messages (lead_id, channel, direction, body, status, created_at, seen) "
      "SELECT ?2, 'sms', 'in', 'm' || i, 'delivered', "
      "CASE WHEN i <= 250 THEN '2026-12-01T10:00:00Z' ELSE '2026-12-02T10:00:00Z' END, 0 FROM n",
      450);
  const std::int64_t other = desk.add_lead("Bobur");
  desk.add_message(other, {{"created_at", "2026-12-03T10:00:00Z"}});
  const Json newest = desk.data("messages.thread", {{"lead_id", aziza}});
  EXPECT_EQ(ids_of(newest), id_range(251, 450));
  const Json older = desk.data("messages.thread", {{"lead_id", aziza}, {"before", 251}});
  EXPECT_EQ(ids_of(older), id_range(51, 250));
  EXPECT_EQ(ids_of(desk.data("messages.thread", {{"lead_id", aziza}, {"before", 51}})), id_range(1, 50));
  EXPECT_EQ(desk.answer("messages.thread", {{"lead_id", aziza}, {"before", 1}}), "[]");
  // Opening the thread marks every unseen message seen, the older pages' too.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE seen = 0 AND lead_id = ?1", {aziza}), 0);
}

}  // namespace
}  // namespace test
