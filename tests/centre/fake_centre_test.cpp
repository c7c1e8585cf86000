// The fake centre other tests rely on: scripted replies come first and in
// order, then the default handler of the matching pattern, else 404.
#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "support/fake_centre.hpp"

namespace {

using fake_centre::FakeCentre;
using fake_centre::Reply;

TEST(FakeCentre, ScriptedRepliesQueueBeforeTheDefaultHandler) {
  FakeCentre fake;
  const auto linked = centre::parse_centre_address(fake.base_url()).value();
  fake.on("GET", "/desk/ai/*/", [](const fake_centre::Request& request) {
    return Reply::data({{"path", request.path}, {"state", request.query.find("state")->second}});
  });
  fake.script("GET", "/desk/ai/7/", Reply::refusal(429, "busy"));
  fake.script("GET", "/desk/ai/7/", Reply{500});

  const auto status_of = [&](const std::string& path) {
    return centre::run_request(linked, "", "GET", path, {{"state", "done"}}, std::nullopt).value().status;
  };
  EXPECT_EQ(status_of("/desk/ai/7/"), 429);
  EXPECT_EQ(status_of("/desk/ai/7/"), 500);
  const auto handled = centre::run_request(linked, "", "GET", "/desk/ai/7/", {{"state", "done"}}, std::nullopt);
  EXPECT_EQ(handled->data, (centre::Json{{"path", "/desk/ai/7/"}, {"state", "done"}}));
  EXPECT_EQ(status_of("/desk/ai/7/extra/"), 404);
  EXPECT_EQ(status_of("/desk/ai/"), 404);
  EXPECT_EQ(fake.requests().size(), 5u);
  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
