// The import scores each new lead from its row before the insert and checks
// its number against the stored leads through the phone key's index: the
// stored scores must be those a rescore gives, and the duplicate check must
// find numbers however they were stored.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "core/hooks.hpp"
#include "core/leads.hpp"
#include "core/leads_desk.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;
using test::must;

// Collects the text of each SELECT the connection runs (with its values),
// the caller's session lookup aside.
int record_read(unsigned, void* reads, void* stmt, void*) {
  char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  const bool session = text && std::string_view(text).find("FROM sessions") != std::string_view::npos;
  if (text && std::string_view(text).starts_with("SELECT") && !session)
    static_cast<std::vector<std::string>*>(reads)->push_back(text);
  sqlite3_free(text);
  return 0;
}

struct LeadsImport : test::LeadsDesk {
  std::int64_t referral = must(db::insert_row(*desk.conn, "sources", Json{{"key", "friends"}, {"name", "Referral"}}));
  std::int64_t walk_in = must(db::insert_row(*desk.conn, "sources", Json{{"key", "street"}, {"name", "Walk-in"}}));

  Json scores() { return rows("SELECT full_name, score, temperature FROM leads ORDER BY id"); }
};

TEST_F(LeadsImport, EachLeadIsStoredWithTheScoreARescoreGivesIt) {
  const Json rows_in = {
      {{"full_name", "Plain new"}},
      {{"full_name", "Contacted"}, {"stage_key", "contacted"}},
      {{"full_name", "Qualified by referral"}, {"stage_key", "qualified"}, {"source_id", referral}},
      {{"full_name", "Walked in"}, {"source_id", walk_in}, {"app_installed", true}},
      {{"full_name", "Instagram, costly course"}, {"source_id", instagram}, {"course_id", ielts}},
      {{"full_name", "Enrolled"}, {"stage_key", "enrolled"}},
      {{"full_name", "Lost"}, {"stage_key", "lost"}, {"source_id", referral}},
      {{"full_name", "Quiet a week"}, {"created_at", "2026-12-03T09:00:00Z"}},
      {{"full_name", "Quiet a month"}, {"created_at", "2026-11-01T00:00:00Z"}, {"tags", {"price-sensitive"}}},
      {{"full_name", "Known family"}, {"tags", {"VIP"}}, {"value", 800000}},
      {{"full_name", "Hot prospect"},
       {"stage_key", "qualified"},
       {"source_id", referral},
       {"app_installed", true},
       {"value", 1200000},
       {"tags", {"sibling"}}},
  };
  ASSERT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":11,"skipped":0})"));
  const Json imported = scores();
  EXPECT_EQ(imported, Json::parse(R"([
    {"full_name":"Plain new","score":45,"temperature":"warm"},
    {"full_name":"Contacted","score":50,"temperature":"warm"},
    {"full_name":"Qualified by referral","score":63,"temperature":"warm"},
    {"full_name":"Walked in","score":57,"temperature":"warm"},
    {"full_name":"Instagram, costly course","score":49,"temperature":"warm"},
    {"full_name":"Enrolled","score":100,"temperature":"hot"},
    {"full_name":"Lost","score":8,"temperature":"cold"},
    {"full_name":"Quiet a week","score":33,"temperature":"cold"},
    {"full_name":"Quiet a month","score":19,"temperature":"cold"},
    {"full_name":"Known family","score":54,"temperature":"warm"},
    {"full_name":"Hot prospect","score":78,"temperature":"warm"}])"));
  for (const Json& lead : rows("SELECT id FROM leads"))
    must(core::score_lead(*desk.conn, lead["id"].get<std::int64_t>()));
  EXPECT_EQ(scores(), imported);
}

TEST_F(LeadsImport, StoredNumbersAreKnownHoweverTheyWereWritten) {
  put_lead({{"phone", "+998 (90) 123-45-67"}});
  put_lead({{"phone", "93 765 43 21"}});
  put_lead({{"phone", "7654321"}});
  const Json rows_in = Json::parse(R"([
    {"full_name": "Same as the first", "phone": "901234567"},
    {"full_name": "Same as the second", "phone": "+998937654321"},
    {"full_name": "Same as the third", "phone": "765-43-21"},
    {"full_name": "Longer number ending alike", "phone": "8 800 765 43 21"},
    {"full_name": "New", "phone": "90 000 00 01"},
    {"full_name": "New again", "phone": "+998 90 000-00-01"}
  ])");
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":2,"skipped":4})"));
  EXPECT_EQ(rows("SELECT full_name, phone FROM leads WHERE id > 3 ORDER BY id"),
            Json::parse(R"([{"full_name":"Longer number ending alike","phone":"8 800 765 43 21"},
                            {"full_name":"New","phone":"+998900000001"}])"));
}

// A sheet several times longer than the rows read ahead of a slice: numbers
// repeated from the row just before and from far back (another window of
// rows), and rows naming nobody, are settled as in a short sheet. The leads
// stored are the sheet's named rows whose number no earlier stored row has,
// in the sheet's order, none lost or repeated where one window of rows ends.
TEST_F(LeadsImport, ALongSheetStoresEachNewNumberOnceInOrder) {
  constexpr int kRows = 2600;
  Json sheet = Json::array();
  std::vector<std::string> numbers;
  Json expected = Json::array();
  std::set<std::string> stored;
  for (int i = 0; i < kRows; ++i) {
    std::string number = std::to_string(900000000 + i);
    if (i % 37 == 0 && i > 0) number = numbers[static_cast<std::size_t>(i - 1)];
    if (i % 101 == 0 && i >= 1100) number = numbers[static_cast<std::size_t>(i - 1100)];
    numbers.push_back(number);
    Json row = {{"phone", number}};
    if (i % 53 != 7) row["full_name"] = "Family " + std::to_string(i);
    sheet.push_back(row);
    if (row.contains("full_name") && stored.insert(number).second)
      expected.push_back({{"full_name", row["full_name"]}, {"phone", "+998" + number}});
  }
  const std::int64_t created = static_cast<std::int64_t>(expected.size());
  EXPECT_EQ(call("leads.import", {{"rows", sheet}}, ali), (Json{{"created", created}, {"skipped", kRows - created}}));
  EXPECT_EQ(created, 2468);
  EXPECT_EQ(rows("SELECT full_name, phone FROM leads ORDER BY id"), expected);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities WHERE kind = 'created'"), (Json::array({{{"n", created}}})));
}

// A disk that fills up during an import keeps the leads of the slices written
// before it; the person is told that the disk is full and how many leads
// came in, so that the sheet is not imported again whole.
TEST_F(LeadsImport, ADiskThatFillsUpSaysSoAndHowManyLeadsWereKept) {
  const auto sheet = [](int from, int count) {
    Json rows = Json::array();
    for (int i = from; i < from + count; ++i)
      rows.push_back({{"full_name", "Family " + std::to_string(i)}, {"phone", std::to_string(900000000 + i)}});
    return rows;
  };
  const std::int64_t empty_pages = count("PRAGMA page_count");
  call("leads.import", {{"rows", sheet(0, 1'000)}}, ali);
  const std::int64_t pages_a_thousand = count("PRAGMA page_count") - empty_pages;
  // Room for about three thousand more leads; the sheet holds eight thousand,
  // far more than one slice of the import writes.
  must(db::query_i64(*desk.conn,
                     "PRAGMA max_page_count = " + std::to_string(count("PRAGMA page_count") + 3 * pages_a_thousand)));
  const std::string refusal = error("leads.import", {{"rows", sheet(1'000, 8'000)}}, ali);
  const std::int64_t kept = count("SELECT COUNT(*) FROM leads") - 1'000;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 8'000);
  EXPECT_EQ(refusal, "error: The disk is full. Free some space on it and try again. " + std::to_string(kept) +
                         " leads were imported before the import stopped.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'created'"), 1'000 + kept);
}

// A preview settles the rows as the import does and writes nothing: it names
// the rows skipped for a number stored before or earlier in the sheet (not a
// row naming nobody, nor one repeating such a row or too short to compare),
// and the import that follows gives the same counts.
TEST_F(LeadsImport, APreviewNamesTheDuplicatesAndStoresNothing) {
  put_lead({{"phone", "+998901234567"}});
  const Json rows_in = Json::parse(R"([
    {"full_name": "New", "phone": "90 000 00 01"},
    {"full_name": "Same as the stored one", "phone": "+998 (90) 123-45-67"},
    {"phone": "90 000 00 02"},
    {"full_name": "Same as the first row", "phone": "+998 90 000-00-01"},
    {"full_name": "Too short to compare", "phone": "12345"},
    {"full_name": "Same as the row naming nobody", "phone": "900000002"}
  ])");
  const Json before = rows("SELECT * FROM leads");
  const Json events = rows("SELECT COUNT(*) AS n FROM events");
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}, {"preview", true}}, ali),
            Json::parse(R"({"created":3,"skipped":3,"duplicates":[1,3]})"));
  EXPECT_EQ(rows("SELECT * FROM leads"), before);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM events"), events);
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":3,"skipped":3})"));
}

// One cell past its field's bound is its row's fault alone: the row is
// skipped with its position and the reason, in the preview and in the
// import, and the sheet's other rows are imported.
TEST_F(LeadsImport, ARowWithACellPastItsBoundIsSkippedWithItsReason) {
  const struct {
    const char* name;
    Json row;
    const char* reason;
  } cases[] = {
      {"a 41-character phone",
       {{"full_name", "Long phone"}, {"phone", std::string(41, '9')}},
       "`phone` is longer than 40 characters."},
      {"a 301-character name", {{"full_name", std::string(301, 'a')}}, "`full_name` is longer than 300 characters."},
      {"a 301-character tag",
       {{"full_name", "Long tag"}, {"tags", {std::string(301, 't')}}},
       "`tags` is longer than 300 characters."},
      {"51 tags",
       {{"full_name", "Many tags"}, {"tags", Json::array_t(51, "vip")}},
       "`tags` holds more than 50 values."},
  };
  int family = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json good = {{"full_name", "Family " + std::to_string(++family)}};
    const Json sheet = {{{"phone", "90 000 00 01"}}, c.row, good};
    Json expected = {{"created", 1},
                     {"skipped", 2},
                     {"refused", Json::array({{{"row", 1}, {"reason", c.reason}}})},
                     {"duplicates", Json::array()}};
    EXPECT_EQ(call("leads.import", {{"rows", sheet}, {"preview", true}}, ali), expected);
    expected.erase("duplicates");
    EXPECT_EQ(call("leads.import", {{"rows", sheet}}, ali), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE full_name = '" + good["full_name"].get<std::string>() + "'"), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE length(full_name) > 300 OR length(phone) > 40"), 0);
}

// Every read of an import is a seek (the stored numbers of a batch's rows are
// looked up in one statement that walks the batch's keys and seeks each): a
// sheet of 10,000 rows runs each one per row, batch or slice under the
// database lock.
TEST_F(LeadsImport, EveryReadSeeksAnIndex) {
  put_lead({{"phone", "+998901234567"}});
  std::vector<std::string> reads;
  sqlite3_trace_v2(desk.conn->handle(), SQLITE_TRACE_STMT, &record_read, &reads);
  const Json rows_in = {
      {{"full_name", "A"}, {"phone", "90 123 45 67"}},
      {{"full_name", "B"}, {"phone", "90 765 43 21"}, {"source_id", instagram}, {"course_id", ielts}}};
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":1,"skipped":1})"));
  sqlite3_trace_v2(desk.conn->handle(), 0, nullptr, nullptr);
  std::set<std::string> plans;
  for (const std::string& sql : reads) {
    std::string plan;
    for (const Json& step : rows("EXPLAIN QUERY PLAN " + sql))
      plan += (plan.empty() ? "" : " | ") + db::json_text(step["detail"]);
    plans.insert(plan);
  }
  EXPECT_EQ(plans, (std::set<std::string>{
                       "SEARCH l USING INDEX leads_phone_key (<expr>=?) | LIST SUBQUERY 1 | "
                       "SCAN json_each VIRTUAL TABLE INDEX 1:",
                       "SEARCH courses USING INTEGER PRIMARY KEY (rowid=?)",
                       // the newest lead, where the slice's held leads begin and end
                       "SEARCH leads USING COVERING INDEX leads_id_owner",
                       "SEARCH sources USING INTEGER PRIMARY KEY (rowid=?)",
                       "SEARCH stages USING COVERING INDEX sqlite_autoindex_stages_1 (key=?)",
                       "SEARCH stages USING INTEGER PRIMARY KEY (rowid=?)",
                   }));
}

}  // namespace

namespace {

// The lead desk once more, for a test that fills two of them.
struct SameDesk : test::LeadsDesk {
  void TestBody() override {}
};

// Every table's rows but the events and the search index's own storage, whose
// segments depend on how the rows went in; the search index's content, and
// the leads it finds for a few texts, are compared through searches instead.
db::Json stored_state(SameDesk& desk) {
  constexpr std::string_view kTables = R"sql(
    SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('events', 'sqlite_sequence')
      AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'lead_search_%' AND name != 'lead_search' ORDER BY name)sql";
  db::Json state = db::Json::object();
  for (const db::Json& table : desk.rows(std::string(kTables))) {
    const std::string name = db::json_text(table["name"]);
    db::Json rows = desk.rows("SELECT * FROM \"" + name + "\"");
    std::sort(rows.begin(), rows.end());
    state[name] = rows;
  }
  state["lead_search"] = desk.rows("SELECT rowid, * FROM lead_search ORDER BY rowid");
  for (const char* text : {"Family 1", "amily 4", "9011", "district 3", "student", "@mail"})
    state[std::string("found ") + text] = desk.rows(
        "SELECT rowid FROM lead_search WHERE lead_search MATCH ?1 ORDER BY rowid", {"\"" + std::string(text) + "\""});
  return state;
}

// A sheet of three batches and more: rows naming nobody, numbers stored
// before in other forms, numbers repeated later in the sheet (across batches
// too, and after a row that names nobody), numbers too short to compare, and
// owners, stages, sources, courses and texts the counters and the search read.
db::Json mixed_sheet(const SameDesk& desk) {
  db::Json sheet = db::Json::array();
  for (int i = 0; i < 170; ++i) {
    db::Json row = {{"full_name", "Family " + std::to_string(i)}};
    if (i % 10 == 3) row.erase("full_name");
    if (i % 4 != 1) row["phone"] = "+99890" + std::to_string(1100000 + i);
    if (i % 9 == 2) row["phone"] = std::to_string(2000 + i);
    if (i % 7 == 5)
      row["phone"] = i % 2 ? "90 900 00 0" + std::to_string(i % 3) : "+998 (90) 900-00-0" + std::to_string(i % 3);
    if (i > 60 && i % 13 == 0) row["phone"] = "+99890" + std::to_string(1100000 + i - 60);
    if (i == 140) row["phone"] = "+99890" + std::to_string(1100000 + 3);
    if (i % 3 == 0) row["owner_id"] = i % 2 ? desk.ali_id : desk.vali_id;
    if (i % 5 == 0) row["stage_key"] = i % 3 ? "contacted" : "enrolled";
    if (i % 2 == 0) row["source_id"] = i % 4 ? desk.instagram : desk.telegram;
    if (i % 6 == 0) row["course_id"] = desk.ielts;
    if (i % 8 == 0) row["tags"] = {"VIP", "sibling"};
    if (i % 5 == 1) row["district"] = "District " + std::to_string(i % 4);
    if (i % 6 == 1) row["student_name"] = "Student " + std::to_string(i);
    if (i % 7 == 0) row["email"] = "family" + std::to_string(i) + "@mail.uz";
    sheet.push_back(row);
  }
  return sheet;
}

db::Json sum_of_replies(const db::Json& a, const db::Json& b) {
  return {{"created", a["created"].get<std::int64_t>() + b["created"].get<std::int64_t>()},
          {"skipped", a["skipped"].get<std::int64_t>() + b["skipped"].get<std::int64_t>()}};
}

// A sheet imported at once stores what the same rows store imported one
// sheet a row, where each row is looked up, inserted and indexed for the
// search on its own: the batches, the look-up of a batch's numbers and the
// slice's one write into the search index change nothing that is stored.
TEST(LeadsImportSheet, StoresWhatTheRowsStoreOneByOne) {
  SameDesk at_once;
  SameDesk row_by_row;
  for (SameDesk* desk : {&at_once, &row_by_row}) {
    desk->put_lead({{"full_name", "Stored"}, {"phone", "+998909000000"}, {"owner_id", desk->ali_id}});
    desk->put_lead({{"full_name", "Stored too"}, {"phone", "90 900-00-01"}});
    desk->put_lead({{"full_name", "Stored short"}, {"phone", "900 00 02"}});
  }
  const db::Json sheet = mixed_sheet(at_once);
  const db::Json reply = at_once.call("leads.import", {{"rows", sheet}}, at_once.ali);
  db::Json replies = {{"created", 0}, {"skipped", 0}};
  for (const db::Json& row : sheet)
    replies = sum_of_replies(replies, row_by_row.call("leads.import", {{"rows", {row}}}, row_by_row.ali));
  EXPECT_EQ(reply, replies);
  EXPECT_EQ(reply, db::Json::parse(R"({"created":129,"skipped":41})"));
  const db::Json stored = stored_state(at_once);
  const db::Json expected = stored_state(row_by_row);
  for (const auto& [table, rows] : expected.items()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(stored[table], rows);
  }
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_EQ(stored["lead_search"].size(), 132u);
  EXPECT_FALSE(stored["found 9011"].empty());
}

// Over batches and the rows read ahead, a preview counts what the import then
// stores, and stores nothing itself.
TEST(LeadsImportSheet, APreviewOfALongSheetCountsWhatTheImportStores) {
  SameDesk desk;
  desk.put_lead({{"full_name", "Stored"}, {"phone", "+998909000000"}, {"owner_id", desk.ali_id}});
  desk.put_lead({{"full_name", "Stored too"}, {"phone", "90 900-00-01"}});
  const db::Json sheet = mixed_sheet(desk);
  const db::Json before = stored_state(desk);
  const db::Json preview = desk.call("leads.import", {{"rows", sheet}, {"preview", true}}, desk.ali);
  EXPECT_EQ(stored_state(desk), before);
  const db::Json reply = desk.call("leads.import", {{"rows", sheet}}, desk.ali);
  EXPECT_EQ(preview["created"], reply["created"]);
  EXPECT_EQ(preview["skipped"], reply["skipped"]);
  // Of the rows skipped, those naming somebody are the duplicates.
  std::int64_t unnamed = 0;
  for (const db::Json& row : sheet) unnamed += row.contains("full_name") ? 0 : 1;
  EXPECT_EQ(static_cast<std::int64_t>(preview["duplicates"].size()), reply["skipped"].get<std::int64_t>() - unnamed);
  EXPECT_EQ(preview["duplicates"].front(), 12);
}

}  // namespace
