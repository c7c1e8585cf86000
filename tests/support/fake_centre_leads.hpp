// The fake centre's leads and students as a desk registers and changes them:
// the admissions intake (replayed per Idempotency-Key), the lead with its
// version, stage transitions (with version checks and scripted conflicts),
// owner changes, and the student's details behind an ETag (If-Match, 412).
// Refusals, busy answers and dropped connections are scripted with
// FakeCentre::script, which answers before these handlers. Linked to the
// leads list the pulls walk, the centre holds one state for a lead: a lead
// registered here is listed, every write here moves its listed record on,
// and its page is that record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_centre.hpp"
#include "support/fake_centre_pull.hpp"

namespace fake_centre {

struct LeadsState {
  std::mutex mutex;
  // id -> {id, stage: {id}, version, owner: {kind, id, display_name} | null, student_id}
  std::map<std::int64_t, Json> leads;
  // id -> {first_name, last_name, phone, email, revision}
  std::map<std::int64_t, Json> students;
  // Idempotency-Key -> the answer given, so a repeated intake registers nobody twice.
  std::map<std::string, Json> intakes;
  std::int64_t next_lead = 501;
  std::int64_t next_student = 901;
  std::int64_t next_history = 7001;
  int conflicts = 0;     // the next transitions answered 409 version_conflict whatever they expect
  bool lead_ids = true;  // false: accepted intakes leave the lead's id out of the answer
  // Runs while a lead's own page is being answered (under the state's mutex),
  // as something the desk does while that answer is on its way.
  std::function<void()> while_lead_page_answers;
  // Student id -> members another desk sets on that student right after the
  // next change of its details the centre takes, before that change's answer
  // goes out: the student's ETag and its lead's version move on again. Each
  // is made once.
  std::map<std::int64_t, Json> corrections_after_patch;
  Json assigned_owner = {{"kind", "staff"}, {"id", 1}, {"display_name", "Dilnoza Karimova"}};
  // The leads list the pulls walk, when the leads here are listed too, and
  // the time each write gives the listed record's "updated_at" (called under
  // `list->mutex`). Lock order: this state's mutex, then the list's.
  std::shared_ptr<PullState> list;
  std::function<std::string()> listed_at;
  // Members a lead's own page shows over its listed record: a change that only
  // opening the lead sees, while the lists keep the old record.
  std::map<std::int64_t, Json> page_changes;

  // Takes a record of `list` (as centre_lead makes it) as a lead and student
  // the centre holds, and lists it.
  void add_listed(const Json& record);
  // Takes every record of `list` the centre does not hold yet as its lead and
  // student (a list filled beforehand, as the pull sample fills it).
  void hold_listed();
  // Someone changed these members of lead `id` where only its own page shows
  // them (merged into the page as a JSON merge patch); false when the centre
  // holds no such lead.
  bool change_page(std::int64_t id, const Json& members);
  // The lead's own page (GET /crm/leads/{id}/): null when the centre holds no such lead.
  Json page(std::int64_t id);

  // A lead the centre already knows, in stage `stage` at `version`, with student `student`.
  void add_lead(std::int64_t id, std::int64_t stage, std::int64_t version, std::int64_t student);
  // Someone changed the lead at the centre: its version moves on.
  void touch_lead(std::int64_t id);
  // Someone changed these members of the lead at the centre (as another desk
  // or the centre's staff would): its version moves on.
  void change_lead(std::int64_t id, const Json& members);
  // Someone corrected these details of the student at the centre: its ETag moves on.
  void change_student(std::int64_t id, const Json& members);
  Json lead(std::int64_t id);
  Json student(std::int64_t id);
};

std::shared_ptr<LeadsState> add_lead_endpoints(FakeCentre& centre);

}  // namespace fake_centre
