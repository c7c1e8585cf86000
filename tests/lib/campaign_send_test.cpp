// `campaigns.send` through the router: the audience read beside the lock and
// stored a piece at a time, the lock given up between pieces; the same
// campaign going out as under one hold; a change made by another window in a
// break; and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "flow/campaigns.hpp"
#include "flow/flow.hpp"
#include "lib/router.hpp"
#include "support/process.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// Three pieces of the start's 4,096 families.
constexpr int kManyFamilies = 9000;

// `families` reachable by SMS, a third of them tagged `vip`, in a workspace
// kept in a file (so that the audience is read beside the lock).
std::string families_sql(int families) {
  return R"sql(
    INSERT INTO users (username, password_hash, full_name, role, created_at)
      VALUES ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z');
    INSERT INTO sessions (token, user_id, created_at) VALUES (')sql" +
         db::token_digest("tok") + R"sql(', 1, '2026-12-01T00:00:00Z');
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < )sql" +
         std::to_string(families) + R"sql()
    INSERT INTO leads (full_name, phone, stage_id, consent_sms, do_not_contact, score, tags_json, created_at,
                       updated_at, stage_changed_at)
    SELECT 'Family ' || i, '+998 90 123 45 67', 1, 1, 0, i % 97, CASE WHEN i % 3 = 0 THEN '["vip"]' ELSE '[]' END,
           '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z' FROM k;)sql";
}

// The rows a campaign keeps against those expected, told by their count and
// first difference: an audience of thousands is too long to print.
::testing::AssertionResult same_rows(const Json& kept, const Json& expected) {
  if (kept == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < kept.size() && at < expected.size() && kept[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << kept.size() << " rows kept, " << expected.size()
                                       << " expected; first apart at " << at << ": "
                                       << (at < kept.size() ? kept[at].dump() : "none") << " against "
                                       << (at < expected.size() ? expected[at].dump() : "none");
}

struct SendDesk {
  explicit SendDesk(int families) {
    auto conn = test::must(db::open_connection((folder / "crm.db").string()));
    test::must(db::execute_batch(*conn, "PRAGMA journal_mode = WAL"));
    test::must(db::execute_batch(*conn, db::workspace_schema()));
    test::migrate_with_outbox(*conn);
    test::must(db::execute_batch(*conn, families_sql(families)));
    app = std::make_shared<db::App>(folder.string(), std::move(conn));
  }
  ~SendDesk() {
    app.reset();
    std::filesystem::remove_all(folder);
  }

  db::Result<Json> call(const std::string& op, const Json& args) const {
    return lib::dispatch_op(app, op, args, std::string("tok"));
  }
  std::int64_t draft(const Json& fields = Json::object()) const {
    Json campaign{{"name", "Open day"}, {"channel", "sms"}, {"body", "Come to the open day, {{name}}!"}};
    campaign.update(fields);
    return test::must(call("campaigns.save", {{"campaign", campaign}}))["id"];
  }
  Json rows(std::string_view sql, db::Params params = {}) const {
    auto conn = app->db.lock();
    return test::must(db::query_json(**conn, sql, params));
  }
  std::string status(std::int64_t id) const {
    auto conn = app->db.lock();
    return test::must(db::query_text(**conn, "SELECT status FROM campaigns WHERE id = ?1", {id})).value_or("gone");
  }
  std::int64_t count(std::string_view sql, db::Params params = {}) const {
    auto conn = app->db.lock();
    return test::must(db::query_i64(**conn, sql, params));
  }
  // Every row the campaign keeps of its audience, in order, the claim too.
  Json kept_rows(std::int64_t id) const {
    Json kept = Json::array();
    for (const Json& row : rows("SELECT position, lead_id FROM campaign_recipients WHERE campaign_id = ?1 "
                                "ORDER BY position",
                                {id}))
      kept.push_back({row["position"], row["lead_id"]});
    return kept;
  }
  // The audience a segment reaches by SMS now, kept as a start keeps it.
  Json audience_rows(const Json& segment) const {
    auto conn = app->db.lock();
    const auto ids = test::must(flow::segment_audience(**conn, segment, "sms")).reachable_ids;
    Json kept = Json::array();
    for (std::size_t at = 0; at < ids.size(); ++at) kept.push_back({static_cast<std::int64_t>(at), ids[at]});
    return kept;
  }
  // The campaign's start as the rest of the desk sees it: its first job (its
  // own id left out) and the events that announced it.
  Json start_of(std::int64_t id) const {
    Json jobs =
        rows("SELECT kind, payload_json FROM jobs WHERE json_extract(payload_json, '$.campaign_id') = ?1", {id});
    for (Json& job : jobs) job["payload"].erase("campaign_id");
    Json events = rows(
        "SELECT title, body, json_remove(data_json, '$.campaign_id') AS data FROM events "
        "WHERE kind = 'campaign.progress' AND title LIKE 'Campaign started%' "
        "AND json_extract(data_json, '$.campaign_id') = ?1",
        {id});
    return {{"jobs", jobs}, {"events", events}};
  }

  std::filesystem::path folder = test::temp_folder("crm-campaign-send");
  std::shared_ptr<db::App> app;
};

// Runs `window` on a thread of its own, as another window's call, when the
// start has stored some of the audience: asked at the end of that hold, it
// gets the lock in the break that follows. With more `turns`, it runs again
// each time the start has stored some of the audience anew after the last
// run. Holds are watched only while this lives.
class WindowInABreak {
 public:
  WindowInABreak(SendDesk& desk, std::function<void()> window, int turns = 1)
      : m_app(*desk.app),
        m_reader(test::must(db::open_reader(*desk.app))),
        m_window(std::move(window)),
        m_turns(turns) {
    db::watch_lock_holds(std::chrono::microseconds(0), [this](const std::string&) { on_hold_end(); });
  }
  ~WindowInABreak() {
    db::watch_lock_holds(std::nullopt);
    for (auto& thread : m_threads) thread.join();
  }
  int runs() const { return m_runs.load(); }
  int holds() const { return m_holds.load(); }

 private:
  void on_hold_end() {
    ++m_holds;
    if (t_window_thread) return;  // a run's own holds
    // A run past its last hold marks itself over only after its call returns:
    // wait for that, or for it to ask for the lock again (it then gets it in
    // the break that follows this hold), so a slow return is never taken for
    // a run still going.
    while (m_running.load() && !m_app.db.others_waiting()) std::this_thread::yield();
    if (m_running.load() || m_runs.load() == m_turns) return;
    if (test::must(db::query_i64(*m_reader, "SELECT COUNT(*) FROM campaign_recipients")) == 0) return;
    m_running = true;
    ++m_runs;
    m_threads.emplace_back([this] {
      t_window_thread = true;
      m_window();
      m_running = false;
    });
    while (!m_app.db.others_waiting()) std::this_thread::yield();
  }

  static thread_local bool t_window_thread;

  db::App& m_app;
  std::unique_ptr<db::Connection> m_reader;
  std::function<void()> m_window;
  const int m_turns;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_runs{0};
  std::atomic<int> m_holds{0};
  std::vector<std::thread> m_threads;
};

thread_local bool WindowInABreak::t_window_thread = false;

// Another window asks for the lock while the start stores its audience: it
// gets it with some of the families stored and the campaign not yet going
// out, and each piece is a hold of its own.
TEST(CampaignSend, AnotherWindowGetsTheLockBetweenThePieces) {
  SendDesk desk(kManyFamilies);
  const std::int64_t id = desk.draft();
  const Json audience = desk.audience_rows(Json::object());
  std::int64_t stored_then = -1;
  std::string status_then;
  Json reply;
  {
    WindowInABreak window(desk, [&] {
      auto conn = desk.app->db.lock();
      stored_then = test::must(db::query_i64(**conn, "SELECT COUNT(*) FROM campaign_recipients WHERE position >= 0"));
      status_then = test::must(db::query_text(**conn, "SELECT status FROM campaigns")).value_or("");
    });
    reply = test::must(desk.call("campaigns.send", {{"id", id}}));
    EXPECT_EQ(window.runs(), 1);
    EXPECT_GE(window.holds(), 4);  // the session's check, then a hold per piece
  }
  EXPECT_GT(stored_then, 0);
  EXPECT_LT(stored_then, kManyFamilies);
  EXPECT_EQ(status_then, "draft");
  EXPECT_EQ(reply, test::must(desk.call("campaigns.get", {{"id", id}})));
  EXPECT_EQ(reply["status"], "sending");
  EXPECT_EQ(reply["stats"]["recipients"], kManyFamilies);
  EXPECT_TRUE(same_rows(desk.kept_rows(id), audience));
}

// A campaign started through the router goes out as one started under one
// hold: the same families in the same order, the same first job, figures,
// texts and announcement, with nothing of the start left behind.
TEST(CampaignSend, GoesOutAsUnderOneHold) {
  for (const int families : {29, kManyFamilies}) {
    SCOPED_TRACE(families);
    SendDesk desk(families);
    const Json fields{{"segment", {{"tags", {"vip"}}}}, {"body", ""}, {"template_id", 1}};
    test::must(db::execute_batch(**desk.app->db.lock(), R"sql(
      INSERT INTO templates (name, channel, subject, body, updated_at)
        VALUES ('Open day', 'sms', NULL, 'Open doors on Saturday, {{name}}.', '2026-12-01T00:00:00Z');)sql"));
    const std::int64_t under_one_hold = desk.draft(fields), through_router = desk.draft(fields);
    Json expected;
    {
      auto conn = desk.app->db.lock();
      test::must(flow::send_campaign(**conn, under_one_hold));
      expected = test::must(flow::campaign_json(**conn, under_one_hold));
    }
    const Json reply = test::must(desk.call("campaigns.send", {{"id", through_router}}));
    for (const char* member : {"status", "subject", "body", "stats", "channel", "segment"}) {
      SCOPED_TRACE(member);
      EXPECT_EQ(reply[member], expected[member]);
    }
    EXPECT_EQ(reply["stats"]["recipients"], families / 3);
    EXPECT_TRUE(same_rows(desk.kept_rows(through_router), desk.kept_rows(under_one_hold)));
    EXPECT_TRUE(same_rows(desk.kept_rows(through_router), desk.audience_rows(fields["segment"])));
    EXPECT_EQ(desk.start_of(through_router), desk.start_of(under_one_hold));
    EXPECT_EQ(desk.start_of(through_router)["jobs"].size(), 1u);
    EXPECT_EQ(desk.count("SELECT usage_count FROM templates WHERE id = 1"), 2);
  }
}

// What another window changes while the start stores the audience is what
// the start sees: it begins again with the campaign as it then stands, so a
// stopped, deleted or already started campaign is refused as it would be
// then, an edited one goes out as edited, and a channel switched off in
// Settings stops it before it is marked. Either way the campaign starts once,
// and nothing of a refused start is left.
TEST(CampaignSend, AChangeInABreakIsWhatTheStartSees) {
  struct Case {
    const char* name;
    const char* op;      // another window's call with the campaign's id, or
    const char* sql;     // a change written under the lock
    const char* expect;  // the start's refusal, or the status it replies with
    const char* status;
    std::int64_t recipients;
  };
  const Json edited{{"body", "Open day moved, {{name}}"}, {"segment", {{"tags", {"vip"}}}}};
  const Case cases[] = {
      {"stopped", "campaigns.cancel", "", "conflict: This campaign has already gone out.", "cancelled", 0},
      {"deleted", "campaigns.delete", "", "not_found: That record no longer exists.", "gone", 0},
      {"edited", "campaigns.save", "", "sending", "sending", kManyFamilies / 3},
      {"SMS switched off", nullptr,
       R"sql(INSERT OR REPLACE INTO settings (key, value_json) VALUES ('channels', '{"sms":{"enabled":false}}'))sql",
       "invalid: SMS is switched off in Settings.", "scheduled", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendDesk desk(kManyFamilies);
    const std::int64_t id = desk.draft({{"status", "scheduled"}, {"scheduled_at", "2030-01-01T09:00:00Z"}});
    std::optional<db::Result<Json>> window_answer;
    db::Result<Json> answer = db::Result<Json>(Json());
    {
      WindowInABreak window(desk, [&] {
        if (!c.op) {
          test::must(db::execute_sql(**desk.app->db.lock(), c.sql));
          return;
        }
        Json campaign = edited;
        campaign["id"] = id;
        const bool save = std::string_view(c.op) == "campaigns.save";
        window_answer = desk.call(c.op, save ? Json{{"campaign", campaign}} : Json{{"id", id}});
      });
      answer = desk.call("campaigns.send", {{"id", id}});
      EXPECT_EQ(window.runs(), 1);
    }
    if (window_answer) test::must(std::move(*window_answer));
    EXPECT_EQ(answer.ok() ? db::json_text(answer.value()["status"]) : answer.error().text(), c.expect);
    EXPECT_EQ(desk.status(id), c.status);
    const Json started = desk.start_of(id);
    EXPECT_EQ(started["jobs"].size(), c.recipients > 0 ? 1u : 0u);
    EXPECT_EQ(started["events"].size(), c.recipients > 0 ? 1u : 0u);
    const Json audience = c.recipients > 0 ? desk.audience_rows(edited["segment"]) : Json::array();
    EXPECT_TRUE(same_rows(desk.kept_rows(id), audience));
    if (c.recipients > 0) {
      EXPECT_EQ(answer.value()["stats"]["recipients"], c.recipients);
      EXPECT_EQ(answer.value()["body"], edited["body"]);
    }
  }
}

// A campaign edited in every break of the start still gets its answer: the
// start's last round marks it in one hold, as it then stands.
TEST(CampaignSend, ACampaignEditedInEveryBreakStillStarts) {
  SendDesk desk(kManyFamilies);
  const std::int64_t id = desk.draft();
  int edits = 0;
  db::Result<Json> answer = db::Result<Json>(Json());
  {
    WindowInABreak window(
        desk,
        [&] {
          const Json campaign{{"id", id}, {"body", "Open day, take " + std::to_string(++edits) + ", {{name}}"}};
          test::must(desk.call("campaigns.save", {{"campaign", campaign}}));
        },
        2);
    answer = desk.call("campaigns.send", {{"id", id}});
    EXPECT_EQ(window.runs(), 2);
  }
  EXPECT_EQ(test::must(std::move(answer))["body"], "Open day, take 2, {{name}}");
  EXPECT_EQ(desk.status(id), "sending");
  EXPECT_TRUE(same_rows(desk.kept_rows(id), desk.audience_rows(Json::object())));
  EXPECT_EQ(desk.start_of(id)["jobs"].size(), 1u);
  EXPECT_EQ(desk.start_of(id)["events"].size(), 1u);
}

// Two windows start the same campaign at once: one starts it, the other hears
// it has already gone out, and the audience is kept once, whole.
TEST(CampaignSend, TwoWindowsStartingOneCampaignStartItOnce) {
  SendDesk desk(kManyFamilies);
  const std::int64_t id = desk.draft();
  std::optional<db::Result<Json>> other;
  db::Result<Json> own = db::Result<Json>(Json());
  {
    WindowInABreak window(desk, [&] { other = desk.call("campaigns.send", {{"id", id}}); });
    own = desk.call("campaigns.send", {{"id", id}});
    EXPECT_EQ(window.runs(), 1);
  }
  ASSERT_TRUE(other);
  EXPECT_NE(own.ok(), other->ok());
  const db::Result<Json>& refused = own.ok() ? *other : own;
  EXPECT_EQ(test::error_of(refused), "conflict: This campaign has already gone out.");
  EXPECT_EQ(desk.status(id), "sending");
  EXPECT_TRUE(same_rows(desk.kept_rows(id), desk.audience_rows(Json::object())));
  EXPECT_EQ(desk.start_of(id)["jobs"].size(), 1u);
  EXPECT_EQ(desk.start_of(id)["events"].size(), 1u);
}

// Each refusal of the start by hand keeps its text, and leaves the campaign
// and the workspace as they were.
TEST(CampaignSend, RefusesWithTheTextsItAlwaysHad) {
  SendDesk desk(201);
  const std::int64_t going = desk.draft(), blank = desk.draft({{"body", "  "}});
  const std::int64_t email = desk.draft({{"channel", "email"}});
  const std::int64_t nobody = desk.draft({{"segment", {{"tags", {"nobody"}}}}});
  const std::int64_t too_many = desk.draft();
  test::must(desk.call("campaigns.send", {{"id", going}}));
  test::must(db::execute_batch(**desk.app->db.lock(), R"sql(
    INSERT OR REPLACE INTO settings (key, value_json) VALUES ('channels', '{"email":{"enabled":false}}');)sql"));
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  const Case cases[] = {
      {"no id", Json::object(), "invalid: `id` is required."},
      {"missing", {{"id", 99}}, "not_found: That record no longer exists."},
      {"going out", {{"id", going}}, "conflict: This campaign has already gone out."},
      {"e-mail switched off", {{"id", email}}, "invalid: E-mail is switched off in Settings."},
      {"blank body", {{"id", blank}}, "invalid: Write the message first."},
      {"nobody reachable", {{"id", nobody}}, "invalid: Nobody in this audience can be reached on this channel."},
      {"linked, over 200", {{"id", too_many}}, "linked"},
  };
  const std::int64_t written = desk.count("SELECT COUNT(*) FROM campaign_recipients") +
                               desk.count("SELECT COUNT(*) FROM jobs") + desk.count("SELECT COUNT(*) FROM events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool linked = std::string_view(c.expect) == "linked";
    if (linked) test::must(db::execute_sql(**desk.app->db.lock(), "UPDATE sync_control SET active = 1"));
    EXPECT_EQ(test::error_of(desk.call("campaigns.send", c.args)),
              linked ? "invalid: This campaign would reach 201 families; a campaign from this app reaches at most 200 "
                       "for now. Narrow the audience."
                     : c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients") + desk.count("SELECT COUNT(*) FROM jobs") +
                desk.count("SELECT COUNT(*) FROM events"),
            written);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaigns WHERE status = 'draft'"), 4);
  EXPECT_EQ(test::error_of(lib::dispatch_op(desk.app, "campaigns.send", {{"id", too_many}}, std::nullopt)),
            "unauthorized: Sign in to continue.");
}

}  // namespace
