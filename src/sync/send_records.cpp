// Sending a push run's desk records to the centre's desk service, 100 a
// request, and settling their outbox entries by the centre's answer: a group
// the centre refuses whole goes again record by record, so that one bad record
// does not sink the rest.
#include <algorithm>
#include <map>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"
#include "db/transaction.hpp"
#include "sync/internal.hpp"
#include "sync/lead_copy.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::size_t kRecordsPerRequest = 100;
constexpr std::string_view kAttempts =
    "SELECT COALESCE(MAX(attempts), 0) FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kHeldAttempts = "SELECT attempts FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2";
constexpr std::string_view kPersonName = "SELECT full_name, username FROM users WHERE id = ?1";
constexpr std::string_view kCourseName = "SELECT name FROM courses WHERE id = ?1";

// The push's requests of desk records are kept under this table name, one
// number each, in the order they were first sent.
constexpr std::string_view kBatchTable = "desk_records";
constexpr std::string_view kBatchRequest = "batch";
constexpr std::string_view kRecordsPath = "/desk/records/";
constexpr std::string_view kNextBatch =
    "SELECT COALESCE(MAX(row_id), 0) + 1 FROM sync_request_keys WHERE tbl = 'desk_records'";
constexpr std::string_view kKeptBatches =
    "SELECT row_id FROM sync_request_keys WHERE tbl = 'desk_records' ORDER BY row_id";
constexpr std::string_view kRidesInKeptBatch = R"sql(
  SELECT COUNT(*) FROM sync_request_keys k, json_each(k.request_json, '$.meant.records') r,
    json_each(r.value, '$.entries') e
  WHERE k.tbl = 'desk_records' AND json_extract(e.value, '$.tbl') = ?1 AND json_extract(e.value, '$.row_id') = ?2)sql";
// A stage's or source's row that its own request settled, due again so that
// the setting record that rode along with it is made anew.
constexpr std::string_view kRequeueStage = R"sql(
  INSERT INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts, next_try_at)
  SELECT 'stages', id, external_id, 0, ?2, 0, ?3 FROM stages WHERE id = ?1 ON CONFLICT (tbl, row_id) DO NOTHING)sql";
constexpr std::string_view kRequeueSource = R"sql(
  INSERT INTO sync_outbox (tbl, row_id, ext, deleted, at, attempts, next_try_at)
  SELECT 'sources', id, external_id, 0, ?2, 0, ?3 FROM sources WHERE id = ?1 ON CONFLICT (tbl, row_id) DO NOTHING)sql";

enum class Sent { go_on, stop };

std::string_view refused_noun(std::string_view kind) {
  if (kind == "call") return "A call";
  if (kind == "script") return "A call script";
  if (kind == "template") return "A message template";
  if (kind == "campaign") return "A campaign";
  if (kind == "automation") return "An automation";
  if (kind == "automation_run") return "An automation's run";
  if (kind == "lead_extra") return "A lead's details";
  return "A setting";
}

// A stage or source change has its own request to the centre's CRM, which
// settles its row; the group's setting record only rides along. Were the record
// to settle that row too, a rename the centre has not taken yet would be
// dropped as soon as the colours went through.
bool settled_by_own_push(const DeskRecord& record, const OutboxEntry& entry) {
  return record.kind == "setting" && (entry.tbl == "stages" || entry.tbl == "sources");
}

OutboxRow row_of(const OutboxEntry& entry, std::int64_t attempts = 0) {
  return OutboxRow{entry.tbl, entry.row_id, std::nullopt, false, entry.at, attempts};
}

// A course the centre took in the list is known there by its name, so that
// a rename on the desk is met by it while the rename waits. A course changed
// since the list was made waits for its own list, and keeps its copy.
db::Result<void> copy_course_name(db::Connection& conn, std::int64_t course_id) {
  if (CRM_TRY(has_pending_change(conn, "courses", course_id))) return {};
  const auto course = CRM_TRY(db::query_opt(conn, kCourseName, {course_id}));
  if (!course) return {};
  return save_server_copy(conn, "courses", course_id, Json{{"name", db::member_or_null(*course, "name")}});
}

db::Result<void> settle_accepted(db::Connection& conn, const DeskRecord& record, const OutboxEntry& entry) {
  if (record.kind == "lead_extra") {
    LeadServerCopy copy = CRM_TRY(load_lead_copy(conn, entry.row_id));
    copy.extra = record.data;
    CRM_TRY(save_lead_copy(conn, entry.row_id, copy));
  }
  CRM_TRY(drop_outbox_row(conn, row_of(entry)));
  if (record.kind == "setting" && entry.tbl == "courses") CRM_TRY(copy_course_name(conn, entry.row_id));
  return {};
}

db::Result<void> settle_passing(db::Connection& conn, const OutboxEntry& entry, std::string_view error) {
  const std::int64_t attempts = CRM_TRY(db::query_i64(conn, kAttempts, {entry.tbl, entry.row_id}));
  CRM_TRY(schedule_outbox_retry(conn, row_of(entry, attempts), error));
  return {};
}

db::Result<void> settle_refused(db::Connection& conn, const DeskRecord& record, const OutboxEntry& entry,
                                const centre::CentreReply& reply) {
  const std::string title = std::string(refused_noun(record.kind)) + " was not saved at the centre";
  const std::optional<std::int64_t> lead = entry.tbl == "leads" ? std::optional(entry.row_id) : std::nullopt;
  return fail_outbox_row(conn, row_of(entry), title, refusal_text(reply), lead);
}

// The centre answered 404 to the desk records: whether it has the desk service
// at all. Without one the records wait untouched until a session check finds it.
SyncResult<Sent> probe_desk_service(db::App& app) {
  const centre::CentreReply probe = SYNC_TRY(centre_get(app, "/desk/session/"));
  if (probe.status == 404) {
    auto status = sync_status().lock();  // a poisoned mark does not stop this one flag
    status->desk = false;
    return Sent::stop;
  }
  return reply_class(probe.status) == ReplyClass::accepted ? Sent::go_on : Sent::stop;
}

// ---- One request of records, kept until its answer is taken in ----------------------

// Forgets a request's key, leaving its rows to be made anew. A stage's or
// source's row that its own push settled is queued again, due at `next_try`
// (none: now): the setting record that rode along with it is made only with it.
db::Result<void> give_up_request(db::Connection& conn, const RequestName& name, const DeskBatch& records,
                                 const std::optional<std::string>& next_try) {
  CRM_TRY(forget_request_key(conn, name));
  for (const DeskRecord& record : records)
    for (const OutboxEntry& entry : record.outbox_entries) {
      if (!settled_by_own_push(record, entry)) continue;
      const std::string_view requeue = entry.tbl == "stages" ? kRequeueStage : kRequeueSource;
      CRM_TRY(db::execute_sql(conn, requeue, {entry.row_id, entry.at, next_try}));
    }
  return {};
}

// Whether a kept request carries a setting record the desk has since seen
// overtaken at the centre (see `overtaken`).
db::Result<bool> request_overtaken(db::Connection& conn, const Json& meant, const DeskBatch& records) {
  const Json kept = meant.value("records", Json::array());
  for (std::size_t at = 0; at < records.size() && at < kept.size(); ++at) {
    const auto made_over = db::whole_number(kept[at].value("made_over", Json())).value_or(0);
    if (CRM_TRY(overtaken(conn, records[at], made_over))) return true;
  }
  return false;
}

// A kept request overtaken since is given up before it is sent again; whether it was.
SyncResult<bool> give_up_if_overtaken(db::App& app, const RequestName& name, const KeyedRequest& kept,
                                      const DeskBatch& records) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<bool> {
    if (!CRM_TRY(request_overtaken(conn, kept.request.meant, records))) return false;
    CRM_TRY(give_up_request(conn, name, records, std::nullopt));
    return true;
  });
}

bool desk_service_missing() {
  auto status = sync_status().lock();  // a poisoned mark does not hide one flag
  return status->desk == false;
}

// Whether the request's answer left its key kept: its rows are still in flight.
SyncResult<bool> still_kept(db::App& app, const RequestName& name) {
  return with_database(
      app, [&](db::Connection& conn) -> SyncResult<bool> { return CRM_TRY(kept_request(conn, name)).has_value(); });
}

RequestName batch_name(std::int64_t number) { return {std::string(kBatchTable), number, std::string(kBatchRequest)}; }

Json entries_json(const DeskRecord& record) {
  Json entries = Json::array();
  for (const OutboxEntry& entry : record.outbox_entries)
    entries.push_back({{"tbl", entry.tbl}, {"row_id", entry.row_id}, {"at", entry.at}});
  return entries;
}

// What a kept request of records means on the desk: whose key carries it,
// the outbox entries each record settles, and for a setting record the
// centre's version of its group it was made over.
db::Result<Json> batch_meant(db::Connection& conn, std::optional<std::int64_t> person, const DeskBatch& records) {
  Json kept = Json::array();
  for (const DeskRecord& record : records) {
    Json meant = {{"kind", record.kind},
                  {"key", record.key},
                  {"data", record.data},
                  {"deleted", record.deleted},
                  {"entries", entries_json(record)}};
    if (record.kind == "setting") meant["made_over"] = CRM_TRY(centre_group(conn, record.key)).seq;
    kept.push_back(std::move(meant));
  }
  return Json{{"person", person ? Json(*person) : Json()}, {"records", kept}};
}

DeskBatch batch_of(const Json& meant) {
  DeskBatch batch;
  for (const Json& kept : meant.value("records", Json::array())) {
    DeskRecord record{db::text_member(kept, "kind"),
                      db::text_member(kept, "key"),
                      kept.value("data", Json::object()),
                      kept.value("deleted", false) == true,
                      {},
                      std::nullopt};
    for (const Json& entry : kept.value("entries", Json::array()))
      record.outbox_entries.push_back({db::text_member(entry, "tbl"),
                                       db::whole_number(entry.value("row_id", Json())).value_or(0),
                                       db::text_member(entry, "at")});
    batch.push_back(std::move(record));
  }
  return batch;
}

struct KeptGroup {
  RequestName name;
  KeyedRequest request;
};

// The group as one request under a new key, kept with its body before it leaves.
SyncResult<KeptGroup> keep_group(db::App& app, std::optional<std::int64_t> person, const DeskBatch& group) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<KeptGroup> {
    const RequestName name = batch_name(CRM_TRY(db::query_i64(conn, kNextBatch)));
    auto meant = CRM_TRY(batch_meant(conn, person, group));
    const KeptRequest fresh{"POST", std::string(kRecordsPath), Json{{"records", desk_records_json(group)}},
                            std::move(meant)};
    auto kept = CRM_TRY(keep_request(conn, name, fresh));
    return KeptGroup{name, std::move(kept)};
  });
}

SyncResult<void> forget_group(db::App& app, const RequestName& name) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_request_key(conn, name));
    return {};
  });
}

// A setting record carries its whole group: sent again as it was after the
// centre said it did nothing (busy), it would take back what other desks
// wrote meanwhile. Such a request is given up instead, its rows made anew from
// what the desk holds once it has taken in the others' changes.
bool centre_did_nothing(std::uint16_t status) { return status == 429 || status == 503; }

bool carries_settings(const DeskBatch& records) {
  return std::any_of(records.begin(), records.end(), [](const DeskRecord& record) { return record.kind == "setting"; });
}

bool given_up_on(const centre::CentreReply& reply, const DeskBatch& records) {
  return centre_did_nothing(reply.status) && carries_settings(records);
}

SyncResult<void> send_one_by_one(db::App& app, std::optional<std::int64_t> person, const DeskBatch& group) {
  for (const DeskRecord& record : group) {
    const DeskBatch single{record};
    const KeptGroup kept = SYNC_TRY(keep_group(app, person, single));
    const centre::CentreReply reply = SYNC_TRY(send_keyed(app, person, kept.request));
    SYNC_TRY(settle_desk_records(app, single, reply, kept.name));
  }
  return {};
}

// A refusal whose body could not be read says nothing of what the centre
// did: the request keeps its key and its entries wait, as after a busy
// centre. Caller holds no lock.
SyncResult<void> hold_unanswered(db::App& app, const DeskBatch& group) {
  const std::string error = unread_answer_error().text();
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(db::in_transaction(conn, [&]() -> db::Result<void> {
      for (const DeskRecord& record : group)
        for (const OutboxEntry& entry : record.outbox_entries)
          if (!settled_by_own_push(record, entry)) CRM_TRY(settle_passing(conn, entry, error));
      return {};
    }));
    return {};
  });
}

// At the bound the group is refused whole, the notices saying why: sent one
// by one, each record would meet the same page.
centre::CentreReply unanswered(const centre::CentreReply& reply) {
  centre::CentreReply named = reply;
  named.message = std::string(kUnreadableAnswer);
  return named;
}

// The centre's answer to one kept request of records. Its key is kept only
// while the answer says nothing of what the centre did (busy, failing, a
// refusal that could not be read): the request then goes again as it was
// before anything newer of its rows.
SyncResult<Sent> answer_group(db::App& app, std::optional<std::int64_t> person, const DeskBatch& group,
                              const RequestName& name, const centre::CentreReply& reply) {
  switch (SYNC_TRY(weigh_unread_refusal(app, name, reply))) {
    case UnreadRefusal::wait:
      SYNC_TRY(hold_unanswered(app, group));
      return Sent::stop;
    case UnreadRefusal::ended:
      SYNC_TRY(settle_desk_records(app, group, unanswered(reply), name));
      return Sent::go_on;
    case UnreadRefusal::none:
      break;
  }
  if (reply.status == 404 && SYNC_TRY(probe_desk_service(app)) == Sent::stop) {
    SYNC_TRY(forget_group(app, name));
    return Sent::stop;
  }
  const ReplyClass answer = reply_class(reply.status);
  if (answer == ReplyClass::refused && group.size() > 1) {
    SYNC_TRY(forget_group(app, name));
    SYNC_TRY(send_one_by_one(app, person, group));
    return Sent::go_on;
  }
  SYNC_TRY(settle_desk_records(app, group, reply, name));
  return answer == ReplyClass::passing ? Sent::stop : Sent::go_on;
}

SyncResult<Sent> send_group(db::App& app, std::optional<std::int64_t> person, const DeskBatch& group) {
  const KeptGroup kept = SYNC_TRY(keep_group(app, person, group));
  const centre::CentreReply reply = SYNC_TRY(send_keyed(app, person, kept.request));
  const Sent sent = SYNC_TRY(answer_group(app, person, group, kept.name, reply));
  // A busy centre stops only the requests kept from earlier runs; this run's
  // other groups go on as before.
  return reply_class(reply.status) == ReplyClass::passing ? Sent::go_on : sent;
}

void add_rows(RowRefs& rows, const DeskBatch& batch) {
  for (const DeskRecord& record : batch)
    for (const OutboxEntry& entry : record.outbox_entries) rows.emplace(entry.tbl, entry.row_id);
}

SyncResult<Sent> send_in_groups(db::App& app, std::optional<std::int64_t> person, const DeskBatch& records) {
  for (std::size_t start = 0; start < records.size(); start += kRecordsPerRequest) {
    const std::size_t end = std::min(records.size(), start + kRecordsPerRequest);
    const DeskBatch group(records.begin() + static_cast<std::ptrdiff_t>(start),
                          records.begin() + static_cast<std::ptrdiff_t>(end));
    if (SYNC_TRY(send_group(app, person, group)) == Sent::stop) return Sent::stop;
  }
  return Sent::go_on;
}

// Each record goes under its author's key and no one else's; records with no
// person behind them are the desk's background work.
struct AuthorGroup {
  std::optional<std::int64_t> author;
  DeskBatch records;
};

std::vector<AuthorGroup> group_by_author(const DeskBatch& records) {
  std::vector<AuthorGroup> groups;
  for (const DeskRecord& record : records) {
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const AuthorGroup& g) { return g.author == record.author; });
    if (group == groups.end()) group = groups.insert(groups.end(), AuthorGroup{record.author, {}});
    group->records.push_back(record);
  }
  return groups;
}

db::Result<void> hold_records_for_author(db::App& app, const AuthorGroup& group) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  return hold_desk_records(**conn, group.records, [&](const DeskRecord& record, const OutboxRow& row) {
    return note_author_wait(**conn, row, *group.author, refused_noun(record.kind));
  });
}

std::string person_name(db::Connection& conn, std::int64_t user_id) {
  const auto rows = db::query_opt(conn, kPersonName, {user_id});
  if (rows.ok() && rows.value())
    for (const char* column : {"full_name", "username"})
      if (std::string name = db::trim(db::json_text(db::member_or_null(*rows.value(), column))); !name.empty())
        return name;
  return "user " + std::to_string(user_id);
}

}  // namespace

ReplyClass reply_class(std::uint16_t status) {
  if (status >= 200 && status <= 299) return ReplyClass::accepted;
  if (status == 0 || status == 429 || status >= 500) return ReplyClass::passing;
  return ReplyClass::refused;
}

Json desk_records_json(const DeskBatch& records) {
  Json out = Json::array();
  for (const DeskRecord& record : records)
    out.push_back({{"kind", record.kind}, {"key", record.key}, {"data", record.data}, {"deleted", record.deleted}});
  return out;
}

namespace {

// The key of one batch is drawn from what it carries: the records and the
// versions of the changes behind them. A batch sent again after a lost answer
// is the same request; any later change makes a new version, so a batch that
// looks the same later (a setting put back as it was) is a new request.
std::string desk_records_key(const Json& sent, const DeskBatch& records) {
  std::string identity = sent.dump();
  for (const DeskRecord& record : records)
    for (const OutboxEntry& entry : record.outbox_entries)
      identity += "\n" + entry.tbl + ":" + std::to_string(entry.row_id) + "@" + entry.at;
  return "crm-records-" + db::token_digest(identity);
}

}  // namespace

SyncResult<centre::CentreReply> post_desk_records(db::App& app, std::optional<std::int64_t> person,
                                                  const DeskBatch& records) {
  const Json sent = desk_records_json(records);
  centre::RequestOptions options;
  options.idempotency_key = desk_records_key(sent, records);
  return centre_request(app, person, "POST", "/desk/records/", {}, Json{{"records", sent}}, options);
}

db::Result<void> settle_entries(db::Connection& conn, const DeskBatch& records, const centre::CentreReply& reply) {
  const ReplyClass answer = reply_class(reply.status);
  for (const DeskRecord& record : records)
    for (const OutboxEntry& entry : record.outbox_entries) {
      if (settled_by_own_push(record, entry)) continue;
      if (answer == ReplyClass::accepted) CRM_TRY(settle_accepted(conn, record, entry));
      if (answer == ReplyClass::passing) CRM_TRY(settle_passing(conn, entry, refusal_text(reply)));
      if (answer == ReplyClass::refused) CRM_TRY(settle_refused(conn, record, entry, reply));
    }
  return {};
}

SyncResult<void> settle_desk_records(db::App& app, const DeskBatch& records, const centre::CentreReply& reply,
                                     const std::optional<RequestName>& kept) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  // One commit for the whole request instead of one per entry keeps the lock
  // short. Entries settled before a failed statement keep their result: what
  // was done is committed all the same.
  auto transaction = CRM_TRY(db::Transaction::begin(**conn));
  if (kept && reply_class(reply.status) != ReplyClass::passing) CRM_TRY(forget_request_key(**conn, *kept));
  if (kept && given_up_on(reply, records)) CRM_TRY(give_up_request(**conn, *kept, records, retry_time(0)));
  const db::Result<void> settled = settle_entries(**conn, records, reply);
  CRM_TRY(transaction.commit());
  return settled.ok() ? SyncResult<void>() : SyncResult<void>(settled.error());
}

db::Result<std::string> note_author_wait(db::Connection& conn, const OutboxRow& row, std::int64_t author,
                                         std::string_view noun, std::optional<std::int64_t> lead_id) {
  const std::string name = person_name(conn, author);
  if (row.attempts == 0)
    CRM_TRY(emit_sync_failed(conn, std::string(noun) + " waits for " + name + " to sign in",
                             "Each change goes to the centre under its author's own Corvantis account; this one "
                             "goes once " +
                                 name + " signs in on this desk.",
                             lead_id));
  return "Waits for " + name + " to sign in on this desk.";
}

db::Result<void> hold_desk_records(db::Connection& conn, const DeskBatch& records, const HoldOne& hold_one) {
  for (const DeskRecord& record : records)
    for (const OutboxEntry& entry : record.outbox_entries) {
      // An entry another push settled in this run (a stage's own request) has nothing left to hold.
      const Json attempts = CRM_TRY(db::query_json(conn, kHeldAttempts, {entry.tbl, entry.row_id}));
      if (attempts.empty()) continue;
      const OutboxRow row = row_of(entry, db::whole_number(attempts[0].value("attempts", Json())).value_or(0));
      const std::string wait = CRM_TRY(hold_one(record, row));
      CRM_TRY(schedule_outbox_retry(conn, row, db::app_error(db::ErrorCode::forbidden, wait).text()));
    }
  return {};
}

SyncResult<RowRefs> resend_kept_desk_records(db::App& app) {
  const Json numbers = SYNC_TRY(with_database(
      app, [&](db::Connection& conn) -> SyncResult<Json> { return CRM_TRY(db::query_json(conn, kKeptBatches)); }));
  RowRefs in_flight;
  bool stopped = desk_service_missing();
  for (const Json& number : numbers) {
    const RequestName name = batch_name(db::whole_number(number.value("row_id", Json())).value_or(0));
    const auto kept = SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<KeyedRequest>> {
      return CRM_TRY(kept_request(conn, name));
    }));
    if (!kept) {
      SYNC_TRY(forget_group(app, name));
      continue;
    }
    const DeskBatch batch = batch_of(kept->request.meant);
    if (SYNC_TRY(give_up_if_overtaken(app, name, *kept, batch))) continue;
    const auto person = db::whole_number(kept->request.meant.value("person", Json()));
    if (!stopped && (!person || holds_centre_key(app, person))) {
      const centre::CentreReply reply = SYNC_TRY(send_keyed(app, person, *kept));
      stopped = SYNC_TRY(answer_group(app, person, batch, name, reply)) == Sent::stop;
      if (!SYNC_TRY(still_kept(app, name))) continue;
    }
    add_rows(in_flight, batch);
  }
  return in_flight;
}

db::Result<bool> rides_in_kept_records(db::Connection& conn, std::string_view tbl, std::int64_t row_id) {
  return CRM_TRY(db::query_i64(conn, kRidesInKeptBatch, {tbl, row_id})) > 0;
}

SyncResult<DeskBatch> settle_groups_the_centre_holds(db::App& app, const DeskBatch& records) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<DeskBatch> {
    DeskBatch left;
    for (const DeskRecord& record : records) {
      if (!CRM_TRY(holds_group(conn, record))) {
        left.push_back(record);
        continue;
      }
      for (const OutboxEntry& entry : record.outbox_entries)
        if (!settled_by_own_push(record, entry)) CRM_TRY(settle_accepted(conn, record, entry));
    }
    return left;
  });
}

DeskBatch without_rows(const DeskBatch& batch, const RowRefs& rows) {
  DeskBatch kept;
  for (const DeskRecord& record : batch) {
    const bool in_flight =
        std::any_of(record.outbox_entries.begin(), record.outbox_entries.end(), [&](const OutboxEntry& entry) {
          return rows.count({entry.tbl, entry.row_id});
        });
    if (!in_flight) kept.push_back(record);
  }
  return kept;
}

SyncResult<void> send_desk_records(db::App& app, std::optional<std::int64_t> person, const DeskBatch& records) {
  if (person) {
    SYNC_TRY(send_in_groups(app, person, records));
    return {};
  }
  for (const AuthorGroup& group : group_by_author(records)) {
    if (group.author && !holds_centre_key(app, group.author)) {
      CRM_TRY(hold_records_for_author(app, group));
      continue;
    }
    if (SYNC_TRY(send_in_groups(app, group.author, group.records)) == Sent::stop) break;
  }
  return {};
}

}  // namespace crm_sync
