/*
 * Checks how settings are read from and written to their table: loaded all together, read one at a
 * time as a flag or as stored, and saved. Each test starts from its own fresh workspace. Rows go
 * in as raw text through store_raw, which can hold broken JSON, or through save_setting, and the
 * reads are compared with the defaults or the stored text.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/settings.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

void store_raw(db::Connection& conn, const char* key, const char* text) {
  test::must(db::execute_sql(conn, "INSERT OR REPLACE INTO settings (key, value_json) VALUES (?1, ?2)", {key, text}));
}

TEST(Settings, EmptyTableGivesTheDefaults) {
  auto conn = test::fresh_workspace_without_outbox();
  const Json settings = db::load_settings(*conn);
  EXPECT_EQ(settings, db::setting_defaults());
  EXPECT_EQ(settings.size(), 9u);
  EXPECT_EQ(settings["centre_name"], "Tavrin Academy");
  EXPECT_EQ(settings["working_hours"], (Json{{"from", "09:00"}, {"to", "20:00"}}));
  EXPECT_EQ(settings["channels"]["sms"]["sender"], "TAVRIN");
  EXPECT_FALSE(db::setting(*conn, "is_demo"));
  EXPECT_FALSE(db::stored_setting(*conn, "centre_name").has_value());
}

TEST(Settings, StoredRowsReplaceWholeKeys) {
  auto conn = test::fresh_workspace_without_outbox();
  store_raw(*conn, "channels", R"({"sms":{"enabled":false}})");
  store_raw(*conn, "centre_name", "not json");
  store_raw(*conn, "workspace_mode", R"("sample")");
  const Json settings = db::load_settings(*conn);
  // The stored object takes the place of the whole default, with no merging inside it, so the
  // default sms sender is gone.
  EXPECT_EQ(settings["channels"], Json::parse(R"({"sms":{"enabled":false}})"));
  // Text that does not parse reads as null and does not fall back to the default.
  EXPECT_TRUE(settings["centre_name"].is_null());
  EXPECT_FALSE(settings.contains("workspace_mode"));
  EXPECT_EQ(db::stored_setting(*conn, "workspace_mode"), std::optional<Json>("sample"));
}

TEST(Settings, FlagIsTrueOnlyForJsonTrue) {
  auto conn = test::fresh_workspace_without_outbox();
  // The first is a JSON string and the second a number; neither turns a flag on.
  for (const char* stored : {R"("true")", "1"}) {
    SCOPED_TRACE(stored);
    store_raw(*conn, "is_demo", stored);
    EXPECT_FALSE(db::setting(*conn, "is_demo"));
  }
  store_raw(*conn, "is_demo", "true");
  EXPECT_TRUE(db::setting(*conn, "is_demo"));
}

TEST(Settings, SavingNullAndSavingTwice) {
  auto conn = test::fresh_workspace_without_outbox();
  test::must(db::save_setting(*conn, "ui_language", nullptr));
  // A saved null is still a row, so the optional holds a JSON null instead of being empty.
  EXPECT_EQ(db::stored_setting(*conn, "ui_language"), std::optional<Json>(Json(nullptr)));
  test::must(db::save_setting(*conn, "ui_language", "ru"));
  test::must(db::save_setting(*conn, "ui_language", Json{{"a", 1}, {"b", {1, 2}}}));
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM settings WHERE key = 'ui_language'")), 1);
  EXPECT_EQ(test::must(db::query_text(*conn, "SELECT value_json FROM settings WHERE key = 'ui_language'")),
            std::optional<std::string>(R"({"a":1,"b":[1,2]})"));
}

}  // namespace
