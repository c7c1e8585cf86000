// The fake centre's follow-ups as the desk pushes them: created on a lead,
// completed and cancelled. Tests close leads, make the centre refuse
// assignees it does not know, and read what the centre holds; scripted
// replies (FakeCentre::script) answer before these for refusals, limits,
// failures and dropped connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/fake_centre.hpp"

namespace fake_centre {

// One follow-up as the centre keeps it.
struct StoredFollowUp {
  std::int64_t id = 0;
  std::string lead;  // the path's lead id
  std::string due_at;
  std::string purpose;
  Json assignee;                   // {kind, id}, or null
  std::string status = "pending";  // pending, completed, cancelled
  std::string note;                // the cancel's note
  std::int64_t version = 1;        // moves with every change; sent as the ETag
  std::string updated_at;          // the time of the last change, one second after the change before
};

// The clock a change at the centre is stamped by: the centre's, a second
// after the change before; the one of a node running a few seconds fast; or
// the centre's in the very second of the follow-up's last change (stamps have
// second resolution), as a second change within the second the desk read it.
enum class Clock { right, fast, same_second };
constexpr int kFastNodeSeconds = 8;

struct FollowUpState {
  std::mutex mutex;
  std::map<std::int64_t, StoredFollowUp> follow_ups;
  std::int64_t next_id = 9001;
  std::int64_t changes = 0;            // every create, completion and cancel so far
  std::set<std::string> closed_leads;  // creates on these answer 422 lead_closed
  bool knows_assignees = true;         // false: a create naming an assignee answers 400 naming it
  // Runs while the list of follow-ups is being answered (its records already
  // read), as something the desk does while that answer is on its way.
  std::function<void()> while_list_answers;

  // A follow-up of `lead` for `assignee` ({kind, id}) made at the centre by
  // someone else (another desk): its id; stamped `seconds_late` before the
  // centre's clock when it is listed late (restored, moved into the branch).
  // Completing one there too.
  std::int64_t add(std::string lead, std::string purpose, std::string due_at, Json assignee,
                   std::int64_t seconds_late = 0);
  void complete(std::int64_t id, Clock clock = Clock::right);
  // Someone at the centre changes follow-up `id`: the members of `members`
  // among "purpose", "due_at", "assignee" and "status" take its values.
  void change(std::int64_t id, const Json& members, Clock clock = Clock::right);
  void close_lead(std::string lead);
  void refuse_assignees();
  std::map<std::int64_t, StoredFollowUp> stored();
  // Moves the centre's clock on a second and stamps `follow_up` by `clock`; under the mutex.
  void stamp(StoredFollowUp& follow_up, Clock clock);
};

// POST /crm/leads/{lead}/follow-ups/, POST /crm/follow-ups/{id}/complete/ and
// POST /crm/follow-ups/{id}/cancel/, and the lead's list (list_lead_follow_ups).
// An unknown id answers 404; completing a cancelled follow-up, or cancelling a
// completed one, answers 409.
std::shared_ptr<FollowUpState> add_follow_up_endpoints(FakeCentre& centre);

// GET /crm/follow-ups/ as the pull reads it: every follow-up held, newest
// change first, on one page.
void list_follow_ups(FakeCentre& centre, std::shared_ptr<FollowUpState> state);

// GET /crm/leads/{lead}/follow-ups/: every follow-up of that lead, on one
// page. Registered again after other endpoints of that path to win over them.
void list_lead_follow_ups(FakeCentre& centre, std::shared_ptr<FollowUpState> state);

// A follow-up as the centre lists it.
Json listed_follow_up(const StoredFollowUp& follow_up);

}  // namespace fake_centre
