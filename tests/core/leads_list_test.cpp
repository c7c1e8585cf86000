/*
 * Exercises the lead list, the single lead's record and the activity feed by command name and
 * compares the replies with rows the tests put in themselves. The fixture stores four leads whose
 * differences decide every filter and sort expectation. Tests then write tasks, messages, calls
 * and activities mostly straight into the tables, so that they choose the dates which decide the
 * order. Row numbers in the bulk inserts sit just past a page or a limit, so that clamping and
 * paging show. Many tests loop over a table of named cases, with SCOPED_TRACE telling which case
 * failed.
 */
#include "core/leads_desk.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"

namespace {

using db::Json;
using test::ids_of;

// GoogleTest builds a new fixture object for each test, so these four leads are stored anew every
// time. The initialisers run in the order they are declared, after the base constructor and before
// SetUp. Later leads therefore get higher ids, and the tie-breaks by newest id rely on aziza,
// bobur, dilnoza, sardor being declared in that order.
struct LeadsList : test::LeadsDesk {
  // Gives no stage and no last contact: the cases expect such a lead to stand in stage "new" and
  // to count its silence from its creation. Its tag "vip" is also the start of bobur's "vip2",
  // which tells an exact tag match from a text search.
  std::int64_t aziza = put_lead({{"full_name", "Aziza Karimova"},
                                 {"phone", "+998 90 123 45 67"},
                                 {"email", "aziza@mail.uz"},
                                 {"source_id", instagram},
                                 {"course_id", ielts},
                                 {"owner_id", ali_id},
                                 {"temperature", "hot"},
                                 {"tags", {"vip", "evening"}},
                                 {"district", "Chilonzor"},
                                 {"score", 80},
                                 {"created_at", "2026-12-10T09:00:00Z"}});
  // The oldest lead by creation but the one contacted most recently, so that a filter reading the
  // wrong one of the two dates gives a different result.
  std::int64_t bobur = put_lead({{"full_name", "Bobur Aliyev"},
                                 {"phone", "+998901112233"},
                                 {"student_name", "Kamola"},
                                 {"stage_id", stage("contacted")},
                                 {"source_id", telegram},
                                 {"course_id", maths},
                                 {"owner_id", vali_id},
                                 {"tags", {"vip2"}},
                                 {"district", "Yunusobod"},
                                 {"score", 40},
                                 {"created_at", "2026-11-01T00:00:00Z"},
                                 {"last_contact_at", "2026-12-09T00:00:00Z"}});
  // Has no owner, source or course, which makes it the null row of those sorts, and it shares the
  // score 80 with aziza to force a tie. Its e-mail is stored in capitals for the search that
  // ignores case.
  std::int64_t dilnoza = put_lead({{"full_name", "Dilnoza"},
                                   {"phone", "90-123-45-67"},
                                   {"email", "DIL@X.UZ"},
                                   {"stage_id", stage("lost")},
                                   {"temperature", "cold"},
                                   {"score", 80},
                                   {"created_at", "2026-12-06T00:00:00Z"},
                                   {"last_contact_at", "2026-11-20T00:00:00Z"}});
  // The newest lead both by id and by creation. The temperature "odd" is a value outside the usual
  // ones, kept to see where the temperature sort places it.
  std::int64_t sardor = put_lead({{"full_name", "sardor"},
                                  {"phone", "(90) 555 44 33"},
                                  {"stage_id", stage("enrolled")},
                                  {"owner_id", ali_id},
                                  {"temperature", "odd"},
                                  {"tags", {"evening"}},
                                  {"score", 10},
                                  {"created_at", "2026-12-11T10:00:00Z"}});

  // Lists as ali, yet the expectations include vali's lead and the unowned one: what the list
  // shows is not narrowed to the caller's own leads.
  Json list(const Json& args) { return call("leads.list", args, ali); }
};

// An argument of the wrong type is ignored, not refused: a number for `q`, text for `owner_id` or
// numbers in `stage_keys` leave the list as it was. In a list of mixed types only the wrong
// elements drop out.
TEST_F(LeadsList, EachArgumentNarrowsTheListAsDocumented) {
  // Newest creation first, which is not the order of the ids: sardor 11 December, aziza 10
  // December, dilnoza 6 December, bobur 1 November.
  const std::vector<std::int64_t> all = {sardor, aziza, dilnoza, bobur};
  // The day filters depend on the desk's clock. For `created_days` 0 to give sardor alone, it must
  // stand after aziza's creation and no later than 2026-12-11T10:00:00Z. Seven days back is then
  // about 4 December: dilnoza, created on the 6th, is within `created_days` 7, and her last
  // contact on 20 November makes her the only one silent that long. Moving a lead's dates or the
  // clock shifts these results.
  const struct {
    const char* name;
    // A braced list of pairs whose first element is a string becomes a JSON object, while a list
    // of plain strings or numbers becomes an array. That is why `{{"tags", {"vip"}}}` is an object
    // holding an array.
    Json args;
    // Compared as a sequence, so each case checks the order of the leads as well as which ones are
    // there.
    std::vector<std::int64_t> expect;
  } cases[] = {
      {"no arguments: newest first", Json::object(), all},
      {"q in the name, any case", {{"q", "AZIZA"}}, {aziza}},
      {"q trimmed, in the learner's name", {{"q", "  kamola "}}, {bobur}},
      {"q in the e-mail, upper case stored", {{"q", "dil@x"}}, {dilnoza}},
      {"q in the tags text", {{"q", "vip"}}, {aziza, bobur}},
      {"q in the district", {{"q", "yunus"}}, {bobur}},
      {"q of four digits with a blank finds the grouped phone", {{"q", "90 12"}}, {aziza}},
      {"q of two digits searches the texts alone", {{"q", "12"}}, {}},
      {"q of a lone percent sign matches every name", {{"q", " % "}}, all},
      {"q of blanks adds nothing", {{"q", "   "}}, all},
      {"q as a number adds nothing", {{"q", 12}}, all},
      {"stage_keys", {{"stage_keys", {"new", "lost"}}}, {aziza, dilnoza}},
      {"stage_keys of numbers adds nothing", {{"stage_keys", {1, 2}}}, all},
      {"stage_kind trimmed", {{"stage_kind", " open "}}, {aziza, bobur}},
      {"source_ids skips non-integers", {{"source_ids", {instagram, "x", 1.5}}}, {aziza}},
      {"course_ids", {{"course_ids", {maths}}}, {bobur}},
      {"unassigned wins over owner_id", {{"unassigned", true}, {"owner_id", ali_id}}, {dilnoza}},
      {"unassigned false leaves owner_id", {{"unassigned", false}, {"owner_id", ali_id}}, {sardor, aziza}},
      {"owner_id as text adds nothing", {{"owner_id", std::to_string(ali_id)}}, all},
      {"temperature", {{"temperature", {"hot", "cold"}}}, {aziza, dilnoza}},
      {"one tag matches the exact tag only", {{"tags", {"vip"}}}, {aziza}},
      {"two tags match either", {{"tags", {"vip", "evening"}}}, {sardor, aziza}},
      {"a tag with quotes has them removed", {{"tags", {"\"vip2\""}}}, {bobur}},
      {"created_days 7", {{"created_days", 7}}, {sardor, aziza, dilnoza}},
      {"created_days 0 is from this second", {{"created_days", 0}}, {sardor}},
      {"created_days below 0 counts as 0", {{"created_days", -4}}, {sardor}},
      {"silent_days 7 uses creation when never contacted", {{"silent_days", 7}}, {dilnoza}},
      {"filters combine", {{"stage_kind", "open"}, {"owner_id", ali_id}}, {aziza}},
      {"a huge created_days is harmless", {{"created_days", INT64_MAX}}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = list(c.args);
    EXPECT_EQ(ids_of(reply["items"]), c.expect);
    // `total` counts the leads that match. It equals the number of items here only because four
    // leads fit on one page.
    EXPECT_EQ(reply["total"], c.expect.size());
  }
}

// Nulls come last in both directions, and ties go to the higher id in both directions. A
// descending order is therefore not simply the ascending one reversed.
TEST_F(LeadsList, SortsPutNullsLastAndBreakTiesByNewestId) {
  // Bobur gets two open tasks and dilnoza one open and one done. If done tasks counted, both would
  // have two and dilnoza's higher id would put her first under "-open_tasks", so the expected
  // order proves that only open ones are counted.
  for (int i = 0; i < 2; ++i)
    test::must(db::insert_row(*desk.conn, "tasks",
                              Json{{"lead_id", bobur},
                                   {"assignee_id", ali_id},
                                   {"title", "t"},
                                   {"due_at", "2026-12-12T00:00:00Z"},
                                   {"created_at", "2026-12-01T00:00:00Z"}}));
  test::must(db::insert_row(*desk.conn, "tasks",
                            Json{{"lead_id", dilnoza},
                                 {"assignee_id", ali_id},
                                 {"title", "t"},
                                 {"due_at", "2026-12-12T00:00:00Z"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}));
  test::must(db::insert_row(*desk.conn, "tasks",
                            Json{{"lead_id", dilnoza},
                                 {"assignee_id", ali_id},
                                 {"title", "t"},
                                 {"due_at", "2026-12-12T00:00:00Z"},
                                 {"done_at", "2026-12-02T00:00:00Z"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}));
  // One incoming message makes aziza the only lead with something unread. The other three tie at
  // zero and follow by descending id.
  test::must(db::insert_row(*desk.conn, "messages",
                            Json{{"lead_id", aziza},
                                 {"channel", "sms"},
                                 {"direction", "in"},
                                 {"body", "hi"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}));
  // Under "score" dilnoza and aziza tie at 80, and dilnoza leads in both directions by her higher
  // id. Under "temperature" sardor's "odd" ranks level with dilnoza's "cold", since sardor stands
  // before her both ways. The stage order is new, contacted, enrolled, lost, which is not
  // alphabetical by key. An unknown name falls back to the creation date and keeps its direction:
  // "bogus" gives the oldest first, "-bogus" and a bare "-" the newest.
  const struct {
    const char* sort;
    std::vector<std::int64_t> expect;
  } cases[] = {
      {"-score", {dilnoza, aziza, bobur, sardor}},
      {"score", {sardor, bobur, dilnoza, aziza}},
      {"last_contact_at", {dilnoza, bobur, sardor, aziza}},
      {"-last_contact_at", {bobur, dilnoza, sardor, aziza}},
      {"temperature", {sardor, dilnoza, bobur, aziza}},
      {"-temperature", {aziza, bobur, sardor, dilnoza}},
      {"bogus", {bobur, dilnoza, aziza, sardor}},
      {"-bogus", {sardor, aziza, dilnoza, bobur}},
      {"-", {sardor, aziza, dilnoza, bobur}},
      {"  score  ", {sardor, bobur, dilnoza, aziza}},
      {"stage", {aziza, bobur, sardor, dilnoza}},
      {"-stage_name", {dilnoza, sardor, bobur, aziza}},
      {"owner", {sardor, aziza, bobur, dilnoza}},
      {"-owner_name", {bobur, sardor, aziza, dilnoza}},
      {"full_name", {aziza, bobur, dilnoza, sardor}},
      {"source", {aziza, bobur, sardor, dilnoza}},
      {"course_name", {aziza, bobur, sardor, dilnoza}},
      {"open_tasks", {sardor, aziza, dilnoza, bobur}},
      {"-open_tasks", {bobur, dilnoza, sardor, aziza}},
      {"-unread", {aziza, sardor, dilnoza, bobur}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(ids_of(list({{"sort", c.sort}})["items"]), c.expect);
  }
  // The same row carries the computed counts and the joined names, so this checks the values
  // behind the sort and not the order alone.
  const Json first = list({{"sort", "-open_tasks"}})["items"][0];
  EXPECT_EQ(first["open_tasks"], 2);
  EXPECT_EQ(first["unread"], 0);
  EXPECT_EQ(first["stage_key"], "contacted");
  EXPECT_EQ(first["owner_name"], "vali Full");
  // Tags come back as a JSON array; the braces around the single string build a one-element array,
  // not a string.
  EXPECT_EQ(first["tags"], Json({"vip2"}));
}

// Limits are brought into 1 to 2000 and a negative offset to 0. `total` is the same for every
// page, also for one past the end.
TEST_F(LeadsList, PagesAreClamped) {
  // 2001 bulk leads and the fixture's four make 2005, just above the largest page of 2000, so the
  // upper clamp is visible. They are dated January 2026, before all four fixture leads, which
  // keeps sardor and aziza at the head of the list.
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001)
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
    SELECT 'Bulk ' || i, ?1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n)sql",
                             {stage("new")}));
  // A limit of 10.0 is a floating-point number in JSON although its value is whole, so it counts
  // as no limit given and the default of 50 applies.
  const struct {
    const char* name;
    Json args;
    std::size_t size;
    std::int64_t first;
  } cases[] = {
      {"default page", Json::object(), 50, sardor},
      {"limit 0 gives one", {{"limit", 0}}, 1, sardor},
      {"negative limit gives one", {{"limit", -7}}, 1, sardor},
      {"limit 5000 gives 2000", {{"limit", 5000}}, 2000, sardor},
      {"fractional limit gives 50", {{"limit", 10.0}}, 50, sardor},
      {"negative offset counts as 0", {{"limit", 2}, {"offset", -3}}, 2, sardor},
      {"offset skips", {{"limit", 2}, {"offset", 1}}, 2, aziza},
      {"offset past the end", {{"offset", 5000}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = list(c.args);
    // Must be an ASSERT: the code below reads the first item, which a shorter page might not have.
    ASSERT_EQ(reply["items"].size(), c.size);
    EXPECT_EQ(reply["total"], 2005);
    // The page past the end has no first item; its `first` of 0 is only a filler and is not
    // compared.
    if (c.size) {
      EXPECT_EQ(reply["items"][0]["id"], c.first);
    }
  }
}

// Reads as vali a lead that ali owns, so the whole record is open to a colleague who does not own
// it.
TEST_F(LeadsList, GetGivesTheLeadWithItsWholeHistory) {
  // Each of the 450 notes gets its own second, from i / 60 minutes and i % 60 seconds: note 450 is
  // at 00:07:30. The newest-first order is thus fixed by the time alone, and the first page of 100
  // runs from note 450 down to note 351.
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450)
    INSERT INTO activities (lead_id, user_id, kind, title, created_at)
    SELECT ?1, ?2, 'note', 'Note ' || i, printf('2026-12-01T00:%02d:%02dZ', i / 60, i % 60) FROM n)sql",
                             {aziza, ali_id}));
  // Belongs to another lead and is dated after all of aziza's notes, so it would head her timeline
  // if the lead were not filtered.
  test::must(db::log_activity(*desk.conn, bobur, ali_id, "note", std::nullopt, "other", "", Json::object(),
                              "2026-12-05T00:00:00Z"));
  // `done` is a Json so that one helper can store either a time or, from nullptr, an SQL null for
  // a task still open.
  const auto task = [&](const char* title, const char* due, Json done) {
    test::must(db::insert_row(*desk.conn, "tasks",
                              Json{{"lead_id", aziza},
                                   {"assignee_id", vali_id},
                                   {"title", title},
                                   {"due_at", due},
                                   {"done_at", done},
                                   {"created_at", "2026-12-01T00:00:00Z"}}));
  };
  // Has the earliest due date of the three and is still expected last: open tasks come first, by
  // due date, and done ones follow.
  task("done early", "2026-12-01T00:00:00Z", "2026-12-01T01:00:00Z");
  task("open late", "2026-12-20T00:00:00Z", nullptr);
  task("open soon", "2026-12-12T00:00:00Z", nullptr);
  const auto message = [&](const char* body, const char* at, Json user) {
    test::must(db::insert_row(*desk.conn, "messages",
                              Json{{"lead_id", aziza},
                                   {"user_id", user},
                                   {"channel", "sms"},
                                   {"direction", "out"},
                                   {"body", body},
                                   {"created_at", at}}));
  };
  // Stored in the reverse of their dates, so that ordering the messages by id instead of by time
  // would fail.
  message("second", "2026-12-03T00:00:00Z", ali_id);
  message("first", "2026-12-02T00:00:00Z", nullptr);
  const auto a_call = [&](const char* started, Json outcome) {
    test::must(
        db::insert_row(*desk.conn, "calls",
                       Json{{"lead_id", aziza}, {"user_id", ali_id}, {"started_at", started}, {"outcome", outcome}}));
  };
  a_call("2026-12-04T00:00:00Z", "busy");
  a_call("2026-12-05T00:00:00Z", "interested");
  a_call("2026-12-06T00:00:00Z", nullptr);  // still open: not listed

  const Json reply = call("leads.get", {{"id", aziza}}, vali);
  // The names are compared as a complete list, in the order the object gives them, which is
  // alphabetical here. A member added to the reply must be entered at its sorted place.
  std::vector<std::string> members;
  for (const auto& [key, value] : reply.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"activities", "activities_total", "calls", "calls_total", "insight",
                                               "lead", "messages", "messages_total", "more_activities", "more_calls",
                                               "more_messages", "tasks"}));
  EXPECT_EQ(reply["lead"]["id"], aziza);
  EXPECT_EQ(reply["lead"]["course_name"], "IELTS");
  ASSERT_EQ(reply["activities"].size(), 100u);
  EXPECT_EQ(reply["activities"][0]["title"], "Note 450");
  EXPECT_EQ(reply["activities"][99]["title"], "Note 351");
  EXPECT_EQ(reply["more_activities"], true);
  EXPECT_EQ(reply["messages_total"], 2);
  EXPECT_EQ(reply["activities"][0]["user_name"], "ali Full");
  // Each row of the lists has every column of its table and the names joined
  // to it, as the whole row reads them, and the lists that cut texts the mark
  // of what they cut.
  const auto members_of = [](const Json& row) {
    // Collects the column names only; the values of the two rows being compared do not matter.
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    return keys;
  };
  // A column added to one of these tables must reach the record's list too, or the names differ.
  // The 'x' and '[]' constants stand for joined or computed columns, whose names alone count.
  // `cut_json` in the SQL corresponds to the member `cut` of the reply's rows.
  const struct {
    const char* list;
    std::string whole_row;
  } rows[] = {
      {"activities",
       "SELECT a.*, u.full_name AS user_name, l.full_name AS lead_name, '[]' AS cut_json FROM activities a "
       "JOIN leads l ON l.id = a.lead_id LEFT JOIN users u ON u.id = a.user_id"},
      {"tasks",
       "SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, 'x' AS assignee_name FROM tasks t "
       "LEFT JOIN leads l ON l.id = t.lead_id"},
      {"messages", "SELECT m.*, 'x' AS user_name, '[]' AS cut_json FROM messages m"},
      {"calls", "SELECT *, '[]' AS cut_json FROM (" + std::string(core::CALL_SELECT) + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list);
    Json whole = test::must(db::query_json(*desk.conn, row.whole_row + " LIMIT 1"));
    ASSERT_FALSE(whole.empty());
    // The tasks query selects no `cut_json`, so the member is added by hand before the names are
    // compared.
    if (std::string_view(row.list) == "tasks") whole[0]["cut"] = Json::array();
    EXPECT_EQ(members_of(reply[row.list][0]), members_of(whole[0]));
  }
  EXPECT_EQ(reply["activities"][0]["lead_name"], "Aziza Karimova");
  std::vector<std::string> titles;
  for (const Json& t : reply["tasks"]) titles.push_back(t["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"open soon", "open late", "done early"}));
  EXPECT_EQ(reply["tasks"][0]["assignee_name"], "vali Full");
  EXPECT_EQ(reply["tasks"][0]["lead_phone"], "+998 90 123 45 67");
  ASSERT_EQ(reply["messages"].size(), 2u);
  EXPECT_EQ(reply["messages"][0]["body"], "first");
  EXPECT_EQ(reply["messages"][0]["user_name"], nullptr);
  EXPECT_EQ(reply["messages"][1]["user_name"], "ali Full");
  ASSERT_EQ(reply["calls"].size(), 2u);
  // Three calls were stored; the total leaves out the one without an outcome, just as the list
  // does.
  EXPECT_EQ(reply["calls_total"], 2);
  EXPECT_EQ(reply["calls"][0]["outcome"], "interested");
  EXPECT_EQ(reply["calls"][0]["user_name"], "ali Full");
  EXPECT_EQ(reply["calls"][0]["script_name"], nullptr);
  EXPECT_EQ(reply["insight"]["lead_id"], aziza);
  // Reading a record puts nothing into `events`, and neither do the rows this test stored
  // directly, so the table is still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

// A lead at every bound of what one account adds to it (2000 notes, 5000
// messages with their entries, the follow-ups, 2000 calls), each text as long
// as it may be and written in Cyrillic, two bytes a character: its record
// stays about a megabyte, where it ran to tens of megabytes.
TEST_F(LeadsList, GetStaysSmallAtTheBounds) {
  // Runs one INSERT for `rows` rows. The `n` part counts from 1 to ?1 and `t` is a single row with
  // the two long texts, so "FROM n, t" gives exactly `rows` rows. ?2 is aziza's id.
  const auto fill = [&](std::int64_t rows, const std::string& insert) {
    // hex() of 20000 zero bytes is 20000 pairs "00", and each pair is replaced by one letter:
    // 20000 characters, 40000 bytes in UTF-8. The subject is 500 characters by the same method.
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 AND ?2 = ?2), "
        "t(long_text, subject) AS (SELECT replace(hex(zeroblob(20000)), '00', 'ж'), "
        "replace(hex(zeroblob(500)), '00', 'ж')) " +
        insert;
    test::must(db::execute_sql(*desk.conn, sql, {rows, aziza}));
  };
  fill(2'000,
       "INSERT INTO activities (lead_id, kind, title, body, created_at) "
       "SELECT ?2, 'note', 'Note', long_text, '2026-12-01T00:00:00Z' FROM n, t");
  fill(5'000,
       "INSERT INTO messages (lead_id, channel, direction, subject, body, status, created_at) "
       "SELECT ?2, 'email', 'out', subject, long_text, 'sent', '2026-12-02T00:00:00Z' FROM n, t");
  // Dated a day after the plain notes, so these entries fill the whole first page of the timeline
  // and its first row has a long body to cut.
  fill(5'000,
       "INSERT INTO activities (lead_id, kind, direction, title, body, created_at) "
       "SELECT ?2, 'email', 'out', 'E-mail sent', long_text, '2026-12-02T00:00:00Z' FROM n, t");
  fill(300,
       "INSERT INTO tasks (lead_id, assignee_id, title, note, due_at, created_at) "
       "SELECT ?2, 1, subject, long_text, '2026-12-03T00:00:00Z', 'x' FROM n, t");
  // Every call has an outcome, because one without it would be left out of the list and of the
  // total.
  fill(2'000,
       "INSERT INTO calls (lead_id, user_id, started_at, outcome, notes) "
       "SELECT ?2, 1, printf('2026-12-04T%02d:%02d:00Z', i / 60 % 24, i % 60), 'busy', long_text FROM n, t");

  const Json reply = call("leads.get", {{"id", aziza}}, ali);
  // The size of each member is kept in words, so that a failure shows which list grew.
  std::size_t bytes = 0;
  std::string sizes;
  for (const auto& [member, value] : reply.items()) {
    const std::size_t member_bytes = db::to_json_text(value).size();
    bytes += member_bytes;
    sizes += member + ": " + std::to_string(member_bytes) + " bytes\n";
  }
  // At two bytes a letter and three for the ellipsis, the texts take about 100 kB for 100
  // activities, 450 kB for 50 messages with their subjects, 242 kB for 300 tasks with title and
  // note, and 200 kB for 50 calls. That is some 992 kB, which leaves about 200 kB for the other
  // members. Raising a page size or a text limit has to fit in that.
  EXPECT_LT(bytes, 1'200'000u) << sizes;
  ASSERT_EQ(reply["activities"].size(), 100u);
  EXPECT_EQ(reply["messages"].size(), 50u);
  // The panel's tabs count what the lead holds, not the page it was given.
  EXPECT_GE(reply["activities_total"].get<std::int64_t>(), 7'000);
  EXPECT_EQ(reply["messages_total"], 5'000);
  // Tasks are not paged: all 300 come at once, which is why their texts have the shortest limit.
  EXPECT_EQ(reply["tasks"].size(), 300u);
  EXPECT_EQ(reply["calls"].size(), 50u);
  EXPECT_EQ(reply["calls_total"], 2'000);
  // The limits count characters, not bytes: a 20000-letter body in the timeline is cut to 500
  // letters and one ellipsis, 501 in all.
  const struct {
    const char* list;
    const char* member;
    std::size_t chars;  // with the ellipsis
  } texts[] = {{"activities", "body", 501},
               {"messages", "body", 4'001},
               {"tasks", "note", 201},
               {"tasks", "title", 201},
               {"calls", "notes", 2'001}};
  for (const auto& text : texts) {
    SCOPED_TRACE(std::string(text.list) + " " + text.member);
    const std::string cut = reply[text.list][0][text.member];
    EXPECT_EQ(db::count_chars(cut), text.chars);
    // Two whole letters before the ellipsis show that the cut fell between characters. A cut in
    // the middle of a two-byte letter would leave a broken one there.
    EXPECT_TRUE(cut.ends_with("жж…"));
  }
  // The subject is as long as it may be and still comes whole.
  EXPECT_EQ(db::count_chars(reply["messages"][0]["subject"].get<std::string>()), 500u);
}

// Each row of the record's lists and of the activity feed says which of its
// texts the list cut (`cut`, empty when all are whole), so that the panel can
// offer them whole: activities.get gives an entry whole, as calls.get and
// messages.get give theirs.
TEST_F(LeadsList, ListsMarkTheTextsTheyCutAndAnEntryIsGivenWhole) {
  // 1495 characters, well past the 500 the timeline shows. The different last letter proves that
  // the whole entry really reaches its end.
  const std::string long_note = std::string(1'494, 'n') + "z";
  const std::int64_t long_entry = call("leads.note", {{"id", aziza}, {"body", long_note}}, ali)["id"];
  // Exactly 500 characters, the longest body that is not cut.
  const std::int64_t short_entry = call("leads.note", {{"id", aziza}, {"body", std::string(500, 's')}}, ali)["id"];
  // One character past the 4000 a message shows in the record.
  test::must(db::insert_row(*desk.conn, "messages",
                            Json{{"lead_id", aziza},
                                 {"channel", "email"},
                                 {"body", std::string(4'001, 'm')},
                                 {"created_at", "2026-12-01T00:00:00Z"}}));
  test::must(db::insert_row(
      *desk.conn, "messages",
      Json{{"lead_id", aziza}, {"channel", "sms"}, {"body", "Short"}, {"created_at", "2026-12-02T00:00:00Z"}}));
  // Thirty turns of 200 letters, 6000 in all: each turn is short, and it is the transcript as a
  // whole that gets marked.
  Json long_transcript = Json::array();
  for (int at = 0; at < 30; ++at)
    long_transcript.push_back({{"at", at}, {"who", "agent"}, {"text", std::string(200, 't')}});
  test::must(db::insert_row(*desk.conn, "calls",
                            Json{{"lead_id", aziza},
                                 {"user_id", ali_id},
                                 {"started_at", "2026-12-01T00:00:00Z"},
                                 {"outcome", "interested"},
                                 {"transcript", long_transcript}}));
  test::must(db::insert_row(*desk.conn, "calls",
                            Json{{"lead_id", aziza},
                                 {"user_id", ali_id},
                                 {"started_at", "2026-12-02T00:00:00Z"},
                                 {"outcome", "busy"},
                                 {"notes", "Short"}}));

  const Json record = call("leads.get", {{"id", aziza}}, ali);
  // Two entries are enough: the two notes are the newest activities, and messages and calls
  // inserted directly add none.
  const Json recent = call("activities.recent", {{"limit", 2}}, ali);
  // Finds the first row with the given value. When there is none it returns null, and reading
  // `cut` from that constant null throws, so a missing row fails the test.
  const auto row = [](const Json& rows, const char* member, const Json& value) {
    for (const Json& one : rows)
      if (one[member] == value) return one;
    return Json();
  };
  const struct {
    const char* name;
    Json row;
    Json cut;
  } cases[] = {
      {"a note past the timeline's line", row(record["activities"], "id", long_entry), Json::array({"body"})},
      {"a note as long as the line", row(record["activities"], "id", short_entry), Json::array()},
      {"the feed's long note", row(recent, "id", long_entry), Json::array({"body"})},
      {"the feed's short note", row(recent, "id", short_entry), Json::array()},
      {"a letter past the panel's bound", record["messages"][0], Json::array({"body"})},
      {"a short message", record["messages"][1], Json::array()},
      {"a call of a long transcript", row(record["calls"], "outcome", "interested"), Json::array({"transcript"})},
      {"a short call", row(record["calls"], "outcome", "busy"), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row["cut"], c.cut);
  }
  EXPECT_EQ(db::count_chars(row(record["activities"], "id", long_entry)["body"].get<std::string>()), 501u);

  const Json whole = call("activities.get", {{"id", long_entry}}, ali);
  EXPECT_EQ(whole["body"], long_note);
  EXPECT_EQ(whole["lead_name"], "Aziza Karimova");
  EXPECT_EQ(whole["user_name"], row(record["activities"], "id", long_entry)["user_name"]);
  EXPECT_EQ(error("activities.get", Json::object(), ali), "invalid: `id` is required.");
  EXPECT_EQ(error("activities.get", {{"id", 99'999}}, ali), "not_found: That record no longer exists.");
}

// `before` gives the page of the timeline older than the entry it names, so
// that following the oldest entry of each page walks the whole timeline once;
// an entry of another lead, or none, gives nothing. The page comes alone: the
// panel that asks for it shows the rest of the record already.
TEST_F(LeadsList, GetPagesTheTimelineOlderThanAnEntry) {
  // Ten notes share each second, so page borders fall inside a second: the first page ends with
  // note 151 and the next begins with note 150, both at 00:00:15. Paging by time alone would skip
  // or repeat notes there; the id has to decide between equal times.
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
    INSERT INTO activities (lead_id, kind, title, created_at)
    SELECT ?1, 'note', 'Note ' || i, printf('2026-12-01T00:00:%02dZ', i / 10) FROM n)sql",
                             {aziza}));
  const std::int64_t elsewhere = test::must(db::log_activity(*desk.conn, bobur, ali_id, "note", std::nullopt, "other",
                                                             "", Json::object(), "2026-12-05T00:00:00Z"));
  std::vector<std::string> titles;
  std::vector<bool> more;
  Json args = {{"id", aziza}};
  // 250 entries need three pages. The bound of four stops a walk whose `before` has no effect,
  // which would otherwise not end.
  for (int page = 0; page < 4; ++page) {
    const Json reply = call("leads.get", args, ali);
    for (const Json& entry : reply["activities"]) titles.push_back(entry["title"]);
    more.push_back(reply["more_activities"]);
    // A later page holds just the entries and the flag that tells of more.
    if (page > 0) {
      EXPECT_EQ(reply.size(), 2u) << reply.dump().substr(0, 200);
    }
    if (!reply["more_activities"]) break;
    // The last entry of a newest-first page is its oldest, and the next page continues from there.
    args["before"] = reply["activities"].back()["id"];
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(titles.size(), 250u);
  // Notes 250 down to 1, each once: a gap or a repeat at a page border shifts the titles and fails
  // at that place.
  for (std::size_t at = 0; at < titles.size(); ++at) ASSERT_EQ(titles[at], "Note " + std::to_string(250 - at));

  const struct {
    const char* name;
    Json before;
  } cases[] = {{"an entry of another lead", elsewhere}, {"an entry that is not there", 99'999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = call("leads.get", {{"id", aziza}, {"before", c.before}}, ali);
    EXPECT_EQ(reply["activities"], Json::array());
    EXPECT_EQ(reply["more_activities"], false);
  }
}

// The record's messages and finished calls come a page at a time like its
// timeline: `messages_before` and `calls_before` give the page older than the
// row they name, so that following the oldest row shown walks the whole list
// once, in the record's order (messages oldest first within a page, calls
// newest first). Rows of the same second keep their order by id.
TEST_F(LeadsList, GetPagesMessagesAndCallsOlderThanARow) {
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
    INSERT INTO messages (lead_id, channel, direction, body, created_at)
    SELECT ?1, 'sms', 'out', 'Message ' || i, printf('2026-12-01T00:00:%02dZ', i / 10) FROM n)sql",
                             {aziza}));
  // Pages hold 50 rows, so 120 make pages of 50, 50 and 20. As with the messages, rows 71 and 70
  // share second 7 and stand on either side of the first border.
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
    INSERT INTO calls (lead_id, user_id, started_at, outcome, notes)
    SELECT ?1, ?2, printf('2026-12-01T00:00:%02dZ', i / 10), 'interested', 'Call ' || i FROM n)sql",
                             {aziza, ali_id}));
  // Neither a call under way nor another lead's rows belong to the lists.
  test::must(db::insert_row(*desk.conn, "calls",
                            Json{{"lead_id", aziza}, {"user_id", ali_id}, {"started_at", "2026-11-30T00:00:00Z"}}));
  // Dated before all of aziza's rows on purpose. If `calls_before` took one of her calls as a mere
  // point in time, this older call of bobur's would be listed; the expected empty list shows that
  // the named row must belong to the same lead.
  test::must(db::insert_row(*desk.conn, "calls",
                            Json{{"lead_id", bobur},
                                 {"user_id", ali_id},
                                 {"started_at", "2026-11-30T00:00:00Z"},
                                 {"outcome", "busy"},
                                 {"notes", "elsewhere"}}));
  test::must(db::insert_row(
      *desk.conn, "messages",
      Json{{"lead_id", bobur}, {"channel", "sms"}, {"body", "elsewhere"}, {"created_at", "2026-11-30T00:00:00Z"}}));

  // Describes the two lists by their member names, so that one walk serves both. `oldest_first`
  // tells whether a page has to be turned round before it is joined to the ones before it.
  const struct {
    const char* list;
    const char* text;
    const char* before;
    const char* more;
    bool oldest_first;
    const char* label;
  } lists[] = {{"messages", "body", "messages_before", "more_messages", true, "Message "},
               {"calls", "notes", "calls_before", "more_calls", false, "Call "}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.list);
    std::vector<std::string> newest_first;
    std::vector<bool> more;
    Json args = {{"id", aziza}};
    for (int page = 0; page < 5; ++page) {
      const Json reply = call("leads.get", args, ali);
      Json rows = reply[list.list];
      // Once turned round, messages run newest first like the calls, and the last row is the
      // oldest in both lists, as the next cursor needs.
      if (list.oldest_first) std::reverse(rows.begin(), rows.end());
      for (const Json& row : rows) newest_first.push_back(row[list.text]);
      more.push_back(reply[list.more]);
      if (page > 0) {
        EXPECT_EQ(reply.size(), 2u) << reply.dump().substr(0, 200);
      }
      if (!reply[list.more]) break;
      // Replaces the arguments as a whole. After the loop they still hold the last cursor used,
      // one of aziza's rows, which the check on bobur below takes up.
      args = {{"id", aziza}, {list.before, rows.back()["id"]}};
    }
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    ASSERT_EQ(newest_first.size(), 120u);
    for (std::size_t at = 0; at < newest_first.size(); ++at)
      ASSERT_EQ(newest_first[at], list.label + std::to_string(120 - at));

    const Json reply = call("leads.get", {{"id", bobur}, {list.before, args[list.before]}}, ali);
    EXPECT_EQ(reply[list.list], Json::array()) << "a row of another lead names no place in this one's list";
    EXPECT_EQ(reply[list.more], false);
    // The lead is looked up first: with an unknown id the answer is an error and not an empty
    // page.
    EXPECT_EQ(error("leads.get", {{"id", 999}, {list.before, 5}}, ali), "not_found: That record no longer exists.");
  }
}

// On the first page, entries past it means more than a page in all: a lead
// holding exactly a page's entries has none past it.
TEST_F(LeadsList, GetTellsOfEntriesPastTheFirstPageByTheirCount) {
  const struct {
    const char* name;
    std::int64_t entries;
    bool more;
  } cases[] = {{"a page's entries", 100, false}, {"one more", 101, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases build on each other, so each adds only what is still lacking: the second, with 100
    // held, inserts one.
    const std::int64_t held =
        test::must(db::query_i64(*desk.conn, "SELECT COUNT(*) FROM activities WHERE lead_id = ?1", {aziza}));
    // The recursive part yields its first row before it tests any bound, so without "WHERE ?2 > 0"
    // an entry would be added even when none is lacking.
    test::must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
      INSERT INTO activities (lead_id, kind, title, created_at) SELECT ?1, 'note', 'Note', '2026-12-01T00:00:00Z' FROM n
      WHERE ?2 > 0)sql",
                               {aziza, c.entries - held}));
    const Json reply = call("leads.get", {{"id", aziza}}, ali);
    EXPECT_EQ(reply["activities_total"], c.entries);
    EXPECT_EQ(reply["more_activities"], c.more);
  }
}

// The id must be a JSON integer: digits sent as text are not converted, and a fraction is not
// rounded. Both give the same answer as a missing id.
TEST_F(LeadsList, GetRefusesBadIds) {
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"missing id", Json::object(), "invalid: `id` is required."},
      {"id as text", {{"id", std::to_string(aziza)}}, "invalid: `id` is required."},
      {"id as fraction", {{"id", 1.5}}, "invalid: `id` is required."},
      {"unknown id", {{"id", 999}}, "not_found: That record no longer exists."},
      {"an earlier page of an unknown id", {{"id", 999}, {"before", 5}}, "not_found: That record no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("leads.get", c.args, ali), c.expect);
  }
}

// One person's feed holds the entries that person made and those without a user on leads the
// person owns. Here that is ali's call on vali's lead and the automation entry on aziza, newest
// first.
TEST_F(LeadsList, RecentActivitiesOfOnePersonAndSomeKinds) {
  // Gives back the new entry's id; `user` may be null for an entry no person made.
  const auto log = [&](std::int64_t lead, Json user, const char* kind, const char* at) {
    return test::must(db::insert_row(*desk.conn, "activities",
                                     Json{{"lead_id", lead}, {"user_id", user}, {"kind", kind}, {"created_at", at}}));
  };
  const std::int64_t by_ali = log(bobur, ali_id, "call", "2026-12-05T00:00:00Z");
  const std::int64_t system_on_alis = log(aziza, nullptr, "automation", "2026-12-06T00:00:00Z");
  log(bobur, nullptr, "automation", "2026-12-07T00:00:00Z");  // nobody's, on vali's lead
  log(aziza, vali_id, "note", "2026-12-08T00:00:00Z");        // vali on ali's lead
  log(999, ali_id, "note", "2026-12-09T00:00:00Z");           // a lead that is gone
  const struct {
    const char* name;
    Json args;
    std::vector<std::int64_t> expect;
  } cases[] = {
      {"one person's feed", {{"user_id", ali_id}}, {system_on_alis, by_ali}},
      {"and some kinds", {{"user_id", ali_id}, {"kinds", {"call"}}}, {by_ali}},
      {"kinds of numbers add nothing", {{"user_id", ali_id}, {"kinds", {1, 2}}}, {system_on_alis, by_ali}},
      {"limit 0 gives one", {{"user_id", ali_id}, {"limit", 0}}, {system_on_alis}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(call("activities.recent", c.args, boss)), c.expect);
  }
  // Five entries were stored. The one on lead 999 is missing from the feed, for everyone as well
  // as for ali.
  EXPECT_EQ(call("activities.recent", Json::object(), boss).size(), 4u);
}

// The limit is brought into 1 to 500, and anything that is not an integer fitting 64 signed bits
// counts as 30.
TEST_F(LeadsList, RecentActivitiesLimits) {
  // 600 rows, more than the largest page, so that the limit of 500 shows. They share one time,
  // which leaves the order to the id.
  test::must(db::execute_sql(*desk.conn, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
    INSERT INTO activities (lead_id, kind, created_at) SELECT ?1, 'note', '2026-12-01T00:00:00Z' FROM n)sql",
                             {aziza}));
  const struct {
    const char* name;
    Json limit;
    std::size_t size;
  } cases[] = {{"missing", nullptr, 30}, {"9999", 9999, 500}, {"fraction", 12.5, 30},
               {"text", "20", 30},       {"-5", -5, 1},       {"beyond 64 bits", 18446744073709551615u, 30},
               {"within", 42, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = call("activities.recent", {{"limit", c.limit}}, boss);
    EXPECT_EQ(reply.size(), c.size);
  }
  // With equal times throughout, the higher id must come first.
  const Json reply = call("activities.recent", Json::object(), boss);
  EXPECT_GT(reply[0]["id"].get<std::int64_t>(), reply[1]["id"].get<std::int64_t>());
}

}  // namespace
