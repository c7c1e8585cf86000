// A centre that answers what its paths never return: a body of another shape,
// an HTML page from a Wi-Fi sign-in or a proxy in front of it, a list that
// never ends. The desk asks it a bounded number of times, stops the step that
// met it, waits longer between cycles, and says so in its status.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/internal.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/sync.hpp"
#include "sync/sync_helpers.hpp"

namespace {

using crm_sync::SyncStatus;
using db::Json;
using fake_centre::Reply;

class MisbehavingCentre : public test::LinkedDesk {
 protected:
  MisbehavingCentre() {
    *crm_sync::sync_status().lock() = SyncStatus{};
    test::answer_lists_empty(centre);
  }
  SyncStatus status() { return *crm_sync::sync_status().lock(); }
  std::size_t requests_of_one_cycle() {
    const std::size_t before = centre.request_count();
    (void)crm_sync::run_sync_cycle(*app);
    return centre.request_count() - before;
  }
  // A desk with work of its own waiting, so that the push talks to the centre too.
  void make_local_work() {
    run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
    run("INSERT INTO sources (id, key, name) VALUES (1, 'walk_in', 'Walk-in')");
  }
};

struct Nonsense {
  const char* name;
  Reply reply;
};

const std::vector<Nonsense>& nonsense_answers() {
  static const std::vector<Nonsense> answers = {
      {"a JSON object", Reply::data(Json{{"id", 1}, {"items", Json::array()}})},
      {"an HTML page", Reply{200, "<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>"}},
      {"an object with a list beside it", Reply{200, R"({"data":{"results":[]},"pagination":{"has_next":true}})"}},
  };
  return answers;
}

TEST_F(MisbehavingCentre, OneCycleAsksABoundedNumberOfTimesWhateverTheAnswer) {
  make_local_work();
  for (const Nonsense& nonsense : nonsense_answers()) {
    SCOPED_TRACE(nonsense.name);
    *crm_sync::sync_status().lock() = SyncStatus{};
    centre.answer_everything(nonsense.reply);
    const std::size_t first = requests_of_one_cycle();
    const std::size_t second = requests_of_one_cycle();
    const std::size_t third = requests_of_one_cycle();
    std::cout << "[ figures  ] " << nonsense.name << ": " << first << " requests in one cycle, "
              << first + second + third << " in three" << std::endl;
    EXPECT_LE(first, 40u);
    EXPECT_LE(second, 40u);
    EXPECT_LE(third, 40u);
    const SyncStatus after = status();
    EXPECT_EQ(after.state, "error");
    ASSERT_TRUE(after.message.has_value());
    EXPECT_NE(after.message->find("is not what it gives there"), std::string::npos) << *after.message;
    EXPECT_FALSE(after.last_success_at.has_value());
  }
}

TEST_F(MisbehavingCentre, TheSyncThreadWaitsLongerAfterEachCycleThatMetNonsense) {
  centre.answer_everything(Reply{200, "<html><body>Sign in to the Wi-Fi</body></html>"});
  std::vector<std::chrono::seconds> waits;
  for (int cycle = 0; cycle < 3; ++cycle) {
    (void)crm_sync::run_sync_cycle(*app);
    const SyncStatus after = status();
    ASSERT_TRUE(after.backed_off_until.has_value());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*after.backed_off_until - *after.last_cycle_at));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(20), std::chrono::seconds(40),
                                                      std::chrono::seconds(80)}));

  // Due by the usual 10 s, the thread's tick still sends nothing while it waits.
  crm_sync::sync_status().lock()->last_cycle_at = crm_sync::Clock::now() - std::chrono::seconds(11);
  const std::size_t before = centre.request_count();
  crm_sync::sync_tick(*app);
  EXPECT_EQ(centre.request_count(), before);

  // A centre that answers again brings the usual pace back.
  centre.answer_everything(std::nullopt);
  crm_sync::sync_status().lock()->backed_off_until = crm_sync::Clock::now();
  crm_sync::sync_tick(*app);
  EXPECT_GT(centre.request_count(), before);
  EXPECT_FALSE(status().backed_off_until.has_value());
  EXPECT_EQ(status().back_offs, 0);
}

// ---- The centre's clock ---------------------------------------------------------

class CentreClock : public MisbehavingCentre {
 protected:
  CentreClock() { centre.set_clock_offset(std::chrono::seconds(0)); }
  // The centre's clock now, `offset` from this machine's, as its records are stamped.
  static std::string centre_time(std::chrono::seconds offset, int seconds_before = 0) {
    return db::format_instant(db::now_seconds() + offset.count() - seconds_before);
  }
  void cycle_clean() {
    const auto result = crm_sync::run_sync_cycle(*app);
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  std::string desk_name(std::int64_t centre_id) {
    const Json rows = query("SELECT full_name FROM leads WHERE external_id = ?1", {std::to_string(centre_id)});
    return rows.empty() ? std::string("(none)") : rows.at(0).at("full_name").get<std::string>();
  }
  std::string leads_mark() { return crm_sync::sync_mark(conn(), "leads").value_or("(none)"); }

  std::shared_ptr<fake_centre::PullState> lists = fake_centre::add_pull_endpoints(centre);
};

TEST_F(CentreClock, ChangesMadeAfterTheCentresClockIsSetBackStillArrive) {
  const auto ahead = std::chrono::hours(2);
  centre.set_clock_offset(ahead);
  {
    std::lock_guard hold(lists->mutex);
    for (int i = 1; i <= 150; ++i)
      lists->leads.push_back(fake_centre::centre_lead(i, "Family " + std::to_string(i), 11, 1, centre_time(ahead, i)));
  }
  cycle_clean();
  ASSERT_EQ(count("SELECT COUNT(*) FROM leads"), 150);
  // Never ahead of what the centre's clock said.
  EXPECT_LE(leads_mark(), centre_time(ahead));

  centre.set_clock_offset(std::chrono::seconds(0));
  {
    std::lock_guard hold(lists->mutex);
    lists->leads.push_back(fake_centre::centre_lead(9001, "New family", 11, 1, centre_time({})));
    lists->leads[4]["student"]["full_name"] = "Family five renamed";
    lists->leads[4]["version"] = 2;
    lists->leads[4]["updated_at"] = centre_time({});
  }
  cycle_clean();
  EXPECT_EQ(desk_name(9001), "New family");
  EXPECT_EQ(desk_name(5), "Family five renamed");
  EXPECT_LE(leads_mark(), centre_time({}));

  // And so does every change after that.
  {
    std::lock_guard hold(lists->mutex);
    lists->leads.push_back(fake_centre::centre_lead(9002, "Later family", 11, 1, centre_time({})));
  }
  cycle_clean();
  EXPECT_EQ(desk_name(9002), "Later family");
}

// ---- A list without an end -------------------------------------------------------

struct EndlessList {
  const char* name;
  std::int64_t leads_on_every_page;
};
constexpr EndlessList kEndlessLists[] = {{"the same lead", 1}, {"the same hundred leads", 100}};

TEST_F(MisbehavingCentre, AListThatNeverEndsIsCutAndTheStatusSaysSo) {
  for (const EndlessList& list : kEndlessLists) {
    SCOPED_TRACE(list.name);
    *crm_sync::sync_status().lock() = SyncStatus{};
    // Every page holds the same leads and says another follows.
    Json items = Json::array();
    for (std::int64_t id = 1; id <= list.leads_on_every_page; ++id)
      items.push_back(fake_centre::centre_lead(id, "Family " + std::to_string(id), 11, 1, "2026-12-01T10:00:00Z"));
    const std::string page = Json{{"data", items}, {"pagination", {{"has_next", true}}}}.dump();
    centre.on("GET", "/crm/leads/", [page](const fake_centre::Request&) { return Reply{200, page}; });
    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      const std::size_t before = centre.requests_to("GET", "/crm/leads/").size();
      const std::size_t asked = requests_of_one_cycle();
      EXPECT_LE(asked, static_cast<std::size_t>(crm_sync::kCycleRequests));
      EXPECT_EQ(centre.requests_to("GET", "/crm/leads/").size() - before, 400u);
      const SyncStatus after = status();
      EXPECT_EQ(after.state, "error");
      EXPECT_EQ(after.message.value_or("(none)"),
                "The centre's list /crm/leads/ did not end after 400 pages: the rest comes with the next syncs.");
      EXPECT_TRUE(after.backed_off_until.has_value());
      EXPECT_FALSE(crm_sync::sync_now_flag().load());
    }
  }
}

// A centre with more leads than one pull reads is no fault: each cycle goes
// on where the one before stopped, the next one at once, and the status
// never says error.
TEST_F(MisbehavingCentre, AFirstPullPastTheCyclesPageCapArrivesWholeInAFewCycles) {
  const auto lists = fake_centre::add_pull_endpoints(centre);
  // A cap of a few pages stands for the 400 of a real cycle (tens of
  // thousands of leads written would make the test slow, not stronger).
  struct SmallCaps {
    SmallCaps() { crm_sync::cycle_page_caps().leads = 4; }
    ~SmallCaps() { crm_sync::cycle_page_caps() = {}; }
  } small_caps;
  constexpr std::int64_t kLeads = 4 * 100 + 150;
  fake_centre::fill_pull_sample(*lists, kLeads, 0);
  crm_sync::sync_now_flag() = true;
  int cycles = 0;
  for (; cycles < 5 && count("SELECT COUNT(*) FROM leads") < kLeads; ++cycles) {
    SCOPED_TRACE("cycle " + std::to_string(cycles + 1));
    // Just after a cycle: only an ask for the next one at once runs it.
    crm_sync::sync_status().lock()->last_cycle_at = crm_sync::Clock::now();
    const std::size_t before = centre.request_count();
    crm_sync::sync_tick(*app);
    EXPECT_GT(centre.request_count(), before) << "the cycle did not go on at once";
    const SyncStatus after = status();
    EXPECT_NE(after.state, "error") << after.message.value_or("(none)");
    EXPECT_FALSE(after.backed_off_until.has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), kLeads);
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(status().state, "idle");
  EXPECT_FALSE(crm_sync::sync_now_flag().load());
}

}  // namespace
