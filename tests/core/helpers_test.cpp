/*
 * Checks small core helpers directly, without going through a signed-in call. Key building, field
 * picking, list reading and user ids are pure conversions tested from tables or literals. Unique
 * keys, lead events and lead loading need a database, so those tests open a fresh workspace and
 * read back what the helper wrote or found.
 */
#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "support/statement_plans.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// Letters are lower-cased before anything outside a-z and 0-9 is turned into a separator, which is
// why the Kelvin sign survives as k. Runs of separators become one underscore and are trimmed at
// both ends, so "ÄPFEL und Birnen" loses its first letter without gaining a leading underscore.
// When nothing is left the key is "item".
TEST(KeyFromName, Table) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"Trial lesson", "trial_lesson"},
      {"  Instagram Ads!!  ", "instagram_ads"},
      {"Web 2.0", "web_2_0"},
      {"Пробный урок", "item"},
      {" - - ", "item"},
      {"", "item"},
      {"Kurs \u212A2", "kurs_k2"},           // the Kelvin sign lower-cases to k
      {"\u0130ngliz tili", "i_ngliz_tili"},  // İ lower-cases to i and a combining dot
      {"__a__b__", "a_b"},
      {"ÄPFEL und Birnen", "pfel_und_birnen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::key_from_name(c.name), c.key);
  }
}

TEST(UniqueKey, TakesTheFirstFreeCandidate) {
  auto conn = test::fresh_workspace();
  // An unused key comes back as it is; numbering begins at _2 and only after a clash.
  EXPECT_EQ(test::must(core::unique_key(*conn, "stages", "trial")), "trial");
  for (const char* key : {"trial", "trial_2"})
    test::must(db::insert_row(*conn, "stages", Json{{"key", key}, {"name", key}}));
  EXPECT_EQ(test::must(core::unique_key(*conn, "stages", "trial")), "trial_3");
  // Keys are compared within the named table, so the rows in stages do not block the same key in
  // sources.
  EXPECT_EQ(test::must(core::unique_key(*conn, "sources", "trial")), "trial");
}

TEST(PickFields, CopiesOnlyListedKeysThatExist) {
  const Json value = Json::parse(R"({"name":"A","kind":null,"key":"x","id":4})");
  // A listed key holding null counts as present and is copied; a missing one is left out rather
  // than filled with null.
  EXPECT_EQ(core::pick_fields(value, {"name", "kind", "color"}), Json::parse(R"({"name":"A","kind":null})"));
  EXPECT_EQ(core::pick_fields(Json::array(), {"name"}), Json::object());
  EXPECT_EQ(core::pick_fields(Json(nullptr), {"name"}), Json::object());
}

// Core's lead filters and the call reviews' steps read lists with it.
TEST(JsonStringList, OnlyTheTextElements) {
  // An empty string is still text and stays; the number and the null are dropped, not converted.
  EXPECT_EQ(core::json_string_list(Json::array({"a", 1, nullptr, "", "b"})), (std::vector<std::string>{"a", "", "b"}));
  // These braces build the object {"a":"b"}, not a list, so its text value must not be picked up.
  EXPECT_TRUE(core::json_string_list(Json{{"a", "b"}}).empty());
}

TEST(UserId, OnlyWholeNumberIds) {
  auto conn = test::fresh_workspace();
  const struct {
    const char* user;
    std::optional<std::int64_t> id;
  } cases[] = {{R"({"id":4})", 4},
               {R"({"id":4.0})", std::nullopt},
               {R"({"id":"4"})", std::nullopt},
               {R"({})", std::nullopt},
               {"null", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const Json user = Json::parse(c.user);
    // The JSON null stands for a call with no user at all, while {} is a user that lacks an id.
    db::OpContext ctx{user.is_null() ? std::nullopt : std::optional(user), *conn, nullptr};
    EXPECT_EQ(core::user_id(ctx), c.id);
  }
}

TEST(EmitLeadChange, AppendsAQuietEventWithoutNotice) {
  // The fixed clock makes the events' "at" values exact.
  test::FixedClock clock("2026-12-11T10:00:00Z");
  auto conn = test::fresh_workspace();
  test::must(core::emit_lead_change(*conn, "task.changed", 12));
  test::must(core::emit_lead_change(*conn, "lead.updated", std::nullopt));
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT * FROM events ORDER BY seq")),
            Json::parse(R"([{"seq":1,"kind":"task.changed","title":"","body":"","lead_id":12,"user_id":null,
                             "notify":false,"data":{},"at":"2026-12-11T10:00:00Z"},
                            {"seq":2,"kind":"lead.updated","title":"","body":"","lead_id":null,"user_id":null,
                             "notify":false,"data":{},"at":"2026-12-11T10:00:00Z"}])"));
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM notices")), 0);
}

// Leads are named by id lists that change from one read to the next: each list
// gives the leads that exist, once each, in the caller's order, and a list of
// other leads runs the statement the first list prepared.
TEST(LoadLeads, NamedLeadsInTheCallersOrderThroughOneKeptStatement) {
  auto conn = test::fresh_workspace();
  const std::int64_t stage = test::must(db::insert_row(*conn, "stages", Json{{"key", "new"}, {"name", "New"}}));
  const auto lead = [&](const char* name, std::int64_t score) {
    return test::must(db::insert_row(*conn, "leads",
                                     Json{{"full_name", name},
                                          {"stage_id", stage},
                                          {"score", score},
                                          {"created_at", "2026-12-01T00:00:00Z"},
                                          {"updated_at", "2026-12-01T00:00:00Z"},
                                          {"stage_changed_at", "2026-12-01T00:00:00Z"}}));
  };
  // Low is inserted first and Tied last, so neither id order nor reversed id order gives the
  // expected result by luck.
  const std::int64_t low = lead("Low", 10), high = lead("High", 90), tied = lead("Tied", 90);
  const auto names = [&](const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out;
    for (const Json& row : test::must(core::load_leads(*conn, ids, "l.score DESC, l.id")))
      out.push_back(row.at("full_name").get<std::string>());
    return out;
  };
  // The order comes from the ORDER BY text, not from the id list: High and Tied share 90 and the
  // id decides. The repeated low appears once and 999999 is dropped.
  EXPECT_EQ(names({low, tied, 999'999, high, low}), (std::vector<std::string>{"High", "Tied", "Low"}));
  // Counted after the first load, so lists of one id, an unknown id or no id must all reuse the
  // statement prepared for five.
  const int prepared = test::prepared_statements(*conn);
  EXPECT_EQ(names({tied}), std::vector<std::string>{"Tied"});
  EXPECT_EQ(names({999'999}), std::vector<std::string>{});
  EXPECT_EQ(names({}), std::vector<std::string>{});
  EXPECT_EQ(test::prepared_statements(*conn), prepared);
  const Json record = test::must(core::load_leads(*conn, {high}, "l.id"));
  // Stops the test here, since record[0] below needs an element.
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0], test::must(core::load_lead(*conn, high)));
}

}  // namespace
