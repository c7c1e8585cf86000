// Refusals whose body cannot be read, over real HTTP against the fake centre:
// a garbled or foreign answer is no refusal, so the change asks again under
// its key; a proxy that answers every attempt with a page of its own ends
// the change after a bounded number of them, by what the centre holds.
#include <gtest/gtest.h>

#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::AfterFault;
using fake_centre::Reply;

constexpr std::string_view kUnreadable = "busy: The centre's answer could not be read.";
constexpr std::string_view kUnreadableBody = "The centre's answer could not be read.";
const Reply kProxyPage{403, "<html><body><h1>403 Forbidden</h1></body></html>"};

// One change of a known lead and how each end shows it.
struct Sender {
  const char* name;
  const char* tail;                      // the request the change makes, below the lead's path
  const char* edit;                      // the person's change on the desk
  const char* field;                     // the lead's column it changes
  const char* copy_member;               // the server copy's member for it
  std::int64_t before, asked;            // its value before and after the change, as the desk holds it
  std::int64_t (*at_centre)(const Json& lead);  // the centre's value in the desk's terms
  const char* refused_title;             // the notice when the change did not stand
};

const Sender kSenders[] = {
    {"stage move", "transition/", "stage_id = 2", "stage_id", "stage", 1, 2,
     [](const Json& lead) { return lead["stage"]["id"].get<std::int64_t>() - 10; },
     "Malika Yusupova stays where the centre has them"},
    {"owner change", "owner/", "owner_id = 7", "owner_id", "owner", 1, 7,
     [](const Json& lead) { return lead["owner"]["id"].get<std::int64_t>(); },
     "Malika Yusupova's owner was not changed at the centre"},
};

struct UnreadRefusals : test::LeadPushDesk {
  std::int64_t centre_id = 500;  // each case's lead is a new one of the centre

  // A new lead the centre knows, for the next case.
  std::int64_t next_lead() {
    ++centre_id;
    return known_lead(centre_id, centre_id + 400);
  }
  std::string path_of(const Sender& sender) const {
    return "/crm/leads/" + std::to_string(centre_id) + "/" + sender.tail;
  }
  Json notices_of(std::int64_t lead) {
    return query("SELECT title, body FROM notices WHERE lead_id = ?1 ORDER BY id", {lead});
  }
  std::int64_t at_centre(const Sender& sender) { return sender.at_centre(leads->lead(centre_id)); }
  // The push once more, after the wait its backoff asks for.
  void push_again() {
    make_due();
    push_ok();
  }
  // Every attempt of the change went under one key.
  void expect_one_key(const Sender& sender, std::size_t attempts) {
    const auto sent = centre.requests_to("POST", path_of(sender));
    ASSERT_EQ(sent.size(), attempts);
    for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  }
  // Passes that meet the proxy's page and must leave the change waiting as the person made it.
  void expect_waiting_passes(const Sender& sender, std::int64_t id, std::int64_t passes) {
    for (std::int64_t pass = 0; pass < passes; ++pass) {
      SCOPED_TRACE("waiting pass " + std::to_string(pass + 1));
      push_again();
      EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
      EXPECT_EQ(lead_row(id)[sender.field], sender.asked);
      EXPECT_TRUE(notices_of(id).empty());
    }
  }
  void expect_settled(const Sender& sender, std::int64_t id, std::int64_t value) {
    EXPECT_EQ(lead_row(id)[sender.field], value);
    EXPECT_EQ(copy_of(id)[sender.copy_member], value);
    EXPECT_EQ(at_centre(sender), value);
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
};

constexpr std::int64_t kBound = crm_sync::kUnreadRefusalsAtMost;

// Nothing reached the centre: the last page ends the change, the desk takes
// the centre's value back and the person is told which lead it was.
TEST_F(UnreadRefusals, AProxyPageEveryTimeEndsTheChangeByWhatTheCentreHolds) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    const std::int64_t id = next_lead();
    edit(id, sender.edit);
    centre.guard("POST", path_of(sender), kProxyPage);
    push_ok();
    EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
    expect_waiting_passes(sender, id, kBound - 2);

    push_again();
    expect_settled(sender, id, sender.before);
    expect_one_key(sender, kBound);
    EXPECT_EQ(notices_of(id), Json::array({{{"title", sender.refused_title}, {"body", kUnreadableBody}}}));

  }
}

struct AnswerKind {
  const char* name;
  bool lost_first;         // the centre took the change, its answer lost to a gateway's 504
  std::int64_t pages;      // attempts answered by the proxy's page after that
};

// The centre took the change, or takes it once the proxy lets it through:
// the change stands at both ends, whatever pages came between, and nobody
// is told it failed.
TEST_F(UnreadRefusals, AChangeTheCentreTookStandsWhateverPagesCameBetween) {
  const AnswerKind kinds[] = {{"taken, then a page every time", true, kBound},
                              {"a page once, then the centre", false, 1},
                              {"pages short of the bound, then the centre", false, kBound - 1}};
  for (const Sender& sender : kSenders)
    for (const AnswerKind& kind : kinds) {
      SCOPED_TRACE(std::string(sender.name) + ", " + kind.name);
      const std::int64_t id = next_lead();
      edit(id, sender.edit);
      if (kind.lost_first) {
        centre.script_after("POST", path_of(sender), AfterFault::gateway_timeout);
        push_ok();
        EXPECT_EQ(at_centre(sender), sender.asked);
      }
      centre.guard("POST", path_of(sender), kProxyPage);
      for (std::int64_t page = 0; page < kind.pages; ++page) push_again();
      if (kind.pages < kBound) {
        centre.guard("POST", path_of(sender), std::nullopt);
        push_again();
      }

      expect_settled(sender, id, sender.asked);
      EXPECT_TRUE(notices_of(id).empty());
      EXPECT_EQ(centre.requests_to("POST", path_of(sender)).at(0).header("Idempotency-Key"),
                centre.requests_to("POST", path_of(sender)).back().header("Idempotency-Key"));
    }
}

// At the bound the centre's lead decides; while it cannot be read the move
// waits, the lead left where the person put it, and nothing goes under a new
// key before the lead was read.
TEST_F(UnreadRefusals, AnEndedMoveWaitsWhileTheCentresLeadCannotBeRead) {
  const Sender& move = kSenders[0];
  const std::int64_t id = next_lead();
  const std::string lead_path = "/crm/leads/" + std::to_string(centre_id) + "/";
  edit(id, move.edit);
  centre.guard("POST", path_of(move), kProxyPage);
  push_ok();
  expect_waiting_passes(move, id, kBound - 2);

  centre.guard("GET", lead_path, Reply{503, "<html><body>Service Unavailable</body></html>"});
  push_again();
  EXPECT_EQ(outbox_row(id)["last_error"], "busy: The centre did not give the lead as it stands now; the change waits.");
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  expect_one_key(move, kBound);

  centre.guard("GET", lead_path, std::nullopt);
  centre.clear_requests();
  push_again();
  EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  const auto requests = centre.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET " + lead_path);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST " + path_of(move));
}

}  // namespace
