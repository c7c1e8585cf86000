// The calls test desk with the reports' helpers: instants on the centre's
// clock, stage moves as the history records them, and the overview with a
// scorer the test controls.
#pragma once

#include <map>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "insight/calls_desk.hpp"
#include "insight/reports.hpp"

namespace test {

struct ReportsDesk : CallsDesk {
  // "2026-12-05 10:00" on the centre's clock (UTC+5) as the engine's UTC text.
  static std::string local(const std::string& date_time) {
    const auto at = db::parse_instant(date_time.substr(0, 10) + "T" + date_time.substr(11) + ":00+05:00");
    EXPECT_TRUE(at.has_value()) << date_time;
    return db::format_instant(at.value_or(0));
  }

  // A stage move written as the desk writes it (from and to by key).
  void put_move(std::int64_t lead_id, const std::string& from, const std::string& to, const std::string& at) {
    put_move_meta(lead_id, db::Json{{"from", from}, {"to", to}}, at);
  }
  void put_move_meta(std::int64_t lead_id, const db::Json& meta, const std::string& at) {
    must(db::insert_row(*desk.conn, "activities",
                        db::Json{{"lead_id", lead_id}, {"kind", "stage"}, {"meta", meta}, {"created_at", at}}));
  }

  // Scores by user id; ids without a score fail.
  std::map<std::int64_t, std::int64_t> scores;

  db::Json overview(const db::Json& args) {
    const insight::AgentScorer scorer = [this](db::Connection&, std::int64_t id,
                                               std::int64_t) -> db::Result<insight::AgentScore> {
      const auto found = scores.find(id);
      if (found == scores.end()) return db::app_error(db::ErrorCode::error, "no score");
      return insight::AgentScore{found->second, found->second >= 85 ? "A" : "C"};
    };
    const db::Json user = row("SELECT id, role FROM users WHERE id = ?1", {boss_id});
    auto reply = insight::report_overview_with(user, *desk.conn, args, scorer);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? reply.value() : db::Json();
  }

  // The funnel element of a stage key.
  static db::Json funnel_of(const db::Json& reply, const std::string& key) {
    for (const auto& element : reply["funnel"])
      if (element["stage_key"] == key) return element;
    ADD_FAILURE() << "no funnel element " << key;
    return db::Json();
  }

  void set(const std::string& sql, db::Params params = {}) { must(db::execute_sql(*desk.conn, sql, params)); }
};

}  // namespace test
