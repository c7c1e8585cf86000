// Follow-ups and touches met by refusals whose body cannot be read, over real
// HTTP against the fake centre: a proxy's page in place of the centre's
// answer is asked again under the request's key, so a change the centre took
// is never given up on it, and one that never gets through ends after a
// bounded number of pages.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "support/fake_centre_follow_ups.hpp"
#include "sync/desk_service_desk.hpp"

namespace {

using db::Json;
using fake_centre::AfterFault;
using fake_centre::Reply;

constexpr std::string_view kUnreadable = "busy: The centre's answer could not be read.";
constexpr std::int64_t kBound = crm_sync::kUnreadRefusalsAtMost;

struct Fixture;

// One change and what the centre holds once it took it.
struct Sender {
  const char* name;
  const char* path;                       // the request the change makes
  std::int64_t (*change)(Fixture& desk);  // makes the change on the desk; the row it changed
  bool (*taken)(Fixture& desk, std::int64_t id);
  bool told;  // a change given up says so in a notice
};

// A fresh desk and centre for each case of a table, made inside the test.
struct Fixture : test::DeskServiceDesk {
  void TestBody() override {}

  std::shared_ptr<fake_centre::FollowUpState> follow_ups = fake_centre::add_follow_up_endpoints(centre);
  std::int64_t lead_id = 0;

  Fixture() {
    db::fix_clock(*db::parse_instant("2026-12-01T10:00:00Z"));
    agent(2, "Aziza Rahimova", "staff:12", "key-2");
    lead_id = lead("4021");
    run("DELETE FROM sync_outbox");
  }
  ~Fixture() override { db::fix_clock(std::nullopt); }

  std::int64_t task() {
    return insert(
        "INSERT INTO tasks (lead_id, assignee_id, created_by, title, due_at, created_at) "
        "VALUES (?1, 2, 2, 'Call about the trial lesson', '2026-12-03T09:00:00Z', '2026-12-01T09:00:00Z')",
        {lead_id});
  }
  // A task the centre holds as follow-up 9001.
  std::int64_t pushed_task() {
    const std::int64_t id = task();
    push_ok();
    EXPECT_EQ(query("SELECT external_id FROM tasks WHERE id = ?1", {id})[0]["external_id"], "9001");
    return id;
  }
  void push_ok() {
    const auto result = crm_sync::push_outbox(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  void push_again() {
    run("UPDATE sync_outbox SET next_try_at = NULL");
    push_ok();
  }
  std::string centre_status() {
    const auto held = follow_ups->stored();
    return held.empty() ? std::string() : held.begin()->second.status;
  }
  Json waiting_error() {
    const Json rows = query("SELECT last_error FROM sync_outbox");
    return rows.empty() ? Json() : rows[0]["last_error"];
  }
};

const Sender kSenders[] = {
    {"follow-up created", "/crm/leads/4021/follow-ups/", [](Fixture& desk) { return desk.task(); },
     [](Fixture& desk, std::int64_t id) {
       return desk.centre_status() == "pending" &&
              desk.query("SELECT external_id FROM tasks WHERE id = ?1", {id})[0]["external_id"] == "9001";
     },
     true},
    {"follow-up completed", "/crm/follow-ups/9001/complete/",
     [](Fixture& desk) {
       const std::int64_t id = desk.pushed_task();
       desk.run("UPDATE tasks SET done_at = '2026-12-01T09:45:00Z' WHERE id = ?1", {id});
       return id;
     },
     [](Fixture& desk, std::int64_t) { return desk.centre_status() == "completed"; }, true},
    {"follow-up cancelled", "/crm/follow-ups/9001/cancel/",
     [](Fixture& desk) {
       const std::int64_t id = desk.pushed_task();
       desk.run("DELETE FROM tasks WHERE id = ?1", {id});
       return id;
     },
     [](Fixture& desk, std::int64_t) { return desk.centre_status() == "cancelled"; }, true},
    {"note as a touch", "/crm/leads/4021/touches/",
     [](Fixture& desk) {
       return desk.insert(
           "INSERT INTO activities (lead_id, user_id, kind, direction, title, body, meta_json, created_at) "
           "VALUES (?1, 2, 'note', 'out', 'Note', 'Called back', '{}', '2026-12-01T09:30:00Z')",
           {desk.lead_id});
     },
     [](Fixture& desk, std::int64_t id) {
       return desk.desk->received_touches().size() == 1 &&
              !desk.query("SELECT external_id FROM activities WHERE id = ?1", {id})[0]["external_id"].is_null();
     },
     false},
};

struct Answers {
  const char* name;
  int page_status;     // the proxy's page: a 403, or a 404 that is no answer of the centre's either
  bool lost_first;     // the centre took the change, its answer lost to a gateway's 504
  std::int64_t pages;  // attempts the proxy answered after that; the centre answers the next one
};

// A page, or several short of the bound, in place of the answer: the change
// waits under its key and stands once the centre's answer comes through,
// taken once, never given up.
TEST(UnreadRefusalsOfTimeline, AChangeTheCentreTakesStandsWhateverPagesCameBefore) {
  const Answers kinds[] = {{"one 403 page", 403, false, 1},
                           {"404 pages short of the bound", 404, false, kBound - 1},
                           {"taken, then 403 pages short of the bound", 403, true, kBound - 1}};
  for (const Sender& sender : kSenders)
    for (const Answers& kind : kinds) {
      SCOPED_TRACE(std::string(sender.name) + ", " + kind.name);
      Fixture desk;
      const std::int64_t id = sender.change(desk);
      desk.centre.clear_requests();
      if (kind.lost_first) {
        desk.centre.script_after("POST", sender.path, AfterFault::gateway_timeout);
        desk.push_ok();
      }
      desk.centre.guard("POST", sender.path, Reply{kind.page_status, "<html><body>Not here</body></html>"});
      for (std::int64_t page = 0; page < kind.pages; ++page) {
        desk.push_again();
        EXPECT_EQ(desk.waiting_error(), kUnreadable);
      }
      desk.centre.guard("POST", sender.path, std::nullopt);
      desk.push_again();

      EXPECT_TRUE(sender.taken(desk, id));
      EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_outbox"), 0);
      EXPECT_TRUE(desk.notices().empty());
      const auto sent = desk.centre.requests_to("POST", sender.path);
      for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    }
}

// A proxy's page every time: the change ends after the bound, nothing of it
// at the centre, and the person is told of a follow-up that did not go.
TEST(UnreadRefusalsOfTimeline, APageEveryTimeEndsTheChangeAfterTheBound) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    Fixture desk;
    const std::int64_t id = sender.change(desk);
    desk.centre.guard("POST", sender.path, Reply{403, "<html><body>Forbidden</body></html>"});
    for (std::int64_t page = 1; page < kBound; ++page) {
      desk.push_again();
      EXPECT_EQ(desk.waiting_error(), kUnreadable);
      EXPECT_TRUE(desk.notices().empty());
    }
    desk.push_again();

    EXPECT_FALSE(sender.taken(desk, id));
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sync_request_keys"), 0);
    EXPECT_EQ(desk.notices().size(), sender.told ? 1u : 0u);
    EXPECT_EQ(desk.centre.requests_to("POST", sender.path).size(), static_cast<std::size_t>(kBound));
  }
}

}  // namespace
