/*
 * Keeps follow-ups in one map, changed by desk requests or by a test through FollowUpState, and
 * lists them per lead or all together. Times do not come from the machine's clock: each change
 * raises the `changes` count, and updated_at is a fixed start plus that many seconds. Changing an
 * existing follow-up also raises its version, which the ETag carries. stamp() needs the mutex held
 * by its caller, while stored() takes it and returns a copy, so the listings must call it without
 * the lock.
 */
#include "support/fake_centre_follow_ups.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

namespace fake_centre {
namespace {

Reply invalid(std::string field, std::string message) {
  return Reply{400, Json{{"code", "invalid"},
                         {"message", "The request is not valid."},
                         {"errors", {{std::move(field), {std::move(message)}}}}}
                        .dump()};
}

// "/crm/leads/42/follow-ups/" gives "42", and "/crm/follow-ups/7/cancel/" gives "7".
std::string segment_after(const std::string& path, const std::string& prefix) {
  const std::size_t end = path.find('/', prefix.size());
  return path.substr(prefix.size(), end - prefix.size());
}

// The lead is stored as the text from the path and answered as a number, so it must read as one.
Json follow_up_json(const StoredFollowUp& follow_up) {
  return {{"id", follow_up.id},           {"lead", std::stoll(follow_up.lead)}, {"due_at", follow_up.due_at},
          {"purpose", follow_up.purpose}, {"assignee", follow_up.assignee},     {"status", follow_up.status}};
}

Reply answer(const StoredFollowUp& follow_up, int status) {
  Reply reply = Reply::data(follow_up_json(follow_up), status);
  // Id 7 at version 2 gives "fu-7-2", with the quotes as part of the header value.
  reply.headers.emplace_back("ETag",
                             "\"fu-" + std::to_string(follow_up.id) + "-" + std::to_string(follow_up.version) + "\"");
  return reply;
}

bool is_text(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() && !body[name].get<std::string>().empty();
}

constexpr std::time_t kFirstChange = 1797242400;  // 2026-12-14T10:00:00Z

// The first change's time plus `seconds` (fewer when negative).
std::string change_time(std::int64_t seconds) {
  const std::time_t at = kFirstChange + static_cast<std::time_t>(seconds);
  std::tm parts{};
  // UTC is what the closing "Z" promises. An offset of 60 gives 10:01:00Z and one of -1 gives
  // 09:59:59Z.
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Reply create(FollowUpState& state, const Request& request) {
  const Json body = request.json();
  if (!body.is_object()) return invalid("body", "Send the follow-up as an object.");
  if (!is_text(body, "due_at")) return invalid("due_at", "This field is required.");
  if (!is_text(body, "purpose")) return invalid("purpose", "This field is required.");
  const std::string lead = segment_after(request.path, "/crm/leads/");
  std::lock_guard hold(state.mutex);
  // The lead is checked only against the closed ones; any other lead id is accepted without being
  // known here.
  if (state.closed_leads.contains(lead))
    return Reply::refusal(422, "lead_closed", "Follow-ups cannot be added to a closed lead.");
  // A null assignee counts as none, so it passes even when assignees are refused.
  const bool assigned = body.contains("assignee") && !body["assignee"].is_null();
  if (assigned && !state.knows_assignees) return invalid("assignee", "No such staff member in this branch.");
  StoredFollowUp follow_up{state.next_id++, lead, body["due_at"].get<std::string>(), body["purpose"].get<std::string>(),
                           assigned ? body["assignee"] : Json()};
  // Stamped before the copy goes into the map, so the stored follow-up and the answer carry the
  // same time.
  state.stamp(follow_up, Clock::right);
  state.follow_ups[follow_up.id] = follow_up;
  return answer(follow_up, 201);
}

// Completing and cancelling: `to` is the status the follow-up takes, `barred` the one it cannot leave.
Reply change(FollowUpState& state, const Request& request, const std::string& to, const std::string& barred) {
  const std::string id_text = segment_after(request.path, "/crm/follow-ups/");
  std::lock_guard hold(state.mutex);
  const auto found = state.follow_ups.find(std::stoll(id_text));
  if (found == state.follow_ups.end()) return Reply::refusal(404, "not_found", "Not found.");
  StoredFollowUp& follow_up = found->second;
  // Only the opposite end state bars the change. Completing a completed follow-up succeeds again,
  // with a higher version and a new time.
  if (follow_up.status == barred) return Reply::refusal(409, "conflict", "The follow-up is " + barred + ".");
  follow_up.status = to;
  // The note is optional: without a text note, the earlier one stays.
  if (const Json body = request.json(); body.is_object() && body.contains("note") && body["note"].is_string())
    follow_up.note = body["note"].get<std::string>();
  // Raised before answer() runs, so the ETag names the version just made.
  ++follow_up.version;
  state.stamp(follow_up, Clock::right);
  return answer(follow_up, 200);
}

// GET /crm/leads/{lead}/follow-ups/: the lead's follow-ups as they stand, on one page.
Reply lead_follow_ups(FollowUpState& state, const Request& request) {
  const std::string lead = segment_after(request.path, "/crm/leads/");
  const std::int64_t page = std::max<std::int64_t>(1, request.query_number("page", 1));
  const std::int64_t page_size = std::clamp<std::int64_t>(request.query_number("page_size", 20), 1, 100);
  const std::int64_t first = (page - 1) * page_size;
  Json records = Json::array();
  std::int64_t count = 0;
  for (const auto& [id, follow_up] : state.stored()) {
    if (follow_up.lead != lead) continue;
    // Page 2 at size 20 takes matches 20 to 39, counted from 0. Counting goes on past the page so
    // that `count` is the lead's total: with 45, page 2 has a next page (40 < 45) and page 3 has
    // none.
    if (count >= first && count < first + page_size) records.push_back(listed_follow_up(follow_up));
    ++count;
  }
  const Json pagination = {
      {"page", page}, {"page_size", page_size}, {"count", count}, {"has_next", first + page_size < count}};
  return Reply{200, Json{{"data", records}, {"pagination", pagination}}.dump()};
}

}  // namespace

Json listed_follow_up(const StoredFollowUp& follow_up) {
  Json record = follow_up_json(follow_up);
  record["updated_at"] = follow_up.updated_at;
  // Both times come from updated_at, so created_at moves along with every new stamp.
  record["created_at"] = follow_up.updated_at;
  return record;
}

void list_follow_ups(FakeCentre& centre, std::shared_ptr<FollowUpState> state) {
  centre.on("GET", "/crm/follow-ups/", [state](const Request&) {
    std::vector<Json> records;
    for (const auto& [id, follow_up] : state->stored()) records.push_back(listed_follow_up(follow_up));
    // Newest first. The times are text of one fixed layout, so comparing them as text compares
    // them as times.
    std::sort(records.begin(), records.end(),
              [](const Json& a, const Json& b) { return a["updated_at"] > b["updated_at"]; });
    // Runs after the records were copied and before the answer leaves, so a change made in it is
    // missing from this list. No lock is held here, so the callback can call the state's own
    // methods.
    if (state->while_list_answers) state->while_list_answers();
    // The query is not read: everything goes on one page, however many records there are.
    const Json pagination = {{"page", 1}, {"page_size", 100}, {"count", records.size()}, {"has_next", false}};
    return Reply{200, Json{{"data", records}, {"pagination", pagination}}.dump()};
  });
}

void list_lead_follow_ups(FakeCentre& centre, std::shared_ptr<FollowUpState> state) {
  centre.on("GET", "/crm/leads/*/follow-ups/",
            [state](const Request& request) { return lead_follow_ups(*state, request); });
}

// Places a follow-up directly, without the closed-lead and assignee checks of a request.
// seconds_late dates it back: if the count reaches 40 and it is 30 late, its time is the start
// plus 10 seconds, behind changes made before it.
std::int64_t FollowUpState::add(std::string lead, std::string purpose, std::string due_at, Json assignee,
                                std::int64_t seconds_late) {
  std::lock_guard hold(mutex);
  StoredFollowUp follow_up{next_id++, std::move(lead), std::move(due_at), std::move(purpose), std::move(assignee)};
  follow_up.updated_at = change_time(++changes - seconds_late);
  follow_ups[follow_up.id] = follow_up;
  return follow_up.id;
}

void FollowUpState::complete(std::int64_t id, Clock clock) {
  std::lock_guard hold(mutex);
  // at() throws for an id that is not stored, so a mistaken id in a test does not create an empty
  // follow-up.
  StoredFollowUp& follow_up = follow_ups.at(id);
  follow_up.status = "completed";
  ++follow_up.version;
  stamp(follow_up, clock);
}

// Takes over just the members given, with no check on the status it leaves. The version rises and
// the time is stamped even if no member matches.
void FollowUpState::change(std::int64_t id, const Json& members, Clock clock) {
  std::lock_guard hold(mutex);
  StoredFollowUp& follow_up = follow_ups.at(id);
  if (members.contains("purpose")) follow_up.purpose = members["purpose"].get<std::string>();
  if (members.contains("due_at")) follow_up.due_at = members["due_at"].get<std::string>();
  if (members.contains("assignee")) follow_up.assignee = members["assignee"];
  if (members.contains("status")) follow_up.status = members["status"].get<std::string>();
  ++follow_up.version;
  stamp(follow_up, clock);
}

void FollowUpState::stamp(StoredFollowUp& follow_up, Clock clock) {
  // The count moves even when the time is kept. If a same_second change raises it to 6, the
  // follow-up keeps its old time, and the next change with the right clock gets the start plus 7
  // seconds.
  ++changes;
  if (clock == Clock::same_second && !follow_up.updated_at.empty()) return;
  // The fast clock's lead goes into this one time and not into the count, so a later change with
  // the right clock can carry an earlier time.
  follow_up.updated_at = change_time(changes + (clock == Clock::fast ? kFastNodeSeconds : 0));
}

// Stops new follow-ups by request for this lead; those it already has can still be completed or
// cancelled.
void FollowUpState::close_lead(std::string lead) {
  std::lock_guard hold(mutex);
  closed_leads.insert(std::move(lead));
}

// From here on, requests that name an assignee are refused, while those without one still succeed.
void FollowUpState::refuse_assignees() {
  std::lock_guard hold(mutex);
  knows_assignees = false;
}

std::map<std::int64_t, StoredFollowUp> FollowUpState::stored() {
  std::lock_guard hold(mutex);
  return follow_ups;
}

std::shared_ptr<FollowUpState> add_follow_up_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<FollowUpState>();
  centre.on("POST", "/crm/leads/*/follow-ups/", [state](const Request& request) { return create(*state, request); });
  // The two routes mirror each other: each bars the status that the other sets.
  centre.on("POST", "/crm/follow-ups/*/complete/",
            [state](const Request& request) { return change(*state, request, "completed", "cancelled"); });
  centre.on("POST", "/crm/follow-ups/*/cancel/",
            [state](const Request& request) { return change(*state, request, "cancelled", "completed"); });
  // The per-lead listing comes with these routes; the listing of all follow-ups is there only
  // after a call to list_follow_ups.
  list_lead_follow_ups(centre, state);
  return state;
}

}  // namespace fake_centre
