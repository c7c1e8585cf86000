// A change of a known lead (its stage, its owner, the student's details) that
// the centre made but whose answer the desk never read, over real HTTP
// against the fake centre, while pulls take the lead in before the retry:
// whatever the lists say meanwhile, the desk keeps its change until the
// answer is taken in, sends it under its one key only, and then holds at
// both ends what it asked for.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::AfterFault;

struct Member {
  const char* name;
  const char* desk_edit;
  const char* write;    // the request the change makes, "{lead}"/"{student}" filled in
  const char* kept_as;  // the name it is kept under, as older workspaces hold it
  // The member as the desk's row, the lead's copy and the centre hold it.
  std::function<Json(const Json& row)> on_desk;
  std::function<Json(const Json& copy)> in_copy;
  std::function<Json(fake_centre::LeadsState&, std::int64_t centre_id, std::int64_t student)> at_centre;
  Json desk_value;
  Json centre_value;
};

const Member kMembers[] = {
    {"the student's phone", "phone = '+998 93 555 44 33'", "PATCH /students/{student}/", "student",
     [](const Json& row) { return crm_sync::lead_contact(row)["phone"]; },
     [](const Json& copy) { return copy["contact"]["phone"]; },
     [](fake_centre::LeadsState& leads, std::int64_t, std::int64_t student) { return leads.student(student)["phone"]; },
     "+998935554433", "+998935554433"},
    {"the stage", "stage_id = 2", "POST /crm/leads/{lead}/transition/", "transition",
     [](const Json& row) { return row["stage_id"]; }, [](const Json& copy) { return copy["stage"]; },
     [](fake_centre::LeadsState& leads, std::int64_t id, std::int64_t) { return leads.lead(id)["stage"]["id"]; }, 2,
     12},
    {"the owner", "owner_id = 7", "POST /crm/leads/{lead}/owner/", "owner",
     [](const Json& row) { return row["owner_id"]; }, [](const Json& copy) { return copy["owner"]; },
     [](fake_centre::LeadsState& leads, std::int64_t id, std::int64_t) { return leads.lead(id)["owner"]["id"]; }, 7, 7},
};

// What the pulls before the retry list of the lead.
enum class Pulls {
  lagging,          // one pull, from a list that lags behind the write: the lead as it was before
  current_lagging,  // a pull of the lead as it stands now, then one from the lagging list
};
constexpr const char* kPullNames[] = {"one pull of a lagging list", "two pulls: the lead as it stands, then lagging"};

struct AnswerOut : test::LeadPushDesk {
  // The member's value on the desk's row.
  Json on_desk(const Member& member, std::int64_t id) { return member.on_desk(lead_row(id)); }

  // Every request the change made, all under one key and none to another write.
  void expect_sent_once(const std::string& method, const std::string& path) {
    std::set<std::string> keys;
    for (const auto& request : centre.requests()) {
      const bool write = request.method != "GET";
      if (!write || !(request.path.starts_with("/crm/") || request.path.starts_with("/students/"))) continue;
      EXPECT_EQ(request.method + " " + request.path, method + " " + path);
      keys.insert(request.header("Idempotency-Key").value_or(""));
    }
    EXPECT_EQ(keys.size(), 1u);
  }
};

TEST_F(AnswerOut, TheDesksChangeStandsThroughPullsUntilItsAnswerIsTakenIn) {
  std::int64_t centre_id = 1100;
  for (const Member& member : kMembers) {
    for (const Pulls pulls : {Pulls::lagging, Pulls::current_lagging}) {
      SCOPED_TRACE(std::string(member.name) + ", " + kPullNames[static_cast<int>(pulls)]);
      ++centre_id;
      const std::int64_t student = centre_id + 300;
      const std::int64_t id = known_lead(centre_id, student, {{"phone", "+998 90 123 45 67"}});
      const Json before = listed_record(centre_id);
      const std::string write = filled(member.write, centre_id, student);
      const auto space = write.find(' ');
      const std::string method = write.substr(0, space), path = write.substr(space + 1);

      edit(id, member.desk_edit);
      centre.script_after(method, path, AfterFault::lose_reply);
      EXPECT_FALSE(push().ok());
      ASSERT_EQ(member.at_centre(*leads, centre_id, student), member.centre_value);
      const Json kept = query("SELECT request FROM sync_request_keys WHERE tbl = 'leads' AND row_id = ?1", {id});
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0]["request"], Json(member.kept_as));

      if (pulls == Pulls::current_lagging) {
        (void)pull_listed(centre_id);
        EXPECT_EQ(on_desk(member, id), member.desk_value) << "after the pull of the lead as it stands";
      }
      (void)pull_record(before);
      EXPECT_EQ(on_desk(member, id), member.desk_value) << "after the pull of the lagging list";
      EXPECT_FALSE(outbox_row(id).is_null());

      make_due();
      push_ok();
      EXPECT_EQ(on_desk(member, id), member.desk_value);
      EXPECT_EQ(member.in_copy(copy_of(id)), member.desk_value);
      EXPECT_EQ(member.at_centre(*leads, centre_id, student), member.centre_value);
      expect_sent_once(method, path);
      EXPECT_TRUE(outbox_row(id).is_null());
      EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys WHERE row_id = ?1", {id}), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM notices WHERE lead_id = ?1", {id}), 0);
    }
  }
}

}  // namespace
