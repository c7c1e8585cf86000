// Opening a lead on a linked desk through the router: whatever the centre does
// while the lead is refreshed, `leads.get` answers with the desk's record
// within 2.6 s, and says whether the refresh changed the lead.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "db/session.hpp"
#include "lib/router.hpp"
#include "support/fake_centre_history.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using namespace std::chrono_literals;

constexpr const char* kToken = "open-token";

struct OpenedLead : test::LinkedDesk {
  std::shared_ptr<fake_centre::HistoryState> history = fake_centre::add_history_endpoints(centre);

  OpenedLead() {
    crm_sync::forget_lead_refreshes();
    crm_sync::sync_status().lock()->offline_at.reset();
    run("INSERT INTO sessions (token, user_id, created_at) VALUES (?1, 1, 'x')", {db::token_digest(kToken)});
    test::must(crm_sync::in_pull_transaction(conn(), [&]() -> db::Result<void> {
      CRM_TRY(db::execute_sql(conn(),
                              "INSERT INTO stages (id, key, name, position, external_id) "
                              "VALUES (1, 'stage-1', 'Stage 1', 10, '1')"));
      CRM_TRY(db::execute_sql(conn(), R"sql(
        INSERT INTO leads (id, full_name, stage_id, owner_id, external_id, created_at, updated_at, stage_changed_at)
        VALUES (1, 'Old name', 1, 1, '100', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'))sql"));
      return {};
    }));
    std::lock_guard hold(history->mutex);
    history->leads[100] = fake_centre::centre_lead(100, "Fresh name", 1, 1, "2026-12-12T09:00:00Z");
  }
  ~OpenedLead() override { crm_sync::forget_lead_refreshes(); }
  void TestBody() override {}  // also used as a fresh desk inside a table

  Json get(std::int64_t id) {
    return test::must(lib::dispatch_op(app, "leads.get", Json{{"id", id}}, std::string(kToken)));
  }
};

TEST(LeadsGetWithRefresh, AnswersWithTheDesksRecordWithinTheBudgetWhateverTheCentreDoes) {
  struct Case {
    const char* name;
    std::function<void(fake_centre::FakeCentre&)> centre_does;
    const char* name_shown;
    bool updated;
  };
  const Case cases[] = {
      {"answers every request after 1.2 s", [](fake_centre::FakeCentre& c) { c.set_delay(1200ms); }, "Fresh name",
       true},
      {"never answers", [](fake_centre::FakeCentre& c) { c.set_delay(10s); }, "Old name", false},
      {"answers 429",
       [](fake_centre::FakeCentre& c) { c.script("GET", "/crm/leads/100/", Reply::refusal(429, "busy")); }, "Old name",
       false},
      {"answers 500 to everything",
       [](fake_centre::FakeCentre& c) {
         for (const char* path : {"/crm/leads/100/", "/crm/leads/100/touches/", "/crm/leads/100/stage-history/",
                                  "/crm/leads/100/follow-ups/"})
           c.script("GET", path, Reply::refusal(500, "server_error"));
       },
       "Old name", false},
  };
  // A slow centre answers each request well inside the record's 2 s time-out,
  // however busy the machine; asked without the budget, its four requests would
  // take 4.8 s, and a centre that never answers 10 s. The opening answers long
  // before either. Where the budget cuts, to the millisecond, the refresh's own
  // tests show on a clock of their own.
  constexpr auto kShortOfWaitingOnTheCentre = 4s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedLead desk;
    c.centre_does(desk.centre);
    const auto started = std::chrono::steady_clock::now();
    const Json reply = desk.get(1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kShortOfWaitingOnTheCentre);
    EXPECT_EQ(reply["lead"]["full_name"], c.name_shown);
    EXPECT_EQ(reply["updated_from_centre"], c.updated);
    EXPECT_TRUE(reply["activities"].is_array());
  }
}

TEST(LeadsGetWithRefresh, OnlyTheOpeningThatChangedTheLeadSaysSo) {
  OpenedLead desk;
  EXPECT_EQ(desk.get(1)["updated_from_centre"], true);
  // Within the lead's pause nothing is asked, so nothing can have changed.
  EXPECT_EQ(desk.get(1)["updated_from_centre"], false);
  crm_sync::forget_lead_refreshes();
  EXPECT_EQ(desk.get(1)["updated_from_centre"], false);  // the centre holds nothing newer
}

TEST(LeadsGetWithRefresh, AnUnsignedCallerIsRefusedAndNothingIsAsked) {
  OpenedLead desk;
  EXPECT_EQ(test::error_of(lib::dispatch_op(desk.app, "leads.get", Json{{"id", 1}}, std::nullopt)),
            "unauthorized: Sign in to continue.");
  EXPECT_TRUE(desk.centre.requests_to("GET", "/crm/leads/100/").empty());
}

}  // namespace
