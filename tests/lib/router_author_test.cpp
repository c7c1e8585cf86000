// The router makes the signed-in person the author of the changes an
// operation queues for the centre, and nobody's once the operation is over,
// however it ended.
#include <gtest/gtest.h>

#include <stdexcept>

#include "db/acting_user.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "lib/router.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// These match the ids the fixture inserts into users, so they can be compared directly with
// `author_id` in the outbox.
constexpr std::int64_t kAziza = 1, kBobur = 2;

// The three handlers below are plain functions, so they leave what they saw here. It has to be
// emptied before each use, or a value from an earlier run would pass for a new one.
std::optional<std::int64_t> seen_acting;

db::Result<Json> note_acting(db::OpContext&, const std::string&, const Json&) {
  seen_acting = db::acting_user();
  return Json::object();
}
db::Result<Json> refuse(db::OpContext&, const std::string&, const Json&) {
  seen_acting = db::acting_user();
  return db::invalid("No.");
}
// Records the person before throwing, since nothing after the throw would run.
db::Result<Json> throw_up(db::OpContext&, const std::string&, const Json&) {
  seen_acting = db::acting_user();
  throw std::runtime_error("handler broke");
}

// A linked workspace (changes are queued) with two signed-in people.
struct RouterAuthor : ::testing::Test {
  std::shared_ptr<db::App> app = std::make_shared<db::App>("", test::fresh_workspace());

  // Rows go in before the rows that refer to them: users before sessions, stages before leads. The
  // ids are written out because the tests name them.
  RouterAuthor() {
    run(R"sql(INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
      (1, 'aziza', 'x', 'Aziza', 'agent', 'x'), (2, 'bobur', 'x', 'Bobur', 'admin', 'x'))sql");
    // The table holds the digest of a token, while the tests hand the router the plain text, such
    // as `tok-aziza`.
    for (const auto& [token, user] : {std::pair{"tok-aziza", kAziza}, std::pair{"tok-bobur", kBobur}})
      run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, 'x')", {db::token_digest(token), user});
    run("INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New', 10, 'open'), "
        "(2, 'trial', 'Trial', 20, 'open')");
    run("INSERT INTO leads (id, full_name, phone, stage_id, created_at, updated_at, stage_changed_at) VALUES "
        "(1, 'Malika', '+998901112233', 1, 'x', 'x', 'x'), (2, 'Jasur', '+998901112244', 1, 'x', 'x', 'x')");
    // Queueing is switched on last, so the rows above stay out of the outbox and the tests can
    // compare its whole content.
    run("UPDATE sync_control SET active = 1 WHERE id = 1");
  }

  // Writes straight to the connection, past the router, so no person is set. The lock is given
  // back on return, which leaves it free for the next `dispatch_op`.
  void run(std::string_view sql, db::Params params = {}) {
    auto conn = app->db.lock();
    test::must(db::execute_sql(**conn, sql, params));
  }
  // The fixed order lets a test compare the whole array, whatever order the changes were queued
  // in.
  Json authors() {
    auto conn = app->db.lock();
    return test::must(db::query_json(**conn, "SELECT tbl, row_id, author_id FROM sync_outbox ORDER BY tbl, row_id"));
  }
  Json move_lead(std::int64_t lead, const char* stage_key, const char* token) {
    return test::must(lib::dispatch_op(app, "leads.update", {{"id", lead}, {"patch", {{"stage_key", stage_key}}}},
                                       std::string(token)));
  }
  // Only the leads' rows: a move also queues its timeline entry, which is its author's own.
  Json lead_authors() {
    Json rows = Json::array();
    for (const Json& row : authors())
      if (row["tbl"] == "leads") rows.push_back(row);
    return rows;
  }
};

// Calls `run_locked` directly with a handler of its own, so that each way an operation can end is
// tried without a real operation.
TEST_F(RouterAuthor, ActsForTheSignedInPersonOnlyWhileTheOperationRuns) {
  const struct {
    const char* name;
    lib::LockedDispatcher dispatcher;
    bool throws;
  } cases[] = {{"answered", &note_acting, false}, {"refused", &refuse, false}, {"thrown", &throw_up, true}};
  // The thrown case comes last: it leaves the lock poisoned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case expects Bobur, so without this a handler that never ran would pass on the
    // previous case's value.
    seen_acting.reset();
    if (c.throws) {
      EXPECT_THROW((void)lib::run_locked(*app, "x.y", nullptr, "tok-bobur", c.dispatcher), std::runtime_error);
    } else {
      (void)lib::run_locked(*app, "x.y", nullptr, "tok-bobur", c.dispatcher);
    }
    // The first check is on what the handler saw while running, the second on what is left after
    // `run_locked` has returned or thrown.
    EXPECT_EQ(seen_acting, std::optional<std::int64_t>(kBobur));
    EXPECT_EQ(db::acting_user(), std::nullopt);
  }
}

TEST_F(RouterAuthor, AnOperationQueuesItsChangesUnderItsPerson) {
  move_lead(1, "trial", "tok-aziza");
  run("UPDATE leads SET phone = '+998909999999' WHERE id = 2");  // the clock's work: nobody's
  EXPECT_EQ(lead_authors(), Json::parse(R"([{"tbl":"leads","row_id":1,"author_id":1},
                                      {"tbl":"leads","row_id":2,"author_id":null}])"));
}

// The row carries the latest version of the lead, so it goes under the person
// who made the latest change; work with nobody behind it leaves that person.
TEST_F(RouterAuthor, TheLatestPersonToChangeALeadIsItsAuthor) {
  // Lead 1 is the only lead touched here, so its row is always the first. The author goes from 1
  // to 2 and stays 2 after the direct update. The second move goes back to `new`, so each move
  // really changes the stage.
  move_lead(1, "trial", "tok-aziza");
  EXPECT_EQ(lead_authors()[0]["author_id"], kAziza);
  move_lead(1, "new", "tok-bobur");
  EXPECT_EQ(lead_authors()[0]["author_id"], kBobur);
  run("UPDATE leads SET phone = '+998909999999' WHERE id = 1");
  EXPECT_EQ(lead_authors()[0]["author_id"], kBobur);
}

// No stage has the key `nowhere`, so the operation fails after its caller was named by a valid
// token. Had that person stayed behind, the direct update would be queued with author 1 instead of
// null.
TEST_F(RouterAuthor, AFailedOperationLeavesNoPersonBehind) {
  EXPECT_FALSE(test::error_of(lib::dispatch_op(app, "leads.update", {{"id", 1}, {"patch", {{"stage_key", "nowhere"}}}},
                                               std::string("tok-aziza")))
                   .empty());
  EXPECT_EQ(db::acting_user(), std::nullopt);
  run("UPDATE leads SET stage_id = 2 WHERE id = 1");
  // Reads the whole outbox, not just the leads' rows, so it also shows that the failed operation
  // queued nothing.
  EXPECT_EQ(authors(), Json::parse(R"([{"tbl":"leads","row_id":1,"author_id":null}])"));
}

TEST_F(RouterAuthor, AnImportQueuesItsLeadsUnderTheImporter) {
  const Json rows = Json::array(
      {{{"full_name", "Sheet 1"}, {"phone", "930000001"}}, {{"full_name", "Sheet 2"}, {"phone", "930000002"}}});
  EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", rows}}, std::string("tok-bobur")))["created"],
            2);
  // The fixture's leads take ids 1 and 2, so the two imported rows become 3 and 4.
  EXPECT_EQ(lead_authors(), Json::parse(R"([{"tbl":"leads","row_id":3,"author_id":2},
                                      {"tbl":"leads","row_id":4,"author_id":2}])"));
  EXPECT_EQ(db::acting_user(), std::nullopt);
}

}  // namespace
