// The message pipeline inside flow: channels and their switches, who can be
// reached on which channel, queueing, the timeline entry and status event of a
// message, the jobs that carry sandbox delivery and family replies, and the
// clock helpers they share. Internal to flow.
//
// Every function takes the connection of a caller that holds the database lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "flow/flow.hpp"

namespace flow {

// ---- Channels and reachability -------------------------------------------

inline constexpr std::string_view CHANNELS[] = {"app", "sms", "email"};

// "The Corvantis app", "SMS" or "E-mail" (any other text: "E-mail").
std::string_view channel_label(std::string_view channel);
// The title of an outgoing message's timeline entry ("SMS sent", ...).
std::string_view channel_activity_title(std::string_view channel);
// The trimmed `channel` member when it is exactly app, sms or email; otherwise
// "invalid: Choose how to send it: the Corvantis app, SMS or e-mail.".
db::Result<std::string> parse_channel(const db::Json& args);
// A channel filter: the trimmed text when it names a channel, else none.
std::optional<std::string> channel_filter(const db::Json& value);
// True only when the channel's `enabled` in the `channels` setting is JSON false.
bool channel_switched_off(db::Connection& conn, std::string_view channel);

struct ReachRefusal {
  std::string_view code;      // do_not_contact, no_app, no_address, no_consent
  std::string_view sentence;  // for people: a refused message's error
  std::string_view phrase;    // short, for lists
};
// What decides whether a lead can be written to: its flags, and whether it has
// a phone and an e-mail address that are not blank.
struct ReachFacts {
  bool do_not_contact = false;
  bool app_installed = false;
  bool has_phone = false;
  bool consent_sms = false;
  bool has_email = false;
  bool consent_email = false;
};
// Why a lead (as load_lead gives it) cannot be written to on a channel, or none.
std::optional<ReachRefusal> check_reachability(const db::Json& lead, std::string_view channel);
std::optional<ReachRefusal> check_reachability(const ReachFacts& lead, std::string_view channel);

// ---- Messages --------------------------------------------------------------

// The select of a Message; callers append their own condition.
inline constexpr std::string_view MESSAGE_SELECT =
    "SELECT m.id, m.lead_id, l.full_name AS lead_name, m.user_id, u.full_name AS user_name, m.channel, "
    "m.direction, m.subject, m.body, m.status, m.error, m.template_id, m.automation_id, m.campaign_id, "
    "m.created_at, m.send_at, m.sent_at, m.delivered_at, m.read_at FROM messages m "
    "LEFT JOIN leads l ON l.id = m.lead_id LEFT JOIN users u ON u.id = m.user_id";

// The figures of outgoing messages, each word with one meaning wherever it is
// shown: `sent_n` those that left the desk and did not fail (the delivered and
// read among them), `delivered_n` those delivered (the read among them),
// `read_n` those read, `failed_n` those that failed, before or after leaving.
// So sent and failed never share a message. Callers add FROM and WHERE.
inline constexpr std::string_view OUTGOING_FIGURES =
    "COALESCE(SUM(status IN ('sent', 'delivered', 'read')), 0) AS sent_n, "
    "COALESCE(SUM(status IN ('delivered', 'read')), 0) AS delivered_n, "
    "COALESCE(SUM(status = 'read'), 0) AS read_n, COALESCE(SUM(status = 'failed'), 0) AS failed_n";

// How many messages one answer of a thread holds: a family's thread grows for
// as long as the family is with the centre, and answered whole it ran to
// megabytes, read under the lock.
inline constexpr std::int64_t kThreadPage = 200;

// The most characters of text one page of a thread holds: a page ends
// before the message that would start past them (the first message is always
// given), so 200 e-mails of 20,000 characters, each written as six bytes
// (\u0001), are a few megabytes to send rather than twenty-five.
inline constexpr std::int64_t kThreadPageChars = 1'000'000;

// One page of the Messages of one lead (?1), newest first: those before the
// message ?2 (all of them when ?2 is NULL), at most ?3, and of those only the
// newest whose texts start within ?4 characters.
inline std::string thread_sql() {
  constexpr std::string_view kTexts =
      "length(body) + COALESCE(length(subject), 0) + COALESCE(length(error), 0) + "
      "COALESCE(length(lead_name), 0) + COALESCE(length(user_name), 0)";
  return "SELECT id, lead_id, lead_name, user_id, user_name, channel, direction, subject, body, status, error, "
         "template_id, automation_id, campaign_id, created_at, send_at, sent_at, delivered_at, read_at FROM "
         "(SELECT *, SUM(" +
         std::string(kTexts) + ") OVER (ORDER BY created_at DESC, id DESC) - (" + std::string(kTexts) +
         ") AS chars_before FROM (" + std::string(MESSAGE_SELECT) +
         " WHERE m.lead_id = ?1 AND (?2 IS NULL OR (m.created_at, m.id) < "
         "(SELECT created_at, id FROM messages WHERE id = ?2)) ORDER BY m.created_at DESC, m.id DESC LIMIT ?3)) "
         "WHERE chars_before < ?4 ORDER BY created_at DESC, id DESC";
}

// The sample families a reply may come from: at most one message per lead,
// its newest, when that is an app or SMS message the centre sent that has
// left, for open leads with nothing unread from them.
inline constexpr std::string_view REPLY_CANDIDATES = R"sql(
  SELECT m.id, m.lead_id, m.channel, l.owner_id FROM messages m JOIN leads l ON l.id = m.lead_id
  JOIN stages st ON st.id = l.stage_id
  WHERE m.direction = 'out' AND m.status IN ('sent', 'delivered', 'read') AND m.channel IN ('app', 'sms')
    AND st.kind = 'open' AND l.do_not_contact = 0
    AND NOT EXISTS (SELECT 1 FROM messages i WHERE i.lead_id = m.lead_id AND i.direction = 'in' AND i.seen = 0)
    AND m.id = (SELECT m2.id FROM messages m2 WHERE m2.lead_id = m.lead_id ORDER BY m2.created_at DESC, m2.id DESC
                LIMIT 1)
  ORDER BY m.created_at DESC LIMIT 60)sql";

// The Message, or "not_found: That record no longer exists.".
db::Result<db::Json> message_json(db::Connection& conn, std::int64_t message_id);

struct AutomaticMessage {
  std::int64_t lead_id = 0;
  std::string channel;
  std::optional<std::string> subject;
  std::string body;
  std::optional<std::int64_t> template_id;
  std::optional<std::int64_t> automation_id;
  std::optional<std::int64_t> campaign_id;
  std::int64_t delay_seconds = 0;
};
// Queues a message an automation or a campaign sends. A switched-off channel or an
// unreachable lead is no error: the message is stored `failed` with the reason.
// Gives the new message's id. Errors: a bad channel (invalid), a missing lead
// (not_found), a failing statement (steps already done stay done).
db::Result<std::int64_t> queue_message(db::Connection& conn, const AutomaticMessage& message);

struct OutgoingActivity {
  std::int64_t lead_id = 0;
  std::optional<std::int64_t> user_id;
  std::string_view channel;
  std::optional<std::string> subject;
  std::string_view body;
  std::int64_t message_id = 0;
  std::optional<std::int64_t> automation_id;
  std::optional<std::int64_t> campaign_id;
};
// The outgoing message's timeline entry, and the lead's last-contact stamp.
db::Result<void> log_message_activity(db::Connection& conn, const OutgoingActivity& activity);
// Announces a message's new status to everyone (a `message.status` event).
db::Result<void> emit_message_status(db::Connection& conn, std::int64_t lead_id, std::int64_t message_id,
                                     std::string_view status, std::string_view channel);

// ---- Inbox operations -------------------------------------------------------

// The inbox's conversation list; written as text when the reply is only written out.
db::Result<db::Json> messages_conversations(db::Connection& conn, const db::Json& args,
                                            db::ReplyUse use = db::ReplyUse::read);
db::Result<db::Json> messages_thread(db::Connection& conn, const db::Json& args);
db::Result<db::Json> messages_send(db::Connection& conn, std::int64_t sender_id, const db::Json& args);
db::Result<db::Json> messages_outbox(db::Connection& conn, const db::Json& args);
// One message whole (MESSAGE_SELECT's members), for a list that showed it
// cut: `id` (whole number, required: "invalid: `id` is required."); no such
// message is "not_found: That record no longer exists.". Reads only.
db::Result<db::Json> messages_get(db::Connection& conn, const db::Json& args);
db::Result<db::Json> messages_stats(db::Connection& conn, const db::Json& args);

// ---- Helpers -----------------------------------------------------------------

// The sample clock factor: `demo_speed` when the sample is on and it is a whole
// number of 2 or more, else 1.
std::int64_t demo_speed(db::Connection& conn);
// True when the workspace is linked to a centre; a failed read counts as not linked.
bool is_linked(db::Connection& conn);
// Now minus the seconds, as an instant.
std::string seconds_ago(std::int64_t seconds);
// The member as a whole number when it is an integer that fits, else 0.
std::int64_t json_i64(const db::Json& object, std::string_view name);

// The generator behind every simulated outcome; seeded by the operating system.
// Only holders of the database lock draw from it.
std::mt19937_64& flow_random();
// A whole number drawn uniformly from [low, high].
std::int64_t draw_between(std::int64_t low, std::int64_t high);
// True with the given probability.
bool draw_chance(double probability);

// ---- Jobs --------------------------------------------------------------------

inline constexpr std::string_view JOB_KINDS = "'message_step', 'reply', 'campaign_batch'";

// Stores a job due `delay_seconds` from now; gives its id.
db::Result<std::int64_t> enqueue_job(db::Connection& conn, std::string_view kind, std::int64_t delay_seconds,
                                     const db::Json& payload);
// Stores a job due at the instant `run_at` (engine text); gives its id.
db::Result<std::int64_t> enqueue_job_at(db::Connection& conn, std::string_view kind, const std::string& run_at,
                                        const db::Json& payload);

enum class Linked { no, yes };
enum class Sample { no, yes };

// The job runner's hold of the database lock: one transaction, so that a
// pass's status changes, events and new jobs are seen together. Given a way to
// break its hold, the runner commits once a transaction has held the lock for
// its share and lets whoever waits go before the rest of the pass: a campaign
// sending hundreds of messages a second then never keeps a window waiting for
// long. What was committed stays when a later share fails. Inside a
// transaction the caller opened, the pass is a savepoint of it and never
// breaks; a transaction that cannot begin leaves the pass in autocommit.
class PassHolds {
 public:
  // A share ends after the piece of work that passes this. Pieces are short
  // (one message sent or moved on, one family of a campaign's batch queued),
  // and a pass of ordinary size is still one share. On a loaded machine a
  // hold also takes in the moments the thread waits for a core or the disk
  // (often 8 to 15 ms); a share of 4 ms plus such a wait went past 20 ms,
  // while 2 ms keeps room for it and costs a campaign nothing of its pace.
  static constexpr std::chrono::milliseconds kShare{2};

  // Begins the first share on `conn`; `replies` is the runner's list of
  // family replies, of which a share that fails to commit drops its own.
  PassHolds(db::Connection& conn, const LockBreak& pause, std::vector<db::Json>& replies,
            std::chrono::milliseconds share = kShare);
  PassHolds(const PassHolds&) = delete;
  PassHolds& operator=(const PassHolds&) = delete;

  db::Connection& conn() const { return *m_conn; }
  // Whether the share has lasted long enough that `share_done` would end it.
  bool share_over() const;
  // Between two pieces of work: ends the share when it has lasted long
  // enough, lets the lock go for a moment and begins the next. True when it
  // did, so that the caller reads again what others may have changed.
  // Errors: a failed commit (its writes rolled back), or the lock coming back
  // poisoned (the pass must stop; see `conn_after`).
  db::Result<bool> share_done();
  // Commits the last share. Errors: a failed commit, its writes rolled back.
  db::Result<void> end();
  // The connection to go on with after the pass; none when the lock came
  // back poisoned.
  db::Connection* conn_after() const { return m_conn; }

 private:
  db::Result<void> commit();
  void begin();

  db::Connection* m_conn;
  const LockBreak& m_pause;
  std::vector<db::Json>& m_replies;
  std::size_t m_replies_kept = 0;
  const std::chrono::milliseconds m_share;
  std::optional<db::Transaction> m_transaction;
  std::chrono::steady_clock::time_point m_since;
};
// Sends the due queued messages through the sandbox (not linked only) and runs
// the due jobs, then starts the scheduled campaigns whose time has come (with
// the audiences in `ready` where they still apply); the payloads of due
// `reply` jobs are appended to `replies`.
// Errors: a failing selection, a job that cannot be marked taken, or a failing
// mark of a message that could not be sent.
db::Result<void> run_flow_jobs(Linked linked, PassHolds& holds, const std::string& pass_time, Sample sample,
                               const std::vector<ReadyAudience>& ready, std::vector<db::Json>& replies);
// Whether run_flow_jobs has anything to do at the pass time: a queued message
// due (not linked only) or a due job. Errors: a failing read.
db::Result<bool> flow_jobs_due(Linked linked, db::Connection& conn, const std::string& pass_time);
// In the sample, may schedule the family's answer to a message that reached them.
db::Result<void> maybe_schedule_reply(db::Connection& conn, const db::Json& message, Sample sample);

enum class OnDemand { no, yes };
// Stores a family's reply to a message (or a first contact without one) and tells
// the staff. Gives the reply's title, or none when the lead does not exist.
db::Result<std::optional<std::string>> receive_reply(db::Connection& conn, std::int64_t lead_id, std::string channel,
                                                     std::optional<std::int64_t> answered_id, OnDemand on_demand);

// Deletes the finished jobs older than an hour, at most every 20 seconds.
db::Result<void> clean_up_jobs(db::Connection& conn);

}  // namespace flow
