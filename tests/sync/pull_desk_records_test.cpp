// The desk records pull against the fake centre over real HTTP: the pages and
// the records mark, the desk cache, the order records are applied in, records
// that wait for their lead, a centre without the desk service, refusals, and
// records the desk cannot store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/answer_budget.hpp"
#include "db/settings.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/statement_plans.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/desk_records.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

class DeskPull : public test::LinkedDesk {
 protected:
  DeskPull() {
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    add_lead(5, "77");
  }
  ~DeskPull() override { *crm_sync::sync_status().lock() = crm_sync::SyncStatus{}; }

  // A lead as the lead pull leaves it: known to the centre, nothing waiting to go.
  void add_lead(std::int64_t id, const char* centre_id) {
    test::must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
      CRM_TRY(db::execute_sql(conn(), "INSERT OR IGNORE INTO stages (id, key, name) VALUES (1, 'new', 'New')"));
      CRM_TRY(db::execute_sql(conn(), R"sql(
        INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at, external_id)
        VALUES (?1, 'Karimov Aziz', 1, 'x', 'x', 'x', ?2))sql",
                              {id, centre_id}));
      return {};
    }));
  }
  void pull(int max_pages = 40) {
    const auto pulled = crm_sync::pull_desk_records_capped(*app, max_pages);
    ASSERT_TRUE(pulled.ok()) << pulled.error().printed();
  }
  // The "after" of each GET /desk/records/ so far.
  std::vector<std::string> asked_after() {
    std::vector<std::string> out;
    for (const auto& request : centre.requests_to("GET", "/desk/records/")) {
      const auto it = request.query.find("after");
      out.push_back(it == request.query.end() ? "(none)" : it->second);
      EXPECT_EQ(request.query.count("page_size"), 1u);
      EXPECT_EQ(request.query.find("page_size")->second, "500");
    }
    return out;
  }
  Json records_mark() {
    return db::member_or_null(db::stored_setting(conn(), "sync_marks").value_or(Json()), "records");
  }
  Json cache() { return query("SELECT kind, key, seq, applied FROM desk_cache ORDER BY kind, key"); }
  std::optional<bool> desk_flag() { return crm_sync::sync_status().lock()->desk; }
  static Reply page(Json data, Json pagination) {
    return Reply{200, Json{{"data", std::move(data)}, {"pagination", std::move(pagination)}}.dump()};
  }

  std::shared_ptr<fake_centre::DeskState> desk = fake_centre::add_desk_endpoints(centre);
};

Json record(const char* kind, const char* key, Json seq) {
  return {{"kind", kind}, {"key", key}, {"data", Json::object()}, {"deleted", false}, {"seq", std::move(seq)}};
}

TEST_F(DeskPull, TheMarkFollowsTheCentreThenTheNewestRecord) {
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t mark_before;
    Json mark_after;
  };
  const Case cases[] = {
      {"next_after wins over the seqs",
       page(Json::array({record("x", "a", 900), record("x", "b", 3)}), {{"next_after", 812}}), 0, 812},
      {"the largest whole seq",
       page(Json::array({record("x", "a", 40), record("x", "b", 17), record("x", "c", "50")}), {{"next_after", "60"}}),
       0, 40},
      {"an empty page keeps the mark", page(Json::array(), Json::object()), 33, 33},
      {"data that is not a list", page(Json::object(), {{"next_after", 41}}), 33, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::must(crm_sync::set_sync_mark(conn(), "records", c.mark_before));
    centre.clear_requests();
    centre.script("GET", "/desk/records/", c.reply);
    pull();
    EXPECT_EQ(asked_after(), std::vector<std::string>{std::to_string(c.mark_before)});
    EXPECT_EQ(records_mark(), c.mark_after);
  }
  // Records of unknown kinds are kept in the cache and count as applied.
  EXPECT_EQ(cache(), Json::parse(R"j([{"kind":"x","key":"a","seq":40,"applied":1},
    {"kind":"x","key":"b","seq":17,"applied":1},{"kind":"x","key":"c","seq":0,"applied":1}])j"));
}

TEST_F(DeskPull, PagesFollowWhileTheCentreHasMoreUpToFortyAPull) {
  desk->page_cap = 1;
  for (int i = 1; i <= 41; ++i) desk->put("template", "t-" + std::to_string(i), {{"name", "T"}, {"channel", "sms"}});
  pull();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(asked_after(), expected);
  EXPECT_EQ(records_mark(), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 40);  // the cache was applied after the 40th page
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 1"), 40);

  centre.clear_requests();
  pull();
  EXPECT_EQ(asked_after(), std::vector<std::string>{"40"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 41);

  // has_more on an empty page ends the paging.
  centre.clear_requests();
  centre.script("GET", "/desk/records/", page(Json::array(), {{"has_more", true}}));
  pull();
  EXPECT_EQ(asked_after(), std::vector<std::string>{"41"});
}

TEST_F(DeskPull, A404MeansNoDeskServiceAndOtherRefusalsApplyNothing) {
  desk->put("template", "t-1", {{"name", "T"}, {"channel", "sms"}});
  desk->switch_service(false);
  pull();
  EXPECT_EQ(desk_flag(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache"), 0);
  EXPECT_EQ(records_mark(), nullptr);

  // A refusal on the third page keeps the first two pages, unapplied, and the mark they reached.
  *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
  centre.clear_requests();
  centre.on("GET", "/desk/records/", [](const fake_centre::Request& request) {
    const std::string after = request.query.find("after")->second;
    if (after == "2") return Reply::refusal(500, "error", "Server error.");
    const int seq = std::stoi(after) + 1;
    const std::string key = "t-" + std::to_string(seq);
    return page(Json::array({record("template", key.c_str(), seq)}), {{"has_more", true}});
  });
  pull();
  EXPECT_EQ(asked_after(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(desk_flag(), std::nullopt);
  EXPECT_EQ(records_mark(), 2);
  EXPECT_EQ(cache(), Json::parse(R"j([{"kind":"template","key":"t-1","seq":1,"applied":0},
    {"kind":"template","key":"t-2","seq":2,"applied":0}])j"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
}

TEST_F(DeskPull, AnUnreachableCentreEndsThePull) {
  centre.stop();
  const auto pulled = crm_sync::pull_desk_records_capped(*app, 40);
  ASSERT_FALSE(pulled.ok());
  EXPECT_TRUE(pulled.error().is_offline());
}

TEST_F(DeskPull, KindsApplyInOrderSoReferencesResolveInOnePass) {
  // Sent in the worst order: every record before the one it points to.
  desk->put("automation_run", "run-1", {{"automation", "auto-1"}, {"lead", 77}, {"status", "running"}});
  desk->put("automation", "auto-1",
            {{"name", "Welcome"}, {"actions", Json::parse(R"j([{"type":"send_sms","template_key":"tpl-1"}])j")}});
  desk->put("call", "call-1", {{"lead", 77}, {"user", "staff:1"}, {"script", "script-1"}, {"outcome", "interested"}});
  desk->put("template", "tpl-1", {{"name", "Trial"}, {"channel", "sms"}, {"body", "Hi"}});
  desk->put("script", "script-1", {{"name", "First call"}, {"purpose", "first_call"}});
  desk->put("setting", "goals", {{"staff:1", {{"daily_call_goal", 44}}}});
  const std::int64_t queued = count("SELECT COUNT(*) FROM sync_outbox");
  pull();
  EXPECT_EQ(
      query("SELECT a.actions_json, r.status FROM automation_runs r JOIN automations a ON a.id = r.automation_id"),
      Json::parse(R"j([{"actions":[{"type":"send_sms","template_id":1}],"status":"running"}])j"));
  EXPECT_EQ(query("SELECT s.name FROM calls c JOIN scripts s ON s.id = c.script_id"),
            Json::parse(R"j([{"name":"First call"}])j"));
  EXPECT_EQ(count("SELECT daily_call_goal FROM users WHERE id = 1"), 44);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 0);
  // One announcement: the setting as lead.updated, the call as call.finished.
  EXPECT_EQ(query("SELECT kind FROM events WHERE title = '' ORDER BY seq"),
            Json::parse(R"j([{"kind":"lead.updated"},{"kind":"call.finished"}])j"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), queued);  // nothing taken in goes back
}

TEST_F(DeskPull, ARecordWaitsForItsLeadAndIsAppliedOnceItArrives) {
  desk->put("call", "call-1", {{"lead", 78}, {"user", "staff:1"}, {"outcome", "busy"}});
  desk->put("lead_extra", "78", {{"school", "Lyceum"}});
  pull();
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 2);

  pull();  // nothing new from the centre: the records are tried again, and wait again
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 2);

  add_lead(6, "78");
  centre.clear_requests();
  pull();
  EXPECT_EQ(asked_after(), std::vector<std::string>{"2"});
  EXPECT_EQ(query("SELECT lead_id, outcome FROM calls"), Json::parse(R"j([{"lead_id":6,"outcome":"busy"}])j"));
  EXPECT_EQ(query("SELECT school FROM leads WHERE id = 6"), Json::parse(R"j([{"school":"Lyceum"}])j"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'call.finished'"), 1);
}

// A lead holds at most 50 tags on the desk, however many the centre's record carries.
TEST_F(DeskPull, ALeadKeepsTheFirstFiftyTagsTheCentreSends) {
  Json tags = Json::array();
  for (int i = 1; i <= 70; ++i) tags.push_back("tag " + std::to_string(i));
  desk->put("lead_extra", "77", {{"tags", tags}, {"school", "Lyceum"}});
  testing::internal::CaptureStderr();
  pull();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[crm] sync: lead 5 came with 70 tags; the first 50 are kept."), std::string::npos) << logged;
  tags.erase(tags.begin() + 50, tags.end());
  EXPECT_EQ(query("SELECT tags_json FROM leads WHERE id = 5")[0]["tags"], tags);
  EXPECT_EQ(query("SELECT school FROM leads WHERE id = 5"), Json::parse(R"j([{"school":"Lyceum"}])j"));
}

TEST_F(DeskPull, ARecordTheDeskCannotStoreIsSkippedAndTheRestLand) {
  desk->put("script", "broken", {{"purpose", "first_call"}});  // no name: the table refuses it
  desk->put("template", "tpl-1", {{"name", "Trial"}, {"channel", "sms"}});
  testing::internal::CaptureStderr();
  pull();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[crm] sync: skipped desk record script broken: "), std::string::npos) << logged;
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 0);
  // Marked done, so that it does not hold up later passes; a new version from the centre is tried again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 0);
  desk->put("script", "broken", {{"name", "Mended"}, {"purpose", "first_call"}});
  pull();
  EXPECT_EQ(query("SELECT name FROM scripts"), Json::parse(R"j([{"name":"Mended"}])j"));
}

// The templates and the automations are read whole by the editors that change
// them, the scripts and the campaigns are listed every one (their lines and
// bodies cut): a pulled one that would make its list too large to send is
// skipped as one the desk cannot store, and the ones that fit still land.
TEST_F(DeskPull, ARecordThatWouldMakeAWholeListTooLargeToSendIsSkipped) {
  const std::string control(20'000, '\x01');
  Json steps = Json::array();
  for (int i = 0; i < 50; ++i) steps.push_back({{"type", "notify"}, {"text", control.substr(0, 2'000)}});
  // Lines of 200 characters are listed whole: some 120 KB a script.
  Json lines = Json::array();
  for (int i = 0; i < 50; ++i) lines.push_back({{"id", "s" + std::to_string(i)}, {"say", control.substr(0, 200)}});
  struct Case {
    const char* kind;
    const char* table;
    db::WholeList list;
    Json largest;
    Json small;
  };
  const Case cases[] = {
      {"template",
       "templates",
       db::WholeList::templates,
       {{"name", "Long"}, {"channel", "email"}, {"body", control}},
       {{"name", "Short"}, {"channel", "sms"}, {"body", "Hi"}}},
      {"automation",
       "automations",
       db::WholeList::automations,
       {{"name", "Long"}, {"actions", steps}},
       {{"name", "Short"}}},
      {"script",
       "scripts",
       db::WholeList::scripts,
       {{"name", "Long"}, {"purpose", "first_call"}, {"steps", lines}, {"objections", lines}},
       {{"name", "Short"}, {"purpose", "first_call"}}},
      {"campaign",
       "campaigns",
       db::WholeList::campaigns,
       {{"name", "Long"}, {"channel", "email"}, {"subject", control}, {"body", "Hi"}},
       {{"name", "Short"}, {"channel", "sms"}, {"body", "Hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // 55 of the largest are written in more than 6 MiB.
    for (int i = 0; i < 55; ++i) desk->put(c.kind, std::string(c.kind) + "-long-" + std::to_string(i), c.largest);
    desk->put(c.kind, std::string(c.kind) + "-short", c.small);
    testing::internal::CaptureStderr();
    pull();
    const std::string logged = testing::internal::GetCapturedStderr();
    const std::string skipped = "[crm] sync: skipped desk record " + std::string(c.kind) + " " + c.kind + "-long-";
    EXPECT_NE(logged.find(skipped), std::string::npos) << logged.substr(0, 500);
    const std::string kept = std::string("SELECT COUNT(*) FROM ") + c.table;
    EXPECT_LT(count(kept + " WHERE name = 'Long'"), 55);
    EXPECT_FALSE(test::must(db::past_list_budget(conn(), c.list)));
    EXPECT_EQ(count(kept + " WHERE name = 'Short'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 0);
  }
}

TEST_F(DeskPull, ARecordSentAgainReplacesTheCachedOneAndIsAppliedAgain) {
  desk->put("template", "tpl-1", {{"name", "Trial"}, {"channel", "sms"}});
  pull();
  test::must(crm_sync::in_pull_transaction(conn(), [&] {
    return crm_sync::store_desk_records(
        conn(),
        {Json{{"kind", "template"}, {"key", "tpl-1"}, {"data", {{"name", "Renamed"}}}, {"seq", 9}},
         Json{{"kind", 5}, {"key", nullptr}, {"deleted", "yes"}}},
        9);
  }));
  EXPECT_EQ(query("SELECT kind, key, data_json, deleted, seq, applied FROM desk_cache ORDER BY kind"),
            Json::parse(R"j([{"kind":"","key":"","data":null,"deleted":0,"seq":0,"applied":0},
    {"kind":"template","key":"tpl-1","data":{"name":"Renamed"},"deleted":0,"seq":9,"applied":0}])j"));
  EXPECT_EQ(records_mark(), 9);
}

// A pass takes 2000 records, kinds in order and each kind by seq; the rest wait for the next pass.
TEST(DeskCachePass, TakesTwoThousandRecordsInKindOrder) {
  auto conn = test::fresh_workspace();
  test::must(db::execute_batch(*conn, "BEGIN"));
  for (int i = 1; i <= 2500; ++i)
    test::must(db::execute_sql(*conn, "INSERT INTO desk_cache (kind, key, data_json, seq) VALUES (?1, ?2, ?3, ?4)",
                               {i % 2 ? "note" : "template", "k" + std::to_string(i),
                                i % 2 ? "{}" : R"j({"name":"T","channel":"sms"})j", 3000 - i}));
  test::must(db::execute_batch(*conn, "COMMIT"));
  const auto count = [&](std::string_view sql) { return test::must(db::query_i64(*conn, sql)); };
  crm_sync::PullChanges changes;
  test::must(crm_sync::apply_desk_cache(*conn, changes));
  // Every template came before the other kinds, which were taken lowest seq first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 1250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 1 AND kind = 'note'"), 750);
  EXPECT_LT(count("SELECT MAX(seq) FROM desk_cache WHERE applied = 1 AND kind = 'note'"),
            count("SELECT MIN(seq) FROM desk_cache WHERE applied = 0"));

  test::must(crm_sync::apply_desk_cache(*conn, changes));
  EXPECT_EQ(count("SELECT COUNT(*) FROM desk_cache WHERE applied = 0"), 0);
}

TEST(DeskCachePass, ReadsOnlyTheUnappliedRowsInOrderFromItsIndex) {
  auto conn = test::fresh_workspace();
  std::vector<std::string> reads;
  {
    test::StatementTrace trace(*conn);
    crm_sync::PullChanges changes;
    test::must(crm_sync::apply_desk_cache(*conn, changes));
    for (const std::string& text : trace.texts())
      if (text.find("FROM desk_cache") != std::string::npos) reads.push_back(text);
  }
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(test::plan_of(*conn, reads[0]), "SCAN desk_cache USING INDEX desk_cache_unapplied");
}

}  // namespace
