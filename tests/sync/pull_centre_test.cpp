// The pull of the sync cycle against the fake centre over real HTTP: its
// requests in order, the throttles, the marks, refused pages, records the desk
// cannot store, merged leads and the page cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "centre/centre.hpp"
#include "db/clock.hpp"
#include "db/hold_watch.hpp"
#include "db/settings.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_pull.hpp"
#include "support/lead_search.hpp"
#include "support/statement_plans.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using db::Json;
using fake_centre::centre_follow_up;
using fake_centre::centre_lead;

// "GET /crm/leads/ ordering=-updated_at page=2 page_size=100": one request, its query in name order.
std::string describe(const fake_centre::Request& request) {
  std::string text = request.method + " " + request.path;
  for (const auto& [name, value] : request.query) text += " " + name + "=" + value;
  return text;
}

std::string instant(int minute) { return db::format_instant(*db::parse_instant("2026-11-01T00:00:00Z") + minute * 60); }

struct CentrePull : ::testing::Test {
  void SetUp() override {
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    state = fake_centre::add_pull_endpoints(centre);
    centre.on("GET", "/crm/owner-options/", [](const fake_centre::Request&) {
      return fake_centre::Reply{200, R"j({"data":[],"pagination":{"has_next":false}})j"};
    });
    centre::set_connection(app,
                           centre::CentreConnection{centre.base_url(), "127.0.0.1", centre.base_url() + "/api/v1"});
    centre::set_mode(app, "centre");
    centre::remember_key(app, 1, "key-1", centre::Role::admin);
    std::lock_guard hold(state->mutex);
    for (int s = 1; s <= 3; ++s)
      state->stages.push_back({{"id", s},
                               {"slug", "stage-" + std::to_string(s)},
                               {"name", "Stage"},
                               {"category", "open"},
                               {"position", s}});
  }
  void TearDown() override { *crm_sync::sync_status().lock() = crm_sync::SyncStatus{}; }

  void add_leads(int from, int to, int minute_of_first) {
    std::lock_guard hold(state->mutex);
    for (int i = from; i <= to; ++i)
      state->leads.push_back(
          centre_lead(i, "Student " + std::to_string(i), 1 + i % 3, 1 + i % 2, instant(minute_of_first + i - from)));
  }
  // Follow-ups first_id + 1 … first_id + n at the centre, one for each of leads 1 … n, changed in that order.
  void add_follow_ups(std::int64_t first_id, int n) {
    std::lock_guard hold(state->mutex);
    for (int i = 1; i <= n; ++i)
      state->follow_ups.push_back(
          centre_follow_up(first_id + i, i, "Call " + std::to_string(i), 1, "2026-12-01T10:00:00Z", instant(i)));
  }
  // The desk as before its first pull: no lead, task, server copy or mark.
  void forget_what_was_pulled() {
    auto conn = app.db.lock();
    test::must(db::execute_batch(**conn,
                                 "DELETE FROM tasks; DELETE FROM leads; DELETE FROM sync_meta;"
                                 "DELETE FROM settings WHERE key = 'sync_marks'"));
  }
  // The lists the pull reads, in order. The lead histories that the team
  // activity step asks for (up to 24 leads a pull) are left out: their own
  // tests follow them.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& request : centre.requests())
      if (!request.path.ends_with("/touches/") && !request.path.ends_with("/stage-history/"))
        out.push_back(describe(request));
    return out;
  }
  // The marks of the lists, without the team activity mark (the current time).
  // The marks of the lists, without the team activity's (the pull's own
  // time) and the times the desk's clock stood at when a mark moved or a
  // whole list was last walked.
  Json list_marks() {
    Json stored = marks();
    EXPECT_TRUE(stored.contains("activity"));
    stored.erase("activity");
    for (auto it = stored.begin(); it != stored.end();)
      it = it.key().ends_with("_moved_at") || it.key().ends_with("_window_at") || it.key().ends_with("_whole_at")
               ? stored.erase(it)
               : std::next(it);
    return stored;
  }
  void pull(const crm_sync::PullPageCaps& caps = {}) {
    const auto pulled = crm_sync::pull_centre_capped(app, caps);
    ASSERT_TRUE(pulled.ok()) << pulled.error().printed();
  }
  std::int64_t count(std::string_view sql) {
    auto conn = app.db.lock();
    return test::must(db::query_i64(**conn, sql));
  }
  std::vector<std::string> search_faults() {
    auto conn = app.db.lock();
    return test::lead_search_faults(**conn);
  }
  Json marks() {
    auto conn = app.db.lock();
    return db::stored_setting(**conn, "sync_marks").value_or(Json());
  }
  Json events() {
    auto conn = app.db.lock();
    return test::must(db::query_json(**conn, "SELECT kind, data_json FROM events ORDER BY seq"));
  }
  void age_moment(std::optional<crm_sync::Clock::time_point> crm_sync::SyncStatus::*moment, int seconds) {
    auto status = crm_sync::sync_status().lock();
    (*status).*moment = crm_sync::Clock::now() - std::chrono::seconds(seconds);
  }

  fake_centre::FakeCentre centre;
  std::shared_ptr<fake_centre::PullState> state;
  db::App app{"", test::fresh_workspace()};
};

const std::string kStages = "GET /crm/stages/ page_size=100";
const std::string kSources = "GET /crm/sources/ page_size=100";
const std::string kOwners = "GET /crm/owner-options/ page=1 page_size=100";
// The message log is read after the follow-ups while the desk service was not known to be missing
// when the pull began.
const std::string kMessageLog = "GET /desk/messages/ after=0 page_size=200";
// This fake centre has no desk service: the first pull's 404 switches the desk records off.
const std::string kDeskRecords = "GET /desk/records/ after=0 page_size=500";
// The results of uploaded recordings: this centre has none to give (404), so the mark stays.
const std::string kRecordings = "GET /desk/recordings/ after=0 page_size=100";
std::string leads_page(int n, int size = 100) {
  return "GET /crm/leads/ ordering=-updated_at page=" + std::to_string(n) + " page_size=" + std::to_string(size);
}
std::string follow_ups_page(int n) {
  return "GET /crm/follow-ups/ ordering=-updated_at page=" + std::to_string(n) + " page_size=100";
}
// The team activity feed, read from the day before the last pull (not on a first pull).
std::string team_feed() {
  return "GET /crm/team-activity/ from=" + db::format_instant(db::now_seconds() - 86400).substr(0, 10) +
         " page=1 page_size=100";
}

TEST_F(CentrePull, AFirstAndALaterPullAskInOrder) {
  add_leads(1, 150, 0);
  {
    std::lock_guard hold(state->mutex);
    state->follow_ups.push_back(centre_follow_up(900, 3, "Sinov darsi", 1, "2026-12-01T10:00:00Z", instant(5)));
  }
  pull();
  // The second page begins with the last record of the first (records 100 to 198 of 99 a page).
  EXPECT_EQ(requests(), (std::vector<std::string>{kStages, kSources, kOwners, kDeskRecords, leads_page(1),
                                                  leads_page(2, 99), follow_ups_page(1), kMessageLog, kRecordings}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 150);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id = '900'"), 1);
  EXPECT_EQ(list_marks(), Json({{"leads", instant(149)}, {"followups", instant(5)}}));
  // The last lead.updated: the team activity step took in the histories of leads never synced.
  EXPECT_EQ(events(), Json::parse(R"j([{"kind":"lead.created","data":{"count":150}},
                                      {"kind":"lead.updated","data":{}},{"kind":"task.changed","data":{}},
                                      {"kind":"lead.updated","data":{}}])j"));

  // A quiet centre costs one page of each list; the catalog and owners wait their turn, and the
  // desk records are not asked of a centre without the desk service.
  centre.clear_requests();
  pull();
  EXPECT_EQ(requests(), (std::vector<std::string>{leads_page(1), follow_ups_page(1), team_feed()}));
  // The newest lead and follow-up are read again and change nothing; 12 more leads get their history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 4 + 1);
}

TEST_F(CentrePull, TheCatalogWaitsAMinuteAndTheOwnersFive) {
  pull();  // a first pull: the centre has no leads
  EXPECT_EQ(marks().at("leads"), "1970-01-01T00:00:00Z");
  struct Case {
    const char* name;
    int catalog_age;
    int owners_age;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"both recent", 59, 299, {leads_page(1), follow_ups_page(1), team_feed()}},
      {"catalog due", 60, 299, {kStages, kSources, leads_page(1), follow_ups_page(1), team_feed()}},
      {"both due", 61, 300, {kStages, kSources, kOwners, leads_page(1), follow_ups_page(1), team_feed()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    age_moment(&crm_sync::SyncStatus::stages_pulled_at, c.catalog_age);
    age_moment(&crm_sync::SyncStatus::owners_pulled_at, c.owners_age);
    centre.clear_requests();
    pull();
    EXPECT_EQ(requests(), c.expect);
  }
  // A refused stages list applies nothing yet counts as asked.
  centre.script("GET", "/crm/stages/", fake_centre::Reply::refusal(500, "error", "Broken."));
  age_moment(&crm_sync::SyncStatus::stages_pulled_at, 100);
  pull();
  centre.clear_requests();
  pull();
  EXPECT_EQ(requests(), (std::vector<std::string>{leads_page(1), follow_ups_page(1), team_feed()}));
}

// Only a readable page with a list ends the walk: a page refused, or
// answered with something that cannot be read, stops it where it stands.
TEST_F(CentrePull, APageNotReadKeepsTheMarkAndTheNextPullReadsAgain) {
  struct Case {
    const char* name;
    fake_centre::Reply answer;
  };
  const Case cases[] = {{"busy", fake_centre::Reply::refusal(503, "unavailable", "Try again later.")},
                        {"not JSON", fake_centre::Reply{200, "<html><body>Maintenance</body></html>"}},
                        {"no list", fake_centre::Reply::data(Json::object())}};
  add_leads(1, 250, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    {
      std::lock_guard hold(state->mutex);
      state->refused_lead_page = 3;
      state->refused_answer = c.answer;
    }
    pull();
    // Pages 1 and 2 (records 1 to 100, 100 to 198) hold the newest changes; older ones are unread.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 198);
    EXPECT_FALSE(marks().contains("leads"));
    const Json announced = events();
    EXPECT_NE(
        std::find(announced.begin(), announced.end(), Json::parse(R"j({"kind":"lead.created","data":{"count":198}})j")),
        announced.end());
    {
      std::lock_guard hold(state->mutex);
      state->refused_lead_page = 0;
    }
    centre.clear_requests();
    pull();
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 250);
    EXPECT_EQ(marks().at("leads"), instant(249));
    EXPECT_EQ(requests().at(2), kOwners);  // still a first pull: the mark was never written
  }
}

// Chunks of no time: each record is a chunk of its own.
crm_sync::PullPageCaps one_record_chunks() {
  crm_sync::PullPageCaps caps;
  caps.chunk_time = std::chrono::microseconds(0);
  return caps;
}

// Each chunk of leads commits on its own, the lock let go between them:
// when the last chunk of a walk fails (here the mark it settles cannot be
// written), the chunks before it stay and the next pull reads the walk again.
TEST_F(CentrePull, AFailingChunkKeepsTheChunksBeforeIt) {
  add_leads(1, 250, 0);  // read newest first: the last chunk holds lead 1 with the mark
  const auto run = [&](const std::string& sql) {
    auto conn = app.db.lock();
    test::must(db::execute_batch(**conn, sql));
  };
  for (const std::string operation : {"INSERT", "UPDATE"})
    run("CREATE TRIGGER refuse_leads_mark_" + operation + " BEFORE " + operation +
        " ON settings WHEN NEW.key = 'sync_marks' AND NEW.value_json LIKE '%\"leads\":%' "
        "BEGIN SELECT RAISE(ABORT, 'the leads mark cannot be written'); END");
  const auto pulled = crm_sync::pull_centre_capped(app, one_record_chunks());
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 249);
  EXPECT_EQ(count("SELECT MIN(CAST(external_id AS INTEGER)) FROM leads"), 2);
  EXPECT_EQ(search_faults(), std::vector<std::string>{});
  EXPECT_FALSE(marks().contains("leads"));
  run("DROP TRIGGER refuse_leads_mark_INSERT; DROP TRIGGER refuse_leads_mark_UPDATE");
  pull();
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 250);
  EXPECT_EQ(marks().at("leads"), instant(249));
}

// A pull that stops between two chunks (a failure, or the desk closed) keeps
// every chunk before it whole, and the next pull brings in the rest: no
// record lost, none twice. Here the chunk after the first `kept` records of
// a list cannot begin.
TEST_F(CentrePull, APullStoppedBetweenChunksLosesAndDoublesNothing) {
  struct Case {
    const char* name;
    const char* table;
    int kept;
  };
  const Case cases[] = {{"after the first lead", "leads", 1},
                        {"midway through the leads", "leads", 100},
                        {"before the last lead", "leads", 249},
                        {"midway through the follow-ups", "tasks", 30}};
  add_leads(1, 250, 0);
  add_follow_ups(900, 60);
  db::Connection* conn = app.db.lock()->get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    const std::string pulled_so_far = std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE external_id IS NOT NULL";
    bool stopped = false;
    // Runs at the end of each hold, the lock still held: once `kept` records
    // are in, the next pull transaction fails as it begins.
    db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string&) {
      if (stopped || test::must(db::query_i64(*conn, pulled_so_far)) < c.kept) return;
      stopped = true;
      test::must(db::execute_batch(*conn,
                                   "CREATE TRIGGER stop_the_pull BEFORE UPDATE ON sync_control "
                                   "WHEN NEW.pulling = 1 BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
    });
    const auto interrupted = crm_sync::pull_centre_capped(app, one_record_chunks());
    db::watch_lock_holds(std::nullopt);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(count(pulled_so_far), c.kept);
    EXPECT_EQ(test::lead_search_faults(*conn), std::vector<std::string>{});
    test::must(db::execute_batch(*conn, "DROP TRIGGER stop_the_pull"));
    pull();
    EXPECT_EQ(test::lead_search_faults(*conn), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 250);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM leads"), 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id IS NOT NULL"), 60);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM tasks WHERE external_id IS NOT NULL"), 60);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);  // nothing pulled goes back
    EXPECT_EQ(marks().at("leads"), instant(249));
    EXPECT_EQ(marks().at("followups"), instant(60));
  }
}

// A chunk's new leads go into the lead search in one write once they are in,
// never each by its own trigger: every pulled record is written under a
// savepoint of its own, which made each lead a segment of the index, and
// merging those came due now and then at a chunk's commit. The search finds
// every lead as stored, also one listed twice in one chunk (a list that
// shifted between two pages), whose second record changes a lead the same
// chunk inserted.
TEST_F(CentrePull, AChunksNewLeadsGoIntoTheSearchInOneWrite) {
  struct Case {
    const char* name;
    std::chrono::microseconds chunk_time;
  };
  const Case cases[] = {{"one record a chunk", std::chrono::microseconds(0)}, {"one chunk", std::chrono::hours(1)}};
  add_leads(1, 120, 0);
  {
    std::lock_guard hold(state->mutex);
    state->leads.push_back(state->leads[40]);
  }
  db::Connection* conn = app.db.lock()->get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    crm_sync::PullPageCaps caps;
    caps.chunk_time = c.chunk_time;
    int triggered = 0;
    {
      const test::TriggeredStatements indexed(*conn, "INSERT INTO lead_search");
      pull(caps);
      triggered = indexed.count();
    }
    EXPECT_EQ(triggered, 0);  // the lead listed twice too: its second record changes a lead the chunk holds
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 120);
    EXPECT_EQ(test::lead_search_faults(*conn), std::vector<std::string>{});
  }
}

// A later pull that changes known leads writes them into the lead search in
// one write a chunk too, not each by its own trigger under its record's
// savepoint (a segment of the index per changed lead). A record refused
// inside the chunk leaves its lead as the search found it before.
TEST_F(CentrePull, AChunksChangedLeadsGoIntoTheSearchInOneWrite) {
  add_leads(1, 120, 0);
  pull();
  ASSERT_EQ(count("SELECT COUNT(*) FROM leads"), 120);
  {
    std::lock_guard hold(state->mutex);
    for (int i = 0; i < 120; ++i) {
      state->leads[i]["student"]["full_name"] = "Renamed " + std::to_string(i + 1);
      state->leads[i]["updated_at"] = instant(200 + i);
    }
    // Its stage's slug is the key of a stage with another centre id: it cannot be stored.
    state->leads[59]["stage"] = {{"id", 77}, {"slug", "stage-1"}, {"name", "Clash"}};
  }
  crm_sync::PullPageCaps caps;
  caps.chunk_time = std::chrono::hours(1);
  int triggered = 0;
  {
    db::Connection* conn = app.db.lock()->get();
    const test::TriggeredStatements indexed(*conn, "INSERT INTO lead_search");
    pull(caps);
    triggered = indexed.count();
  }
  EXPECT_EQ(triggered, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE full_name LIKE 'Renamed %'"), 119);
  EXPECT_EQ(search_faults(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search WHERE lead_search MATCH '\"Student 60\"'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search WHERE lead_search MATCH '\"Renamed 60\"'"), 0)
      << "the refused record's change is not in the search";
}

// The hold report names every hold of the pull, and a long list's chunks
// under their own step: a first pull of a large centre shows up in it. A
// chunk ends once it has worked its time: with none, each record is a hold
// of its own; with plenty, a list is written in one.
TEST_F(CentrePull, TheHoldReportNamesThePullsHolds) {
  struct Case {
    const char* name;
    std::chrono::microseconds chunk_time;
    int fewest_lead_holds;
    int most_lead_holds;
    int fewest_follow_up_holds;
    int most_follow_up_holds;
  };
  // Beside the chunks, each list's step holds the lock to read its marks
  // and to announce what it wrote.
  const Case cases[] = {{"no time", std::chrono::microseconds(0), 120, 125, 60, 65},
                        {"an hour", std::chrono::hours(1), 1, 4, 1, 4}};
  add_leads(1, 120, 0);
  add_follow_ups(900, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    std::vector<std::string> lines;
    db::watch_lock_holds(std::chrono::microseconds(0), [&](const std::string& line) { lines.push_back(line); });
    crm_sync::PullPageCaps caps;
    caps.chunk_time = c.chunk_time;
    const auto pulled = crm_sync::pull_centre_capped(app, caps);
    db::watch_lock_holds(std::nullopt);
    ASSERT_TRUE(pulled.ok()) << pulled.error().printed();
    std::map<std::string, int> holds_by;
    for (const std::string& line : lines) {
      const auto by = line.find(" ms by ");
      ASSERT_NE(by, std::string::npos) << line;
      ++holds_by[line.substr(by + 7)];
    }
    EXPECT_EQ(holds_by.count("a background task"), 0U);
    EXPECT_GE(holds_by[std::string(crm_sync::kLeadPullHolds)], c.fewest_lead_holds);
    EXPECT_LE(holds_by[std::string(crm_sync::kLeadPullHolds)], c.most_lead_holds);
    EXPECT_GE(holds_by[std::string(crm_sync::kFollowUpPullHolds)], c.fewest_follow_up_holds);
    EXPECT_LE(holds_by[std::string(crm_sync::kFollowUpPullHolds)], c.most_follow_up_holds);
    EXPECT_GT(holds_by[std::string(crm_sync::kSyncHolds)], 0);
    EXPECT_GT(holds_by[std::string(crm_sync::kRescoreHolds)], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 120);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id IS NOT NULL"), 60);
  }
}

// Each pulled lead asks whether it answers an intake of this desk still
// waiting: the question starts from the leads the centre has not numbered,
// never from every lead's server copy (a first pull grew quadratic).
TEST_F(CentrePull, TheWaitingIntakesAreFoundFromTheUnnumberedLeads) {
  add_leads(1, 3, 0);
  db::Connection* conn = app.db.lock()->get();
  std::vector<std::string> asked;
  {
    const test::StatementTrace trace(*conn);
    pull();
    for (const std::string& text : trace.texts())
      if (text.find("'$.idem'") != std::string::npos) asked.push_back(text);
  }
  ASSERT_EQ(asked.size(), 3U);  // once per pulled lead
  const std::string plan = test::plan_of(*conn, asked.front());
  EXPECT_EQ(plan.rfind("SEARCH l USING INDEX leads_external", 0), 0U) << plan;
}

TEST_F(CentrePull, ARecordThatCannotBeStoredIsSkippedAndTheRestLand) {
  add_leads(1, 5, 0);
  {
    std::lock_guard hold(state->mutex);
    // Its stage's slug is the key of a stage with another centre id: it cannot be stored.
    state->leads[2]["stage"] = {{"id", 77}, {"slug", "stage-1"}, {"name", "Clash"}};
    state->follow_ups.push_back(centre_follow_up(901, 1, "Call", 1, "not a time", instant(1)));
    state->follow_ups.push_back(centre_follow_up(902, 2, "Call", 1, "2026-12-01T10:00:00Z", instant(0)));
  }
  pull();
  {
    auto conn = app.db.lock();
    EXPECT_EQ(test::must(db::query_json(**conn, "SELECT external_id FROM leads ORDER BY external_id")),
              Json::parse(R"j([{"external_id":"1"},{"external_id":"2"},{"external_id":"4"},{"external_id":"5"}])j"));
    EXPECT_EQ(test::must(db::query_json(**conn, "SELECT external_id FROM tasks")),
              Json::parse(R"j([{"external_id":"902"}])j"));
  }
  EXPECT_EQ(list_marks(), Json({{"leads", instant(4)}, {"followups", instant(1)}}));
}

// A change the centre made without a new stamp (nor a new version) is still
// a change: the record listed differs from the one the desk took.
TEST_F(CentrePull, AMergedLeadIsRemovedAndAChangeStampedBeforeTheMarkIsTaken) {
  add_leads(1, 3, 0);
  pull();
  ASSERT_EQ(count("SELECT COUNT(*) FROM leads"), 3);
  state->merge_lead(2, 3, instant(10));
  {
    std::lock_guard hold(state->mutex);
    state->leads[0]["student"]["full_name"] = "Changed but older than the mark";
  }
  pull();
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE external_id = '2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE full_name = 'Changed but older than the mark'"), 1);
  EXPECT_EQ(marks().at("leads"), instant(10));
}

TEST_F(CentrePull, ThePageCapLeavesTheWalkToGoOnFromWhereItStopped) {
  add_leads(1, 450, 0);  // five pages, the newest first
  const crm_sync::PullPageCaps caps{.owner_options = 10, .leads = 2, .follow_ups = 100};
  pull(caps);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 198);
  EXPECT_FALSE(marks().contains("leads"));
  const Json resume = marks().at("leads_resume");
  EXPECT_EQ(resume.at("at"), 198);
  EXPECT_EQ(resume.at("newest"), instant(449));
  EXPECT_EQ(resume.at("last_read").size(), 10u);
  // The next pull goes on with the page that holds the last record read (records 197 to 294).
  centre.clear_requests();
  pull(caps);
  EXPECT_EQ(requests().at(3), leads_page(3, 98));  // after the catalog and the owners: still a first pull
  for (int pass = 0; pass < 4 && !marks().contains("leads"); ++pass) pull(caps);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 450);
  EXPECT_EQ(marks().at("leads"), instant(449));  // the newest change of the whole walk
  EXPECT_EQ(marks().at("leads_resume"), nullptr);
  centre.clear_requests();
  pull(caps);
  EXPECT_EQ(requests(), (std::vector<std::string>{leads_page(1), follow_ups_page(1), team_feed()}));
}

// A walk kept by an older build names the page to go on from: it goes on
// from that page's first record.
TEST_F(CentrePull, AWalkKeptByPageNumberGoesOnFromThatPage) {
  add_leads(1, 250, 0);
  {
    auto conn = app.db.lock();
    test::must(db::save_setting(**conn, "sync_marks", Json{{"leads_resume", {{"page", 2}, {"newest", instant(249)}}}}));
  }
  pull();
  const auto asked = requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), leads_page(2, 99)), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), leads_page(1)), asked.end());
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 151);
  EXPECT_EQ(marks().at("leads"), instant(249));
}

// Records that leave the centre's list (archived, merged away, moved to
// another branch) above the page the walk asks for next move every later
// record up: the first records of that page land on a page read already.
// The walk still reads every record the list holds, and its mark passes
// none it did not read: a first pull, a later pull of leads changed since,
// and one of follow-ups changed since.
TEST_F(CentrePull, RecordsLeavingTheListBetweenTwoPagesSkipNoNeighbour) {
  struct Case {
    const char* name;
    const char* path;
    bool first_pull;
    std::set<std::int64_t> leaving;  // among the newest hundred
  };
  const Case cases[] = {{"a first pull", "/crm/leads/", true, {245}},
                        {"leads changed since", "/crm/leads/", false, {245}},
                        {"leads changed since, three leave", "/crm/leads/", false, {249, 230, 160}},
                        {"follow-ups changed since", "/crm/follow-ups/", false, {1245}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    {
      std::lock_guard hold(state->mutex);
      state->before_page = nullptr;
      state->leads.clear();
      state->follow_ups.clear();
    }
    add_follow_ups(1000, 250);
    add_leads(1, 250, 0);
    if (!c.first_pull) {
      pull();
      // The 150 newest records change again: the next walk reads two pages before it meets the mark.
      std::lock_guard hold(state->mutex);
      for (int i = 100; i < 250; ++i) {
        state->leads[i]["student"]["full_name"] = "Renamed " + std::to_string(i + 1);
        state->leads[i]["updated_at"] = instant(300 + i);
        state->follow_ups[i]["purpose"] = "Visit " + std::to_string(i + 1);
        state->follow_ups[i]["updated_at"] = instant(300 + i);
      }
    }
    {
      std::lock_guard hold(state->mutex);
      auto left = std::make_shared<bool>(false);
      state->before_page = [left, c](fake_centre::PullState&, std::vector<Json>& list,
                                     const fake_centre::Request& request) {
        if (*left || request.path != c.path || request.query_number("page", 1) < 2) return;
        *left = true;
        std::erase_if(list, [&](const Json& record) { return c.leaving.count(record.at("id").get<std::int64_t>()); });
      };
    }
    pull();
    std::lock_guard hold(state->mutex);
    for (const Json& lead : state->leads) {
      SCOPED_TRACE(lead.dump());
      EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE external_id = '" + lead.at("id").dump() +
                      "' AND full_name = '" + lead.at("student").at("full_name").get<std::string>() + "'"),
                1);
    }
    for (const Json& follow_up : state->follow_ups) {
      SCOPED_TRACE(follow_up.dump());
      if (c.first_pull && c.leaving.count(follow_up.at("lead").get<std::int64_t>())) continue;  // kept for its lead
      EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE external_id = '" + follow_up.at("id").dump() +
                      "' AND title = '" + follow_up.at("purpose").get<std::string>() + "'"),
                1);
    }
  }
}

// A follow-up can arrive before its lead: a leads page refused while the
// follow-ups answer, or a centre with more leads than one pull reads. The
// follow-ups mark moves on, and each such follow-up is kept aside and becomes
// a task when its lead arrives.
TEST_F(CentrePull, FollowUpsWhoseLeadHasNotArrivedBecomeTasksWhenItDoes) {
  struct Case {
    const char* name;
    int refused_lead_page;
    crm_sync::PullPageCaps caps;
  };
  const Case cases[] = {{"a leads page busy once", 2, {}},
                        {"more leads than the page cap", 0, {.owner_options = 10, .leads = 2, .follow_ups = 100}}};
  add_leads(1, 250, 0);
  add_follow_ups(1000, 250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_what_was_pulled();
    state->refused_lead_page = c.refused_lead_page;
    pull(c.caps);
    ASSERT_LT(count("SELECT COUNT(*) FROM leads"), 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), count("SELECT COUNT(*) FROM leads"));
    EXPECT_EQ(marks().at("followups"), instant(250));
    state->refused_lead_page = 0;
    for (int pass = 0; pass < 3 && count("SELECT COUNT(*) FROM leads") < 250; ++pass) pull(c.caps);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks t JOIN leads l ON l.id = t.lead_id "
                    "WHERE CAST(t.external_id AS INTEGER) = 1000 + CAST(l.external_id AS INTEGER)"),
              250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_waiting_follow_ups"), 0);
  }
}

// A follow-up kept aside that the centre cancels before its lead arrives
// never becomes a task; a newer version replaces the one kept.
TEST_F(CentrePull, AKeptFollowUpFollowsTheCentreUntilItsLeadArrives) {
  {
    std::lock_guard hold(state->mutex);
    state->follow_ups.push_back(centre_follow_up(901, 1, "Call", 1, "2026-12-01T10:00:00Z", instant(1)));
    state->follow_ups.push_back(centre_follow_up(902, 1, "Visit", 1, "2026-12-01T10:00:00Z", instant(2)));
  }
  pull();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_waiting_follow_ups"), 2);
  {
    std::lock_guard hold(state->mutex);
    state->follow_ups[0]["status"] = "cancelled";
    state->follow_ups[0]["updated_at"] = instant(3);
    state->follow_ups[1]["purpose"] = "Visit the centre";
    state->follow_ups[1]["updated_at"] = instant(4);
    state->follow_ups_order = {};
  }
  pull();
  add_leads(1, 1, 5);
  pull();
  auto conn = app.db.lock();
  EXPECT_EQ(test::must(db::query_json(**conn, "SELECT external_id, title FROM tasks")),
            Json::parse(R"j([{"external_id":"902","title":"Visit the centre"}])j"));
}

// A follow-up the centre completes or cancels while its lead has not arrived
// is nobody's work any more: it is not kept aside for a lead that may never
// come (a lead the desk may not see, a lead deleted at the centre).
TEST_F(CentrePull, AKeptFollowUpTheCentreClosesIsNoLongerKept) {
  int minute = 0;  // every change newer than the mark of the case before
  for (const char* status : {"completed", "cancelled"}) {
    SCOPED_TRACE(status);
    {
      std::lock_guard hold(state->mutex);
      state->follow_ups.clear();
      for (int i = 1; i <= 300; ++i)
        state->follow_ups.push_back(
            centre_follow_up(5000 + i, 700 + i, "Call", 1, "2026-12-01T10:00:00Z", instant(++minute)));
      state->follow_ups_order = {};
    }
    pull();
    ASSERT_EQ(count("SELECT COUNT(*) FROM sync_waiting_follow_ups"), 300);
    {
      std::lock_guard hold(state->mutex);
      for (Json& follow_up : state->follow_ups) {
        follow_up["status"] = status;
        follow_up["resolved_at"] = instant(minute);
        follow_up["updated_at"] = instant(++minute);
      }
      state->follow_ups_order = {};
    }
    pull();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_waiting_follow_ups"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  }
}

// A record the desk can never read (here nested deeper than it reads) stops
// the walk at its page once; met again, that page is read in smaller pages
// and only that record is skipped, with a line in the error output.
TEST_F(CentrePull, ARecordThatCanNeverBeReadIsSkippedAlone) {
  add_leads(1, 250, 0);
  {
    std::lock_guard hold(state->mutex);
    Json deep = "bottom";
    for (int level = 0; level < 300; ++level) deep = Json::array({deep});
    state->leads[100]["notes"] = deep;  // lead 101: the 150th newest, on page 2
  }
  pull();
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 100);
  EXPECT_FALSE(marks().contains("leads"));
  testing::internal::CaptureStderr();
  pull();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[crm] sync: skipped record 150 of /crm/leads/"), std::string::npos) << logged;
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 249);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE external_id = '101'"), 0);
  EXPECT_EQ(marks().at("leads"), instant(249));
  centre.clear_requests();
  pull();
  EXPECT_EQ(requests().at(0), leads_page(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 249);
}

TEST_F(CentrePull, AnUnreachableCentreEndsThePull) {
  centre.stop();
  const auto pulled = crm_sync::pull_centre(app);
  ASSERT_FALSE(pulled.ok());
  EXPECT_TRUE(pulled.error().is_offline());
  EXPECT_EQ(marks(), Json());
}

}  // namespace
