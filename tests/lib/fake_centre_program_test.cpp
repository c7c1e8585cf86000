// A desk linked to the fake-centre program the way a person tries the centre
// link by hand: the program started with a pull sample, a new workspace
// linked to it by its address, and leads made on the desk. Both sides are
// the real programs, talking over real HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/process.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using db::Json;

constexpr std::string_view kListening = "fake centre listening on http://127.0.0.1:";

// The fake-centre program on a port of its own choosing; 0 when it never
// said where it listens.
struct FakeCentreProgram {
  std::filesystem::path folder = test::temp_folder("crm-fake-centre-program");
  test::Process process{{test::kFakeCentreBinary, "--port", "0", "--pull-sample", "10", "1"}, {}, folder};

  int port() {
    if (!process.wait_output(std::string(kListening), test::kGenerousDeadline)) return 0;
    const std::string out = process.out();
    return std::atoi(out.c_str() + out.find(kListening) + kListening.size());
  }
};

struct DeskOnFakeCentre : test::RunningBridge {
  DeskOnFakeCentre() : RunningBridge(test::temp_folder("crm-desk-on-fake-centre")) {}

  FakeCentreProgram centre;
  std::string token;

  void SetUp() override {
    RunningBridge::SetUp();
    const int centre_port = centre.port();
    ASSERT_NE(centre_port, 0) << centre.process.err();
    // The address as a person types it on the welcome page.
    const Json linked = data(
        "workspace.link_centre",
        {{"url", "localhost:" + std::to_string(centre_port)}, {"username", "director"}, {"password", "director-pass"}});
    ASSERT_TRUE(linked["token"].is_string()) << linked.dump();
    token = linked["token"];
  }

  Json sync_now() { return data("workspace.sync_now", Json::object(), token); }
  // Syncs until nothing waits and the desk says it is in step; false when
  // that never came (the status then says why).
  bool synced(Json& status) {
    return test::wait_until(
        [&] {
          status = sync_now();
          return waiting_changes() == 0 && status["sync"]["state"] == "idle";
        },
        test::kGenerousDeadline, std::chrono::milliseconds(200));
  }
  std::string waiting_rows() { return rows("SELECT tbl, row_id, last_error FROM sync_outbox").dump(); }
  std::int64_t waiting_changes() { return rows("SELECT COUNT(*) AS n FROM sync_outbox")[0]["n"].get<std::int64_t>(); }
  // The first open stage the centre gave, as the new-lead form offers it.
  std::string first_stage() {
    return rows("SELECT key FROM stages WHERE kind = 'open' ORDER BY position LIMIT 1")[0]["key"];
  }
};

TEST_F(DeskOnFakeCentre, LeadsMadeOnTheDeskLeaveTheOutbox) {
  const Json pulled = sync_now();
  ASSERT_EQ(pulled["sync"]["state"], "idle") << pulled.dump();
  ASSERT_EQ(rows("SELECT COUNT(*) AS n FROM leads")[0]["n"], 10);

  const std::string stage = first_stage();
  data("leads.create", {{"lead", {{"full_name", "Malika Yusupova"}, {"phone", "+998935550101"}, {"stage_key", stage}}}},
       token);
  Json sheet = Json::array();
  for (int i = 0; i < 3; ++i)
    sheet.push_back({{"full_name", "Imported family " + std::to_string(i)},
                     {"phone", "+99893555020" + std::to_string(i)},
                     {"stage_key", stage}});
  EXPECT_EQ(data("leads.import", {{"rows", sheet}}, token)["created"], 3);

  Json status;
  EXPECT_TRUE(synced(status)) << status.dump() << "\n" << waiting_rows();
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM leads WHERE external_id IS NULL")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM leads")[0]["n"], 14);
}

// A lead the centre listed, moved and handed to someone else on the desk:
// the centre takes both, and nothing the desk did is put back.
TEST_F(DeskOnFakeCentre, APulledLeadMovedAndHandedOnReachesTheCentre) {
  const Json lead = rows("SELECT id, stage_id FROM leads WHERE external_id = '3'")[0];
  const Json other_stage =
      rows("SELECT id, key FROM stages WHERE kind = 'open' AND id != " + lead["stage_id"].dump() + " LIMIT 1")[0];
  const Json director = rows("SELECT id FROM users WHERE username = 'director'")[0]["id"];
  data("leads.move", {{"id", lead["id"]}, {"stage_key", other_stage["key"]}}, token);
  data("leads.update", {{"id", lead["id"]}, {"patch", {{"owner_id", director}}}}, token);

  Json status;
  EXPECT_TRUE(synced(status)) << status.dump() << "\n" << waiting_rows();
  sync_now();  // a pull after the push brings the centre's lead as it holds it now
  EXPECT_EQ(rows("SELECT stage_id, owner_id FROM leads WHERE id = " + lead["id"].dump()),
            (Json{{{"owner_id", director}, {"stage_id", other_stage["id"]}}}));
  EXPECT_EQ(rows("SELECT title, body FROM events WHERE kind = 'sync.failed'"), Json::array());
}

}  // namespace
