// The catalog every window reads and the team's list, answered through the
// bridge from a workspace whose switched-off users, sources and courses (not
// bounded in number: only switched-on ones are counted) go far past a full
// team, each text at its bound in control characters (six bytes each as
// sent): each answer is given within db::kMostAnswerBytes, with every
// switched-on row whole.
#include <gtest/gtest.h>

#include <iostream>

#include "db/rows.hpp"
#include "lib/bridge.hpp"
#include "support/bridge_answer.hpp"
#include "support/control_texts.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

constexpr const char* kToken = "catalog-bounds-token";

// 500 active users (user 1 the admin), then `past` deactivated ones; 50
// stages, 100 sources and 300 courses switched on, and 5,000 of each of
// sources and courses switched off; every text at its bound.
constexpr const char* kCrowdedCatalog = R"sql(
  CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20500)
    SELECT i FROM k;
  INSERT INTO users (id, username, password_hash, full_name, role, title, phone, email, active, created_at)
    SELECT i, 'u' || i || C(290), 'x', C(300), CASE WHEN i = 1 THEN 'admin' ELSE 'agent' END, C(300), C(40),
           C(254), i <= 500, printf('2026-01-01T%02d:%02d:%02dZ', i / 3600, i / 60 % 60, i % 60) FROM n WHERE i <= 500 + PAST;
  INSERT INTO stages (id, key, name, position, kind, color)
    SELECT i, 'stage' || i, C(300), i, CASE WHEN i = 50 THEN 'won' ELSE 'open' END, C(300) FROM n WHERE i <= 50;
  INSERT INTO sources (id, key, name, kind, active)
    SELECT i, 'source' || i || C(280), C(300), 'web', i <= 100 FROM n WHERE i <= 5100;
  INSERT INTO courses (id, name, category, level, active)
    SELECT i, C(300), C(300), C(300), i <= 300 FROM n WHERE i <= 5300;
)sql";

std::shared_ptr<db::App> crowded_desk(int past_users) {
  std::string rows = test::with_control_texts(kCrowdedCatalog);
  rows.replace(rows.find("PAST"), 4, std::to_string(past_users));
  return test::signed_in_desk(rows, {{kToken, 1}});
}

// The answer's data, after checking that it was given within the bound.
Json answered_within_bound(const std::shared_ptr<db::App>& app, const char* op) {
  const std::string answer = test::bridge_answer(app, kToken, op);
  std::cout << op << ": " << answer.size() << " bytes" << std::endl;
  EXPECT_LE(answer.size(), db::kMostAnswerBytes);
  EXPECT_TRUE(answer.starts_with(R"({"data":)")) << answer.substr(0, 300);
  if (!answer.starts_with(R"({"data":)")) return Json();
  return Json::parse(answer)["data"];
}

std::size_t count_active(const Json& rows) {
  std::size_t active = 0;
  for (const Json& row : rows) active += row.value("active", Json()) == Json(true);
  return active;
}

// 370 deactivated users beyond a full team already passed 8 MiB; 20,000
// pass any share of one answer their cut texts could be given.
TEST(AnswerBytesCatalog, TheCatalogAndTheTeamFitWhateverTheDeactivatedUsers) {
  for (const int past : {370, 20'000}) {
    SCOPED_TRACE(past);
    const auto app = crowded_desk(past);
    const Json catalog = answered_within_bound(app, "catalog.get");
    ASSERT_TRUE(catalog.is_object());
    EXPECT_EQ(count_active(catalog["users"]), 500u);
    EXPECT_EQ(catalog["stages"].size(), 50u);
    EXPECT_EQ(count_active(catalog["sources"]), 100u);
    EXPECT_EQ(count_active(catalog["courses"]), 300u);
    EXPECT_EQ(catalog["users"][0]["full_name"], std::string(300, '\x01'));
    EXPECT_EQ(catalog["users"][0]["email"], std::string(254, '\x01'));
    EXPECT_EQ(catalog["courses"][0]["level"], std::string(300, '\x01'));
    const Json team = answered_within_bound(app, "users.list");
    EXPECT_EQ(count_active(team), 500u);
  }
}

// What the catalog gives of the switched-off rows it cannot give all of: the
// most recent ones, their texts cut, and never a password hash.
TEST(AnswerBytesCatalog, TheSwitchedOffRowsGivenAreTheNewestWithTheirTextsCut) {
  const auto app = crowded_desk(20'000);
  const Json catalog = answered_within_bound(app, "catalog.get");
  ASSERT_TRUE(catalog.is_object());
  struct Case {
    const char* kind;
    std::int64_t newest;
    const char* text;
  };
  const Case cases[] = {{"users", 20'500, "full_name"}, {"sources", 5100, "name"}, {"courses", 5300, "name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Json& rows = catalog[c.kind];
    ASSERT_GT(rows.size(), count_active(rows));
    std::int64_t newest = 0;
    for (const Json& row : rows) {
      EXPECT_FALSE(row.contains("password_hash"));
      if (row["active"] == Json(true)) continue;
      newest = std::max(newest, row["id"].get<std::int64_t>());
      EXPECT_LT(row[c.text].get<std::string>().size(), 300u);
      EXPECT_TRUE(row[c.text].get<std::string>().ends_with("…"));
    }
    EXPECT_EQ(newest, c.newest);
  }
}

// The overview lists every source and course that brought leads in its
// period, switched off or not: 5,000 of each, each with a lead of this week.
TEST(AnswerBytesCatalog, TheOverviewOfLeadsFromEverySwitchedOffSourceFits) {
  const auto app = crowded_desk(0);
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, test::with_control_texts(R"sql(
      INSERT INTO leads (full_name, phone, stage_id, owner_id, source_id, course_id, created_at, updated_at,
                         stage_changed_at)
        SELECT 'Family ' || i, '+99890' || i, 1, 1, CASE WHEN i <= 5100 THEN i END, i, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day'),
               strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day')
          FROM n WHERE i <= 5300;)sql")));
  }
  const Json overview = answered_within_bound(app, "reports.overview");
  ASSERT_TRUE(overview.is_object());
  // Every switched-on one with its lead is listed, and switched-off ones too,
  // as many as their share holds.
  struct Case {
    const char* list;
    const char* id;
    std::int64_t switched_on;
  };
  for (const Case& c : {Case{"sources", "source_id", 100}, Case{"courses", "course_id", 300}}) {
    SCOPED_TRACE(c.list);
    std::int64_t on = 0, off = 0;
    for (const Json& row : overview[c.list]) {
      if (row[c.id].is_null()) continue;  // the leads of no source
      EXPECT_EQ(row["leads"], 1);
      ++(row[c.id].get<std::int64_t>() <= c.switched_on ? on : off);
    }
    EXPECT_EQ(on, c.switched_on);
    EXPECT_GT(off, 500);
  }
}

// An ordinary workspace's catalog is every row of each kind, every member as
// stored, in the catalog's order (the admins first), deactivated ones too.
TEST(AnswerBytesCatalog, AnOrdinaryCatalogGivesEveryRowAsStored) {
  const auto app = test::signed_in_desk(R"sql(
    INSERT INTO users (id, username, password_hash, full_name, role, title, phone, email, active, created_at,
                       external_id) VALUES
      (1, 'aziza', 'x', 'Aziza Karimova', 'agent', 'Admissions', '+998901112233', 'aziza@example.uz', 1,
       '2026-01-01T00:00:00Z', NULL),
      (2, 'boss', 'x', 'Dilshod Boss', 'admin', 'Director', '', '', 1, '2026-01-01T00:00:00Z', 'u-2'),
      (3, 'left', 'x', 'Malika Left', 'agent', 'Former agent', '+998907654321', 'malika@example.uz', 0,
       '2026-01-02T00:00:00Z', 'u-3');
    INSERT INTO sources (id, key, name, kind, monthly_cost, active) VALUES
      (1, 'instagram', 'Instagram', 'social', 500, 1), (2, 'flyers', 'Flyers', 'offline', 0, 0);
    INSERT INTO courses (id, name, category, price, duration_months, level, active) VALUES
      (1, 'IELTS', 'English', 900, 6, 'B2', 1), (2, 'Chess', 'Kids', 300, 3, NULL, 0);)sql",
                                        {{kToken, 1}});
  const Json catalog = answered_within_bound(app, "catalog.get");
  auto conn = app->db.lock();
  struct Case {
    const char* kind;
    const char* stored;
  };
  const Case cases[] = {
      {"users", "SELECT * FROM users ORDER BY (role = 'admin') DESC, id"},
      {"sources", "SELECT * FROM sources ORDER BY id"},
      {"courses", "SELECT * FROM courses ORDER BY id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Json stored = test::must(db::query_json(**conn, c.stored));
    // Every row as stored, and saying that nothing of it was cut.
    for (Json& row : stored) {
      row.erase("password_hash");
      row["cut"] = Json::array();
    }
    EXPECT_EQ(catalog[c.kind], stored);
  }
  EXPECT_EQ(catalog["users"][0]["username"], "boss");
}

}  // namespace
