// The student's details of a lead the centre knows, over real HTTP against
// the fake centre, when what the desk reads first does not come as asked: a
// student's record the centre does not give, or gives in a body that cannot
// be read, keeps the change waiting (it never goes without its If-Match), and a lead the centre no longer has ends
// the change with a notice instead of holding the sync in error for ever.
#include <gtest/gtest.h>

#include "sync/internal.hpp"
#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::Reply;

struct ContactPush : test::LeadPushDesk {
  ContactPush() {
    test::answer_lists_empty(centre);
    // The centre's stages are the desk's, so that the cycle's pull keeps them.
    const Json stages = Json::parse(R"([
      {"id": 11, "slug": "new", "name": "New", "category": "open", "is_active": true, "position": 10},
      {"id": 12, "slug": "trial", "name": "Trial", "category": "open", "is_active": true, "position": 20},
      {"id": 13, "slug": "won", "name": "Enrolled", "category": "won", "is_active": true, "position": 30},
      {"id": 14, "slug": "lost", "name": "Lost", "category": "lost", "is_active": true, "position": 40},
      {"id": 15, "slug": "dropped", "name": "Dropped", "category": "lost", "is_active": true, "position": 50}])");
    centre.on("GET", "/crm/stages/", [stages](const fake_centre::Request&) { return Reply::data(stages); });
  }

  Json notices_of(std::int64_t lead) {
    return query("SELECT title, body FROM notices WHERE lead_id = ?1 ORDER BY id", {lead});
  }
  // One cycle as the sync thread runs it; the state it ends in.
  std::string cycle() {
    (void)crm_sync::run_sync_cycle(*app);
    return crm_sync::sync_status().lock()->state;
  }
};

TEST_F(ContactPush, AStudentRecordTheCentreDoesNotGiveKeepsTheChangeWaiting) {
  struct Case {
    const char* name;
    Reply read;
    int passes;  // how many pushes in a row meet it
  };
  const Case cases[] = {{"503", Reply{503, R"({"message":"Try later."})"}, 1},
                        {"429", Reply{429, R"({"message":"Slow down."})"}, 1},
                        {"500 twice", Reply{500, "<html>Oops</html>"}, 2},
                        // Answered 200 without a record (nor an ETag): a
                        // network's sign-in page, another shape, a cut body.
                        {"a 200 page", Reply{200, "<html>Sign in to the Wi-Fi</html>"}, 1},
                        {"a 200 list", Reply{200, R"({"data": [1, 2]})"}, 1},
                        {"a 200 cut short", Reply{200, R"({"data": {"id": 1, "pho)"}, 1}};
  std::int64_t centre_id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++centre_id;
    const std::int64_t student = centre_id + 400;
    const std::string path = "/students/" + std::to_string(student) + "/";
    const std::int64_t id = known_lead(centre_id, student);
    edit(id, "phone = '+998 93 555 44 33'");
    for (int pass = 0; pass < c.passes; ++pass) {
      centre.script("GET", path, c.read);
      make_due();
      push_ok();
    }
    EXPECT_TRUE(centre.requests_to("PATCH", path).empty());
    EXPECT_FALSE(outbox_row(id).is_null());
    EXPECT_EQ(leads->student(student)["phone"], "+998901234567");

    make_due();
    push_ok();
    const auto patches = centre.requests_to("PATCH", path);
    EXPECT_EQ(patches.size(), 1u);
    if (patches.size() != 1u) continue;
    EXPECT_EQ(patches[0].header("If-Match"), "\"student-1\"");
    EXPECT_EQ(leads->student(student)["phone"], "+998935554433");
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_TRUE(notices_of(id).empty()) << notices_of(id).dump();
  }
}

// Deleted at the centre (its page answers 404) while the desk's change of it
// waits: the change ends with a notice naming the lead and what was not
// changed, and the cycle ends synced.
TEST_F(ContactPush, AChangeOfALeadGoneAtTheCentreEndsWithANotice) {
  struct Case {
    const char* name;
    const char* desk_edit;
    Json notices;
  };
  const Json details = {{"title", "Malika Yusupova's details were not changed at the centre"},
                        {"body", "No such lead."}};
  const Json renamed = {{"title", "Malika Karimova's details were not changed at the centre"},
                        {"body", "No such lead."}};
  const Json owner = {{"title", "Malika Yusupova's owner was not changed at the centre"}, {"body", "No such lead."}};
  const Json stage = {{"title", "Malika Yusupova stays where the centre has them"}, {"body", "No such lead."}};
  const Case cases[] = {
      {"the phone", "phone = '+998 93 555 44 33'", Json::array({details})},
      {"the e-mail", "email = 'malika@example.uz'", Json::array({details})},
      {"the name", "full_name = 'Malika Karimova'", Json::array({renamed})},
      {"the owner", "owner_id = NULL", Json::array({owner})},
      {"the stage and the phone", "stage_id = 2, phone = '+998 93 555 44 33'", Json::array({stage, details})},
  };
  std::int64_t centre_id = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++centre_id;
    const std::int64_t student = centre_id + 400;
    const std::int64_t id = known_lead(centre_id, student);
    {
      std::lock_guard hold(leads->mutex);
      leads->leads.erase(centre_id);
    }
    edit(id, c.desk_edit);
    EXPECT_EQ(cycle(), "idle") << crm_sync::sync_status().lock()->message.value_or("");
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(notices_of(id), c.notices);
    EXPECT_TRUE(centre.requests_to("PATCH", "/students/" + std::to_string(student) + "/").empty());
    EXPECT_TRUE(centre.requests_to("POST", "/crm/leads/" + std::to_string(centre_id) + "/owner/").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys WHERE row_id = ?1", {id}), 0);
  }
}

}  // namespace
