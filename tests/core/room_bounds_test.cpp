// How many of each kind the desk keeps, or one lead holds, is bounded: at
// the bound the last one is still stored, the next is refused naming the
// kind and its bound, and nothing of it is written; changing one that is
// kept goes on working.
#include "core/leads_desk.hpp"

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
       "invalid: There can be at most 50 stages. Delete one that is no longer needed first.",
       Role::leadership},
      {"sources",
       "catalog.save_source",
       "SELECT COUNT(*) FROM sources",
       100,
       "INSERT INTO sources (key, name) SELECT 'k' || i, 'K' || i FROM n",
       {{"source", {{"name", "Last"}}}},
       {{"source", {{"name", "Past"}}}},
       {{"source", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 100 sources. Delete one that is no longer needed first.",
       Role::leadership},
      {"courses",
       "catalog.save_course",
       "SELECT COUNT(*) FROM courses",
       300,
       "INSERT INTO courses (name) SELECT 'C' || i FROM n",
       {{"course", {{"name", "Last"}}}},
       {{"course", {{"name", "Past"}, {"id", nullptr}}}},
       {{"course", {{"id", 1}, {"name", "Renamed"}}}},
       "invalid: There can be at most 300 courses. Delete one that is no longer needed first.",
       Role::leadership},
      {"users",
       "users.save",
       "SELECT COUNT(*) FROM users",
       500,
       "INSERT INTO users (username, password_hash, full_name, created_at) SELECT 'u' || i, 'x', 'U', 'x' FROM n",
       {{"user", {{"username", "last"}, {"full_name", "Last"}, {"password", "secret-1"}}}},
       {{"user", {{"username", "past"}, {"full_name", "Past"}, {"password", "secret-1"}}}},
       {{"user", {{"id", 2}, {"full_name", "Renamed"}}}},
       "invalid: There can be at most 500 users. Remove one who no longer works here first.",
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
       "invalid: One lead can have at most 300 follow-ups."},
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

}  // namespace
}  // namespace test
