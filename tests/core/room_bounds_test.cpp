// How many of each kind the desk keeps, or one lead holds, is bounded: at
// the bound the last one is still stored, the next is refused naming the
// kind and its bound, and nothing of it is written; changing one that is
// kept goes on working.
#include <gmock/gmock.h>

#include "core/leads_desk.hpp"
#include "insight/centre_statistics.hpp"
#include "support/statement_plans.hpp"

namespace test {
namespace {

using db::Json;

struct RoomBounds : LeadsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}});

  // Adds `rows` rows straight into the table, through `fill_sql` (?1: how
  // many, ?2: the lead), so that a case starts one short of its bound.
  void fill(const char* fill_sql, std::int64_t rows) {
    if (rows <= 0) return;
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 AND ?2 = ?2) " +
        std::string(fill_sql);
    must(db::execute_sql(*desk.conn, sql, {rows, lead}));
  }
};

enum class Role { anyone, leadership };

struct Case {
  const char* name;
  const char* op;
  const char* count_sql;
  std::int64_t most;
  const char* fill_sql;  // rows of the kind, numbered by n.i
  Json last;             // the arguments adding the bound-th one
  Json past;             // the arguments adding one more
  Json edit;             // the arguments changing a kept one, at the bound (null: none)
  const char* expect;
  Role adder = Role::anyone;  // who may add one
};

// Filled into the lead's id where a case's arguments name the lead.
constexpr std::int64_t kLead = -1;

Json with_lead(Json args, std::int64_t lead) {
  if (args.is_number_integer() && args.get<std::int64_t>() == kLead) return lead;
  if (args.is_structured())
    for (auto& value : args) value = with_lead(value, lead);
  return args;
}

std::vector<Case> cases() {
  return {
      {"templates",
       "templates.save",
       "SELECT COUNT(*) FROM templates",
       100,
       "INSERT INTO templates (name, channel, body, updated_at) SELECT 'T' || i, 'sms', 'Hi', 'x' FROM n",
       {{"template", {{"name", "Last"}, {"channel", "sms"}, {"body", "Hello"}}}},
       {{"template", {{"name", "Past"}, {"channel", "sms"}, {"body", "Hello"}}}},
       {{"template", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 100 templates. Delete one that is no longer needed first."},
      {"scripts",
       "scripts.save",
       "SELECT COUNT(*) FROM scripts",
       50,
       "INSERT INTO scripts (name, updated_at) SELECT 'S' || i, 'x' FROM n",
       {{"script", {{"name", "Last"}}}},
       {{"script", {{"name", "Past"}, {"id", 0}}}},
       {{"script", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 50 scripts. Delete one that is no longer needed first.",
       Role::leadership},
      {"stages",
       "catalog.save_stage",
       "SELECT COUNT(*) FROM stages",
       50,
       "INSERT INTO stages (key, name, position, kind) SELECT 'k' || i, 'K' || i, 100 + i, 'open' FROM n",
       {{"stage", {{"name", "Last"}}}},
       {{"stage", {{"name", "Past"}}}},
       {{"stage", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 50 stages. Move the leads out of one that is no longer needed and delete it "
       "first.",
       Role::leadership},
      {"sources",
       "catalog.save_source",
       "SELECT COUNT(*) FROM sources WHERE active = 1",
       100,
       "INSERT INTO sources (key, name) SELECT 'k' || i, 'K' || i FROM n",
       {{"source", {{"name", "Last"}}}},
       {{"source", {{"name", "Past"}}}},
       {{"source", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 100 sources switched on. Switch one off or delete one first.",
       Role::leadership},
      {"courses",
       "catalog.save_course",
       "SELECT COUNT(*) FROM courses WHERE active = 1",
       300,
       "INSERT INTO courses (name) SELECT 'C' || i FROM n",
       {{"course", {{"name", "Last"}}}},
       {{"course", {{"name", "Past"}, {"id", nullptr}}}},
       {{"course", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 300 courses switched on. Switch one off or delete one first.",
       Role::leadership},
      {"users",
       "users.save",
       "SELECT COUNT(*) FROM users WHERE active = 1",
       500,
       "INSERT INTO users (username, password_hash, full_name, created_at) SELECT 'u' || i, 'x', 'U', 'x' FROM n",
       {{"user", {{"username", "last"}, {"full_name", "Last"}, {"password", "secret-1"}}}},
       {{"user", {{"username", "past"}, {"full_name", "Past"}, {"password", "secret-1"}}}},
       {{"user", {{"id", 2}, {"full_name", "Renamed"}}}},
       "invalid: There can be at most 500 active users. Remove one who no longer works here first.",
       Role::leadership},
      {"notes on one lead",
       "leads.note",
       "SELECT COUNT(*) FROM activities WHERE kind = 'note'",
       2'000,
       "INSERT INTO activities (lead_id, kind, title, body, created_at) SELECT ?2, 'note', 'Note', 'n', 'x' FROM n",
       {{"id", kLead}, {"body", "Called back"}},
       {{"id", kLead}, {"body", "Called again"}},
       nullptr,
       "invalid: One lead can hold at most 2000 notes."},
      {"follow-ups on one lead",
       "tasks.create",
       "SELECT COUNT(*) FROM tasks",
       300,
       "INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at) "
       "SELECT ?2, 1, 't', 'x', 'x', 'x' FROM n",
       {{"task", {{"lead_id", kLead}, {"title", "Call back"}}}},
       {{"task", {{"lead_id", kLead}, {"title", "Call again"}}}},
       nullptr,
       "invalid: One lead can have at most 300 follow-ups. Delete one that is no longer needed first."},
      {"open follow-ups without a lead",
       "tasks.create",
       "SELECT COUNT(*) FROM tasks WHERE lead_id IS NULL AND done_at IS NULL",
       2'000,
       "INSERT INTO tasks (assignee_id, title, due_at, created_at) SELECT 1, 't', 'x', 'x' FROM n",
       {{"task", {{"title", "Order books"}}}},
       {{"task", {{"title", "Order pens"}, {"lead_id", nullptr}}}},
       nullptr,
       "invalid: There can be at most 2000 open follow-ups without a lead. Complete one first."},
  };
}

TEST_F(RoomBounds, TheLastOneIsKeptAndTheNextRefusedWithNothingWritten) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    fill(c.fill_sql, c.most - 1 - count(c.count_sql));
    ASSERT_EQ(count(c.count_sql), c.most - 1);
    call(c.op, with_lead(c.last, lead), boss);
    EXPECT_EQ(count(c.count_sql), c.most);
    EXPECT_EQ(error(c.op, with_lead(c.past, lead), boss), c.expect);
    EXPECT_EQ(count(c.count_sql), c.most);
    if (c.edit.is_null()) continue;
    const Json& changed = c.edit.begin().value();
    EXPECT_EQ(call(c.op, c.edit, boss).value(changed.contains("full_name") ? "full_name" : "name", Json()),
              changed.value("name", changed.value("full_name", Json())));
  }
}

// A caller who may not add a kind at all is told so, not that the kind is
// full: only those who may add one learn its bound.
TEST_F(RoomBounds, AtTheBoundOnlyThoseWhoMayAddHearOfIt) {
  constexpr const char* kLeadershipOnly = "forbidden: Only the centre's leadership can do this.";
  for (const Case& c : cases()) {
    fill(c.fill_sql, c.most - count(c.count_sql));
    ASSERT_EQ(count(c.count_sql), c.most) << c.name;
    const struct {
      const char* who;
      const std::string& token;
      const char* expect;
    } callers[] = {
        {"leadership", boss, c.expect},
        {"an agent", ali, c.adder == Role::leadership ? kLeadershipOnly : c.expect},
    };
    for (const auto& caller : callers) {
      SCOPED_TRACE(std::string(c.name) + " by " + caller.who);
      EXPECT_EQ(error(c.op, with_lead(c.past, lead), caller.token), caller.expect);
    }
    EXPECT_EQ(count(c.count_sql), c.most) << c.name;
  }
}

// A follow-up done on one lead still counts against that lead, and a bound of
// one lead or of the follow-ups without one leaves the others alone.
TEST_F(RoomBounds, OneLeadsBoundsLeaveOtherLeadsAlone) {
  fill("INSERT INTO activities (lead_id, kind, title, body, created_at) SELECT ?2, 'note', 'Note', 'n', 'x' FROM n",
       2'000);
  fill("INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) SELECT ?2, 1, 't', 'x', 'x' FROM n", 300);
  fill("INSERT INTO tasks (assignee_id, title, due_at, done_at, created_at) SELECT 1, 't', 'x', 'x', 'x' FROM n",
       3'000);
  EXPECT_EQ(error("leads.note", {{"id", lead}, {"body", "More"}}, ali),
            "invalid: One lead can hold at most 2000 notes.");
  const std::int64_t other = put_lead({{"full_name", "Aziz"}});
  EXPECT_EQ(call("leads.note", {{"id", other}, {"body", "More"}}, ali)["body"], "More");
  EXPECT_EQ(call("tasks.create", {{"task", {{"lead_id", other}, {"title", "Call"}}}}, ali)["title"], "Call");
  EXPECT_EQ(call("tasks.create", {{"task", {{"title", "Own"}}}}, ali)["title"], "Own");
}

// At the bound of open follow-ups without a lead, a follow-up on a lead is
// still taken, and only one that names no lead by its id is refused.
TEST_F(RoomBounds, FollowUpsWithoutALeadAreBoundApartFromALeads) {
  fill("INSERT INTO tasks (assignee_id, title, due_at, created_at) SELECT 1, 't', 'x', 'x' FROM n", 2'000);
  const std::string full = "invalid: There can be at most 2000 open follow-ups without a lead. Complete one first.";
  const struct {
    const char* name;
    Json task;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"on a lead", {{"lead_id", lead}, {"title", "Call"}}, ""},
      {"on a lead again", {{"lead_id", lead}, {"title", "Call again"}}, ""},
      {"naming no lead", {{"title", "Order books"}}, full},
      {"naming no lead by null", {{"lead_id", nullptr}, {"title", "Order pens"}}, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      EXPECT_EQ(call("tasks.create", {{"task", c.task}}, ali)["lead_id"], lead);
    } else {
      EXPECT_EQ(error("tasks.create", {{"task", c.task}}, ali), c.refusal);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE lead_id IS NULL AND done_at IS NULL"), 2'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE lead_id IS NOT NULL"), 2);
}

// What a full kind's refusal tells the person to do succeeds and makes room
// for one more, however much of the kind is in use: sources and courses that
// leads name, stages that hold leads, people who worked here, follow-ups.
// What was switched off, removed or deleted does not count again until it is
// switched back on, which a full kind refuses as it refuses a new one.
TEST_F(RoomBounds, WhatTheRefusalSaysFreesRoomForOneMore) {
  const std::int64_t contacted = stage("contacted");
  const std::int64_t task = must(db::insert_row(*desk.conn, "tasks",
                                                Json{{"lead_id", lead},
                                                     {"assignee_id", ali_id},
                                                     {"title", "t"},
                                                     {"due_at", "x"},
                                                     {"done_at", "x"},
                                                     {"created_at", "x"}}));
  must(db::execute_sql(*desk.conn, "UPDATE leads SET source_id = ?1, course_id = ?2, stage_id = ?3 WHERE id = ?4",
                       {instagram, ielts, contacted, lead}));
  struct Step {
    const char* op;
    Json args;
  };
  const struct {
    const char* name;
    const char* count_sql;
    std::int64_t most;
    const char* fill_sql;
    const char* op;
    Json past;
    const char* expect;
    std::vector<Step> frees;  // what the refusal says, in order
    Json back_on;             // switching the freed one on again (null: none)
  } cases[] = {
      {"a course leads ask about",
       "SELECT COUNT(*) FROM courses WHERE active = 1",
       300,
       "INSERT INTO courses (name) SELECT 'C' || i FROM n",
       "catalog.save_course",
       {{"course", {{"name", "Past"}}}},
       "invalid: There can be at most 300 courses switched on. Switch one off or delete one first.",
       {{"catalog.save_course", {{"course", {{"id", ielts}, {"active", false}}}}}},
       {{"course", {{"id", ielts}, {"active", true}}}}},
      {"a source leads came from",
       "SELECT COUNT(*) FROM sources WHERE active = 1",
       100,
       "INSERT INTO sources (key, name) SELECT 'k' || i, 'K' || i FROM n",
       "catalog.save_source",
       {{"source", {{"name", "Past"}}}},
       "invalid: There can be at most 100 sources switched on. Switch one off or delete one first.",
       {{"catalog.save_source", {{"source", {{"id", instagram}, {"active", false}}}}}},
       {{"source", {{"id", instagram}, {"active", true}}}}},
      {"a stage leads are in",
       "SELECT COUNT(*) FROM stages",
       50,
       "INSERT INTO stages (key, name, position, kind) SELECT 'k' || i, 'K' || i, 100 + i, 'open' FROM n",
       "catalog.save_stage",
       {{"stage", {{"name", "Past"}}}},
       "invalid: There can be at most 50 stages. Move the leads out of one that is no longer needed and delete it "
       "first.",
       {{"leads.move", {{"id", lead}, {"stage_key", "qualified"}}},
        {"catalog.delete", {{"table", "stages"}, {"id", contacted}}}},
       nullptr},
      {"a person who worked here",
       "SELECT COUNT(*) FROM users WHERE active = 1",
       500,
       "INSERT INTO users (username, password_hash, full_name, created_at) SELECT 'u' || i, 'x', 'U', 'x' FROM n",
       "users.save",
       {{"user", {{"username", "past"}, {"full_name", "Past"}, {"password", "secret-1"}}}},
       "invalid: There can be at most 500 active users. Remove one who no longer works here first.",
       {{"users.delete", {{"id", vali_id}}}},
       {{"user", {{"id", vali_id}, {"active", true}}}}},
      {"a follow-up on one lead",
       "SELECT COUNT(*) FROM tasks",
       300,
       "INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at) "
       "SELECT ?2, 1, 't', 'x', 'x', 'x' FROM n",
       "tasks.create",
       {{"task", {{"lead_id", lead}, {"title", "Call again"}}}},
       "invalid: One lead can have at most 300 follow-ups. Delete one that is no longer needed first.",
       {{"tasks.delete", {{"id", task}}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.fill_sql, c.most - count(c.count_sql));
    ASSERT_EQ(count(c.count_sql), c.most);
    EXPECT_EQ(error(c.op, c.past, boss), c.expect);
    for (const Step& step : c.frees) call(step.op, step.args, boss);
    EXPECT_EQ(count(c.count_sql), c.most - 1);
    call(c.op, c.past, boss);
    EXPECT_EQ(count(c.count_sql), c.most);
    if (c.back_on.is_null()) continue;
    EXPECT_EQ(error(c.op, c.back_on, boss), c.expect);
    EXPECT_EQ(count(c.count_sql), c.most);
  }
}

// A kind whose switched-off rows do not count: a new one saved switched off
// and an edit of a kept one that leaves it off, or on as it was, are not
// refused at the bound.
TEST_F(RoomBounds, AtTheBoundWhatAddsNothingSwitchedOnIsNotRefused) {
  fill("INSERT INTO courses (name) SELECT 'C' || i FROM n", 300 - count("SELECT COUNT(*) FROM courses"));
  must(db::execute_sql(*desk.conn, "UPDATE courses SET active = 0 WHERE id = ?1", {maths}));
  fill("INSERT INTO courses (name) SELECT 'D' || i FROM n", 1);
  const struct {
    const char* name;
    Json course;
  } cases[] = {
      {"a new one switched off", {{"name", "Later"}, {"active", false}}},
      {"a kept one, on as it was", {{"id", ielts}, {"name", "IELTS Academic"}, {"active", true}}},
      {"a kept one left off", {{"id", maths}, {"name", "Algebra"}, {"active", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("catalog.save_course", {{"course", c.course}}, boss)["name"], c.course["name"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM courses WHERE active = 1"), 300);
  }
}

// A note reads the count of the lead's notes the workspace keeps, by the
// lead's key, never the lead's timeline: on a workspace of 100,000 leads with
// the start-up's sampled statistics.
TEST_F(RoomBounds, ANoteReadsTheLeadsKeptCountOfNotes) {
  use_statistics(*desk.conn, kCentre100kSampled);
  const auto plans = plans_while(*desk.conn, "notes_n", [&] {
    call("leads.note", {{"id", lead}, {"body", "Called back"}}, ali);
  });
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_THAT(plans[0].plan, ::testing::HasSubstr("SEARCH lead_note_counts USING PRIMARY KEY (lead_id=?)"));
  EXPECT_THAT(plans[0].plan, ::testing::Not(::testing::HasSubstr("activities")));
}

// The kept count follows every way a note comes and goes: added, moved to
// another lead or made another kind, deleted with its lead.
TEST_F(RoomBounds, TheKeptCountOfNotesFollowsTheTimeline) {
  const std::int64_t other = put_lead({{"full_name", "Aziz"}});
  fill("INSERT INTO activities (lead_id, kind, title, body, created_at) SELECT ?2, 'note', 'Note', 'n', 'x' FROM n", 5);
  call("leads.note", {{"id", lead}, {"body", "Called back"}}, ali);
  must(db::execute_sql(*desk.conn, "UPDATE activities SET lead_id = ?1 WHERE id = (SELECT MIN(id) FROM activities)",
                       {other}));
  must(db::execute_sql(*desk.conn,
                       "UPDATE activities SET kind = 'call' WHERE id = (SELECT MAX(id) FROM activities "
                       "WHERE lead_id = ?1 AND kind = 'note')",
                       {lead}));
  const std::string kept = "SELECT COALESCE(SUM(notes_n), 0) FROM lead_note_counts WHERE lead_id = ";
  const std::string counted = "SELECT COUNT(*) FROM activities WHERE kind = 'note' AND lead_id = ";
  for (const std::int64_t id : {lead, other}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count(kept + std::to_string(id)), count(counted + std::to_string(id)));
  }
  EXPECT_EQ(count(kept + std::to_string(lead)), 4);
  must(db::execute_sql(*desk.conn, "DELETE FROM activities WHERE lead_id = ?1", {other}));
  EXPECT_EQ(count(kept + std::to_string(other)), 0);
}

}  // namespace
}  // namespace test
