// Setting records carry a whole group (the course list, every stage's looks,
// the people's goals), and the centre keeps the version a desk sent last. A
// desk whose request met a fault must not, by sending it again, take back what
// another desk changed meanwhile, nor lose its own change; and a pull must not
// bring back what the desk removed while the removal waits to go.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_centre_catalog.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sending.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

// How the centre meets a desk's first attempt at a request of records.
struct Fault {
  const char* name;
  std::function<void(fake_centre::FakeCentre&)> script;
  bool written;  // whether the centre carried the request out
};

void before(fake_centre::FakeCentre& centre, Reply reply) { centre.script("POST", "/desk/records/", std::move(reply)); }
void after(fake_centre::FakeCentre& centre, fake_centre::AfterFault fault) {
  centre.script_after("POST", "/desk/records/", fault);
}

const std::vector<Fault>& faults_before_the_write() {
  static const std::vector<Fault> faults = {
      {"busy (429)", [](auto& c) { before(c, Reply::refusal(429, "throttled")); }, false},
      {"unavailable (503)", [](auto& c) { before(c, Reply::refusal(503, "unavailable")); }, false},
      {"connection dropped before the centre read it", [](auto& c) { before(c, Reply{.drop = true}); }, false},
      {"a gateway's 502 before the centre read it",
       [](auto& c) {
         before(c, Reply{502, "<html><body>Bad Gateway</body></html>"});
       },
       false},
  };
  return faults;
}

std::vector<Fault> every_fault() {
  std::vector<Fault> faults = faults_before_the_write();
  faults.push_back(
      {"a gateway's 504 after the write", [](auto& c) { after(c, fake_centre::AfterFault::gateway_timeout); }, true});
  faults.push_back(
      {"the reply lost after the write", [](auto& c) { after(c, fake_centre::AfterFault::lose_reply); }, true});
  return faults;
}

struct WholeGroups : test::DeskServiceDesk {
  std::shared_ptr<fake_centre::CatalogState> catalog = fake_centre::add_catalog_endpoints(centre);

  WholeGroups() {
    test::answer_lists_empty(centre);
    fake_centre::list_catalog(centre, catalog);
    agent(2, "Aziza Rahimova", "staff:12", std::nullopt);
    agent(3, "Bekzod Karimov", "staff:13", std::nullopt);
    start_catalogue();
    run("INSERT INTO courses (name, category, price) VALUES ('General English', 'language', 700000)");
    run(R"sql(INSERT INTO settings (key, value_json) VALUES
          ('working_hours', '{"from":"09:00","to":"20:00"}'), ('first_response_minutes', '15')
          ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json)sql");
    cycle();
  }

  // Two stages and two sources that the centre and the desk both hold.
  void start_catalogue() {
    for (const char* table : {"stages", "sources", "sync_meta"}) run(std::string("DELETE FROM ") + table);
    {
      std::lock_guard hold(catalog->mutex);
      catalog->stages = {{21, {{"slug", "new"}, {"name", "New"}, {"category", "open"}, {"position", 10}}},
                         {22, {{"slug", "called"}, {"name", "Called"}, {"category", "open"}, {"position", 20}}}};
      catalog->sources = {{6, {{"slug", "radio"}, {"name", "Radio"}}}, {7, {{"slug", "site"}, {"name", "Site"}}}};
      for (auto* items : {&catalog->stages, &catalog->sources})
        for (auto& [id, item] : *items) item["is_active"] = true;
      catalog->next_id = 30;
    }
    run("INSERT INTO stages (id, key, name, position, kind, probability, external_id) VALUES "
        "(1, 'new', 'New', 1, 'open', 10, '21'), (2, 'called', 'Called', 2, 'open', 30, '22')");
    run("INSERT INTO sources (id, key, name, kind, external_id) VALUES "
        "(1, 'radio', 'Radio', 'offline', '6'), (2, 'site', 'Site', 'web', '7')");
    for (const std::int64_t id : {1, 2}) {
      must(crm_sync::save_server_copy(
          conn(), "stages", id,
          Json{{"name", id == 1 ? "New" : "Called"}, {"kind", "open"}, {"position", id * 10}, {"active", true}}));
      must(crm_sync::save_server_copy(conn(), "sources", id,
                                      Json{{"name", id == 1 ? "Radio" : "Site"}, {"active", true}}));
    }
  }

  void push() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    (void)crm_sync::push_outbox(*app);  // a dropped connection ends it offline
  }
  // One sync cycle: the push with every retry due, then the pull.
  void cycle() {
    push();
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};  // the catalogue is read every cycle here
    const auto pulled = crm_sync::pull_centre(*app);
    EXPECT_TRUE(pulled.ok()) << pulled.error().printed();
  }

  // Every version of a setting record the centre stored after `seq`, oldest first.
  std::vector<fake_centre::StoredRecord> versions(const std::string& key, std::int64_t seq = 0) {
    std::vector<fake_centre::StoredRecord> out;
    for (const auto& record : desk->stored())
      if (record.kind == "setting" && record.key == key && record.seq > seq) out.push_back(record);
    return out;
  }
  Json at_centre(const std::string& key) {
    const auto all = versions(key);
    return all.empty() ? Json() : all.back().data;
  }
  Json on_desk(const std::string& key) { return must(crm_sync::settings_record_data(conn(), key)); }
  std::int64_t waiting() {
    return count("SELECT COUNT(*) FROM sync_outbox") + count("SELECT COUNT(*) FROM sync_request_keys");
  }
};

std::vector<std::string> names_of(const Json& courses, bool active_only) {
  std::vector<std::string> names;
  for (const Json& course : courses)
    if (!active_only || course.value("active", Json(true)) == Json(true) || course.value("active", Json()) == Json(1))
      names.push_back(course.value("name", ""));
  std::sort(names.begin(), names.end());
  return names;
}

bool lists(const Json& courses, const std::string& name) {
  for (const Json& course : courses)
    if (course.value("name", "") == name) return course.value("active", Json(true)) != Json(false);
  return false;
}

// The desk adds a course and its list meets a fault; another desk adds a
// course to the centre's list before this desk tries again. Both courses end
// active at the centre and on this desk, no version the centre keeps after the
// other desk's drops the other's course, and this desk's course is written once.
TEST_F(WholeGroups, ACourseListSentAgainKeepsTheCourseAnotherDeskAdded) {
  for (const Fault& fault : every_fault()) {
    SCOPED_TRACE(fault.name);
    const std::string mine = std::string("IELTS, ") + fault.name;
    const std::string theirs = std::string("SAT, ") + fault.name;
    const std::int64_t before_change = versions("courses").back().seq;
    run("INSERT INTO courses (name, category, price) VALUES (?1, 'exam', 900000)", {mine});
    fault.script(centre);
    push();
    const Json known = at_centre("courses");  // the other desk's list starts from what the centre holds
    ASSERT_EQ(lists(known, mine), fault.written);
    Json other = known;
    Json added = known.back();
    added["name"] = theirs;
    other.push_back(added);
    const std::int64_t theirs_seq = desk->put("setting", "courses", other);
    cycle();
    cycle();

    for (const auto& version : versions("courses", theirs_seq)) EXPECT_TRUE(lists(version.data, theirs)) << version.seq;
    EXPECT_TRUE(lists(at_centre("courses"), mine));
    EXPECT_TRUE(lists(at_centre("courses"), theirs));
    EXPECT_EQ(names_of(at_centre("courses"), false), names_of(on_desk("courses"), false));
    EXPECT_TRUE(lists(on_desk("courses"), mine));
    EXPECT_TRUE(lists(on_desk("courses"), theirs));
    int written = 0;
    for (const auto& version : versions("courses", before_change))
      if (version.bearer == "key-1" && lists(version.data, mine)) ++written;
    EXPECT_EQ(written, 1);
    EXPECT_EQ(waiting(), 0);
  }
}

// With no other desk's version in between, a request whose answer never came
// goes again under its key, as it was: the centre replays its first answer, or
// carries it out now, and the list stands there once.
TEST_F(WholeGroups, ACourseListNobodyOvertookGoesAgainUnderItsKey) {
  const Fault faults[] = {every_fault()[2], every_fault()[4], every_fault()[5]};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string mine = std::string("IELTS, ") + fault.name;
    const std::int64_t before_change = versions("courses").back().seq;
    centre.clear_requests();
    run("INSERT INTO courses (name, category, price) VALUES (?1, 'exam', 900000)", {mine});
    fault.script(centre);
    push();
    cycle();

    const auto posts = record_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].header("Idempotency-Key"), posts[0].header("Idempotency-Key"));
    EXPECT_EQ(posts[1].body, posts[0].body);
    const auto written = versions("courses", before_change);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(lists(written[0].data, mine));
    EXPECT_TRUE(lists(on_desk("courses"), mine));
    EXPECT_EQ(waiting(), 0);
  }
}

// The keyed groups the same way: this desk changes one member, another desk
// another member of the same group while this desk's request waits; both
// changes stand at the centre and on this desk, and no version the centre
// keeps after the other desk's takes the other's change back.
TEST_F(WholeGroups, AKeyedGroupSentAgainKeepsTheMemberAnotherDeskChanged) {
  struct Group {
    const char* key;
    const char* touch;  // makes the desk send the group as it holds it
    const char* mine;   // this desk's change to the value ?1
    const char* mine_at;
    const char* theirs_at;  // the other desk's member
  };
  const Group groups[] = {
      {"goals", "UPDATE users SET daily_call_goal = daily_call_goal WHERE id = 2",
       "UPDATE users SET daily_call_goal = ?1 WHERE id = 2", "/staff:12/daily_call_goal",
       "/staff:13/monthly_enrol_goal"},
      {"stages", "UPDATE stages SET probability = probability", "UPDATE stages SET probability = ?1 WHERE key = 'new'",
       "/new/probability", "/called/sla_hours"},
      {"sources", "UPDATE sources SET monthly_cost = monthly_cost",
       "UPDATE sources SET monthly_cost = ?1 WHERE key = 'radio'", "/radio/monthly_cost", "/site/monthly_cost"},
      {"workspace", "UPDATE settings SET value_json = value_json WHERE key = 'working_hours'",
       "UPDATE settings SET value_json = ?1 WHERE key = 'first_response_minutes'", "/first_response_minutes",
       "/working_hours/to"},
  };
  std::int64_t value = 40;
  for (const Group& group : groups)
    for (const Fault& fault : faults_before_the_write()) {
      SCOPED_TRACE(std::string(group.key) + ", " + fault.name);
      ++value;
      const Json theirs =
          std::string(group.key) == "workspace" ? Json(std::to_string(value % 24) + ":00") : Json(value + 100);
      run(group.touch);
      cycle();
      Json other = at_centre(group.key);
      ASSERT_TRUE(other.is_object());
      run(group.mine, {value});
      fault.script(centre);
      push();
      other[Json::json_pointer(group.theirs_at)] = theirs;
      const std::int64_t theirs_seq = desk->put("setting", group.key, other);
      cycle();
      cycle();

      const auto member = [](const Json& data, const char* at) { return data.value(Json::json_pointer(at), Json()); };
      for (const auto& version : versions(group.key, theirs_seq))
        EXPECT_EQ(member(version.data, group.theirs_at), theirs) << version.seq;
      for (const Json& held : {at_centre(group.key), on_desk(group.key)}) {
        EXPECT_EQ(member(held, group.mine_at), Json(value)) << held.dump();
        EXPECT_EQ(member(held, group.theirs_at), theirs) << held.dump();
      }
      EXPECT_EQ(waiting(), 0);
    }
}

// A course or a stage removed on the desk stays removed while the removal
// waits, though the centre still lists it; the removal then goes through.
TEST_F(WholeGroups, APullDoesNotBringBackWhatTheDeskRemovedWhileTheRemovalWaits) {
  struct Case {
    const char* name;
    const char* remove;
    const char* left;  // counts what the desk still holds of it
    std::function<void(WholeGroups&)> centre_lists_it;
    std::function<bool(WholeGroups&)> at_centre;  // whether the centre still holds it active
  };
  const Case cases[] = {
      {"a course", "DELETE FROM courses WHERE name = 'General English'",
       "SELECT COUNT(*) FROM courses WHERE name = 'General English'",
       [](WholeGroups& t) {  // another desk's list, with the course's price changed
         Json list = t.at_centre("courses");
         list[0]["price"] = 750000;
         t.desk->put("setting", "courses", list);
       },
       [](WholeGroups& t) { return lists(t.at_centre("courses"), "General English"); }},
      {"a stage", "DELETE FROM stages WHERE key = 'called'", "SELECT COUNT(*) FROM stages WHERE key = 'called'",
       [](WholeGroups&) {},  // the centre lists it until the removal arrives
       [](WholeGroups& t) {
         std::lock_guard hold(t.catalog->mutex);
         return t.catalog->stages.at(22).value("is_active", true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.remove);
    run("UPDATE sync_outbox SET next_try_at = '9999-01-01T00:00:00'");  // the removal waits
    c.centre_lists_it(*this);
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    ASSERT_TRUE(crm_sync::pull_centre(*app).ok());
    EXPECT_EQ(count(c.left), 0);
    EXPECT_TRUE(c.at_centre(*this));

    cycle();
    cycle();
    EXPECT_EQ(count(c.left), 0);
    EXPECT_FALSE(c.at_centre(*this));
    EXPECT_EQ(waiting(), 0);
  }
}

}  // namespace
