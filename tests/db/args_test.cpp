#include <gtest/gtest.h>

#include "db/args.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

TEST(ArgI64, AcceptsOnlyWholeNumbers) {
  const struct {
    const char* name;
    const char* args;
    const char* expect;  // the number as text, or the error
  } cases[] = {
      {"positive", R"({"id":7})", "7"},
      {"negative", R"({"id":-7})", "-7"},
      {"float form", R"({"id":7.0})", "invalid: `id` is required."},
      {"exponent", R"({"id":7e0})", "invalid: `id` is required."},
      {"text", R"({"id":"7"})", "invalid: `id` is required."},
      {"too large", R"({"id":9223372036854775808})", "invalid: `id` is required."},
      {"null args", "null", "invalid: `id` is required."},
      {"array args", "[]", "invalid: `id` is required."},
      {"boolean", R"({"id":true})", "invalid: `id` is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = db::arg_i64(Json::parse(c.args), "id");
    EXPECT_EQ(result.ok() ? std::to_string(result.value()) : result.error().text(), c.expect);
  }
}

TEST(ArgStr, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(test::must(db::arg_str(Json{{"name", "  Aziza \t"}}, "name")), "Aziza");
  EXPECT_EQ(test::must(db::arg_str(Json{{"name", "\u3000\u00a0Ali  Vali\u2029"}}, "name")), "Ali  Vali");
  EXPECT_EQ(test::error_of(db::arg_str(Json{{"name", "   "}}, "name")), "invalid: `name` is required.");
  EXPECT_EQ(test::error_of(db::arg_str(Json{{"stage_key", 5}}, "stage_key")), "invalid: `stage_key` is required.");
  EXPECT_FALSE(db::arg_opt_str(Json{{"name", "   "}}, "name").has_value());
  EXPECT_FALSE(db::arg_opt_str(Json{{"name", 5}}, "name").has_value());
}

TEST(ArgIds, KeepsWholeNumberElementsInOrder) {
  EXPECT_EQ(db::arg_ids(Json::parse(R"({"ids":[3,"4",5.5,null,3,-1]})"), "ids"), (std::vector<std::int64_t>{3, 3, -1}));
  EXPECT_TRUE(db::arg_ids(Json::parse(R"({"ids":3})"), "ids").empty());
  EXPECT_TRUE(db::arg_ids(Json(nullptr), "ids").empty());
}

TEST(ArgOptI64, ReadsWrongTypesAsAbsent) {
  EXPECT_EQ(db::arg_opt_i64(Json{{"n", 0}}, "n"), std::optional<std::int64_t>(0));
  EXPECT_FALSE(db::arg_opt_i64(Json{{"n", 1.5}}, "n").has_value());
  EXPECT_FALSE(db::arg_opt_i64(Json{{"n", Json::object()}}, "n").has_value());
}

TEST(AppError, TextIsCodeColonMessage) {
  EXPECT_EQ(db::app_error(db::ErrorCode::not_found, "That record no longer exists.").text(),
            "not_found: That record no longer exists.");
  EXPECT_EQ(db::unknown_operation("Leads.list").text(), "not_found: Unknown operation `Leads.list`.");
}

}  // namespace
