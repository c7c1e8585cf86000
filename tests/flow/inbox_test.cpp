// The conversation list, a thread and the marks it clears, the outbox and the
// figures per channel.
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

std::vector<std::int64_t> lead_ids(const Json& conversations) {
  std::vector<std::int64_t> ids;
  for (const auto& c : conversations) ids.push_back(c["lead_id"]);
  return ids;
}

struct Inbox : ::testing::Test {
  FlowDesk desk;
  std::int64_t aziza = desk.add_lead("Aziza Karimova", {{"owner_id", 2}, {"student_name", "Timur"}});
  std::int64_t bobur = desk.add_lead("Bobur Rahimov", {{"phone", "+998 91 555-12-34"}});
  std::int64_t silent = desk.add_lead("Silent Family");

  void SetUp() override {
    desk.add_message(aziza,
                     {{"channel", "sms"}, {"body", "Trial on Saturday"}, {"created_at", "2026-12-01T10:00:00Z"}});
    desk.add_message(aziza, {{"channel", "app"},
                             {"direction", "in"},
                             {"status", "received"},
                             {"body", "Thanks"},
                             {"created_at", "2026-12-01T11:00:00Z"}});
    desk.add_message(aziza, {{"channel", "email"}, {"body", "Invoice"}, {"created_at", "2026-12-01T12:00:00Z"}});
    desk.add_message(bobur, {{"channel", "sms"}, {"body", "Welcome"}, {"created_at", "2026-12-01T12:00:00Z"}});
  }
};

TEST_F(Inbox, ListsEveryConversationNewestFirst) {
  const Json all = desk.data("messages.conversations");
  ASSERT_EQ(lead_ids(all), (std::vector<std::int64_t>{bobur, aziza}));  // same instant: the larger message id first
  const Json& first = all[1];
  EXPECT_EQ(first["last"]["body"], "Invoice");
  EXPECT_EQ(first["unread"], 1);
  EXPECT_EQ(first["channels"], Json::parse(R"(["app","sms","email"])"));
  EXPECT_EQ(first["owner_name"], "Ali Aliyev");
  EXPECT_EQ(first["stage_name"], "New");
  EXPECT_EQ(first["stage_color"], "#111111");
  EXPECT_EQ(first["app_installed"], true);
  EXPECT_EQ(first["lead_phone"], "+998 90 123 45 67");
}

TEST_F(Inbox, FiltersNarrowTheList) {
  struct Case {
    const char* name;
    Json args;
    std::vector<std::int64_t> expect;
  };
  const Case cases[] = {
      {"sms", {{"channel", "sms"}}, {bobur, aziza}},
      {"app", {{"channel", " app "}}, {aziza}},
      {"unknown channel is no filter", {{"channel", "fax"}}, {bobur, aziza}},
      {"unread only", {{"unread_only", true}}, {aziza}},
      {"unread only as text is no filter", {{"unread_only", "true"}}, {bobur, aziza}},
      {"owner", {{"owner_id", 2}}, {aziza}},
      {"owner null", {{"owner_id", nullptr}}, {bobur, aziza}},
      {"owner as text", {{"owner_id", "2"}}, {bobur, aziza}},
      {"name", {{"q", "rahim"}}, {bobur}},
      {"learner", {{"q", "Timur"}}, {aziza}},
      {"message text", {{"q", "Saturday"}}, {aziza}},
      {"phone digits with a blank", {{"q", "91 555"}}, {bobur}},
      {"two digits are no phone search", {{"q", "91"}}, {}},
      {"blank search", {{"q", "  "}}, {bobur, aziza}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lead_ids(desk.data("messages.conversations", c.args)), c.expect);
  }
}

TEST_F(Inbox, AChannelFilterPicksThatChannelsLastButCountsEveryUnread) {
  const Json sms = desk.data("messages.conversations", {{"channel", "sms"}});
  const Json& aziza_row = sms[1];
  EXPECT_EQ(aziza_row["last"]["body"], "Trial on Saturday");
  EXPECT_EQ(aziza_row["unread"], 1);
  EXPECT_EQ(aziza_row["channels"].size(), 3u);
}

TEST_F(Inbox, OpeningAThreadMarksItReadOnce) {
  const Json thread = desk.data("messages.thread", {{"lead_id", aziza}});
  ASSERT_EQ(thread.size(), 3u);
  EXPECT_EQ(thread[0]["body"], "Trial on Saturday");
  EXPECT_FALSE(thread[0].contains("seen"));
  desk.data("messages.thread", {{"lead_id", aziza}});
  EXPECT_EQ(desk.rows("SELECT title, lead_id, data_json FROM events WHERE kind = 'message.status'"),
            Json::parse(R"([{"title":"Messages read","lead_id":1,"data":{"seen":1}}])"));
  EXPECT_EQ(lead_ids(desk.data("messages.conversations", {{"unread_only", true}})), std::vector<std::int64_t>{});
  EXPECT_EQ(desk.answer("messages.thread", {{"lead_id", 999}}), "[]");
  EXPECT_EQ(desk.answer("messages.thread"), "invalid: `lead_id` is required.");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 1);
}

TEST_F(Inbox, TheListStopsAt200) {
  for (int i = 0; i < 205; ++i) {
    const std::int64_t lead = desk.add_lead("Family " + std::to_string(i));
    desk.add_message(lead, {{"created_at", "2026-12-02T10:00:00Z"}});
  }
  const Json list = desk.data("messages.conversations");
  EXPECT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["lead_name"], "Family 204");
}

TEST_F(Inbox, AChattyFamilyDoesNotHideTheOthers) {
  // Thousands of newer messages of one family, and the others' older ones: every
  // family is still listed, in the order of its last message, whatever the filter.
  must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8100)
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
    SELECT ?1, 'sms', 'out', 'Again', 'delivered', '2026-12-05T10:00:00Z' FROM n)sql",
                       {silent}));
  struct Case {
    const char* name;
    Json args;
    std::vector<std::int64_t> expect;
  };
  const Case cases[] = {
      {"no filter", Json::object(), {silent, bobur, aziza}},
      {"sms", {{"channel", "sms"}}, {silent, bobur, aziza}},
      {"owner", {{"owner_id", 2}}, {aziza}},
      {"email", {{"channel", "email"}}, {aziza}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lead_ids(desk.data("messages.conversations", c.args)), c.expect);
  }
  EXPECT_EQ(desk.data("messages.conversations")[0]["last"]["id"], 8104);  // the newest of the equal instants
}

TEST_F(Inbox, OutboxAndStatsClampTheirNumbers) {
  for (int i = 0; i < 600; ++i) desk.add_message(silent, {{"created_at", "2026-12-01T09:00:00Z"}});
  struct Case {
    const char* name;
    Json args;
    std::size_t expect;
  };
  const Case cases[] = {
      {"default", Json::object(), 100},          {"zero", {{"limit", 0}}, 1},
      {"negative", {{"limit", -5}}, 1},          {"huge", {{"limit", 10000}}, 500},
      {"fraction", {{"limit", 2.5}}, 100},       {"text", {{"limit", "3"}}, 100},
      {"email only", {{"channel", "email"}}, 1}, {"unknown channel", {{"channel", "fax"}, {"limit", 7}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.data("messages.outbox", c.args).size(), c.expect);
  }
  EXPECT_EQ(desk.data("messages.outbox", {{"limit", 1}})[0]["body"], "Welcome");  // same instant: larger id first
}

TEST_F(Inbox, StatsCountEachChannelOverItsWindow) {
  test::FlowClock clock("2026-12-01T12:30:00Z");
  desk.add_message(bobur, {{"channel", "sms"}, {"status", "failed"}, {"created_at", "2026-11-29T12:00:00Z"}});
  desk.add_message(bobur, {{"channel", "sms"},
                           {"status", "read"},
                           {"sent_at", "2026-12-01T12:00:00Z"},
                           {"created_at", "2026-12-01T12:00:00Z"}});
  desk.add_message(bobur, {{"channel", "fax"}, {"created_at", "2026-12-01T12:00:00Z"}});
  const Json one_day = Json::parse(R"([
    {"channel":"app","sent":0,"delivered":0,"read":0,"replied":1,"failed":0},
    {"channel":"sms","sent":1,"delivered":3,"read":1,"replied":0,"failed":0},
    {"channel":"email","sent":0,"delivered":1,"read":0,"replied":0,"failed":0}])");
  for (const Json& args : {Json{{"days", 0}}, Json{{"days", 1}}, Json{{"days", -3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(desk.data("messages.stats", args), one_day);
  }
  EXPECT_EQ(desk.data("messages.stats", {{"days", "7"}})[1]["failed"], 1);  // a text gives the default of 30
  EXPECT_EQ(desk.data("messages.stats", {{"days", 99999}})[1]["failed"], 1);
}

}  // namespace
