// The outbox seam of the sync domain: the error of a sync step, the outbox row
// as the push hands it to a sender, the desk records a push run collects, the
// request wrapper every sync step talks to the centre through, and the small
// bookkeeping operations every sender settles its rows with.
//
// Functions that take a Connection run under the database lock held by their
// caller; functions that take the App take the lock themselves around their
// database steps and are called without it, because they wait on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "centre/centre.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"

namespace crm_sync {

using db::Json;

// ---- The error of a sync step -----------------------------------------------

// Either the centre gave no HTTP answer (Offline), or the step failed with an
// error text (Failed). A database failure inside a sync step is Failed with the
// database layer's text.
class SyncError {
 public:
  static SyncError offline() { return SyncError(); }
  // Failed with that error.
  SyncError(db::AppError failure) : m_failure(std::move(failure)) {}

  bool is_offline() const { return !m_failure.has_value(); }
  // The error of a Failed step; call only when !is_offline().
  const db::AppError& failure() const { return *m_failure; }
  // A Failed step whose error is the ended session at the centre (code unauthorized).
  bool ended_session() const;
  // "Offline", or Failed followed by the quoted error text in parentheses:
  // the form written to the error output.
  std::string printed() const;

 private:
  SyncError() = default;
  std::optional<db::AppError> m_failure;
};

// The result of a sync step: a value, or a SyncError. A db::AppError converts
// to Failed, so CRM_TRY of a database step works inside a sync step.
template <class T>
class [[nodiscard]] SyncResult {
 public:
  SyncResult(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  SyncResult(SyncError error) : m_state(std::in_place_index<1>, std::move(error)) {}
  SyncResult(db::AppError error) : m_state(std::in_place_index<1>, SyncError(std::move(error))) {}

  bool ok() const { return m_state.index() == 0; }
  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  const SyncError& error() const& { return std::get<1>(m_state); }
  SyncError&& error() && { return std::get<1>(std::move(m_state)); }

 private:
  std::variant<T, SyncError> m_state;
};

template <>
class [[nodiscard]] SyncResult<void> {
 public:
  SyncResult() = default;
  SyncResult(SyncError error) : m_error(std::move(error)) {}
  SyncResult(db::AppError error) : m_error(SyncError(std::move(error))) {}

  bool ok() const { return !m_error.has_value(); }
  void value() const {}
  const SyncError& error() const& { return *m_error; }
  SyncError&& error() && { return std::move(*m_error); }

 private:
  std::optional<SyncError> m_error;
};

// What a sender gives back for one outbox row: success (done, waiting, or put
// into the batch), Offline, or Failed. The push loop ends the run on Offline
// and on the ended session, and reschedules the row on any other Failed.
using RowOutcome = SyncResult<void>;

// ---- Outbox rows and desk records -----------------------------------------------

// One row of sync_outbox as the push loop reads it.
struct OutboxRow {
  std::string tbl;                 // empty when the column is not text
  std::int64_t row_id = 0;         // 0 when the column is not a whole number
  std::optional<std::string> ext;  // trimmed; none when NULL or blank
  bool deleted = false;
  std::string at;  // the version of the change: milliseconds, no zone letter
  std::int64_t attempts = 0;
  // Whose change the row carries, to go under their own centre key; none for
  // work with no person behind it, which goes under the background key.
  std::optional<std::int64_t> author;
};

// Reads one row of the due query ({tbl, row_id, ext, deleted, at, attempts, author_id}).
OutboxRow read_outbox_row(const Json& row);

// One outbox entry a desk record settles once it was sent.
struct OutboxEntry {
  std::string tbl;
  std::int64_t row_id = 0;
  std::string at;
};

// One record of the centre's desk service on its way there; it lives only in
// the batch of one push run. `outbox_entries` never leave the desk.
struct DeskRecord {
  std::string kind;  // call, script, template, automation, automation_run, campaign, setting, lead_extra
  std::string key;
  Json data = Json::object();  // an empty object for a deletion
  bool deleted = false;
  std::vector<OutboxEntry> outbox_entries;
  std::optional<std::int64_t> author;  // whose key carries it; none: the background key
};

using DeskBatch = std::vector<DeskRecord>;

// The records of kind "setting" or "script" (sent only under an administrator's
// key) and all the others, each in the batch's order.
std::pair<DeskBatch, DeskBatch> split_admin_records(const DeskBatch& batch);

// ---- Requests to the centre ---------------------------------------------------

// One request through centre::request_as: no answer is Offline; a 401 (also
// the client's own answer when nobody's key can carry it) is Failed
// "unauthorized: Your session with the centre has ended. Sign in again.";
// an answer too large to read is Failed with kOversizedAnswer; every other
// status comes back as the reply. A 5xx, an unreadable success and an
// oversized answer are noted as the running cycle's trouble. Never fails for
// a database reason.
SyncResult<centre::CentreReply> centre_request(db::App& app, std::optional<std::int64_t> user, std::string_view method,
                                               std::string_view path, const centre::QueryPairs& query = {},
                                               const std::optional<Json>& body = std::nullopt,
                                               const centre::RequestOptions& options = {});
// Notes a read the centre refused (any answer but a 2xx) as the running
// cycle's trouble: what it would have brought did not come in, so the cycle
// must not end saying it synced.
void note_refused_read(const centre::CentreReply& reply);
// GET with no particular person, no query, no body and default options.
SyncResult<centre::CentreReply> centre_get(db::App& app, std::string_view path);

// The sentence shown for a change the centre refused: the message of
// centre::status_error, followed by " (name: error)" of the first member of the
// reply's field errors (in name order) when that member holds a text.
std::string refusal_text(const centre::CentreReply& reply);
// A refusal worth retrying as a Failed error: the code of centre::status_error
// with refusal_text as its message.
db::AppError refusal_error(const centre::CentreReply& reply);

// ---- One Idempotency-Key per request ---------------------------------------------

// One request a change makes to the centre: the row that carries the change
// and what is asked of the centre ("create", "complete:81", …), named so that
// two different requests never share a name.
struct RequestName {
  std::string tbl;
  std::int64_t row_id = 0;
  std::string request;
};
// A request as its key was first sent with. A kept key belongs to this one
// request: every retry sends the very method, path and body again, whatever
// the row holds by then, and its answer is taken in by `meant`, what the
// desk meant by it in its own terms (the stage a move went to, the title a
// follow-up was made with). Only after that is what still differs sent, as a
// new request with a new key.
struct KeptRequest {
  std::string method;
  std::string path;
  Json body;  // null: no body
  Json meant = nullptr;
};
// A request under its key, as it goes out.
struct KeyedRequest {
  std::string key;
  KeptRequest request;
};
// A kept request's answer, with the request as it was sent.
struct KeyedReply {
  centre::CentreReply reply;
  KeptRequest sent;
};

// The key kept for that request since its first attempt, else a new one,
// stored before it is ever sent, so that every retry (after a lost answer, a
// busy centre or a restart) repeats the same request. Caller holds the lock.
db::Result<std::string> kept_request_key(db::Connection& conn, const RequestName& name);
// The same, taking the lock itself.
SyncResult<std::string> request_key(db::App& app, const RequestName& name);
// The request kept under `name`, else `fresh` kept under a new key (or under
// `key`, one an older desk kept elsewhere), committed before it is ever sent.
// A key kept without its request (by an older desk) takes `fresh` as its own.
// Caller holds the lock.
db::Result<KeyedRequest> keep_request(db::Connection& conn, const RequestName& name, const KeptRequest& fresh,
                                      const std::optional<std::string>& key = std::nullopt);
// The request kept under `name` with its key; none when nothing is in flight
// (or only a key an older desk kept without its request). Caller holds the lock.
db::Result<std::optional<KeyedRequest>> kept_request(db::Connection& conn, const RequestName& name);
// Whether any request of that row is kept, waiting for its answer. Caller holds the lock.
db::Result<bool> has_kept_requests(db::Connection& conn, std::string_view tbl, std::int64_t row_id);
// Forgets the key once the centre's answer to the request has been taken in,
// in the same transaction that takes it in. Caller holds the lock.
db::Result<void> forget_request_key(db::Connection& conn, const RequestName& name);
// Forgets the keys of every request of one row: it has left the outbox for good.
db::Result<void> forget_request_keys(db::Connection& conn, std::string_view tbl, std::int64_t row_id);
// The error a row keeps when the centre took a request but its answer could
// not be read: the row asks again with the same key and reads the answer then.
inline constexpr std::string_view kUnreadableAnswer = "The centre's answer could not be read.";
// The error of a request whose answer was larger than the desk reads.
inline constexpr std::string_view kOversizedAnswer = "The centre's answer was too large to read.";
// How many refusals whose body could not be read one kept request meets
// before its change ends as refused (see weigh_unread_refusal).
inline constexpr std::int64_t kUnreadRefusalsAtMost = 4;
// What a sender makes of a refusal (a 4xx) whose body could not be read:
// none when the reply is no such refusal; wait while the request kept under
// its key has met fewer than kUnreadRefusalsAtMost of them (the row keeps
// the busy kUnreadableAnswer error and asks again under that key); ended from
// then on: the sender ends the change as refused, after reading what the
// centre holds where the outcome is not known.
enum class UnreadRefusal { none, wait, ended };
// Judges `reply` to the request kept under `name` and, for an unreadable
// refusal, counts it against that request in a commit of its own, before the
// caller settles anything by it. Call without the lock.
SyncResult<UnreadRefusal> weigh_unread_refusal(db::App& app, const RequestName& name, const centre::CentreReply& reply);
// The busy kUnreadableAnswer error a row keeps while it waits.
db::AppError unread_answer_error();
// Sends one kept request under its key. Call without the lock.
SyncResult<centre::CentreReply> send_keyed(db::App& app, std::optional<std::int64_t> user, const KeyedRequest& keyed,
                                           const centre::RequestOptions& options = {});
// Sends the request kept under `name`, else `fresh` under a new key: the
// answer with the request actually sent. Call without the lock.
SyncResult<KeyedReply> keyed_request(db::App& app, std::optional<std::int64_t> user, const RequestName& name,
                                     const KeptRequest& fresh, const centre::RequestOptions& options = {});
// The same for a request whose body follows from its name alone (a message,
// a touch): only the answer.
SyncResult<centre::CentreReply> keyed_request(db::App& app, std::optional<std::int64_t> user, const RequestName& name,
                                              std::string_view method, std::string_view path,
                                              const std::optional<Json>& body);
// Sends the request kept under `name` again when one is in flight; none when
// nothing is. Call without the lock.
SyncResult<std::optional<KeyedReply>> resend_kept_request(db::App& app, std::optional<std::int64_t> user,
                                                          const RequestName& name);

// ---- Outbox bookkeeping (the caller holds the database lock) -------------------

// After a failure worth retrying: attempts + 1, next try after 15 s × 2^n
// (n = the attempts read, at most 6), `error` as last_error. Changed rows.
db::Result<std::int64_t> schedule_outbox_retry(db::Connection& conn, const OutboxRow& row, std::string_view error);
// The time a row tried `attempts` times before is due again: 15 s × 2^n from
// now (n = attempts, at most 6), in the outbox's time form.
std::string retry_time(std::int64_t attempts);
// The rows that wait for `author`'s own centre key (the changes they made,
// held with a `forbidden` error) are due at once: called when the author
// signs in here, so their work does not sit out the rest of a backoff.
db::Result<std::int64_t> wake_rows_of_author(db::Connection& conn, std::int64_t author);
// After the centre took a row: removes it only if it still holds the version
// sent, and then forgets its requests' keys. Changed rows.
db::Result<std::int64_t> drop_outbox_row(db::Connection& conn, const OutboxRow& row);
// A permanent refusal: removes the row whatever its version and forgets its
// requests' keys, then notifies everyone with a sync.failed event. No event
// when the delete failed.
db::Result<void> fail_outbox_row(db::Connection& conn, const OutboxRow& row, std::string_view title,
                                 std::string_view body, std::optional<std::int64_t> lead_id);
// The sync.failed event (notice for everyone) alone; the outbox is not touched.
db::Result<void> emit_sync_failed(db::Connection& conn, std::string_view title, std::string_view body,
                                  std::optional<std::int64_t> lead_id);
// The centre's last known copy of a local row; an empty object when none or not an object.
db::Result<Json> load_server_copy(db::Connection& conn, std::string_view tbl, std::int64_t row_id);
// Keeps the centre's copy of a local row in sync_meta, as compact JSON.
db::Result<void> save_server_copy(db::Connection& conn, std::string_view table, std::int64_t row_id, const Json& value);
// Whether the local row has a change the centre has not taken yet.
db::Result<bool> has_pending_change(db::Connection& conn, std::string_view tbl, std::int64_t row_id);
// Whether the workspace is linked (sync_control.active = 1); false on any failure.
using centre::is_linked;

// A time re-written for the centre: the same instant in UTC, whole seconds,
// "+00:00". Text that is not an RFC 3339 date-time comes back unchanged.
std::string normalize_time(std::string_view text);

// ---- The push loop and its senders ----------------------------------------------

// One push run: the due rows (at most 300, in table order) handed to their
// senders, then the batch of desk records. Call without the database lock.
SyncResult<void> push_outbox(db::App& app);
// Takes the lock and removes the row for the version read.
RowOutcome finish_outbox_row(const OutboxRow& row, db::App& app);
// Settles one source request by the centre's reply (none: nothing was asked).
RowOutcome refuse_outbox_row(const OutboxRow& row, db::App& app, const std::optional<centre::CentreReply>& reply,
                             std::string_view title);

// The desk records of calls, scripts, templates, automations, their runs and
// campaigns: appends at most one record to the batch. Caller holds the lock.
db::Result<void> push_desk_record(db::Connection& conn, const OutboxRow& row, DeskBatch& batch);
// Sends records to the desk service, 100 a request, and settles their outbox
// entries. `person` none: the key is picked for background work.
SyncResult<void> send_desk_records(db::App& app, std::optional<std::int64_t> person, const DeskBatch& records);
// Puts the setting record `key` ("goals", "stages", "sources", "courses",
// "workspace") into the batch, carrying the row's outbox entry. Caller holds the lock.
db::Result<void> push_settings(db::Connection& conn, std::string_view key, const OutboxRow& row, DeskBatch& batch);
// Sends or settles one outbox row of `activities`; takes the lock itself.
RowOutcome push_touch(db::App& app, const OutboxRow& row);
// Sends or settles one outbox row of `leads`; may append a "lead_extra" record.
RowOutcome push_lead(db::App& app, const OutboxRow& row, DeskBatch& batch);
// Sends or settles one outbox row of `tasks`.
RowOutcome push_follow_up(db::App& app, const OutboxRow& row);
// A row whose author holds no centre key on this desk waits for them, since a
// change never goes under another person's key: the Failed `forbidden` error
// it keeps meanwhile (everyone told once, see note_author_wait), or nothing
// to wait for (no author, or one with a key). `noun` names the change, and
// the notice links `lead_id` when given.
std::optional<RowOutcome> wait_for_author(db::App& app, const OutboxRow& row, std::string_view noun,
                                          std::optional<std::int64_t> lead_id = std::nullopt);

// ---- The centre's people ----------------------------------------------------------

// Whether a list of the centre's people was read to its end.
enum class OwnerList { complete, partial };
// Creates, updates and (only after a complete, non-empty list) deactivates the
// local users of the centre's owner options. Runs inside the caller's pull
// transaction; the first failed statement ends it with its error.
db::Result<void> apply_owner_options(db::Connection& conn, const Json& items, OwnerList read);

// ---- The other steps of the cycle -------------------------------------------------

// The pull of the centre's changes; its failure ends the cycle.
SyncResult<void> pull_centre(db::App& app);
// Uploads the call recordings that wait for the centre; a failure of a single
// upload is kept on its row, only Offline or a database failure ends the step.
SyncResult<void> upload_recordings(db::App& app);
// One pass of the queue of outgoing messages through the centre.
SyncResult<void> send_queued_messages(db::App& app);
// Gives the centre the default library on behalf of `person` (an
// administrator holding a centre key); marks it seeded.
SyncResult<void> seed_library(db::App& app, std::int64_t person);

}  // namespace crm_sync

// Evaluates a SyncResult; returns its error from the enclosing function, or yields its value.
#define SYNC_TRY(expr)                                    \
  __extension__({                                         \
    auto _sync_r = (expr);                                \
    if (!_sync_r.ok()) return std::move(_sync_r).error(); \
    std::move(_sync_r).value();                           \
  })
