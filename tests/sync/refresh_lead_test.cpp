// Opening a lead on a linked desk refreshes it from the fake centre: the gate,
// the four requests in order, the pauses and the time budget.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "support/fake_centre_history.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/statement_plans.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using namespace std::chrono_literals;

// The tests drive a refresh at two levels: open() goes through refresh_lead_from_centre with a
// session token, while the budget tests call refresh_lead directly, most of them with a clock they
// control. RefreshDesk prepares a session, a stage and two leads, and gives the fake centre newer
// records of those leads, so a refresh shows as "Old name" turning into "Fresh name". The checks
// then read the centre's request log and the desk's tables. The pauses are kept outside the
// fixture, which is why it clears them when it is built and when it goes.
constexpr const char* kToken = "open-token";

// The table-driven tests build one of these per case and must call SetUp themselves, as gtest
// calls it only for the test's own fixture. Two desks are then alive at once, sharing the refresh
// memory and the sync status.
struct RefreshDesk : test::LinkedDesk {
  // Set up after the base class, so the centre it registers with already exists. The tests change
  // this state only while holding its mutex.
  std::shared_ptr<fake_centre::HistoryState> history = fake_centre::add_history_endpoints(centre);

  RefreshDesk() {
    // Both kinds of pause are cleared: a lead remembered as just refreshed, or an offline mark
    // younger than thirty seconds, would keep a later test from sending any request.
    crm_sync::forget_lead_refreshes();
    auto status = crm_sync::sync_status().lock();
    status->offline_at.reset();
  }
  ~RefreshDesk() override { crm_sync::forget_lead_refreshes(); }
  void TestBody() override {}  // also used as a second, fresh desk inside a test

  void SetUp() override {
    // The table holds the token's digest, so open() must pass the plain token for the session to
    // be found.
    run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')", {db::token_digest(kToken)});
    test::must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
      // The external id '1' is the stage number the fake lead records carry, which lets a
      // refreshed lead find its stage.
      CRM_TRY(db::execute_sql(conn(),
                              "INSERT INTO stages (id, key, name, position, external_id) "
                              "VALUES (1, 'stage-1', 'Stage 1', 10, '1')"));
      return {};
    }));
    // Two leads let the tests tell a pause on one lead from a pause on all of them.
    add_lead(1, "100");
    add_lead(2, "200");
  }

  // Puts a lead on the desk and, if it has a centre id, a newer record with one touch and one
  // follow-up at the centre. Both of these are numbered one above the lead: lead 100 gets touch
  // 101 and follow-up 101. The desk's row goes in through a pull transaction and must leave
  // nothing in sync_outbox, since the first test counts no lead rows there.
  void add_lead(std::int64_t id, std::optional<std::string> centre_id) {
    test::must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
      CRM_TRY(db::execute_sql(conn(), R"sql(
        INSERT INTO leads (id, full_name, stage_id, owner_id, external_id, created_at, updated_at, stage_changed_at)
        VALUES (?1, 'Old name', 1, 1, ?2, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'))sql",
                              {id, centre_id}));
      return {};
    }));
    // A lead without a centre id exists on the desk alone, and there would be no number to parse
    // below.
    if (!centre_id) return;
    const std::int64_t number = std::stoll(*centre_id);
    std::lock_guard hold(history->mutex);
    history->leads[number] = fake_centre::centre_lead(number, "Fresh name", 1, 1, "2026-12-12T09:00:00Z");
    history->touches[number] = {
        fake_centre::centre_touch(number + 1, "sms", "outbound", "Hello", "2026-12-12T08:00:00Z")};
    history->follow_ups[number] = {fake_centre::centre_follow_up(number + 1, number, "Call back", 1,
                                                                 "2026-12-20T09:00:00Z", "2026-12-12T09:00:00Z")};
  }

  // Whether the refresh says it changed the lead.
  bool open(Json id, std::optional<std::string> token = std::string(kToken)) {
    // The id travels as raw JSON, not as an integer, so the gate's cases can send text, a fraction
    // or null through the same call.
    return crm_sync::refresh_lead_from_centre(app, Json{{"id", std::move(id)}}, token);
  }
  bool offline_marked() { return crm_sync::sync_status().lock()->offline_at.has_value(); }
  // Keeps the order of the requests but drops their query, so page_size has to be checked on the
  // request itself. Requests outside /crm/ are left out, or they would upset the exact
  // comparisons.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    for (const auto& request : centre.requests())
      if (request.path.starts_with("/crm/")) paths.push_back(request.method + " " + request.path);
    return paths;
  }
  // For "100" this gives the lead's own path, then its touches/, stage-history/ and follow-ups/.
  // The tests compare whole vectors, so a changed order fails as surely as a missing request.
  std::vector<std::string> full_refresh(const std::string& centre_id) {
    const std::string lead = "GET /crm/leads/" + centre_id + "/";
    return {lead, lead + "touches/", lead + "stage-history/", lead + "follow-ups/"};
  }
  Json name_of(std::int64_t id) {
    // at(0) throws when the lead has no row, so a vanished lead cannot pass for one with an empty
    // name.
    return query("SELECT full_name FROM leads WHERE id = ?1", {id}).at(0).at("full_name");
  }
  std::int64_t events(const char* kind) { return count("SELECT COUNT(*) FROM events WHERE kind = ?1", {kind}); }
};

// A clock that moves only as the fake centre is asked: each request moves it
// on by the time the test says that request took (by path). What the budget
// allows then comes out the same however busy the machine is. A request
// scripted to answer later than its time-out meets its real time-out, which
// the budget cut to what this clock says is left.
struct CentreTime {
  // Held by reference: the desk that owns the centre has to outlive this clock.
  const fake_centre::FakeCentre& centre;
  // A path that is not listed takes no time at all on this clock.
  std::map<std::string, std::chrono::milliseconds> took;
  crm_sync::Clock::time_point start = crm_sync::Clock::now();

  // Adds up the whole request log on every call, so nothing has to be advanced by hand. With 1500
  // ms for the lead and 100 ms for its touches, the time is start + 1.6 s once both are in the
  // log, even if the answers came at once.
  crm_sync::Clock::time_point now() const {
    auto at = start;
    for (const auto& request : centre.requests()) {
      const auto found = took.find(request.path);
      if (found != took.end()) at += found->second;
    }
    return at;
  }
  crm_sync::RefreshWindow window(crm_sync::Clock::duration budget) const {
    // The window's clock points back at this object, which must live as long as the window is
    // used; the tests keep it in a named local for that.
    return {start, budget, [this] { return now(); }};
  }
};

// The answer, or one that comes after any time-out the refresh gives.
Reply answered(Reply reply, bool too_late) {
  // Far beyond the 2 s time-out the tests pass, so the client gives up first even on a slow
  // machine.
  if (too_late) reply.delay = 10s;
  return reply;
}

using LeadRefresh = RefreshDesk;

TEST_F(LeadRefresh, OpeningALeadBringsItsRecordHistoryAndFollowUpsQuietly) {
  open(1);
  EXPECT_EQ(asked(), full_refresh("100"));
  const auto lead_request = centre.requests_to("GET", "/crm/leads/100/follow-ups/");
  ASSERT_EQ(lead_request.size(), 1u);
  // Compares the whole query, so an extra parameter would fail as well.
  EXPECT_EQ(lead_request[0].query, (std::multimap<std::string, std::string>{{"page_size", "100"}}));
  EXPECT_EQ(name_of(1), "Fresh name");
  // A touch is stored under its number with a "touch:" prefix, a follow-up under the bare number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE lead_id = 1 AND external_id = 'touch:101'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE lead_id = 1 AND external_id = '101'"), 1);
  // What came from the centre must not be queued to go back there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl IN ('leads', 'tasks', 'activities')"), 0);
  // Four answers were stored, yet the lead is announced once, and the new task is not announced
  // separately.
  EXPECT_EQ(events("lead.updated"), 1);
  EXPECT_EQ(events("lead.created"), 0);
  EXPECT_EQ(events("task.changed"), 0);
}

TEST_F(LeadRefresh, ALeadNewToTheDeskAnnouncesNoCreation) {
  run("INSERT INTO leads (id, full_name, stage_id, external_id, created_at, updated_at, stage_changed_at) "
      "VALUES (3, 'Kept', 1, '300', 'x', 'x', 'x')");
  {
    // The centre answers lead 300 with the record of a lead the desk has not seen.
    std::lock_guard hold(history->mutex);
    // The record is filed under 300 but carries the number 777, so storing it adds a second lead
    // instead of updating lead 3.
    history->leads[300] = fake_centre::centre_lead(777, "Someone new", 1, 1, "2026-12-12T09:00:00Z");
  }
  open(3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE external_id = '777'"), 1);
  EXPECT_EQ(events("lead.created"), 0);
}

TEST_F(LeadRefresh, TheGateSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(RefreshDesk&)> prepare;
    Json id;
    std::optional<std::string> token;
  };
  // Each case shuts the gate in one way and leaves the rest in order, so a request in the log
  // points at the check that failed. The text "1" and the number 1.5 must not be turned into lead
  // 1.
  const Case cases[] = {
      {"no session", [](RefreshDesk&) {}, 1, std::nullopt},
      {"a token nobody holds", [](RefreshDesk&) {}, 1, std::string("someone-else")},
      {"sample mode", [](RefreshDesk& d) { centre::set_mode(*d.app, "sample"); }, 1, kToken},
      {"nobody holds a key", [](RefreshDesk& d) { (void)centre::take_key(*d.app, 1); }, 1, kToken},
      {"centre found unreachable 10 s ago",
       [](RefreshDesk&) { crm_sync::sync_status().lock()->offline_at = crm_sync::Clock::now() - 10s; }, 1, kToken},
      {"id as text", [](RefreshDesk&) {}, "1", kToken},
      {"id with a fraction", [](RefreshDesk&) {}, 1.5, kToken},
      {"no id", [](RefreshDesk&) {}, nullptr, kToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases alter the mode, the key or the offline mark, so each gets its own desk. It has to be
    // built before prepare runs, because the constructor would wipe the offline mark the case
    // sets.
    RefreshDesk desk;
    desk.SetUp();
    c.prepare(desk);
    desk.open(c.id, c.token);
    EXPECT_TRUE(desk.asked().empty());
    EXPECT_EQ(desk.name_of(1), "Old name");
  }
}

TEST_F(LeadRefresh, AnOfflineMarkOlderThanThirtySecondsNoLongerStopsIt) {
  // Together with the 10 s mark in the gate's cases this brackets the pause: still closed at 10 s,
  // open again at 31 s.
  crm_sync::sync_status().lock()->offline_at = crm_sync::Clock::now() - 31s;
  open(1);
  EXPECT_EQ(asked(), full_refresh("100"));
}

TEST_F(LeadRefresh, EachLeadIsRefreshedOnceInTwentySeconds) {
  open(1);
  open(1);
  // The pause belongs to one lead: the second opening of lead 1 sends nothing, while lead 2 gets
  // its four requests.
  open(2);
  std::vector<std::string> expected = full_refresh("100");
  for (const auto& path : full_refresh("200")) expected.push_back(path);
  EXPECT_EQ(asked(), expected);
}

TEST_F(LeadRefresh, ALeadWithoutCentreIdIsNotLookedAtAgainForTwentySeconds) {
  add_lead(3, std::nullopt);
  open(3);
  // The centre does have a lead 100, so a second look would send requests. The empty log shows
  // that the first opening started the pause though it had nothing to ask.
  run("UPDATE leads SET external_id = '100' WHERE id = 3");
  open(3);
  EXPECT_TRUE(asked().empty());
}

TEST_F(LeadRefresh, A429PausesEveryLeadAndAsksNothingMore) {
  // The refusal meets the very first request: neither this lead's history nor anything about lead
  // 2 may follow it.
  centre.script("GET", "/crm/leads/100/", Reply::refusal(429, "throttled"));
  open(1);
  open(2);
  EXPECT_EQ(asked(), std::vector<std::string>{"GET /crm/leads/100/"});
}

TEST_F(LeadRefresh, ALeadTheCentreNoLongerHasStaysAndItsHistoryIsStillAskedFor) {
  // Only the lead's own path is scripted; the other three still answer from the history state.
  // Unlike a 429, a 404 does not end the refresh.
  centre.script("GET", "/crm/leads/100/", Reply::refusal(404, "not_found"));
  open(1);
  EXPECT_EQ(asked(), full_refresh("100"));
  EXPECT_EQ(name_of(1), "Old name");
}

TEST_F(LeadRefresh, ALeadMergedAtTheCentreWhileOpenIsGoneAndNothingMoreIsAsked) {
  {
    std::lock_guard hold(history->mutex);
    // The record says it was merged into 200, which the desk holds as lead 2. Once lead 1 is
    // removed there is no row left for further history to belong to, so the other three requests
    // must not go out.
    history->leads[100]["state"] = "merged";
    history->leads[100]["merged_into"] = 200;
  }
  open(1);
  EXPECT_EQ(asked(), std::vector<std::string>{"GET /crm/leads/100/"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE lead_id = 1"), 0);
}

TEST_F(LeadRefresh, FollowUpsThatAreNotAListWriteNothing) {
  // An object stands where a list is expected. The fault stays with the follow-ups: the record
  // read earlier in the same refresh is kept.
  centre.script("GET", "/crm/leads/100/follow-ups/", Reply::data(Json::object()));
  open(1);
  EXPECT_EQ(asked(), full_refresh("100"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(name_of(1), "Fresh name");
}

TEST_F(LeadRefresh, AFollowUpThatCannotBeStoredIsSkippedAlone) {
  // A temporary trigger exists only on the connection that made it, so this works because the
  // refresh writes through the test's own connection.
  run("CREATE TEMP TRIGGER refuse_poison BEFORE INSERT ON tasks WHEN NEW.title = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    std::lock_guard hold(history->mutex);
    // The row that is refused comes first, so a loop that stopped at the first failure would store
    // nothing and be caught.
    history->follow_ups[100] = {
        fake_centre::centre_follow_up(1, 100, "poison", 1, "2026-12-20T09:00:00Z", "2026-12-12T09:00:00Z"),
        fake_centre::centre_follow_up(2, 100, "Call back", 1, "2026-12-21T09:00:00Z", "2026-12-12T09:00:00Z")};
  }
  open(1);
  EXPECT_EQ(query("SELECT external_id FROM tasks"), Json::parse(R"([{"external_id":"2"}])"));
}

TEST_F(LeadRefresh, ACentreThatDoesNotAnswerIsGivenUpAfterTwoSecondsAndPausesEveryone) {
  centre.script("GET", "/crm/leads/100/", answered(Reply::data(Json::object()), true));
  const auto started = std::chrono::steady_clock::now();
  open(1);
  // The answer would come after 10 s: the opening gave up at its time-out.
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under 2 s to allow for timer slack. The upper one leaves a busy
  // machine plenty of room and still ends before the 10 s answer.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(crm_sync::sync_status().lock()->offline_at.has_value());
  // The centre would answer for lead 2, so the single request in the log shows that the offline
  // mark holds every lead back.
  open(2);
  EXPECT_EQ(asked(), std::vector<std::string>{"GET /crm/leads/100/"});
}

TEST_F(LeadRefresh, StepsAndRequestsStartOnlyWithinTheBudget) {
  struct Case {
    const char* name;
    // The time a request costs on the test's clock. The "late" flag beside it really delays the
    // answer, so the client runs into its time-out; a request that is cut needs both.
    std::chrono::milliseconds touches_took;
    bool touches_late;
    std::chrono::milliseconds stages_took;
    bool stages_late;
    bool stages_asked;
    bool history_taken;
    // The last two cases bracket the least time a request is worth. Touches at 300 ms and stages
    // at 520 ms bring the clock to 2320 ms, leaving 180 ms of 2500, and the follow-ups are not
    // sent. With 500 ms for the stages 200 ms are left, and they are.
    bool follow_ups_asked;
  };
  // The lead answers after 1.5 s of the 2.5 s, so its history has what is
  // left less the 100 ms kept for the answer: 900 ms.
  const Case cases[] = {
      {"history ends well inside", 100ms, false, 0ms, false, true, true, true},
      {"touches cut at the budget", 1400ms, true, 0ms, false, false, false, false},
      {"stage history cut at the budget", 100ms, false, 1400ms, true, true, false, false},
      {"too little left for the follow-ups", 300ms, false, 520ms, false, true, true, false},
      {"just enough left for the follow-ups", 300ms, false, 500ms, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshDesk desk;
    desk.SetUp();
    desk.centre.script("GET", "/crm/leads/100/",
                       Reply::data(fake_centre::centre_lead(100, "Fresh name", 1, 1, "2026-12-12T09:00:00Z")));
    desk.centre.script(
        "GET", "/crm/leads/100/touches/",
        answered(
            Reply::data(Json::array({fake_centre::centre_touch(9, "sms", "outbound", "Hi", "2026-12-12T08:00:00Z")})),
            c.touches_late));
    desk.centre.script("GET", "/crm/leads/100/stage-history/", answered(Reply::data(Json::array()), c.stages_late));
    const CentreTime time{desk.centre,
                          {{"/crm/leads/100/", 1500ms},
                           {"/crm/leads/100/touches/", c.touches_took},
                           {"/crm/leads/100/stage-history/", c.stages_took}}};
    const auto refreshed = crm_sync::refresh_lead(*desk.app, "100", {.timeout = 2s}, time.window(2500ms), 1);
    // A request the budget cut short says nothing about the centre being gone.
    EXPECT_TRUE(refreshed.ok());
    // The stage history is asked for only once the touches have arrived, so touches that were cut
    // mean no request here.
    EXPECT_EQ(desk.centre.requests_to("GET", "/crm/leads/100/stage-history/").size(), c.stages_asked ? 1u : 0u);
    EXPECT_EQ(desk.centre.requests_to("GET", "/crm/leads/100/follow-ups/").size(), c.follow_ups_asked ? 1u : 0u);
    // Touches read without their stage moves are not taken in half.
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM activities WHERE external_id = 'touch:9'"), c.history_taken ? 1 : 0);
    // The mark that the history was read must not be set for a history that was cut, or the desk
    // would claim to hold what it never stored.
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM leads WHERE id = 1 AND history_synced_at IS NOT NULL"),
              c.history_taken ? 1 : 0);
    // Holds in every case: the record is stored before the history is asked for, and a history cut
    // short does not undo it.
    EXPECT_EQ(desk.name_of(1), "Fresh name");
  }
}

TEST_F(LeadRefresh, ASlowOrSilentCentreKeepsTheOpeningWithinTheBudget) {
  struct Case {
    const char* name;
    bool lead_late;  // the lead's own request meets its whole 2 s time-out
    const char* name_after;
    // Silence counts as the centre being gone only when the request had its full time-out: the
    // lead's 2 s do, the 500 ms left to the touches do not.
    bool offline;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      // The record arrives after 1.9 s; its history's first request gets what
      // is left, 500 ms, and is cut.
      {"every answer after 1.9 s", false, "Fresh name", false, {"GET /crm/leads/100/", "GET /crm/leads/100/touches/"}},
      {"no answer at all", true, "Old name", true, {"GET /crm/leads/100/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshDesk desk;
    desk.SetUp();
    desk.centre.script(
        "GET", "/crm/leads/100/",
        answered(Reply::data(fake_centre::centre_lead(100, "Fresh name", 1, 1, "2026-12-12T09:00:00Z")), c.lead_late));
    desk.centre.script("GET", "/crm/leads/100/touches/", answered(Reply::data(Json::array()), true));
    const CentreTime time{desk.centre, {{"/crm/leads/100/", 1900ms}, {"/crm/leads/100/touches/", 1900ms}}};
    const auto refreshed = crm_sync::refresh_lead(*desk.app, "100", {.timeout = 2s}, time.window(2500ms), 1);
    // The error may be read only on a failed result, so the check for failure comes first.
    EXPECT_EQ(!refreshed.ok() && refreshed.error().is_offline(), c.offline);
    EXPECT_EQ(desk.asked(), c.asked);
    EXPECT_EQ(desk.name_of(1), c.name_after);
  }
}

TEST_F(LeadRefresh, TellsWhetherItChangedTheLead) {
  struct Case {
    const char* name;
    std::function<void(fake_centre::HistoryState&)> at_centre;  // after the first opening
    bool changed;
  };
  // The rename and the moved follow-up alter a single field and leave the rest of the record
  // alone, so the change has to be found in the content. The added touch and follow-up are
  // numbered 102, next to the 101 that add_lead made, so they are new rows and not updates.
  const Case cases[] = {
      {"nothing new at the centre", [](fake_centre::HistoryState&) {}, false},
      {"the lead renamed", [](fake_centre::HistoryState& s) { s.leads[100]["student"]["full_name"] = "Newer name"; },
       true},
      {"a stage move",
       [](fake_centre::HistoryState& s) {
         s.leads[100] = fake_centre::centre_lead(100, "Fresh name", 2, 1, "2026-12-13T09:00:00Z");
       },
       true},
      {"a new touch",
       [](fake_centre::HistoryState& s) {
         s.touches[100].push_back(fake_centre::centre_touch(102, "call", "outbound", "Rang", "2026-12-13T08:00:00Z"));
       },
       true},
      {"a new follow-up",
       [](fake_centre::HistoryState& s) {
         s.follow_ups[100].push_back(fake_centre::centre_follow_up(102, 100, "Trial lesson", 1, "2026-12-22T09:00:00Z",
                                                                   "2026-12-13T09:00:00Z"));
       },
       true},
      {"a follow-up moved",
       [](fake_centre::HistoryState& s) { s.follow_ups[100][0]["due_at"] = "2026-12-24T09:00:00Z"; }, true},
      {"a centre that only refuses",
       [](fake_centre::HistoryState& s) { s.leads.erase(100); },  // every request about the lead answers 404
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshDesk desk;
    desk.SetUp();
    // The first opening brings what the desk did not have yet.
    EXPECT_TRUE(desk.open(1));
    // Without this the second opening would fall within the lead's twenty seconds and report no
    // change in every case.
    crm_sync::forget_lead_refreshes();
    {
      // The block lets the mutex go before the next opening, during which the centre has to read
      // this state.
      std::lock_guard hold(desk.history->mutex);
      c.at_centre(*desk.history);
    }
    EXPECT_EQ(desk.open(1), c.changed);
  }
}

TEST_F(LeadRefresh, SaysNothingChangedWhenItDidNotRun) {
  // An opening refused for want of a session must not start the lead's pause, or the opening of
  // lead 1 further down would report false.
  EXPECT_FALSE(open(1, std::nullopt));  // no session
  add_lead(3, std::nullopt);
  EXPECT_FALSE(open(3));  // not at the centre
  EXPECT_TRUE(open(1));
  EXPECT_FALSE(open(1));  // refreshed moments ago
  EXPECT_EQ(name_of(1), "Fresh name");
}

TEST_F(LeadRefresh, ALeadRequestPastTheBudgetSkipsTheHistory) {
  Reply lead = Reply::data(fake_centre::centre_lead(100, "Fresh name", 1, 1, "2026-12-12T09:00:00Z"));
  lead.delay = 1500ms;
  centre.script("GET", "/crm/leads/100/", lead);
  // This test runs on real time. The window opened 1 s ago and the answer takes 1.5 s, so the 2.5
  // s are used up when the record arrives. The record is still stored; only the history is
  // dropped.
  const auto refreshed = crm_sync::refresh_lead(*app, "100", {.timeout = 2s}, {crm_sync::Clock::now() - 1s, 2500ms}, 1);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(asked(), std::vector<std::string>{"GET /crm/leads/100/"});
  EXPECT_EQ(name_of(1), "Fresh name");
}

TEST_F(LeadRefresh, AHistoryRequestGivenItsWholeTimeOutStillFindsTheCentreGone) {
  centre.script("GET", "/crm/leads/100/touches/", answered(Reply::data(Json::array()), true));
  // A budget just over one request's time-out and the answer's reserve: the
  // touches get their whole 2 s, and when they end nothing is left; the
  // silence still counts.
  const CentreTime time{centre, {{"/crm/leads/100/touches/", 2s}}};
  const auto refreshed = crm_sync::refresh_lead(*app, "100", {.timeout = 2s}, time.window(2180ms), 1);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_TRUE(refreshed.error().is_offline());
}

TEST_F(LeadRefresh, ItsReadsOfTheLeadFindItByIndex) {
  open(1);
  // Lets the second opening run at all; within the pause there would be no reads to trace.
  crm_sync::forget_lead_refreshes();
  std::vector<std::string> reads;
  {
    // The second opening changes nothing: what it runs under the lock is
    // mostly the reads that tell whether the lead changed.
    test::StatementTrace trace(conn());
    open(1);
    // Matching "lead" also catches reads of activities and tasks that name the lead's column. The
    // trace ends with this block, so the plan queries below are not collected.
    for (const std::string& text : trace.texts())
      if (text.starts_with("SELECT") && text.find("lead") != std::string::npos) reads.push_back(text);
  }
  // With no reads collected the loop below would pass without checking anything.
  ASSERT_FALSE(reads.empty());
  for (const std::string& read : reads) {
    SCOPED_TRACE(read);
    const std::string plan = test::plan_of(conn(), read);
    // SQLite's plan says SCAN where it walks through a table and SEARCH where it looks rows up by
    // key or index.
    EXPECT_EQ(plan.find("SCAN leads"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN activities"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN tasks"), std::string::npos) << plan;
  }
}

}  // namespace
