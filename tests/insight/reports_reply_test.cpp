// The overview's whole reply, its leaderboard scored by the team's real
// figures, on a desk of the cases its reads must get right: leads given to
// someone else after their work, a lead deleted with its rows left behind and
// its id written again for a new lead, touches on either side of the score's year and
// of the centre's midnight, touches dated after now, and an owner filter.
// The replies are the ones the engine gave before the team's leads handled
// were kept on write and the reads were made cheaper; any change shows here.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "insight/insight.hpp"
#include "insight/overview_desk.hpp"
#include "insight/reports_replies.hpp"
#include "lumoai/cards.hpp"
#include "support/process.hpp"
#include "support/workspace.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;

// Now is 2026-12-11T10:00:00Z; the score's year starts 2025-12-11T10:00:00Z
// and the centre's day of 11 December at 2026-12-10T19:00:00Z.
constexpr const char* kDesk = R"sql(
  INSERT INTO stages (id, key, name, position, kind, probability) VALUES
    (1, 'new', 'New', 0, 'open', 10), (2, 'trial', 'Trial lesson', 1, 'open', 40),
    (3, 'negotiation', 'Talks', 2, 'open', 70), (4, 'won', 'Enrolled', 3, 'won', 100),
    (5, 'lost', 'Lost', 4, 'lost', 0);
  INSERT INTO courses (id, name, duration_months) VALUES (1, 'English', 6);
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'boss', 'x', 'Boss', 'admin', '2025-01-01T00:00:00Z'),
    (2, 'aziza', 'x', 'Aziza', 'agent', '2025-01-01T00:00:00Z'),
    (3, 'bekzod', 'x', 'Bekzod', 'agent', '2025-01-01T00:00:00Z');
  INSERT INTO leads (id, full_name, stage_id, owner_id, course_id, value, created_at, updated_at, stage_changed_at)
  VALUES
    (1, 'Worked in the year', 4, 2, 1, 500000, '2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z', '2026-06-02T09:00:00Z'),
    (2, 'Aziza''s work, now Bekzod''s', 2, 2, NULL, 300000, '2026-05-01T09:00:00Z', '2026-05-01T09:00:00Z',
     '2026-05-03T09:00:00Z'),
    (3, 'Bekzod''s, now Aziza''s', 1, 3, NULL, 100000, '2026-12-10T18:59:59Z', '2026-12-10T18:59:59Z',
     '2026-12-10T18:59:59Z'),
    (4, 'Deleted', 4, 2, 1, 900000, '2026-02-01T09:00:00Z', '2026-02-01T09:00:00Z', '2026-07-01T09:00:00Z'),
    (5, 'At the year''s first instant', 4, 3, 1, 400000, '2025-11-01T09:00:00Z', '2025-11-01T09:00:00Z',
     '2026-12-10T19:00:00Z'),
    (6, 'Just before the year', 3, 3, NULL, 200000, '2025-10-01T09:00:00Z', '2025-10-01T09:00:00Z',
     '2025-10-02T09:00:00Z'),
    (7, 'Touched later than now too', 2, 2, NULL, 700000, '2026-09-01T09:00:00Z', '2026-09-01T09:00:00Z',
     '2026-09-02T09:00:00Z'),
    (8, 'Touched later than now only', 1, 3, NULL, 600000, '2026-12-10T19:00:00Z', '2026-12-10T19:00:00Z',
     '2026-12-10T19:00:00Z'),
    (9, 'Nobody''s', 5, NULL, NULL, 50000, '2026-11-01T09:00:00Z', '2026-11-01T09:00:00Z', '2026-11-20T09:00:00Z'),
    (10, 'Deleted, id taken again', 1, 3, NULL, 80000, '2026-08-01T09:00:00Z', '2026-08-01T09:00:00Z',
     '2026-08-01T09:00:00Z');
  INSERT INTO activities (lead_id, user_id, kind, direction, meta_json, created_at) VALUES
    (1, NULL, 'stage', NULL, '{"from": "new", "to": "won"}', '2026-06-02T09:00:00Z'),
    (1, 2, 'note', NULL, '{}', '2026-06-01T09:00:00Z'),
    (2, 2, 'call', 'out', '{}', '2026-07-01T09:00:00Z'),
    (2, 3, 'note', NULL, '{}', '2025-11-01T09:00:00Z'),
    (4, 2, 'sms', 'out', '{}', '2026-06-01T09:00:00Z'),
    (5, NULL, 'stage', NULL, '{"from": "trial", "to": "won"}', '2026-12-10T19:00:00Z'),
    (5, 3, 'note', NULL, '{}', '2025-12-11T10:00:00Z'),
    (6, 3, 'note', NULL, '{}', '2025-12-11T09:59:59Z'),
    (7, 2, 'note', NULL, '{}', '2026-12-12T09:00:00Z'),
    (9, 2, 'email', 'out', '{}', '2026-11-02T09:00:00Z'),
    (10, 3, 'app', 'out', '{}', '2026-08-02T09:00:00Z');
  INSERT INTO calls (lead_id, user_id, direction, started_at, duration_sec, outcome) VALUES
    (2, 2, 'out', '2026-07-01T09:10:00Z', 120, 'interested'),
    (3, 3, 'out', '2026-12-10T18:59:59Z', 60, 'no_answer'),
    (3, 2, 'out', '2026-12-10T19:00:00Z', 90, 'callback'),
    (4, 2, 'out', '2026-06-01T10:00:00Z', 300, 'enrolled'),
    (7, 2, 'out', '2026-10-01T09:00:00Z', 45, 'busy'),
    (8, 3, 'out', '2026-12-12T08:00:00Z', 30, 'interested'),
    (10, 3, 'out', '2026-08-03T09:00:00Z', 200, 'trial_booked');
  INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at, sent_at) VALUES
    (3, 2, 'sms', 'in', 'Hi', 'received', '2026-12-10T20:00:00Z', NULL),
    (3, 2, 'sms', 'out', 'Hello', 'sent', '2026-12-10T21:00:00Z', '2026-12-10T21:01:00Z'),
    (4, 2, 'sms', 'out', 'Hello', 'sent', '2026-06-01T11:00:00Z', NULL),
    (7, 2, 'sms', 'out', 'Hello', 'queued', '2026-12-13T09:00:00Z', NULL);
  -- Given to someone else after the work.
  UPDATE leads SET owner_id = 3 WHERE id = 2;
  UPDATE leads SET owner_id = 2 WHERE id = 3;
  -- Deleted with the rows that name it left behind; a new lead is written with one's id.
  DELETE FROM leads WHERE id IN (4, 10);
  INSERT INTO leads (id, full_name, stage_id, owner_id, value, created_at, updated_at, stage_changed_at) VALUES
    (10, 'New on an old id', 1, 3, 90000, '2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z', '2026-12-01T09:00:00Z');
)sql";

struct OverviewReplies : testing::Test, test::OverviewDesk {
  OverviewReplies() : OverviewDesk("crm-overview-replies", kDesk) {}

  Json overview(const Json& args) {
    auto conn = app->db.lock();
    auto reply = insight::report_overview(Json{{"id", 1}, {"role", "admin"}}, **conn, args, app.get());
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : Json();
  }
};

TEST_F(OverviewReplies, StayWhatTheyWere) {
  ASSERT_EQ(test::kOverviewReplies.size(), 4u);
  for (const auto& [args, reply] : test::kOverviewReplies) {
    SCOPED_TRACE(args);
    EXPECT_EQ(overview(Json::parse(args)), Json::parse(reply));
  }
}

// The desk reaches the edges of the leads handled, which the leaderboard's
// scores rest on: in the score's year Aziza worked leads 1, 3 (given to her,
// touched after the centre's midnight) and 7 (touched later than now too);
// Bekzod lead 5 (at the year's first instant) and the lead on lead 10's id
// (the deleted lead's rows left behind); lead 2 is nobody's work any more,
// lead 6 was touched a second too early and lead 8 only later than now.
TEST_F(OverviewReplies, TheYearsLeadsHandledAsWorkedOutByHand) {
  auto conn = app->db.lock();
  const lumoai::TeamFigures team =
      test::must(lumoai::team_figures(**conn, "2025-12-11T10:00:00Z", "2026-12-11T10:00:00Z", "2026-12-11T10:00:00Z"));
  EXPECT_EQ(team.of(2).leads_handled, 3);
  EXPECT_EQ(team.of(3).leads_handled, 2);
}

}  // namespace
