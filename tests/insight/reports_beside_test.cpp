// The overview read with its leads and first touches on readers beside the
// caller's connection gives the reply read on that connection alone: every
// lead keeps its own moves and touches however the reads interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "insight/overview_desk.hpp"
#include "insight/reports.hpp"
#include "support/process.hpp"
#include "support/workspace.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;

// A 30-day overview on 11 December: journeys older than both periods, some
// inside them, leads without any history, a lead whose stage no longer
// exists, a move naming a stage by its old name and one by its id, first
// touches of each kind, and leads of two owners.
constexpr const char* kDesk = R"sql(
  INSERT INTO stages (id, key, name, position, kind, probability) VALUES
    (1, 'new', 'New', 0, 'open', 10), (2, 'trial', 'Trial lesson', 1, 'open', 40),
    (3, 'negotiation', 'Talks', 2, 'open', 70), (4, 'won', 'Enrolled', 3, 'won', 100),
    (5, 'lost', 'Lost', 4, 'lost', 0);
  INSERT INTO courses (id, name, duration_months) VALUES (1, 'English', 6), (2, 'Maths', 3);
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'boss', 'x', 'Boss', 'admin', '2026-01-01T00:00:00Z'),
    (2, 'aziza', 'x', 'Aziza', 'agent', '2026-01-01T00:00:00Z'),
    (3, 'bekzod', 'x', 'Bekzod', 'agent', '2026-01-01T00:00:00Z');
  INSERT INTO leads (id, full_name, stage_id, owner_id, course_id, value, lost_reason, created_at, updated_at,
                     stage_changed_at) VALUES
    (1, 'Old won', 4, 2, 1, 500000, NULL, '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', '2026-04-02T09:00:00Z'),
    (2, 'Old open', 2, 3, 2, 300000, NULL, '2026-05-01T09:00:00Z', '2026-05-01T09:00:00Z', '2026-05-03T09:00:00Z'),
    (3, 'No history', 1, 2, NULL, 100000, NULL, '2026-12-05T09:00:00Z', '2026-12-05T09:00:00Z',
     '2026-12-05T09:00:00Z'),
    (4, 'Gone stage', 9, 2, 1, 900000, NULL, '2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z',
     '2026-12-01T09:00:00Z'),
    (5, 'Old, moved lately', 4, 3, 1, 400000, NULL, '2026-02-01T09:00:00Z', '2026-02-01T09:00:00Z',
     '2026-12-09T09:00:00Z'),
    (6, 'New and lost', 5, 2, 2, 200000, '  Too far  ', '2026-11-20T09:00:00Z', '2026-11-20T09:00:00Z',
     '2026-12-08T09:00:00Z'),
    (7, 'Moved, no history', 3, NULL, NULL, 700000, NULL, '2026-10-20T09:00:00Z', '2026-10-20T09:00:00Z',
     '2026-11-25T09:00:00Z'),
    (8, 'Previous period', 4, 3, 2, 600000, NULL, '2026-10-15T09:00:00Z', '2026-10-15T09:00:00Z',
     '2026-10-30T09:00:00Z');
  INSERT INTO activities (lead_id, kind, meta_json, created_at) VALUES
    (1, 'stage', '{"from": "new", "to": "trial"}', '2026-03-10T09:00:00Z'),
    (1, 'stage', '{"from": "trial", "to": "won"}', '2026-04-02T09:00:00Z'),
    (2, 'stage', '{"from": "new", "to": "Trial lesson"}', '2026-05-03T09:00:00Z'),
    (5, 'stage', '{"from": "new", "to": "Negotiation"}', '2026-02-10T09:00:00Z'),
    (5, 'stage', '{"from_stage": 1, "to_stage": 3}', '2026-02-11T09:00:00Z'),
    (5, 'stage', '{"from": "negotiation", "to": "won"}', '2026-12-09T09:00:00Z'),
    (6, 'stage', '{"from": "new", "to": "trial"}', '2026-11-25T09:00:00Z'),
    (6, 'stage', '{"from": "trial", "to": "lost"}', '2026-12-08T09:00:00Z'),
    (8, 'stage', '{"from": "new", "to": "trial"}', '2026-10-20T09:00:00Z'),
    (8, 'stage', '{"from": "trial", "to": "won"}', '2026-10-30T09:00:00Z'),
    (3, 'call', '{}', '2026-12-05T09:30:00Z');
  UPDATE activities SET user_id = 2, direction = 'out' WHERE kind = 'call';
  INSERT INTO calls (lead_id, user_id, direction, started_at, outcome) VALUES
    (6, 2, 'out', '2026-11-20T09:12:00Z', 'answered'), (8, 3, 'out', '2026-10-15T10:00:00Z', 'no_answer');
  INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at, sent_at) VALUES
    (5, 3, 'sms', 'out', 'Hello', 'sent', '2026-12-09T08:00:00Z', '2026-12-09T08:01:00Z'),
    (8, 3, 'sms', 'out', 'Hello', 'sent', '2026-10-15T09:05:00Z', NULL);
)sql";

struct OverviewBeside : testing::Test, test::OverviewDesk {
  OverviewBeside() : OverviewDesk("crm-overview-beside", kDesk) {}

  Json overview(const Json& args, db::BesideReaders* beside) {
    const insight::AgentScorer scorer = [](db::Connection&, std::int64_t id,
                                           std::int64_t) -> db::Result<insight::AgentScore> {
      return insight::AgentScore{id * 10, "C"};
    };
    auto conn = app->db.lock();
    auto reply = insight::report_overview_with(Json{{"id", 1}, {"role", "admin"}}, **conn, args, scorer, beside);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : Json();
  }
};

TEST_F(OverviewBeside, ReadersBesideGiveTheReplyOfOneConnection) {
  const Json cases[] = {Json{{"days", 30}}, Json{{"days", 7}}, Json{{"days", 30}, {"owner_id", 3}},
                        Json{{"days", 366}, {"owner_id", 2}}};
  for (const Json& args : cases) {
    SCOPED_TRACE(args.dump());
    db::BesideReaders readers(app.get());
    const Json alone = overview(args, nullptr);
    const Json beside = overview(args, &readers);
    EXPECT_EQ(beside, alone);
  }
  // The fixture reaches the figures the reads beside feed: a first touch, a
  // won step of the period, a lost reason and a journey's stays.
  const Json month = overview(Json{{"days", 30}}, nullptr);
  EXPECT_EQ(month["kpis"]["enrolled"]["value"], 1);
  EXPECT_EQ(month["kpis"]["contacted"]["value"], 3);
  EXPECT_EQ(month["lost_reasons"], Json::parse(R"([{"count": 1, "reason": "Too far"}])"));
  EXPECT_EQ(month["funnel"][1]["avg_days"], 11.5);
}

// The model read with readers beside equals the model read on one connection,
// lead by lead and step by step.
void expect_same_models(const insight::OverviewModel& beside, const insight::OverviewModel& alone) {
  ASSERT_EQ(beside.leads.size(), alone.leads.size());
  ASSERT_FALSE(alone.leads.empty());
  for (std::size_t i = 0; i < alone.leads.size(); ++i) {
    const auto& a = alone.leads[i];
    const auto& b = beside.leads[i];
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.first_contact, a.first_contact);
    EXPECT_EQ(b.lost_reason, a.lost_reason);
    ASSERT_EQ(b.journey.size(), a.journey.size()) << a.id;
    for (std::size_t k = 0; k < a.journey.size(); ++k) {
      EXPECT_EQ(b.journey[k].at, a.journey[k].at);
      EXPECT_EQ(b.journey[k].stage, a.journey[k].stage);
    }
  }
}

// An agent's figures read only their own leads, beside as well.
TEST_F(OverviewBeside, OneOwnersFiguresBesideMatchTheirsAlone) {
  for (const std::int64_t owner : {2, 3}) {
    SCOPED_TRACE(owner);
    auto conn = app->db.lock();
    db::BesideReaders readers(app.get());
    const insight::Period period = insight::make_period(30, db::now_seconds());
    const insight::OwnerFilter filter{true, owner};
    const auto alone =
        test::must(insight::load_overview_model(**conn, period, filter, nullptr, insight::ModelLeads::admitted));
    const auto beside =
        test::must(insight::load_overview_model(**conn, period, filter, &readers, insight::ModelLeads::admitted));
    expect_same_models(beside, alone);
  }
}

// The centre's history is read in parts of the lead ids at once. Leads with a
// move are added one by one, so that the parts' ends fall on leads with moves
// (lead 5's three, then the new ones) and each move must be read exactly once.
TEST_F(OverviewBeside, EveryLeadsJourneyBesideMatchesOneConnection) {
  auto conn = app->db.lock();
  const insight::Period period = insight::make_period(30, db::now_seconds());
  for (std::int64_t last = 9; last <= 20; ++last) {
    SCOPED_TRACE(last);
    test::must(db::execute_sql(**conn,
                               "INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at) "
                               "VALUES (?1, 'Later', 2, '2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z', "
                               "'2026-12-02T09:00:00Z')",
                               {last}));
    test::must(db::execute_sql(**conn,
                               "INSERT INTO activities (lead_id, kind, meta_json, created_at) "
                               "VALUES (?1, 'stage', '{\"from\": \"new\", \"to\": \"trial\"}', '2026-12-02T09:00:00Z')",
                               {last}));
    db::BesideReaders readers(app.get());
    const auto alone =
        test::must(insight::load_overview_model(**conn, period, {}, nullptr, insight::ModelLeads::every));
    const auto beside =
        test::must(insight::load_overview_model(**conn, period, {}, &readers, insight::ModelLeads::every));
    expect_same_models(beside, alone);
    const auto lead5 = std::find_if(alone.leads.begin(), alone.leads.end(), [](const auto& l) { return l.id == 5; });
    ASSERT_NE(lead5, alone.leads.end());
    EXPECT_EQ(lead5->journey.size(), 3u);  // came in, negotiation (named twice), won
  }
}

}  // namespace
