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

// A proxy in front of one path answers every request to it, a retry under a
// key included, before the centre sees it: nothing is done or kept, and the
// centre answers again once the proxy is lifted.
TEST(FakeCentre, AGuardedPathIsAnsweredByTheProxyEveryTimeUntilLifted) {
  FakeCentre fake;
  const auto linked = centre::parse_centre_address(fake.base_url()).value();
  int handled = 0;
  fake.on("POST", "/crm/leads/*/owner/", [&](const fake_centre::Request&) {
    ++handled;
    return Reply::data({{"version", handled}});
  });
  fake.guard("POST", "/crm/leads/5/owner/", Reply{403, "<html><body>Forbidden</body></html>"});
  centre::RequestOptions keyed;
  keyed.idempotency_key = "crm-1";
  const auto post = [&](const std::string& path) {
    return centre::run_request(linked, "", "POST", path, {}, centre::Json::object(), keyed).value();
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto page = post("/crm/leads/5/owner/");
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, centre::CentreReply::Body::foreign);
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(post("/crm/leads/6/owner/").status, 200);  // another path is not behind the proxy

  fake.guard("POST", "/crm/leads/5/owner/", std::nullopt);
  keyed.idempotency_key = "crm-2";  // crm-1 belongs to the request to lead 6 now
  const auto answered = post("/crm/leads/5/owner/");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.data, (centre::Json{{"version", 2}}));
  EXPECT_EQ(fake.requests().size(), 5u);
}

}  // namespace
