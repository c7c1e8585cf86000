// A linked desk (see desk_service_desk.hpp) whose fake centre also registers
// and changes leads. The desk's catalogue is at the centre: stages new (11),
// trial (12), won (13), lost (14), dropped (15, lost) and a local-only one;
// sources instagram (31), other (39) and a local-only walk-in. The branch is 3.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "support/fake_centre_leads.hpp"
#include "support/fake_centre_pull.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/lead_push.hpp"
#include "sync/outbox.hpp"
#include "sync/pull.hpp"

namespace test {

struct LeadPushDesk : DeskServiceDesk {
  std::shared_ptr<fake_centre::LeadsState> leads = fake_centre::add_lead_endpoints(centre);

  static constexpr std::int64_t kNew = 1, kTrial = 2, kWon = 3, kLost = 4, kDropped = 5, kLocalOnly = 6;

  LeadPushDesk() {
    run(R"sql(INSERT INTO stages (id, key, name, position, kind, external_id) VALUES
      (1, 'new', 'New', 10, 'open', '11'), (2, 'trial', 'Trial', 20, 'open', '12'),
      (3, 'won', 'Enrolled', 30, 'won', '13'), (4, 'lost', 'Lost', 40, 'lost', '14'),
      (5, 'dropped', 'Dropped', 50, 'lost', '15'), (6, 'local', 'Local only', 60, 'open', NULL))sql");
    run(R"sql(INSERT INTO sources (id, key, name, external_id) VALUES
      (1, 'instagram', 'Instagram', '31'), (2, 'other', 'Other', '39'), (3, 'walk_in', 'Walk-in', NULL))sql");
    run("INSERT INTO courses (id, name) VALUES (1, 'IELTS')");
    add_user(7, "aziza", "agent", "staff:7");
    must(db::save_setting(conn(), "centre_branch", 3));
    run("DELETE FROM sync_outbox");  // the catalogue is at the centre already
  }

  // A new lead as a person enters it (queued for the centre); `fields` replace the defaults.
  std::int64_t new_lead(const db::Json& fields = db::Json::object()) {
    db::Json row = {{"full_name", "Malika Yusupova"},
                    {"phone", "90 123 45 67"},
                    {"stage_id", kNew},
                    {"source_id", 1},
                    {"created_at", "x"},
                    {"updated_at", "x"},
                    {"stage_changed_at", "x"}};
    row.update(fields);
    auto held = app->db.lock();
    return must(db::insert_row(**held, "leads", row));
  }

  // A lead the centre knows as `centre_id` (student `student`, version 3, in
  // the lead's stage), with a server copy that matches the lead as it stands.
  std::int64_t known_lead(std::int64_t centre_id, std::int64_t student, const db::Json& fields = db::Json::object());

  // Changes the desk's catalogue as if the centre's had been pulled: nothing of it is queued.
  void catalogue(std::string_view sql) {
    run(sql);
    run("DELETE FROM sync_outbox");
  }
  void edit(std::int64_t lead, std::string_view assignments, db::Params params = {}) {
    run("UPDATE leads SET " + std::string(assignments) + " WHERE id = " + std::to_string(lead), params);
  }
  crm_sync::SyncResult<void> push() { return crm_sync::push_outbox(*app); }
  void push_ok() {
    const auto result = push();
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // Makes every queued row due now, as the backoff would after its wait.
  void make_due() { run("UPDATE sync_outbox SET next_try_at = NULL"); }
  db::Json copy_of(std::int64_t lead) {
    auto held = app->db.lock();
    return must(crm_sync::load_server_copy(**held, "leads", lead));
  }
  db::Json lead_row(std::int64_t lead) { return query("SELECT * FROM leads WHERE id = ?1", {lead}).at(0); }
  db::Json outbox_row(std::int64_t lead) {
    const db::Json rows = query("SELECT * FROM sync_outbox WHERE tbl = 'leads' AND row_id = ?1", {lead});
    return rows.empty() ? db::Json() : rows[0];
  }
  std::vector<fake_centre::Request> intakes() { return centre.requests_to("POST", "/crm/admissions/intake/"); }
  // The pull taking in centre lead `centre_id` as the centre lists it now:
  // its stage, owner, version and student (name, phone, e-mail) as the fake
  // holds them, with `phone` in place of the student's when given.
  crm_sync::PullChanges pull_listed(std::int64_t centre_id, std::optional<std::string> phone = std::nullopt) {
    return pull_record(listed_record(centre_id, phone));
  }
  // Centre lead `centre_id` as the centre's list gives it now (see pull_listed).
  db::Json listed_record(std::int64_t centre_id, std::optional<std::string> phone = std::nullopt) {
    const db::Json held = leads->lead(centre_id);
    const std::int64_t student_id = held["student_id"].get<std::int64_t>();
    const db::Json student = leads->student(student_id);
    db::Json listed = fake_centre::centre_lead(
        centre_id, student["first_name"].get<std::string>() + " " + student["last_name"].get<std::string>(), 0, 0,
        "2026-12-14T10:00:00Z");
    listed["stage"] = held["stage"];
    listed["owner"] = held["owner"];
    listed["version"] = held["version"];
    listed["student"]["id"] = student_id;
    listed["student"]["phone"] = phone.value_or(student["phone"].get<std::string>());
    listed["student"]["email"] = student["email"];
    return listed;
  }
  // The pull taking in one listed lead record, as its list pages are taken in.
  crm_sync::PullChanges pull_record(const db::Json& record) {
    const std::vector<db::Json> pulled = {record};
    crm_sync::PullChanges changes;
    auto held_lock = app->db.lock();
    db::Connection& open = **held_lock;
    must(crm_sync::in_pull_transaction(
        open, [&] { return crm_sync::apply_lead_chunk_for_tests(open, pulled, std::nullopt, changes); }));
    return changes;
  }
  // `path` with "{lead}" and "{student}" filled in.
  static std::string filled(std::string path, std::int64_t lead, std::int64_t student) {
    for (const auto& [mark, value] : {std::pair{"{lead}", lead}, std::pair{"{student}", student}})
      if (const auto at = path.find(mark); at != std::string::npos)
        path.replace(at, std::string(mark).size(), std::to_string(value));
    return path;
  }
  // "POST /crm/leads/501/owner/" for each request to the centre's CRM and students, in order.
  std::vector<std::string> crm_requests() {
    std::vector<std::string> out;
    for (const auto& request : centre.requests())
      if (request.path.rfind("/crm/", 0) == 0 || request.path.rfind("/students/", 0) == 0)
        out.push_back(request.method + " " + request.path);
    return out;
  }
};

inline std::int64_t LeadPushDesk::known_lead(std::int64_t centre_id, std::int64_t student, const db::Json& fields) {
  db::Json all = {{"external_id", std::to_string(centre_id)}, {"student_id", student}, {"owner_id", 1}};
  all.update(fields);
  const std::int64_t id = new_lead(all);
  const db::Json row = lead_row(id);
  leads->add_lead(centre_id, 11 + row["stage_id"].get<std::int64_t>() - 1, 3, student);
  {
    // The centre holds what the copy says: the owner (users are staff by
    // their own id here) and the student's details.
    std::lock_guard hold(leads->mutex);
    const db::Json& owner = row["owner_id"];
    leads->leads[centre_id]["owner"] =
        owner.is_null() ? db::Json() : db::Json{{"kind", "staff"}, {"id", owner}, {"display_name", "Staff"}};
    const db::Json contact = crm_sync::lead_contact(row);
    for (const char* field : {"first_name", "last_name", "phone", "email"})
      leads->students[student][field] = contact[field];
  }
  {
    auto held = app->db.lock();
    must(crm_sync::save_server_copy(**held, "leads", id,
                                    {{"version", 3},
                                     {"stage", row["stage_id"]},
                                     {"owner", row["owner_id"]},
                                     {"contact", crm_sync::lead_contact(row)},
                                     {"extra", nullptr}}));
  }
  // The first push of an unchanged lead sends only its extras; once the
  // centre took them, the copy matches the lead whole.
  const auto pushed = push();
  EXPECT_TRUE(pushed.ok()) << pushed.error().printed();
  EXPECT_TRUE(outbox_row(id).is_null());
  centre.clear_requests();
  return id;
}

}  // namespace test
