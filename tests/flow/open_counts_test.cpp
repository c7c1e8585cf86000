// The open leads kept per owner for the pick of the least-busy agent: after
// every kind of change to leads and stages they equal the figures counted
// from the leads themselves.
#include "flow/automations.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

// Runs changes to leads and stages against one seeded desk and compares two readings of the same
// thing: owner_open_leads, where the figures are kept, and a fresh count over leads joined to
// stages. The constructor seeds the leads and reads back the ids that with_ids later writes into
// each statement. The first test walks a table of changes, the second checks that the least-busy
// pick agrees with both readings.
struct OpenCounts : ::testing::Test {
  FlowDesk desk;
  std::int64_t won = 0;
  std::int64_t bea = 0;

  OpenCounts() {
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO stages (key, name, color, position, kind) VALUES ('won', 'Enrolled', '#333333', 5, 'won');
      INSERT INTO users (username, password_hash, full_name, role, created_at)
        VALUES ('bea', 'x', 'Bea Beeva', 'agent', '2026-12-01T00:00:00Z');)sql"));
    // The ids are read back by key and username because the tables number the rows themselves.
    won = must(db::query_i64(*desk.conn, "SELECT id FROM stages WHERE key = 'won'"));
    bea = must(db::query_i64(*desk.conn, "SELECT id FROM users WHERE username = 'bea'"));
    // The starting figures are Ali 3, Bea 1 and the boss 1: Bea's enrolled lead is in a won stage
    // and the last lead has no owner, so neither counts.
    for (int i = 0; i < 3; ++i) desk.add_lead("Ali's " + std::to_string(i), {{"owner_id", desk.ali}});
    desk.add_lead("Bea's", {{"owner_id", bea}});
    desk.add_lead("Bea's enrolled", {{"owner_id", bea}, {"stage_id", won}});
    desk.add_lead("The boss's", {{"owner_id", desk.boss}, {"stage_id", 2}});
    desk.add_lead("Nobody's");
  }

  // `sql` with ?1, ?2 and ?3 standing for Ali, Bea and the won stage.
  std::string with_ids(std::string sql) const {
    const std::pair<const char*, std::int64_t> ids[] = {{"?1", desk.ali}, {"?2", bea}, {"?3", won}};
    // Each search starts again from the front and still ends, because a mark is replaced by digits
    // that hold no question mark. Marks are two characters long, so ?10 would be read as ?1
    // followed by 0.
    for (const auto& [mark, id] : ids)
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark))
        sql.replace(at, 2, std::to_string(id));
    return sql;
  }

  // Every owner's open leads as kept and as counted, owners with none left out.
  Json kept() { return desk.rows("SELECT owner_id, open_n FROM owner_open_leads WHERE open_n <> 0 ORDER BY owner_id"); }
  // The inner join drops leads whose stage does not exist, and grouping gives no row to an owner
  // without open leads. That is why kept() filters out its zeros before the two are compared.
  Json counted() {
    return desk.rows(
        "SELECT l.owner_id, COUNT(*) AS open_n FROM leads l JOIN stages st ON st.id = l.stage_id "
        "WHERE st.kind = 'open' AND l.owner_id IS NOT NULL GROUP BY l.owner_id ORDER BY l.owner_id");
  }
};

TEST_F(OpenCounts, KeptFiguresEqualTheCountedOnesAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    const char* sql;    // ?1 Ali, ?2 Bea, ?3 the won stage
    bool moves = true;  // whether the counted figures change
  };
  // The cases run in order on one database, so each starts from what the earlier ones left. The
  // first takes Ali from 3 to 2 and Bea from 1 to 2; the sixth then finds "Ali's 0" with Bea and
  // gives it back to Ali as won, so only Bea loses one. The lead in stage 40 counts for nobody
  // until that stage is made, and drops out again when the stage's id becomes 41.
  const Case cases[] = {
      {"a lead given to another agent", "UPDATE leads SET owner_id = ?2 WHERE full_name = 'Ali''s 0'"},
      {"a lead given to nobody", "UPDATE leads SET owner_id = NULL WHERE full_name = 'Ali''s 1'"},
      {"a lead without an owner given one", "UPDATE leads SET owner_id = ?1 WHERE full_name = 'Nobody''s'"},
      {"a lead enrolled", "UPDATE leads SET stage_id = ?3 WHERE full_name = 'Bea''s'"},
      {"an enrolled lead opened again", "UPDATE leads SET stage_id = 1 WHERE full_name = 'Bea''s enrolled'"},
      {"stage and owner changed at once", "UPDATE leads SET stage_id = ?3, owner_id = ?1 WHERE full_name = 'Ali''s 0'"},
      {"an update that changes neither", "UPDATE leads SET stage_id = stage_id, owner_id = owner_id, score = 70",
       false},
      {"a lead removed", "DELETE FROM leads WHERE full_name = 'Ali''s 2'"},
      {"an enrolled lead removed", "DELETE FROM leads WHERE full_name = 'Bea''s enrolled'"},
      {"leads added in bulk",
       "INSERT INTO leads (full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at) "
       "SELECT 'Bulk ' || id, CASE WHEN id % 2 = 0 THEN ?3 ELSE 1 END, CASE WHEN id % 3 = 0 THEN NULL ELSE ?2 END, "
       "'2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM leads"},
      {"a lead in a stage not made yet",
       "INSERT INTO leads (full_name, stage_id, owner_id, created_at, updated_at, stage_changed_at) "
       "VALUES ('Early', 40, ?1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z')",
       false},
      {"that stage made", "INSERT INTO stages (id, key, name, position, kind) VALUES (40, 'late', 'Late', 9, 'open')"},
      {"an open stage closed", "UPDATE stages SET kind = 'lost' WHERE id = 2"},
      {"a closed stage opened", "UPDATE stages SET kind = 'open' WHERE id = ?3"},
      {"a stage renamed", "UPDATE stages SET name = 'Trial', kind = kind", false},
      {"a stage given another id", "UPDATE stages SET id = 41 WHERE id = 40"},
      {"a stage with leads removed", "DELETE FROM stages WHERE id = 1"},
      {"every lead removed", "DELETE FROM leads"},
  };
  // Stops here if the seeded figures already differ, since no later case could then be judged.
  ASSERT_EQ(kept(), counted());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = counted();
    must(db::execute_batch(*desk.conn, with_ids(c.sql)));
    EXPECT_EQ(kept(), counted());
    // Guards against a case that proves nothing, such as an UPDATE whose WHERE matches no lead:
    // both readings would stay equal without any change.
    if (c.moves) {
      EXPECT_NE(counted(), before);
    }
  }
}

// The pick reads the kept figures and gets what the counted ones give.
TEST_F(OpenCounts, TheLeastBusyPickReadsTheKeptFigures) {
  // Compares whole result lists, so the agents, their figures and their order must all agree.
  EXPECT_EQ(desk.rows(std::string(flow::AGENT_KEPT_OPEN_LEADS)), desk.rows(std::string(flow::AGENT_OPEN_LEADS)));
  const auto pick = must(flow::auto_assign_owner(*desk.conn, "least_busy"));
  // The pick is dereferenced on the next line, so an empty one must end the test here.
  ASSERT_TRUE(pick);
  EXPECT_EQ((*pick)["id"], bea);
  // Hands both of Bea's leads to Ali, leaving her no open lead and him four.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = ?1 WHERE owner_id = ?2", {desk.ali, bea}));
  EXPECT_EQ(desk.rows(std::string(flow::AGENT_KEPT_OPEN_LEADS)), desk.rows(std::string(flow::AGENT_OPEN_LEADS)));
  // An agent with no open leads must rank first with a figure of 0, not fall out of the pick.
  EXPECT_EQ((*must(flow::auto_assign_owner(*desk.conn, "least_busy")))["id"], bea);
  EXPECT_EQ((*must(flow::auto_assign_owner(*desk.conn, "least_busy")))["open_n"], 0);
}

}  // namespace
