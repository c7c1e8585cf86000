// The fake centre's messages: the desk message service (SMS and e-mail, kept
// once per Idempotency-Key, with a log paged by `seq`), the messaging contacts
// search, and the messaging threads with the families' replies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_centre.hpp"

namespace fake_centre {

struct ThreadMessage {
  std::int64_t id = 0;
  std::int64_t sender = 0;
  std::string body;
  bool is_deleted = false;
  std::string created_at;
};

struct MessageThread {
  std::int64_t id = 0;
  std::vector<std::int64_t> participant_ids;
  std::string subject;
  std::vector<ThreadMessage> messages;
};

// What the messages group holds; a test may change it while the centre runs (under `mutex`).
struct MessageState {
  std::mutex mutex;
  // The desk message service: what it answers a new message with as `status`.
  std::string send_status = "queued";
  // Every message the desk message service took (the request bodies), once each.
  std::vector<Json> desk_messages;
  // Texts of messages the service refuses for good, each time they come (422
  // `invalid_recipient`: a number that cannot take messages).
  std::set<std::string> refused_bodies;
  // The message log: items with `seq`, listed after `after`, `page_size` at most.
  std::vector<Json> log;
  std::int64_t next_seq = 1;
  // The contacts search: each {profile_id, user_id, name}; a contact is listed
  // when the search word is part of its name.
  std::vector<Json> contacts;
  std::map<std::int64_t, MessageThread> threads;
  std::int64_t next_thread = 1;
  std::int64_t next_message = 100;
  std::int64_t desk_sender = 900;  // the messaging user the desk writes as

  // Appends a log item (its `seq` the next one); gives that seq.
  std::int64_t add_log_item(Json item);
  // A message in a thread, written by `sender`; gives its id.
  std::int64_t add_thread_message(std::int64_t thread_id, std::int64_t sender, const std::string& body,
                                  const std::string& created_at, bool deleted = false);
};

// POST and GET /desk/messages/, GET /messaging/contacts/, GET and POST
// /messaging/threads/, GET and POST /messaging/threads/{id}/messages/.
std::shared_ptr<MessageState> add_message_endpoints(FakeCentre& centre);

}  // namespace fake_centre
