// The workspace operations through the router: status and starting the sample.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/kept_figures.hpp"
#include "lib/router.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

struct WorkspaceOps : ::testing::Test {
  std::shared_ptr<db::App> app = std::make_shared<db::App>("", test::fresh_workspace());

  // Leaves the last argument empty for every operation, so no test here acts with a session.
  db::Result<Json> call(const std::string& op, const Json& args = Json::object()) {
    return lib::dispatch_op(app, op, args, std::nullopt);
  }
  // The lock is held until the helper returns, so a test can go straight on to call(), which works
  // on the same app. The helpers must not be nested inside a scope that already holds it.
  void run(std::string_view sql) {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, sql));
  }
  Json rows(std::string_view sql) {
    auto conn = app->db.lock();
    return test::must(db::query_json(**conn, sql));
  }
  std::int64_t count(std::string_view sql) {
    auto conn = app->db.lock();
    return test::must(db::query_i64(**conn, sql));
  }
};

// Compared as a whole object, so an added, missing or renamed field fails the tests, and so does a
// new version number until it is changed here.
const Json kNewStatus = Json::parse(R"({
  "mode": "new", "centre": null, "background_error": null,
  "features": {"ai": false, "sms": false, "email": false, "push": false, "recordings": false, "transcription": false},
  "preparing": false, "sync": {"state": "off", "last_at": null, "pending": 0, "error": null},
  "version": "0.2.1"})");

TEST_F(WorkspaceOps, ANewWorkspaceReportsItselfWithoutASession) {
  EXPECT_EQ(test::must(call("workspace.status")), kNewStatus);
}

// A build has two groups of readers, pages and reports, and "preparing" stays true until both have
// been reported as built. A failure ends it at once.
TEST_F(WorkspaceOps, StatusSaysWhileTheKeptFiguresAreBeingBuilt) {
  const auto preparing = [&] { return test::must(call("workspace.status"))["preparing"]; };
  app->figures.building();
  EXPECT_EQ(preparing(), true);
  app->figures.built_for(db::FigureReaders::pages);
  EXPECT_EQ(preparing(), true) << "the reports' figures are still being built";
  app->figures.built_for(db::FigureReaders::reports);
  EXPECT_EQ(preparing(), false);

  // Starts a second build after the finished one, so the failure is seen to clear a flag that was
  // set again.
  app->figures.building();
  app->figures.failed("error: disk I/O error");
  const Json failed = test::must(call("workspace.status"));
  EXPECT_EQ(failed["preparing"], false) << "a failed build is not being built any more";
  EXPECT_NE(failed["background_error"], Json()) << "it is shown as the background's failure instead";
}

TEST_F(WorkspaceOps, StatusRemembersOnlyTheThreeLanguages) {
  // A null in the last column means that nothing may be stored. Unsupported values, even the
  // number 7, are ignored without an error: the status reply is the same in every case.
  const struct {
    const char* name;
    Json lang;
    Json stored;
  } cases[] = {
      {"russian", "ru", "ru"},    {"uzbek", "uz", "uz"},    {"capitals", "EN", nullptr},   {"other", "de", nullptr},
      {"longer", "eng", nullptr}, {"not text", 7, nullptr}, {"missing", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one workspace, so both the stored row and the accepted language are cleared.
    // Otherwise "uz" from the second case would still be there when "EN" is tried.
    run("DELETE FROM settings WHERE key = 'ui_language'");
    centre::set_accept_language("");
    Json args = Json::object();
    // The "missing" case leaves the argument out altogether instead of sending null.
    if (!c.lang.is_null()) args["lang"] = c.lang;
    EXPECT_EQ(test::must(call("workspace.status", args)), kNewStatus);
    // The column comes back under "value" with its JSON already parsed, so the stored text "ru",
    // quotes included, compares equal to plain ru.
    const Json stored = rows("SELECT value_json FROM settings WHERE key = 'ui_language'");
    EXPECT_EQ(stored.empty() ? Json() : stored[0]["value"], c.stored);
    EXPECT_EQ(centre::accept_language(), c.stored.is_null() ? "" : c.stored.get<std::string>());
  }
}

TEST_F(WorkspaceOps, StartingTheSampleWipesTheWorkspaceAndSwitchesTheMode) {
  // Fills the workspace with rows that must not survive. Sync is marked active but the mode is
  // still new, so the start goes ahead: it is the mode, not this flag, that a linked workspace is
  // refused by below.
  run(R"sql(
    INSERT INTO settings (key, value_json) VALUES ('ui_language', '"ru"'), ('centre_name', '"Old school"');
    INSERT INTO users (username, password_hash, full_name, created_at) VALUES ('old', 'x', 'Old', 'x');
    INSERT INTO sessions (token, user_id, created_at) VALUES ('t', 1, 'x');
    INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('leads', 1, 'x');
    UPDATE sync_control SET active = 1, pulling = 1 WHERE id = 1;)sql");
  const Json status = test::must(call("workspace.start_sample"));
  // Only the mode may differ from a new workspace, so sync must read as off with nothing pending,
  // despite the flags and the outbox row set above.
  Json expect = kNewStatus;
  expect["mode"] = "sample";
  EXPECT_EQ(status, expect);
  EXPECT_EQ(centre::workspace_mode(*app), "sample");
  EXPECT_EQ(test::must(call("workspace.status")), expect);

  // The chosen language outlives the wipe, while the old centre's name gives way to the sample's.
  EXPECT_EQ(rows("SELECT key, value_json FROM settings WHERE key IN ('ui_language', 'workspace_mode', 'centre_name') "
                 "ORDER BY key"),
            Json::parse(R"([{"key":"centre_name","value":"Tavrin Academy"},{"key":"ui_language","value":"ru"},
                            {"key":"workspace_mode","value":"sample"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'old'"), 0);
  // "active" comes back as a boolean and "pulling" as a number, and Json does not treat false and
  // 0 as equal.
  EXPECT_EQ(rows("SELECT active, pulling FROM sync_control"), Json::parse(R"([{"active":false,"pulling":0}])"));
  // The reset must be the newest event, and a silent one: no title, no body and no notification.
  EXPECT_EQ(
      rows("SELECT kind, title, body, lead_id, user_id, notify FROM events ORDER BY seq DESC LIMIT 1"),
      Json::parse(R"([{"kind":"data.reset","title":"","body":"","lead_id":null,"user_id":null,"notify":false}])"));
}

TEST_F(WorkspaceOps, StartingTheSampleAgainChangesNothing) {
  test::must(call("workspace.start_sample"));
  // Written after the first start, so a second wipe of the settings would show as a missing row.
  run("INSERT INTO settings (key, value_json) VALUES ('marker', '1')");
  const Json before = rows("SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT COUNT(*) FROM users) AS users");
  Json expect = kNewStatus;
  expect["mode"] = "sample";
  EXPECT_EQ(test::must(call("workspace.start_sample")), expect);
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT COUNT(*) FROM users) AS users"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'marker'"), 1);
}

TEST_F(WorkspaceOps, AFailedSampleLeavesTheWorkspaceNew) {
  // Makes the build fail at its first lead. RAISE(ABORT) takes back only the failing statement, so
  // the zero counts below hold only if the operation undoes everything else it wrote. A temporary
  // trigger is seen only by the connection that made it, so this relies on the app using the same
  // one.
  run("CREATE TEMP TRIGGER no_leads BEFORE INSERT ON leads BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string failed = test::error_of(call("workspace.start_sample"));
  EXPECT_TRUE(failed.starts_with("error: disk full")) << failed;
  EXPECT_EQ(centre::workspace_mode(*app), "new");
  EXPECT_EQ(test::must(call("workspace.status")), kNewStatus);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key IN ('workspace_mode', 'is_demo')"), 0);

  // The same workspace is tried again, to show that the failure left nothing that blocks a later
  // start.
  run("DROP TRIGGER no_leads");
  EXPECT_EQ(test::must(call("workspace.start_sample"))["mode"], "sample");
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 338);
}

TEST_F(WorkspaceOps, ConcurrentStartsBuildTheSampleOnce) {
  // The first user of every build is written with id 1; a temporary table
  // outlives the wipes and counts the builds.
  run(R"sql(
    CREATE TEMP TABLE builds (n INTEGER);
    CREATE TEMP TRIGGER count_builds AFTER INSERT ON users WHEN NEW.id = 1 BEGIN INSERT INTO builds VALUES (1); END)sql");
  constexpr int kCallers = 4;
  std::latch start(kCallers);
  // Sized before the threads start, so each caller writes its own slot and the vector never
  // reallocates under them. The empty Json only fills the slots until then.
  std::vector<db::Result<Json>> replies(kCallers, db::Result<Json>(Json()));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      // Holds each thread until all four have arrived, so the calls overlap as closely as
      // possible.
      start.arrive_and_wait();
      replies[i] = call("workspace.start_sample");
    });
  // Every reply is read after the joins, when no thread can still be writing to it.
  for (std::thread& caller : callers) caller.join();
  for (const auto& reply : replies) EXPECT_EQ(test::must(reply)["mode"], "sample");
  // The lead count alone would not reveal a second build, since a wipe and rebuild ends at 338
  // again; this table would hold 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM temp.builds"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 338);
}

TEST_F(WorkspaceOps, ALinkedWorkspaceRefusesTheSample) {
  // The marker shows that the refusal comes before any wiping.
  run("INSERT INTO settings (key, value_json) VALUES ('marker', '1')");
  centre::set_mode(*app, "centre");
  EXPECT_EQ(test::error_of(call("workspace.start_sample")),
            "invalid: This device works with your centre. Leadership can unlink it in Settings first.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'marker'"), 1);
  EXPECT_EQ(centre::workspace_mode(*app), "centre");
}

TEST_F(WorkspaceOps, OtherNamesAreUnknown) {
  // An empty name, one letter short, one character over, another family and capitals: names must
  // match in full, including case.
  for (const char* op : {"workspace.", "workspace.statu", "workspace.status2", "recordings.nope", "workspace.STATUS"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(test::error_of(call(op)), std::string("not_found: Unknown operation `") + op + "`.");
  }
}

}  // namespace
