// The conversation list, a thread and the marks it clears, the outbox and the
// figures per channel.
#include "db/text.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

// Keeps the order of the reply, so a comparison with the result checks the sorting as well as
// which families are listed.
std::vector<std::int64_t> lead_ids(const Json& conversations) {
  std::vector<std::int64_t> ids;
  for (const auto& c : conversations) ids.push_back(c["lead_id"]);
  return ids;
}

// Members initialise in the order they are declared, so `desk` has to stay above the leads it
// inserts. On the fresh workspace the three leads get ids 1, 2 and 3, and one expected event below
// spells out lead 1. Owner 2 is Ali, the second user the desk inserts.
struct Inbox : ::testing::Test {
  FlowDesk desk;
  std::int64_t aziza = desk.add_lead("Aziza Karimova", {{"owner_id", 2}, {"student_name", "Timur"}});
  std::int64_t bobur = desk.add_lead("Bobur Rahimov", {{"phone", "+998 91 555-12-34"}});
  // Has no message after SetUp, so it is missing from the conversation list until a test writes to
  // it.
  std::int64_t silent = desk.add_lead("Silent Family");

  // These four messages take ids 1 to 4. Aziza's last (id 3) and Bobur's only one (id 4) share
  // 12:00 on purpose, so the order between the two families rests on the message id alone.
  // Changing the count or the instants here shifts expectations in the tests below.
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
  // Only the incoming app message counts; her two outgoing ones never add to the unread figure.
  EXPECT_EQ(first["unread"], 1);
  // The channels come in a fixed order, not in the order of the messages, which went sms, app,
  // email.
  EXPECT_EQ(first["channels"], Json::parse(R"(["app","sms","email"])"));
  EXPECT_EQ(first["owner_name"], "Ali Aliyev");
  EXPECT_EQ(first["stage_name"], "New");
  EXPECT_EQ(first["stage_color"], "#111111");
  EXPECT_EQ(first["app_installed"], true);
  EXPECT_EQ(first["lead_phone"], "+998 90 123 45 67");
}

// Covers both sides of each filter: values that narrow the list, and values of the wrong type or
// unknown name, which leave it whole instead of failing or emptying it.
TEST_F(Inbox, FiltersNarrowTheList) {
  struct Case {
    const char* name;
    Json args;
    std::vector<std::int64_t> expect;
  };
  // The phone search compares digits only: "91 555" becomes 91555, which is found in Bobur's
  // 998915551234. "91" is too short for that, yet it still searches names and message texts, where
  // nothing matches, so the list is empty although his number holds those digits. A search of
  // blanks counts as none.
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
  // Among sms messages Bobur's (12:00) is newer than Aziza's (10:00), so she is the second row
  // here as well.
  const Json& aziza_row = sms[1];
  EXPECT_EQ(aziza_row["last"]["body"], "Trial on Saturday");
  // The unread message came through the app, so this figure and the channels below it look past
  // the sms filter.
  EXPECT_EQ(aziza_row["unread"], 1);
  EXPECT_EQ(aziza_row["channels"].size(), 3u);
}

// The reading itself has a side effect: it marks the family's incoming messages seen and records
// an event. A repeat that finds nothing unseen must record nothing more.
TEST_F(Inbox, OpeningAThreadMarksItReadOnce) {
  const Json thread = desk.data("messages.thread", {{"lead_id", aziza}});
  ASSERT_EQ(thread.size(), 3u);
  EXPECT_EQ(thread[0]["body"], "Trial on Saturday");
  // The thread leaves the mark out of its rows; the change shows only in the event and in the
  // unread filter below.
  EXPECT_FALSE(thread[0].contains("seen"));
  desk.data("messages.thread", {{"lead_id", aziza}});
  // One row after two openings, and its `seen` of 1 is the number of messages marked: the single
  // incoming one, not the three in the thread.
  EXPECT_EQ(desk.rows("SELECT title, lead_id, data_json FROM events WHERE kind = 'message.status'"),
            Json::parse(R"([{"title":"Messages read","lead_id":1,"data":{"seen":1}}])"));
  EXPECT_EQ(lead_ids(desk.data("messages.conversations", {{"unread_only", true}})), std::vector<std::int64_t>{});
  EXPECT_EQ(desk.answer("messages.thread", {{"lead_id", 999}}), "[]");
  EXPECT_EQ(desk.answer("messages.thread"), "invalid: `lead_id` is required.");
  // Neither the lead that does not exist nor the call without an id has added an event.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 1);
}

// With the two families from SetUp there are 207 conversations. The new ones share a later
// instant, so the larger message id decides: the list runs from Family 204 down to Family 5, and
// the older SetUp families fall past the cut.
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
  // The flood is sms only and belongs to a family without an owner, so the owner and email filters
  // must pass over 8,100 newer messages to reach Aziza.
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
  // SetUp took ids 1 to 4, so the 8,100 inserted messages end at 8104.
  EXPECT_EQ(desk.data("messages.conversations")[0]["last"]["id"], 8104);  // the newest of the equal instants
}

TEST_F(Inbox, AMessageOfNoLeadAmongTheNewestDoesNotEndTheList) {
  // A thousand newer messages, one of them stored with a lead id that is no
  // number (a broken import): the families behind them are still listed.
  must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO messages (lead_id, channel, direction, body, status, created_at)
    SELECT CASE WHEN i = 500 THEN 'gone' ELSE ?1 END, 'sms', 'out', 'Again', 'delivered', '2026-12-05T10:00:00Z'
    FROM n)sql",
                       {silent}));
  // The stray row adds no conversation of its own, and the silent family, with 999 of the thousand
  // messages, appears once.
  EXPECT_EQ(lead_ids(desk.data("messages.conversations")), (std::vector<std::int64_t>{silent, bobur, aziza}));
}

TEST_F(Inbox, OutboxAndStatsClampTheirNumbers) {
  // With SetUp's four this makes 604 messages, enough for the upper bound of 500 to show. They are
  // dated before SetUp's, so the newest row stays "Welcome".
  for (int i = 0; i < 600; ++i) desk.add_message(silent, {{"created_at", "2026-12-01T09:00:00Z"}});
  struct Case {
    const char* name;
    Json args;
    std::size_t expect;
  };
  // Whole numbers outside the range are pulled to its nearest end, 1 or 500, while a fraction or a
  // text falls back to the default of 100. "email only" gives 1 because there is one email, not
  // because of a limit; an unknown channel filters nothing, but its limit of 7 still holds.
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

// The outbox shows a line of each message and says which bodies it cut, so
// that the page can offer the message whole: messages.get gives it so.
TEST_F(Inbox, OutboxMarksTheBodiesItCutAndTheMessageGivesThemWhole) {
  // 1,500 characters with a different last one, so a body that lost its end cannot pass for the
  // whole.
  const std::string long_body = std::string(1'499, 'a') + "z";
  const std::int64_t long_one =
      desk.add_message(silent, {{"body", long_body}, {"subject", "Fees"}, {"created_at", "2026-12-02T09:00:00Z"}});
  // Exactly 500 characters, the longest body shown uncut; it guards against marking a body as cut
  // when nothing was removed.
  const std::int64_t at_the_bound =
      desk.add_message(silent, {{"body", std::string(500, 'b')}, {"created_at", "2026-12-02T08:00:00Z"}});
  // Both messages are dated a day after SetUp's, so a limit of 2 returns just these, the 09:00 one
  // first.
  const Json listed = desk.data("messages.outbox", {{"limit", 2}});
  ASSERT_EQ(listed.size(), 2u);
  // The rows are references into `listed`, which must outlive this table. `cut` names the
  // shortened fields and is an empty array, not absent, when there are none. A cut body comes to
  // 501 characters, one more than the longest uncut one; they are counted as characters, not
  // bytes.
  const struct {
    const char* name;
    const Json& row;
    std::int64_t id;
    Json cut;
    std::size_t chars;
  } cases[] = {{"a body past the line", listed[0], long_one, Json::array({"body"}), 501},
               {"a body as long as the line", listed[1], at_the_bound, Json::array(), 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row["id"], c.id);
    EXPECT_EQ(c.row["cut"], c.cut);
    EXPECT_EQ(db::count_chars(c.row["body"].get<std::string>()), c.chars);
  }
  const Json whole = desk.data("messages.get", {{"id", long_one}});
  EXPECT_EQ(whole["body"], long_body);
  EXPECT_EQ(whole["subject"], "Fees");
  EXPECT_EQ(whole["lead_name"], "Silent Family");
  EXPECT_EQ(desk.answer("messages.get", Json::object()), "invalid: `id` is required.");
  EXPECT_EQ(desk.answer("messages.get", {{"id", 99'999}}), "not_found: That record no longer exists.");
}

TEST_F(Inbox, StatsCountEachChannelOverItsWindow) {
  // The windows are counted back from now, so the clock is held at half past twelve on the day of
  // SetUp's messages. The object has to live until the last call, since its destructor releases
  // the clock.
  test::FlowClock clock("2026-12-01T12:30:00Z");
  // Two days old: outside the one-day window, inside the longer ones. It is what lifts the failed
  // figure from 1 to 2 at the end.
  desk.add_message(bobur, {{"channel", "sms"}, {"status", "failed"}, {"created_at", "2026-11-29T12:00:00Z"}});
  desk.add_message(bobur, {{"channel", "sms"},
                           {"status", "read"},
                           {"sent_at", "2026-12-01T12:00:00Z"},
                           {"created_at", "2026-12-01T12:00:00Z"}});
  // A channel outside the three reported ones gets no row and adds to no other row's figures.
  desk.add_message(bobur, {{"channel", "fax"}, {"created_at", "2026-12-01T12:00:00Z"}});
  // Left the desk, then refused by the operator: failed, never sent as well.
  desk.add_message(bobur, {{"channel", "sms"},
                           {"status", "failed"},
                           {"sent_at", "2026-12-01T12:01:00Z"},
                           {"created_at", "2026-12-01T12:01:00Z"}});
  // Left the desk, not delivered yet; and one still waiting to leave.
  desk.add_message(bobur, {{"channel", "sms"}, {"status", "sent"}, {"created_at", "2026-12-01T12:02:00Z"}});
  // Counts nowhere yet. The sms row's 4 sent are SetUp's two delivered, the read one and the sent
  // one; leaving out the last gives 3 delivered.
  desk.add_message(bobur, {{"channel", "sms"}, {"status", "queued"}, {"created_at", "2026-12-01T12:03:00Z"}});
  // Sent holds everything delivered, delivered everything read; failed stands apart.
  const Json one_day = Json::parse(R"([
    {"channel":"app","sent":0,"delivered":0,"read":0,"replied":1,"failed":0},
    {"channel":"sms","sent":4,"delivered":3,"read":1,"replied":0,"failed":1},
    {"channel":"email","sent":1,"delivered":1,"read":0,"replied":0,"failed":0}])");
  // Zero and negative days are raised to one, so the three calls must agree.
  for (const Json& args : {Json{{"days", 0}}, Json{{"days", 1}}, Json{{"days", -3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(desk.data("messages.stats", args), one_day);
  }
  // Index 1 is the sms row, as the rows keep the order app, sms, email.
  EXPECT_EQ(desk.data("messages.stats", {{"days", "7"}})[1]["failed"], 2);  // a text gives the default of 30
  EXPECT_EQ(desk.data("messages.stats", {{"days", 99999}})[1]["failed"], 2);
}

// A desk of 5,000 families and 30,000 messages (equal instants among them, some
// families gone or in a stage that no longer exists): whichever way the engine
// finds the list, it is the one the plain statement gives, ranking every lead.
struct BusyInbox : ::testing::Test {
  // The bulk rows are spread by remainders, so the data is the same on each run. Message leads run
  // from 1 to 5003, and the last three have no lead row; each family gets five or six messages.
  // Every 97th lead sits in stage 99, which is not there. The 30,000 messages share 20,000
  // instants, so many ties need the id to settle them. Every twelfth message is incoming and
  // unseen: 2,500 in all, all on the app channel.
  FlowDesk desk;

  void SetUp() override {
    must(db::execute_batch(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
      INSERT INTO leads (full_name, student_name, phone, stage_id, owner_id, created_at, updated_at, stage_changed_at)
      SELECT 'Family ' || i, CASE WHEN i % 7 = 0 THEN 'Timur' END, '+998 9' || (i % 10) || ' 555-' || printf('%04d', i),
             CASE WHEN i % 97 = 0 THEN 99 ELSE 1 + i % 2 END, CASE WHEN i % 5 = 0 THEN 2 WHEN i % 5 < 4 THEN 1 END,
             '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'
      FROM n;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000)
      INSERT INTO messages (lead_id, channel, direction, body, status, seen, created_at)
      SELECT (i * 7919) % 5003 + 1, CASE i % 3 WHEN 0 THEN 'app' WHEN 1 THEN 'sms' ELSE 'email' END,
             CASE WHEN i % 4 = 0 THEN 'in' ELSE 'out' END,
             CASE WHEN i % 13 = 0 THEN 'See you on Saturday' ELSE 'Hello' END, 'delivered',
             CASE WHEN i % 12 = 0 THEN 0 ELSE 1 END,
             strftime('%Y-%m-%dT%H:%M:%SZ', 1764500000 + (i * 104729) % 20000, 'unixepoch')
      FROM n;)sql"));
  }

  // The list as the plain statement gives it: every lead ranked, then sorted and cut.
  Json plain_list(const Json& args) {
    // Runs the raw argument through flow's own filter, so an unknown channel means no filter here
    // too. The rest of the statement is written independently of the engine's.
    const auto channel = flow::channel_filter(args.value("channel", Json()));
    const std::string in_channel = channel ? " AND m2.channel = ?" : "";
    std::string sql =
        "SELECT l.id AS lead_id, (SELECT m2.id FROM messages m2 WHERE m2.lead_id = l.id" + in_channel +
        " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1) AS last_id, (SELECT m2.created_at FROM messages m2 "
        "WHERE m2.lead_id = l.id" +
        in_channel +
        " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1) AS last_at, "
        "(SELECT COUNT(*) FROM messages m3 WHERE m3.lead_id = l.id AND m3.direction = 'in' AND m3.seen = 0) AS unread "
        "FROM leads l JOIN stages s ON s.id = l.stage_id WHERE EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = "
        "l.id" +
        (channel ? " AND m.channel = ?" : "") + ")";
    db::Values values;
    // The placeholders are positional, so values must be added in the order their question marks
    // appear in the text. The channel comes three times: for the last id, for the last instant and
    // for the test that such a message exists. The unread count takes none, as it spans the
    // channels.
    if (channel) values.insert(values.end(), {*channel, *channel, *channel});
    if (const auto q = db::arg_opt_str(args, "q")) {
      sql +=
          " AND (l.full_name LIKE ? OR l.student_name LIKE ? OR "
          "EXISTS (SELECT 1 FROM messages mq WHERE mq.lead_id = l.id AND mq.body LIKE ?)";
      // One copy each for the family's name, the learner's name and the message body. The text is
      // not escaped, so `%` and `_` in a search act as wildcards.
      values.insert(values.end(), 3, "%" + *q + "%");
      std::string digits;
      for (char c : *q)
        if (c >= '0' && c <= '9') digits += c;
      // Matches the phone rule of the list: three digits or more, compared with the number
      // stripped of blanks, plus signs and hyphens. "95 555-01" becomes 9555501 and finds
      // 998955550105, the phone of Family 105.
      if (digits.size() >= 3) {
        sql += " OR REPLACE(REPLACE(REPLACE(l.phone, ' ', ''), '+', ''), '-', '') LIKE ?";
        values.emplace_back("%" + digits + "%");
      }
      // Closes the bracket opened with the name test; without it the owner and unread conditions
      // would bind only to the last alternative.
      sql += ")";
    }
    if (const auto owner = db::arg_opt_i64(args, "owner_id")) {
      sql += " AND l.owner_id = ?";
      values.emplace_back(*owner);
    }
    // Only a JSON true switches the filter on, so the text "true" does not.
    if (args.value("unread_only", Json()) == Json(true))
      sql += " AND EXISTS (SELECT 1 FROM messages m5 WHERE m5.lead_id = l.id AND m5.direction = 'in' AND m5.seen = 0)";
    sql += " ORDER BY last_at DESC, last_id DESC LIMIT 200";
    Json rows = must(db::query_json_with(*desk.conn, sql, values));
    // Needed for sorting only; `listed` has no such field, and the comparison would fail with it
    // left in.
    for (Json& row : rows) row.erase("last_at");
    return rows;
  }

  // Cuts the engine's reply down to the three fields `plain_list` gives. Comparing the arrays then
  // checks the families, their order, the last message chosen and the unread figure together.
  Json listed(const Json& args) {
    Json rows = Json::array();
    for (const Json& c : desk.data("messages.conversations", args))
      rows.push_back({{"lead_id", c["lead_id"]}, {"last_id", c["last"]["id"]}, {"unread", c["unread"]}});
    return rows;
  }

  void expect_plain_lists() {
    // The cases mix lists that reach the cut of 200 (no filter, or "a", which is in every family's
    // name) with empty ones (owner 7, "nobody at all"). "timur" differs in case from the stored
    // name, and "Fam_ly 4%0" carries both wildcards. Unseen replies are all on the app channel, so
    // unread with sms needs families that have both.
    const Json cases[] = {
        Json::object(),
        {{"channel", "email"}},
        {{"owner_id", 2}},
        {{"owner_id", 1}},
        {{"owner_id", 1}, {"channel", "app"}},
        {{"owner_id", 7}},
        {{"unread_only", true}},
        {{"unread_only", true}, {"owner_id", 2}, {"channel", "sms"}},
        {{"q", "Family 12"}},
        {{"q", "timur"}},
        {{"q", "Saturday"}, {"channel", "sms"}},
        {{"q", "95 555-01"}},
        {{"q", "a"}},
        {{"q", "Fam_ly 4%0"}, {"unread_only", true}},
        {{"q", "nobody at all"}},
    };
    for (const Json& args : cases) {
      SCOPED_TRACE(args.dump());
      const Json plain = plain_list(args);
      EXPECT_EQ(listed(args), plain);
    }
  }
};

TEST_F(BusyInbox, EveryFilterGivesThePlainList) {
  // Guards the data, not the engine: 2,500 families have an unseen reply here, and the next test
  // has fewer than 2,000. The two keep to opposite sides of that number, so changing the bulk rows
  // must not move either across it.
  ASSERT_GT(desk.count("SELECT COUNT(DISTINCT lead_id) FROM messages WHERE direction = 'in' AND seen = 0"), 2000);
  expect_plain_lists();
}

TEST_F(BusyInbox, FewUnseenRepliesGiveThePlainListToo) {
  // Leaves unseen only messages whose id divides by both 40 and 12, that is by 120: 250 of the
  // 30,000, each of a different family.
  must(db::execute_sql(*desk.conn, "UPDATE messages SET seen = 1 WHERE id % 40 != 0"));
  ASSERT_LT(desk.count("SELECT COUNT(DISTINCT lead_id) FROM messages WHERE direction = 'in' AND seen = 0"), 2000);
  expect_plain_lists();
}

}  // namespace
