// Operations that write several statements land whole or not at all: a failure
// injected at their last statement leaves the workspace exactly as it was.
#include "core/leads_desk.hpp"

namespace {

using db::Json;

// A workspace holding one lead with a row in each of the tables tied to it, so a half-done
// operation has something to damage. A test takes a snapshot, installs a failing trigger, runs the
// operation and compares a second snapshot with the first.
struct WholeWrites : test::LeadsDesk {
  std::int64_t lead = put_lead({{"full_name", "Aziza"}, {"owner_id", ali_id}, {"tags", {"vip"}}});
  // Members are initialised in the order they are declared, so this must stay below `lead`, whose
  // id it stores.
  std::int64_t task = test::must(db::insert_row(*desk.conn, "tasks",
                                                Json{{"lead_id", lead},
                                                     {"assignee_id", ali_id},
                                                     {"title", "Call back"},
                                                     {"due_at", "2026-12-12T10:00:00Z"},
                                                     {"created_at", "2026-12-01T00:00:00Z"}}));

  WholeWrites() {
    test::must(db::insert_row(*desk.conn, "activities",
                              Json{{"lead_id", lead}, {"kind", "note"}, {"created_at", "2026-12-01T00:00:00Z"}}));
    test::must(db::insert_row(
        *desk.conn, "messages",
        Json{{"lead_id", lead}, {"channel", "sms"}, {"body", "Hi"}, {"created_at", "2026-12-01T00:00:00Z"}}));
    test::must(db::insert_row(*desk.conn, "calls",
                              Json{{"lead_id", lead}, {"user_id", ali_id}, {"started_at", "2026-12-01T00:00:00Z"}}));
  }

  // Everything an operation could touch, as one text.
  std::string snapshot() {
    std::string all;
    // Ordering by rowid makes equal contents give equal text, so a plain string comparison finds
    // any changed, missing or added row.
    for (const char* table : {"leads", "activities", "tasks", "messages", "calls", "stages", "events", "notices"})
      all += db::to_json_text(rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) + "\n";
    return all;
  }
  // The event text is pasted into the SQL, as in "DELETE ON leads". The trigger's name is fixed,
  // so a second call on the same database would fail. RAISE(ABORT) undoes only the statement that
  // fired it; what earlier statements wrote goes away only if the operation rolls its transaction
  // back.
  void fail_on(const std::string& event) {
    test::must(db::execute_batch(
        *desk.conn, "CREATE TRIGGER injected BEFORE " + event + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  }
};

TEST_F(WholeWrites, ADeletionThatFailsAtTheLeadsLeavesTheTimelines) {
  const std::string before = snapshot();
  fail_on("DELETE ON leads");
  const std::string refusal = error("leads.delete", {{"ids", {lead}}}, ali);
  // Finding the trigger's own message shows that the operation got as far as the delete, and was
  // not turned down by an earlier check.
  EXPECT_NE(refusal.find("injected failure"), std::string::npos) << refusal;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE lead_id = " + std::to_string(lead)), 1);
}

TEST_F(WholeWrites, OperationsThatFailAtTheirEventWriteNothing) {
  const struct {
    const char* op;
    Json args;
    bool by_leadership = false;
  } cases[] = {
      {"leads.update", {{"id", lead}, {"patch", {{"note", "new"}, {"owner_id", vali_id}}}}},
      {"leads.note", {{"id", lead}, {"body", "Spoke to the mother"}}},
      {"leads.move", {{"id", lead}, {"stage_key", "contacted"}}},
      {"leads.assign", {{"ids", {lead}}, {"owner_id", vali_id}}},
      {"leads.bulk_tag", {{"ids", {lead}}, {"tag", "ielts"}}},
      {"leads.delete", {{"ids", {lead}}}},
      {"tasks.create", {{"task", {{"title", "Send the price"}, {"lead_id", lead}}}}},
      {"tasks.update", {{"id", task}, {"patch", {{"due_at", "2026-12-20T10:00:00Z"}}}}},
      {"tasks.complete", {{"id", task}}},
      {"tasks.delete", {{"id", task}}},
      {"catalog.save_stage", {{"stage", {{"name", "Interview"}}}}, true},
      {"catalog.reorder_stages", {{"ids", {5, 4, 3, 2, 1}}}, true},
  };
  // One snapshot serves all the cases, so a case that leaves a trace makes the ones after it fail
  // too.
  const std::string before = snapshot();
  fail_on("INSERT ON events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The two catalog operations run as `boss`, the others as `ali`.
    const std::string refusal = error(c.op, c.args, c.by_leadership ? boss : ali);
    EXPECT_NE(refusal.find("injected failure"), std::string::npos) << refusal;
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
