#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <span>
#include <stdexcept>
#include <thread>

#include "core/core.hpp"
#include "core/support.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/page_cache.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "flow/flow.hpp"
#include "insight/insight.hpp"
#include "lib/router.hpp"
#include "lumoai/lumoai.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

std::shared_ptr<db::App> make_app() { return std::make_shared<db::App>("", test::fresh_workspace()); }

void add_user(db::App& app, const char* token, int active) {
  auto conn = app.db.lock();
  test::must(db::execute_sql(**conn, R"sql(
    INSERT INTO users (username, password_hash, full_name, created_at, active)
    VALUES ('u' || ?1, 'x', 'User', '2026-01-01T00:00:00Z', ?2))sql",
                             {token, active}));
  test::must(db::execute_sql(**conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, 'x')",
                             {db::token_digest(token), db::last_insert_id(**conn)}));
}

db::Result<Json> echo_user(db::OpContext& ctx, const std::string& op, const Json&) {
  return Json{{"op", op}, {"user", ctx.user ? ctx.user->value("id", Json()) : Json()}};
}

db::Result<Json> fail_abnormally(db::OpContext&, const std::string&, const Json&) {
  throw std::runtime_error("handler broke");
}

TEST(Router, ChoosesTheDispatcherByDomain) {
  const struct {
    const char* op;
    lib::LockedDispatcher expect;
  } cases[] = {
      {"leads.list", &core::core_ops},        {"notices.read", &core::core_ops},
      {"demo.reset", &core::core_ops},        {"demo.pulse", &flow::flow_ops},
      {"campaigns.list", &flow::flow_ops},    {"calls.start", &insight::calls_ops},
      {"reports.today", &insight::calls_ops}, {"ai.status", &lumoai::assistant_report_ops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(lib::locked_dispatcher(c.op), c.expect);
  }
}

// A row of the router's table that names no operation (misspelt, or left
// behind by an operation gone) would leave the operation it meant on the
// default road: under the lock, with no check of its own.
TEST(Router, EveryRowOfItsTableNamesAnOperation) {
  const std::vector<std::string> every = lib::every_operation();
  const auto without = [&every](std::string_view prefix) {
    std::vector<std::string> kept;
    for (const std::string& op : every)
      if (!op.starts_with(prefix)) kept.push_back(op);
    return kept;
  };
  const struct {
    const char* name;
    std::vector<std::string> operations;
    std::vector<std::string> expect;
  } cases[] = {
      {"every operation", every, {}},
      {"a row of one operation", without("leads.list"), {"leads.list"}},
      {"a row of a domain", without("centre."), {"centre.*"}},
      {"rows of one domain's operations and the domain",
       without("campaigns."),
       {"campaigns.send", "campaigns.preview", "campaigns.save", "campaigns.*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows = lib::rows_naming_none_of(c.operations);
    std::vector<std::string> expect = c.expect;
    std::ranges::sort(rows);
    std::ranges::sort(expect);
    EXPECT_EQ(rows, expect);
  }
}

TEST(Router, EveryOperationReachesADispatcherThatKnowsIt) {
  EXPECT_GT(lib::every_operation().size(), lib::known_operations().size());
  EXPECT_EQ(lib::operations_their_dispatcher_lacks(lib::every_operation()), std::vector<std::string>{});
}

// An operation the router runs on a road of its own, without holding the lock
// for it, has no second way in through its domain's dispatcher: tests and
// callers in the program reach the entry the router runs.
TEST(Router, OperationsItRunsItselfAreUnknownToTheirDomainsDispatcher) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  const struct {
    std::span<const db::OwnRoad> table;
    lib::LockedDispatcher dispatcher;
  } domains[] = {{core::kOwnRoads, &core::core_ops}, {flow::kOwnRoads, &flow::flow_ops}};
  for (const auto& [table, dispatcher] : domains) {
    EXPECT_FALSE(table.empty());
    for (const db::OwnRoad& own : table) {
      const std::string op(own.name);
      SCOPED_TRACE(op);
      const Json args = {{"username", "utok"}, {"password", "x"}, {"ids", {1}}, {"owner_id", 1}, {"name", "a.txt"}};
      EXPECT_EQ(test::error_of(lib::run_locked(*app, op, args, std::string("tok"), dispatcher)),
                "not_found: Unknown operation `" + op + "`.");
    }
  }
}

// Every operation a domain runs on a road of its own has its row, and the row
// runs it through that very entry: the entry its tests call is the one the
// program runs. An entry whose row runs it another way (or no row at all, for
// an operation of a domain's row) is found.
TEST(Router, EveryOperationOnARoadOfItsOwnIsRunThroughItsEntry) {
  const db::OwnRoad strays[] = {
      {.name = "leads.list", .signed_in = &core::import_leads},
      {.name = "tasks.export", .signed_in = &core::import_leads},
      {.name = "users.save", .before_lock = &core::save_person},
  };
  const struct {
    const char* name;
    std::span<const db::OwnRoad> table;
    std::vector<std::string> expect;
  } cases[] = {
      {"core's", core::kOwnRoads, {}},
      {"flow's", flow::kOwnRoads, {}},
      {"entries of rows of a dispatcher, of a domain and of another table",
       strays,
       {"leads.list", "tasks.export", "users.save"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lib::own_roads_their_row_skips(c.table), c.expect);
  }
}

TEST(Router, RefusesUnknownOperationsAndSignedOutCallers) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  const struct {
    const char* op;
    std::optional<std::string> token;
    const char* expect;
  } cases[] = {
      {"", std::nullopt, "unauthorized: Sign in to continue."},
      {"", "tok", "not_found: Unknown operation ``."},
      {"Leads.list", "tok", "not_found: Unknown operation `Leads.list`."},
      {"leads", "tok", "not_found: Unknown operation `leads`."},
      {"nothing.here", "tok", "not_found: Unknown operation `nothing.here`."},
      {"leads.list", std::nullopt, "unauthorized: Sign in to continue."},
      {"leads.list", "other", "unauthorized: Sign in to continue."},
      {"auth.logout", std::nullopt, "unauthorized: Sign in to continue."},
      {"workspace", std::nullopt, "not_found: Unknown operation `workspace`."},
      {"centre.status", std::nullopt, "unauthorized: Sign in to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, c.op, nullptr, c.token)), c.expect);
  }
}

TEST(Router, LooksTheSessionUpUnderTheLock) {
  auto app = make_app();
  add_user(*app, "active", 1);
  add_user(*app, "inactive", 0);
  EXPECT_EQ(test::must(lib::run_locked(*app, "x.y", nullptr, "active", &echo_user))["user"], 1);
  EXPECT_EQ(db::last_user_id(), 1);
  EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "inactive", &echo_user)),
            "unauthorized: Sign in to continue.");
  for (const char* exempt : {"auth.me", "auth.login", "auth.accounts"}) {
    SCOPED_TRACE(exempt);
    EXPECT_TRUE(test::must(lib::run_locked(*app, exempt, nullptr, std::nullopt, &echo_user))["user"].is_null());
  }
}

TEST(Router, AbnormalFailurePoisonsTheLockForGood) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  EXPECT_THROW((void)lib::run_locked(*app, "x.y", nullptr, "tok", &fail_abnormally), std::runtime_error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(test::error_of(lib::run_locked(*app, "x.y", nullptr, "tok", &echo_user)),
              "error: poisoned lock: another task failed inside");
  }
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.list", nullptr, "tok")),
            "error: poisoned lock: another task failed inside");
}

// A workspace kept in a file, as the program keeps it, so that readers can be
// opened beside its connection.
std::shared_ptr<db::App> make_file_app(const std::filesystem::path& folder) {
  auto conn = test::must(db::open_connection((folder / "crm.db").string()));
  test::must(db::execute_batch(*conn, "PRAGMA journal_mode = WAL"));
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  test::migrate_with_outbox(*conn);
  return std::make_shared<db::App>(folder.string(), std::move(conn));
}

void add_pipeline(db::App& app) {
  auto conn = app.db.lock();
  test::must(db::execute_batch(**conn, R"sql(
    INSERT INTO stages (key, name, position, kind, probability) VALUES
      ('new', 'New', 0, 'open', 10), ('enrolled', 'Enrolled', 1, 'won', 100);
    INSERT INTO leads (full_name, phone, stage_id, owner_id, created_at, updated_at, stage_changed_at)
      VALUES ('Aziza', '+998901112233', 1, 1, '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z',
              '2026-01-02T00:00:00Z');)sql"));
}

struct NamedApp {
  const char* name;
  std::shared_ptr<db::App> app;
};

// A workspace in memory and one in `folder`, each with the user of "tok" and
// the pipeline: what runs beside the lock in a file runs under it in memory.
std::vector<NamedApp> signed_in_apps(const std::filesystem::path& folder) {
  std::vector<NamedApp> apps = {{"in memory", make_app()}, {"in a file", make_file_app(folder)}};
  for (const NamedApp& named : apps) {
    add_user(*named.app, "tok", 1);
    add_pipeline(*named.app);
  }
  return apps;
}

Json rows_to_import(int count) {
  Json rows = Json::array();
  rows.push_back({{"phone", "+998 90 111 00 01"}});                           // no name
  rows.push_back({{"full_name", "Aziza again"}, {"phone", "90-111-22-33"}});  // a stored number
  for (int i = 0; i < count; ++i)
    rows.push_back({{"full_name", "Sheet " + std::to_string(i)}, {"phone", std::to_string(930000000 + i)}});
  return rows;
}

std::int64_t count_of(db::App& app, const char* sql) {
  auto conn = app.db.lock();
  return test::must(db::query_i64(**conn, sql));
}

TEST(Router, TheOverviewReadsASnapshotAndAnswersAsUnderTheLock) {
  const auto folder = test::temp_folder("crm-router-overview");
  auto app = make_file_app(folder);
  add_user(*app, "tok", 1);
  add_pipeline(*app);
  const Json args = {{"days", 30}};
  const Json under_lock =
      test::must(lib::run_locked(*app, "reports.overview", args, std::string("tok"), &insight::calls_ops));
  EXPECT_EQ(test::must(lib::dispatch_op(app, "reports.overview", args, std::string("tok"))), under_lock);
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "reports.overview", args, std::nullopt)),
            "unauthorized: Sign in to continue.");
  app.reset();
  std::filesystem::remove_all(folder);
}

// The operations that read alone on a snapshot answer as they do under the
// lock, refusals included: a write on the snapshot's read-only connection, or
// a read left to another moment, would show here.
TEST(Router, ReadOnlyOperationsReadASnapshotAndAnswerAsUnderTheLock) {
  const test::FixedClock clock("2026-12-11T10:00:00Z");
  const auto folder = test::temp_folder("crm-router-read-alone");
  auto app = make_file_app(folder);
  add_user(*app, "tok", 1);
  add_pipeline(*app);
  const struct {
    const char* op;
    Json args;
  } cases[] = {
      {"leads.list", Json::object()},     {"leads.list", {{"q", "Aziza"}, {"sort", "-score"}}},
      {"leads.tags", Json::object()},     {"tasks.list", {{"scope", "all"}}},
      {"scripts.list", Json::object()},   {"scripts.for_lead", {{"lead_id", 1}}},
      {"reports.today", Json::object()},  {"calls.queue", Json::object()},
      {"calls.list", {{"days", 30}}},     {"messages.conversations", Json::object()},
      {"messages.stats", {{"days", 30}}}, {"campaigns.preview", {{"channel", "sms"}, {"segment", Json::object()}}},
      {"ai.insights", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    const auto under_lock = lib::run_locked(*app, c.op, c.args, std::string("tok"), lib::locked_dispatcher(c.op));
    const auto on_snapshot = lib::dispatch_op(app, c.op, c.args, std::string("tok"));
    ASSERT_EQ(on_snapshot.ok(), under_lock.ok()) << test::error_of(on_snapshot) << " / " << test::error_of(under_lock);
    if (under_lock.ok())
      EXPECT_EQ(on_snapshot.value(), under_lock.value());
    else
      EXPECT_EQ(test::error_of(on_snapshot), test::error_of(under_lock));
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, c.op, c.args, std::nullopt)), "unauthorized: Sign in to continue.");
  }
  app.reset();
  std::filesystem::remove_all(folder);
}

void add_unread_news(db::Connection& conn, const char* title) {
  test::must(db::emit_event(conn, "lead.created", title, "", 1, std::nullopt, db::Notify::yes, Json::object()));
  test::must(db::execute_sql(conn, R"sql(
    INSERT INTO messages (lead_id, channel, direction, body, seen, created_at)
      VALUES (1, 'sms', 'in', 'hi', 0, '2026-01-03T00:00:00Z'))sql"));
}

Json poll_under_lock(db::App& app, const Json& args) {
  return test::must(lib::run_locked(app, "events.since", args, std::string("tok"), &core::core_ops));
}

// The poll does not take the lock where the workspace has a file to read
// beside; in memory it still runs under it. Either way it answers as before.
TEST(Router, ThePollAnswersAsUnderTheLockInAFileAndInMemory) {
  const auto folder = test::temp_folder("crm-router-poll-same");
  for (const auto& c : signed_in_apps(folder)) {
    SCOPED_TRACE(c.name);
    auto app = c.app;
    add_unread_news(**app->db.lock(), "First");
    for (const Json& args : {Json{{"seq", 0}}, Json{{"seq", 1}}, Json::object()}) {
      SCOPED_TRACE(args.dump());
      EXPECT_EQ(test::must(lib::dispatch_op(app, "events.since", args, std::string("tok"))),
                poll_under_lock(*app, args));
    }
    EXPECT_EQ(test::must(lib::dispatch_op(app, "events.since", {{"seq", 0}}, std::string("tok")))["events"].size(), 1);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "events.since", {{"seq", 0}}, std::nullopt)),
              "unauthorized: Sign in to continue.");
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "events.since", {{"seq", 0}}, std::string("unknown"))),
              "unauthorized: Sign in to continue.");
    // A lock left poisoned refuses the poll too, though it would not wait for it.
    EXPECT_THROW((void)lib::run_locked(*app, "x.y", nullptr, "tok", &fail_abnormally), std::runtime_error);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "events.since", {{"seq", 0}}, std::string("tok"))),
              "error: poisoned lock: another task failed inside");
  }
  std::filesystem::remove_all(folder);
}

// A window's poll answers while another holder of the lock is in the middle of
// a long write, with what was committed before the poll began and nothing of
// the write; once the write commits, the next poll sees it.
TEST(Router, ThePollAnswersWhileTheLockIsHeldWithWhatWasCommitted) {
  const auto folder = test::temp_folder("crm-router-poll-held");
  auto app = make_file_app(folder);
  add_user(*app, "tok", 1);
  add_pipeline(*app);
  add_unread_news(**app->db.lock(), "Committed");
  const Json args = {{"seq", 0}};
  const Json before_the_write = poll_under_lock(*app, args);
  std::future_status answered{};
  std::future<db::Result<Json>> poll;
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, "BEGIN"));
    add_unread_news(**conn, "Not yet committed");
    poll = std::async(std::launch::async, [&] { return lib::dispatch_op(app, "events.since", args, "tok"); });
    answered = poll.wait_for(std::chrono::seconds(10));
    test::must(db::execute_batch(**conn, "COMMIT"));
  }
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_EQ(test::must(poll.get()), before_the_write);
  const Json after_the_write = test::must(lib::dispatch_op(app, "events.since", args, std::string("tok")));
  EXPECT_EQ(after_the_write["events"].size(), 2);
  EXPECT_EQ(after_the_write["badges"]["inbox"], 2);
  EXPECT_EQ(after_the_write["badges"]["notifications"], 2);
  app.reset();
  std::filesystem::remove_all(folder);
}

Json lead_under_lock(db::App& app) {
  Json reply = test::must(lib::run_locked(app, "leads.get", {{"id", 1}}, std::string("tok"), &core::core_ops));
  reply["updated_from_centre"] = false;
  return reply;
}

// Opening a lead reads beside the lock where the workspace has a file, and
// under it in memory; the answer and the refusals are the same either way.
TEST(Router, ALeadsRecordAnswersAsUnderTheLockInAFileAndInMemory) {
  const auto folder = test::temp_folder("crm-router-lead-same");
  for (const auto& c : signed_in_apps(folder)) {
    SCOPED_TRACE(c.name);
    auto app = c.app;
    const Json reply = test::must(lib::dispatch_op(app, "leads.get", {{"id", 1}}, std::string("tok")));
    EXPECT_EQ(reply["lead"]["full_name"], "Aziza");
    EXPECT_EQ(reply, lead_under_lock(*app));
    const struct {
      Json args;
      std::optional<std::string> token;
      const char* expect;
    } refusals[] = {
        {{{"id", 99}}, "tok", "not_found: That record no longer exists."},
        {{{"id", "1"}}, "tok", "invalid: `id` is required."},
        {{{"id", 1}}, std::nullopt, "unauthorized: Sign in to continue."},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.expect);
      EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.get", r.args, r.token)), r.expect);
    }
  }
  std::filesystem::remove_all(folder);
}

// A lead opened while another holder of the lock is in the middle of a write
// answers at once with what was committed; once the write commits, the next
// opening shows it.
TEST(Router, ALeadsRecordAnswersWhileTheLockIsHeldWithWhatWasCommitted) {
  const auto folder = test::temp_folder("crm-router-lead-held");
  auto app = make_file_app(folder);
  add_user(*app, "tok", 1);
  add_pipeline(*app);
  const Json before_the_write = lead_under_lock(*app);
  std::future_status answered{};
  std::future<db::Result<Json>> opened;
  {
    auto conn = app->db.lock();
    test::must(db::execute_batch(**conn, "BEGIN; UPDATE leads SET full_name = 'Aziza Karimova' WHERE id = 1"));
    opened = std::async(std::launch::async, [&] {
      return lib::dispatch_op(app, "leads.get", {{"id", 1}}, "tok", db::ReplyUse::written_out);
    });
    answered = opened.wait_for(std::chrono::seconds(10));
    test::must(db::execute_batch(**conn, "COMMIT"));
  }
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_EQ(db::to_json_text(test::must(opened.get())), db::to_json_text(before_the_write));
  const Json after_the_write = test::must(lib::dispatch_op(app, "leads.get", {{"id", 1}}, std::string("tok")));
  EXPECT_EQ(after_the_write["lead"]["full_name"], "Aziza Karimova");
  app.reset();
  std::filesystem::remove_all(folder);
}

// The sheet's rows are read before the first slice, in a file and in memory
// alike; the duplicate checks and inserts run slice by slice under the lock.
TEST(Router, AnImportAnswersAndAnnouncesAsOneWhateverItsSlices) {
  const auto folder = test::temp_folder("crm-router-import");
  for (const auto& c : signed_in_apps(folder)) {
    SCOPED_TRACE(c.name);
    auto app = c.app;
    EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", rows_to_import(3)}}, std::string("tok"))),
              Json::parse(R"({"created":3,"skipped":2})"));
    EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM leads"), 4);
    EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM events WHERE kind = 'lead.created' AND title = '3 leads imported'"),
              1);
    EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM events"), 1);
    // A sheet that fails part way gives back the import's page cache too.
    const Json unknown_stage = {{{"full_name", "Nowhere"}, {"stage_key", "limbo"}}};
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.import", {{"rows", unknown_stage}}, std::string("tok"))),
              "invalid: There is no stage `limbo`.");
    EXPECT_EQ(count_of(*app, "PRAGMA cache_size"), -db::kPageCacheKiB);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, "leads.import", {{"rows", rows_to_import(1)}}, std::nullopt)),
              "unauthorized: Sign in to continue.");
    EXPECT_EQ(count_of(*app, "SELECT COUNT(*) FROM leads"), 4);
  }
  std::filesystem::remove_all(folder);
}

// Another holder of the lock gets in while a long import runs: it sees some of
// the sheet's leads, but not all. Under one lock for the whole sheet it could
// only ever see none or all of them.
TEST(Router, ALongImportLetsOthersInBetweenItsSlices) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  add_pipeline(*app);
  constexpr int kRows = 5000;
  std::atomic<bool> finished = false;
  std::thread import([&] {
    EXPECT_EQ(test::must(lib::dispatch_op(app, "leads.import", {{"rows", rows_to_import(kRows)}}, std::string("tok")))
                  .value("created", 0),
              kRows);
    finished = true;
  });
  bool part_seen = false;
  bool larger_cache_seen = false;
  while (!finished) {
    test::let_waiting_holders_in(app->db, finished);
    const std::int64_t seen = count_of(*app, "SELECT COUNT(*) FROM leads");
    part_seen = part_seen || (seen > 1 && seen < kRows + 1);
    larger_cache_seen = larger_cache_seen || count_of(*app, "PRAGMA cache_size") < -db::kPageCacheKiB;
  }
  import.join();
  EXPECT_TRUE(part_seen);
  // The import reads with a larger page cache and gives it back when done.
  EXPECT_TRUE(larger_cache_seen);
  EXPECT_EQ(count_of(*app, "PRAGMA cache_size"), -db::kPageCacheKiB);
}

}  // namespace

// A large workspace made elsewhere answers sign-in, settings and the team
// while its kept figures are built after opening; whatever may read them
// waits, and says so when they could not be built.
TEST(Router, OperationsThatReadKeptFiguresWaitForThemOthersAnswer) {
  auto app = make_app();
  add_user(*app, "tok", 1);
  app->figures.building();
  app->figures.failed("error: disk I/O error");
  const std::string not_ready = "busy: The desk is still preparing its figures after opening. Try again in a moment.";
  for (const char* op : {"calls.queue", "reports.overview", "events.since", "leads.list", "ai.ask", "leads.create"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(test::error_of(lib::dispatch_op(app, op, Json::object(), std::string("tok"))), not_ready);
  }
  for (const char* op : {"auth.me", "settings.get", "users.list", "catalog.get"}) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(lib::dispatch_op(app, op, Json::object(), std::string("tok")).ok());
  }

  // The figures of every page come first, the reports' after them.
  std::thread builder([&app] { app->figures.built_for(db::FigureReaders::pages); });
  builder.join();
  EXPECT_TRUE(lib::dispatch_op(app, "calls.queue", Json::object(), std::string("tok")).ok());
  EXPECT_TRUE(lib::dispatch_op(app, "events.since", Json::object(), std::string("tok")).ok());
  app->figures.failed("error: disk I/O error");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "reports.today", Json::object(), std::string("tok"))), not_ready);
  app->figures.built_for(db::FigureReaders::reports);
  EXPECT_TRUE(lib::dispatch_op(app, "reports.today", Json::object(), std::string("tok")).ok());
}
