// The centre's stages and sources merged into the desk's catalog, with the
// desk's setting records laid over them; and the setting records themselves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;

// The status defaults to success. Tests pass 500 or 503 to imitate a list the centre refused.
centre::CentreReply reply(Json data, std::uint16_t status = 200) {
  return centre::CentreReply{.data = std::move(data), .status = status};
}

Json rows(db::Connection& conn, std::string_view sql) { return test::must(db::query_json(conn, sql)); }

// The name always starts with "Centre", so a result shows at once whether the centre's name or the
// desk's was kept. Position and is_active are Json to allow a null or a wrong type.
Json centre_stage(std::int64_t id, const char* slug, Json position, const char* category = "open",
                  Json is_active = true) {
  return {{"id", id},
          {"slug", slug},
          {"name", std::string("Centre ") + slug},
          {"category", category},
          {"is_active", is_active},
          {"position", position}};
}

void run(db::Connection& conn, std::string_view sql) { test::must(db::execute_sql(conn, sql)); }

// One lead is enough to make a stage count as used, which protects it from removal when the centre
// drops or retires it.
void add_lead_in_stage(db::Connection& conn, std::int64_t stage_id) {
  test::must(db::execute_sql(conn, R"sql(
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
    VALUES ('Used', ?1, 'x', 'x', 'x'))sql",
                             {stage_id}));
}

// Matching goes by external id first and by key second, and a match keeps the local row id, so
// leads that point at the stage stay attached.
TEST(CatalogPull, MergesStagesKeepsUsedOnesAndLaysTheDeskRecordOver) {
  auto conn = test::fresh_workspace();
  // Each row stands for one case: matched by id, matched by key, known only to the desk, missing
  // from the centre's list (unused and used), and inactive at the centre (unused and used).
  run(*conn, R"sql(
    INSERT INTO stages (id, key, name, position, kind, color, probability, sla_hours, external_id) VALUES
      (1, 'old-key', 'Known by id', 9, 'open', 'var(--c-chart-3)', 40, 5, '11'),
      (2, 'by-key', 'Known by key', 8, 'open', 'var(--c-chart-5)', 45, 6, NULL),
      (3, 'desk-only', 'Desk only', 4, 'open', 'var(--c-chart-1)', 20, NULL, NULL),
      (4, 'dropped', 'Dropped unused', 5, 'open', 'var(--c-chart-1)', 20, NULL, '90'),
      (5, 'dropped-used', 'Dropped but used', 6, 'open', 'var(--c-chart-1)', 20, NULL, '91'),
      (6, 'retired', 'Retired unused', 7, 'open', 'var(--c-chart-1)', 20, NULL, '16'),
      (7, 'retired-used', 'Retired but used', 2, 'lost', 'var(--c-chart-1)', 20, NULL, '17'))sql");
  add_lead_in_stage(*conn, 5);
  add_lead_in_stage(*conn, 7);
  // Null means different things by field. A null sla_hours clears the 6 stored on by-key, while a
  // null colour leaves the first stage's colour as it was. The entry for a stage that does not
  // exist is ignored.
  run(*conn, R"sql(INSERT INTO desk_cache (kind, key, data_json) VALUES ('setting', 'stages',
    '{"won":{"color":"var(--c-chart-2)","probability":99},"by-key":{"sla_hours":null},
      "first":{"color":null},"nowhere":{"probability":5}}'))sql");
  // Active stages and retired ones still in use are renumbered from 1 in sorted order: unplaced 1,
  // first 2, by-key 3, trial 4, retired-used 5, won 6. Inactive stages that are unknown or unused
  // take no number, and the entry whose id is text is skipped.
  const Json stages = Json::array({
      centre_stage(13, "won", 4, "won"),
      centre_stage(11, "first", 1),
      centre_stage(12, "by-key", 2),
      centre_stage(14, "trial", 2, "trial"),  // same position as by-key: after it, as the centre listed it
      centre_stage(15, "never-met", 3, "open", false),
      centre_stage(16, "retired", 3, "open", false),
      centre_stage(17, "retired-used", 3, "lost", false),
      centre_stage(18, "unplaced", nullptr),  // no position sorts first
      {{"id", "19"}, {"slug", "text-id"}},
  });
  // The refused sources reply does not hold up the stages: the two lists are judged separately.
  test::must(crm_sync::apply_centre_stages(*conn, reply(stages), reply(nullptr, 500)));

  // Stages missing from the centre's list keep their old positions, so desk-only shares 4 with
  // trial and dropped-used shares 6 with won. Sorting by id as well makes the expected order
  // definite. Matched rows take the centre's key and name but keep their colour and probability
  // unless the desk record says otherwise.
  EXPECT_EQ(rows(*conn,
                 "SELECT id, key, name, position, kind, color, probability, sla_hours, external_id "
                 "FROM stages ORDER BY position, id"),
            Json::parse(R"j([
    {"id":8,"key":"unplaced","name":"Centre unplaced","position":1,"kind":"open","color":"var(--c-chart-6)",
     "probability":10,"sla_hours":1,"external_id":"18"},
    {"id":1,"key":"first","name":"Centre first","position":2,"kind":"open","color":"var(--c-chart-3)",
     "probability":40,"sla_hours":5,"external_id":"11"},
    {"id":2,"key":"by-key","name":"Centre by-key","position":3,"kind":"open","color":"var(--c-chart-5)",
     "probability":45,"sla_hours":null,"external_id":"12"},
    {"id":3,"key":"desk-only","name":"Desk only","position":4,"kind":"open","color":"var(--c-chart-1)",
     "probability":20,"sla_hours":null,"external_id":null},
    {"id":9,"key":"trial","name":"Centre trial","position":4,"kind":"open","color":"var(--c-chart-8)",
     "probability":100,"sla_hours":72,"external_id":"14"},
    {"id":7,"key":"retired-used","name":"Centre retired-used","position":5,"kind":"lost",
     "color":"var(--c-chart-1)","probability":20,"sla_hours":null,"external_id":"17"},
    {"id":5,"key":"dropped-used","name":"Dropped but used","position":6,"kind":"open","color":"var(--c-chart-1)",
     "probability":20,"sla_hours":null,"external_id":"91"},
    {"id":10,"key":"won","name":"Centre won","position":6,"kind":"won","color":"var(--c-chart-2)",
     "probability":99,"sla_hours":null,"external_id":"13"}])j"));
  // The saved copy holds the centre's own values, not the renumbered ones: position 3 where the
  // row has 5, and null where the row has 1.
  EXPECT_EQ(rows(*conn,
                 "SELECT row_id, server_json FROM sync_meta WHERE tbl = 'stages' AND row_id IN (7, 8) "
                 "ORDER BY row_id"),
            Json::parse(R"j([
    {"row_id":7,"server":{"active":false,"kind":"lost","name":"Centre retired-used","position":3}},
    {"row_id":8,"server":{"active":true,"kind":"open","name":"Centre unplaced","position":null}}])j"));
}

// Open stages run from 10 to 80 in even steps with the fraction dropped. For five stages the step
// is 70 / 4 = 17.5, so the second gets 27 from 27.5 and the fourth 62 from 62.5. A lost stage gets
// 0 and no hours, and the first open stage gets 1 hour against 72 for the rest.
TEST(CatalogPull, NewStagesSpreadProbabilityOverTheOpenStages) {
  auto conn = test::fresh_workspace();
  Json stages = Json::array();
  for (int i = 1; i <= 5; ++i) stages.push_back(centre_stage(i, ("open-" + std::to_string(i)).c_str(), i));
  stages.push_back(centre_stage(6, "lost", 6, "lost"));
  test::must(crm_sync::apply_centre_stages(*conn, reply(stages), reply(Json::array())));
  EXPECT_EQ(rows(*conn, "SELECT color, probability, sla_hours FROM stages ORDER BY position"), Json::parse(R"j([
    {"color":"var(--c-chart-6)","probability":10,"sla_hours":1},
    {"color":"var(--c-chart-1)","probability":27,"sla_hours":72},
    {"color":"var(--c-chart-7)","probability":45,"sla_hours":72},
    {"color":"var(--c-chart-8)","probability":62,"sla_hours":72},
    {"color":"var(--c-chart-4)","probability":80,"sla_hours":72},
    {"color":"var(--c-subtle)","probability":0,"sla_hours":null}])j"));
}

// Stage 1 goes because it came from the centre and no lead uses it. Stage 2 has a lead and stage 3
// has no external id, so both stay.
TEST(CatalogPull, AnEmptyListRemovesOnlyUnusedCentreStages) {
  auto conn = test::fresh_workspace();
  run(*conn, R"sql(INSERT INTO stages (id, key, name, external_id) VALUES
    (1, 'a', 'A', '1'), (2, 'b', 'B', '2'), (3, 'c', 'C', NULL))sql");
  add_lead_in_stage(*conn, 2);
  test::must(crm_sync::apply_centre_stages(*conn, reply(Json::array()), reply(Json::array())));
  EXPECT_EQ(rows(*conn, "SELECT id FROM stages ORDER BY id"), Json::parse(R"j([{"id":2},{"id":3}])j"));
  // An object in place of a list is no error and removes nothing further.
  test::must(crm_sync::apply_centre_stages(*conn, reply(Json::object()), reply(Json::array())));
  EXPECT_EQ(rows(*conn, "SELECT id FROM stages ORDER BY id"), Json::parse(R"j([{"id":2},{"id":3}])j"));
}

TEST(CatalogPull, SourcesTakeAKindFromTheirSlugAndFollowTheCentre) {
  struct Case {
    const char* slug;
    const char* kind;
  };
  // Case does not matter, and the telling word may stand anywhere in the slug. An empty slug still
  // gets a kind, offline.
  const Case cases[] = {
      {"Website-Form", "web"}, {"fb-instagram", "social"},    {"call-centre", "call"},   {"walk-in", "offline"},
      {"", "offline"},         {"TELEGRAM-bot", "messenger"}, {"friend-ref", "referral"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(crm_sync::source_kind_of_slug(c.slug), c.kind);
  }

  auto conn = test::fresh_workspace();
  run(*conn, R"sql(INSERT INTO sources (id, key, name, kind, monthly_cost, active, external_id) VALUES
    (1, 'old', 'Old name', 'referral', 500000, 1, '21'))sql");
  // This record is laid over the centre's list: it gives the new site source its cost and changes
  // the kind of the old one, which the centre's entry does not mention.
  run(*conn, R"sql(INSERT INTO desk_cache (kind, key, data_json) VALUES ('setting', 'sources',
    '{"site":{"monthly_cost":1200000},"old":{"kind":"social"}}'))sql");
  // Either sign is enough to make a source inactive: site is marked active but has a retired_at,
  // and walk-in is marked inactive without one. The entry with a text id is skipped.
  const Json sources = Json::parse(R"j([
    {"id":21,"slug":"old","name":"Renamed","is_active":true,"retired_at":null},
    {"id":22,"slug":"site","name":"Site","is_active":true,"retired_at":"2026-01-01T00:00:00Z"},
    {"id":23,"slug":"walk-in","name":"Walk-in","is_active":false},
    {"id":"24","slug":"text-id","name":"Skipped"}])j");
  test::must(crm_sync::apply_centre_stages(*conn, reply(Json::array()), reply(sources)));
  // The known source takes the centre's name but keeps its cost of 500000, and its kind is social
  // from the desk record. New sources get their kind from the slug and a cost of 0 unless the
  // record sets one.
  EXPECT_EQ(rows(*conn, "SELECT key, name, kind, monthly_cost, active, external_id FROM sources ORDER BY id"),
            Json::parse(R"j([
    {"key":"old","name":"Renamed","kind":"social","monthly_cost":500000,"active":true,"external_id":"21"},
    {"key":"site","name":"Site","kind":"web","monthly_cost":1200000,"active":false,"external_id":"22"},
    {"key":"walk-in","name":"Walk-in","kind":"offline","monthly_cost":0,"active":false,"external_id":"23"}])j"));
  EXPECT_EQ(rows(*conn, "SELECT server_json FROM sync_meta WHERE tbl = 'sources' AND row_id = 1"),
            Json::parse(R"j([{"server":{"active":true,"name":"Renamed"}}])j"));

  // A refused sources list leaves the sources and their setting record alone.
  run(*conn, "UPDATE sources SET name = 'Local', kind = 'call' WHERE id = 1");
  // The body still holds the full list, so it is the 503 alone that keeps it from being applied.
  // The kind staying "call" shows that the desk record, which says social, was not laid over
  // either.
  test::must(crm_sync::apply_centre_stages(*conn, reply(Json::array()), reply(sources, 503)));
  EXPECT_EQ(rows(*conn, "SELECT name, kind FROM sources WHERE id = 1"),
            Json::parse(R"j([{"name":"Local","kind":"call"}])j"));
}

TEST(CatalogPull, EnsureCentreStageCreatesAMissingStageAtTheEnd) {
  auto conn = test::fresh_workspace();
  run(*conn, "INSERT INTO stages (key, name, position) VALUES ('s6', 'Six', 6)");
  // The reference has no position, so the new stage goes one past the highest in use, 6 + 1 = 7.
  const Json reference = {{"id", 7}, {"slug", "trial"}, {"name", "Trial"}, {"category", "won"}};
  const auto id = test::must(crm_sync::ensure_centre_stage(*conn, reference));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(rows(*conn,
                 "SELECT key, name, position, kind, color, probability, sla_hours, external_id FROM stages "
                 "WHERE external_id = '7'"),
            Json::parse(R"j([{"key":"trial","name":"Trial","position":7,"kind":"won","color":"var(--c-subtle)",
                             "probability":0,"sla_hours":null,"external_id":"7"}])j"));
  // The centre's id decides: a known id returns the existing row even when the slug differs, and
  // no second row is made.
  EXPECT_EQ(test::must(crm_sync::ensure_centre_stage(*conn, {{"id", 7}, {"slug", "other"}})), id);
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM stages")), 2);
  // An id has to be a whole number in an object. Text, a bare number and 7.5 all give no stage and
  // write nothing, as the unchanged count below confirms.
  EXPECT_EQ(test::must(crm_sync::ensure_centre_stage(*conn, {{"id", "7"}})), std::nullopt);
  EXPECT_EQ(test::must(crm_sync::ensure_centre_stage(*conn, 7)), std::nullopt);
  EXPECT_EQ(test::must(crm_sync::ensure_centre_stage(*conn, {{"id", 7.5}})), std::nullopt);
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM stages")), 2);
  // A slug another stage already holds cannot be created beside it.
  EXPECT_NE(test::error_of(crm_sync::ensure_centre_stage(*conn, {{"id", 8}, {"slug", "s6"}})), "(no error)");
}

TEST(SettingRecords, GoalsStagesSourcesAndWorkspace) {
  auto conn = test::fresh_workspace();
  run(*conn, R"sql(INSERT INTO users (id, username, password_hash, full_name, created_at, external_id,
                                      daily_call_goal, monthly_enrol_goal)
                   VALUES (1, 'a', '', 'A', 'x', 'staff:1', 30, 18), (2, 'b', '', 'B', 'x', 'staff:2', 30, 18))sql");
  run(*conn, "INSERT INTO stages (id, key, name, color, probability, sla_hours) VALUES (1, 'new', 'New', 'c', 10, 4)");
  // Staff 1 takes the 40 and keeps the monthly goal, which the record leaves out. The 40.5 is not
  // a whole number, so staff 2 keeps 30, and the unknown staff 9 is passed over.
  test::must(crm_sync::apply_desk_settings(*conn, "goals",
                                           {{"staff:1", {{"daily_call_goal", 40}}},
                                            {"staff:2", {{"daily_call_goal", 40.5}}},
                                            {"staff:9", {{"daily_call_goal", 1}}}}));
  EXPECT_EQ(rows(*conn, "SELECT daily_call_goal, monthly_enrol_goal FROM users ORDER BY id"),
            Json::parse(R"j([{"daily_call_goal":40,"monthly_enrol_goal":18},
                            {"daily_call_goal":30,"monthly_enrol_goal":18}])j"));
  // A missing member and a null one differ: the empty object changes nothing, while the null in
  // the next call clears the hours.
  test::must(crm_sync::apply_desk_settings(*conn, "stages", {{"new", Json::object()}}));
  test::must(crm_sync::apply_desk_settings(*conn, "stages", {{"new", {{"sla_hours", nullptr}}}}));
  EXPECT_EQ(rows(*conn, "SELECT color, probability, sla_hours FROM stages"),
            Json::parse(R"j([{"color":"c","probability":10,"sla_hours":null}])j"));
  // A value the column cannot hold skips that stage's extras, not the record.
  test::must(crm_sync::apply_desk_settings(*conn, "stages", {{"new", {{"probability", nullptr}, {"color", "d"}}}}));
  EXPECT_EQ(rows(*conn, "SELECT color, probability FROM stages"), Json::parse(R"j([{"color":"c","probability":10}])j"));

  // A null removes the setting, so it reads back as not stored, while other values are stored as
  // given.
  test::must(
      crm_sync::apply_desk_settings(*conn, "workspace", {{"working_hours", nullptr}, {"first_response_minutes", 10}}));
  EXPECT_EQ(db::stored_setting(*conn, "working_hours"), std::nullopt);
  EXPECT_EQ(db::stored_setting(*conn, "first_response_minutes"), Json(10));
  // Keys with nothing to apply are accepted without an error, whatever their value, and so is a
  // goals record of the wrong type on the next line.
  for (const char* key : {"library_seeded", "pipeline"}) test::must(crm_sync::apply_desk_settings(*conn, key, 5));
  test::must(crm_sync::apply_desk_settings(*conn, "goals", Json::array()));
}

TEST(SettingRecords, CoursesMatchByNameAndDeactivateWhatTheListDropped) {
  auto conn = test::fresh_workspace();
  // The rows differ from the incoming names in case, in outer spaces or in non-ASCII letters, to
  // fix exactly how far the matching goes. Row 4 has no counterpart.
  run(*conn, R"sql(INSERT INTO courses (id, name, category, price, duration_months, level, active) VALUES
    (1, 'math', 'school', 100, 3, 'A', 1),
    (2, ' Physics ', '', 0, 6, NULL, 1),
    (3, 'Ölçü', '', 0, 6, NULL, 1),
    (4, 'Dropped', '', 0, 6, NULL, 1))sql");
  // The incoming name is trimmed before matching, and blank names and names that are not text are
  // skipped.
  const Json courses = Json::parse(R"j([
    {"name":" Math ","price":900000},
    {"name":"Physics","category":"science","duration_months":9,"level":"B2","active":false},
    {"name":"ÖLÇÜ"},
    {"name":"   "},
    {"name":5}])j");
  test::must(crm_sync::apply_desk_settings(*conn, "courses", courses));
  // A match takes the whole entry: Math gets the new spelling and price, and its category,
  // duration and level go back to defaults because the entry omits them. The stored " Physics "
  // keeps its spaces, so it does not match; it is switched off and row 5 is added. Case is folded
  // for matching in ASCII only, so "ÖLÇÜ" becomes row 6 beside "Ölçü".
  EXPECT_EQ(rows(*conn, "SELECT id, name, category, price, duration_months, level, active FROM courses ORDER BY id"),
            Json::parse(R"j([
    {"id":1,"name":"Math","category":"","price":900000,"duration_months":6,"level":null,"active":true},
    {"id":2,"name":" Physics ","category":"","price":0,"duration_months":6,"level":null,"active":false},
    {"id":3,"name":"Ölçü","category":"","price":0,"duration_months":6,"level":null,"active":true},
    {"id":4,"name":"Dropped","category":"","price":0,"duration_months":6,"level":null,"active":false},
    {"id":5,"name":"Physics","category":"science","price":0,"duration_months":9,"level":"B2","active":false},
    {"id":6,"name":"ÖLÇÜ","category":"","price":0,"duration_months":6,"level":null,"active":true}])j"));
  // For courses a value that is not a list works like an empty one and deactivates every course.
  // The goals record above treats a wrong type as nothing to do.
  test::must(crm_sync::apply_desk_settings(*conn, "courses", Json::object()));
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM courses WHERE active = 1")), 0);
}

// A row with a change of the desk's waiting keeps it: neither the setting
// record laid over the catalogue nor the course list takes it back, and the
// rows without one still follow.
TEST(SettingRecords, RowsWithADeskChangeWaitingKeepIt) {
  auto conn = test::fresh_workspace();
  // The values "desk" and 10 stand for an edit not yet sent, while the second stage has nothing
  // waiting and is free to change.
  run(*conn, R"sql(INSERT INTO stages (id, key, name, color, probability) VALUES
    (1, 'new', 'New', 'desk', 10), (2, 'called', 'Called', 'old', 20))sql");
  run(*conn, R"sql(INSERT INTO sources (id, key, name, kind, monthly_cost) VALUES
    (1, 'radio', 'Radio', 'offline', 9), (2, 'site', 'Site', 'web', 0))sql");
  // Two pairs: Math and Physics are in the incoming list, Chess and Art are not. In each pair only
  // the first has a change waiting.
  run(*conn, R"sql(INSERT INTO courses (id, name, price, active) VALUES
    (1, 'Math', 5, 1), (2, 'Physics', 0, 1), (3, 'Chess', 0, 1), (4, 'Art', 0, 1))sql");
  // A row in the outbox is all that marks a change as waiting. The check goes by table and row id,
  // so the same id in another table is not covered by it.
  run(*conn, R"sql(INSERT INTO sync_outbox (tbl, row_id, at) VALUES
    ('stages', 1, 'a'), ('sources', 1, 'a'), ('courses', 1, 'a'), ('courses', 3, 'a'))sql");
  // Both entries name a colour, so the only thing separating the two stages is the waiting change.
  test::must(crm_sync::apply_desk_settings(
      *conn, "stages", {{"new", {{"color", "centre"}}}, {"called", {{"color", "centre"}, {"probability", 30}}}}));
  test::must(crm_sync::apply_desk_settings(*conn, "sources",
                                           {{"radio", {{"monthly_cost", 1}}}, {"site", {{"monthly_cost", 2}}}}));
  // Leaving a course out normally deactivates it, which makes this list test two protections at
  // once: against new values and against deactivation.
  test::must(crm_sync::apply_desk_settings(*conn, "courses",
                                           Json::parse(R"([{"name":"Math","price":7},{"name":"Physics","price":8}])")));
  EXPECT_EQ(rows(*conn, "SELECT color, probability FROM stages ORDER BY id"),
            Json::parse(R"([{"color":"desk","probability":10},{"color":"centre","probability":30}])"));
  EXPECT_EQ(rows(*conn, "SELECT monthly_cost FROM sources ORDER BY id"),
            Json::parse(R"([{"monthly_cost":9},{"monthly_cost":2}])"));
  // Math keeps its price of 5 against the incoming 7, and Chess stays active though it is missing.
  // Physics takes the 8 and Art is switched off, as usual.
  EXPECT_EQ(rows(*conn, "SELECT name, price, active FROM courses ORDER BY id"), Json::parse(R"([
    {"name":"Math","price":5,"active":true},{"name":"Physics","price":8,"active":true},
    {"name":"Chess","price":0,"active":true},{"name":"Art","price":0,"active":false}])"));
}

}  // namespace
