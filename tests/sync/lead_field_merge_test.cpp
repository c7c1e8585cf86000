// A lead changed at the centre (by another desk or the centre's staff) while
// the desk's own change of it waits, over real HTTP against the fake centre:
// the field the desk never touched keeps the centre's value at both ends,
// only the desk's changed fields are sent, and where both changed the same
// field the centre's value stands and the person is told.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sync/internal.hpp"
#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using namespace std::chrono_literals;

// Why the desk's change is still waiting when the centre's change lands.
enum class Wait {
  busy_push,       // its push was answered 503
  pull_in_flight,  // it was made while a pull of the lead was on its way
  conflict,        // the centre's change moved the version on under a move
  busy_then_pull,  // its push was answered 503, and a pull came before the next
};

constexpr const char* kWaitNames[] = {"503 on the push", "edited during a pull", "409 on the move",
                                      "503 on the push, then a pull"};

struct FieldCase {
  const char* name;
  std::function<void(fake_centre::LeadsState&, std::int64_t centre_id, std::int64_t student)> centre_change;
  const char* desk_edit;  // assignments on the desk's lead
  const char* busy_path;  // the first write of the desk's change, "{lead}"/"{student}" filled in
  // How both ends stand after the desk's push: the centre's stage (centre id)
  // and owner (staff id or null), the student's phone there.
  std::int64_t stage;
  Json owner;
  const char* phone;
  const char* notice;  // body of the notice, null when none is due
};

void move_at_centre(fake_centre::LeadsState& leads, std::int64_t id, std::int64_t) {
  leads.change_lead(id, {{"stage", {{"id", 13}}}});
}
void owner_at_centre(fake_centre::LeadsState& leads, std::int64_t id, std::int64_t) {
  leads.change_lead(id, {{"owner", {{"kind", "staff"}, {"id", 7}, {"display_name", "Aziza"}}}});
}
void phone_at_centre(fake_centre::LeadsState& leads, std::int64_t id, std::int64_t student) {
  leads.change_student(student, {{"phone", "+998977777777"}});
  leads.touch_lead(id);  // the lead's page shows its student: its version moves on with it
}

const FieldCase kCases[] = {
    {"the centre moves the lead, the desk changes the phone", move_at_centre, "phone = '+998 93 555 44 33'",
     "PATCH /students/{student}/", 13, Json{{"id", 1}}, "+998935554433", nullptr},
    {"the centre changes the owner, the desk changes the phone", owner_at_centre, "phone = '+998 93 555 44 33'",
     "PATCH /students/{student}/", 11, Json{{"id", 7}}, "+998935554433", nullptr},
    {"the centre corrects the phone, the desk moves the lead", phone_at_centre, "stage_id = 2",
     "POST /crm/leads/{lead}/transition/", 12, Json{{"id", 1}}, "+998977777777", nullptr},
    {"the centre changes the owner, the desk moves the lead", owner_at_centre, "stage_id = 2",
     "POST /crm/leads/{lead}/transition/", 12, Json{{"id", 7}}, "+998901234567", nullptr},
    {"both change the phone", phone_at_centre, "phone = '+998 93 555 44 33', stage_id = 2",
     "POST /crm/leads/{lead}/transition/", 12, Json{{"id", 1}}, "+998977777777",
     "The phone was changed at the centre meanwhile, so the centre's value stands."},
    {"both change the owner", owner_at_centre, "owner_id = NULL, stage_id = 2", "POST /crm/leads/{lead}/owner/", 12,
     Json{{"id", 7}}, "+998901234567", "The owner was changed at the centre meanwhile, so the centre's value stands."},
    {"both move the lead", move_at_centre, "stage_id = 2", "POST /crm/leads/{lead}/transition/", 13, Json{{"id", 1}},
     "+998901234567", "The stage was changed at the centre meanwhile, so the centre's value stands."},
};

// The centre lead's owner as the cases give it: {id} of the staff, or null.
Json owner_id_of(const Json& lead) { return lead["owner"].is_object() ? Json{{"id", lead["owner"]["id"]}} : Json(); }

struct LeadFieldMerge : test::LeadPushDesk {
  // The desk's change waits for `wait` while the centre makes its own; then
  // the desk's next push goes.
  void wait_then_push(const FieldCase& c, Wait wait, std::int64_t id, std::int64_t centre_id, std::int64_t student) {
    const auto change_at_centre = [&] { c.centre_change(*leads, centre_id, student); };
    if (wait == Wait::busy_push || wait == Wait::busy_then_pull) {
      edit(id, c.desk_edit);
      const std::string busy = filled(c.busy_path, centre_id, student);
      const auto space = busy.find(' ');
      centre.script(busy.substr(0, space), busy.substr(space + 1), Reply{503, R"({"message":"Try later."})"});
      (void)push();
      change_at_centre();
      if (wait == Wait::busy_then_pull) (void)pull_listed(centre_id);
      make_due();
    } else if (wait == Wait::pull_in_flight) {
      change_at_centre();
      leads->while_lead_page_answers = [&] { edit(id, c.desk_edit); };
      (void)crm_sync::refresh_lead(*app, std::to_string(centre_id), {.timeout = 2s}, {crm_sync::Clock::now(), 2500ms},
                                   id);
      leads->while_lead_page_answers = nullptr;
    } else {
      change_at_centre();
      edit(id, c.desk_edit);
    }
    push_ok();
  }
};

TEST_F(LeadFieldMerge, TheCentresChangeOfAnotherFieldSurvivesAndTheSameFieldTellsThePerson) {
  std::int64_t centre_id = 600;
  for (const FieldCase& c : kCases) {
    for (const Wait wait : {Wait::busy_push, Wait::pull_in_flight, Wait::conflict, Wait::busy_then_pull}) {
      // A move is what a conflict stands in the way of.
      if (wait == Wait::conflict && std::string(c.desk_edit).find("stage_id") == std::string::npos) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + kWaitNames[static_cast<int>(wait)]);
      ++centre_id;
      const std::int64_t student = centre_id + 300;
      const std::int64_t id = known_lead(centre_id, student, {{"phone", "+998 90 123 45 67"}});
      wait_then_push(c, wait, id, centre_id, student);

      const Json lead = leads->lead(centre_id);
      EXPECT_EQ(lead["stage"]["id"], c.stage);
      EXPECT_EQ(owner_id_of(lead), c.owner);
      EXPECT_EQ(leads->student(student)["phone"], c.phone);
      // The desk's row and copy hold what the centre holds.
      const Json row = lead_row(id);
      EXPECT_EQ(row["stage_id"], c.stage - 10);
      EXPECT_EQ(row["owner_id"], c.owner.is_null() ? Json() : c.owner["id"]);
      EXPECT_EQ(crm_sync::lead_contact(row)["phone"], c.phone);
      EXPECT_EQ(copy_of(id)["stage"], c.stage - 10);
      EXPECT_EQ(copy_of(id)["contact"]["phone"], c.phone);
      EXPECT_TRUE(outbox_row(id).is_null());
      // What went to the centre was only the desk's own change.
      for (const auto& patch : centre.requests_to("PATCH", "/students/" + std::to_string(student) + "/"))
        EXPECT_EQ(patch.json(), Json::parse(R"({"phone":"+998935554433"})"));
      // No owner went but the one answered 503 before the centre's change.
      const auto owners = centre.requests_to("POST", "/crm/leads/" + std::to_string(centre_id) + "/owner/");
      EXPECT_LE(owners.size(), wait == Wait::busy_push || wait == Wait::busy_then_pull ? 1u : 0u);
      const Json notices = query("SELECT title, body FROM notices WHERE lead_id = ?1", {id});
      if (c.notice) {
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0]["title"], "Malika Yusupova's change was not sent to the centre");
        EXPECT_EQ(notices[0]["body"], c.notice);
      } else {
        EXPECT_TRUE(notices.empty()) << notices.dump();
      }
    }
  }
}

}  // namespace

// A change that carries no version of the lead (the student's details, the
// owner) goes only once the desk has read the lead as the centre holds it
// now; while the lead's page answers busy or without the lead whole, the
// change waits instead of going over a value someone set there since.
TEST_F(LeadFieldMerge, AChangeWithoutVersionWaitsWhileTheCentresLeadCannotBeRead) {
  struct Unread {
    const char* name;
    Reply page;
  };
  const Unread kUnread[] = {{"the page answers 503", Reply{503, R"({"message":"Try later."})"}},
                            {"the page answers without the student", Reply{200, R"({"data":{"id":1}})"}}};
  struct Change {
    FieldCase field;
    const char* request;  // "{lead}"/"{student}" filled in
  };
  const Change kChanges[] = {
      {{"both change the phone", phone_at_centre, "phone = '+998 93 555 44 33'", nullptr, 11, Json{{"id", 1}},
        "+998977777777", "The phone was changed at the centre meanwhile, so the centre's value stands."},
       "PATCH /students/{student}/"},
      {{"both change the owner", owner_at_centre, "owner_id = NULL", nullptr, 11, Json{{"id", 7}}, "+998901234567",
        "The owner was changed at the centre meanwhile, so the centre's value stands."},
       "POST /crm/leads/{lead}/owner/"}};
  std::int64_t centre_id = 700;
  for (const Unread& unread : kUnread) {
    for (const Change& change : kChanges) {
      const FieldCase& c = change.field;
      SCOPED_TRACE(std::string(c.name) + ", " + unread.name);
      ++centre_id;
      const std::int64_t student = centre_id + 300;
      const std::int64_t id = known_lead(centre_id, student, {{"phone", "+998 90 123 45 67"}});
      c.centre_change(*leads, centre_id, student);
      edit(id, c.desk_edit);
      centre.script("GET", "/crm/leads/" + std::to_string(centre_id) + "/", unread.page);
      (void)push();
      const std::string write = filled(change.request, centre_id, student);
      const auto space = write.find(' ');
      EXPECT_TRUE(centre.requests_to(write.substr(0, space), write.substr(space + 1)).empty());
      EXPECT_FALSE(outbox_row(id).is_null());

      make_due();
      push_ok();
      const Json lead = leads->lead(centre_id);
      EXPECT_EQ(lead["stage"]["id"], c.stage);
      EXPECT_EQ(owner_id_of(lead), c.owner);
      EXPECT_EQ(leads->student(student)["phone"], c.phone);
      const Json row = lead_row(id);
      EXPECT_EQ(row["owner_id"], c.owner.is_null() ? Json() : c.owner["id"]);
      EXPECT_EQ(crm_sync::lead_contact(row)["phone"], c.phone);
      EXPECT_TRUE(outbox_row(id).is_null());
      const Json notices = query("SELECT body FROM notices WHERE lead_id = ?1", {id});
      ASSERT_EQ(notices.size(), 1u) << notices.dump();
      EXPECT_EQ(notices[0]["body"], c.notice);
    }
  }
}

namespace {

// A move kept on its way (its answer lost, or answered 503) while the centre
// moves the lead too: the lead ends where the centre last put it at both
// ends, and the person hears of the move once at most.
TEST_F(LeadFieldMerge, AKeptMoveMetByAMoveAtTheCentreTellsOnceAtMost) {
  struct Case {
    const char* name;
    std::optional<fake_centre::AfterFault> fault;  // else the move is answered 503
    bool pull_between;
    bool lead_page_busy;  // the lead's page answers 503 once when the move is retried
    const char* notice_title;
  };
  const Case cases[] = {
      {"answer lost, then the push", fake_centre::AfterFault::lose_reply, false, false, nullptr},
      {"answer lost, a pull, then the push", fake_centre::AfterFault::lose_reply, true, false, nullptr},
      {"503, the lead's page busy on the retry", std::nullopt, false, true,
       "Malika Yusupova's change was not sent to the centre"},
      {"503, a pull, the lead's page busy on the retry", std::nullopt, true, true,
       "Malika Yusupova's change was not sent to the centre"},
      {"503, a pull, then the push", std::nullopt, true, false, "Malika Yusupova's change was not sent to the centre"},
  };
  std::int64_t centre_id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++centre_id;
    const std::int64_t id = known_lead(centre_id, centre_id + 300, {{"phone", "+998 90 123 45 67"}});
    const std::string transition = "/crm/leads/" + std::to_string(centre_id) + "/transition/";
    edit(id, "stage_id = 2");
    if (c.fault) {
      centre.script_after("POST", transition, *c.fault);
    } else {
      centre.script("POST", transition, Reply{503, R"({"message":"Try later."})"});
    }
    (void)push();
    move_at_centre(*leads, centre_id, 0);
    if (c.pull_between) (void)pull_listed(centre_id);
    if (c.lead_page_busy)
      centre.script("GET", "/crm/leads/" + std::to_string(centre_id) + "/", Reply{503, R"({"message":"Try later."})"});
    make_due();
    (void)push();
    make_due();
    push_ok();
    (void)pull_listed(centre_id);

    EXPECT_EQ(leads->lead(centre_id)["stage"]["id"], 13);
    EXPECT_EQ(lead_row(id)["stage_id"], 3);
    EXPECT_TRUE(outbox_row(id).is_null());
    const Json notices = query("SELECT title FROM notices WHERE lead_id = ?1", {id});
    if (c.notice_title) {
      EXPECT_EQ(notices, Json::array({{{"title", c.notice_title}}}));
    } else {
      EXPECT_TRUE(notices.empty()) << notices.dump();
    }
  }
}

}  // namespace
