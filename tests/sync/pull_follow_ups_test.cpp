// The centre's follow-ups merged into the desk's tasks, and the record-by-record
// apply that skips what it cannot store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using db::Json;

Json rows(db::Connection& conn, std::string_view sql, db::Params params = {}) {
  return test::must(db::query_json(conn, sql, params));
}
void run(db::Connection& conn, std::string_view sql) { test::must(db::execute_sql(conn, sql)); }

// Later than every time in the records below, so a stored value equal to it can only have come
// from the clock.
constexpr std::string_view kNow = "2026-12-01T10:00:00Z";

TEST(FollowUpKind, WordsInThreeLanguagesInTableOrder) {
  struct Case {
    const char* purpose;
    const char* kind;
  };
  // Several purposes hold words of two kinds or odd spellings. "Phone call about payment" gives
  // payment, so the payment words are tried before the call words. Letter case and the form of the
  // apostrophe make no difference, in Latin or Cyrillic, and a text without a known word, the
  // empty one included, falls back to follow_up.
  const Case cases[] = {{"Sinov darsi", "trial"},
                        {"Оплата курса", "payment"},
                        {"Visit the centre", "meeting"},
                        {"Phone call about payment", "payment"},
                        {"Ask about the schedule", "follow_up"},
                        {"To‘lov haqida", "payment"},
                        {"QO'NG'IROQ qilish", "call"},
                        {"Qo‘ng‘iroq", "call"},
                        {"ПОЗВОНИТЬ маме", "call"},
                        {"Пробный урок", "trial"},
                        {"Uchrashuv", "meeting"},
                        {"", "follow_up"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    EXPECT_EQ(crm_sync::follow_up_kind(c.purpose), c.kind);
  }
}

// Each test gets its own workspace with two leads: 1, known to the centre as 100 and owned by user
// 7, and 2, known as 200 and owned by nobody. Task ids therefore start at 1, which the tests rely
// on.
struct FollowUpPull : ::testing::Test {
  void SetUp() override {
    db::fix_clock(db::parse_instant(kNow));
    run(*conn, R"sql(INSERT INTO users (id, username, password_hash, full_name, created_at, external_id) VALUES
      (7, 'owner', '', 'Owner', 'x', 'staff:70'))sql");
    run(*conn, R"sql(INSERT INTO leads (id, full_name, stage_id, owner_id, external_id, next_action_at, created_at,
                                        updated_at, stage_changed_at) VALUES
      (1, 'Owned', 1, 7, '100', NULL, 'x', 'x', 'x'),
      (2, 'Unowned', 1, NULL, '200', NULL, 'x', 'x', 'x'))sql");
  }
  // The fixed clock is not part of the workspace and would outlast the test, so it is released
  // here.
  void TearDown() override { db::fix_clock(std::nullopt); }

  // Fails the test on an error. A record that is quietly ignored passes, so tests of ignored
  // records look at the tasks afterwards. What is noted in changes adds up over calls until a test
  // resets it.
  void apply(const Json& record) { test::must(crm_sync::apply_centre_follow_up(*conn, record, changes)); }
  Json tasks() {
    return rows(*conn,
                "SELECT id, lead_id, assignee_id, created_by, title, kind, priority, due_at, done_at, note, "
                "created_at, external_id FROM tasks ORDER BY id");
  }
  // The centre's last known state of a task, kept beside the task itself. It can differ from the
  // task while a local change is waiting.
  Json copy_of(std::int64_t task_id) {
    return rows(*conn, "SELECT server_json FROM sync_meta WHERE tbl = 'tasks' AND row_id = ?1", {task_id})
        .at(0)
        .at("server");
  }
  Json next_action(std::int64_t lead_id) {
    return rows(*conn, "SELECT next_action_at FROM leads WHERE id = ?1", {lead_id}).at(0).at("next_action_at");
  }

  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
  crm_sync::PullChanges changes;
};

// The lead is given by its centre id, not the desk's. The times carry an offset and a fraction and
// the note has outer spaces, so that the tests can see them normalised: 14:00+05:00 is stored as
// 09:00Z. Staff 70 is the seeded user 7, while staff 5 has no user yet.
Json record(std::int64_t id, std::int64_t lead) {
  return {{"id", id},
          {"lead", lead},
          {"status", "pending"},
          {"purpose", "Sinov darsi"},
          {"due_at", "2025-03-01T14:00:00+05:00"},
          {"assignee", {{"kind", "staff"}, {"id", 5}, {"display_name", "Madina"}}},
          {"created_by", {{"kind", "staff"}, {"id", 70}}},
          {"resolution_note", "  call first  "},
          {"created_at", "2025-02-20T10:00:00.25Z"},
          {"updated_at", "2025-02-21T10:00:00Z"}};
}

TEST_F(FollowUpPull, ANewFollowUpBecomesATask) {
  apply(record(300, 100));
  // Nobody seeded staff 5, so applying the record must have created the user; the id is looked up
  // instead of assumed.
  const Json assignee = rows(*conn, "SELECT id FROM users WHERE external_id = 'staff:5'").at(0).at("id");
  EXPECT_EQ(tasks(), Json::parse(R"j([{"id":1,"lead_id":1,"assignee_id":)j" + assignee.dump() + R"j(,"created_by":7,
    "title":"Sinov darsi","kind":"trial","priority":"normal","due_at":"2025-03-01T09:00:00Z","done_at":null,
    "note":"call first","created_at":"2025-02-20T10:00:00Z","external_id":"300"}])j"));
  // The copy is kept in the desk's own terms, with the due time in UTC and the assignee as a users
  // id.
  EXPECT_EQ(copy_of(1), Json::parse(R"j({"status":"pending","title":"Sinov darsi","due_at":"2025-03-01T09:00:00Z",
    "assignee":)j" + assignee.dump() +
                                    "}"));
  EXPECT_EQ(next_action(1), "2025-03-01T09:00:00Z");
  EXPECT_TRUE(changes.tasks_changed);
}

TEST_F(FollowUpPull, AnUpdateKeepsKindPriorityNoteAndCreationAndMovesDoneAt) {
  apply(record(300, 100));
  // No sync_outbox row goes with this edit, so the task does not count as waiting and the next
  // record is still merged into it.
  run(*conn, "UPDATE tasks SET priority = 'high' WHERE id = 1");
  Json later = record(300, 100);
  later["status"] = "completed";
  later["purpose"] = "Оплата курса";
  later["resolution_note"] = "paid";
  later["created_at"] = "2025-01-01T00:00:00Z";
  later["due_at"] = "2025-03-02T10:00:00Z";
  apply(later);
  Json task = tasks().at(0);
  EXPECT_EQ(task.at("title"), "Оплата курса");
  EXPECT_EQ(task.at("kind"), "trial");
  EXPECT_EQ(task.at("priority"), "high");
  EXPECT_EQ(task.at("note"), "call first");
  EXPECT_EQ(task.at("created_at"), "2025-02-20T10:00:00Z");
  EXPECT_EQ(task.at("done_at"), kNow);  // completed without resolved_at
  EXPECT_EQ(next_action(1), nullptr);   // no open task left
  later["resolved_at"] = "2025-03-02T12:00:00+05:00";
  apply(later);
  EXPECT_EQ(tasks().at(0).at("done_at"), "2025-03-02T07:00:00Z");
  // Reopening clears the done time and brings the due time back as the lead's next action.
  later["status"] = "pending";
  apply(later);
  EXPECT_EQ(tasks().at(0).at("done_at"), nullptr);
  EXPECT_EQ(next_action(1), "2025-03-02T10:00:00Z");
}

TEST_F(FollowUpPull, ACompletionWithoutItsTimeKeepsTheDoneTimeOnLaterPulls) {
  Json done = record(300, 100);
  done["status"] = "completed";
  apply(done);
  EXPECT_EQ(tasks().at(0).at("done_at"), kNow);
  // A done time taken afresh from the clock would now be a day later. The changed purpose proves
  // that the second record really was merged.
  db::fix_clock(db::parse_instant("2026-12-02T08:00:00Z"));
  done["purpose"] = "Sinov darsi, qayta";
  apply(done);
  EXPECT_EQ(tasks().at(0).at("title"), "Sinov darsi, qayta");
  EXPECT_EQ(tasks().at(0).at("done_at"), kNow);
}

TEST_F(FollowUpPull, CancelledDeletesAKnownTaskOnly) {
  Json cancelled = record(301, 100);
  cancelled["status"] = "cancelled";
  apply(cancelled);
  EXPECT_EQ(tasks(), Json::array());
  EXPECT_FALSE(changes.tasks_changed);

  apply(record(300, 100));
  // A marker no calculation would produce: recomputing the next action after the deletion would
  // leave null, as no open task remains.
  run(*conn, "UPDATE leads SET next_action_at = 'kept' WHERE id = 1");
  changes = {};
  cancelled["id"] = 300;
  apply(cancelled);
  EXPECT_EQ(tasks(), Json::array());
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM sync_meta WHERE tbl = 'tasks'")), 0);
  EXPECT_TRUE(changes.tasks_changed);
  EXPECT_EQ(next_action(1), "kept");
}

TEST_F(FollowUpPull, APendingLocalChangeKeepsTheTask) {
  apply(record(300, 100));
  run(*conn, "UPDATE tasks SET title = 'Local title' WHERE id = 1");
  // This row marks the task as having a local change still to be sent. The centre's record then
  // refreshes only the stored copy, and even a cancellation leaves the task in place.
  run(*conn, "INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('tasks', 1, 'x')");
  changes = {};
  Json cancelled = record(300, 100);
  cancelled["status"] = "cancelled";
  cancelled["purpose"] = "Centre title";
  apply(cancelled);
  EXPECT_EQ(tasks().at(0).at("title"), "Local title");
  EXPECT_EQ(copy_of(1).at("status"), "cancelled");
  EXPECT_EQ(copy_of(1).at("title"), "Centre title");
  EXPECT_TRUE(changes.empty());
}

TEST_F(FollowUpPull, TheLeadsOwnerStandsInForAMissingAssignee) {
  Json unassigned = record(300, 100);
  unassigned["assignee"] = nullptr;
  apply(unassigned);
  EXPECT_EQ(tasks().at(0).at("assignee_id"), 7);
  // The owner is filled in on the task only; the copy still says that the centre named nobody.
  EXPECT_EQ(copy_of(1).at("assignee"), nullptr);

  unassigned["id"] = 301;
  unassigned["lead"] = 200;  // a lead without owner: nobody to give the task to
  apply(unassigned);
  Json unknown_lead = record(302, 999);
  apply(unknown_lead);
  Json no_id = record(303, 100);
  // An id sent as text is not taken as a number, so the record is passed over without an error.
  no_id["id"] = "303";
  apply(no_id);
  EXPECT_EQ(tasks().size(), 1u);
}

TEST_F(FollowUpPull, ARecordThatCannotBeStoredIsSkippedAndTheRestLand) {
  Json unreadable_due = record(301, 100);
  unreadable_due["due_at"] = "next Tuesday";
  // Applied alone, the record reports its error; the batch below has to absorb the same error.
  EXPECT_NE(test::error_of(crm_sync::apply_centre_follow_up(*conn, unreadable_due, changes)), "(no error)");
  EXPECT_EQ(tasks(), Json::array());

  const std::vector<Json> records = {record(300, 100), unreadable_due, record(302, 100)};
  // With one transaction around the batch, the failing middle record must undo only its own work,
  // or 300 would be lost with it.
  test::must(db::execute_sql(*conn, "BEGIN"));
  test::must(crm_sync::apply_follow_ups_for_tests(*conn, records, std::nullopt, "2025-02-21T10:00:00Z", changes));
  test::must(db::execute_sql(*conn, "COMMIT"));
  EXPECT_EQ(rows(*conn, "SELECT external_id FROM tasks ORDER BY id"),
            Json::parse(R"j([{"external_id":"300"},{"external_id":"302"}])j"));
  // The mark moves on even though one record was skipped.
  EXPECT_EQ(db::stored_setting(*conn, "sync_marks"), Json({{"followups", "2025-02-21T10:00:00Z"}}));
}

TEST_F(FollowUpPull, TheMarkSkipsOlderRecordsAndFallsBack) {
  Json older = record(300, 100);
  older["updated_at"] = "2025-02-20T23:59:59Z";
  Json same = record(301, 100);
  // The same instant as the mark, written differently. Compared as text it would sort before the
  // mark, since "+" comes before "Z", and be dropped; a record exactly at the mark must be
  // applied.
  same["updated_at"] = "2025-02-21T00:00:00+00:00";
  Json unreadable = record(302, 100);
  // Without a readable time the record cannot be shown to be old, so it is applied.
  unreadable["updated_at"] = nullptr;
  test::must(crm_sync::apply_follow_ups_for_tests(*conn, {older, same, unreadable}, "2025-02-21T00:00:00Z",
                                                  std::nullopt, changes));
  EXPECT_EQ(rows(*conn, "SELECT external_id FROM tasks ORDER BY id"),
            Json::parse(R"j([{"external_id":"301"},{"external_id":"302"}])j"));
  EXPECT_EQ(crm_sync::sync_mark(*conn, "followups"), "2025-02-21T00:00:00Z");  // the old mark kept
  test::must(db::save_setting(*conn, "sync_marks", Json::object()));
  // With neither an old nor a new mark, and no records at all, the mark becomes the current time.
  test::must(crm_sync::apply_follow_ups_for_tests(*conn, {}, std::nullopt, std::nullopt, changes));
  EXPECT_EQ(crm_sync::sync_mark(*conn, "followups"), kNow);
}

}  // namespace
