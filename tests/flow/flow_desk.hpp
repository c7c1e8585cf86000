// A workspace with a pipeline, two people and a few families, and flow's
// operations called as the router calls them.
#pragma once

#include <gtest/gtest.h>

#include "db/acting_user.hpp"
#include "db/clock.hpp"
#include "flow/flow.hpp"
#include "flow/messages.hpp"
#include "support/workspace_with_outbox.hpp"

namespace test {

struct FlowDesk {
  std::unique_ptr<db::Connection> conn;
  std::int64_t boss = 0;
  std::int64_t ali = 0;

  FlowDesk() : FlowDesk(fresh_workspace()) {}
  // On a workspace the caller opened with the schema and migrations (a file,
  // for connections of its own beside this one).
  explicit FlowDesk(std::unique_ptr<db::Connection> workspace) : conn(std::move(workspace)) {
    must(db::execute_batch(*conn, R"sql(
      INSERT INTO stages (key, name, color, position, kind) VALUES
        ('new', 'New', '#111111', 0, 'open'), ('trial', 'Trial lesson', '#222222', 1, 'open');
      INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
        ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z'),
        ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z');)sql"));
    boss = 1;
    ali = 2;
  }

  // A family that can be reached on every channel unless `changes` says otherwise.
  std::int64_t add_lead(const std::string& name, const db::Json& changes = db::Json::object()) {
    db::Json lead{{"full_name", name},
                  {"phone", "+998 90 123 45 67"},
                  {"email", "family@example.uz"},
                  {"stage_id", 1},
                  {"app_installed", true},
                  {"consent_sms", true},
                  {"consent_email", true},
                  {"do_not_contact", false},
                  {"created_at", "2026-12-01T00:00:00Z"},
                  {"updated_at", "2026-12-01T00:00:00Z"},
                  {"stage_changed_at", "2026-12-01T00:00:00Z"}};
    lead.update(changes);
    return must(db::insert_row(*conn, "leads", lead));
  }

  // Ali's open follow-up of `kind` for the lead, due `due_in_seconds` from the (fixed) clock's now.
  std::int64_t add_task(std::int64_t lead_id, const char* kind, std::int64_t due_in_seconds,
                        const char* created_at = "2026-12-01T00:00:00Z") {
    return must(db::insert_row(*conn, "tasks",
                               db::Json{{"lead_id", lead_id},
                                        {"assignee_id", ali},
                                        {"title", "Call"},
                                        {"kind", kind},
                                        {"due_at", db::seconds_from_now(due_in_seconds)},
                                        {"created_at", created_at}}));
  }

  std::int64_t add_message(std::int64_t lead_id, const db::Json& fields) {
    db::Json message{{"lead_id", lead_id}, {"channel", "sms"},      {"direction", "out"},
                     {"body", "Hello"},    {"status", "delivered"}, {"created_at", "2026-12-01T10:00:00Z"}};
    message.update(fields);
    return must(db::insert_row(*conn, "messages", message));
  }

  db::Result<db::Json> call(const std::string& op, const db::Json& args = db::Json::object(),
                            std::optional<std::int64_t> user_id = 1) {
    std::optional<db::Json> user;
    if (user_id) user = must(db::query_one(*conn, "SELECT id, role, full_name FROM users WHERE id = ?1", {*user_id}));
    // An operation on a road of its own (a campaign going out a piece at a
    // time, each under a hold of its own) runs through the entry the router
    // runs, from the same table, as the router calls it.
    if (const db::OwnRoad* own = db::find_own_road(flow::kOwnRoads, op)) {
      if (!user) return db::sign_in_first();
      const db::ActingUser acting(user_id);
      return on_app(conn, [&](db::App& app) { return own->signed_in(app, user_id, args); });
    }
    db::OpContext ctx{user, *conn, nullptr};
    return flow::flow_ops(ctx, op, args);
  }

  // The reply as compact JSON, or the error text.
  std::string answer(const std::string& op, const db::Json& args = db::Json::object(),
                     std::optional<std::int64_t> user_id = 1) {
    const auto reply = call(op, args, user_id);
    return reply.ok() ? db::to_json_text(reply.value()) : reply.error().text();
  }

  db::Json data(const std::string& op, const db::Json& args = db::Json::object()) { return must(call(op, args)); }

  void set(const std::string& key, const db::Json& value) { must(db::save_setting(*conn, key, value)); }

  std::int64_t count(const std::string& sql, db::Params params = {}) { return must(db::query_i64(*conn, sql, params)); }
  db::Json rows(const std::string& sql, db::Params params = {}) { return must(db::query_json(*conn, sql, params)); }

  // Every row that records something happened: messages, activities, events, notices, jobs.
  std::int64_t written() {
    return count(
        "SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM activities) + "
        "(SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM notices) + (SELECT COUNT(*) FROM jobs)");
  }
};

// Fixes the engine's clock for the life of the object; `advance` moves it on.
struct FlowClock {
  std::int64_t now;
  explicit FlowClock(const char* instant) : now(db::parse_instant(instant).value()) { db::fix_clock(now); }
  ~FlowClock() { db::fix_clock(std::nullopt); }
  void advance(std::int64_t seconds) {
    now += seconds;
    db::fix_clock(now);
  }
};

}  // namespace test
