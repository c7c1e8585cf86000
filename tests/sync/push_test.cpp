// The push loop and the stage and source pushes, against the fake centre.
#include <gtest/gtest.h>

#include <map>

#include "db/acting_user.hpp"
#include "db/clock.hpp"
#include "support/fake_centre_catalog.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

class Push : public test::LinkedDesk {
 protected:
  Push() {
    auto status = crm_sync::sync_status().lock();
    *status = crm_sync::SyncStatus{};
  }
  void TearDown() override { db::fix_clock(std::nullopt); }

  // A stage the centre knows, with its copy; nothing queued for it.
  void linked_stage(std::int64_t id, const char* name, std::int64_t position, const char* external_id,
                    Json copy_position) {
    run("INSERT INTO stages (id, key, name, position, external_id) VALUES (?1, ?2, ?2, ?3, ?4)",
        {id, name, position, external_id});
    test::must(crm_sync::save_server_copy(conn(), "stages", id,
                                          Json{{"name", name}, {"position", copy_position}, {"active", true}}));
    run("DELETE FROM sync_outbox");
  }
  void linked_source(std::int64_t id, const char* key, const char* name, const char* external_id, bool copy_active) {
    run("INSERT INTO sources (id, key, name, external_id) VALUES (?1, ?2, ?3, ?4)", {id, key, name, external_id});
    test::must(crm_sync::save_server_copy(conn(), "sources", id, Json{{"name", name}, {"active", copy_active}}));
    run("DELETE FROM sync_outbox");
  }
  crm_sync::SyncResult<void> push() { return crm_sync::push_outbox(*app); }
  // Two stages and a source the centre and the desk both hold, nothing else
  // on either side, nothing queued; the centre numbers its next item 20.
  void start_catalogue() {
    for (const char* table : {"stages", "sources", "sync_meta", "sync_request_keys", "events"})
      run(std::string("DELETE FROM ") + table);
    {
      std::lock_guard hold(catalog->mutex);
      catalog->stages = {{21, {{"slug", "new"}, {"name", "New"}, {"category", "open"}, {"position", 10}}},
                         {22, {{"slug", "called"}, {"name", "Called"}, {"category", "open"}, {"position", 20}}}};
      catalog->sources = {{6, {{"slug", "radio"}, {"name", "Radio"}}}};
      for (auto* items : {&catalog->stages, &catalog->sources})
        for (auto& [id, item] : *items) item["is_active"] = true;
      catalog->next_id = 20;
    }
    run("INSERT INTO stages (id, key, name, position, kind, external_id) VALUES "
        "(1, 'new', 'New', 1, 'open', '21'), (2, 'called', 'Called', 2, 'open', '22')");
    run("INSERT INTO sources (id, key, name, external_id) VALUES (1, 'radio', 'Radio', '6')");
    for (const std::int64_t id : {1, 2})
      test::must(crm_sync::save_server_copy(
          conn(), "stages", id,
          Json{{"name", id == 1 ? "New" : "Called"}, {"kind", "open"}, {"position", id * 10}, {"active", true}}));
    test::must(crm_sync::save_server_copy(conn(), "sources", 1, Json{{"name", "Radio"}, {"active", true}}));
    run("DELETE FROM sync_outbox");
  }
  Json outbox() { return query("SELECT tbl, row_id, attempts, last_error FROM sync_outbox ORDER BY tbl, row_id"); }
  // A cycle's push with every retry due, then its pull with the catalogue due, as after a start.
  void cycle() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)push();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    const auto pulled = crm_sync::pull_centre(*app);
    EXPECT_TRUE(pulled.ok()) << pulled.error().failure().text();
  }
  Json desks_stage_order() { return query("SELECT name FROM stages ORDER BY position, id"); }
  // The centre's stages by position.
  std::map<std::int64_t, std::string> centres_stage_order() {
    std::map<std::int64_t, std::string> order;
    std::lock_guard hold(catalog->mutex);
    for (const auto& [id, item] : catalog->stages) order[item.value("position", 0)] = item.value("name", "");
    return order;
  }
  Json copy_of(const char* tbl, std::int64_t id) { return test::must(crm_sync::load_server_copy(conn(), tbl, id)); }
  std::vector<std::string> bodies(const char* method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& request : centre.requests_to(method, path)) out.push_back(request.body);
    return out;
  }
  Json last_event() {
    return query("SELECT kind, title, body, lead_id, user_id FROM events ORDER BY seq DESC LIMIT 1")[0];
  }

  // The requests to the centre's CRM; the setting records that go with them are another test's matter.
  std::vector<fake_centre::Request> crm_requests() {
    std::vector<fake_centre::Request> out;
    for (auto& request : centre.requests())
      if (request.path.starts_with("/crm/")) out.push_back(std::move(request));
    return out;
  }

  std::shared_ptr<fake_centre::CatalogState> catalog = fake_centre::add_catalog_endpoints(centre);
  std::shared_ptr<fake_centre::DeskState> desk = fake_centre::add_desk_endpoints(centre);
};

TEST_F(Push, ANewStageGoesAfterTheHighestKnownPositionAndTakesTheCentresId) {
  linked_stage(1, "New", 10, "11", 10);
  linked_stage(2, "Called", 20, "12", 30);
  linked_stage(3, "Visit", 30, "13", 20);
  run("UPDATE sync_meta SET server_json = '{\"name\":\"Visit\",\"position\":\"90\"}' WHERE row_id = 3");
  catalog->next_id = 7;
  run("INSERT INTO stages (id, key, name, position, kind) VALUES (4, 'first_call', 'Первый звонок', 40, 'open')");
  centre.script("POST", "/crm/stages/", Reply::data({{"id", 7}, {"position", 40}}));
  // The copies hold 10, 30 and a text: the new stage goes after 30.
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(
      bodies("POST", "/crm/stages/"),
      (std::vector<std::string>{R"({"category":"open","name":"Первый звонок","position":40,"slug":"first_call"})"}));
  EXPECT_EQ(query("SELECT external_id FROM stages WHERE id = 4")[0]["external_id"], "7");
  EXPECT_EQ(copy_of("stages", 4).dump(), R"({"active":true,"kind":"open","name":"Первый звонок","position":40})");
  EXPECT_EQ(outbox(), Json::array());
}

TEST_F(Push, TheFirstStageIsPlacedAtTenAndATextIdIsNotKept) {
  run("INSERT INTO stages (id, key, name, position) VALUES (1, 'new', 'New', 10)");
  centre.script("POST", "/crm/stages/", Reply::data({{"id", "7"}}));
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(centre.requests_to("POST", "/crm/stages/").at(0).json()["position"], 10);
  EXPECT_TRUE(query("SELECT external_id FROM stages WHERE id = 1")[0]["external_id"].is_null());
  EXPECT_TRUE(copy_of("stages", 1)["position"].is_null());
  // The creation waits for the centre's number, asked again under its key.
  EXPECT_EQ(query("SELECT tbl, last_error FROM sync_outbox"),
            (Json{{{"tbl", "stages"}, {"last_error", "error: The centre's answer could not be read."}}}));
}

TEST_F(Push, StagesOutOfOrderAreMovedAsideThenIntoPlaceOnce) {
  for (const std::int64_t id : {21, 22, 23}) catalog->stages[id] = Json::object();
  linked_stage(1, "New", 10, "21", 20);
  linked_stage(2, "Called", 20, "22", 10);
  linked_stage(3, "Visit", 30, "23", 30);
  run("UPDATE stages SET name = 'Called back' WHERE id = 2");
  ASSERT_TRUE(push().ok());
  std::vector<std::string> sent;
  for (const auto& request : crm_requests()) sent.push_back(request.method + " " + request.path + " " + request.body);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(PATCH /crm/stages/21/ {"position":1010})", R"(PATCH /crm/stages/22/ {"position":1020})",
                      R"(PATCH /crm/stages/23/ {"position":1030})", R"(PATCH /crm/stages/21/ {"position":10})",
                      R"(PATCH /crm/stages/22/ {"position":20})", R"(PATCH /crm/stages/23/ {"position":30})",
                      R"(PATCH /crm/stages/22/ {"name":"Called back"})"}));
  EXPECT_EQ(copy_of("stages", 1)["position"], 10);
  EXPECT_EQ(copy_of("stages", 2), (Json{{"name", "Called back"}, {"position", 20}, {"active", true}}));
  EXPECT_EQ(outbox(), Json::array());

  centre.clear_requests();
  run("UPDATE stages SET color = 'red' WHERE id = 1");
  ASSERT_TRUE(push().ok());
  EXPECT_TRUE(crm_requests().empty());  // in order and named as the centre knows it
  EXPECT_EQ(outbox(), Json::array());
}

TEST_F(Push, AReorderTheCentreCouldNotTakeIsTriedAgainNotSavedAsSent) {
  for (const std::int64_t id : {21, 22}) catalog->stages[id] = Json::object();
  linked_stage(1, "New", 10, "21", 20);
  linked_stage(2, "Called", 20, "22", 10);
  run("UPDATE stages SET name = 'Called back' WHERE id = 2");
  centre.script("PATCH", "/crm/stages/22/", Reply::refusal(503, "", ""));
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(crm_requests().size(), 4u);  // both passes, no rename
  // Not saved as sent, nor kept as before: part of the order may have landed,
  // so the copy holds no position until a whole reorder is taken.
  EXPECT_TRUE(copy_of("stages", 1)["position"].is_null());
  const Json rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attempts"], 1);
  EXPECT_EQ(rows[0]["last_error"], "The centre had a problem answering (503).");  // the refusal's own sentence
}

TEST_F(Push, RefusedStageChangesAreGivenUpWithANoticeAndPassingOnesWait) {
  struct Case {
    const char* name;
    Reply reply;
    bool kept;
    const char* body;  // of the sync.failed notice; null: none
  };
  const Case cases[] = {
      {"refused with field errors",
       Reply{422,
             R"({"code":"invalid","message":"Check the name.","errors":{"slug":["Taken."],"name":["Too long."]}})"},
       false, "Check the name. (name: Too long.)"},
      {"conflict", Reply{409, R"({"code":"conflict"})"}, false, "The centre did not accept that."},
      {"busy", Reply{429, "{}"}, true, nullptr},
      {"server error", Reply{503, "{}"}, true, nullptr},
      {"an HTML error page", Reply{502, "<html><body>Bad gateway</body></html>"}, true, nullptr},
  };
  linked_stage(1, "New", 10, "31", 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM sync_outbox");
    run("DELETE FROM events");
    run("UPDATE stages SET name = ?1 WHERE id = 1", {std::string("Renamed ") + c.name});
    centre.script("PATCH", "/crm/stages/31/", c.reply);
    ASSERT_TRUE(push().ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), c.kept ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 1"), c.kept ? 1 : 0);
    if (c.body) {
      EXPECT_EQ(last_event(), (Json{{"kind", "sync.failed"},
                                    {"title", "The stage was not renamed at the centre"},
                                    {"body", c.body},
                                    {"lead_id", nullptr},
                                    {"user_id", nullptr}}));
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
    }
  }
}

TEST_F(Push, RemovedStagesAreSwitchedOffOnlyWhenTheCentreHasThem) {
  run("INSERT INTO stages (id, key, name) VALUES (1, 'tmp', 'Tmp')");
  run("DELETE FROM stages WHERE id = 1");  // never reached the centre
  linked_stage(2, "Old", 20, "42", 10);
  catalog->stages[42] = Json::object();
  run("DELETE FROM stages WHERE id = 2");
  ASSERT_TRUE(push().ok());
  std::vector<std::string> sent;
  for (const auto& request : crm_requests()) sent.push_back(request.method + " " + request.path + " " + request.body);
  EXPECT_EQ(sent, (std::vector<std::string>{R"(PATCH /crm/stages/42/ {"is_active":false})"}));
  EXPECT_EQ(outbox(), Json::array());
}

TEST_F(Push, SourcesAreCreatedRenamedAndRetired) {
  catalog->sources[5] = {{"name", "Instagram"}};
  catalog->sources[6] = {{"name", "Radio"}};
  catalog->sources[8] = {{"name", "Flyers"}};
  linked_source(1, "instagram", "Instagram", "5", true);
  linked_source(2, "radio", "Radio", "6", true);
  linked_source(3, "flyers", "Flyers", "8", false);
  linked_source(4, "fair", "Fair", "9", true);
  catalog->next_id = 12;
  run("INSERT INTO sources (id, key, name) VALUES (10, 'walk_in', 'Walk in')");
  run("UPDATE sources SET name = 'Insta' WHERE id = 1");
  run("UPDATE sources SET active = 0 WHERE id = 2");
  run("UPDATE sources SET active = 0 WHERE id = 3");        // already retired at the centre
  run("UPDATE sources SET monthly_cost = 9 WHERE id = 4");  // nothing the centre's object holds
  // Changes within one millisecond share their time: make the order plain.
  run("UPDATE sync_outbox SET at = printf('2026-01-01T00:00:%02d.000', CASE row_id WHEN 10 THEN 0 ELSE row_id END)");
  ASSERT_TRUE(push().ok());
  std::vector<std::string> sent;
  for (const auto& request : crm_requests()) sent.push_back(request.method + " " + request.path + " " + request.body);
  // Oldest change first.
  EXPECT_EQ(sent, (std::vector<std::string>{R"(POST /crm/sources/ {"name":"Walk in","slug":"walk-in"})",
                                            R"(PATCH /crm/sources/5/ {"name":"Insta"})",
                                            R"(POST /crm/sources/6/retire/ {})"}));
  EXPECT_EQ(query("SELECT external_id FROM sources WHERE id = 10")[0]["external_id"], "12");
  EXPECT_EQ(copy_of("sources", 10).dump(), R"({"active":true,"name":"Walk in"})");
  EXPECT_EQ(copy_of("sources", 1)["name"], "Insta");
  EXPECT_EQ(outbox(), Json::array());
}

// A new stage or source whose creation's answer was lost, then renamed or
// deleted before the retry, with the cycle's pull in between: the retry makes
// it once, the change follows as a request of its own, nothing the person
// removed stays active at the centre, and no pull brings the old name back.
TEST_F(Push, ACatalogueItemChangedAfterItsCreationsAnswerWasLostEndsAsTheDeskLeftIt) {
  test::answer_lists_empty(centre);
  fake_centre::list_catalog(centre, catalog);
  struct Case {
    const char* name;
    const char* insert;  // the new item, as row ?1 under key ?2
    const char* path;
    const char* change;  // made while the creation's answer is missing
    const char* kept;    // the name at both ends afterwards; none when removed
  };
  const Case cases[] = {
      {"stage renamed", "INSERT INTO stages (id, key, name, position, kind) VALUES (?1, ?2, 'Trial', 40, 'open')",
       "/crm/stages/", "UPDATE stages SET name = 'Trial booked' WHERE id = ?1", "Trial booked"},
      {"stage deleted", "INSERT INTO stages (id, key, name, position, kind) VALUES (?1, ?2, 'Trial', 40, 'open')",
       "/crm/stages/", "DELETE FROM stages WHERE id = ?1", nullptr},
      {"source renamed", "INSERT INTO sources (id, key, name) VALUES (?1, ?2, 'Radio')", "/crm/sources/",
       "UPDATE sources SET name = 'Radio ads' WHERE id = ?1", "Radio ads"},
      {"source deleted", "INSERT INTO sources (id, key, name) VALUES (?1, ?2, 'Radio')", "/crm/sources/",
       "DELETE FROM sources WHERE id = ?1", nullptr},
  };
  const auto sync_once = [&] {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)push();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};  // the catalogue is read every cycle here
    (void)crm_sync::pull_centre(*app);
  };
  std::int64_t row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row += 100;  // clear of the rows the pulls bring in
    const std::string key = "item_" + std::to_string(row);
    const std::string table = std::string(c.path).substr(5, std::string(c.path).size() - 6);
    run(c.insert, {row, key});
    centre.script_after("POST", c.path, fake_centre::AfterFault::lose_reply);
    sync_once();
    run(c.change, {row});
    sync_once();
    sync_once();

    std::vector<Json> made;
    {
      std::lock_guard hold(catalog->mutex);
      for (const auto& [id, item] : table == "stages" ? catalog->stages : catalog->sources)
        if (item.value("slug", "") == key || item.value("slug", "") == "item-" + std::to_string(row))
          made.push_back(item);
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["is_active"], c.kept != nullptr);
    const Json desk_row = query("SELECT name FROM " + table + " WHERE id = ?1", {row});
    if (c.kept) {
      EXPECT_EQ(made[0]["name"], c.kept);
      EXPECT_EQ(desk_row, Json::array({{{"name", c.kept}}}));
    } else {
      EXPECT_EQ(desk_row, Json::array());
    }
    EXPECT_EQ(outbox(), Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
}

// A change of a stage or source that meets a fault, with the catalogue read
// by every cycle's pull (as at the first cycle after a start, or once a
// minute) before the change goes through: the pull meets the desk's row by
// what its creation sent and leaves a waiting change alone, so the change
// reaches the centre, no second row appears, both ends end as the desk left
// them and every pull goes on.
TEST_F(Push, ACatalogueChangeMeetingAFaultReachesTheCentreThroughThePulls) {
  test::answer_lists_empty(centre);
  fake_centre::list_catalog(centre, catalog);
  using fake_centre::AfterFault;
  using fake_centre::FakeCentre;
  struct Case {
    const char* name;
    const char* table;
    std::vector<const char*> changes;  // the desk's, before the first cycle
    std::function<void(FakeCentre&)> faults;
    std::function<void(FakeCentre&)> then;  // after the first cycle; may be empty
    const char* centre_after;               // the centre's items, by id
    const char* desk_after;                 // the desk's rows, by id
  };
  const Reply busy{429, "{}"};
  const Reply gateway_busy{503, "<html><body>Service Unavailable</body></html>"};
  const char* new_source = "INSERT INTO sources (id, key, name) VALUES (10, 'walk_in', 'Walk in')";
  const char* source_made = R"([{"name":"Radio","is_active":true},{"name":"Walk in","is_active":true}])";
  const char* desk_source_made = R"([{"key":"radio","name":"Radio","active":true,"external_id":"6"},
    {"key":"walk-in","name":"Walk in","active":true,"external_id":"20"}])";
  const char* renamed_off = "UPDATE sources SET name = 'FM radio', active = 0 WHERE id = 1";
  const char* source_renamed_off = R"([{"name":"FM radio","is_active":false}])";
  const char* desk_source_renamed_off = R"([{"key":"radio","name":"FM radio","active":false,"external_id":"6"}])";
  const char* stages_swapped = "UPDATE stages SET position = 3 - position";
  const Case cases[] = {
      {"a new source answered 504 after the write",
       "sources",
       {new_source},
       [](FakeCentre& c) { c.script_after("POST", "/crm/sources/", AfterFault::gateway_timeout); },
       {},
       source_made,
       desk_source_made},
      {"a new source answered 504, its retries refused three times by a busy gateway",
       "sources",
       {new_source},
       [](FakeCentre& c) { c.script_after("POST", "/crm/sources/", AfterFault::gateway_timeout); },
       [&](FakeCentre& c) {
         for (int i = 0; i < 3; ++i) c.script_in_front("POST", "/crm/sources/", gateway_busy);
       },
       source_made,
       desk_source_made},
      {"a new source whose answer was lost as by a kill, the catalogue read first after the start",
       "sources",
       {new_source},
       [](FakeCentre& c) { c.script_after("POST", "/crm/sources/", AfterFault::lose_reply); },
       {},
       source_made,
       desk_source_made},
      {"a new stage answered 504 after the write",
       "stages",
       {"INSERT INTO stages (id, key, name, position, kind) VALUES (3, 'trial', 'Trial', 3, 'open')"},
       [](FakeCentre& c) { c.script_after("POST", "/crm/stages/", AfterFault::gateway_timeout); },
       {},
       R"([{"name":"Trial","is_active":true,"position":30},{"name":"New","is_active":true,"position":10},
           {"name":"Called","is_active":true,"position":20}])",
       R"([{"key":"new","name":"New","position":1,"external_id":"21"},
           {"key":"called","name":"Called","position":2,"external_id":"22"},
           {"key":"trial","name":"Trial","position":3,"external_id":"20"}])"},
      {"a source renamed and switched off",
       "sources",
       {renamed_off},
       [](FakeCentre&) {},
       {},
       source_renamed_off,
       desk_source_renamed_off},
      {"a source renamed and switched off, the retirement answered 504 after the write",
       "sources",
       {renamed_off},
       [](FakeCentre& c) { c.script_after("POST", "/crm/sources/6/retire/", AfterFault::gateway_timeout); },
       {},
       source_renamed_off,
       desk_source_renamed_off},
      {"a source rename answered 429 three times",
       "sources",
       {"UPDATE sources SET name = 'FM radio' WHERE id = 1"},
       [&](FakeCentre& c) {
         for (int i = 0; i < 3; ++i) c.script("PATCH", "/crm/sources/6/", busy);
       },
       {},
       R"([{"name":"FM radio","is_active":true}])",
       R"([{"key":"radio","name":"FM radio","active":true,"external_id":"6"}])"},
      {"a stage rename answered 429, then the desk started again",
       "stages",
       {"UPDATE stages SET name = 'Called back' WHERE id = 2"},
       [&](FakeCentre& c) { c.script("PATCH", "/crm/stages/22/", busy); },
       {},
       R"([{"name":"New","is_active":true,"position":10},{"name":"Called back","is_active":true,"position":20}])",
       R"([{"key":"new","name":"New","position":1,"external_id":"21"},
           {"key":"called","name":"Called back","position":2,"external_id":"22"}])"},
      {"stages reordered and one renamed, a reorder PATCH answered 504 after the write",
       "stages",
       {stages_swapped, "UPDATE stages SET name = 'Called back' WHERE id = 2",
        // The renamed stage's row goes first, so the 504 meets the row that carries the rename.
        "UPDATE sync_outbox SET at = CASE row_id WHEN 2 THEN '2026-01-01T00:00:00.000' ELSE at END"},
       [](FakeCentre& c) { c.script_after("PATCH", "/crm/stages/21/", AfterFault::gateway_timeout); },
       {},
       R"([{"name":"New","is_active":true,"position":20},{"name":"Called back","is_active":true,"position":10}])",
       R"([{"key":"new","name":"New","position":2,"external_id":"21"},
           {"key":"called","name":"Called back","position":1,"external_id":"22"}])"},
      {"stages reordered, every PATCH of the first push refused by a busy gateway",
       "stages",
       {stages_swapped},
       [&](FakeCentre& c) {
         for (int i = 0; i < 4; ++i)
           for (const char* path : {"/crm/stages/21/", "/crm/stages/22/"}) c.script("PATCH", path, gateway_busy);
       },
       {},
       R"([{"name":"New","is_active":true,"position":20},{"name":"Called","is_active":true,"position":10}])",
       R"([{"key":"new","name":"New","position":2,"external_id":"21"},
           {"key":"called","name":"Called","position":1,"external_id":"22"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_catalogue();
    for (const char* change : c.changes) run(change);
    c.faults(centre);
    for (int pass = 0; pass < 6; ++pass) {
      cycle();
      if (pass == 0 && c.then) c.then(centre);
    }
    const bool stages = std::string_view(c.table) == "stages";
    Json held = Json::array();
    {
      std::lock_guard hold(catalog->mutex);
      for (const auto& [id, item] : stages ? catalog->stages : catalog->sources) {
        Json summary = {{"name", item.value("name", "")}, {"is_active", item.value("is_active", false)}};
        if (stages) summary["position"] = item.value("position", Json());
        held.push_back(summary);
      }
    }
    EXPECT_EQ(held, Json::parse(c.centre_after));
    EXPECT_EQ(query(stages ? "SELECT key, name, position, external_id FROM stages ORDER BY id"
                           : "SELECT key, name, active, external_id FROM sources ORDER BY id"),
              Json::parse(c.desk_after));
    EXPECT_EQ(outbox(), Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
}

// A pull between a reorder on the desk and its push, which a lost answer cut
// off half-way (the centre holds part of the new order), leaves the desk's
// order alone, the stages the reorder did not move included; the next push
// puts the centre in the desk's order.
TEST_F(Push, APullBetweenAReorderAndItsPushKeepsTheDesksOrder) {
  test::answer_lists_empty(centre);
  fake_centre::list_catalog(centre, catalog);
  start_catalogue();
  {
    std::lock_guard hold(catalog->mutex);
    catalog->stages[23] = {
        {"slug", "visit"}, {"name", "Visit"}, {"category", "open"}, {"position", 30}, {"is_active", true}};
  }
  run("INSERT INTO stages (id, key, name, position, kind, external_id) VALUES (3, 'visit', 'Visit', 3, 'open', '23')");
  test::must(crm_sync::save_server_copy(conn(), "stages", 3,
                                        Json{{"name", "Visit"}, {"kind", "open"}, {"position", 30}, {"active", true}}));
  run("DELETE FROM sync_outbox");
  run("UPDATE stages SET position = 4 - position WHERE id IN (1, 3)");  // Visit first, New last
  centre.script_after("PATCH", "/crm/stages/22/", fake_centre::AfterFault::lose_reply);
  const Json desks_order = Json::parse(R"([{"name":"Visit"},{"name":"Called"},{"name":"New"}])");
  for (int pass = 0; pass < 4; ++pass) {
    cycle();
    EXPECT_EQ(desks_stage_order(), desks_order);
  }
  EXPECT_EQ(centres_stage_order(), (std::map<std::int64_t, std::string>{{10, "Visit"}, {20, "Called"}, {30, "New"}}));
  EXPECT_EQ(outbox(), Json::array());
}

// A new stage goes to the centre after the stages it knows. Moved to the
// front on the desk while its creation's answer was lost, it is made there
// by the retry at the end all the same: the order goes after it, or with
// nothing left waiting the pull would put the centre's order back.
TEST_F(Push, ANewStageMovedWhileItsCreationWasOnItsWayTakesItsPlaceAtTheCentre) {
  test::answer_lists_empty(centre);
  fake_centre::list_catalog(centre, catalog);
  start_catalogue();
  run("INSERT INTO stages (id, key, name, position, kind) VALUES (3, 'trial', 'Trial', 3, 'open')");
  centre.script_after("POST", "/crm/stages/", fake_centre::AfterFault::gateway_timeout);
  (void)push();
  run("UPDATE stages SET position = CASE id WHEN 3 THEN 1 ELSE position + 1 END");
  // The new stage's own row goes last, after the stages the centre knows.
  run("UPDATE sync_outbox SET at = CASE row_id WHEN 3 THEN '2027-01-01T00:00:00.000' ELSE at END");
  const Json desks_order = Json::parse(R"([{"name":"Trial"},{"name":"New"},{"name":"Called"}])");
  for (int pass = 0; pass < 3; ++pass) {
    cycle();
    EXPECT_EQ(desks_stage_order(), desks_order);
  }
  EXPECT_EQ(centres_stage_order(), (std::map<std::int64_t, std::string>{{10, "Trial"}, {20, "New"}, {30, "Called"}}));
  EXPECT_EQ(outbox(), Json::array());
}

// What the catalogue step cannot take in stays out alone: a stage the desk
// cannot store is skipped with a log line, a stages page that cannot be read
// removes nothing, and the leads of the same pull still arrive.
TEST_F(Push, ACatalogueTheDeskCannotTakeInStopsNeitherItsOtherItemsNorTheLeads) {
  test::answer_lists_empty(centre);
  fake_centre::list_catalog(centre, catalog);
  centre.on("GET", "/crm/leads/", [](const fake_centre::Request&) {
    return Reply::data(Json::array({fake_centre::centre_lead(901, "Aziza Karimova", 21, 1, "2026-12-10T10:00:00Z")}));
  });
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* stages_after;  // the desk's stages, by id
  };
  const Case cases[] = {
      {"a stage whose new slug a desk-only stage holds",
       [&] {
         run("INSERT INTO stages (id, key, name, position, kind) VALUES (3, 'trial', 'Trial', 3, 'open')");
         run("DELETE FROM sync_outbox");
         std::lock_guard hold(catalog->mutex);
         catalog->stages[22]["slug"] = "trial";
         catalog->stages[23] = {
             {"slug", "visit"}, {"name", "Visit"}, {"category", "open"}, {"position", 30}, {"is_active", true}};
       },
       R"([{"key":"new","external_id":"21"},{"key":"called","external_id":"22"},{"key":"trial","external_id":null},
           {"key":"visit","external_id":"23"}])"},
      {"a stages page that cannot be read",
       [&] {
         centre.script("GET", "/crm/stages/", Reply{200, "<html><body>Stages</body></html>"});
       },
       R"([{"key":"new","external_id":"21"},{"key":"called","external_id":"22"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_catalogue();
    run("DELETE FROM leads");
    run("DELETE FROM settings WHERE key = 'sync_marks'");
    c.fault();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    (void)crm_sync::pull_centre(*app);
    EXPECT_EQ(query("SELECT key, external_id FROM stages ORDER BY id"), Json::parse(c.stages_after));
    EXPECT_EQ(query("SELECT full_name, stage_id FROM leads WHERE external_id = '901'"),
              Json::parse(R"([{"full_name":"Aziza Karimova","stage_id":1}])"));
  }
}

TEST_F(Push, ACatalogueChangeGoesUnderItsAuthorsKeyOrWaitsForThem) {
  add_user(2, "dilnoza", "admin", "staff:2");
  give_key(2, "key-2");
  add_user(3, "bobur", "admin", "staff:3");  // no centre session on this desk
  catalog->sources[5] = {{"name", "Instagram"}};
  catalog->sources[6] = {{"name", "Radio"}};
  linked_source(1, "instagram", "Instagram", "5", true);
  linked_source(2, "radio", "Radio", "6", true);
  {
    const db::ActingUser acting(2);
    run("UPDATE sources SET name = 'Insta' WHERE id = 1");
  }
  {
    const db::ActingUser acting(3);
    run("UPDATE sources SET name = 'FM' WHERE id = 2");
  }
  ASSERT_TRUE(push().ok());
  const auto sent = crm_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/crm/sources/5/");
  EXPECT_EQ(sent[0].bearer(), "key-2");
  EXPECT_EQ(outbox(), Json::parse(R"([{"tbl":"sources","row_id":2,"attempts":1,
    "last_error":"forbidden: Waits for bobur to sign in on this desk."}])"));
}

TEST_F(Push, ARefusedSourceIsGivenUpWithItsTitle) {
  linked_source(1, "instagram", "Instagram", "5", true);  // the fake does not know 5
  run("UPDATE sources SET name = 'Insta' WHERE id = 1");
  ASSERT_TRUE(push().ok());
  EXPECT_EQ(last_event()["title"], "The source was not renamed at the centre");
  EXPECT_EQ(last_event()["body"], "No such item.");
  EXPECT_EQ(outbox(), Json::array());
}

TEST_F(Push, DueRowsComeInTableOrderThreeHundredARun) {
  db::fix_clock(1'900'000'000);
  const std::string now = db::format_instant(1'900'000'000);
  for (int i = 0; i < 300; ++i)
    run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('widgets', ?1, ?2)", {i, "b" + std::to_string(1000 + i)});
  run("INSERT INTO sources (id, key, name) VALUES (1, 'web', 'Web')");
  run("INSERT INTO sync_outbox (tbl, row_id, at, next_try_at) VALUES ('tasks', 1, 'a', ?1)", {now});
  run("INSERT INTO sync_outbox (tbl, row_id, at, next_try_at) VALUES ('tasks', 2, 'a', ?1)",
      {db::format_instant(1'900'000'001)});
  run("INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('messages', 3, 'a')");
  ASSERT_TRUE(push().ok());
  // The source, the task due this second and 298 widget rows make the 300;
  // the newest two widgets wait. The message is the messages pass's and takes no place.
  EXPECT_EQ(crm_requests().at(0).path, "/crm/sources/");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'widgets'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'widgets' AND row_id >= 298"), 2);
  // The due task went to the follow-up push, which settles a task that no longer
  // exists; the task not yet due and the message stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'tasks' AND row_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl IN ('tasks', 'messages')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'messages' AND attempts = 0 AND next_try_at IS NULL"),
            1);
}

TEST_F(Push, NoAnswerEndsTheRunAndCountsNoAttempt) {
  run("INSERT INTO stages (id, key, name) VALUES (1, 'a', 'A')");
  run("INSERT INTO sources (id, key, name) VALUES (1, 'b', 'B')");
  centre.script("POST", "/crm/stages/", Reply{.drop = true});
  const auto run_result = push();
  ASSERT_FALSE(run_result.ok());
  EXPECT_TRUE(run_result.error().is_offline());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 0"), 2);
  EXPECT_TRUE(centre.requests_to("POST", "/crm/sources/").empty());
}

TEST_F(Push, AnEndedSessionStopsTheRunAndSignsThePersonOutAtTheNextTick) {
  run("INSERT INTO sessions (token, user_id, created_at) VALUES ('t', 1, 'x')");
  run("INSERT INTO stages (id, key, name) VALUES (1, 'a', 'A')");
  run("INSERT INTO stages (id, key, name) VALUES (2, 'b', 'B')");
  run("INSERT INTO sources (id, key, name) VALUES (1, 'c', 'C')");
  centre.script("POST", "/crm/stages/", Reply::data({{"id", 50}, {"position", 10}}));
  centre.script("POST", "/crm/stages/", Reply::refusal(401, "expired", "Expired."));
  const auto run_result = push();
  ASSERT_FALSE(run_result.ok());
  EXPECT_EQ(run_result.error().failure().text(),
            "unauthorized: Your session with the centre has ended. Sign in again.");
  EXPECT_EQ(query("SELECT external_id FROM stages WHERE id = 1")[0]["external_id"], "50");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 0"), 2);
  EXPECT_TRUE(centre.requests_to("POST", "/crm/sources/").empty());

  crm_sync::end_dropped_sessions(*app);
  EXPECT_EQ(count("SELECT COUNT(*) FROM centre_keys"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST(KnownStagePositions, ComparesOnlyWholeNumbersInOrder) {
  const Json list = {
      {{"id", 1}, {"external_id", "a"}, {"server", {{"position", 10}}}},
      {{"id", 2}, {"external_id", nullptr}, {"server", {{"position", 70}}}},
      {{"id", 3}, {"external_id", "c"}, {"server", nullptr}},
  };
  const auto known = crm_sync::known_stage_positions(list);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[1], (std::pair<std::int64_t, Json>{3, nullptr}));
  EXPECT_EQ(crm_sync::highest_known_position(list), 70);
  EXPECT_FALSE(crm_sync::highest_known_position(Json::array()).has_value());
  EXPECT_TRUE(crm_sync::positions_differ(known));
  EXPECT_FALSE(crm_sync::positions_differ({{1, 10}, {3, 20}}));
  EXPECT_TRUE(crm_sync::positions_differ({{1, 10}, {3, "20"}}));
  EXPECT_TRUE(crm_sync::positions_differ({{1, 10.0}}));
}

}  // namespace
