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

// One change of a known lead and how each end shows it. Each case's lead is
// centre lead N with student N + 400.
struct Sender {
  const char* name;
  const char* method;
  std::string (*path)(std::int64_t centre_id);  // the request the change makes
  const char* edit;                             // the person's change on the desk
  Json (*at_desk)(const Json& lead_row);
  Json (*in_copy)(const Json& copy);
  Json (*at_centre)(fake_centre::LeadsState& leads, std::int64_t centre_id);  // in the desk's terms
  Json before, asked;
  const char* refused_title;  // the notice when the change did not stand
};

std::string lead_path(std::int64_t centre_id, const char* tail) {
  return "/crm/leads/" + std::to_string(centre_id) + "/" + tail;
}

const Sender kSenders[] = {
    {"stage move", "POST", [](std::int64_t lead) { return lead_path(lead, "transition/"); }, "stage_id = 2",
     [](const Json& row) { return row["stage_id"]; }, [](const Json& copy) { return copy["stage"]; },
     [](fake_centre::LeadsState& leads, std::int64_t lead) {
       return Json(leads.lead(lead)["stage"]["id"].get<int>() - 10);
     },
     1, 2, "Malika Yusupova stays where the centre has them"},
    {"owner change", "POST", [](std::int64_t lead) { return lead_path(lead, "owner/"); }, "owner_id = 7",
     [](const Json& row) { return row["owner_id"]; }, [](const Json& copy) { return copy["owner"]; },
     [](fake_centre::LeadsState& leads, std::int64_t lead) { return leads.lead(lead)["owner"]["id"]; }, 1, 7,
     "Malika Yusupova's owner was not changed at the centre"},
    {"student's details", "PATCH", [](std::int64_t lead) { return "/students/" + std::to_string(lead + 400) + "/"; },
     "email = 'malika@example.uz'", [](const Json& row) { return row["email"]; },
     [](const Json& copy) { return copy["contact"]["email"]; },
     [](fake_centre::LeadsState& leads, std::int64_t lead) { return leads.student(lead + 400)["email"]; }, nullptr,
     "malika@example.uz", "Malika Yusupova's details were not changed at the centre"},
};

struct UnreadRefusals : test::LeadPushDesk {
  std::int64_t centre_id = 500;  // each case's lead is a new one of the centre

  // A new lead the centre knows, for the next case.
  std::int64_t next_lead() {
    ++centre_id;
    return known_lead(centre_id, centre_id + 400);
  }
  std::string path_of(const Sender& sender) const { return sender.path(centre_id); }
  Json notices_of(std::int64_t lead) {
    return query("SELECT title, body FROM notices WHERE lead_id = ?1 ORDER BY id", {lead});
  }
  Json at_centre(const Sender& sender) { return sender.at_centre(*leads, centre_id); }
  // The push once more, after the wait its backoff asks for.
  void push_again() {
    make_due();
    push_ok();
  }
  // Every attempt of the change went under one key.
  void expect_one_key(const Sender& sender, std::size_t attempts) {
    const auto sent = centre.requests_to(sender.method, path_of(sender));
    ASSERT_EQ(sent.size(), attempts);
    for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  }
  // Passes that meet the proxy's page and must leave the change waiting as the person made it.
  void expect_waiting_passes(const Sender& sender, std::int64_t id, std::int64_t passes) {
    for (std::int64_t pass = 0; pass < passes; ++pass) {
      SCOPED_TRACE("waiting pass " + std::to_string(pass + 1));
      push_again();
      EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
      EXPECT_EQ(sender.at_desk(lead_row(id)), sender.asked);
      EXPECT_TRUE(notices_of(id).empty());
    }
  }
  void expect_settled(const Sender& sender, std::int64_t id, const Json& value) {
    EXPECT_EQ(sender.at_desk(lead_row(id)), value);
    EXPECT_EQ(sender.in_copy(copy_of(id)), value);
    EXPECT_EQ(at_centre(sender), value);
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
};

constexpr std::int64_t kBound = crm_sync::kUnreadRefusalsAtMost;

// Nothing reached the centre: the last page ends the change, the person is
// told which lead it was, and the desk holds the centre's value again (the
// student's details, kept so that they are offered once, with the next pull).
TEST_F(UnreadRefusals, AProxyPageEveryTimeEndsTheChangeByWhatTheCentreHolds) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    const std::int64_t id = next_lead();
    edit(id, sender.edit);
    centre.guard(sender.method, path_of(sender), kProxyPage);
    push_ok();
    EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
    expect_waiting_passes(sender, id, kBound - 2);

    push_again();
    expect_one_key(sender, kBound);
    EXPECT_EQ(notices_of(id), Json::array({{{"title", sender.refused_title}, {"body", kUnreadableBody}}}));
    pull_listed(centre_id);
    expect_settled(sender, id, sender.before);
  }
}

struct AnswerKind {
  const char* name;
  bool lost_first;     // the centre took the change, its answer lost to a gateway's 504
  std::int64_t pages;  // attempts answered by the proxy's page after that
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
        centre.script_after(sender.method, path_of(sender), AfterFault::gateway_timeout);
        push_ok();
        EXPECT_EQ(at_centre(sender), sender.asked);
      }
      centre.guard(sender.method, path_of(sender), kProxyPage);
      for (std::int64_t page = 0; page < kind.pages; ++page) push_again();
      if (kind.pages < kBound) {
        centre.guard(sender.method, path_of(sender), std::nullopt);
        push_again();
      }

      expect_settled(sender, id, sender.asked);
      EXPECT_TRUE(notices_of(id).empty());
      EXPECT_EQ(centre.requests_to(sender.method, path_of(sender)).at(0).header("Idempotency-Key"),
                centre.requests_to(sender.method, path_of(sender)).back().header("Idempotency-Key"));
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
  centre.guard(move.method, path_of(move), kProxyPage);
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
  EXPECT_EQ(requests[1].method + " " + requests[1].path, std::string(move.method) + " " + path_of(move));
}

// The lead's desk-only extras go as a record of the desk service: a page in
// place of its answer keeps the request under its key until the service
// answers, and only a page every time gives the record up, after the bound.
TEST_F(UnreadRefusals, TheExtrasWaitOutPagesUnderTheirKeyAndEndAtTheBound) {
  const std::string records = "/desk/records/";
  for (const bool every_time : {false, true}) {
    SCOPED_TRACE(every_time ? "a page every time" : "pages short of the bound");
    const std::int64_t id = next_lead();
    const std::size_t stored_before = desk->stored().size();
    centre.clear_requests();
    edit(id, "note = 'Prefers Russian'");
    centre.guard("POST", records, kProxyPage);
    for (std::int64_t page = 1; page < kBound; ++page) {
      push_again();
      EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
    }
    if (!every_time) centre.guard("POST", records, std::nullopt);
    push_again();

    const auto sent = centre.requests_to("POST", records);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kBound));
    for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
    EXPECT_EQ(desk->stored().size(), stored_before + (every_time ? 0 : 1));
    EXPECT_EQ(notices_of(id), every_time ? Json::array({{{"title", "A lead's details was not saved at the centre"},
                                                         {"body", kUnreadableBody}}})
                                         : Json::array());
    centre.guard("POST", records, std::nullopt);
  }
}

// A new lead's intake: pages in place of its answer keep it under its key,
// so a person the centre registered is linked once, never given up and
// brought in again by the pull; a page every time gives it up at the bound.
TEST_F(UnreadRefusals, AnIntakeWaitsOutPagesUnderItsKeyAndEndsAtTheBound) {
  const std::string intake = "/crm/admissions/intake/";
  struct Kind {
    const char* name;
    bool taken_first;  // registered, the answer lost to a gateway's 504
    bool every_time;
  };
  const Kind kinds[] = {{"registered, then pages short of the bound", true, false}, {"a page every time", false, true}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    run("DELETE FROM leads");
    run("DELETE FROM notices");
    leads->leads.clear();
    centre.clear_requests();
    const std::int64_t id = new_lead();
    if (kind.taken_first) {
      centre.script_after("POST", intake, AfterFault::gateway_timeout);
      push_ok();
    }
    centre.guard("POST", intake, kProxyPage);
    for (std::int64_t page = 1; page < kBound; ++page) {
      push_again();
      EXPECT_EQ(outbox_row(id)["last_error"], kUnreadable);
    }
    if (!kind.every_time) centre.guard("POST", intake, std::nullopt);
    push_again();
    centre.guard("POST", intake, std::nullopt);

    const auto sent = intakes();
    for (const auto& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(leads->leads.size(), kind.every_time ? 0u : 1u);
    EXPECT_EQ(lead_row(id)["external_id"].is_null(), kind.every_time);
    EXPECT_EQ(
        notices_of(id),
        kind.every_time
            ? Json::array({{{"title", "Malika Yusupova could not be sent to the centre"}, {"body", kUnreadableBody}}})
            : Json::array());
  }
}

// A proxy's 404 page in place of the centre's lead says nothing of the lead:
// the change waits for the lead, and goes once the centre gives it, never
// ended as if the lead were gone.
TEST_F(UnreadRefusals, AProxysNotFoundPageIsNoLeadGone) {
  const Sender& owner = kSenders[1];
  const std::int64_t id = next_lead();
  const std::string lead = "/crm/leads/" + std::to_string(centre_id) + "/";
  edit(id, owner.edit);
  centre.guard("GET", lead, Reply{404, "<html><body>404 Not Found</body></html>"});
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "busy: The centre did not give the lead as it stands now; the change waits.");
  EXPECT_TRUE(centre.requests_to("POST", path_of(owner)).empty());
  EXPECT_TRUE(notices_of(id).empty());

  centre.guard("GET", lead, std::nullopt);
  push_again();
  expect_settled(owner, id, owner.asked);
  EXPECT_TRUE(notices_of(id).empty());
}

}  // namespace
