// Registering new leads at the centre through its admissions intake, over
// real HTTP against the fake centre: the body, the key that keeps a retried
// intake from registering anybody twice, refusals and the not-at-centre tag.
#include <gtest/gtest.h>

#include <regex>

#include "db/settings.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/lead_push_desk.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::must;

struct LeadIntake : test::LeadPushDesk {
  Json notices_of(std::int64_t lead) {
    return query("SELECT title, body FROM notices WHERE lead_id = ?1 ORDER BY id", {lead});
  }
  Json tags_of(std::int64_t lead) { return Json::parse(lead_row(lead)["tags"].dump()); }
};

struct BodyCase {
  const char* name;
  const char* lead;  // the lead's fields
  const char* body;  // the intake's body, whole
};

const BodyCase kBodies[] = {
    {"parent with a child's name and a phone: the child is the student, the parent the contact",
     R"({"full_name":"Dilnoza Karimova","contact_kind":"parent","student_name":"Aziz  Karimov Olimovich",
         "note":"Evening group","owner_id":7})",
     R"({"student":{"branch":3,"first_name":"Aziz","last_name":"Karimov Olimovich","status":"lead",
                    "phone":"+998901234567"},
         "lead":{"stage":11,"source":31,"owner":{"kind":"staff","id":7},"notes":"Evening group"},
         "contact_methods":[{"type":"phone","value":"+998901234567","contact_name":"Dilnoza Karimova",
                             "relationship":"parent","is_primary":true}]})"},
    {"a student with one name and only an e-mail, in a won stage, from a source the centre lacks",
     R"({"full_name":"Bekzod","contact_kind":"student","phone":"-","email":" bek@example.uz ",
         "stage_id":3,"source_id":3,"note":"   "})",
     R"({"student":{"branch":3,"first_name":"Bekzod","last_name":"Bekzod","status":"lead",
                    "email":" bek@example.uz "},
         "lead":{"stage":11,"source":39}})"},
    {"a parent without a phone sends no contact method; a blank child's name keeps the parent's",
     R"({"full_name":"Dilnoza Karimova","contact_kind":"parent","student_name":"  ","phone":"",
         "email":"d@example.uz"})",
     R"({"student":{"branch":3,"first_name":"Dilnoza","last_name":"Karimova","status":"lead",
                    "email":"d@example.uz"},
         "lead":{"stage":11,"source":31}})"},
};

TEST_F(LeadIntake, SendsTheStudentTheLeadAndTheParentAsTheCentreKeepsThem) {
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.name);
    centre.clear_requests();
    new_lead(Json::parse(c.lead));
    push_ok();
    const auto sent = intakes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), Json::parse(c.body));
    EXPECT_TRUE(
        std::regex_match(sent[0].header("Idempotency-Key").value_or(""), std::regex("crm-intake-[0-9a-f]{32}")));
  }
}

TEST_F(LeadIntake, CutsLongNotesAndReadsIdsThatAreNotNumbersAsZero) {
  catalogue("UPDATE stages SET external_id = ' new-one ' WHERE id = 1");
  const std::string long_note = std::string(1999, 'a') + "\u00e9tude";  // a cut inside a multi-byte letter
  new_lead({{"note", long_note}});
  push_ok();
  const Json lead = intakes().at(0).json()["lead"];
  EXPECT_EQ(lead["stage"], 0);
  EXPECT_EQ(lead["notes"], std::string(1999, 'a') + "\u00e9");
}

TEST_F(LeadIntake, FallsBackToTheBranchSeenOnTheCentresLeads) {
  run("DELETE FROM settings WHERE key = 'centre_branch'");
  must(db::save_setting(conn(), "centre_seen_branch", 7));
  new_lead();
  push_ok();
  EXPECT_EQ(intakes().at(0).json()["student"]["branch"], 7);
}

TEST_F(LeadIntake, RetriesWithTheSameKeyUntilTheCentreTakesTheLead) {
  const std::int64_t id = new_lead({{"owner_id", 1}, {"tags", Json::array({"vip", "not-at-centre"})}});
  centre.script("POST", "/crm/admissions/intake/", Reply{503, R"({"message":"Down for a moment."})"});
  centre.script("POST", "/crm/admissions/intake/", Reply{.drop = true});
  push_ok();
  EXPECT_EQ(outbox_row(id)["last_error"], "offline: The centre had a problem answering (503).");
  make_due();
  const auto dropped = push();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().is_offline());
  make_due();
  push_ok();

  const auto sent = intakes();
  ASSERT_EQ(sent.size(), 3u);
  const std::string key = sent[0].header("Idempotency-Key").value_or("");
  EXPECT_EQ(sent[1].header("Idempotency-Key"), key);
  EXPECT_EQ(sent[2].header("Idempotency-Key"), key);
  EXPECT_EQ(leads->leads.size(), 1u);

  const Json lead = lead_row(id);
  EXPECT_EQ(lead["external_id"], "501");
  EXPECT_EQ(lead["student_id"], 901);
  EXPECT_EQ(lead["server_version"], 1);
  EXPECT_EQ(lead["tags"], Json::array({"vip"}));
  EXPECT_TRUE(outbox_row(id).is_null());  // neither the tag's removal nor the ids queue the lead again
  const Json copy = copy_of(id);
  EXPECT_FALSE(copy.contains("idem"));
  EXPECT_EQ(copy["stage"], kNew);
  EXPECT_EQ(copy["owner"], 1);
  EXPECT_EQ(copy["contact"]["phone"], "+998901234567");
  // The centre placed and owned the lead as the desk has it, so only the extras followed.
  EXPECT_EQ(crm_requests(), std::vector<std::string>({"POST /crm/admissions/intake/", "POST /crm/admissions/intake/",
                                                      "POST /crm/admissions/intake/"}));
  ASSERT_EQ(desk->stored().size(), 1u);
  EXPECT_EQ(desk->stored()[0].kind, "lead_extra");
  EXPECT_EQ(desk->stored()[0].key, "501");
  EXPECT_EQ(desk->stored()[0].data["tags"], Json::array({"vip"}));
}

TEST_F(LeadIntake, AWonLeadGoesInThroughTheFirstOpenStageAndIsMovedOnWithItsOwner) {
  const std::int64_t id = new_lead({{"stage_id", kWon}, {"owner_id", 7}});
  push_ok();
  EXPECT_EQ(crm_requests(), std::vector<std::string>({"POST /crm/admissions/intake/", "POST /crm/leads/501/transition/",
                                                      "GET /crm/leads/501/"}));
  EXPECT_EQ(leads->lead(501)["stage"]["id"], 13);
  // The intake named the owner, so the centre assigned them and no owner change followed.
  EXPECT_EQ(leads->lead(501)["owner"]["id"], 7);
  EXPECT_EQ(copy_of(id)["stage"], kWon);
  EXPECT_EQ(copy_of(id)["version"], 2);
}

TEST_F(LeadIntake, ASuccessWithoutTheLeadsIdBacksOffWithTheSameKeyAndOneNotice) {
  leads->lead_ids = false;
  const std::int64_t id = new_lead();
  push_ok();
  make_due();
  push_ok();
  EXPECT_EQ(outbox_row(id)["attempts"], 2);
  EXPECT_EQ(outbox_row(id)["last_error"], "error: The centre did not say under which number it keeps this person.");
  EXPECT_TRUE(lead_row(id)["external_id"].is_null());
  EXPECT_EQ(notices_of(id), Json::parse(R"([{"title":"Malika Yusupova could not be sent to the centre",
      "body":"The centre took the request but did not say under which number it keeps this person. The desk asks again later with the same request, so nobody is registered twice."}])"));

  // The centre keeps its first answer to that key: asked again, it registers nobody twice.
  leads->lead_ids = true;
  make_due();
  push_ok();
  const auto sent = intakes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  EXPECT_EQ(leads->leads.size(), 1u);
  EXPECT_TRUE(lead_row(id)["external_id"].is_null());
  EXPECT_EQ(notices_of(id).size(), 1u);
}

struct RefusalCase {
  const char* name;
  Reply reply;
  const char* notice_body;
};

TEST_F(LeadIntake, ARefusedLeadIsTaggedAndEveryoneIsToldWhy) {
  const RefusalCase cases[] = {
      {"no permission", Reply::refusal(403, "permission_denied", "Nope."),
       "Your account may not register new people at the centre (it needs the students and CRM permissions)."},
      {"a known person", Reply::refusal(409, "possible_duplicate_student", "Duplicate."),
       "This person is already registered at the centre: find them in Leads instead of adding them again."},
      {"another conflict", Reply::refusal(409, "conflict", "Try another way."), "Try another way."},
      {"a field refused", Reply{422, R"({"code":"invalid","errors":{"phone":["Enter a valid phone."]}})"},
       "The centre did not accept that. (phone: Enter a valid phone.)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    centre.script("POST", "/crm/admissions/intake/", c.reply);
    const std::int64_t id = new_lead({{"tags", Json::array({"vip"})}});
    push_ok();
    EXPECT_EQ(tags_of(id), Json::array({"vip", "not-at-centre"}));
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(notices_of(id),
              Json::array({{{"title", "Malika Yusupova could not be sent to the centre"}, {"body", c.notice_body}}}));
    EXPECT_TRUE(lead_row(id)["external_id"].is_null());
  }
  EXPECT_TRUE(leads->leads.empty());
}

TEST_F(LeadIntake, ALeadTheCentreCannotPlaceIsTaggedWithoutAsking) {
  const std::int64_t unreachable = new_lead({{"phone", "no number"}, {"email", "  "}});
  push_ok();
  EXPECT_EQ(notices_of(unreachable)[0]["body"], "The centre needs a phone number or an e-mail to register a person.");
  run("DELETE FROM settings WHERE key = 'centre_branch'");
  const std::int64_t nowhere = new_lead();
  push_ok();
  EXPECT_EQ(notices_of(nowhere)[0]["body"],
            "Your account is not attached to a branch of the centre, so the centre cannot tell where to register "
            "this person.");
  for (const std::int64_t id : {unreachable, nowhere}) {
    EXPECT_EQ(tags_of(id), Json::array({"not-at-centre"}));
    EXPECT_TRUE(outbox_row(id).is_null());
  }
  EXPECT_TRUE(intakes().empty());

  // Only a person's edit queues the lead again; an accepted intake takes the tag off.
  must(db::save_setting(conn(), "centre_branch", 3));
  edit(unreachable, "phone = '901234567'");
  push_ok();
  EXPECT_EQ(lead_row(unreachable)["external_id"], "501");
  EXPECT_EQ(tags_of(unreachable), Json::array());
}

TEST_F(LeadIntake, WaitsWhileTheCentresStagesOrSourcesAreNotHere) {
  catalogue("UPDATE sources SET external_id = NULL");
  const std::int64_t id = new_lead();
  push_ok();
  EXPECT_TRUE(intakes().empty());
  EXPECT_EQ(outbox_row(id)["last_error"], "invalid: The centre's stages and sources are not here yet.");
  EXPECT_EQ(outbox_row(id)["attempts"], 1);
  EXPECT_EQ(tags_of(id), Json::array());
  EXPECT_TRUE(query("SELECT * FROM notices").empty());
}

TEST_F(LeadIntake, ADeletedLeadIsNeverSent) {
  const std::int64_t id = new_lead();
  run("DELETE FROM leads WHERE id = ?1", {id});
  push_ok();
  EXPECT_TRUE(centre.requests().empty());
  EXPECT_TRUE(outbox_row(id).is_null());
}

}  // namespace

// The centre registered the person but its answer could not be read; the
// same cycle's pull then lists the centre's new lead. It is the desk's own
// lead, now known by the centre's number, never a second one beside it.
TEST_F(LeadIntake, APulledLeadThatAnswersAWaitingIntakeIsThatLead) {
  centre.script_after("POST", "/crm/admissions/intake/", fake_centre::AfterFault::garble_body);
  const std::int64_t id = new_lead();
  push_ok();
  EXPECT_TRUE(lead_row(id)["external_id"].is_null());

  // The centre's list names the student it registered, as the pull reads it.
  const crm_sync::PullChanges changes = pull_listed(501, "+998901234567");
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
  EXPECT_EQ(lead_row(id)["external_id"], "501");
  EXPECT_TRUE(changes.new_leads.empty());

  make_due();
  push_ok();
  EXPECT_EQ(intakes().size(), 1u);  // known now: no intake is asked again
  EXPECT_EQ(leads->leads.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}

// A phone corrected while the intake's answer was lost: the retry is the
// intake as it first went (a centre would refuse another body under its key),
// and the correction follows it as a change of the student's details, so the
// centre ends with the new phone and the next pull cannot bring the old back.
TEST_F(LeadIntake, APhoneCorrectedAfterALostAnswerFollowsTheIntake) {
  const std::int64_t id = new_lead({{"owner_id", 1}});
  centre.script_after("POST", "/crm/admissions/intake/", fake_centre::AfterFault::lose_reply);
  (void)push();
  run("UPDATE leads SET phone = '90 765 43 21' WHERE id = ?1", {id});
  make_due();
  push_ok();

  const auto sent = intakes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(leads->leads.size(), 1u);
  EXPECT_EQ(leads->student(901)["phone"], "+998907654321");
  EXPECT_EQ(copy_of(id)["contact"]["phone"], "+998907654321");
}

// A phone corrected while the intake's answer was lost, and a pull lists the
// lead the intake made before the retry: the listing names the phone the
// intake went with, so it is the desk's lead, not a second one; the
// correction then reaches the centre and the next pull cannot undo it.
TEST_F(LeadIntake, APhoneCorrectedAfterALostAnswerMeetsItsIntakeOnThePull) {
  const std::int64_t id = new_lead({{"owner_id", 1}});
  centre.script_after("POST", "/crm/admissions/intake/", fake_centre::AfterFault::lose_reply);
  (void)push();
  run("UPDATE leads SET phone = '90 765 43 21' WHERE id = ?1", {id});

  const crm_sync::PullChanges changes = pull_listed(501);
  EXPECT_TRUE(changes.new_leads.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
  EXPECT_EQ(lead_row(id)["external_id"], "501");
  EXPECT_EQ(lead_row(id)["phone"], "90 765 43 21");

  make_due();
  push_ok();
  EXPECT_EQ(intakes().size(), 1u);
  EXPECT_EQ(leads->leads.size(), 1u);
  EXPECT_EQ(leads->student(901)["phone"], "+998907654321");
  EXPECT_EQ(copy_of(id)["contact"]["phone"], "+998907654321");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  EXPECT_TRUE(outbox_row(id).is_null());

  // The centre's next listing carries the correction; nothing goes back.
  (void)pull_listed(501);
  EXPECT_EQ(lead_row(id)["phone"], "+998907654321");
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}
