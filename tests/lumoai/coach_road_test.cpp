// Card texts from the centre's AI service over real HTTP to the fake centre:
// one coach job per card, its text cached and announced, applied on the next
// request; a failed job holds the card back.

#include "db/events.hpp"
#include "db/session.hpp"
#include "lumoai/lumoai.hpp"
#include "support/centre_ai_desk.hpp"
#include "support/wait.hpp"

namespace test {
namespace {

using db::Json;
using namespace std::chrono_literals;

struct CoachRoad : CentreAiDesk {
  std::int64_t agent = 0;

  CoachRoad() {
    must(db::execute_batch(conn(), R"sql(
      INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
      INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
        ('aziza', 'x', 'Aziza Karimova', 'agent', '2026-01-01T00:00:00Z'),
        ('erkin', 'x', 'Erkin Usmonov', 'agent', '2026-01-01T00:00:00Z');
      INSERT INTO leads (full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at)
        VALUES ('Lola', 1, 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 days'),
                strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 days'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 days'));
      INSERT INTO calls (lead_id, user_id, started_at, duration_sec, outcome)
        VALUES (1, 1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 days'), 60, 'interested');)sql"));
    agent = 1;
    give_key(agent, "aziza-key");
  }

  Json card(std::int64_t user_id, std::int64_t days = 30) {
    auto lock = app->db.lock();
    db::OpContext ctx{must(db::query_one(**lock, "SELECT * FROM users WHERE id = ?1", {agent})), **lock, app.get()};
    return must(lumoai::agent_report(ctx, user_id, days, "en"));
  }
  Json team(std::int64_t days) {
    auto lock = app->db.lock();
    db::OpContext ctx{must(db::query_one(**lock, "SELECT * FROM users WHERE id = ?1", {agent})), **lock, app.get()};
    return must(lumoai::team_report(ctx, days, "ru"));
  }
  std::int64_t coaching_events() {
    auto lock = app->db.lock();
    return must(db::query_i64(**lock, "SELECT COUNT(*) FROM events WHERE kind = 'call.coaching'"));
  }
  static void wait_for(const std::function<bool()>& done) { ASSERT_TRUE(wait_until(done)); }
  // Whether the coach job of the card (its cache key) is still out.
  static bool job_out(const std::string& card_key) { return lumoai::ai_worker_running("coach:" + card_key); }
};

TEST_F(CoachRoad, OneJobItsTextCachedAnnouncedAndAppliedNextTime) {
  fake_centre::AiJobPlan plan;
  plan.held = true;
  plan.text = R"(```json
{"summary":"Aziza made one call this month.","strengths":["One call, answered."],"coaching":[{"title":"Call more","detail":"Block an hour."}]}
```)";
  ai->plan(plan);
  const Json first = card(agent);
  EXPECT_FALSE(first.contains("text_source"));
  wait_for([&] { return ai->received().size() == 1; });
  EXPECT_FALSE(card(agent).contains("text_source"));  // the job is still out: no second one
  ai->release();
  wait_for([&] { return coaching_events() == 1; });
  const Json second = card(agent);
  EXPECT_EQ(second["text_source"], "centre");
  EXPECT_EQ(second["summary"], "Aziza made one call this month.");
  EXPECT_EQ(second["coaching"], Json::parse(R"([{"detail":"Block an hour.","title":"Call more"}])"));
  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].request["purpose"], "coach");
  EXPECT_EQ(jobs[0].request["max_tokens"], 900);
  EXPECT_EQ(jobs[0].key, "aziza-key");
}

TEST_F(CoachRoad, AFailedJobHoldsTheCardBackAndAnIdleCardIsNeverSent) {
  // A period of its own: a failed key is held back for the life of the process.
  fake_centre::AiJobPlan plan;
  plan.status = "failed";
  ai->plan(plan);
  card(agent, 7);
  // The job's worker lets go of the card once the failure is recorded.
  wait_for([&] { return ai->received().size() == 1 && !job_out("agent:1:7:en"); });
  EXPECT_FALSE(card(agent, 7).contains("text_source"));
  // A job the card started would hold its key from the start until it had
  // asked the centre: none is out, and the centre was asked once.
  EXPECT_FALSE(job_out("agent:1:7:en"));
  EXPECT_EQ(ai->received().size(), 1u);  // held back for 600 s
  EXPECT_FALSE(card(2, 7).contains("text_source"));
  EXPECT_FALSE(job_out("agent:2:7:en"));
  EXPECT_EQ(ai->received().size(), 1u);  // Erkin has done nothing: nothing to write about
}

TEST_F(CoachRoad, TheTeamReportTakesTheCentresSummaryAndEachPersonsWords) {
  fake_centre::AiJobPlan plan;
  plan.text =
      R"({"summary":"The team made one call.","people":{"1":{"summary":"Aziza called once."},"2":{"summary":"Idle."}}})";
  ai->plan(plan);
  EXPECT_FALSE(team(14).contains("text_source"));
  wait_for([&] { return coaching_events() == 1; });
  const Json report = team(14);
  EXPECT_EQ(report["text_source"], "centre");
  EXPECT_EQ(report["summary"], "The team made one call.");
  EXPECT_EQ(report["agents"][0]["summary"], "Aziza called once.");
  EXPECT_NE(report["agents"][1]["summary"], "Idle.");  // an idle card keeps the desk's own words
  const auto jobs = ai->received();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].request["system"].get<std::string>().find("Write in Russian."), std::string::npos);
  // Only the working agent is sent.
  EXPECT_NE(jobs[0].request["prompt"].get<std::string>().find("\"name\":\"Aziza Karimova\""), std::string::npos);
  EXPECT_EQ(jobs[0].request["prompt"].get<std::string>().find("Erkin"), std::string::npos);
}

}  // namespace
}  // namespace test
