// The lead's `called_out` flag, which the new-lead walks read instead of each
// lead's calls, against the same answer read from the calls themselves after
// every kind of write it must follow, and the Lead record, which does not
// carry it.
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "insight/calls_desk.hpp"

namespace test {
namespace {

using db::Json;

// Every lead whose flag differs from its calls, as "id:flag".
constexpr std::string_view kWrongFlags = R"sql(
  SELECT group_concat(id || ':' || called_out, ' ') FROM leads
  WHERE called_out IS NOT EXISTS (SELECT 1 FROM calls c
    WHERE c.lead_id = leads.id AND c.direction = 'out' AND c.outcome IS NOT NULL))sql";

struct CalledOut : CallsDesk {
  std::int64_t ann = put_lead({{"full_name", "Ann"}});
  std::int64_t bob = put_lead({{"full_name", "Bob"}});

  // The lead's flag, -1 when no lead has that id.
  std::int64_t flag(std::int64_t lead) {
    return must(db::query_i64(*desk.conn, "SELECT COALESCE((SELECT called_out FROM leads WHERE id = ?1), -1)", {lead}));
  }
  void run(const std::string& sql, db::Params params = {}) { must(db::execute_sql(*desk.conn, sql, params)); }
  std::optional<std::string> wrong_flags() { return must(db::query_text(*desk.conn, kWrongFlags)); }
};

TEST_F(CalledOut, FollowsEveryWriteOfTheCalls) {
  const std::int64_t live = put_call(ann, ali_id, "out", -600, std::nullopt);
  const std::int64_t missed = put_call(bob, ali_id, "in", -500, "no_answer");
  const std::int64_t moved = ann + 100;
  std::int64_t second = 0;
  const struct {
    const char* name;
    std::function<void()> write;
    std::int64_t ann, bob, moved;  // each lead's flag after the write
  } steps[] = {
      {"a live call and a missed incoming one", [] {}, 0, 0, -1},
      {"the live call finished", [&] { run("UPDATE calls SET outcome = 'no_answer' WHERE id = ?1", {live}); }, 1, 0,
       -1},
      {"a second finished call", [&] { second = put_call(ann, ali_id, "out", -300, "interested"); }, 1, 0, -1},
      {"the first deleted", [&] { run("DELETE FROM calls WHERE id = ?1", {live}); }, 1, 0, -1},
      {"the second moved to another lead",
       [&] {
         run("UPDATE calls SET lead_id = ?1 WHERE id = ?2", {bob, second});
       },
       0, 1, -1},
      {"its direction changed", [&] { run("UPDATE calls SET direction = 'in' WHERE id = ?1", {second}); }, 0, 0, -1},
      {"the missed call made outgoing", [&] { run("UPDATE calls SET direction = 'out' WHERE id = ?1", {missed}); }, 0,
       1, -1},
      {"its outcome cleared", [&] { run("UPDATE calls SET outcome = NULL WHERE id = ?1", {missed}); }, 0, 0, -1},
      {"a finished call under an id no lead has", [&] { put_call(moved, ali_id, "out", -200, "busy"); }, 0, 0, -1},
      {"a lead given that id",
       [&] {
         run("UPDATE leads SET id = ?1 WHERE id = ?2", {moved, ann});
       },
       -1, 0, 1},
      {"that lead replaced whole",
       [&] {
         run("INSERT OR REPLACE INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at) "
             "SELECT id, full_name, stage_id, created_at, updated_at, stage_changed_at FROM leads WHERE id = ?1",
             {moved});
       },
       -1, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(flag(ann), step.ann);
    EXPECT_EQ(flag(bob), step.bob);
    EXPECT_EQ(flag(moved), step.moved);
    EXPECT_EQ(wrong_flags(), std::nullopt);
  }
}

// A workspace whose flags nothing kept (made by an older program, or its
// triggers dropped) has every lead's flag worked out again when it opens.
TEST_F(CalledOut, AWorkspaceWithoutTheTriggersIsSettledOnOpen) {
  put_call(ann, ali_id, "out", -600, "interested");
  put_call(bob, ali_id, "in", -600, "interested");
  run("DROP TRIGGER lead_called_out_call_insert");
  put_call(bob, ali_id, "out", -300, "busy");
  run("UPDATE leads SET called_out = 0 WHERE id = ?1", {ann});
  ASSERT_EQ(wrong_flags(), std::to_string(ann) + ":0 " + std::to_string(bob) + ":0");
  must(db::add_performance_indexes(*desk.conn));
  EXPECT_EQ(wrong_flags(), std::nullopt);
  EXPECT_EQ(flag(ann), 1);
  EXPECT_EQ(flag(bob), 1);
  put_call(ann, ali_id, "out", -100, "busy");  // kept again
  run("DELETE FROM calls WHERE lead_id = ?1", {bob});
  EXPECT_EQ(wrong_flags(), std::nullopt);
}

// The flag is the workspace's own figure: no Lead, listed or read whole, has it.
TEST_F(CalledOut, IsNoPartOfTheLeadRecord) {
  put_call(ann, ali_id, "out", -600, "interested");
  const Json one = call("leads.get", {{"id", ann}}, boss);
  EXPECT_FALSE(one["lead"].contains("called_out")) << one["lead"].dump();
  EXPECT_TRUE(one["lead"].contains("app_contact_id"));
  const Json page = call("leads.list", Json::object(), boss);
  ASSERT_FALSE(page["items"].empty());
  for (const Json& lead : page["items"]) EXPECT_FALSE(lead.contains("called_out")) << lead.dump();
}

}  // namespace
}  // namespace test
