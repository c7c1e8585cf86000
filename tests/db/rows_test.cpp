/*
 * Pins down how database rows turn into JSON and how JSON objects turn back into rows. A test that
 * needs a database makes its own workspace, calls one db function on it, unwraps success with
 * test::must or takes the failure text with test::error_of, and compares. The reading half starts
 * from the rules for one column in row_to_json and then checks that whole queries follow them. The
 * writing half puts rows into leads and reads them back, often under aliases, because conversion
 * goes by column name and an alias shows what is really stored. The last part covers helpers for
 * numbers, members and the nesting limit of the JSON reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The columns a lead cannot be without, merged under the members a test cares about.
Json with_lead_basics(Json members) {
  // full_name is left out although the table refuses a null there, so a test that expects its
  // insert to succeed has to name it.
  Json row = {{"stage_id", 1},
              {"created_at", "2026-12-01T09:00:00Z"},
              {"updated_at", "2026-12-01T09:00:00Z"},
              {"stage_changed_at", "2026-12-01T09:00:00Z"}};
  // update overwrites keys that are already present, so a test's own stage_id or timestamp would
  // win over the defaults above.
  row.update(members);
  return row;
}

// One stored column and the member it must become. column and key differ where the name ends in
// _json, since the suffix is dropped from the key.
struct RowCase {
  const char* name;
  const char* column;
  db::SqlValue stored;
  const char* key;
  Json expect;
};

// The column's name and the stored type together choose the conversion. An integer under a flag
// name becomes a bool, so 2 in read gives true, while the real 1.0 in done stays a number. Under a
// _json name the text is parsed, and anything that does not parse as a whole, such as "[1,2]x", an
// empty text or a stored integer, gives null instead of an error. Infinity and blobs have no JSON
// form and give null too.
TEST(RowToJson, FollowsTheConvention) {
  // The invalid text is written as two literals because b is a hex digit: "\xffb" in one piece
  // would be read as a single, oversized escape. Its bad byte comes back as U+FFFD, the bytes EF
  // BF BD.
  const RowCase cases[] = {
      {"bool 1", "done", 1, "done", true},
      {"bool 2", "read", 2, "read", true},
      {"bool 0", "seen", 0, "seen", false},
      {"real is not mapped", "done", 1.0, "done", 1.0},
      {"null bool", "active", nullptr, "active", nullptr},
      {"json text", "tags_json", "[1,2]", "tags", Json{1, 2}},
      {"json with blanks", "tags_json", " [1,2]\n", "tags", Json{1, 2}},
      {"json with trailing junk", "tags_json", "[1,2]x", "tags", nullptr},
      {"empty json text", "tags_json", "", "tags", nullptr},
      {"lone brace", "tags_json", "{", "tags", nullptr},
      {"json integer", "tags_json", 5, "tags", nullptr},
      {"bare suffix", "_json", "1", "", 1},
      {"infinity", "amount", std::numeric_limits<double>::infinity(), "amount", nullptr},
      {"blob", "data", db::Blob{1, 2}, "data", nullptr},
      {"bad utf-8", "title",
       std::string("a\xff"
                   "b"),
       "title",
       "a\xEF\xBF\xBD"
       "b"},
      {"number-like text", "phone", "42", "phone", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const db::Member member = db::row_to_json(c.column, c.stored);
    EXPECT_EQ(member.key, c.key);
    EXPECT_EQ(member.value, c.expect);
    // Json equality compares numbers by value, so 1 equals 1.0 and the check above would accept
    // either. This one catches a real that came back as an integer, or the reverse.
    EXPECT_EQ(member.value.is_number_float(), c.expect.is_number_float());
  }
}

// The query selects z, a, id, id, but the object gives a, id, z, with the 2 of the second id. A
// join that selects two columns of the same name therefore keeps just the later value.
TEST(QueryJson, KeysInByteOrderAndLaterDuplicateWins) {
  auto conn = test::fresh_workspace_without_outbox();
  const Json row = test::must(db::query_one(*conn, "SELECT 1 AS z, 2 AS a, 1 AS id, 2 AS id"));
  // Compared as text because equality of two objects says nothing about the order in which their
  // keys are written.
  EXPECT_EQ(db::to_json_text(row), R"({"a":2,"id":2,"z":1})");
}

// Sends the rules of row_to_json through a real statement, so the types come from SQLite rather
// than from the test. The bytes 61 ff 62 cast to text are "a", an invalid byte and "b", and the
// literal 9e999 overflows to infinity, which ends as null.
TEST(QueryJson, ConvertsEachColumnAsRowToJsonDoes) {
  auto conn = test::fresh_workspace_without_outbox();
  const Json row = test::must(db::query_one(*conn, R"sql(
    SELECT 2 AS done, 1.0 AS read, '[1,2]' AS tags_json, 5 AS meta_json, '{' AS data_json,
           CAST(x'61ff62' AS TEXT) AS title, 9e999 AS amount, x'0102' AS data, NULL AS seen, '42' AS phone)sql"));
  EXPECT_EQ(row, Json::parse(R"({"done":true,"read":1.0,"tags":[1,2],"meta":null,"data":null,
    "title":"a\ufffdb","amount":null,"seen":null,"phone":"42"})"));
  // The comparison above would also hold for the integer 1, so the real type is checked apart.
  EXPECT_TRUE(row["read"].is_number_float());
}

// The reply text is the library's own compact form, whatever the values hold.
TEST(ToJsonText, WritesWhatTheLibraryWrites) {
  // Covers both ends of the integer range, negative zero, NaN, control characters and broken
  // UTF-8, places where a hand-written writer could easily differ from the library.
  const Json cases[] = {
      "plain",
      "",
      "quote \" and backslash \\",
      "controls \n\t\r\b\f\x01\x1f and \x7f",
      std::string("bad \xff utf-8 \xc3"),
      "Каримова 🙂",
      Json::object(),
      Json::array(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      std::numeric_limits<double>::quiet_NaN(),
      Json::parse(R"({"b":[1,true,null,{"\"k":"v"}],"a":{"x":-2.5,"y":[]},"":false})"),
  };
  for (const Json& value : cases) {
    // An indent of -1 means no line breaks or blanks, and false leaves non-ASCII characters
    // unescaped. The replace handler matters for the broken text: the library's default handler
    // throws on invalid UTF-8.
    const std::string expect = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    SCOPED_TRACE(expect);
    EXPECT_EQ(db::to_json_text(value), expect);
  }
}

// A list ends its page by this count: it may never be below what is written,
// and it is what is written wherever it can be known without writing.
TEST(JsonTextBytesAtMost, IsWhatIsWrittenOrMore) {
  struct Case {
    Json value;
    // True where the bound must equal the written size. It is false for invalid UTF-8, a fraction
    // and NaN, where the bound may be larger but not smaller.
    bool exact;
  };
  const Case cases[] = {
      {"plain", true},
      {"", true},
      {"quote \" and backslash \\", true},
      {"controls \n\t\r\b\f\x01\x1f and \x7f", true},
      {std::string(5000, '\x01'), true},
      {"Каримова 🙂 and \x02", true},
      {std::string("bad \xff utf-8 \xc3"), false},
      {std::string("\xe2\x82"), false},
      {Json::object(), true},
      {Json::array(), true},
      {std::numeric_limits<std::int64_t>::min(), true},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {-1.2345678901234567e-308, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {Json::parse(R"({"b":[1,true,null,{"\"k":"v\u0001"}],"a":{"x":-2,"y":[]},"":false})"), true},
  };
  for (const Case& c : cases) {
    const std::string written = db::to_json_text(c.value);
    SCOPED_TRACE(written);
    // An exact case is held to equality, so a bound that is merely generous fails here even though
    // it would never cut a page too late.
    if (c.exact)
      EXPECT_EQ(db::json_text_bytes_at_most(c.value), written.size());
    else
      EXPECT_GE(db::json_text_bytes_at_most(c.value), written.size());
  }
}

// Text counts when all of it is a whole number that fits: '+7' gives 7, while a leading blank, a
// decimal point, a lone sign or a value one past the maximum gives 0. Reals are rounded with
// halves away from zero, so 2.5 gives 3, and 1e300 stops at the maximum, yet infinity gives 0. The
// blob x'3432' holds the bytes of "42" but is no text, so it gives 0. NULL and an empty result
// give 0 as well, so a caller cannot tell those from a stored zero.
TEST(QueryI64, ConvertsTheFirstColumn) {
  auto conn = test::fresh_workspace_without_outbox();
  const struct {
    const char* sql;
    std::int64_t expect;
  } cases[] = {
      {"SELECT '42'", 42},
      {"SELECT '+7'", 7},
      {"SELECT ' 42'", 0},
      {"SELECT '4.2'", 0},
      {"SELECT '-'", 0},
      {"SELECT 2.5", 3},
      {"SELECT -2.5", -3},
      {"SELECT 1e300", std::numeric_limits<std::int64_t>::max()},
      {"SELECT NULL", 0},
      {"SELECT 1 WHERE 0", 0},
      {"SELECT '9223372036854775808'", 0},
      {"SELECT '-9223372036854775808'", std::numeric_limits<std::int64_t>::min()},
      {"SELECT 1e999", 0},
      {"SELECT x'3432'", 0},
      {"SELECT CAST(x'34ff' AS TEXT)", 0},
      {"SELECT 5, 6", 5},
      {"SELECT 8 UNION ALL SELECT 9", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(test::must(db::query_i64(*conn, c.sql)), c.expect);
  }
}

// A number is not turned into text, and x'78' stays a blob though its byte spells "x". A wrong
// type, NULL and no row all look the same to the caller: no value, but no error either.
TEST(QueryText, GivesOnlyTexts) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_FALSE(test::must(db::query_text(*conn, "SELECT 1")).has_value());
  EXPECT_FALSE(test::must(db::query_text(*conn, "SELECT NULL")).has_value());
  EXPECT_FALSE(test::must(db::query_text(*conn, "SELECT 1 WHERE 0")).has_value());
  EXPECT_FALSE(test::must(db::query_text(*conn, "SELECT x'78'")).has_value());
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT 'x'")), std::optional<std::string>("x"));
  // Invalid bytes are replaced here as they are in row_to_json, so the text can go into JSON
  // without a second check.
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT CAST(x'61ff62' AS TEXT)")),
            std::optional<std::string>("a\xEF\xBF\xBD"
                                       "b"));
}

// An empty result is a success without a value, unlike query_one, which makes it an error.
TEST(QueryOpt, GivesTheFirstRowOrNone) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_FALSE(test::must(db::query_opt(*conn, "SELECT 1 AS v WHERE 0")).has_value());
  // The first row's 'x' is not valid JSON, so w is null. The second row holds a readable '[]',
  // which would show if the wrong row were taken.
  const auto row = test::must(db::query_opt(*conn, "SELECT 1 AS v, 'x' AS w_json UNION ALL SELECT 2, '[]'"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (Json{{"v", 1}, {"w", nullptr}}));
}

// Extra rows are not an error, so a query that could match several needs its own ORDER BY or a
// unique condition to say which one comes back.
TEST(QueryOne, NoRowIsNotFoundAndTwoRowsGiveTheFirst) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_EQ(test::error_of(db::query_one(*conn, "SELECT 1 WHERE 0")), "not_found: That record no longer exists.");
  EXPECT_EQ(test::must(db::query_one(*conn, "SELECT 1 AS v UNION ALL SELECT 2"))["v"], 1);
}

// Failures arrive as text with a kind before the colon, and these all carry the general kind
// "error". A wrong number of values is refused in both directions.
TEST(Statements, ReportTheirFailuresInTheErrorForm) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_EQ(test::error_of(db::query_json(*conn, "SELECT ?1, ?2", {1})),
            "error: Wrong number of parameters passed to query. Got 1, needed 2");
  // Three values are passed but the message says 2, so with too many values that number is not the
  // total passed.
  EXPECT_EQ(test::error_of(db::query_json(*conn, "SELECT ?1", {1, 2, 3})),
            "error: Wrong number of parameters passed to query. Got 2, needed 1");
  // execute_sql is for statements without result rows; a SELECT is refused rather than run with
  // its rows dropped.
  EXPECT_EQ(test::error_of(db::execute_sql(*conn, "SELECT 1")),
            "error: Execute returned results - did you mean to call query?");
  EXPECT_EQ(test::error_of(db::query_json(*conn, "SELECT * FROM nowhere")), "error: no such table: nowhere");
}

TEST(Placeholders, JoinsQuestionMarks) {
  EXPECT_EQ(db::placeholders(3), "?,?,?");
  EXPECT_EQ(db::placeholders(1), "?");
  EXPECT_EQ(db::placeholders(0), "");
}

// The empty list gives "1 = 1", so the result can follow WHERE without a special case. Conditions
// are joined without parentheses, so one that contains OR must bring its own: "a OR b" joined with
// "c" would be read as a OR (b AND c).
TEST(AllOf, JoinsConditionsWithAndAndNoneIsAlwaysTrue) {
  EXPECT_EQ(db::all_of({"a = 1", "b IS NULL", "c > ?1"}), "a = 1 AND b IS NULL AND c > ?1");
  EXPECT_EQ(db::all_of({"a = 1"}), "a = 1");
  EXPECT_EQ(db::all_of({}), "1 = 1");
}

// The last name looks like leads but has a Cyrillic letter in it, so the check has to go by bytes
// and not by looks.
TEST(TableColumns, RefusesNamesOutsideTheSafeAlphabet) {
  auto conn = test::fresh_workspace_without_outbox();
  for (const char* name : {"", "leads x", "leads;", "lеads"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::error_of(db::table_columns(*conn, name)), "invalid: Unknown table.");
  }
  // A well-formed name that no table has is not an error here; it gives an empty set of columns.
  EXPECT_TRUE(test::must(db::table_columns(*conn, "no_such_table")).empty());
}

// The member tags is written to the column tags_json as JSON text, while a member that spells the
// column's own name, tags_json, is passed over like an unknown one. Neither stops the insert. The
// bool is stored as 1.
TEST(InsertRow, WritesOnlyTheTablesColumns) {
  auto conn = test::fresh_workspace_without_outbox();
  const Json members = {{"full_name", "Aziza"},
                        {"tags", {"vip"}},
                        {"tags_json", "ignored"},
                        {"app_installed", true},
                        {"no_such_column", 5}};
  const std::int64_t id = test::must(db::insert_row(*conn, "leads", with_lead_basics(members)));
  // Read under its own name, tags_json would come back parsed and keyed as tags. The alias raw has
  // no suffix, so it gives the stored text itself.
  const Json row = test::must(
      db::query_one(*conn, "SELECT full_name, tags_json AS raw, app_installed AS flag FROM leads WHERE id = ?1", {id}));
  EXPECT_EQ(row["full_name"], "Aziza");
  EXPECT_EQ(row["raw"], R"(["vip"])");
  EXPECT_EQ(row["flag"], 1);
}

// The first row takes 7 as given. The text "7" and the real 7.0 are ignored rather than converted,
// so SQLite picks the next free ids, 8 and 9; had either been converted, it would have clashed
// with the first row.
TEST(InsertRow, TakesOnlyAWholeNumberId) {
  auto conn = test::fresh_workspace_without_outbox();
  EXPECT_EQ(test::must(db::insert_row(*conn, "leads", with_lead_basics({{"id", 7}, {"full_name", "A"}}))), 7);
  EXPECT_EQ(test::must(db::insert_row(*conn, "leads", with_lead_basics({{"id", "7"}, {"full_name", "B"}}))), 8);
  EXPECT_EQ(test::must(db::insert_row(*conn, "leads", with_lead_basics({{"id", 7.0}, {"full_name", "C"}}))), 9);
}

TEST(InsertRow, RefusesWhatIsNotAnObject) {
  auto conn = test::fresh_workspace_without_outbox();
  for (const Json& value : {Json::array(), Json("x"), Json(nullptr)}) {
    // The table name is invalid too, yet the complaint is about the value: the object check comes
    // before the look at the table.
    EXPECT_EQ(test::error_of(db::insert_row(*conn, "bad table", value)), "invalid: An object was expected.");
  }
  // An object without a single known column is an error as well. rfind with position 0 tests just
  // the start of the text, so the wording after the prefix is left open.
  EXPECT_EQ(test::error_of(db::insert_row(*conn, "leads", {{"nothing", 1}})).rfind("error: ", 0), 0u);
}

// The ids 3, 2 and 1 inside the objects are ignored, unlike in insert_row, and the rows are
// numbered in list order. The returned 41 lets a caller work out the others, 42 and 43.
TEST(InsertRows, WritesEveryRowInOrderAndGivesTheFirstId) {
  auto conn = test::fresh_workspace_without_outbox();
  // A row with id 40 makes the new ids start at 41, so they cannot be mistaken for the ones the
  // objects carry.
  test::must(db::insert_row(*conn, "leads", with_lead_basics({{"id", 40}, {"full_name", "Before"}})));
  const std::vector<Json> objects = {with_lead_basics({{"full_name", "A"}, {"tags", {"x"}}, {"id", 3}}),
                                     with_lead_basics({{"full_name", "B"}, {"tags", Json::array()}, {"id", 2}}),
                                     with_lead_basics({{"full_name", "C"}, {"tags", {"y", "z"}}, {"id", 1}})};
  EXPECT_EQ(test::must(db::insert_rows(*conn, "leads", objects)), 41);
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT id, full_name, tags_json AS raw FROM leads WHERE id > 40")),
            Json::parse(R"([{"id":41,"full_name":"A","raw":"[\"x\"]"},{"id":42,"full_name":"B","raw":"[]"},
                            {"id":43,"full_name":"C","raw":"[\"y\",\"z\"]"}])"));
}

// A batch must name one set of columns. Equal counts are not enough, as the second list shows, and
// an empty list is refused rather than treated as nothing to do.
TEST(InsertRows, RefusesRowsThatNameDifferentColumnsAndWritesNothing) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::vector<Json> objects = {with_lead_basics({{"full_name", "A"}}),
                                     with_lead_basics({{"full_name", "B"}, {"email", "b@x.uz"}})};
  EXPECT_EQ(test::error_of(db::insert_rows(*conn, "leads", objects)), "invalid: The rows name different columns.");
  // As many columns as the first row, but others; and a later row that is no object.
  const std::vector<Json> swapped = {with_lead_basics({{"full_name", "A"}, {"email", "a@x.uz"}}),
                                     with_lead_basics({{"full_name", "B"}, {"school", "No. 5"}})};
  EXPECT_EQ(test::error_of(db::insert_rows(*conn, "leads", swapped)), "invalid: The rows name different columns.");
  const std::vector<Json> broken = {with_lead_basics({{"full_name", "A"}}), Json::array()};
  EXPECT_EQ(test::error_of(db::insert_rows(*conn, "leads", broken)), "invalid: An object was expected.");
  EXPECT_EQ(test::error_of(db::insert_rows(*conn, "leads", {})), "invalid: No rows to insert.");
  // In each mixed list the first row would be valid alone, so a count of 0 shows that the refusal
  // leaves no partial write behind.
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM leads")), 0);
}

// The member id is passed over, so an update cannot move a row to another id. A null is treated by
// column: for tags it is stored as the JSON text null, for full_name it is a real SQL NULL and
// breaks the constraint.
TEST(UpdateRow, ChangesOnlyNamedColumnsNeverTheId) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::int64_t lead_id = test::must(db::insert_row(*conn, "leads", with_lead_basics({{"full_name", "A"}})));
  // With no known member there is nothing to set, and this must still succeed.
  test::must(db::update_row(*conn, "leads", lead_id, {{"unknown", 1}}));
  test::must(db::update_row(*conn, "leads", lead_id, {{"id", 9}, {"full_name", "B"}, {"tags", nullptr}}));
  const Json row = test::must(db::query_one(*conn, "SELECT id, full_name, tags_json AS raw FROM leads"));
  EXPECT_EQ(row["id"], lead_id);
  EXPECT_EQ(row["full_name"], "B");
  EXPECT_EQ(row["raw"], "null");
  const std::string failure = test::error_of(db::update_row(*conn, "leads", lead_id, {{"full_name", nullptr}}));
  EXPECT_EQ(failure, "error: NOT NULL constraint failed: leads.full_name");
  // Updating or deleting an id that does not exist succeeds silently. A caller who needs to know
  // must look the row up, for instance with query_one.
  test::must(db::update_row(*conn, "leads", 999, {{"full_name", "C"}}));
  test::must(db::delete_row(*conn, "leads", 999));
}

// A _json column takes the value's JSON text, so the text vip is stored with its quotes. A plain
// column takes numbers as they are, a bool as 0 or 1, and an object as its JSON text.
// 18446744073709551615 is above the signed 64-bit maximum, so it is held as a double.
TEST(ColumnsFromJson, MapsValuesByColumnKind) {
  auto conn = test::fresh_workspace_without_outbox();
  const Json object = {{"full_name", 12},         {"score", 1.5},
                       {"tags", "vip"},           {"note", Json{{"a", 1}}},
                       {"do_not_contact", false}, {"student_age", 18446744073709551615ull}};
  const db::Columns columns = test::must(db::columns_from_json(*conn, "leads", object, db::IdPolicy::skip));
  std::map<std::string, db::SqlValue::Storage> by_name;
  // names and values run in parallel, the value at i belonging to the name at i. The map frees the
  // checks below from the order of the columns.
  for (std::size_t i = 0; i < columns.names.size(); ++i) by_name[columns.names[i]] = columns.values[i].storage();
  EXPECT_EQ(std::get<std::int64_t>(by_name.at("full_name")), 12);
  EXPECT_EQ(std::get<double>(by_name.at("score")), 1.5);
  EXPECT_EQ(std::get<std::string>(by_name.at("tags_json")), "\"vip\"");
  EXPECT_EQ(std::get<std::string>(by_name.at("note")), R"({"a":1})");
  EXPECT_EQ(std::get<std::int64_t>(by_name.at("do_not_contact")), 0);
  EXPECT_TRUE(std::holds_alternative<double>(by_name.at("student_age")));
}

// NaN and numbers beyond the 64-bit range need their own answers because converting them directly
// to an integer is undefined in C++. The halves match what query_i64 gives for 2.5 and -2.5.
TEST(RoundWhole, HalvesAwayFromZeroAndSaturates) {
  const struct {
    double value;
    std::int64_t whole;
  } cases[] = {{2.5, 3},
               {-2.5, -3},
               {2.49, 2},
               {0.0, 0},
               {std::nan(""), 0},
               {1e300, std::numeric_limits<std::int64_t>::max()},
               {-1e300, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(db::round_whole(c.value), c.whole);
  }
}

// A missing key, a stored null and a value that is not an object give the same null, so the caller
// needs no type check first but cannot tell the three apart.
TEST(MemberOrNull, GivesTheMemberOrNull) {
  const db::Json object = {{"name", "Ali"}, {"gone", nullptr}};
  EXPECT_EQ(db::member_or_null(object, "name"), "Ali");
  EXPECT_TRUE(db::member_or_null(object, "gone").is_null());
  EXPECT_TRUE(db::member_or_null(object, "missing").is_null());
  EXPECT_TRUE(db::member_or_null(db::Json::array({1}), "name").is_null());
  EXPECT_TRUE(db::member_or_null(db::Json("text"), "name").is_null());
}

// Numbers are not turned into text: age 7 gives "". An empty result may thus mean an empty text, a
// wrong type or no member.
TEST(TextMember, GivesAStringMembersTextOrNothing) {
  const db::Json object = {{"name", "Ali"}, {"empty", ""}, {"age", 7}, {"gone", nullptr}};
  const struct {
    const char* name;
    db::Json object;
    const char* key;
    const char* text;
  } cases[] = {{"a text", object, "name", "Ali"},
               {"an empty text", object, "empty", ""},
               {"a number", object, "age", ""},
               {"null", object, "gone", ""},
               {"missing", object, "missing", ""},
               {"not an object", db::Json::array({"Ali"}), "name", ""},
               {"a bare text", db::Json("Ali"), "name", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::text_member(c.object, c.key), c.text);
  }
}

}  // namespace

namespace {

// Repeats open and close depth times around a single inner, so nested(2, "[", "1", "]") gives
// [[1]]. An open that holds two brackets adds two levels each time.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  // The cases are built from the constant, so they keep testing both sides of the limit when it
  // changes.
  const int limit = db::kMaxJsonDepth;
  // The limit itself is allowed and one more is refused, with arrays and objects counted together:
  // the mixed case repeats two levels limit / 2 + 1 times, which for a limit of 10 makes 12. Depth
  // is what is open at one moment, so two siblings that each reach the limit still parse. Brackets
  // inside a text do not count, which requires following escapes to know where the text ends.
  const struct {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"arrays at the limit", nested(limit, "[", "1", "]"), true},
      {"arrays past the limit", nested(limit + 1, "[", "1", "]"), false},
      {"objects at the limit", nested(limit, R"({"a":)", "1", "}"), true},
      {"objects past the limit", nested(limit + 1, R"({"a":)", "1", "}"), false},
      {"mixed past the limit", nested(limit / 2 + 1, R"([{"a":)", "1", "}]"), false},
      {"an attack's depth", nested(70000, R"({"a":)", "1", "}"), false},
      {"unclosed and deep", std::string(300000, '['), false},
      {"brackets inside a text do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote keeps the text open", R"(["\"[[[[", 1])", true},
      {"an escaped backslash closes the text", nested(limit, "[", R"("\\")", "]"), true},
      {"siblings do not add up", "[" + nested(limit - 1, "[", "1", "]") + "," + nested(limit - 1, "[", "1", "]") + "]",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::parse_json(c.text).has_value(), c.parses);
  }
}

TEST(RowToJson, AStoredValueTooDeepToReadIsNull) {
  // The brackets balance, so apart from its depth this is valid JSON and the null can come from
  // the limit alone.
  const std::string deep = nested(db::kMaxJsonDepth + 1, "[", "", "]");
  EXPECT_TRUE(db::row_to_json("tags_json", db::SqlValue(deep)).value.is_null());
}
