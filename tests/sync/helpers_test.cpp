// The small shared functions of the centre sync: ids, texts, times, phones,
// names, strict JSON equality, the pull marks and the desk cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using db::Json;

// Checks crm_sync's helper functions, mostly through tables of input and expected result;
// SCOPED_TRACE names the failing row. The text, time, phone, name and JSON helpers are called
// straight on values, with std::nullopt standing for input that has no usable text or time. The
// mark and cache tests open a fresh workspace and go through its database, so their steps build on
// the rows written just before and cannot be reordered.
TEST(SyncHelpers, IdTextIsPlainDecimal) {
  EXPECT_EQ(crm_sync::id_text(-5), "-5");
  EXPECT_EQ(crm_sync::id_text(0), "0");
  // This is 2^53 + 1, the first whole number a double cannot hold; a conversion by way of a double
  // would print a number ending in 992.
  EXPECT_EQ(crm_sync::id_text(9007199254740993), "9007199254740993");
}

TEST(SyncHelpers, TrimmedNonblankTextRefusesBlanksAndNonText) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> expect;
  };
  // U+00A0 and U+2003 take several bytes in UTF-8, so trimming byte by byte with ASCII rules would
  // leave them and return a text that looks blank. The number 5 is refused instead of being turned
  // into "5".
  const Case cases[] = {{"padded", " abc ", "abc"},
                        {"blanks", "   ", std::nullopt},
                        {"unicode blanks", "\u00a0\u2003", std::nullopt},
                        {"number", 5, std::nullopt},
                        {"null", nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crm_sync::trimmed_nonblank_text(c.value), c.expect);
  }
}

TEST(SyncHelpers, UtcTimeTextRewritesInstantsInUtc) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> expect;
  };
  // 14:00 at +05:00 is 09:00 in UTC, and 22:30 at -02:00 is 00:30 of the next day, here also the
  // next year. The fraction .987 is cut, not rounded up to the next second. A time without a zone
  // names no instant, so it gives nothing instead of being taken as UTC.
  const Case cases[] = {{"offset +05:00", "2025-03-01T14:00:00+05:00", "2025-03-01T09:00:00Z"},
                        {"fraction dropped", "2025-03-01T14:00:00.987Z", "2025-03-01T14:00:00Z"},
                        {"negative offset across midnight", "2025-12-31T22:30:00-02:00", "2026-01-01T00:30:00Z"},
                        {"already utc", "2026-12-08T11:53:00Z", "2026-12-08T11:53:00Z"},
                        {"no zone", "2025-03-01T14:00:00", std::nullopt},
                        {"date only", "2025-03-01", std::nullopt},
                        {"unreadable", "yesterday", std::nullopt},
                        {"number", 1700000000, std::nullopt},
                        {"null", nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crm_sync::utc_time_text(c.value), c.expect);
  }
}

TEST(SyncHelpers, PhoneForCentreByDigitCount) {
  struct Case {
    const char* input;
    const char* expect;
  };
  // Nine digits get +998 in front, and twelve digits that begin with 998 get the plus; both lose
  // their spaces and brackets. Other counts, such as ten or eleven digits, are only trimmed, so
  // "+7 912 345 67 89" keeps its inner spaces. A text without digits becomes empty.
  const Case cases[] = {{"90 123 45 67", "+998901234567"},
                        {"+998 (90) 123-45-67", "+998901234567"},
                        {"998901234567", "+998901234567"},
                        {" 9012345678 ", "9012345678"},
                        {" +7 912 345 67 89 ", "+7 912 345 67 89"},
                        {"", ""},
                        {"no digits", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(crm_sync::phone_for_centre(c.input), c.expect);
  }
}

TEST(SyncHelpers, SplitFullNameAtUnicodeWhiteSpace) {
  struct Case {
    const char* input;
    const char* first;
    const char* rest;
  };
  // The first run of white space ends the first name, and later runs shrink to one space in the
  // rest. A name of one word leaves the rest empty, and blank input leaves both parts empty.
  const Case cases[] = {{"Aziz  Karimov   Olimovich", "Aziz", "Karimov Olimovich"},
                        {"  Madina ", "Madina", ""},
                        {"Ойбек\u00a0Саидов", "Ойбек", "Саидов"},
                        {"", "", ""},
                        {" \t\u2003 ", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto [first, rest] = crm_sync::split_full_name(c.input);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(SyncHelpers, JsonEqualKeepsIntegersAndFractionsApart) {
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equal;
  };
  // nlohmann's own == converts between number types, so it finds 1 equal to 1.0, and -1 equal to
  // the largest unsigned 64-bit value. These rows hold json_equal to a stricter rule: whole
  // numbers compare by value whatever their sign type, but never equal a fraction, at any depth.
  const Case cases[] = {
      {"integer and the same fraction", 1, 1.0, false},
      {"signed and unsigned integer", Json(std::int64_t{7}), Json(std::uint64_t{7}), true},
      {"negative and unsigned", Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u}), false},
      {"fractions", 2.5, 2.5, true},
      {"nested integer against fraction", {{"a", {1, 2}}}, {{"a", {1, 2.0}}}, false},
      {"same objects", {{"a", {1, "x", nullptr}}, {"b", true}}, {{"b", true}, {"a", {1, "x", nullptr}}}, true},
      {"extra member", {{"a", 1}}, {{"a", 1}, {"b", nullptr}}, false},
      {"text against number", "1", 1, false},
      {"null against empty object", nullptr, Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crm_sync::json_equal(c.a, c.b), c.equal);
    // Swapped arguments must agree, which catches a comparison that walks only the members of its
    // first argument and overlooks an extra one in the second.
    EXPECT_EQ(crm_sync::json_equal(c.b, c.a), c.equal);
  }
}

TEST(SyncHelpers, MarksKeepTheOtherMembersAndForgiveAStoredArray) {
  auto conn = test::fresh_workspace();
  EXPECT_EQ(crm_sync::sync_mark(*conn, "leads"), std::nullopt);
  // An array where an object of marks belongs must read as no mark, and the next set_sync_mark
  // replaces it with an object holding just the new member.
  test::must(db::save_setting(*conn, "sync_marks", Json::array({1, 2})));
  EXPECT_EQ(crm_sync::sync_mark(*conn, "leads"), std::nullopt);
  test::must(crm_sync::set_sync_mark(*conn, "leads", "2026-11-01T00:00:00Z"));
  EXPECT_EQ(db::stored_setting(*conn, "sync_marks"), Json({{"leads", "2026-11-01T00:00:00Z"}}));
  test::must(crm_sync::set_sync_mark(*conn, "records", 42));
  test::must(crm_sync::set_sync_mark(*conn, "followups", "  "));
  EXPECT_EQ(crm_sync::sync_mark(*conn, "leads"), "2026-11-01T00:00:00Z");
  EXPECT_EQ(crm_sync::sync_mark(*conn, "records"), std::nullopt);  // a whole number is no text mark
  EXPECT_EQ(crm_sync::sync_mark(*conn, "followups"), std::nullopt);
  // Reading 42 as no mark does not remove it: the stored member is left as it was written.
  EXPECT_EQ(db::stored_setting(*conn, "sync_marks")->at("records"), 42);
}

TEST(SyncHelpers, DeskCacheEntryHidesDeletedRecords) {
  auto conn = test::fresh_workspace();
  test::must(db::execute_sql(*conn, R"sql(
    INSERT INTO desk_cache (kind, key, data_json, deleted) VALUES
      ('lead_extra', '7', '{"school":"No. 5"}', 0),
      ('lead_extra', '8', '{"school":"No. 6"}', 1),
      ('lead_extra', '9', 'not json', 0))sql"));
  EXPECT_EQ(test::must(crm_sync::desk_cache_entry(*conn, "lead_extra", "7")), Json({{"school", "No. 5"}}));
  EXPECT_EQ(test::must(crm_sync::desk_cache_entry(*conn, "lead_extra", "8")), std::nullopt);
  EXPECT_EQ(test::must(crm_sync::desk_cache_entry(*conn, "lead_extra", "10")), std::nullopt);
  // A row whose data is not JSON still exists, so it gives a JSON null; std::nullopt is kept for a
  // row that is missing or marked deleted.
  EXPECT_EQ(test::must(crm_sync::desk_cache_entry(*conn, "lead_extra", "9")), Json());
  // Key 7 exists under lead_extra, so this fails if the lookup ignores the kind.
  EXPECT_EQ(test::must(crm_sync::desk_cache_entry(*conn, "setting", "7")), std::nullopt);
}

}  // namespace
