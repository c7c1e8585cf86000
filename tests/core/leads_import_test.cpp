// The import scores each new lead from its row before the insert and checks
// its number against the stored leads through the phone key's index: the
// stored scores must be those a rescore gives, and the duplicate check must
// find numbers however they were stored.
#include <sqlite3.h>

#include <set>

#include "core/hooks.hpp"
#include "core/leads.hpp"
#include "core/leads_desk.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;
using test::must;

// Collects the text of each SELECT the connection runs (with its values),
// the caller's session lookup aside.
int record_read(unsigned, void* reads, void* stmt, void*) {
  char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  const bool session = text && std::string_view(text).find("FROM sessions") != std::string_view::npos;
  if (text && std::string_view(text).starts_with("SELECT") && !session)
    static_cast<std::vector<std::string>*>(reads)->push_back(text);
  sqlite3_free(text);
  return 0;
}

struct LeadsImport : test::LeadsDesk {
  std::int64_t referral = must(db::insert_row(*desk.conn, "sources", Json{{"key", "friends"}, {"name", "Referral"}}));
  std::int64_t walk_in = must(db::insert_row(*desk.conn, "sources", Json{{"key", "street"}, {"name", "Walk-in"}}));

  Json scores() { return rows("SELECT full_name, score, temperature FROM leads ORDER BY id"); }
};

TEST_F(LeadsImport, EachLeadIsStoredWithTheScoreARescoreGivesIt) {
  const Json rows_in = {
      {{"full_name", "Plain new"}},
      {{"full_name", "Contacted"}, {"stage_key", "contacted"}},
      {{"full_name", "Qualified by referral"}, {"stage_key", "qualified"}, {"source_id", referral}},
      {{"full_name", "Walked in"}, {"source_id", walk_in}, {"app_installed", true}},
      {{"full_name", "Instagram, costly course"}, {"source_id", instagram}, {"course_id", ielts}},
      {{"full_name", "Enrolled"}, {"stage_key", "enrolled"}},
      {{"full_name", "Lost"}, {"stage_key", "lost"}, {"source_id", referral}},
      {{"full_name", "Quiet a week"}, {"created_at", "2026-12-03T09:00:00Z"}},
      {{"full_name", "Quiet a month"}, {"created_at", "2026-11-01T00:00:00Z"}, {"tags", {"price-sensitive"}}},
      {{"full_name", "Known family"}, {"tags", {"VIP"}}, {"value", 800000}},
      {{"full_name", "Hot prospect"},
       {"stage_key", "qualified"},
       {"source_id", referral},
       {"app_installed", true},
       {"value", 1200000},
       {"tags", {"sibling"}}},
  };
  ASSERT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":11,"skipped":0})"));
  const Json imported = scores();
  EXPECT_EQ(imported, Json::parse(R"([
    {"full_name":"Plain new","score":45,"temperature":"warm"},
    {"full_name":"Contacted","score":50,"temperature":"warm"},
    {"full_name":"Qualified by referral","score":63,"temperature":"warm"},
    {"full_name":"Walked in","score":57,"temperature":"warm"},
    {"full_name":"Instagram, costly course","score":49,"temperature":"warm"},
    {"full_name":"Enrolled","score":100,"temperature":"hot"},
    {"full_name":"Lost","score":8,"temperature":"cold"},
    {"full_name":"Quiet a week","score":33,"temperature":"cold"},
    {"full_name":"Quiet a month","score":19,"temperature":"cold"},
    {"full_name":"Known family","score":54,"temperature":"warm"},
    {"full_name":"Hot prospect","score":78,"temperature":"warm"}])"));
  for (const Json& lead : rows("SELECT id FROM leads"))
    must(core::score_lead(*desk.conn, lead["id"].get<std::int64_t>()));
  EXPECT_EQ(scores(), imported);
}

TEST_F(LeadsImport, StoredNumbersAreKnownHoweverTheyWereWritten) {
  put_lead({{"phone", "+998 (90) 123-45-67"}});
  put_lead({{"phone", "93 765 43 21"}});
  put_lead({{"phone", "7654321"}});
  const Json rows_in = Json::parse(R"([
    {"full_name": "Same as the first", "phone": "901234567"},
    {"full_name": "Same as the second", "phone": "+998937654321"},
    {"full_name": "Same as the third", "phone": "765-43-21"},
    {"full_name": "Longer number ending alike", "phone": "8 800 765 43 21"},
    {"full_name": "New", "phone": "90 000 00 01"},
    {"full_name": "New again", "phone": "+998 90 000-00-01"}
  ])");
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":2,"skipped":4})"));
  EXPECT_EQ(rows("SELECT full_name, phone FROM leads WHERE id > 3 ORDER BY id"),
            Json::parse(R"([{"full_name":"Longer number ending alike","phone":"8 800 765 43 21"},
                            {"full_name":"New","phone":"+998900000001"}])"));
}

// Every read of an import is a seek: a sheet of 10,000 rows runs each one
// per row or per slice under the database lock.
TEST_F(LeadsImport, EveryReadSeeksAnIndex) {
  put_lead({{"phone", "+998901234567"}});
  std::vector<std::string> reads;
  sqlite3_trace_v2(desk.conn->handle(), SQLITE_TRACE_STMT, &record_read, &reads);
  const Json rows_in = {
      {{"full_name", "A"}, {"phone", "90 123 45 67"}},
      {{"full_name", "B"}, {"phone", "90 765 43 21"}, {"source_id", instagram}, {"course_id", ielts}}};
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":1,"skipped":1})"));
  sqlite3_trace_v2(desk.conn->handle(), 0, nullptr, nullptr);
  std::set<std::string> plans;
  for (const std::string& sql : reads) {
    std::string plan;
    for (const Json& step : rows("EXPLAIN QUERY PLAN " + sql))
      plan += (plan.empty() ? "" : " | ") + db::json_text(step["detail"]);
    plans.insert(plan);
  }
  EXPECT_EQ(plans, (std::set<std::string>{
                       "SCAN CONSTANT ROW | SCALAR SUBQUERY 1 | SEARCH l USING INDEX leads_phone_key (<expr>=?)",
                       "SEARCH courses USING INTEGER PRIMARY KEY (rowid=?)",
                       "SEARCH sources USING INTEGER PRIMARY KEY (rowid=?)",
                       "SEARCH stages USING COVERING INDEX sqlite_autoindex_stages_1 (key=?)",
                       "SEARCH stages USING INTEGER PRIMARY KEY (rowid=?)",
                   }));
}

}  // namespace
