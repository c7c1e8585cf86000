#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/written_rows.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The reference: the JSON library's own compact text of the value form.
std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects within objects, each with its keys out of order.
std::string nested_objects(int depth) {
  std::string text = "0";
  for (int i = 0; i < depth; ++i) text = R"({"b":)" + text + R"(,"a":"a long enough text"})";
  return text;
}

struct ColumnCase {
  std::string name;
  std::string column;
  std::string expression;
};

// Every kind of stored value a column can hold, under every rule of the row
// convention: the text form must be byte for byte what the value form prints.
TEST(AppendQueryJson, WritesTheBytesTheValueFormPrints) {
  auto conn = test::fresh_workspace_without_outbox();
  const ColumnCase cases[] = {
      {"plain text", "title", "'Aziza'"},
      {"quotes and backslashes", "title", R"('say "hi" \ and \\')"},
      {"control characters", "body",
       "'a' || char(10) || 'b' || char(9) || char(13) || char(8) || char(12) || char(1) || char(31) || char(127)"},
      {"escapes at both ends", "body", "char(10) || 'Каримова' || '\"'"},
      {"Cyrillic and emoji", "body", "'Каримова 🙂 ✓ «ok»'"},
      {"broken UTF-8", "title", "CAST(x'61ff62c3' AS TEXT)"},
      {"an encoded surrogate", "title", "CAST(x'eda080' AS TEXT)"},
      {"broken UTF-8 beside a line break", "title", "CAST(x'0aff' AS TEXT)"},
      {"empty text", "title", "''"},
      {"null", "title", "NULL"},
      {"number-like text", "phone", "'42'"},
      {"smallest integer", "value", "-9223372036854775808"},
      {"largest integer", "value", "9223372036854775807"},
      {"zero", "value", "0"},
      {"real", "amount", "0.1"},
      {"whole real", "amount", "2.0"},
      {"negative zero", "amount", "-0.0"},
      {"large real", "amount", "1e300"},
      {"infinity", "amount", "9e999"},
      {"blob", "data", "x'0102'"},
      {"boolean true", "done", "2"},
      {"boolean false", "seen", "0"},
      {"boolean null", "read", "NULL"},
      {"boolean column holding text", "active", "'yes'"},
      {"boolean column holding a real", "notify", "1.5"},
      // A member's start is copied as a block of 32 bytes where it fits one:
      // `{"` + key + `":"` fills it at 27 bytes of key and is past it at 28.
      {"a text whose start fills the block", "a_key_of_twenty_seven_bytes", "'x'"},
      {"a text whose start is past the block", "a_key_of_twenty_eight_bytes_", "'x'"},
      {"an integer whose start fills the block", "a_key_of_twenty_seven_bytes", "12"},
      {"an integer whose start is past the block", "a_key_of_twenty_eight_bytes_", "-12"},
      {"a null with a long key", "a_key_that_runs_well_past_the_block_of_any_start", "NULL"},
      {"a real with a long key", "a_key_that_runs_well_past_the_block_of_any_start", "0.25"},
      {"an escaped text with a long key", "a_key_that_runs_well_past_the_block_of_any_start", "'a' || char(10)"},
      {"json as written", "meta_json", R"('{"a":[1,-2,true,null,"x\n\u0001"],"b":{"c":0.5,"d":1e+300},"e":""}')"},
      {"json with blanks", "meta_json", R"(' {"a": 1} ')"},
      {"json with blanks around every token", "meta_json", R"('{ "a" : [ 1 , "x  y" , { } , [ ] ] , "b" : null }')"},
      {"json with tabs and line breaks", "meta_json", "char(9) || '[1,' || char(13) || char(10) || ' 2]' || char(10)"},
      {"json with blanks and keys out of order", "meta_json", R"('{"b": 1, "a": 2}')"},
      {"json with blanks inside and beside strings", "meta_json", R"('[" a ", "b\" ", "\\", " "]')"},
      {"json numbers split by a blank", "meta_json", "'[1 2]'"},
      {"json number split from its sign", "meta_json", "'[- 1]'"},
      {"json number split from its exponent", "meta_json", "'[1 e5]'"},
      {"json literal split by a blank", "meta_json", "'[tr ue]'"},
      {"json strings split by a blank", "meta_json", R"('["a" "b"]')"},
      {"json with blanks and a string cut short", "meta_json", R"('["a , 1]')"},
      {"json of blanks only", "meta_json", "'  '"},
      {"json keys out of order at every depth", "meta_json",
       R"('{"b": {"d": 1, "c": [{"y": 2, "x": [ ]}, {}]}, "a": "Ж", "é": true}')"},
      {"json keys out of order, one written twice", "meta_json", R"('{"b":1,"a":2,"b":{"d":3,"c":4},"a":5}')"},
      {"json keys out of order beside floats", "meta_json", R"('{"b": 0.5, "a": [1e+300, -0.25]}')"},
      {"json keys out of order, one escaped", "meta_json", R"('{"b":1,"\u0061":2}')"},
      {"json keys out of order beside a float written otherwise", "meta_json", R"('{"b":0.50,"a":1}')"},
      {"json keys out of order beside a broken string", "meta_json", "'{\"b\":1,\"a\":\"' || char(10) || '\"}'"},
      {"json keys out of order past the nesting limit", "meta_json",
       "'{\"b\":1,\"a\":" + nested(db::kMaxJsonDepth) + "}'"},
      {"json keys out of order within the nesting limit", "meta_json",
       "'{\"b\":1,\"a\":" + nested(db::kMaxJsonDepth - 1) + "}'"},
      {"json keys out of order, cut short", "meta_json", R"('{"b":1,"a":')"},
      {"json keys out of order in a few nested objects", "meta_json", "'" + nested_objects(3) + "'"},
      {"json keys out of order in many nested objects", "meta_json", "'" + nested_objects(60) + "'"},
      {"json key without its opening quote", "meta_json", R"('{a":1}')"},
      {"json keys out of order", "meta_json", R"('{"b":1,"a":2}')"},
      {"json duplicate keys", "meta_json", R"('{"a":1,"a":2}')"},
      {"json escaped non-ASCII", "meta_json", R"('["\u00e9"]')"},
      {"json upper-case control escape", "meta_json", R"('["\u001F"]')"},
      {"json short escape written long", "meta_json", R"('["\u000a"]')"},
      {"json escaped slash", "meta_json", R"('["a\/b"]')"},
      {"json escaped key", "meta_json", R"('{"\u0041":1}')"},
      {"json keys that need escapes", "meta_json", R"('{"a\"b":1,"a\\b":2}')"},
      {"json floats written otherwise", "meta_json", "'[1E2,0.50,1e5,1.0,-0.0,0.1,1e-7]'"},
      {"json long integers", "meta_json", "'[12345678901234567890,-9223372036854775808,123456789012345678]'"},
      {"json negative zero", "meta_json", "'[-0]'"},
      {"json leading zero", "meta_json", "'[01]'"},
      {"json cut short", "meta_json", R"('{"a":')"},
      {"json with trailing text", "meta_json", "'[1]x'"},
      {"json empty", "meta_json", "''"},
      {"json with broken UTF-8", "meta_json", "CAST(x'5b22ff225d' AS TEXT)"},
      {"json with a raw line break", "meta_json", "'[\"a' || char(10) || '\"]'"},
      {"json stored as an integer", "meta_json", "5"},
      {"json stored as a real", "meta_json", "0.5"},
      {"json null", "ai_json", "NULL"},
      {"json at the nesting limit", "meta_json", "'" + nested(db::kMaxJsonDepth) + "'"},
      {"json past the nesting limit", "meta_json", "'" + nested(db::kMaxJsonDepth + 1) + "'"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = "SELECT " + c.expression + " AS " + c.column + ", 7 AS id";
    const Json rows = test::must(db::query_json(*conn, sql));
    std::string text;
    test::must(db::append_query_json(*conn, sql, {}, text));
    EXPECT_EQ(text, library_text(rows));
  }
}

TEST(AppendQueryJson, WritesEveryRowWithTheValueFormsMembers) {
  auto conn = test::fresh_workspace_without_outbox();
  const struct {
    const char* name;
    const char* sql;
    const char* expect;
  } cases[] = {
      {"keys in byte order, the later duplicate wins",
       "SELECT 1 AS z, 'x' AS a, 1 AS id, 2 AS id UNION ALL SELECT 3, 'y', 4, 5",
       R"([{"a":"x","id":2,"z":1},{"a":"y","id":5,"z":3}])"},
      {"no rows", "SELECT 1 AS a WHERE 0", "[]"},
      {"a statement of nothing", "-- only a comment", "[]"},
      {"bound values", "SELECT ?1 AS a, ?2 AS b_json", R"([{"a":"ü","b":[1]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bound = std::string_view(c.sql).find('?') != std::string_view::npos;
    std::string text = "[0,";
    if (bound)
      test::must(db::append_query_json(*conn, c.sql, {"ü", "[1]"}, text));
    else
      test::must(db::append_query_json(*conn, c.sql, {}, text));
    EXPECT_EQ(text, "[0," + std::string(c.expect));
  }
}

// A list is written at one cursor from its first row to its last, stored
// JSON copied at it or written by the general writers beside it: rows of every
// kind of member after one another, some longer than the room made at a time,
// are written as the value form prints them, and a visitor sees each row whole,
// ending where the text does.
TEST(AppendQueryJson, ALongListOfMixedRowsIsWrittenAsTheValueFormPrints) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::string long_text(3000, 'x');
  const std::string kinds[][2] = {
      {"plain", R"({"a":1,"b":[true,null]})"},
      {"needs \"escapes\"\n", R"({"b": 2, "a": 1})"},
      {long_text, R"(["a",)" + std::string(2000, '1') + "]"},
      {"Каримова", "not json"},
      {"", "{}"},
      {long_text + "\x01", R"(["written", ")" + long_text + R"("])"},
  };
  test::must(db::execute_batch(
      *conn, "CREATE TEMP TABLE mixed(id INTEGER PRIMARY KEY, title TEXT, meta_json TEXT, amount REAL)"));
  for (int i = 0; i < 60; ++i) {
    const auto& kind = kinds[i % std::size(kinds)];
    test::must(db::execute_sql(*conn, "INSERT INTO mixed(title, meta_json, amount) VALUES (?1, ?2, ?3)",
                               {kind[0], kind[1], i % 4 == 0 ? db::SqlValue() : db::SqlValue(i + 0.25)}));
  }
  const std::string sql = "SELECT id, title, meta_json, amount FROM mixed ORDER BY id";
  const Json rows = test::must(db::query_json(*conn, sql));
  std::string text = "[0,";
  test::must(db::append_query_json(*conn, sql, {}, text));
  EXPECT_EQ(text, "[0," + library_text(rows));

  std::string visited;
  std::vector<std::string> seen;
  test::must(db::append_query_json_visiting(
      *conn, sql, {}, visited, [&](const db::RowView&, std::size_t at) { seen.push_back(visited.substr(at)); }));
  EXPECT_EQ(visited, library_text(rows));
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(seen[i], library_text(rows[i])) << i;
}

TEST(AppendQueryJson, AFailedStatementLeavesTheTextAsItWas) {
  auto conn = test::fresh_workspace_without_outbox();
  for (const char* sql : {"SELECT nothing_here", "SELECT 1 AS a UNION ALL SELECT json('{')"}) {
    SCOPED_TRACE(sql);
    std::string text = "before";
    const auto written = db::append_query_json(*conn, sql, {}, text);
    EXPECT_EQ(test::error_of(written), test::error_of(db::query_json(*conn, sql)));
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(text, "before");
  }
}

// Plain text is judged eight bytes at a time, so each odd character is put at
// every place in and around such blocks of a long text: in a text column, in
// stored JSON (as the writer stores it, and raw), and in a value's string.
TEST(AppendQueryJson, OddCharactersAnywhereInALongTextAreWrittenAsTheValueFormPrints) {
  auto conn = test::fresh_workspace_without_outbox();
  const struct {
    const char* name;
    std::string character;
  } odd[] = {
      {"quote", "\""},
      {"backslash", "\\"},
      {"line break", "\n"},
      {"unit separator", "\x1f"},
      {"nul", std::string(1, '\0')},
      {"delete", "\x7f"},
      {"space", " "},
      {"Cyrillic", "Ж"},
      {"emoji", "🙂"},
      {"a byte that starts nothing", "\xff"},
      {"a sequence cut short", "\xd0"},
      {"an encoded surrogate", "\xed\xa0\x80"},
      {"an overlong slash", "\xc0\xaf"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string sql = "SELECT ?1 AS title, ?2 AS meta_json, ?3 AS ai_json, 7 AS id";
  for (const auto& c : odd) {
    for (std::size_t at = 0; at <= 18; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      const std::string text = plain.substr(0, at) + c.character + plain.substr(at);
      const std::string stored = db::to_json_text(Json::array({db::sanitize_utf8(text), 0.5}));
      const std::string raw = "[\"" + text + "\"]";
      const Json rows = test::must(db::query_json(*conn, sql, {text, stored, raw}));
      std::string written;
      test::must(db::append_query_json(*conn, sql, {text, stored, raw}, written));
      EXPECT_EQ(written, library_text(rows));
      EXPECT_EQ(db::to_json_text(Json(text)), library_text(Json(text)));
    }
  }
}

bool plain_in_a_string(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Bytes are judged a word at a time and the first special one is read from
// the word's marks, where a special byte's borrow can also mark the byte after
// it (a space after a control character, '#' after a quote, ']' after a
// backslash): each special is put at every place of texts of every length
// near a word's, with such a neighbour after it, and the run is asked for from
// every place, the special's neighbour included.
TEST(PlainJsonRunEnd, StopsAtTheFirstSpecialByteFromAnyPlace) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x80", "\xff"};
  const std::string neighbours[] = {" ", "#", "]", "\x01", "!", "x"};
  for (std::size_t length = 1; length <= 25; ++length) {
    for (const std::string& special : specials) {
      for (const std::string& neighbour : neighbours) {
        for (std::size_t place = 0; place < length; ++place) {
          std::string text(length, 'x');
          text[place] = special[0];
          if (place + 1 < length) text[place + 1] = neighbour[0];
          for (std::size_t at = 0; at <= length; ++at) {
            std::size_t expected = at;
            while (expected < length && plain_in_a_string(text[expected])) ++expected;
            if (db::plain_json_run_end(text, at) == expected) continue;
            ADD_FAILURE() << "length " << length << ", special " << static_cast<int>(special[0]) << " at " << place
                          << ", then " << neighbour << ", from " << at << ": " << db::plain_json_run_end(text, at)
                          << " instead of " << expected;
          }
        }
      }
    }
  }
}

// A list's text is written in one copy when the whole of it is plain: the
// answer must be the run's own for texts shorter than a word, of whole words
// and between, with a special byte (and a neighbour its borrow could mark) at
// every place.
// The copying judgement agrees with the plain one and copies every byte.
void expect_copied_as_judged(const std::string& text) {
  std::string copy(text.size(), '?');
  EXPECT_EQ(db::copy_plain_json_text(text, copy.data()), db::plain_json_text(text));
  EXPECT_EQ(copy, text);
}

TEST(PlainJsonText, IsPlainExactlyWhenTheRunReachesTheEnd) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "\x80", "\xff"};
  const std::string neighbours[] = {" ", "#", "]", "x"};
  for (std::size_t length = 0; length <= 25; ++length) {
    const std::string plain(length, 'x');
    EXPECT_TRUE(db::plain_json_text(plain)) << "length " << length;
    expect_copied_as_judged(plain);
    for (const std::string& special : specials) {
      for (const std::string& neighbour : neighbours) {
        for (std::size_t place = 0; place < length; ++place) {
          std::string text = plain;
          text[place] = special[0];
          if (place + 1 < length) text[place + 1] = neighbour[0];
          SCOPED_TRACE("length " + std::to_string(length) + ", special " + std::to_string(special[0]) + " at " +
                       std::to_string(place) + ", then " + neighbour);
          EXPECT_EQ(db::plain_json_text(text), db::plain_json_run_end(text, 0) == length);
          expect_copied_as_judged(text);
        }
      }
    }
  }
}

// Short texts take the one-copy path or the escaping writer by the judgement
// above: each odd character at every place of texts up to two words long, in
// a text column and in a column of booleans, as the value form prints them.
TEST(AppendQueryJson, OddCharactersInShortTextsAreWrittenAsTheValueFormPrints) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::string odd[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x7f", "Ж", "\xff", "\xd0"};
  const std::string sql = "SELECT ?1 AS title, ?1 AS done, 7 AS id";
  for (const std::string& character : odd) {
    for (std::size_t length = 0; length <= 16; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + character + std::string(length - at, 'b');
        SCOPED_TRACE(text);
        const Json rows = test::must(db::query_json(*conn, sql, {text}));
        std::string written;
        test::must(db::append_query_json(*conn, sql, {text}, written));
        EXPECT_EQ(written, library_text(rows));
      }
    }
    const Json rows = test::must(db::query_json(*conn, sql, {""}));
    std::string written;
    test::must(db::append_query_json(*conn, sql, {""}, written));
    EXPECT_EQ(written, library_text(rows));
  }
}

// What the check accepts is copied unread into replies, so every accepted text
// must be exactly the library's print of what the parser reads from it.
TEST(IsWrittenForm, AcceptsOnlyTheWritersOwnText) {
  const struct {
    std::string text;
    bool written;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"0", true},
      {"-5", true},
      {"123456789012345678", true},
      {"true", true},
      {"null", true},
      {R"("")", true},
      {"0.5", true},
      {"-0.25", true},
      {"1e+300", true},
      {R"({"":0,"a":{"b":[1,"x"]},"b":false})", true},
      {R"(["\"\\\b\f\n\r\t\u0000\u001f","Каримова 🙂",")"
       "\x7f"
       R"("])",
       true},
      {nested(db::kMaxJsonDepth), true},
      {nested(db::kMaxJsonDepth + 1), false},
      {"", false},
      {" {}", false},
      {"{} ", false},
      {"[1, 2]", false},
      {"[1,]", false},
      {"[1", false},
      {"tru", false},
      {"nul", false},
      {R"("abc)", false},
      {R"("\x")", false},
      {R"("\u001F")", false},
      {R"("\u000a")", false},
      {R"("\u0020")", false},
      {R"("\/")", false},
      {"\"a\nb\"", false},
      {"\"\xff\"", false},
      {R"({"b":1,"a":1})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"\u0041":1})", false},
      {R"({"a"1})", false},
      {R"({a":1})", false},
      {R"({"a":1,b":2})", false},
      {"1234567890123456789", false},
      {"-0", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1E2", false},
      {"0.50", false},
      {"1.0e0", false},
      {"-", false},
      {"--1", false},
      {"+1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(db::is_written_form(c.text), c.written);
    if (c.written) {
      const auto parsed = db::parse_json(c.text);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(library_text(*parsed), c.text);
    }
  }
}

TEST(WrittenJson, IsCopiedIntoTheTextWhereItStands) {
  const Json reply = {{"b", db::written_json(R"([{"x":1},"ü"])")}, {"a", {{"c", db::written_json("{}")}}}};
  EXPECT_EQ(db::to_json_text(reply), R"({"a":{"c":{}},"b":[{"x":1},"ü"]})");
  std::string text = R"({"data":)";
  db::append_json_text(reply, text);
  EXPECT_EQ(text, R"({"data":{"a":{"c":{}},"b":[{"x":1},"ü"]})");
  EXPECT_TRUE(db::is_written_json(reply["b"]));
  // What sizes a reply's buffer: its own written members, not deeper ones.
  EXPECT_EQ(db::written_json_bytes(reply), std::string_view(R"([{"x":1},"ü"])").size());
  EXPECT_EQ(db::written_json_bytes(reply["b"]), db::written_json_bytes(reply));
  EXPECT_EQ(db::written_json_bytes(Json::array({1, "x"})), 0u);
  EXPECT_FALSE(db::is_written_json(Json::binary({1, 2})));
  // Bytes appended in several steps carry their text as a text given whole does.
  db::WrittenBytes bytes;
  for (const std::string_view part : {R"([{"x":)", "1},", R"("ü"])"}) db::append_written(part, bytes);
  const Json assembled = db::written_json(std::move(bytes));
  EXPECT_TRUE(db::is_written_json(assembled));
  EXPECT_EQ(assembled, reply["b"]);
  EXPECT_EQ(db::to_json_text(Json{{"b", assembled}}), R"({"b":[{"x":1},"ü"]})");
  // Any other binary value is printed as the library prints it.
  const Json other = Json::binary({1, 2}, 7);
  EXPECT_EQ(db::to_json_text(other), library_text(other));
}

// Rows written as text are read back where their members stand: each row's
// text is that of its value, and each member reads as the value has it, texts
// that look like members or like the start of the next row included.
TEST(WrittenRows, ReadBackWhatTheValuesHold) {
  auto conn = test::fresh_workspace_without_outbox();
  const std::string sql = R"sql(
    SELECT 1 AS a, 7 AS id, 'plain' AS name, 'x' AS note
    UNION ALL SELECT 2, -9223372036854775807 - 1, 'say "hi" \ ,"id":5},{"a":3', NULL
    UNION ALL SELECT 3, 9223372036854775807, 'Каримова 🙂' || char(10) || char(1), 2.5
    UNION ALL SELECT 4, NULL, NULL, '"'
    UNION ALL SELECT 5, 2.5, '\', ',"note":"x"')sql";
  const Json rows = test::must(db::query_json(*conn, sql));
  std::string text;
  test::must(db::append_query_json(*conn, sql, {}, text));
  const auto objects = db::written_objects(text);
  ASSERT_EQ(objects.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i], library_text(rows[i]));
    const Json& id = rows[i]["id"];
    EXPECT_EQ(db::written_whole(objects[i], "id"),
              id.is_number_integer() ? std::optional(id.get<std::int64_t>()) : std::nullopt);
    for (const char* key : {"name", "note"}) {
      const Json& value = rows[i][key];
      EXPECT_EQ(db::written_text(objects[i], key),
                value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
    }
    EXPECT_EQ(db::written_text(objects[i], "nothing"), std::nullopt);
  }
  const auto by_id = db::written_by(text, "id");
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.at(7), objects[0]);
  EXPECT_EQ(by_id.at(std::numeric_limits<std::int64_t>::min()), objects[1]);
  EXPECT_TRUE(db::written_objects("[]").empty());
}

}  // namespace
