// The fake centre's messages.
#include "support/fake_centre_messages.hpp"

#include <algorithm>

namespace fake_centre {
namespace {

using State = std::shared_ptr<MessageState>;

// Gives the query parameter as text; a missing one comes back as an empty string, so callers
// cannot tell it from one sent empty.
std::string query_text(const Request& request, const char* name) {
  const auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

// "/messaging/threads/7/messages/" gives 7; 0 when there is no number.
std::int64_t thread_of(const std::string& path) {
  const std::string prefix = "/messaging/threads/";
  try {
    // std::stoll stops at the first character that is not a digit, so "7/messages/" reads as 7.
    // Text without a leading number, or a number too large, throws and ends in the 0 below, an id
    // that next_thread, starting at 1, does not hand out.
    return std::stoll(path.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

// One answer serves both a missing field and one of the wrong type, so the text says "required" in
// either case.
Reply invalid_body(const std::string& field) {
  return Reply{400, Json{{"code", "invalid"},
                         {"message", "The request is not valid."},
                         {"errors", {{field, {"This field is required."}}}}}
                        .dump()};
}

// Both refusals come before anything is stored, so a refused message leaves no trace in
// desk_messages or the log and uses up no seq.
Reply take_desk_message(MessageState& state, const Request& request) {
  const Json body = request.json();
  std::lock_guard hold(state.mutex);
  if (!body.is_object() || !body.contains("client_key") || !body["client_key"].is_string())
    return invalid_body("client_key");
  if (state.refused_bodies.contains(body.value("body", "")))
    return Reply::refusal(422, "invalid_recipient", "This number cannot take messages.");
  state.desk_messages.push_back(body);
  // The log item and the answer both take send_status as it stands now; changing it later affects
  // new messages, not the ones logged. An absent subject is logged as null.
  Json item = {{"client_key", body["client_key"]}, {"status", state.send_status},
               {"lead", body.value("lead", 0)},    {"channel", body.value("channel", "")},
               {"body", body.value("body", "")},   {"subject", body.contains("subject") ? body["subject"] : Json()}};
  const std::int64_t seq = state.add_log_item(item);
  return Reply::data({{"id", seq}, {"client_key", body["client_key"]}, {"status", state.send_status}}, 201);
}

// A reader walks the log by passing the last seq it got as `after`. With seqs 1 to 5 and page_size
// 2, after=2 gives 3 and 4, then after=4 gives 5. Items are appended with rising seqs, so stopping
// at `size` leaves out only later ones.
Reply message_log(MessageState& state, const Request& request) {
  const std::int64_t after = request.query_number("after", 0);
  const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(request.query_number("page_size", 50), 1, 500));
  std::lock_guard hold(state.mutex);
  Json items = Json::array();
  for (const Json& item : state.log)
    if (item.value("seq", std::int64_t{0}) > after && items.size() < size) items.push_back(item);
  return Reply::data(items);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of UTF-8 text can be where char is signed. Work is byte by byte, so in the default C
  // locale only A to Z change.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Both sides are lowered, so case does not count for plain Latin letters. An empty or missing
// search word is found at position 0 of any name and lists all contacts.
Reply contacts(MessageState& state, const Request& request) {
  const std::string word = lower(query_text(request, "search"));
  std::lock_guard hold(state.mutex);
  Json found = Json::array();
  for (const Json& contact : state.contacts)
    if (lower(contact.value("name", "")).find(word) != std::string::npos) found.push_back(contact);
  return Reply::data(found);
}

// Null for a thread without messages, as back() on an empty vector is undefined.
Json last_message_of(const MessageThread& thread) {
  if (thread.messages.empty()) return nullptr;
  return Json{{"id", thread.messages.back().id}};
}

Reply open_thread(MessageState& state, const Request& request) {
  const Json body = request.json();
  if (!body.is_object() || !body.contains("participant_ids") || !body["participant_ids"].is_array())
    return invalid_body("participant_ids");
  std::lock_guard hold(state.mutex);
  MessageThread thread;
  thread.id = state.next_thread++;
  thread.participant_ids = body["participant_ids"].get<std::vector<std::int64_t>>();
  thread.subject = body.value("subject", "");
  // The opening message is stored even when first_body is absent, with an empty text, so the
  // answer below has a last_message to show. The values follow the field order of ThreadMessage.
  thread.messages.push_back(
      {state.next_message++, state.desk_sender, body.value("first_body", ""), false, "2026-12-14T09:00:00Z"});
  state.threads[thread.id] = thread;
  return Reply::data({{"id", thread.id}, {"subject", thread.subject}, {"last_message", last_message_of(thread)}}, 201);
}

Reply thread_list(MessageState& state, const Request& request) {
  const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(request.query_number("page_size", 20), 1, 100));
  std::lock_guard hold(state.mutex);
  Json items = Json::array();
  // The map walks threads by rising id, so a full page holds the lowest ids, whichever thread was
  // written in last.
  for (const auto& [id, thread] : state.threads)
    if (items.size() < size) items.push_back({{"id", id}, {"last_message", last_message_of(thread)}});
  return Reply::data(items);
}

Reply post_in_thread(MessageState& state, const Request& request) {
  const Json body = request.json();
  // The body is checked before the thread is looked up: a bad body sent to an unknown thread gets
  // 400, not 404.
  if (!body.is_object() || !body.contains("body") || !body["body"].is_string()) return invalid_body("body");
  std::lock_guard hold(state.mutex);
  const auto thread = state.threads.find(thread_of(request.path));
  if (thread == state.threads.end()) return Reply::refusal(404, "not_found", "Not found.");
  // One counter numbers messages across all threads, so ids within a thread rise but may have
  // gaps; thread_messages relies on the rise for `after_id`.
  const std::int64_t id = state.next_message++;
  thread->second.messages.push_back({id, state.desk_sender, body["body"], false, "2026-12-14T09:00:00Z"});
  return Reply::data({{"id", id}, {"body", body["body"]}}, 201);
}

Reply thread_messages(MessageState& state, const Request& request) {
  const std::int64_t after = request.query_number("after_id", 0);
  const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(request.query_number("page_size", 20), 1, 100));
  std::lock_guard hold(state.mutex);
  const auto thread = state.threads.find(thread_of(request.path));
  if (thread == state.threads.end()) return Reply::refusal(404, "not_found", "Not found.");
  Json items = Json::array();
  // Deleted messages are listed too, marked by is_deleted, so a reader can learn of the deletion.
  for (const ThreadMessage& message : thread->second.messages)
    if (message.id > after && items.size() < size)
      items.push_back({{"id", message.id},
                       {"sender", message.sender},
                       {"body", message.body},
                       {"is_deleted", message.is_deleted},
                       {"created_at", message.created_at}});
  return Reply::data(items);
}

}  // namespace

// Does not lock: the caller holds `mutex`, as take_desk_message does. Locking here as well would
// block, since std::mutex cannot be taken twice by one thread.
std::int64_t MessageState::add_log_item(Json item) {
  const std::int64_t seq = next_seq++;
  item["seq"] = seq;
  log.push_back(std::move(item));
  return seq;
}

std::int64_t MessageState::add_thread_message(std::int64_t thread_id, std::int64_t sender, const std::string& body,
                                              const std::string& created_at, bool deleted) {
  const std::int64_t id = next_message++;
  // operator[] makes the thread when it is not there yet, with no subject or participants, so its
  // id has to be set here. The caller holds `mutex`, as for add_log_item.
  threads[thread_id].id = thread_id;
  threads[thread_id].messages.push_back({id, sender, body, deleted, created_at});
  return id;
}

std::shared_ptr<MessageState> add_message_endpoints(FakeCentre& centre) {
  // Each handler keeps its own shared_ptr to this one state, so it outlives the caller's copy for
  // as long as the handlers exist.
  auto state = std::make_shared<MessageState>();
  centre.on("POST", "/desk/messages/", [state](const Request& r) { return take_desk_message(*state, r); });
  centre.on("GET", "/desk/messages/", [state](const Request& r) { return message_log(*state, r); });
  centre.on("GET", "/messaging/contacts/", [state](const Request& r) { return contacts(*state, r); });
  centre.on("POST", "/messaging/threads/", [state](const Request& r) { return open_thread(*state, r); });
  centre.on("GET", "/messaging/threads/", [state](const Request& r) { return thread_list(*state, r); });
  centre.on("POST", "/messaging/threads/*/messages/", [state](const Request& r) { return post_in_thread(*state, r); });
  centre.on("GET", "/messaging/threads/*/messages/", [state](const Request& r) { return thread_messages(*state, r); });
  return state;
}

}  // namespace fake_centre
