// The engine stopped, and the desk unlinked, while a sync cycle waits on a
// slow centre: through the real executable against the fake centre, with a
// new lead's intake waiting to be sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>

#include "centre/centre.hpp"
#include "support/disk_workspace.hpp"
#include "support/fake_centre.hpp"
#include "support/fake_centre_leads.hpp"
#include "support/running_bridge.hpp"

namespace {

using db::Json;
using namespace std::chrono_literals;

constexpr const char* kIntake = "/crm/admissions/intake/";
constexpr const char* kSessionCheck = "/desk/session/";

// The given-up intake is due again 15 s after its try, the cycles are 10 s
// apart, and the restarted engine first opens its workspace: on a loaded
// machine that passed the usual half minute.
constexpr std::chrono::seconds kIntakeRetried{90};

// A desk linked to the fake centre, its catalogue known there, the director
// (user 1, token "tok") and two agents holding centre keys, and one new lead
// whose intake waits to be sent. The centre has no desk service, so a cycle
// is the session check, the push and the pull.
constexpr std::string_view kDeskRows = R"sql(
  INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES
    (1, 'director', 'x', 'Dilnoza Karimova', 'admin', '2026-12-01T00:00:00Z'),
    (2, 'aziza', 'x', 'Aziza Rahimova', 'agent', '2026-12-01T00:00:00Z'),
    (3, 'jasur', 'x', 'Jasur Tursunov', 'agent', '2026-12-01T00:00:00Z');
  INSERT INTO stages (id, key, name, position, kind, external_id) VALUES (1, 'new', 'New', 10, 'open', '11');
  INSERT INTO sources (id, key, name, external_id) VALUES (1, 'other', 'Other', '39');
  INSERT INTO settings (key, value_json) VALUES ('centre_branch', '3');
  INSERT INTO centre_keys (user_id, key, created_at) VALUES
    (2, 'key-aziza', '2026-12-01T00:00:00Z'), (3, 'key-jasur', '2026-12-01T00:00:00Z');
  UPDATE sync_control SET active = 1;
  INSERT INTO leads (full_name, phone, stage_id, source_id, created_at, updated_at, stage_changed_at) VALUES
    ('Malika Yusupova', '+998901234567', 1, 1, '2026-12-20T09:00:00Z', '2026-12-20T09:00:00Z',
     '2026-12-20T09:00:00Z');)sql";

// The engine on that desk (linked with the director's key too) and the centre.
struct SlowCentreDesk : test::RunningBridge {
  // Driven from a table's loop rather than from a test body of its own.
  using RunningBridge::data;
  using RunningBridge::folder;
  using RunningBridge::post;
  using RunningBridge::process;
  using RunningBridge::start;
  using RunningBridge::wait_for_rows;

  fake_centre::FakeCentre centre;
  std::shared_ptr<fake_centre::LeadsState> leads = fake_centre::add_lead_endpoints(centre);

  SlowCentreDesk() : RunningBridge({}, "tok") {
    folder =
        test::linked_to_centre(test::disk_workspace("crm-slow-centre", kDeskRows, {{"tok", 1}}), centre.base_url());
  }
  void TestBody() override {}  // a fresh desk for each case of a table

  // Waits until a request to `method` `path` has reached the centre.
  bool arrived(const char* method, const char* path) {
    return test::wait_until([&] { return !centre.requests_to(method, path).empty(); });
  }
  std::vector<std::string> requests_since(std::size_t first) {
    const auto all = centre.requests();
    std::vector<std::string> since;
    for (std::size_t i = first; i < all.size(); ++i) since.push_back(all[i].method + " " + all[i].path);
    return since;
  }
};

// A stop signal while the sync waits on a slow centre, a sync now of the
// window waiting on the bridge behind that cycle: the bridge answered only
// after the cycle had run to its end and the sync now's own cycle after it,
// every request answered in turn (163 s beside a 15-s centre, eleven requests
// after the signal, the intake among them). Now nothing more is sent, the
// engine is gone long before the answer would come, and the next start sends
// the intake exactly once, under the key it first went with.
TEST(StopBesideASlowCentre, SendsNothingMoreAndTheNextStartSendsTheIntakeOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answers_in;
    const char* in_flight;  // the request waiting for its answer at the signal
    const char* in_flight_method;
    std::chrono::milliseconds gone_within;  // well short of the answer
  };
  const Case cases[] = {
      {"the intake on the wire, answered in 15 s", 15s, kIntake, "POST", 10s},
      {"the session check on the wire, answered after the client's own time-out", 60s, kSessionCheck, "GET", 20s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gone before the centre's client would give up by itself.
    ASSERT_LT(c.gone_within, std::min<std::chrono::milliseconds>(c.answers_in, centre::kRequestTimeout));
    SlowCentreDesk desk;
    desk.centre.set_delay(c.answers_in);
    desk.start(desk.folder);
    auto sync_now = std::async(std::launch::async, [&] { return desk.post("workspace.sync_now", Json::object()); });
    ASSERT_TRUE(desk.arrived(c.in_flight_method, c.in_flight));

    const std::size_t sent = desk.centre.request_count();
    ASSERT_EQ(::kill(desk.process->pid(), SIGTERM), 0);
    EXPECT_EQ(desk.process->wait_exit(c.gone_within), 0) << desk.process->err();
    desk.process.reset();
    EXPECT_EQ(desk.requests_since(sent), std::vector<std::string>{});
    sync_now.wait();

    const std::size_t before_restart = desk.centre.requests_to("POST", kIntake).size();
    desk.centre.set_delay(0ms);
    desk.start(desk.folder);
    EXPECT_EQ(desk.wait_for_rows("SELECT external_id FROM leads WHERE external_id IS NOT NULL", kIntakeRetried),
              Json::parse(R"([{"external_id":"501"}])"));
    const auto intakes = desk.centre.requests_to("POST", kIntake);
    ASSERT_FALSE(intakes.empty());
    EXPECT_EQ(intakes.size() - before_restart, 1u);
    std::set<std::string> keys;
    for (const auto& intake : intakes) keys.insert(intake.header("Idempotency-Key").value_or(""));
    EXPECT_EQ(keys, std::set<std::string>{intakes[0].header("Idempotency-Key").value_or("")});
    std::lock_guard hold(desk.leads->mutex);
    EXPECT_EQ(desk.leads->leads.size(), 1u);
  }
}

// An unlink while the cycle waits on a slow centre signed every key out
// first, 5 s a key whatever the centre did (15 s for three), and the cycle
// went on with what it had read. Now the cycle is given up, the unlink
// answers at once, and the keys are signed out beside: nothing else reaches
// the centre after it.
TEST(UnlinkBesideASlowCentre, AnswersAtOnceAndSignsEveryKeyOutBeside) {
  constexpr auto kWellShortOfThreeSignOuts = 8s;
  SlowCentreDesk desk;
  desk.centre.set_delay(60s);
  desk.start(desk.folder);
  ASSERT_TRUE(desk.arrived("GET", kSessionCheck));

  const std::size_t sent = desk.centre.request_count();
  const auto asked = std::chrono::steady_clock::now();
  const Json status = desk.data("workspace.unlink");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kWellShortOfThreeSignOuts);
  EXPECT_EQ(status["mode"], "new");
  EXPECT_EQ(status["dropped_changes"], 1);

  const auto sign_outs = [&] { return desk.centre.requests_to("POST", "/auth/logout/"); };
  EXPECT_TRUE(test::wait_until([&] { return sign_outs().size() >= 3; }));
  std::set<std::string> signed_out;
  for (const auto& request : sign_outs()) signed_out.insert(request.bearer());
  EXPECT_EQ(signed_out, (std::set<std::string>{"key-boss", "key-aziza", "key-jasur"}));
  EXPECT_EQ(desk.requests_since(sent), std::vector<std::string>(3, "POST /auth/logout/"));
}

}  // namespace
