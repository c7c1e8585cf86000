// A change of a lead's student details (phone, e-mail, name) that the centre
// took but whose answer the desk never read, followed by another desk's
// correction of the same detail, over real HTTP against the fake centre
// (which keeps Idempotency-Keys as a real server does): the desk asks again
// only under the key the change first went with, reads the centre's lead
// before anything else could go, and the correction stands at both ends,
// whether the desk ran on or was killed and started again in between.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "centre/centre.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "sync/lead_push_desk.hpp"

namespace {

using db::Json;
using fake_centre::AfterFault;
using test::must;

struct Member {
  const char* name;
  const char* desk_edit;
  Json sent;        // the PATCH the desk's change makes
  Json correction;  // what another desk sets on the student right after
};

const Member kMembers[] = {
    {"phone", "phone = '+998 93 555 44 33'", {{"phone", "+998935554433"}}, {{"phone", "+998977777777"}}},
    {"e-mail", "email = 'malika@example.uz'", {{"email", "malika@example.uz"}}, {{"email", "m.yusupova@example.uz"}}},
    {"name", "full_name = 'Malika Karimova'", {{"last_name", "Karimova"}}, {{"last_name", "Karimova-Yusupova"}}},
};

// Whether the centre holds the member's correction on the student.
bool corrected_at_centre(fake_centre::LeadsState& leads, std::int64_t student, const Member& member) {
  const Json held = leads.student(student);
  for (const auto& [name, value] : member.correction.items())
    if (held[name] != value) return false;
  return true;
}

std::string student_path(std::int64_t student) { return "/students/" + std::to_string(student) + "/"; }

struct LostContactAnswer : test::LeadPushDesk {
  std::filesystem::path folder = test::temp_folder("lost-contact");

  // A lead the centre knows whose student's `member` the desk has just
  // changed; the centre will take the change, another desk will correct it
  // at once, and the answer will meet `fault`.
  std::int64_t changed_lead(std::int64_t centre_id, const Member& member, AfterFault fault) {
    const std::int64_t student = centre_id + 300;
    const std::int64_t id = known_lead(centre_id, student, {{"phone", "+998 90 123 45 67"}});
    edit(id, member.desk_edit);
    {
      std::lock_guard hold(leads->mutex);
      leads->corrections_after_patch[student] = member.correction;
    }
    centre.script_after("PATCH", student_path(student), fault);
    return id;
  }

  // The workspace as a kill leaves it (what was committed), in a file.
  std::string saved(std::int64_t lead) {
    const std::string path = (folder / ("lead-" + std::to_string(lead) + ".db")).string();
    run("VACUUM INTO '" + path + "'");
    return path;
  }

  // The workspace at `path` opened as the program opens it at its start,
  // linked to the centre under the host name `host`.
  std::shared_ptr<db::App> opened(const std::string& path, const std::string& host) {
    auto conn = must(db::open_connection(path));
    test::migrate_with_outbox(*conn);
    auto desk = std::make_shared<db::App>(std::string(), std::move(conn));
    centre::set_mode(*desk, "centre");
    centre::CentreConnection link;
    link.origin = "http://" + host + ":" + std::to_string(centre.port());
    link.host = host;
    link.base = link.origin + "/api/v1";
    link.name = "Bright Future";
    centre::set_connection(*desk, link);
    centre::remember_key(*desk, 1, "key-1", centre::Role::admin);
    return desk;
  }

  // The desk started again on the workspace at `path`: nothing of the
  // process it replaces is left but what that one committed.
  void restart(const std::string& path) {
    app = opened(path, "127.0.0.1");
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
  }

  // The centre's correction stands on the student, on the desk's lead and in
  // its copy; the desk's change went twice, under one key, as one request;
  // nothing is left waiting and nobody is told of a change that did go.
  // The change is through: no row, no kept key, and nobody told of anything.
  void expect_nothing_left(std::int64_t id) {
    EXPECT_TRUE(outbox_row(id).is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys WHERE row_id = ?1", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notices WHERE lead_id = ?1", {id}), 0);
  }

  void expect_correction_stands(std::int64_t id, std::int64_t student, const Member& member) {
    const Json held = leads->student(student);
    const Json contact = crm_sync::lead_contact(lead_row(id));
    const Json copy = copy_of(id)["contact"];
    for (const auto& [name, value] : member.correction.items()) {
      EXPECT_EQ(held[name], value) << name;
      EXPECT_EQ(contact[name], value) << name;
      EXPECT_EQ(copy[name], value) << name;
    }
    const auto patches = centre.requests_to("PATCH", student_path(student));
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].json(), member.sent);
    EXPECT_EQ(patches[1].header("Idempotency-Key"), patches[0].header("Idempotency-Key"));
    EXPECT_EQ(patches[1].body, patches[0].body);
    expect_nothing_left(id);
  }
};

TEST_F(LostContactAnswer, ACorrectionMadeAfterALostAnswerStandsAtBothEnds) {
  struct Fault {
    const char* name;
    AfterFault fault;
  };
  const Fault kFaults[] = {{"answer lost", AfterFault::lose_reply},
                           {"504 from the gateway", AfterFault::gateway_timeout}};
  std::int64_t centre_id = 800;
  for (const Member& member : kMembers) {
    for (const Fault& fault : kFaults) {
      for (const bool killed : {false, true}) {
        SCOPED_TRACE(std::string(member.name) + ", " + fault.name + (killed ? ", killed between" : ""));
        ++centre_id;
        const std::int64_t student = centre_id + 300;
        const std::int64_t id = changed_lead(centre_id, member, fault.fault);
        (void)push();
        EXPECT_TRUE(corrected_at_centre(*leads, student, member));
        // Started again, the desk pushes first; running on, its pull may
        // come before the retry (after a 504 the cycle goes on to it).
        if (killed) {
          restart(saved(id));
        } else {
          (void)pull_listed(centre_id);
        }
        make_due();
        push_ok();
        (void)pull_listed(centre_id);
        expect_correction_stands(id, student, member);
      }
    }
  }
}

// The phone changed again while the first change's answer is out: the first
// goes again as it was, under its key, and the second follows it under a key
// of its own, against what the centre holds by then.
TEST_F(LostContactAnswer, AChangeMadeWhileTheAnswerIsOutGoesAfterItUnderItsOwnKey) {
  const AfterFault kFaults[] = {AfterFault::lose_reply, AfterFault::gateway_timeout};
  std::int64_t centre_id = 850;
  for (const AfterFault fault : kFaults) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(fault == AfterFault::lose_reply ? "answer lost" : "504") +
                   (killed ? ", killed between" : ""));
      ++centre_id;
      const std::int64_t student = centre_id + 300;
      const std::int64_t id = known_lead(centre_id, student, {{"phone", "+998 90 123 45 67"}});
      edit(id, "phone = '+998 93 555 44 33'");
      centre.script_after("PATCH", student_path(student), fault);
      (void)push();
      edit(id, "phone = '+998 94 111 22 33'");
      if (killed) {
        restart(saved(id));
      } else {
        (void)pull_listed(centre_id);
      }
      make_due();
      push_ok();
      (void)pull_listed(centre_id);

      const auto patches = centre.requests_to("PATCH", student_path(student));
      EXPECT_EQ(patches.size(), 3u);
      if (patches.size() != 3u) continue;
      EXPECT_EQ(patches[1].header("Idempotency-Key"), patches[0].header("Idempotency-Key"));
      EXPECT_EQ(patches[1].json(), Json({{"phone", "+998935554433"}}));
      EXPECT_NE(patches[2].header("Idempotency-Key"), patches[0].header("Idempotency-Key"));
      EXPECT_EQ(patches[2].json(), Json({{"phone", "+998941112233"}}));
      EXPECT_EQ(leads->student(student)["phone"], "+998941112233");
      EXPECT_EQ(crm_sync::lead_contact(lead_row(id))["phone"], "+998941112233");
      EXPECT_EQ(copy_of(id)["contact"]["phone"], "+998941112233");
      expect_nothing_left(id);
    }
  }
}

// Far past what the fake centre takes to answer at once on a busy machine,
// and far short of its late answer.
constexpr std::chrono::seconds kShortTimeOut{4};

// Answered only after the desk's own time-out (kShortTimeOut here), each case runs its first push in a process of its
// own, so that the time-outs pass side by side; a desk killed while it waits is started again here.
TEST_F(LostContactAnswer, ACorrectionMadeAfterATimedOutChangeStandsAtBothEnds) {
  struct Case {
    const Member* member;
    bool killed;
    std::int64_t centre_id = 0;
    std::int64_t id = 0;
    std::int64_t student = 0;
    std::string workspace;
    pid_t desk = -1;
  };
  std::vector<Case> cases;
  std::int64_t centre_id = 900;
  for (const Member& member : kMembers)
    for (const bool killed : {false, true}) {
      Case c{&member, killed, ++centre_id};
      c.student = c.centre_id + 300;
      c.id = changed_lead(c.centre_id, member, AfterFault::late_reply);
      c.workspace = saved(c.id);
      // The change is the other process's to send.
      run("DELETE FROM sync_outbox WHERE tbl = 'leads' AND row_id = ?1", {c.id});
      cases.push_back(c);
    }
  for (Case& c : cases) {
    c.desk = ::fork();
    if (c.desk == 0) {
      // A desk that times out does so in seconds; one killed while it waits
      // waits as long as ever.
      if (!c.killed) centre::set_request_timeout_for_tests(kShortTimeOut);
      // Its own host name gives the process connections of its own.
      auto desk = opened(c.workspace, "desk-" + std::to_string(c.id) + ".localhost");
      bool ok = crm_sync::push_outbox(*desk).ok() == false;  // the time-out
      if (!c.killed) {
        ok = ok && db::execute_sql(**desk->db.lock(), "UPDATE sync_outbox SET next_try_at = NULL").ok();
        ok = ok && crm_sync::push_outbox(*desk).ok();
      }
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(c.desk, 0);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.member->name) + (c.killed ? ", killed while waiting" : ", timed out"));
    int status = -1;
    if (c.killed) {
      ASSERT_TRUE(test::wait_until([&] { return corrected_at_centre(*leads, c.student, *c.member); }));
      ::kill(c.desk, SIGKILL);
      ::waitpid(c.desk, &status, 0);
      restart(c.workspace);
      make_due();
      push_ok();
    } else {
      ASSERT_TRUE(
          test::wait_until([&] { return ::waitpid(c.desk, &status, WNOHANG) == c.desk; }, test::kGenerousDeadline * 3));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      restart(c.workspace);
    }
    (void)pull_listed(c.centre_id);
    expect_correction_stands(c.id, c.student, *c.member);
  }
}

}  // namespace
