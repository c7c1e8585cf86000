// The team's leads handled and first contacts, read from the touches kept
// beside the leads, against the same figures read straight from the
// timeline, calls and messages, over many periods and after every kind of
// write the kept rows must follow: new rows, deleted rows, a row moved to
// another lead, person, instant or kind, and a lead given to someone else.
#include <gtest/gtest.h>

#include <map>

#include "db/schema.hpp"
#include "insight/centre_statistics.hpp"
#include "lead_desk.hpp"
#include "lumoai/cards.hpp"
#include "lumoai/lumoai.hpp"
#include "support/statement_plans.hpp"

namespace {

using db::Json;
using test::kDay;
using test::must;

constexpr std::int64_t kHour = 3600;

// The leads each owner touched in [?1, ?2), straight from the rows.
constexpr std::string_view kHandledFromRows = R"sql(
SELECT l.owner_id AS user_id, COUNT(*) AS n FROM leads l WHERE l.owner_id IS NOT NULL AND (
  EXISTS(SELECT 1 FROM activities a
         WHERE a.lead_id = l.id AND a.user_id = l.owner_id AND a.created_at >= ?1 AND a.created_at < ?2)
  OR EXISTS(SELECT 1 FROM calls c
            WHERE c.lead_id = l.id AND c.user_id = l.owner_id AND c.started_at >= ?1 AND c.started_at < ?2)
  OR EXISTS(SELECT 1 FROM messages m WHERE m.lead_id = l.id AND m.user_id = l.owner_id AND m.direction = 'out'
            AND m.created_at >= ?1 AND m.created_at < ?2))
GROUP BY l.owner_id)sql";

// Each lead given in [?1, ?2) with its owner's first contact, straight from the rows.
constexpr std::string_view kFirstContactsFromRows = R"sql(
SELECT l.owner_id AS user_id, l.created_at AS created_at, NULLIF(MIN(
  COALESCE((SELECT MIN(started_at) FROM calls c WHERE c.lead_id = l.id AND c.user_id = l.owner_id), '9999'),
  COALESCE((SELECT MIN(created_at) FROM messages m
            WHERE m.lead_id = l.id AND m.user_id = l.owner_id AND m.direction = 'out'), '9999'),
  COALESCE((SELECT MIN(created_at) FROM activities a
            WHERE a.lead_id = l.id AND a.user_id = l.owner_id AND a.kind IN ('call','sms','email','app')), '9999')),
  '9999') AS first_at FROM leads l WHERE l.owner_id IS NOT NULL AND l.created_at >= ?1 AND l.created_at < ?2)sql";

struct Response {
  std::int64_t minutes = 0, samples = 0;
  bool operator==(const Response&) const = default;
};

struct KeptTouches : test::LeadDesk {
  std::int64_t ann = 0, bob = 0, cem = 0, dan = 0, eve = 0;

  std::int64_t lead(std::int64_t owner, std::int64_t created) {
    return put_lead({{"owner_id", owner}, {"created_at", at(created)}});
  }
  std::int64_t entry(std::int64_t lead_id, Json user, const char* kind, std::int64_t created) {
    return must(
        db::insert_row(*desk.conn, "activities",
                       Json{{"lead_id", lead_id}, {"user_id", user}, {"kind", kind}, {"created_at", at(created)}}));
  }
  std::int64_t message(std::int64_t lead_id, std::int64_t user, const char* direction, std::int64_t created) {
    return put_message(lead_id, direction, created, {{"user_id", user}});
  }
  void set(const std::string& sql, db::Params params) { must(db::execute_sql(*desk.conn, sql, params)); }
  // A lead of `owner`'s moved to `id`, then touched by its owner and by someone else.
  void touched_lead_with_id(std::int64_t id, std::int64_t owner) {
    set("UPDATE leads SET id = ?1 WHERE id = ?2", {id, lead(owner, -2 * kDay)});
    entry(id, owner, "sms", -2 * kDay + kHour);
    put_call(id, owner == ali_id ? vali_id : ali_id, "out", -kDay, "interested");
  }

  // Ali's and Vali's leads with touches on and around the days of the periods
  // below: several a day, one exactly at a period's edge, by the owner and by
  // someone else, incoming messages and entries by nobody.
  KeptTouches() {
    ann = lead(ali_id, -10 * kDay);
    bob = lead(ali_id, -3 * kDay);
    cem = lead(vali_id, -2 * kDay);
    dan = lead(vali_id, -40 * kDay);
    eve = lead(ali_id, -kDay);
    lead(ali_id, -5 * kDay);                // never touched
    put_lead({{"created_at", at(-kDay)}});  // nobody's
    entry(ann, ali_id, "note", -9 * kDay);
    entry(ann, ali_id, "sms", -9 * kDay + 2 * kHour);
    entry(ann, ali_id, "stage", -2 * kDay - 5 * kHour);
    entry(ann, ali_id, "note", -2 * kDay);
    entry(ann, ali_id, "call", -2 * kDay + 5 * kHour);
    put_call(ann, ali_id, "out", -10 * kDay + 20 * 60, "no_answer");
    put_call(bob, vali_id, "out", -3 * kDay + 60, "interested");  // not the owner
    put_call(bob, ali_id, "out", -3 * kDay + 3 * kHour, std::nullopt);
    message(bob, ali_id, "in", -3 * kDay + 2 * kHour);
    message(bob, ali_id, "out", -3 * kDay + 4 * kHour);
    message(cem, vali_id, "out", -2 * kDay + 90 * 60);
    entry(cem, vali_id, "email", -2 * kDay + 45 * 60);
    entry(cem, Json(), "system", -2 * kDay + 10 * 60);
    put_call(dan, vali_id, "out", -35 * kDay, "busy");
    entry(dan, vali_id, "note", -kDay);
    entry(eve, ali_id, "note", -kDay + 30 * 60);
  }

  std::map<std::int64_t, std::int64_t> handled_from_rows(const std::string& from, const std::string& to) {
    std::map<std::int64_t, std::int64_t> counts;
    for (const Json& row : rows(std::string(kHandledFromRows), {from, to}))
      counts[row["user_id"].get<std::int64_t>()] = row["n"].get<std::int64_t>();
    return counts;
  }
  std::map<std::int64_t, Response> responses_from_rows(const std::string& from, const std::string& to) {
    std::map<std::int64_t, std::vector<std::int64_t>> minutes;
    for (const Json& row : rows(std::string(kFirstContactsFromRows), {from, to}))
      if (row["first_at"].is_string())
        minutes[row["user_id"].get<std::int64_t>()].push_back(
            lumoai::first_response_minutes(row["created_at"].get<std::string>(), row["first_at"].get<std::string>()));
    std::map<std::int64_t, Response> out;
    for (auto& [user, values] : minutes)
      out[user] = {lumoai::median_minutes(values), static_cast<std::int64_t>(values.size())};
    return out;
  }

  // Every period's figures from the kept touches, for the team and for each
  // person alone, beside the same figures from the rows.
  void expect_figures_as_the_rows_give() {
    const std::string day = at(-2 * kDay).substr(0, 10);
    const struct {
      const char* name;
      std::string from, to;
    } periods[] = {
        {"30 days", at(-30 * kDay), at(0)},
        {"the last ten days, their touches in three parts", at(-10 * kDay), at(0)},
        {"a year, read in parts", at(-365 * kDay), at(0)},
        {"200 days ending a day ago, in parts", at(-201 * kDay), at(-kDay)},
        {"the period before the last 30 days", at(-60 * kDay), at(-30 * kDay)},
        {"one day", at(-3 * kDay), at(-2 * kDay)},
        {"inside one day, a touch between its first and last", at(-2 * kDay - 4 * kHour), at(-2 * kDay + 4 * kHour)},
        {"inside one day, nothing between its first and last", at(-2 * kDay - 4 * kHour), at(-2 * kDay - 3 * kHour)},
        {"starting at a touch", at(-2 * kDay + 5 * kHour), at(-2 * kDay + 6 * kHour)},
        {"ending at a touch", at(-2 * kDay + 4 * kHour), at(-2 * kDay + 5 * kHour)},
        {"the last day's last hours", at(-kDay + 20 * 60), at(-kDay + 31 * 60)},
        {"whole days as dates", day, at(0).substr(0, 10)},
        {"empty", at(-kDay), at(-kDay)},
        {"backwards", at(0), at(-30 * kDay)},
    };
    for (const auto& p : periods) {
      SCOPED_TRACE(p.name);
      const auto handled = handled_from_rows(p.from, p.to);
      const auto responses = responses_from_rows(p.from, p.to);
      const lumoai::TeamFigures team = must(lumoai::team_figures(*desk.conn, p.from, p.to, p.to));
      const lumoai::TeamFigures first = must(lumoai::first_responses(*desk.conn, p.from, p.to, std::nullopt));
      for (const std::int64_t user : {boss_id, ali_id, vali_id, gone_id}) {
        SCOPED_TRACE(user);
        const std::int64_t expect = handled.contains(user) ? handled.at(user) : 0;
        const Response response = responses.contains(user) ? responses.at(user) : Response{};
        EXPECT_EQ(team.of(user).leads_handled, expect);
        EXPECT_EQ(must(lumoai::agent_metrics(*desk.conn, user, p.from, p.to)).leads_handled, expect);
        EXPECT_EQ((Response{first.of(user).response_minutes, first.of(user).response_samples}), response);
        const lumoai::AgentMetrics own = must(lumoai::first_responses(*desk.conn, p.from, p.to, user)).of(user);
        EXPECT_EQ((Response{own.response_minutes, own.response_samples}), response);
      }
    }
  }

  Json kept() {
    return Json{{"days", rows("SELECT * FROM lead_touch_days ORDER BY day, user_id, lead_id")},
                {"first", rows("SELECT * FROM lead_first_contacts ORDER BY lead_id, user_id")}};
  }
};

TEST_F(KeptTouches, FiguresMatchTheRowsAfterEveryKindOfWrite) {
  const std::int64_t first_sms =
      must(db::query_i64(*desk.conn, "SELECT id FROM activities WHERE lead_id = ?1 AND kind = 'sms'", {ann}));
  const std::int64_t first_call =
      must(db::query_i64(*desk.conn, "SELECT MIN(id) FROM calls WHERE lead_id = ?1", {ann}));
  const std::int64_t bob_out =
      must(db::query_i64(*desk.conn, "SELECT id FROM messages WHERE lead_id = ?1 AND direction = 'out'", {bob}));
  const std::int64_t cem_email =
      must(db::query_i64(*desk.conn, "SELECT id FROM activities WHERE lead_id = ?1 AND kind = 'email'", {cem}));
  const struct {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"as written", [] {}},
      {"a touch between a day's first and last deleted",
       [&] {
         set("DELETE FROM activities WHERE lead_id = ?1 AND created_at = ?2", {ann, at(-2 * kDay)});
       }},
      {"a day's first touch deleted", [&] { set("DELETE FROM activities WHERE id = ?1", {first_sms}); }},
      {"the first contact deleted", [&] { set("DELETE FROM calls WHERE id = ?1", {first_call}); }},
      {"a call moved to another lead",
       [&] {
         set("UPDATE calls SET lead_id = ?1 WHERE lead_id = ?2", {eve, bob});
       }},
      {"a message given to someone else",
       [&] {
         set("UPDATE messages SET user_id = ?1 WHERE id = ?2", {vali_id, bob_out});
       }},
      {"a message turned incoming", [&] { set("UPDATE messages SET direction = 'in' WHERE lead_id = ?1", {cem}); }},
      {"an entry moved a day later",
       [&] {
         set("UPDATE activities SET created_at = ?1 WHERE id = ?2", {at(-kDay + 5 * kHour), cem_email});
       }},
      {"an entry no longer a contact", [&] { set("UPDATE activities SET kind = 'note' WHERE id = ?1", {cem_email}); }},
      {"an entry made a contact", [&] { set("UPDATE activities SET kind = 'app' WHERE lead_id = ?1", {eve}); }},
      {"an entry by nobody given to the owner",
       [&] { set("UPDATE activities SET user_id = ?1 WHERE user_id IS NULL", {vali_id}); }},
      {"a lead given to someone else",
       [&] {
         set("UPDATE leads SET owner_id = ?1 WHERE id = ?2", {vali_id, bob});
       }},
      {"a lead given to nobody", [&] { set("UPDATE leads SET owner_id = NULL WHERE id = ?1", {dan}); }},
      {"new touches after all that",
       [&] {
         message(cem, vali_id, "out", -2 * kDay);
         put_call(cem, vali_id, "in", -2 * kDay - kHour, "interested");
         entry(ann, ali_id, "call", -9 * kDay - kHour);
       }},
      {"every row of a lead deleted",
       [&] {
         set("DELETE FROM activities WHERE lead_id = ?1", {ann});
         set("DELETE FROM calls WHERE lead_id = ?1", {ann});
       }},
      {"touches dated after the periods' end",
       [&] {
         entry(ann, ali_id, "note", 2 * kDay);
         put_call(eve, ali_id, "out", 3 * kDay, "interested");
         message(cem, vali_id, "out", kDay);
       }},
      {"a lead touched only after the periods' end", [&] { entry(lead(vali_id, -kDay), vali_id, "note", kDay); }},
      {"a lead deleted, its rows left behind", [&] { set("DELETE FROM leads WHERE id = ?1", {cem}); }},
      {"a new lead moved to a deleted lead's id, its rows left behind",
       [&] {
         const std::int64_t gone = lead(vali_id, -3 * kDay);
         entry(gone, vali_id, "sms", -2 * kDay);
         set("DELETE FROM leads WHERE id = ?1", {gone});
         set("UPDATE leads SET id = ?1 WHERE id = ?2", {gone, lead(vali_id, -kDay)});
       }},
      // Ids set by hand leave the range of ids mostly gaps: the owners are then
      // looked up among the owned leads rather than by id.
      {"a lead whose id lies far beyond the others", [&] { touched_lead_with_id(5'000'000'000'000, ali_id); }},
      {"a lead with a negative id", [&] { touched_lead_with_id(-7, vali_id); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    expect_figures_as_the_rows_give();
  }
}

TEST_F(KeptTouches, TheTriggersKeepWhatAFillFromTheRowsGives) {
  set("DELETE FROM activities WHERE lead_id = ?1 AND kind = 'sms'", {ann});
  set("DELETE FROM activities WHERE lead_id = ?1 AND created_at = ?2", {ann, at(-2 * kDay)});
  set("UPDATE activities SET created_at = ?1 WHERE lead_id = ?2 AND kind = 'stage'", {at(-2 * kDay - kHour), ann});
  set("UPDATE calls SET started_at = ?1 WHERE lead_id = ?2", {at(-8 * kDay), ann});
  set("UPDATE messages SET lead_id = ?1, created_at = ?2 WHERE lead_id = ?3", {ann, at(-kDay), bob});
  entry(cem, vali_id, "call", -30 * kDay);
  const Json kept_by_triggers = kept();
  ASSERT_FALSE(kept_by_triggers["days"].empty());
  // Without one of its triggers the start-up fills both tables again from the rows.
  must(db::execute_batch(*desk.conn, "DROP TRIGGER lead_touches_calls_update"));
  must(db::add_performance_indexes(*desk.conn));
  EXPECT_EQ(kept(), kept_by_triggers);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'lead_touches_%'"), 10);
}

// Each lead's latest touch by its owner, as the triggers keep it through
// every kind of write, is what a fill from the rows gives.
TEST_F(KeptTouches, TheTriggersKeepTheOwnersLatestTouchAsAFillGivesIt) {
  set("DELETE FROM activities WHERE lead_id = ?1 AND created_at = ?2", {ann, at(-2 * kDay + 5 * kHour)});
  set("DELETE FROM messages WHERE lead_id = ?1 AND direction = 'out'", {bob});
  set("UPDATE calls SET started_at = ?1 WHERE lead_id = ?2", {at(-8 * kDay), ann});
  set("UPDATE messages SET lead_id = ?1, created_at = ?2 WHERE lead_id = ?3", {dan, at(-kDay), cem});
  set("UPDATE activities SET user_id = ?1 WHERE user_id IS NULL", {vali_id});
  set("UPDATE leads SET owner_id = ?1 WHERE id = ?2", {vali_id, bob});
  set("UPDATE leads SET owner_id = NULL WHERE id = ?1", {eve});
  set("UPDATE leads SET id = ?1 WHERE id = ?2", {9000, dan});
  set("DELETE FROM leads WHERE id = ?1", {ann});
  entry(cem, vali_id, "call", 2 * kDay);
  const Json kept_by_triggers = rows("SELECT * FROM lead_owner_touches ORDER BY lead_id");
  // Bob and cem: the lead now 9000 left its rows on its old id.
  ASSERT_EQ(kept_by_triggers.size(), 2u) << kept_by_triggers.dump();
  // Without one of its triggers the start-up fills the table again from the rows.
  must(db::execute_batch(*desk.conn, "DROP TRIGGER lead_owner_touches_messages_update"));
  must(db::add_performance_indexes(*desk.conn));
  EXPECT_EQ(rows("SELECT * FROM lead_owner_touches ORDER BY lead_id"), kept_by_triggers);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'lead_owner_touches_%'"),
            12);
}

// The start-up's analysis reaches the kept tables too, whose only index is
// their primary key, as soon as they hold rows.
TEST_F(KeptTouches, TheStartUpAnalysesTheKeptTables) {
  const std::string kept_statistics =
      "SELECT COUNT(*) FROM sqlite_stat1 WHERE idx IN ('lead_touch_days', 'lead_first_contacts')";
  must(db::execute_batch(*desk.conn, "ANALYZE sqlite_schema"));
  set("DELETE FROM sqlite_stat1 WHERE tbl IN ('lead_touch_days', 'lead_first_contacts')", {});
  ASSERT_EQ(count(kept_statistics), 0);
  must(db::add_performance_indexes(*desk.conn));
  EXPECT_EQ(count(kept_statistics), 2);
}

// Leads handled read each lead's latest touch by its owner from its index
// and, for the leads touched again after the period, the period's kept touch
// days in day order when they are few, else those leads' own rows in id order
// (in the order of the latest touch, the seeks jumped about three large
// indexes); first contacts read the kept first contacts by key. So under the
// statistics of a 10,000-lead centre and of a 100,000-lead one as sampled at
// start-up, for the team (in parts) and for one agent.
TEST_F(KeptTouches, ThePeriodsFiguresKeepTheirPlansOnLargeCentres) {
  const std::string exists =
      " | CORRELATED SCALAR SUBQUERY 1 | SEARCH a USING COVERING INDEX activities_lead_user_at (lead_id=? AND "
      "user_id=? AND created_at>? AND created_at<?) | CORRELATED SCALAR SUBQUERY 2 | SEARCH c USING COVERING INDEX "
      "calls_lead_user (lead_id=? AND user_id=? AND started_at>? AND started_at<?) | CORRELATED SCALAR SUBQUERY 3 | "
      "SEARCH m USING COVERING INDEX messages_lead_user_out (lead_id=? AND user_id=? AND direction=? AND "
      "created_at>? AND created_at<?)";
  const std::string since = "SEARCH t USING COVERING INDEX lead_owner_touches_at (last_at>?)";
  const std::string days =
      "CO-ROUTINE (subquery-1) | SEARCH lead_touch_days USING PRIMARY KEY (day>? AND day<?) | "
      "SCAN (subquery-1)";
  const std::string touches = "SEARCH t USING PRIMARY KEY (day>? AND day<?)" + exists;
  const std::string late = "SEARCH t USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)" + exists;
  const std::string first_contacts =
      "SEARCH l USING INTEGER PRIMARY KEY (rowid>? AND rowid<?) | SEARCH f USING PRIMARY KEY (lead_id=? AND "
      "user_id=?) LEFT-JOIN";
  using Plans = std::vector<std::string>;
  const struct {
    const char* name;
    std::string from, to;
    Plans team, agent;
  } periods[] = {
      {"the last 30 days: nobody's lead touched after them",
       at(-30 * kDay),
       at(0),
       {since, first_contacts, first_contacts, first_contacts},
       {since, first_contacts}},
      {"the 30 days before: few touch days, many leads touched since",
       at(-60 * kDay),
       at(-30 * kDay),
       {since, days, touches, touches, touches, first_contacts, first_contacts, first_contacts},
       {since, days, touches, first_contacts}},
      {"200 days ending a day ago: more touch days than leads touched since",
       at(-201 * kDay),
       at(-kDay),
       {since, days, late, late, late, first_contacts, first_contacts, first_contacts},
       {since, days, late, first_contacts}},
  };
  for (const auto* statistics : {&test::kCentre10k, &test::kCentre100kSampled}) {
    test::use_statistics(*desk.conn, *statistics);
    const auto plans = [&](auto run) {
      std::vector<std::string> texts;
      {
        const test::StatementTrace trace(*desk.conn);
        run();
        texts = trace.texts();
      }
      Plans out;
      for (const std::string& text : texts)
        if (text.find("lead_touch_days") != std::string::npos ||
            text.find("lead_first_contacts") != std::string::npos ||
            text.find("FROM lead_owner_touches t") != std::string::npos)
          out.push_back(test::plan_of(*desk.conn, text));
      return out;
    };
    for (const auto& p : periods) {
      SCOPED_TRACE(p.name);
      EXPECT_EQ(plans([&] { must(lumoai::team_figures(*desk.conn, p.from, p.to, p.to)); }), p.team);
      EXPECT_EQ(plans([&] { must(lumoai::agent_metrics(*desk.conn, ali_id, p.from, p.to)); }), p.agent);
    }
  }
}

}  // namespace
