// A lead's history pulled from the fake centre over HTTP, and the team
// activity step that chooses whose history to pull.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/settings.hpp"
#include "support/fake_centre_history.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

// Runs pull_lead_history and pull_team_activity against a fake centre over HTTP and checks the
// database rows and the requests that result. A history pull reads a lead's touches and stage
// history, stores them as activities and sets the lead's times. The team activity step picks leads
// from a feed by way of the "activity" mark, adds never-synced ones, pulls their histories and
// then moves the mark. The clock is fixed at this instant, so a history_synced_at equal to it
// shows that the lead was pulled during the test.
constexpr std::string_view kNow = "2026-12-12T12:00:00Z";

// Linked desk whose fake centre also serves touches, stage histories and the activity feed from
// the shared `history` state. The centre answers requests from that state, so tests hold its mutex
// while they change it and let go before they pull. SetUp fixes the clock and TearDown frees it
// again, so the fixed time does not leak into later tests of the same process.
struct HistoryDesk : test::LinkedDesk {
  std::shared_ptr<fake_centre::HistoryState> history = fake_centre::add_history_endpoints(centre);

  void SetUp() override { db::fix_clock(db::parse_instant(kNow)); }
  void TearDown() override { db::fix_clock(std::nullopt); }

  // Local lead `id` kept at the centre as `centre_id`.
  void add_lead(std::int64_t id, std::int64_t centre_id, const std::string& updated_at = "2026-12-01T00:00:00Z",
                bool synced = false) {
    // Inserting inside a pull transaction keeps the new lead out of the outbox, as if it had come
    // from the centre. A plain insert would count as an unsent local change, and that alters how a
    // history pull treats the stage time.
    test::must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
      CRM_TRY(db::execute_sql(conn(), R"sql(
        INSERT INTO leads (id, full_name, stage_id, external_id, created_at, updated_at, stage_changed_at,
                           history_synced_at)
        VALUES (?1, 'Lead', 1, ?2, ?3, ?3, '2026-12-05T10:00:00Z', ?4))sql",
                              {id, std::to_string(centre_id), updated_at,
                               synced ? std::optional<std::string>("2026-12-01T00:00:00Z") : std::nullopt}));
      return {};
    }));
    std::lock_guard hold(history->mutex);
    // The centre has to know the lead too; its touches and stage entries are added by the tests
    // that need them.
    history->leads[centre_id] = {{"id", centre_id}};
  }
  Json lead_times(std::int64_t id) {
    return query("SELECT stage_changed_at, last_contact_at, history_synced_at FROM leads WHERE id = ?1", {id}).at(0);
  }
  std::int64_t activities() { return count("SELECT COUNT(*) FROM activities"); }
  std::int64_t lead_updated_events() { return count("SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"); }
  crm_sync::SyncResult<bool> pull(std::int64_t lead_id, std::int64_t centre_id) {
    return crm_sync::pull_lead_history(*app, lead_id, std::to_string(centre_id));
  }
};

using LeadHistory = HistoryDesk;

TEST_F(LeadHistory, OutboundTouchesMoveLastContactForwardAndStagesSetTheStageTime) {
  add_lead(1, 100);
  add_lead(2, 200);
  // Later than any outbound touch the centre will give for lead 2 (the latest is 11:00), so the
  // pull must leave it standing.
  run("UPDATE leads SET last_contact_at = '2026-12-10T11:30:00Z' WHERE id = 2");
  for (const std::int64_t lead : {100, 200}) {
    // A touch that lacks the member altogether, not one with an empty direction, must still be
    // stored as an activity.
    Json missing_direction = fake_centre::centre_touch(lead + 3, "sms", "", "Third", "2026-12-10T10:00:00Z");
    missing_direction.erase("direction");
    std::lock_guard hold(history->mutex);
    // The newest touch, at 12:00, is inbound. The last contact must therefore come out as 11:00,
    // from the latest outbound one, and not as the latest time in the list.
    history->touches[lead] = {
        fake_centre::centre_touch(lead + 1, "sms", "outbound", "First", "2026-12-10T09:00:00Z"),
        fake_centre::centre_touch(lead + 2, "phone", "outbound", "Second", "2026-12-10T11:00:00Z"), missing_direction,
        fake_centre::centre_touch(lead + 4, "sms", "inbound", "Reply", "2026-12-10T12:00:00Z")};
    history->stage_history[lead] = {
        fake_centre::centre_stage_entry(lead + 1, "", "new", "New", "2026-12-01T08:00:00Z"),
        fake_centre::centre_stage_entry(lead + 2, "new", "qualified", "Qualified", "2026-12-01T09:00:00Z")};
  }
  ASSERT_TRUE(pull(1, 100).ok());
  const auto second = pull(2, 200);
  ASSERT_TRUE(second.ok());
  // True means that the history was applied; a pull the centre refuses also succeeds, but returns
  // false.
  EXPECT_TRUE(second.value());
  // stage_changed_at follows the latest entry even when it lies before the stored one.
  EXPECT_EQ(lead_times(1), Json::parse(R"({"stage_changed_at":"2026-12-01T09:00:00Z",
    "last_contact_at":"2026-12-10T11:00:00Z","history_synced_at":"2026-12-12T12:00:00Z"})"));
  EXPECT_EQ(lead_times(2).at("last_contact_at"), "2026-12-10T11:30:00Z");
  // Two leads with four touches and two stage entries each make 12 activities.
  EXPECT_EQ(activities(), 12);
  const auto touches = centre.requests_to("GET", "/crm/leads/100/touches/");
  ASSERT_EQ(touches.size(), 1u);
  EXPECT_EQ(touches[0].query, (std::multimap<std::string, std::string>{{"page_size", "100"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl IN ('leads', 'activities')"),
            0);  // nothing goes back to the centre

  // Pulled again: no new entries, the lead columns set again from the same times.
  run("UPDATE leads SET stage_changed_at = '2026-12-11T00:00:00Z', history_synced_at = NULL WHERE id = 1");
  // The stored stage time was moved to 2026-12-11 by hand, so getting 2026-12-01 back shows that
  // the column is set from the entries even when none of them is new.
  ASSERT_TRUE(pull(1, 100).ok());
  EXPECT_EQ(activities(), 12);
  EXPECT_EQ(lead_times(1).at("stage_changed_at"), "2026-12-01T09:00:00Z");
  EXPECT_EQ(lead_times(1).at("history_synced_at"), "2026-12-12T12:00:00Z");
}

TEST_F(LeadHistory, AnUnsentLocalChangeKeepsTheStageTimeOnly) {
  add_lead(1, 100);
  {
    std::lock_guard hold(history->mutex);
    history->touches[100] = {fake_centre::centre_touch(1, "sms", "outbound", "Hi", "2026-12-10T09:00:00Z")};
    history->stage_history[100] = {fake_centre::centre_stage_entry(1, "new", "won", "Won", "2026-12-01T08:00:00Z")};
  }
  run("UPDATE leads SET full_name = 'Renamed here' WHERE id = 1");  // captured by the outbox
  // Guards the setup: without a waiting outbox row, the pull would be free to overwrite the stage
  // time and the test would prove nothing.
  ASSERT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'leads'"), 1);
  ASSERT_TRUE(pull(1, 100).ok());
  // The stage time stays at the desk's 2026-12-05 although the centre's entry says 2026-12-01. The
  // last contact and the sync time still move, since the waiting change does not hold those back.
  EXPECT_EQ(lead_times(1), Json::parse(R"({"stage_changed_at":"2026-12-05T10:00:00Z",
    "last_contact_at":"2026-12-10T09:00:00Z","history_synced_at":"2026-12-12T12:00:00Z"})"));
  // One touch and one stage entry: the stage entry is stored as an activity even though its time
  // is not taken over to the lead.
  EXPECT_EQ(activities(), 2);
}

TEST_F(LeadHistory, ARefusedHistoryAppliesNothingButCountsAsPulled) {
  struct Case {
    const char* name;
    std::optional<int> touches_status;  // none: 200 from the lists
    std::optional<int> stages_status;
  };
  // One refused list is enough to drop both. In the 404 case the touches are served with an
  // outbound one among them, yet neither an activity nor a last contact may come of it.
  const Case cases[] = {{"stage history 404", std::nullopt, 404},
                        {"touches 500", 500, std::nullopt},
                        {"touches 429", 429, std::nullopt},
                        {"both 403", 403, 403}};
  std::int64_t lead = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_lead(lead, lead * 100);
    {
      std::lock_guard hold(history->mutex);
      history->touches[lead * 100] = {fake_centre::centre_touch(1, "sms", "outbound", "Hi", "2026-12-10T09:00:00Z")};
    }
    const std::string path = "/crm/leads/" + std::to_string(lead * 100);
    if (c.touches_status) centre.script("GET", path + "/touches/", Reply::refusal(*c.touches_status, "refused"));
    if (c.stages_status) centre.script("GET", path + "/stage-history/", Reply::refusal(*c.stages_status, "refused"));
    const auto pulled = pull(lead, lead * 100);
    ASSERT_TRUE(pulled.ok());
    EXPECT_FALSE(pulled.value());
    // The sync time is set despite the refusal, so the lead no longer counts as never synced and
    // does not take a place in the next pass over such leads.
    EXPECT_EQ(lead_times(lead), Json::parse(R"({"stage_changed_at":"2026-12-05T10:00:00Z",
      "last_contact_at":null,"history_synced_at":"2026-12-12T12:00:00Z"})"));
    ++lead;
  }
  // Counted after the loop, so it covers the leads of all the cases together.
  EXPECT_EQ(activities(), 0);
}

TEST_F(LeadHistory, ListsThatAreNotArraysCountAsEmpty) {
  add_lead(1, 100);
  // Both requests succeed, but with an object and a null where lists belong. That is an empty
  // history and returns true, unlike a refusal, which returns false.
  centre.script("GET", "/crm/leads/100/touches/", Reply::data(Json::object()));
  centre.script("GET", "/crm/leads/100/stage-history/", Reply::data(nullptr));
  const auto pulled = pull(1, 100);
  ASSERT_TRUE(pulled.ok());
  EXPECT_TRUE(pulled.value());
  EXPECT_EQ(lead_times(1).at("history_synced_at"), "2026-12-12T12:00:00Z");
}

TEST_F(LeadHistory, AnUnreachableCentreWritesNothing) {
  add_lead(1, 100);
  centre.stop();
  const auto pulled = pull(1, 100);
  ASSERT_FALSE(pulled.ok());
  EXPECT_TRUE(pulled.error().is_offline());
  // Being offline is an error, not an answer from the centre, so the lead stays never synced and
  // can be picked again by a later pass.
  EXPECT_EQ(lead_times(1).at("history_synced_at"), Json());
}

TEST_F(LeadHistory, OnlyTheFirstHundredTouchesAreTaken) {
  add_lead(1, 100);
  {
    std::lock_guard hold(history->mutex);
    Json many = Json::array();
    // The list holds 150 touches while the pull asks for one page of 100 and does not go on to the
    // next, so the last 50 are left out.
    for (int i = 1; i <= 150; ++i)
      many.push_back(
          fake_centre::centre_touch(i, "sms", "inbound", "Text " + std::to_string(i), "2026-12-10T09:00:00Z"));
    history->touches[100] = many;
  }
  ASSERT_TRUE(pull(1, 100).ok());
  EXPECT_EQ(activities(), 100);
  EXPECT_EQ(lead_times(1).at("last_contact_at"), Json());  // inbound touches are no contact of ours
}

TEST_F(LeadHistory, AnEntryThatCannotBeStoredIsSkippedAndTheRestLands) {
  add_lead(1, 100);
  // The trigger makes SQLite refuse one row in the middle of the list. A temporary trigger exists
  // only on the connection that created it, so this works because the pull writes through that
  // same connection.
  run("CREATE TEMP TRIGGER refuse_poison BEFORE INSERT ON activities WHEN NEW.body = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    std::lock_guard hold(history->mutex);
    // The refused touch carries the latest time, 11:00, and comes between the other two. This
    // shows both that the loop goes on after a failure and that the last contact is taken from
    // stored touches, giving 10:00.
    history->touches[100] = {fake_centre::centre_touch(1, "sms", "outbound", "Before", "2026-12-10T09:00:00Z"),
                             fake_centre::centre_touch(2, "sms", "outbound", "poison", "2026-12-10T11:00:00Z"),
                             fake_centre::centre_touch(3, "sms", "outbound", "After", "2026-12-10T10:00:00Z")};
  }
  const auto pulled = pull(1, 100);
  ASSERT_TRUE(pulled.ok());
  EXPECT_EQ(query("SELECT external_id FROM activities ORDER BY id"),
            Json::parse(R"([{"external_id":"touch:1"},{"external_id":"touch:3"}])"));
  // The skipped touch does not count as a contact either.
  EXPECT_EQ(lead_times(1).at("last_contact_at"), "2026-12-10T10:00:00Z");
  EXPECT_EQ(lead_times(1).at("history_synced_at"), "2026-12-12T12:00:00Z");
}

using TeamActivity = HistoryDesk;

TEST_F(TeamActivity, FirstPullReadsNoFeedAndWorksThroughTwelveNeverSyncedLeadsNewestFirst) {
  // Seconds run from 11 for lead 1 to 24 for lead 14, so a higher id means a later change.
  // Starting at 10 + id keeps them at two digits.
  for (std::int64_t id = 1; id <= 14; ++id)
    add_lead(id, 1000 + id, "2026-12-01T00:00:" + std::to_string(10 + id) + "Z");
  // The newest lead of all; it would come first if the step did not leave out leads that already
  // have a sync time.
  add_lead(15, 1015, "2026-12-01T00:00:59Z", true);  // already synced
  ASSERT_TRUE(crm_sync::pull_team_activity(*app, true).ok());
  EXPECT_TRUE(centre.requests_to("GET", "/crm/team-activity/").empty());
  // Twelve of the fourteen are taken in one pass, which leaves the two oldest, 1 and 2, for a
  // later one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE history_synced_at IS NULL"), 2);
  EXPECT_EQ(query("SELECT id FROM leads WHERE history_synced_at IS NULL ORDER BY id"),
            Json::parse(R"([{"id":1},{"id":2}])"));
  // With no feed read there is no entry time to use, so the mark starts at the current time.
  EXPECT_EQ(crm_sync::sync_mark(conn(), "activity"), "2026-12-12T12:00:00Z");
  // One event stands for the whole pass, not one for each of the twelve leads.
  EXPECT_EQ(lead_updated_events(), 1);
}

TEST_F(TeamActivity, TheFeedStartsADayBeforeTheMark) {
  struct Case {
    const char* mark;
    const char* from;
  };
  // The day is taken off the instant and only the date is sent: 2026-12-11T00:10 becomes
  // 2026-12-10. A mark that is no time falls back to a day before now, and 2026-12-12 gives
  // 2026-12-11.
  const Case cases[] = {
      {"2026-12-11T18:55:00Z", "2026-12-10"}, {"2026-12-11T00:10:00Z", "2026-12-10"}, {"not a time", "2026-12-11"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    // Without this, the requests of the earlier cases would still be counted and the check for
    // exactly one would fail from the second case on.
    centre.clear_requests();
    test::must(crm_sync::set_sync_mark(conn(), "activity", c.mark));
    ASSERT_TRUE(crm_sync::pull_team_activity(*app, false).ok());
    const auto asked = centre.requests_to("GET", "/crm/team-activity/");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query,
              (std::multimap<std::string, std::string>{{"from", c.from}, {"page", "1"}, {"page_size", "100"}}));
  }
  EXPECT_EQ(lead_updated_events(), 0);  // no history pulled, no event
}

TEST_F(TeamActivity, EntriesAfterTheMarkSelectLeadsOnceInFeedOrderThenNeverSyncedOnes) {
  test::must(crm_sync::set_sync_mark(conn(), "activity", "2026-12-11T10:00:00Z"));
  add_lead(1, 101, "2026-12-01T00:00:00Z", true);
  add_lead(2, 102, "2026-12-01T00:00:00Z", true);
  add_lead(3, 103, "2026-12-01T00:00:00Z", true);
  add_lead(4, 104, "2026-12-02T00:00:00Z");  // never synced
  {
    std::lock_guard hold(history->mutex);
    // Only the entries for 103 select a lead. The one for 102 equals the mark once its offset is
    // taken off, 999 has no local lead, 101 is older than the mark, "101" as text is no lead id,
    // and "soon" is no time. The second entry for 103 must not pull it again.
    history->feed = {fake_centre::feed_entry(102, "2026-12-11T15:00:00+05:00"),  // 10:00:00Z: not later
                     fake_centre::feed_entry(103, "2026-12-11T10:00:01Z"),
                     fake_centre::feed_entry(999, "2026-12-11T10:00:02Z"),  // not on this desk
                     fake_centre::feed_entry(101, "2026-12-11T09:00:00Z"),
                     {{"time", "2026-12-11T11:00:00Z"}, {"lead", "101"}},  // moves the mark, names no lead
                     {{"time", "soon"}, {"lead", 101}},
                     fake_centre::feed_entry(103, "2026-12-11T10:30:00Z")};
  }
  ASSERT_TRUE(crm_sync::pull_team_activity(*app, false).ok());
  std::vector<std::string> pulled;
  // A history pull asks for the touches once, so these paths give the pulled leads in order.
  for (const auto& request : centre.requests())
    if (request.path.ends_with("/touches/")) pulled.push_back(request.path);
  // Lead 103 comes from the feed; 104 is not in it and follows because it was never synced.
  EXPECT_EQ(pulled, (std::vector<std::string>{"/crm/leads/103/touches/", "/crm/leads/104/touches/"}));
  // The latest time read wins, 11:00, even though its entry selected no lead.
  EXPECT_EQ(crm_sync::sync_mark(conn(), "activity"), "2026-12-11T11:00:00Z");
  EXPECT_EQ(lead_updated_events(), 1);
}

TEST_F(TeamActivity, AtMostTwentyFourLeadsAndFivePages) {
  test::must(crm_sync::set_sync_mark(conn(), "activity", "2026-12-01T00:00:00Z"));
  // Already synced, so these leads can be picked only through the feed. Their centre ids 101 to
  // 130 are the ones the feed entries cycle through.
  for (std::int64_t id = 1; id <= 30; ++id) add_lead(id, 100 + id, "2026-12-01T00:00:00Z", true);
  add_lead(31, 131);  // never synced, but the touched leads fill the pass
  {
    std::lock_guard hold(history->mutex);
    for (int i = 0; i < 600; ++i)
      history->feed.push_back(fake_centre::feed_entry(101 + i % 30, "2026-12-11T12:00:00Z"));
  }
  ASSERT_TRUE(crm_sync::pull_team_activity(*app, false).ok());
  // 600 entries at 100 a page would fill six pages; reading stops after five.
  EXPECT_EQ(centre.requests_to("GET", "/crm/team-activity/").size(), 5u);
  // add_lead gives synced leads an older sync time, so this counts just the leads pulled now: 24
  // of the 30 that the feed names.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE history_synced_at = '2026-12-12T12:00:00Z'"), 24);
  EXPECT_EQ(lead_times(31).at("history_synced_at"), Json());
  EXPECT_EQ(lead_updated_events(), 1);
}

TEST_F(TeamActivity, APageOlderThanTheMarkEndsThePaging) {
  test::must(crm_sync::set_sync_mark(conn(), "activity", "2026-12-11T10:00:00Z"));
  {
    std::lock_guard hold(history->mutex);
    // The first page holds entries 0 to 99, and its last one, number 99, is already older than the
    // mark. That alone must stop the paging, although the feed has 250 entries.
    for (int i = 0; i < 250; ++i)
      history->feed.push_back(fake_centre::feed_entry(5, i < 99 ? "2026-12-11T12:00:00Z" : "2026-12-11T08:00:00Z"));
  }
  ASSERT_TRUE(crm_sync::pull_team_activity(*app, false).ok());
  EXPECT_EQ(centre.requests_to("GET", "/crm/team-activity/").size(), 1u);
  // The mark takes the latest time seen, not that of the older entry that ended the paging.
  EXPECT_EQ(crm_sync::sync_mark(conn(), "activity"), "2026-12-11T12:00:00Z");
}

TEST_F(TeamActivity, AFailedHistoryPullStopsThePassAndKeepsTheMark) {
  test::must(crm_sync::set_sync_mark(conn(), "activity", "2026-12-11T10:00:00Z"));
  for (std::int64_t id = 1; id <= 4; ++id) add_lead(id, 100 + id, "2026-12-01T00:00:00Z", true);
  {
    std::lock_guard hold(history->mutex);
    for (std::int64_t id = 1; id <= 4; ++id)
      history->feed.push_back(fake_centre::feed_entry(100 + id, "2026-12-11T12:00:00Z"));
  }
  // A 401 ends the session and is returned as an error, unlike the 403, 404, 429 and 500 answers,
  // which count as a refused history and let the pull succeed.
  centre.script("GET", "/crm/leads/103/stage-history/", Reply::refusal(401, "unauthorized"));
  const auto pass = crm_sync::pull_team_activity(*app, false);
  ASSERT_FALSE(pass.ok());
  EXPECT_TRUE(pass.error().ended_session());
  // Leads are pulled in feed order, so 104 comes after the failing 103 and must not be asked for.
  EXPECT_TRUE(centre.requests_to("GET", "/crm/leads/104/touches/").empty());
  // Keeping the old mark means that the next pass finds the same entries again; moving it would
  // lose the leads that were not reached.
  EXPECT_EQ(crm_sync::sync_mark(conn(), "activity"), "2026-12-11T10:00:00Z");
  // The event belongs to a completed pass, so none is sent although 101 and 102 were pulled before
  // the failure.
  EXPECT_EQ(lead_updated_events(), 0);
}

TEST_F(TeamActivity, ARefusedFeedStillWorksThroughNeverSyncedLeads) {
  add_lead(1, 101);
  // A refused feed is treated like one without entries: the pass goes on to the never-synced leads
  // and succeeds.
  centre.script("GET", "/crm/team-activity/", Reply::refusal(404, "not_found"));
  ASSERT_TRUE(crm_sync::pull_team_activity(*app, false).ok());
  EXPECT_EQ(lead_times(1).at("history_synced_at"), "2026-12-12T12:00:00Z");
  // No mark was stored and no entry was read, so the mark is set to the current time.
  EXPECT_EQ(crm_sync::sync_mark(conn(), "activity"), "2026-12-12T12:00:00Z");
}

}  // namespace
