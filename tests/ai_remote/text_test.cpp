// What the AI job client does to texts on their way to and from the centre,
// and when the settings say the centre's AI is on.
#include <gtest/gtest.h>

#include "ai_remote/ai_remote.hpp"
#include "db/settings.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// The limit counts characters, not bytes: "o‘" is two characters but four bytes, as the quote mark
// takes three.
TEST(TruncateChars, CutsWholeCharactersOnly) {
  EXPECT_EQ(ai_remote::truncate_chars("abc", 5), "abc");
  EXPECT_EQ(ai_remote::truncate_chars("abc", 0), "");
  EXPECT_EQ(ai_remote::truncate_chars("o‘g‘il", 2), "o‘");
  // The pairs fill exactly 60000 characters in 90000 bytes, so only the one-byte "b" goes. Cutting
  // the result again changes nothing.
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += "яa";
  long_text += "b";
  const std::string cut = ai_remote::truncate_chars(long_text, 60000);
  EXPECT_EQ(cut, long_text.substr(0, long_text.size() - 1));
  EXPECT_EQ(ai_remote::truncate_chars(cut, 60000), cut);
}

// Only an object counts: a valid array gives no value, just like text without braces or an object
// that breaks off. Fences and prose around an object are dropped, whatever the case of the fence's
// language word.
TEST(StripJsonFence, FindsTheObjectInAModelsAnswer) {
  const struct {
    const char* name;
    const char* text;
    std::optional<Json> expect;
  } cases[] = {
      {"plain", R"(  {"a":1} )", Json{{"a", 1}}},
      {"fenced", "```json\n{\"a\":1}\n```", Json{{"a", 1}}},
      {"fenced upper case", "```JSON\n{\"a\":2}\n```", Json{{"a", 2}}},
      {"bare fence", "```\n{\"a\":3}\n```", Json{{"a", 3}}},
      {"prose around", "Here it is: {\"summary\":\"Good\"} Hope it helps.", Json{{"summary", "Good"}}},
      {"an array", "[1,2]", std::nullopt},
      {"no braces", "no json here", std::nullopt},
      {"braces the wrong way", "} then {", std::nullopt},
      {"broken object", "{\"a\":", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai_remote::strip_json_fence(c.text), c.expect);
  }
}

// Outside centre mode the features do not matter, and only a true boolean switches AI on, not the
// text "true". A false in centre_link wins over a true in centre, but a centre_link without
// features is passed over and centre decides.
TEST(CentreAiEnabled, ModeAndTheFirstFeaturesObjectDecide) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool enabled;
  } cases[] = {
      {"sample mode", {{"workspace_mode", R"("sample")"}, {"centre_features", R"({"ai":true})"}}, false},
      {"features on", {{"workspace_mode", R"("centre")"}, {"centre_features", R"({"ai":true})"}}, true},
      {"ai as text", {{"workspace_mode", R"("centre")"}, {"centre_features", R"({"ai":"true"})"}}, false},
      {"first holder decides",
       {{"workspace_mode", R"("centre")"},
        {"centre_link", R"({"features":{"ai":false}})"},
        {"centre", R"({"features":{"ai":true}})"}},
       false},
      {"holder without features skipped",
       {{"workspace_mode", R"("centre")"},
        {"centre_link", R"({"name":"x"})"},
        {"centre", R"({"features":{"ai":true}})"}},
       true},
      {"no features at all", {{"workspace_mode", R"("centre")"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workspace, since settings left from one row could decide the next.
    auto conn = test::fresh_workspace_without_outbox();
    for (const auto& [key, value] : c.settings) test::must(db::save_setting(*conn, key, Json::parse(value)));
    EXPECT_EQ(ai_remote::centre_ai_enabled(*conn), c.enabled);
  }
}

}  // namespace
