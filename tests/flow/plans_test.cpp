// The plans of the message reads that run on every open thread and every second:
// each must find its rows through an index, never by walking a whole table.
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowDesk;
using test::must;

std::string plan_of(db::Connection& conn, const std::string& sql) {
  const Json rows = must(db::query_json(conn, "EXPLAIN QUERY PLAN " + sql, {1}));
  std::string plan;
  for (const Json& row : rows) plan += (plan.empty() ? "" : " | ") + db::json_text(row["detail"]);
  return plan;
}

TEST(MessagePlans, HotReadsUseTheirIndexes) {
  FlowDesk desk;
  struct Case {
    const char* name;
    std::string sql;
    const char* expect;
  };
  const Case cases[] = {
      {"a thread", std::string(flow::MESSAGE_SELECT) + " WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id",
       "SEARCH m USING INDEX messages_lead (lead_id=?) | SEARCH l USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN | "
       "SEARCH u USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN"},
      {"a lead's last message",
       "SELECT m2.id FROM messages m2 WHERE m2.lead_id = ?1 ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1",
       "SEARCH m2 USING COVERING INDEX messages_lead (lead_id=?)"},
      {"due queued messages",
       "SELECT id FROM messages WHERE direction = 'out' AND status = 'queued' AND (send_at IS NULL OR send_at <= ?1) "
       "ORDER BY id LIMIT 300",
       "SEARCH messages USING INDEX messages_status (status=?) | USE TEMP B-TREE FOR ORDER BY"},
      {"due jobs",
       "SELECT id, kind, payload_json FROM jobs WHERE done = 0 AND run_at <= ?1 AND kind IN (" +
           std::string(flow::JOB_KINDS) + ") ORDER BY run_at, id LIMIT 400",
       "SEARCH jobs USING INDEX jobs_due (done=? AND run_at<?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(*desk.conn, c.sql), c.expect);
  }
}

}  // namespace
