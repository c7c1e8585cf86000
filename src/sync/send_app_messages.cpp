// The app road of the messages pass: the family's account in the centre's
// messaging is found once (and kept on the lead), then the message opens the
// lead's thread or is posted into the one it has.
#include <nlohmann/json.hpp>

#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/locked.hpp"
#include "sync/messages.hpp"
#include "sync/outbox.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStoreContact = "UPDATE leads SET app_contact_id = ?1, app_installed = ?2 WHERE id = ?3";
constexpr std::string_view kLeadThread = "SELECT thread_id FROM lead_threads WHERE lead_id = ?1";
// The thread's last message id only grows: a reply pulled meanwhile may have
// moved it past the message just sent.
constexpr std::string_view kKeepThread = R"sql(
  INSERT INTO lead_threads (lead_id, thread_id, contact_user_id, last_message_id) VALUES (?1, ?2, ?3, ?4)
  ON CONFLICT(lead_id) DO UPDATE SET thread_id = excluded.thread_id, contact_user_id = excluded.contact_user_id,
    last_message_id = MAX(last_message_id, excluded.last_message_id))sql";

// The lead's queued messages whose request to open its thread was sent and
// has not been answered yet (its key is kept until the answer is taken in).
constexpr std::string_view kThreadOpening = R"sql(
  SELECT k.row_id FROM sync_request_keys k JOIN messages m ON m.id = k.row_id
  WHERE k.tbl = 'messages' AND k.request = 'thread' AND m.lead_id = ?1 AND m.status = 'queued'
  ORDER BY k.row_id LIMIT 1)sql";

constexpr std::string_view kWaitsForThread =
    "Waits for the centre to answer the first message to this family, which opens their thread.";
constexpr std::string_view kNotInApp = "This family has not signed in to the Corvantis app yet.";
// The code of the centre's own answer that it holds no such record.
constexpr std::string_view kMayNotWrite = "This account may not write to families in the Corvantis app.";
constexpr std::size_t kSearchWordChars = 60;
constexpr std::size_t kSubjectChars = 200;

std::int64_t whole_member(const Json& object, std::string_view name) {
  return db::whole_number(db::member_or_null(object, name)).value_or(0);
}

// The learner's first name is what the family's account is listed under;
// the lead's own name stands in when the learner has none.
std::string contact_search_word(const Json& message) {
  const auto learner = trimmed_nonblank_text(db::member_or_null(message, "learner"));
  const std::string name = learner ? *learner : db::json_text(db::member_or_null(message, "lead_name"));
  return db::truncate_chars(db::first_word(name), kSearchWordChars);
}

bool shorter_than_two_chars(const std::string& word) { return db::truncate_chars(word, 1).size() == word.size(); }

// The first contact listed for the learner decides; a later one never does.
std::optional<std::int64_t> contact_of_student(const Json& contacts, std::int64_t student_id) {
  if (!contacts.is_array()) return std::nullopt;
  for (const Json& contact : contacts)
    if (db::whole_number(db::member_or_null(contact, "profile_id")) == student_id)
      return db::whole_number(db::member_or_null(contact, "user_id"));
  return std::nullopt;
}

// What the contacts search settled: the family's account, none (the centre
// itself answered that it has no such family in the app), or a refusal.
struct ContactAnswer {
  std::optional<std::int64_t> contact;
  std::optional<std::string> try_again;  // a busy centre or an unreadable answer: the message waits
  std::optional<std::string> refused;    // the centre refused the search for good, with its sentence
};

// Only a readable list of the centre's says whether the family is in the
// app: a busy centre, a gateway's page or an answer that cannot be read says
// nothing about the family, so the message waits and nothing is stored. Nor
// does a 404, whatever its code: a search without a match answers an empty
// list, so a 404 says the search itself is not there (a proxy, a server
// without the messaging service), and the family may well be in the app.
std::optional<ContactAnswer> search_not_answered(const centre::CentreReply& reply) {
  const bool taken = reply.status >= 200 && reply.status <= 299;
  if (reply.body != centre::CentreReply::Body::read || (taken && !reply.data.is_array()))
    return ContactAnswer{.try_again = std::string(kUnreadableAnswer)};
  if (reply.status == 404 || reply.status == 429 || reply.status >= 500)
    return ContactAnswer{.try_again = refusal_text(reply)};
  if (!taken) return ContactAnswer{.refused = refusal_text(reply)};
  return std::nullopt;
}

// The family's messaging account, searched for when the lead has none yet. A
// list the centre answered is remembered on the lead, found or not.
SyncResult<ContactAnswer> find_contact(db::App& app, const Json& message, std::int64_t student_id) {
  if (const auto known = db::whole_number(db::member_or_null(message, "contact"))) return ContactAnswer{known};
  const std::string word = contact_search_word(message);
  if (shorter_than_two_chars(word)) return ContactAnswer{};
  const centre::QueryPairs query = {{"category", "student"}, {"search", word}, {"page_size", "100"}};
  const auto reply = SYNC_TRY(centre_request(app, std::nullopt, "GET", "/messaging/contacts/", query));
  if (auto unsettled = search_not_answered(reply)) return *unsettled;
  const auto contact = contact_of_student(reply.data, student_id);
  CRM_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kStoreContact, {contact, contact.has_value(), whole_member(message, "lead_id")}));
    return {};
  }));
  return ContactAnswer{contact};
}

// Where a message goes: into the lead's thread, or it opens one; or it waits,
// while another message's request to open the thread has no answer yet (a
// second thread would split the conversation).
struct Destination {
  std::optional<std::int64_t> thread;
  bool waits = false;
};

db::Result<Destination> destination_of(db::App& app, const Json& message) {
  const std::int64_t lead_id = whole_member(message, "lead_id");
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  // A message whose thread request went unanswered asks again for that very
  // thread, whatever the lead holds meanwhile: the centre answers it once.
  if (const auto opening = db::whole_number(CRM_TRY(db::query_value(**conn, kThreadOpening, {lead_id}))))
    return Destination{.waits = *opening != whole_member(message, "id")};
  const Json thread = CRM_TRY(db::query_value(**conn, kLeadThread, {lead_id}));
  return Destination{db::whole_number(thread)};
}

// A new thread is named by the message's subject, else by the centre itself.
std::string new_thread_subject(db::App& app, const Json& message) {
  if (const auto subject = trimmed_nonblank_text(db::member_or_null(message, "subject")))
    return db::truncate_chars(*subject, kSubjectChars);
  std::string name;
  if (const auto linked = centre::connection(app)) {
    if (!linked->name.empty())
      name = linked->name;
    else if (!linked->slug.empty())
      name = centre::prettify_slug(linked->slug);
    else
      name = linked->host;
  }
  return db::truncate_chars(name, kSubjectChars);
}

// Where the message landed: its thread (none when a new thread's reply named
// none) and its id within the thread (0 when not given).
struct Landing {
  std::optional<std::int64_t> thread_id;
  std::int64_t message_id = 0;
};

Landing landing_of(const centre::CentreReply& reply, std::optional<std::int64_t> known_thread) {
  if (known_thread) return {known_thread, whole_member(reply.data, "id")};
  return {db::whole_number(db::member_or_null(reply.data, "id")),
          whole_member(db::member_or_null(reply.data, "last_message"), "id")};
}

SyncResult<void> settle_sent(db::App& app, const Json& message, std::int64_t contact, const Landing& landing) {
  const std::int64_t id = whole_member(message, "id");
  if (!landing.thread_id) {
    CRM_TRY(record_message_result(app, id, "sent", std::nullopt, std::nullopt));
    return {};
  }
  CRM_TRY(locked_pull(app, [&](db::Connection& conn) -> db::Result<void> {
    CRM_TRY(db::execute_sql(conn, kKeepThread,
                            {whole_member(message, "lead_id"), *landing.thread_id, contact, landing.message_id}));
    return {};
  }));
  const std::string key = "thread:" + id_text(*landing.thread_id) + ":" + id_text(landing.message_id);
  CRM_TRY(record_message_result(app, id, "sent", std::nullopt, key));
  return {};
}

SyncResult<void> retry_later(db::App& app, std::int64_t id, std::string_view error) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(schedule_outbox_retry(**conn, message_retry_row(id), error));
  return {};
}

SyncResult<void> judge_app_reply(db::App& app, const Json& message, std::int64_t contact,
                                 const centre::CentreReply& reply, std::optional<std::int64_t> known_thread) {
  const std::int64_t id = whole_member(message, "id");
  const bool taken = reply.status >= 200 && reply.status <= 299;
  // Taken, but where the message landed is unknown: asked again with the same
  // key, the centre answers the same without writing it twice.
  if (taken && !reply.data.is_object()) return retry_later(app, id, kUnreadableAnswer);
  // The request's key goes with the outcome it is written with, in one
  // commit: forgotten before it, a crash in between would send the message
  // again under a new key.
  if (taken) return settle_sent(app, message, contact, landing_of(reply, known_thread));
  if (reply.status == 403) {
    CRM_TRY(record_message_result(app, id, "failed", std::string(kMayNotWrite), std::nullopt));
    return {};
  }
  if (reply.status >= 1 && reply.status <= 499 && reply.status != 429) {
    CRM_TRY(record_message_result(app, id, "failed", refusal_text(reply), std::nullopt));
    return {};
  }
  // A busy centre gets the same 15 s pause as for SMS and e-mail, and the
  // messages behind this one go meanwhile.
  return retry_later(app, id, refusal_text(reply));
}

SyncResult<centre::CentreReply> post_app_message(db::App& app, const Json& message, std::int64_t contact,
                                                 std::optional<std::int64_t> thread) {
  const std::int64_t id = whole_member(message, "id");
  if (thread) {
    const RequestName name{"messages", id, "post:" + id_text(*thread)};
    return keyed_request(app, message_author(message), name, "POST",
                         "/messaging/threads/" + id_text(*thread) + "/messages/",
                         Json{{"body", db::text_member(message, "body")}});
  }
  const Json body = {{"participant_ids", Json::array({contact})},
                     {"subject", new_thread_subject(app, message)},
                     {"first_body", db::text_member(message, "body")}};
  return keyed_request(app, message_author(message), {"messages", id, "thread"}, "POST", "/messaging/threads/", body);
}

}  // namespace

SyncResult<void> send_app_message(db::App& app, const Json& message) {
  const std::int64_t id = whole_member(message, "id");
  const auto student_id = db::whole_number(db::member_or_null(message, "student_id"));
  const ContactAnswer found = student_id ? SYNC_TRY(find_contact(app, message, *student_id)) : ContactAnswer{};
  if (found.try_again) return retry_later(app, id, *found.try_again);
  if (!found.contact) {
    CRM_TRY(record_message_result(app, id, "failed", found.refused.value_or(std::string(kNotInApp)), std::nullopt));
    return {};
  }
  const auto contact = found.contact;
  const Destination destination = SYNC_TRY(destination_of(app, message));
  if (destination.waits) return retry_later(app, id, kWaitsForThread);
  const auto thread = destination.thread;
  if (SYNC_TRY(held_for_author(app, message))) return {};
  const auto reply = SYNC_TRY(post_app_message(app, message, *contact, thread));
  return judge_app_reply(app, message, *contact, reply, thread);
}

}  // namespace crm_sync
