// Bringing a lead the centre knows up to date, over real HTTP against the fake
// centre: stage, owner, student details and extras, each only when it differs
// from what the centre has, with the refusals that keep the two apart.
#include <gtest/gtest.h>

#include <thread>

#include "db/clock.hpp"
#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

constexpr std::string_view kTransition = "/crm/leads/501/transition/";

struct PushLead : test::LeadPushDesk {
  Json notices_of(std::int64_t lead) {
    return query("SELECT title, body FROM notices WHERE lead_id = ?1 ORDER BY id", {lead});
  }
  std::vector<Json> transitions() {
    std::vector<Json> bodies;
    for (const auto& request : centre.requests_to("POST", kTransition)) bodies.push_back(request.json());
    return bodies;
  }
  void log_move(std::int64_t lead, const char* to) {
    run("INSERT INTO activities (lead_id, kind, title, meta_json, created_at) VALUES (?1, 'stage', 'Moved', ?2, ?3)",
        {lead, Json{{"to", to}}.dump(), db::now_iso()});
  }
};

TEST_F(PushLead, SendsStageOwnerDetailsAndExtrasInTurn) {
  const std::int64_t id = known_lead(501, 901);
  log_move(id, "lost");
  edit(id, "stage_id = 4, owner_id = 7, phone = '+998 93 555 44 33', school = 'School 110'");
  push_ok();

  EXPECT_EQ(crm_requests(),
            std::vector<std::string>({"POST /crm/leads/501/transition/", "GET /crm/leads/501/",
                                      "POST /crm/leads/501/owner/", "GET /students/901/", "PATCH /students/901/"}));
  EXPECT_EQ(transitions().at(0), Json::parse(R"({"stage":14,"expected_version":3,"loss_reason":"Not given"})"));
  EXPECT_EQ(centre.requests_to("POST", "/crm/leads/501/owner/").at(0).json(),
            Json::parse(R"({"owner":{"kind":"staff","id":7}})"));
  const auto patch = centre.requests_to("PATCH", "/students/901/").at(0);
  EXPECT_EQ(patch.header("If-Match"), "\"student-1\"");
  EXPECT_EQ(patch.json(), Json::parse(R"({"phone":"+998935554433"})"));  // only what the desk changed
  EXPECT_EQ(leads->student(901)["phone"], "+998935554433");
  ASSERT_EQ(desk->stored().size(), 2u);  // the first push's extras, then the new school
  EXPECT_EQ(desk->stored()[1].data["school"], "School 110");

  const Json copy = copy_of(id);
  EXPECT_EQ(copy["stage"], kLost);
  EXPECT_EQ(copy["owner"], 7);
  EXPECT_EQ(copy["version"], leads->lead(501)["version"]);
  EXPECT_EQ(copy["version"], 5);
  EXPECT_EQ(copy["contact"]["phone"], "+998935554433");
  EXPECT_EQ(copy["extra"]["school"], "School 110");
  EXPECT_TRUE(outbox_row(id).is_null());
  EXPECT_EQ(query("SELECT external_id FROM activities WHERE lead_id = ?1", {id}),
            Json::parse(R"([{"external_id":"stage:7001"}])"));
  EXPECT_TRUE(query("SELECT * FROM notices").empty());
}

TEST_F(PushLead, AsksOnceMoreAgainstTheCentresVersionAfterAConflict) {
  const std::int64_t id = known_lead(501, 901);
  leads->touch_lead(501);  // someone at the centre changed the lead meanwhile
  edit(id, "stage_id = 2");
  push_ok();
  const auto sent = transitions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["expected_version"], 3);
  EXPECT_EQ(sent[1]["expected_version"], 4);
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 12);
  EXPECT_EQ(copy_of(id)["version"], 5);
  EXPECT_EQ(copy_of(id)["stage"], kTrial);
}

TEST_F(PushLead, ASecondConflictPutsTheLeadBackAndGoesOnWithTheOwner) {
  const std::int64_t id = known_lead(501, 901);
  leads->conflicts = 2;
  edit(id, "stage_id = 3, owner_id = 7");
  push_ok();
  EXPECT_EQ(transitions().size(), 2u);
  EXPECT_EQ(centre.requests_to("GET", "/crm/leads/501/").size(), 1u);
  EXPECT_EQ(lead_row(id)["stage_id"], kNew);
  EXPECT_EQ(copy_of(id)["stage"], kNew);
  EXPECT_EQ(notices_of(id), Json::parse(R"([{"title":"Malika Yusupova stays where the centre has them",
                                             "body":"The lead was changed meanwhile."}])"));
  EXPECT_EQ(leads->lead(501)["owner"]["id"], 7);
  EXPECT_TRUE(outbox_row(id).is_null());  // putting the lead back is not a change to send
}

// After a conflict the desk reads the centre's lead to tell a move made
// there from a change of another field; while the centre does not give it,
// the move waits and goes once it does, never put back as refused.
TEST_F(PushLead, AConflictWhoseLeadCannotBeReadWaitsAndTheMoveGoesLater) {
  const std::int64_t id = known_lead(501, 901);
  leads->touch_lead(501);  // someone at the centre changed another field meanwhile
  edit(id, "stage_id = 2");
  centre.script("GET", "/crm/leads/501/", Reply::refusal(503, "unavailable", "Try again later."));
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "busy: The centre did not give the lead as it stands now; the change waits.");
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 11);

  make_due();
  push_ok();
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 12);
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_EQ(copy_of(id)["stage"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  EXPECT_TRUE(outbox_row(id).is_null());
}

// A refusal of a move whose body cannot be read does not say whether the
// centre refused it or met a conflict: the move waits under its key, and the
// centre's answer, given again, decides; the lead is never put back on it.
TEST_F(PushLead, AnUnreadableRefusalOfAMoveIsAskedAgainUnderItsKey) {
  const std::int64_t id = known_lead(501, 901);
  leads->touch_lead(501);  // someone at the centre changed another field meanwhile
  edit(id, "stage_id = 2");
  centre.script_after("POST", std::string(kTransition), fake_centre::AfterFault::garble_body);
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "busy: The centre's answer could not be read.");
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 1);

  make_due();
  push_ok();
  const auto moves = centre.requests_to("POST", kTransition);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1].header("Idempotency-Key"), moves[0].header("Idempotency-Key"));
  EXPECT_EQ(moves[1].body, moves[0].body);
  EXPECT_NE(moves[2].header("Idempotency-Key"), moves[0].header("Idempotency-Key"));
  EXPECT_EQ(moves[2].json()["expected_version"], 4);
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 12);
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_EQ(copy_of(id)["stage"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
  EXPECT_TRUE(outbox_row(id).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
}

// A move asked again under its key and refused then, readably: the lead
// stays where the centre has it, and the same move is not sent once more
// under a new key, which would make at the centre the move the person was
// just told did not happen.
TEST_F(PushLead, AMoveRefusedWhenAskedAgainIsNotSentOnceMore) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "stage_id = 2");
  centre.script_in_front("POST", std::string(kTransition), Reply{503, "{}"});
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "offline: The centre had a problem answering (503).");

  make_due();
  centre.script("POST", std::string(kTransition), Reply::refusal(400, "invalid_stage", "Not from this stage."));
  push_ok();
  const auto moves = centre.requests_to("POST", kTransition);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].header("Idempotency-Key"), moves[0].header("Idempotency-Key"));
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 11);
  EXPECT_EQ(lead_row(id)["stage_id"], kNew);
  EXPECT_EQ(notices_of(id), Json::parse(R"([{"title":"Malika Yusupova stays where the centre has them",
                                             "body":"Not from this stage."}])"));
  EXPECT_TRUE(outbox_row(id).is_null());
}

struct MoveCase {
  const char* name;
  std::int64_t from;
  std::int64_t to;
  Json lost_reason;
  std::string body;
};

TEST_F(PushLead, SaysWhyALeadWasLostAndWhenItWasReopened) {
  const std::string long_reason = std::string(254, 'r') + "\u00e9x";
  const MoveCase cases[] = {
      {"lost without a reason", kNew, kLost, nullptr, R"({"stage":14,"expected_version":3,"loss_reason":"Not given"})"},
      {"a blank reason", kNew, kLost, "  ", R"({"stage":14,"expected_version":3,"loss_reason":"Not given"})"},
      {"a long reason is cut", kNew, kLost, long_reason,
       R"({"stage":14,"expected_version":3,"loss_reason":")" + std::string(254, 'r') + "\u00e9\"}"},
      {"reopened", kLost, kTrial, nullptr, R"({"stage":12,"expected_version":3,"note":"Reopened in Corvantis CRM."})"},
      {"from one lost stage to another", kLost, kDropped, " Moved away ",
       R"({"stage":15,"expected_version":3,"loss_reason":"Moved away"})"},
  };
  std::int64_t centre_id = 501;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    centre.clear_requests();
    const std::int64_t id = known_lead(centre_id, 900 + centre_id, {{"stage_id", c.from}});
    const db::SqlValue reason =
        c.lost_reason.is_string() ? db::SqlValue(c.lost_reason.get<std::string>()) : db::SqlValue(nullptr);
    edit(id, "stage_id = ?1, lost_reason = ?2", {c.to, reason});
    push_ok();
    const auto sent = centre.requests_to("POST", "/crm/leads/" + std::to_string(centre_id) + "/transition/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), Json::parse(c.body));
    ++centre_id;
  }
}

TEST_F(PushLead, CountsTheSameStageAsAMove) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "stage_id = 2");
  leads->change_lead(501, {{"stage", {{"id", 12}}}});  // someone at the centre moved it there too
  centre.script("POST", std::string(kTransition), Reply::refusal(400, "same_stage", "Already there."));
  push_ok();
  EXPECT_EQ(copy_of(id)["stage"], kTrial);
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_TRUE(notices_of(id).empty());
}

TEST_F(PushLead, WaitsForAStageTheCentreDoesNotHaveYet) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "stage_id = 6");
  push_ok();
  EXPECT_TRUE(crm_requests().empty());
  EXPECT_EQ(outbox_row(id)["last_error"], "invalid: This stage is not at the centre yet.");
  EXPECT_EQ(lead_row(id)["stage_id"], kLocalOnly);
}

TEST_F(PushLead, ARefusedOwnerChangeIsToldOnceAndNotOfferedAgain) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "owner_id = 7");
  centre.script("POST", "/crm/leads/501/owner/", Reply::refusal(403, "permission_denied", "Not your lead."));
  push_ok();
  EXPECT_EQ(notices_of(id), Json::parse(R"([{"title":"Malika Yusupova's owner was not changed at the centre",
                                             "body":"Not your lead."}])"));
  EXPECT_EQ(lead_row(id)["owner_id"], 7);
  EXPECT_EQ(copy_of(id)["owner"], 7);

  centre.clear_requests();
  edit(id, "note = 'Call after six'");
  push_ok();
  EXPECT_TRUE(crm_requests().empty());
  EXPECT_EQ(notices_of(id).size(), 1u);
}

TEST_F(PushLead, AClearedOwnerIsSentAsNone) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "owner_id = NULL");
  push_ok();
  EXPECT_EQ(centre.requests_to("POST", "/crm/leads/501/owner/").at(0).json(), Json::parse(R"({"owner":null})"));
  EXPECT_TRUE(copy_of(id)["owner"].is_null());
  EXPECT_EQ(copy_of(id)["version"], 4);
}

TEST_F(PushLead, ARefusedStudentChangeIsRecordedAsSent) {
  struct Case {
    const char* name;
    Reply reply;
    const char* body;
  };
  const Case cases[] = {
      {"changed at the centre meanwhile", Reply::refusal(412, "precondition_failed", "Changed meanwhile."),
       "Changed meanwhile."},
      {"no right to change people", Reply::refusal(403, "permission_denied", "No."),
       "Your account may not change a person's details at the centre. Someone who manages the students' records in "
       "Orvel can change them."},
  };
  std::int64_t centre_id = 501;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = known_lead(centre_id, 900 + centre_id);
    centre.script("PATCH", "/students/" + std::to_string(900 + centre_id) + "/", c.reply);
    edit(id, "email = 'malika@example.uz'");
    push_ok();
    EXPECT_EQ(notices_of(id),
              Json::array({{{"title", "Malika Yusupova's details were not changed at the centre"}, {"body", c.body}}}));
    EXPECT_EQ(copy_of(id)["contact"]["email"], "malika@example.uz");
    ++centre_id;
  }
}

TEST_F(PushLead, SendsStudentDetailsOnlyWhenTheCentresAreKnown) {
  const std::int64_t without_copy = known_lead(501, 901);
  const std::int64_t without_student = known_lead(502, 902);
  {
    auto held = app->db.lock();
    Json copy = must(crm_sync::load_server_copy(**held, "leads", without_copy));
    copy.erase("contact");
    must(crm_sync::save_server_copy(**held, "leads", without_copy, copy));
  }
  edit(without_student, "student_id = NULL");
  edit(without_copy, "full_name = 'Malika Karimova'");
  edit(without_student, "full_name = 'Malika Karimova'");
  push_ok();
  EXPECT_TRUE(crm_requests().empty());
  EXPECT_FALSE(copy_of(without_copy).contains("contact"));
}

// A copy an older build left with details in no form a build writes knows
// none: a correction on the desk is not sent over what the centre may keep.
TEST_F(PushLead, ACopyWithDetailsInNoKnownFormSendsNone) {
  struct Case {
    const char* name;
    Json contact;
  };
  const Case cases[] = {{"details of null", nullptr}, {"details as text", "Malika Yusupova"}};
  std::int64_t centre_id = 601;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = known_lead(centre_id, centre_id + 400);
    ++centre_id;
    {
      auto held = app->db.lock();
      Json copy = must(crm_sync::load_server_copy(**held, "leads", id));
      copy["contact"] = c.contact;
      must(crm_sync::save_server_copy(**held, "leads", id, copy));
    }
    edit(id, "full_name = 'Malika Karimova'");
    push_ok();
    EXPECT_TRUE(crm_requests().empty());
  }
}

TEST_F(PushLead, ANoteAloneGoesOnlyWithTheExtras) {
  const std::int64_t id = known_lead(501, 901, {{"tags", Json::array({"vip"})}});
  edit(id, "note = 'Prefers Russian'");
  push_ok();
  EXPECT_TRUE(crm_requests().empty());
  ASSERT_EQ(desk->stored().size(), 2u);
  EXPECT_EQ(desk->stored()[1].data["note"], "Prefers Russian");

  // Only the desk's own tag changed: the extras are as the centre has them.
  edit(id, "tags_json = '[\"vip\",\"not-at-centre\"]'");
  push_ok();
  EXPECT_EQ(centre.requests_to("POST", "/desk/records/").size(), 1u);  // the note's, none for the tag
  EXPECT_TRUE(outbox_row(id).is_null());
}

TEST_F(PushLead, WithoutTheDeskServiceTheExtrasStayHome) {
  const std::int64_t id = known_lead(501, 901);
  crm_sync::sync_status().lock()->desk = false;
  edit(id, "note = 'Prefers Russian'");
  push_ok();
  EXPECT_TRUE(centre.requests_to("POST", "/desk/records/").empty());
  EXPECT_TRUE(outbox_row(id).is_null());
}

TEST_F(PushLead, AnEditMadeWhileThePushRunsIsSentNextTime) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "stage_id = 2");
  centre.on("POST", std::string(kTransition), [&](const fake_centre::Request&) {
    // Made in the same millisecond as the change being sent, if the machine
    // is quick: the queued row must still come out later than the one sent.
    edit(id, "note = 'Asked about fees'");
    leads->change_lead(501, {{"stage", {{"id", 12}}}});
    return Reply::data({{"id", 7001}});
  });
  push_ok();
  ASSERT_FALSE(outbox_row(id).is_null());
  EXPECT_EQ(lead_row(id)["note"], "Asked about fees");
  EXPECT_EQ(copy_of(id)["stage"], kTrial);

  push_ok();
  EXPECT_TRUE(outbox_row(id).is_null());
  EXPECT_EQ(copy_of(id)["extra"]["note"], "Asked about fees");
}

TEST_F(PushLead, LeavesTheRowForLaterWhenTheCentreIsBusyOrTheSessionEnded) {
  const std::int64_t id = known_lead(501, 901);
  edit(id, "stage_id = 2");
  centre.script("POST", std::string(kTransition), Reply{429, R"({"message":"Slow down."})"});
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "busy: Slow down.");
  EXPECT_EQ(copy_of(id)["stage"], kNew);

  make_due();
  centre.script("POST", std::string(kTransition), Reply{401, "{}"});
  const auto ended = push();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().failure().text(), "unauthorized: Your session with the centre has ended. Sign in again.");
  EXPECT_EQ(lead_row(id)["stage_id"], kTrial);
  EXPECT_FALSE(outbox_row(id).is_null());
}

// A move whose answer never came, undone before the retry, with the cycle's
// pull in between: the retry is the first move as it went, the move back
// follows it as a request of its own, and the lead ends in the stage the
// person chose last at both ends; no pull takes it back to the other.
TEST_F(PushLead, ALeadMovedBackBeforeALostMoveIsRetriedEndsWhereItWasPutLast) {
  const fake_centre::AfterFault faults[] = {fake_centre::AfterFault::lose_reply,
                                            fake_centre::AfterFault::gateway_timeout,
                                            fake_centre::AfterFault::garble_body};
  std::int64_t centre_id = 500;
  for (const auto fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    ++centre_id;
    const std::int64_t id = known_lead(centre_id, 400 + centre_id);
    const std::string path = "/crm/leads/" + std::to_string(centre_id) + "/transition/";
    edit(id, "stage_id = 2");
    centre.script_after("POST", path, fault);
    (void)push();
    edit(id, "stage_id = 1");
    (void)pull_listed(centre_id);
    EXPECT_EQ(lead_row(id)["stage_id"], kNew);

    make_due();
    push_ok();
    (void)pull_listed(centre_id);
    const auto moves = centre.requests_to("POST", path);
    // Whether the first move went again or its answer was learned otherwise,
    // its key only ever carried its own body, and the move back went last
    // under a key of its own.
    ASSERT_GE(moves.size(), 2u);
    for (const auto& move : moves)
      if (move.header("Idempotency-Key") == moves[0].header("Idempotency-Key")) {
        EXPECT_EQ(move.body, moves[0].body);
      }
    EXPECT_NE(moves.back().header("Idempotency-Key"), moves[0].header("Idempotency-Key"));
    EXPECT_EQ(moves.back().json()["stage"], 11);
    EXPECT_EQ(leads->lead(centre_id)["stage"]["id"], 11);
    EXPECT_EQ(lead_row(id)["stage_id"], kNew);
    EXPECT_EQ(copy_of(id)["stage"], kNew);
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  }
}

}  // namespace
