/*
 * Sends patches to the settings operation as an admin or agent, then compares the reply with the
 * defaults plus the patch and reads the database back, so a right reply over a wrong row still
 * fails. The merge tests at the end call core::merge_json on plain values and need no database.
 */
#include "core/support.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"

namespace {

using db::Json;

struct SettingsSetTest : ::testing::Test {
  // Stands before the tokens because members initialise in declaration order and both sign-ins go
  // through it.
  test::Desk desk;
  std::string admin = desk.sign_in_as(desk.add_user_with_hash("boss", "admin", "x"), "admin-token");
  std::string agent = desk.sign_in_as(desk.add_user_with_hash("ali", "agent", "x"), "agent-token");

  Json set(const char* patch) {
    return test::must(desk.call("settings.set", Json{{"patch", Json::parse(patch)}}, admin));
  }
  // Tells a stored value from a default, which a reply equal to the defaults can't do.
  std::int64_t stored_rows() { return desk.count("SELECT COUNT(*) FROM settings"); }
};

TEST_F(SettingsSetTest, MergesObjectsDeeply) {
  const Json reply = set(R"({"channels":{"sms":{"enabled":false}}})");
  Json expected = db::setting_defaults();
  expected["channels"]["sms"]["enabled"] = false;
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(db::load_settings(*desk.conn), expected);
  // The row of a top-level key holds the whole merged object, with the siblings the patch left
  // out.
  EXPECT_EQ(test::must(db::query_text(*desk.conn, "SELECT value_json FROM settings WHERE key = 'channels'")),
            std::optional<std::string>(db::to_json_text(expected["channels"])));
}

TEST_F(SettingsSetTest, ArraysScalarsAndNullReplaceWhole) {
  set(R"({"working_hours":[1,2,3]})");
  set(R"({"working_hours":[4]})");
  EXPECT_EQ(db::load_settings(*desk.conn)["working_hours"], Json::parse("[4]"));
  set(R"({"first_response_minutes":null, "centre_name":"Nur", "channels":{"app":7}})");
  const Json settings = db::load_settings(*desk.conn);
  EXPECT_TRUE(settings["first_response_minutes"].is_null());
  EXPECT_EQ(settings["centre_name"], "Nur");
  EXPECT_EQ(settings["channels"]["app"], 7);
  // Replacing `app` with a number leaves its sibling `sms` at the default.
  EXPECT_EQ(settings["channels"]["sms"], db::setting_defaults()["channels"]["sms"]);
  EXPECT_EQ(desk.answer("settings.get", Json::object(), agent), db::to_json_text(settings));
}

TEST_F(SettingsSetTest, SkipsIsDemoAndKeysOutsideTheDefaults) {
  // Written past the operation, so this is the one row counted below, and it must keep "sample"
  // although the patch sends "centre".
  test::must(db::save_setting(*desk.conn, "workspace_mode", "sample"));
  const Json reply = set(R"({"is_demo":true, "workspace_mode":"centre", "sim_next_at":"x", "ui_language":"ru"})");
  EXPECT_EQ(reply, db::setting_defaults());
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(db::stored_setting(*desk.conn, "workspace_mode"), std::optional<Json>("sample"));
}

TEST_F(SettingsSetTest, APatchThatIsNoObjectStoresNothing) {
  // These are whole argument values, the last one a bare JSON null; each is answered with the
  // current settings, not with an error.
  for (const char* args : {R"({})", R"({"patch":null})", R"({"patch":[1]})", R"({"patch":"x"})", "null"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(test::must(desk.call("settings.set", Json::parse(args), admin)), db::setting_defaults());
  }
  EXPECT_EQ(stored_rows(), 0);
}

TEST_F(SettingsSetTest, OnlyLeadershipEvenWhenEveryKeyWouldBeSkipped) {
  // `is_demo` would be skipped anyway, so a role check made after the key filter would let the
  // agent's call succeed.
  EXPECT_EQ(desk.answer("settings.set", Json{{"patch", {{"is_demo", true}}}}, agent),
            "forbidden: Only the centre's leadership can do this.");
  EXPECT_EQ(desk.answer("settings.set", Json{{"patch", {{"centre_name", "x"}}}}), "unauthorized: Sign in to continue.");
  EXPECT_EQ(stored_rows(), 0);
}

// Keys merge one by one where both sides are objects; otherwise the patch's value replaces the
// target's. A null is stored as a value and doesn't remove the key.
TEST(MergeJson, Rules) {
  const struct {
    const char* target;
    const char* patch;
    const char* expect;
  } cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":9}})", R"({"a":1,"b":{"c":9,"d":3}})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":{"c":1}})", R"({"a":1,"b":{"c":1}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"([1,2])", R"({"x":1})", R"({"x":1})"},
      {R"({"x":1})", R"(7)", R"(7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.patch);
    Json target = Json::parse(c.target);
    core::merge_json(target, Json::parse(c.patch));
    EXPECT_EQ(target, Json::parse(c.expect));
  }
}

// {"a":{"a":…{leaf}}} with the leaf object on nesting level `level` (the outermost is level 1).
Json leaf_on_level(int level, Json leaf) {
  for (int i = 1; i < level; ++i) leaf = Json{{"a", std::move(leaf)}};
  return leaf;
}

// With the leaf one level above the limit, {"x":1} and {"y":2} merge into both keys. On the limit
// itself the patch's leaf replaces the target's, so `x` is gone.
TEST(MergeJson, StopsRecursingAtTheNestingLimit) {
  const struct {
    int level;
    Json expect_leaf;
  } cases[] = {
      {db::kMaxJsonDepth - 1, {{"x", 1}, {"y", 2}}},
      {db::kMaxJsonDepth, {{"y", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Json target = leaf_on_level(c.level, {{"x", 1}});
    core::merge_json(target, leaf_on_level(c.level, {{"y", 2}}));
    EXPECT_EQ(target, leaf_on_level(c.level, c.expect_leaf));
  }
}

}  // namespace
