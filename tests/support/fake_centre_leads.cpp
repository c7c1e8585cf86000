/*
 * Answers the desk's requests about leads and students from maps in memory: intake, reading, stage
 * moves, owner changes and student edits. Every handler runs inside locked(), which holds the
 * state's mutex for the whole answer, and the helpers rely on that lock. A write changes the held
 * lead or student, raises its version or revision, and then publish copies the result into the
 * shared list when one is attached. The list has its own mutex, taken after the state's. Lead
 * pages are read back from that list first, so a write that is not published would stay unseen
 * there.
 */
#include "support/fake_centre_leads.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace fake_centre {
namespace {

using State = std::shared_ptr<LeadsState>;

// The path's segments: "/crm/leads/17/owner/" gives crm, leads, 17, owner.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = path.find('/', at);
    const std::size_t stop = end == std::string::npos ? path.size() : end;
    // Empty parts are dropped, so leading, trailing and doubled slashes do not shift the indexes
    // that id_at is given.
    if (stop > at) parts.push_back(path.substr(at, stop - at));
    at = stop + 1;
  }
  return parts;
}

// A missing or unreadable segment gives 0, which the callers look up like any other id and answer
// with 404 unless a record is held under 0. The id is segment 2 in "/crm/leads/17/owner/" and
// segment 1 in "/students/5/".
std::int64_t id_at(const Request& request, std::size_t index) {
  const auto parts = segments(request.path);
  if (index >= parts.size()) return 0;
  try {
    return std::stoll(parts[index]);
  } catch (const std::exception&) {
    return 0;
  }
}

// Revision 3 gives "student-3" with the double quotes as part of the value. patch_student compares
// If-Match with this exact text.
std::string student_etag(const Json& student) {
  return "\"student-" + std::to_string(student.value("revision", 0)) + "\"";
}

Json owner_of(const LeadsState& state, const Json& requested) {
  // Anything but an object, such as null or a missing owner, falls back to the owner the centre
  // assigns. An object is kept, but its display_name is overwritten even if the desk sent one.
  if (!requested.is_object()) return state.assigned_owner;
  Json owner = requested;
  owner["display_name"] = "Someone of the centre";
  return owner;
}

Reply lead_reply(const Json& lead) {
  Reply reply = Reply::data(lead);
  reply.headers.emplace_back("ETag", "\"lead-" + std::to_string(lead.value("version", 0)) + "\"");
  return reply;
}

// The lead as its own page gives it: with its student's name and ways to reach them.
Json with_student(const LeadsState& state, const Json& lead) {
  Json whole = lead;
  const auto student = state.students.find(lead.value("student_id", std::int64_t{0}));
  // An unknown student leaves the lead without a "student" member; publish checks for that before
  // it copies.
  if (student == state.students.end()) return whole;
  // The student is read through a const reference, where operator[] needs the key to exist, so
  // each held student must carry "phone" and "email", even if null or empty.
  const Json& held = student->second;
  whole["student"] = {{"id", student->first},
                      {"full_name", held.value("first_name", "") + " " + held.value("last_name", "")},
                      {"phone", held["phone"]},
                      {"email", held["email"]}};
  return whole;
}

std::string listed_time(const LeadsState& state) { return state.listed_at ? state.listed_at() : utc_now(); }

// A lead a desk registered joins the centre's list, as every lead the centre
// holds does (under the state's mutex).
void list_registered(LeadsState& state, const Json& lead, const Json& intake) {
  if (!state.list) return;
  const std::int64_t id = lead["id"].get<std::int64_t>();
  std::lock_guard hold(state.list->mutex);
  Json record = centre_lead(id, "", lead["stage"].value("id", std::int64_t{0}), 0, listed_time(state));
  record["owner"] = lead["owner"];
  // This needs the student to be in state.students already, which is why intake stores the student
  // before it calls here.
  record["student"] = with_student(state, lead)["student"];
  record["initial_source"] = {{"id", intake["lead"].value("source", Json())}};
  record["branch"] = intake["student"].value("branch", Json());
  state.list->leads.push_back(std::move(record));
  state.list->leads_order = {};
}

Reply intake_answer(const LeadsState& state, Json answer) {
  // The answer is a copy, so the one kept for replays still has its id, and the setting at the
  // time of each request decides whether it is shown.
  if (!state.lead_ids) answer["lead"].erase("id");
  return Reply::data(answer, 201);
}

Reply intake(LeadsState& state, const Request& request) {
  const Json body = request.json();
  if (!body.is_object() || !body.value("student", Json()).is_object() || !body.value("lead", Json()).is_object())
    return Reply::refusal(400, "bad_request", "Send the student and the lead.");
  const std::string key = request.header("Idempotency-Key").value_or("");
  // A repeated key gets the first answer again and registers nothing, whatever the new body holds.
  // Requests without a key, or with an empty one, register anew each time.
  if (const auto seen = state.intakes.find(key); !key.empty() && seen != state.intakes.end())
    return intake_answer(state, seen->second);
  const Json& student = body["student"];
  const std::int64_t student_id = state.next_student++;
  state.students[student_id] = {{"first_name", student.value("first_name", "")},
                                {"last_name", student.value("last_name", "")},
                                {"phone", student.value("phone", "")},
                                {"email", student.value("email", Json())},
                                {"revision", 1}};
  const std::int64_t lead_id = state.next_lead++;
  Json lead = {{"id", lead_id},
               {"stage", {{"id", body["lead"].value("stage", 0)}}},
               {"version", 1},
               {"owner", owner_of(state, body["lead"].value("owner", Json()))},
               {"student_id", student_id}};
  state.leads[lead_id] = lead;
  list_registered(state, lead, body);
  Json answer = {{"lead", lead}, {"student", {{"id", student_id}}}};
  // Stored only on success, so a refused request can be sent again under the same key. The answer
  // holds a copy of the lead as registered, which later changes do not alter.
  if (!key.empty()) state.intakes[key] = answer;
  return intake_answer(state, answer);
}

// The listed record of lead `id` brought up to what the lead and its student
// hold here now, as a real centre's list shows every write (under the state's
// mutex). A lead that is not listed has nothing to bring up.
void publish(LeadsState& state, std::int64_t id) {
  const auto found = state.leads.find(id);
  if (!state.list || found == state.leads.end()) return;
  const Json whole = with_student(state, found->second);
  std::lock_guard hold(state.list->mutex);
  for (Json& record : state.list->leads) {
    // Compared as Json, so a record without an id reads as null and is passed over.
    if (record.value("id", Json()) != Json(id)) continue;
    record["stage"] = listed_stage(whole["stage"].value("id", std::int64_t{0}));
    record["owner"] = whole["owner"];
    record["version"] = whole["version"];
    if (whole.contains("student")) record["student"] = whole["student"];
    // The time moves only when the test supplies a clock; otherwise the record keeps its old
    // updated_at even though its contents changed.
    if (state.listed_at) record["updated_at"] = state.listed_at();
  }
  state.list->leads_order = {};
}

void publish_student(LeadsState& state, std::int64_t student) {
  // One student can have several leads, and each listed one shows the student's details, so all of
  // them are brought up to date.
  for (const auto& [id, lead] : state.leads)
    if (lead.value("student_id", std::int64_t{0}) == student) publish(state, id);
}

Json listed_or_held(LeadsState& state, const Json& lead) {
  if (state.list) {
    std::lock_guard hold(state.list->mutex);
    for (const Json& record : state.list->leads)
      if (record.value("id", Json()) == lead["id"]) return record;
  }
  return with_student(state, lead);
}

// The lead's own page: its listed record where the lead is listed, so that a
// push and a pull read one lead, else the lead with its student; with what
// only the page shows over it.
Json lead_page(LeadsState& state, const Json& lead) {
  Json page = listed_or_held(state, lead);
  // merge_patch goes into nested objects member by member, so a change to one member of "student"
  // leaves the others as they were. The list itself is not touched.
  if (const auto changed = state.page_changes.find(lead["id"].get<std::int64_t>()); changed != state.page_changes.end())
    page.merge_patch(changed->second);
  return page;
}

Reply transition(LeadsState& state, const Request& request) {
  const auto found = state.leads.find(id_at(request, 2));
  if (found == state.leads.end()) return Reply::refusal(404, "not_found", "No such lead.");
  Json& lead = found->second;
  const Json body = request.json();
  if (!body.is_object() || !body.value("stage", Json()).is_number_integer())
    return Reply::refusal(400, "bad_request", "Name the stage.");
  // With the lead at version 3, expected_version 3 passes and the lead moves to 4; sending 3 again
  // answers 409, as does leaving it out. A positive conflicts count forces the same refusal
  // whatever the version, and each refusal here uses one up. Requests refused above do not.
  if (state.conflicts > 0 || body.value("expected_version", Json()) != lead["version"]) {
    if (state.conflicts > 0) --state.conflicts;
    return Reply::refusal(409, "version_conflict", "The lead was changed meanwhile.");
  }
  // Checked after the version, so a stale request for the current stage answers 409 and not this
  // 400.
  if (body["stage"] == lead["stage"]["id"]) return Reply::refusal(400, "same_stage", "The lead is in that stage.");
  lead["stage"] = {{"id", body["stage"]}};
  lead["version"] = lead["version"].get<std::int64_t>() + 1;
  publish(state, found->first);
  // The reply is the history entry, without the lead's new version; the desk has to read the lead
  // to learn it.
  return Reply::data({{"id", state.next_history++}, {"lead", lead["id"]}, {"stage", body["stage"]}});
}

Reply change_owner(LeadsState& state, const Request& request) {
  const auto found = state.leads.find(id_at(request, 2));
  if (found == state.leads.end()) return Reply::refusal(404, "not_found", "No such lead.");
  const Json body = request.json();
  if (!body.is_object() || !body.contains("owner")) return Reply::refusal(400, "bad_request", "Name the owner.");
  Json& lead = found->second;
  // A null owner leaves the lead without one, while a missing "owner" was refused above. owner_of
  // is called only for objects here, so its fallback to the assigned owner does not apply. No
  // expected version is asked for.
  lead["owner"] = body["owner"].is_object() ? owner_of(state, body["owner"]) : Json();
  lead["version"] = lead["version"].get<std::int64_t>() + 1;
  publish(state, found->first);
  return Reply::data(lead);
}

Reply student_reply(const Json& student, std::int64_t id) {
  Json data = student;
  data["id"] = id;
  // The revision is internal and reaches the desk only through the ETag, which is therefore built
  // from student and not from the trimmed copy.
  data.erase("revision");
  Reply reply = Reply::data(data);
  reply.headers.emplace_back("ETag", student_etag(student));
  return reply;
}

// Someone corrects the student's details at the centre (under the state's
// mutex): its ETag moves on, and so does the version of each of its leads,
// whose pages show them.
void correct_student(LeadsState& state, std::int64_t id, const Json& members) {
  Json& student = state.students[id];
  student.update(members);
  student["revision"] = student.value("revision", 0) + 1;
  // The versions rise before publishing, so the list shows the new details and the new version
  // together. A patch by the desk raises only the student's revision.
  for (auto& [lead_id, lead] : state.leads)
    if (lead.value("student_id", std::int64_t{0}) == id) lead["version"] = lead.value("version", 0) + 1;
  publish_student(state, id);
}

Reply patch_student(LeadsState& state, const Request& request) {
  const std::int64_t id = id_at(request, 1);
  const auto found = state.students.find(id);
  if (found == state.students.end()) return Reply::refusal(404, "not_found", "No such student.");
  Json& student = found->second;
  const auto condition = request.header("If-Match");
  // The condition is optional: without If-Match the patch goes through at any revision.
  if (condition && *condition != student_etag(student))
    return Reply::refusal(412, "precondition_failed", "The student was changed meanwhile.");
  const Json body = request.json();
  if (!body.is_object()) return Reply::refusal(400, "bad_request", "Send a JSON object.");
  for (const char* field : {"first_name", "last_name", "phone", "email"})
    if (body.contains(field)) student[field] = body[field];
  // Moves even when the body names none of the four fields, so each accepted patch gives a new
  // ETag.
  student["revision"] = student["revision"].get<std::int64_t>() + 1;
  publish_student(state, id);
  Reply reply = student_reply(student, id);
  // Applied after the reply was built: a patch from revision 1 answers "student-2" while the
  // centre already holds 3, so the desk's next patch with that ETag gets 412. extract removes the
  // correction, so it happens once.
  if (const auto correction = state.corrections_after_patch.extract(id))
    correct_student(state, id, correction.mapped());
  return reply;
}

// A listed record (as centre_lead makes it) as a lead and student the centre
// holds (under the state's mutex).
void hold_record(LeadsState& state, const Json& record) {
  // at() throws when the id, the student or the stage is missing, so a malformed record fails at
  // once.
  const std::int64_t id = record.at("id").get<std::int64_t>();
  const Json& student = record.at("student");
  const std::int64_t student_id = student.at("id").get<std::int64_t>();
  state.leads[id] = {{"id", id},
                     {"stage", {{"id", record.at("stage").at("id")}}},
                     {"version", record.value("version", 1)},
                     {"owner", record.value("owner", Json())},
                     {"student_id", student_id}};
  const std::string name = student.value("full_name", "");
  // The name is split at the first space: "A B C" gives "A" and "B C". A single word becomes the
  // first name with an empty last name.
  const std::size_t space = name.find(' ');
  state.students[student_id] = {{"first_name", name.substr(0, space)},
                                {"last_name", space == std::string::npos ? "" : name.substr(space + 1)},
                                {"phone", student.value("phone", Json())},
                                {"email", student.value("email", Json())},
                                {"revision", 1}};
}

// Wraps a handler so that it runs with the state's mutex held until its reply is complete.
// Handlers must therefore use the free helpers and not the LeadsState methods, which lock the same
// mutex.
template <class Handler>
auto locked(const State& state, Handler handler) {
  return [state, handler](const Request& request) {
    std::lock_guard hold(state->mutex);
    return handler(*state, request);
  };
}

}  // namespace

// Replaces a lead or student already held under these ids, putting the student back to revision 1.
// The list is left alone.
void LeadsState::add_lead(std::int64_t id, std::int64_t stage, std::int64_t version, std::int64_t student) {
  std::lock_guard hold(mutex);
  leads[id] = {
      {"id", id}, {"stage", {{"id", stage}}}, {"version", version}, {"owner", nullptr}, {"student_id", student}};
  students[student] = {
      {"first_name", "Malika"}, {"last_name", "Yusupova"}, {"phone", ""}, {"email", nullptr}, {"revision", 1}};
}

// Raises the version and nothing else, so a transition naming the older version answers 409. The
// lead must be held already: value() throws on the null entry that leads[id] makes for an unknown
// id.
void LeadsState::touch_lead(std::int64_t id) {
  std::lock_guard hold(mutex);
  leads[id]["version"] = leads[id].value("version", 0) + 1;
  publish(*this, id);
}

void LeadsState::change_lead(std::int64_t id, const Json& members) {
  std::lock_guard hold(mutex);
  // update replaces whole top-level members, so a new "stage" has to be given complete. The
  // version is raised afterwards, on top of any version in members.
  leads[id].update(members);
  leads[id]["version"] = leads[id].value("version", 0) + 1;
  publish(*this, id);
}

void LeadsState::change_student(std::int64_t id, const Json& members) {
  std::lock_guard hold(mutex);
  students[id].update(members);
  // The old ETag stops matching, so a patch that sends it answers 412. The versions of the
  // student's leads stay as they are, unlike in correct_student.
  students[id]["revision"] = students[id].value("revision", 0) + 1;
  publish_student(*this, id);
}

// Needs a list to be attached. The state's mutex is taken before the list's, as in publish; the
// opposite order could deadlock with a request being answered.
void LeadsState::add_listed(const Json& record) {
  std::lock_guard hold(mutex);
  hold_record(*this, record);
  std::lock_guard listed(list->mutex);
  list->leads.push_back(record);
}

void LeadsState::hold_listed() {
  std::lock_guard hold(mutex);
  std::lock_guard listed(list->mutex);
  for (const Json& record : list->leads)
    if (!leads.contains(record.at("id").get<std::int64_t>())) hold_record(*this, record);
  // A lead or student a desk registers later takes a number no listed one has.
  for (const auto& [id, lead] : leads) {
    // With leads 17 and 40 held and next_lead at 30, the next registered lead gets 41. max keeps
    // the counters from ever going back.
    next_lead = std::max(next_lead, id + 1);
    next_student = std::max(next_student, lead.value("student_id", std::int64_t{0}) + 1);
  }
}

bool LeadsState::change_page(std::int64_t id, const Json& members) {
  std::lock_guard hold(mutex);
  if (!leads.contains(id)) return false;
  // Changes add up over calls. A null member is not stored but removes an earlier change of that
  // name, so the page shows its own value again. Neither the version nor the list moves.
  page_changes[id].merge_patch(members);
  return true;
}

// The same page the GET endpoint answers, without running while_lead_page_answers; null for an
// unknown lead.
Json LeadsState::page(std::int64_t id) {
  std::lock_guard hold(mutex);
  const auto found = leads.find(id);
  return found == leads.end() ? Json() : lead_page(*this, found->second);
}

// The lead as held, with its student_id but without the student's details or the page changes.
Json LeadsState::lead(std::int64_t id) {
  std::lock_guard hold(mutex);
  const auto found = leads.find(id);
  return found == leads.end() ? Json() : found->second;
}

Json LeadsState::student(std::int64_t id) {
  std::lock_guard hold(mutex);
  const auto found = students.find(id);
  return found == students.end() ? Json() : found->second;
}

std::shared_ptr<LeadsState> add_lead_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<LeadsState>();
  centre.on("POST", "/crm/admissions/intake/", locked(state, intake));
  centre.on("GET", "/crm/leads/*/", locked(state, [](LeadsState& s, const Request& request) {
              const auto found = s.leads.find(id_at(request, 2));
              if (found == s.leads.end()) return Reply::refusal(404, "not_found", "No such lead.");
              // Runs with the state's mutex held and before the page is built, so what it changes
              // in the lead still shows in this answer.
              if (s.while_lead_page_answers) s.while_lead_page_answers();
              return lead_reply(lead_page(s, found->second));
            }));
  centre.on("POST", "/crm/leads/*/transition/", locked(state, transition));
  centre.on("POST", "/crm/leads/*/owner/", locked(state, change_owner));
  centre.on("GET", "/students/*/", locked(state, [](LeadsState& s, const Request& request) {
              const std::int64_t id = id_at(request, 1);
              const auto found = s.students.find(id);
              if (found == s.students.end()) return Reply::refusal(404, "not_found", "No such student.");
              return student_reply(found->second, id);
            }));
  centre.on("PATCH", "/students/*/", locked(state, patch_student));
  return state;
}

}  // namespace fake_centre
