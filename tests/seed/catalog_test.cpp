/*
 * Checks the fixed part of the sample data: the team, stages, sources, courses, scripts, templates
 * and automations that seed_catalog writes, plus the stage_name lookup and the AGENT_PROFILES
 * table. The tests that read a successful seeding share one workspace through catalog(), so they
 * may only read from it. The failure test needs a trigger in the database and therefore builds a
 * workspace of its own. Expected dates are ages counted back from kNow, and the profile test
 * checks totals that other expected texts repeat.
 */
#include <gtest/gtest.h>

#include <set>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/password.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "seed/sample.hpp"
#include "seed/seed.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

// Timestamps below are whole days before this instant, which is why most of them end in 11:53;
// changing it shifts them all.
constexpr const char* kNow = "2026-12-08T11:53:00Z";

struct Seeded {
  // Has to precede ctx, whose initialiser uses the open connection.
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, *db::parse_instant(kNow));
  Json rows(const char* sql) { return test::must(db::query_json(*conn, sql)); }
};

// Seeds on the first call, whichever test makes it, and returns the same workspace afterwards. A
// test that wrote to it would change what later tests see, depending on their order.
Seeded& catalog() {
  // A function-local static is initialised once. The object is created with new and never deleted,
  // so its connection stays open until the process ends.
  static Seeded* seeded = [] {
    auto* s = new Seeded;
    test::must(seed::seed_catalog(s->ctx));
    return s;
  }();
  return *seeded;
}

TEST(SeedCatalog, WritesTheTeamWithOneSharedPasswordHash) {
  Seeded& s = catalog();
  const Json users = s.rows("SELECT * FROM users ORDER BY id");
  ASSERT_EQ(users.size(), 6U);
  // The first user's hash is the reference. Comparing whole strings proves that one hash was
  // stored six times, since separately salted hashes of the same password would differ.
  const std::string hash = users[0]["password_hash"];
  for (const Json& user : users) {
    SCOPED_TRACE(user["username"].get<std::string>());
    EXPECT_EQ(user["password_hash"], hash);
    EXPECT_TRUE(user["active"].get<bool>());
    EXPECT_EQ(user["email"], user["username"].get<std::string>() + "@tavrin-academy.uz");
  }
  // Equal hashes alone would not show that the password works, so the shared one is verified once.
  EXPECT_TRUE(db::verify_password(seed::sample_password(), hash));
  EXPECT_EQ(users[0]["role"], "admin");
  EXPECT_EQ(users[0]["title"], "Director");
  EXPECT_EQ(users[0]["phone"], "+998901000101");
  // The director has no targets: both goals are 0, while agents get a call goal of 6 and an
  // enrolment goal of their own.
  EXPECT_EQ(users[0]["daily_call_goal"], 0);
  EXPECT_EQ(users[0]["monthly_enrol_goal"], 0);
  EXPECT_EQ(users[0]["created_at"], "2025-10-14T11:53:00Z");  // 420 days back

  // Holds the values that are pinned here by hand. Names and usernames are compared with
  // AGENT_PROFILES instead, so renaming an agent needs no change in this table.
  struct Agent {
    int id;
    const char* phone;
    // The monthly enrolment goal; the daily call goal is the same for every agent.
    int goal;
    const char* created_at;
  };
  constexpr Agent kAgents[] = {
      {2, "+998901000102", 14, "2025-11-03T11:53:00Z"},  // 400 days back
      {3, "+998901000103", 12, "2026-01-02T11:53:00Z"},  // 340
      {4, "+998901000104", 12, "2026-03-03T11:53:00Z"},  // 280
      {5, "+998901000105", 10, "2026-05-02T11:53:00Z"},  // 220
      {6, "+998901000106", 6, "2026-11-17T11:53:00Z"},   // 21
  };
  for (const Agent& agent : kAgents) {
    SCOPED_TRACE(agent.id);
    // User ids start at 1 and agents at 2, so agent 4 is row 3 of users and entry 2 of
    // AGENT_PROFILES.
    const Json& user = users[static_cast<std::size_t>(agent.id - 1)];
    const seed::AgentProfile& profile = seed::AGENT_PROFILES[static_cast<std::size_t>(agent.id - 2)];
    EXPECT_EQ(user["id"], agent.id);
    EXPECT_EQ(user["username"], profile.username);
    EXPECT_EQ(user["full_name"], profile.full_name);
    EXPECT_EQ(user["role"], "agent");
    EXPECT_EQ(user["title"], "Admissions manager");
    EXPECT_EQ(user["phone"], agent.phone);
    EXPECT_EQ(user["daily_call_goal"], 6);
    EXPECT_EQ(user["monthly_enrol_goal"], agent.goal);
    EXPECT_EQ(user["created_at"], agent.created_at);
  }
}

TEST(SeedCatalog, WritesStagesSourcesAndCoursesInTableOrder) {
  Seeded& s = catalog();
  const Json stages =
      s.rows("SELECT id, key, name, position, kind, color, probability, sla_hours FROM stages ORDER BY id");
  // The j delimiter is needed because the colours contain a closing bracket followed by a quote,
  // as in var(--c-chart-6)", which would end a plain raw string early. The open stages each have
  // an SLA; enrolled and lost have null, as nothing is due there any more.
  EXPECT_EQ(
      db::to_json_text(stages),
      R"j([{"color":"var(--c-chart-6)","id":1,"key":"new","kind":"open","name":"New","position":1,"probability":10,"sla_hours":1},)j"
      R"j({"color":"var(--c-chart-1)","id":2,"key":"contacted","kind":"open","name":"Contacted","position":2,"probability":25,"sla_hours":48},)j"
      R"j({"color":"var(--c-chart-7)","id":3,"key":"qualified","kind":"open","name":"Qualified","position":3,"probability":45,"sla_hours":72},)j"
      R"j({"color":"var(--c-chart-8)","id":4,"key":"trial","kind":"open","name":"Trial lesson","position":4,"probability":65,"sla_hours":96},)j"
      R"j({"color":"var(--c-chart-4)","id":5,"key":"negotiation","kind":"open","name":"Negotiation","position":5,"probability":80,"sla_hours":72},)j"
      R"j({"color":"var(--c-success)","id":6,"key":"enrolled","kind":"won","name":"Enrolled","position":6,"probability":100,"sla_hours":null},)j"
      R"j({"color":"var(--c-subtle)","id":7,"key":"lost","kind":"lost","name":"Lost","position":7,"probability":0,"sla_hours":null}])j");

  const Json sources = s.rows("SELECT id, key, name, kind, monthly_cost, active FROM sources ORDER BY id");
  // An ASSERT, because the rows are indexed next: a short table must stop the test before
  // sources[8] is read.
  ASSERT_EQ(sources.size(), 9U);
  EXPECT_EQ(db::to_json_text(sources[0]),
            R"({"active":true,"id":1,"key":"instagram","kind":"social","monthly_cost":4500000,"name":"Instagram"})");
  EXPECT_EQ(db::to_json_text(sources[2]),
            R"({"active":true,"id":3,"key":"website","kind":"web","monthly_cost":800000,"name":"Website form"})");
  EXPECT_EQ(db::to_json_text(sources[8]),
            R"({"active":true,"id":9,"key":"flyers","kind":"offline","monthly_cost":900000,"name":"Flyers"})");

  const Json courses =
      s.rows("SELECT id, name, category, price, duration_months, level, active FROM courses ORDER BY id");
  ASSERT_EQ(courses.size(), 9U);
  for (const Json& course : courses) {
    EXPECT_TRUE(course["level"].is_null());
    EXPECT_TRUE(course["active"].get<bool>());
  }
  EXPECT_EQ(courses[3]["name"], "Kids English 7\u201311");
  EXPECT_EQ(
      db::to_json_text(courses[5]),
      R"({"active":true,"category":"Exams","duration_months":5,"id":6,"level":null,"name":"SAT Prep","price":1100000})");
}

TEST(SeedCatalog, WritesTheFiveScriptsWithTheSameObjections) {
  Seeded& s = catalog();
  const Json scripts = s.rows("SELECT * FROM scripts ORDER BY id");
  ASSERT_EQ(scripts.size(), 5U);
  // One string per script, in id order: its step ids joined by spaces. A missing, extra or
  // reordered step therefore shows up as a single text difference.
  constexpr const char* kIds[] = {"s1 s2 s3 s4 s5 s6 s7", "t1 t2 t3 t4 t5", "f1 f2 f3 f4 f5", "p1 p2 p3 p4",
                                  "w1 w2 w3 w4"};
  constexpr const char* kPurposes[] = {"first_call", "trial_invite", "follow_up", "payment", "win_back"};
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const Json& script = scripts[i];
    SCOPED_TRACE(script["name"].get<std::string>());
    EXPECT_EQ(script["id"], i + 1);
    EXPECT_EQ(script["purpose"], kPurposes[i]);
    EXPECT_EQ(script["language"], "en");
    EXPECT_EQ(script["updated_at"], "2026-11-04T11:53:00Z");  // 34 days back
    // Objections are stored again in each script, so a change to one has to reach all five. The
    // first pass compares the first script with itself.
    EXPECT_EQ(script["objections"], scripts[0]["objections"]);
    std::string ids;
    for (const Json& step : script["steps"]) {
      // Puts a space before each id but the first: "p1", then "p1 p2", and so on.
      ids += (ids.empty() ? "" : " ") + step["id"].get<std::string>();
      const std::string kind = step["kind"];
      EXPECT_TRUE(step["tip"].is_string());
      EXPECT_TRUE(step["client_says"].is_string());
      // A step that only says something expects no answer and stores null. Step s6 is the one
      // exception among the say steps and has a text, like the steps of other kinds.
      if (kind == "say" && step["id"] != "s6") {
        EXPECT_TRUE(step["expects"].is_null()) << step["id"];
      } else {
        EXPECT_TRUE(step["expects"].is_string()) << step["id"];
      }
    }
    EXPECT_EQ(ids, kIds[i]);
  }
  EXPECT_EQ(scripts[0]["name"], "First call to a new enquiry");
  const Json& objections = scripts[0]["objections"];
  ASSERT_EQ(objections.size(), 6U);
  EXPECT_EQ(
      db::to_json_text(objections[1]),
      R"({"id":"o2","reply":"Of course, it is an important decision. So that you have everything to think it over: what is the one thing you are still not sure about, the timetable, the teacher or the price?","tip":"'I need to think' hides one concrete doubt. Ask for it.","trigger":"I need to think"})");
  // Index 3 is p4, the last of the four payment steps.
  EXPECT_EQ(
      db::to_json_text(scripts[3]["steps"][3]),
      R"({"client_says":"Yes, I will pay this evening, as soon as I get home. Please send the link, and thank you for keeping the place for us.","expects":"The day of the payment","id":"p4","kind":"close","say":"Then I am sending the payment link to the app right now. Once it goes through you will see the timetable and the group chat there. Can I count on it today?","tip":"Finish with a day, not with 'soon'.","title":"Agree the day"})");
}

TEST(SeedCatalog, WritesTheFifteenTemplates) {
  Seeded& s = catalog();
  const Json templates = s.rows(
      "SELECT id, name, channel, category, subject, body, language, usage_count, updated_at FROM templates ORDER BY "
      "id");
  ASSERT_EQ(templates.size(), 15U);
  for (const Json& row : templates) {
    SCOPED_TRACE(row["name"].get<std::string>());
    // Both sides are booleans, so this works in both directions: an SMS template must have no
    // subject and any other channel must have one.
    EXPECT_EQ(row["subject"].is_null(), row["channel"] == "sms");
    EXPECT_EQ(row["usage_count"], 0);
    EXPECT_EQ(row["language"], "en");
  }
  const std::vector<int> sms_ids = {2, 6, 9, 10, 11};
  // Lookup is by id minus one, which relies on ids running from 1 without gaps in the ORDER BY id
  // result.
  for (const int id : sms_ids) EXPECT_EQ(templates[static_cast<std::size_t>(id - 1)]["channel"], "sms") << id;
  // Inside a raw string \n remains a backslash and an n, which is how JSON text writes a line
  // break. Placeholders are stored unfilled.
  EXPECT_EQ(
      db::to_json_text(templates[3]),
      R"({"body":"Dear {{name}},\n\nThank you for booking a free trial lesson of {{course}} for {{student}}.\n\nWhere: {{centre}}, {{branch}}\nHow long: 45 minutes, in the group we recommend\nWhat to bring: a notebook and a pen\n\nAfter the lesson the teacher will tell you the exact level and which group fits best.\n\nSee you soon,\n{{manager}}\n{{centre}}","category":"trial","channel":"email","id":4,"language":"en","name":"Trial lesson confirmation","subject":"Your trial lesson at {{centre}}: all the details","updated_at":"2026-11-04T11:53:00Z","usage_count":0})");
  EXPECT_EQ(templates[8]["body"],
            "{{centre}}: we tried to call you about {{course}}. When is a good time to talk? {{manager}}");
  EXPECT_EQ(templates[14]["name"], "Welcome to the family");
}

TEST(SeedCatalog, WritesTheSevenAutomationsWithTheirCounters) {
  Seeded& s = catalog();
  const Json automations = s.rows("SELECT * FROM automations ORDER BY id");
  ASSERT_EQ(automations.size(), 7U);
  // The usual last run is 47 minutes before now, 11:53 less 47 being 11:06. The fifth automation
  // ran two days earlier than the others.
  constexpr const char* kLastRun[] = {"2026-12-08T11:06:00Z", "2026-12-08T11:06:00Z", "2026-12-08T11:06:00Z",
                                      "2026-12-08T11:06:00Z", "2026-12-06T11:06:00Z", "2026-12-08T11:06:00Z"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(automations[i]["last_run_at"], kLastRun[i]) << i;
  // The seventh is switched off and has never run, so its last run must be null rather than some
  // old date.
  EXPECT_TRUE(automations[6]["last_run_at"].is_null());
  EXPECT_FALSE(automations[6]["enabled"].get<bool>());
  EXPECT_EQ(automations[0]["runs_count"], 148);
  EXPECT_EQ(automations[0]["created_at"], "2026-10-11T11:53:00Z");  // 58 days back
  EXPECT_EQ(db::to_json_text(automations[2]["trigger"]), R"({"stage_key":"trial","type":"stage_changed"})");
}

TEST(SeedCatalog, DrawsNothingAndReturnsTheFirstFailedInsert) {
  auto conn = test::fresh_workspace_without_outbox();
  auto ctx = seed::make_context(*conn, *db::parse_instant(kNow));
  // The trigger refuses the first template insert, which makes the seeder fail halfway. ABORT
  // undoes only the refused statement, so rows written by earlier ones remain.
  test::must(db::execute_batch(
      *conn,
      "CREATE TRIGGER no_templates BEFORE INSERT ON templates BEGIN SELECT RAISE(ABORT, 'templates refused'); END"));
  const auto result = seed::seed_catalog(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "error: templates refused");
  // Five scripts and no automations also pin the order of writing: scripts, then templates, then
  // automations. The seeder stops at the first error and does not clean up itself.
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM scripts")), 5)
      << "the rows before it stay for the caller's rollback";
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM automations")), 0);
  seed::SampleRng fresh;
  // A new generator gives the same next value only if ctx.rng has not moved. Drawing a number in
  // the catalog would shift the random data seeded after it from the same context.
  EXPECT_EQ(ctx.rng.next_u64(), fresh.next_u64());
}

TEST(StageName, NamesOnlyTheSampleKeys) {
  struct Case {
    const char* key;
    const char* name;
  };
  // The last three must give an empty name: "won" is the kind of the enrolled stage and not its
  // key, "Trial" has the wrong case, and an empty key matches nothing.
  constexpr Case kCases[] = {{"negotiation", "Negotiation"},
                             {"lost", "Lost"},
                             {"trial", "Trial lesson"},
                             {"won", ""},
                             {"Trial", ""},
                             {"", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(seed::stage_name(c.key), c.name);
  }
}

}  // namespace

namespace {

TEST(AgentProfiles, AddUpToTheSampleCentresFigures) {
  // Totals over all five agents; a change to one profile has to be balanced in another or made
  // here as well.
  int open = 0, enrolled = 0, lost = 0, overdue = 0, today = 0, later = 0;
  std::set<std::string_view> first_names;
  for (std::size_t i = 0; i < std::size(seed::AGENT_PROFILES); ++i) {
    const seed::AgentProfile& p = seed::AGENT_PROFILES[i];
    // Entry i belongs to user i + 2, because user 1 is the director. The team test relies on the
    // same step between id and index.
    EXPECT_EQ(p.user_id, static_cast<std::int64_t>(i) + 2);
    // The username is the first word of the full name in lower case, so the two fields must be
    // edited together.
    EXPECT_EQ(db::lower_case(db::first_word(p.full_name)), p.username);
    first_names.insert(p.username);
    for (const int n : p.open_by_stage) open += n;
    for (const int n : p.enrolled_by_period) enrolled += n;
    for (const int n : p.lost_by_period) lost += n;
    overdue += p.tasks_overdue;
    today += p.tasks_today;
    later += p.tasks_later;
  }
  // Five different names among five agents: a repeated first name would give two users the same
  // username and email.
  EXPECT_EQ(first_names.size(), 5U);
  EXPECT_EQ(open, 74);
  EXPECT_EQ(enrolled, 112);
  EXPECT_EQ(lost, 149);
  // The fixed overdue notice expected in the feed tests says seven, five of them one agent's.
  // Those words do not follow these numbers by themselves.
  EXPECT_EQ(overdue, 7);
  EXPECT_EQ(today, 18);
  EXPECT_EQ(later, 25);
  // The late agent holds five of the seven overdue follow-ups; the newest joined last.
  EXPECT_EQ(seed::AGENT_PROFILES[seed::WEAK_AGENT].tasks_overdue, 5);
  // Period index 1 must be empty for the newest agent, who was created only 21 days before now.
  EXPECT_EQ(seed::AGENT_PROFILES[seed::NEW_AGENT].enrolled_by_period[1], 0);
  // New-lead minutes are used from the end of the list.
  EXPECT_EQ(seed::AGENT_PROFILES[2].new_lead_minutes.items().back(), 28);
  // The first and last profiles list no new-lead minutes, so code reading from the end must check
  // for an empty list first.
  EXPECT_TRUE(seed::AGENT_PROFILES[0].new_lead_minutes.items().empty());
  EXPECT_TRUE(seed::AGENT_PROFILES[4].new_lead_minutes.items().empty());
}

}  // namespace
