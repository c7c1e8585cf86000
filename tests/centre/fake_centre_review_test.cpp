// The scripted AI service the call review tests rely on: a job is taken at
// once and reports "running" until it is ready, then its answer or a failure.
#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "support/fake_centre_review.hpp"

namespace {

using namespace std::chrono_literals;
using fake_centre::FakeCentre;
using Json = centre::Json;

struct ReviewJobsFake : ::testing::Test {
  FakeCentre fake;
  centre::CentreConnection linked = centre::parse_centre_address(fake.base_url()).value();

  Json post_job() { return centre::run_request(linked, "", "POST", "/desk/ai/", {}, Json::object()).value().data; }
  Json status_of(std::int64_t id) {
    return centre::run_request(linked, "", "GET", "/desk/ai/" + std::to_string(id) + "/", {}, std::nullopt)
        .value()
        .data;
  }
};

TEST_F(ReviewJobsFake, AReadyJobGivesItsAnswerOrItsFailure) {
  fake_centre::answer_review_jobs(fake, {R"({"summary":"Fine."})", 0ms});
  const std::int64_t id = post_job()["id"];
  EXPECT_EQ(status_of(id), (Json{{"id", id}, {"status", "done"}, {"text", R"({"summary":"Fine."})"}}));

  fake_centre::answer_review_jobs(fake, {"", 0ms, true});
  const std::int64_t failing = post_job()["id"];
  EXPECT_EQ(status_of(failing)["status"], "failed");
}

TEST_F(ReviewJobsFake, AJobThatIsNeverReadyKeepsRunning) {
  fake_centre::answer_review_jobs(fake, {"never", std::nullopt});
  const std::int64_t id = post_job()["id"];
  EXPECT_EQ(status_of(id)["status"], "running");
  EXPECT_EQ(status_of(id)["status"], "running");
  EXPECT_EQ(centre::run_request(linked, "", "GET", "/desk/ai/999/", {}, std::nullopt)->status, 404);
}

}  // namespace
