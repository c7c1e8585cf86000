// A campaign going out: its start, the batch jobs that queue its messages a
// slice a second, the scheduled starts, and its figures.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <limits>

#include "db/transaction.hpp"
#include "flow/campaigns.hpp"

namespace flow {
namespace {

using db::Json;

// While linked, a campaign from the desk reaches at most this many families.
constexpr std::int64_t kLinkedLimit = 200;

std::string message_counts_sql() {
  return std::string("SELECT COUNT(*) AS total_n, ") + std::string(OUTGOING_FIGURES) +
         " FROM messages WHERE campaign_id = ?1 AND direction = 'out'";
}

Json figures(std::int64_t recipients, std::int64_t sent = 0, std::int64_t delivered = 0, std::int64_t read = 0,
             std::int64_t replied = 0, std::int64_t failed = 0) {
  return Json{{"recipients", recipients}, {"sent", sent},    {"delivered", delivered}, {"read", read},
              {"replied", replied},       {"failed", failed}};
}

// Figures of a campaign that went out: counted over its messages once one of
// them carries its id, else as stored when it started.
db::Result<Json> gone_out_stats(db::Connection& conn, Json campaign) {
  const std::int64_t id = json_i64(campaign, "id");
  const Json stored = db::member_or_null(campaign, "stats");
  const Json counts = CRM_TRY(db::query_one(conn, message_counts_sql(), {id}));
  const std::int64_t total = json_i64(counts, "total_n");
  if (total == 0) {
    campaign["stats"] = figures(json_i64(stored, "recipients"), json_i64(stored, "sent"), json_i64(stored, "delivered"),
                                json_i64(stored, "read"), json_i64(stored, "replied"), json_i64(stored, "failed"));
    return campaign;
  }
  const std::int64_t replied = CRM_TRY(db::query_i64(
      conn, "SELECT COUNT(DISTINCT lead_id) FROM messages WHERE campaign_id = ?1 AND direction = 'in'", {id}));
  campaign["stats"] =
      figures(std::max(total, json_i64(stored, "recipients")), json_i64(counts, "sent_n"),
              json_i64(counts, "delivered_n"), json_i64(counts, "read_n"), replied, json_i64(counts, "failed_n"));
  return campaign;
}

bool has_not_gone_out(const Json& campaign) {
  const Json& status = db::member_or_null(campaign, "status");
  return status == "draft" || status == "scheduled";
}

// The audience a draft would reach now: its stored segment on its stored
// channel (the empty text when that is not a text).
AudienceAsk audience_ask(const Json& campaign) {
  return {db::member_or_null(campaign, "segment"), db::json_text(db::member_or_null(campaign, "channel"))};
}

// How many families each batch job queues: the audience in about 14 jobs, 2
// to 220 a job. With a batch a second a large audience goes out at 220
// messages a second, which the pass's own limits still carry whole: it sends
// up to 300 messages and takes up to 400 jobs, and an app message's delivery
// and reading are a job each.
constexpr std::int64_t kLargestBatch = 220;
std::int64_t batch_size(std::int64_t recipients) {
  return std::clamp<std::int64_t>((recipients + 13) / 14, 2, kLargestBatch);
}

std::optional<std::string> nonblank_text(const Json& value) {
  if (!value.is_string() || db::trim(value.get<std::string>()).empty()) return std::nullopt;
  return value.get<std::string>();
}

struct FinalText {
  std::optional<std::string> subject;
  std::string body;
  std::optional<std::int64_t> template_used;
};

// The campaign's own subject and body; a blank body takes the template's, and a
// missing subject the template's too.
db::Result<FinalText> final_text(db::Connection& conn, const Json& campaign) {
  FinalText text{nonblank_text(db::member_or_null(campaign, "subject")),
                 db::json_text(db::member_or_null(campaign, "body")), std::nullopt};
  const auto template_id = db::whole_number(db::member_or_null(campaign, "template_id"));
  if (!template_id) return text;
  const auto row =
      CRM_TRY(db::query_opt(conn, "SELECT id, subject, body FROM templates WHERE id = ?1", {*template_id}));
  if (!row) return text;
  text.template_used = json_i64(*row, "id");
  if (!db::trim(text.body).empty()) return text;
  text.body = db::json_text(db::member_or_null((*row), "body"));
  if (!text.subject && db::member_or_null((*row), "subject").is_string())
    text.subject = db::member_or_null((*row), "subject").get<std::string>();
  return text;
}

db::Result<void> check_can_start(db::Connection& conn, const Json& campaign) {
  const Json& status = db::member_or_null(campaign, "status");
  if (status != "draft" && status != "scheduled")
    return db::app_error(db::ErrorCode::conflict, "This campaign has already gone out.");
  const Json& channel = db::member_or_null(campaign, "channel");
  if (!(channel == "app" || channel == "sms" || channel == "email"))
    return db::invalid("Choose how to send it: the Corvantis app, SMS or e-mail.");
  if (channel_switched_off(conn, channel.get<std::string>()))
    return db::invalid(std::string(channel_label(channel.get<std::string>())) + " is switched off in Settings.");
  return {};
}

db::Result<void> check_audience_size(db::Connection& conn, std::int64_t reachable) {
  if (reachable == 0) return db::invalid("Nobody in this audience can be reached on this channel.");
  if (reachable > kLinkedLimit && is_linked(conn))
    return db::invalid("This campaign would reach " + std::to_string(reachable) +
                       " families; a campaign from this app reaches at most 200 for now. Narrow the audience.");
  return {};
}

// The audience of a campaign going out is kept one family a row, in its
// order from position 0; each batch job carries the position of the next
// family to reach, reads its slice from there and drops the rows it queued,
// so a batch costs the same at the first family and the last.
constexpr std::string_view kStoreRecipients = R"sql(
  INSERT INTO campaign_recipients (campaign_id, position, lead_id)
  SELECT ?1, ?3 + key, value FROM json_each(?2))sql";
constexpr std::string_view kDropRecipients = "DELETE FROM campaign_recipients WHERE campaign_id = ?1";
constexpr std::string_view kBatchRecipients = R"sql(
  SELECT position, lead_id FROM campaign_recipients WHERE campaign_id = ?1 AND position >= ?2 AND position < ?3
  ORDER BY position)sql";
constexpr std::string_view kDropQueued = "DELETE FROM campaign_recipients WHERE campaign_id = ?1 AND position < ?2";
// The position after the last family still to reach (0 when none is left).
constexpr std::string_view kRecipientsEnd =
    "SELECT COALESCE(MAX(position) + 1, 0) FROM campaign_recipients WHERE campaign_id = ?1";

// A start that stores its audience a piece at a time claims the campaign's
// rows with its own number. Another start of the same campaign during a break (by hand in
// another window, or the clock's) begins by dropping every row and stores its
// own claim, so after a break each start knows whether the rows stored are
// still its own: two starts never write into one audience.
constexpr std::string_view kClaim = "INSERT INTO campaign_send_claims (campaign_id, claim) VALUES (?1, ?2)";
constexpr std::string_view kClaimHolder = "SELECT claim FROM campaign_send_claims WHERE campaign_id = ?1";
constexpr std::string_view kDropClaim = "DELETE FROM campaign_send_claims WHERE campaign_id = ?1";

// The campaign's rows dropped, and with them any start's claim on them.
db::Result<void> drop_recipients(db::Connection& conn, std::int64_t campaign_id) {
  CRM_TRY(db::execute_sql(conn, kDropRecipients, {campaign_id}));
  CRM_TRY(db::execute_sql(conn, kDropClaim, {campaign_id}));
  return {};
}

// A number no other start in this program has: starts of one workspace run in
// this one program.
std::int64_t new_claim() {
  static std::atomic<std::int64_t> last{0};
  return ++last;
}

// The families of `ids` from position `from` on (all of them by default)
// stored at their positions; storing from 0 drops what the campaign kept before.
db::Result<void> store_recipients(db::Connection& conn, std::int64_t campaign_id, const std::vector<std::int64_t>& ids,
                                  std::size_t from = 0, std::size_t count = std::numeric_limits<std::size_t>::max()) {
  if (from == 0) CRM_TRY(drop_recipients(conn, campaign_id));
  const auto first = ids.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(count, ids.size() - from));
  const std::string slice = Json(std::vector<std::int64_t>(first, last)).dump();
  CRM_TRY(db::execute_sql(conn, kStoreRecipients, {campaign_id, slice, static_cast<std::int64_t>(from)}));
  return {};
}

Json batch_payload(std::int64_t campaign_id, const Json& batch, std::int64_t total, std::int64_t next) {
  return Json{{"campaign_id", campaign_id}, {"batch", batch}, {"total", total}, {"next", next}};
}

enum class RecipientRows { to_store, stored };

// Marks the campaign sending, stores its audience (unless already stored)
// and queues its first batch as one write, so a failed insert never leaves a
// campaign `sending` with nothing queued.
db::Result<void> mark_sending(db::Connection& conn, std::int64_t id, const FinalText& text,
                              const std::vector<std::int64_t>& ids, RecipientRows rows) {
  const auto recipients = static_cast<std::int64_t>(ids.size());
  return db::in_transaction(conn, [&]() -> db::Result<void> {
    CRM_TRY(db::update_row(conn, "campaigns", id,
                           Json{{"status", "sending"},
                                {"subject", text.subject ? Json(*text.subject) : Json(nullptr)},
                                {"body", text.body},
                                {"stats", figures(recipients)}}));
    if (rows == RecipientRows::to_store) CRM_TRY(store_recipients(conn, id, ids));
    if (rows == RecipientRows::stored) CRM_TRY(db::execute_sql(conn, kDropClaim, {id}));
    CRM_TRY(enqueue_job(conn, "campaign_batch", 0, batch_payload(id, batch_size(recipients), recipients, 0)));
    return {};
  });
}

std::vector<std::int64_t> whole_number_ids(const Json& value) {
  std::vector<std::int64_t> ids;
  if (!value.is_array()) return ids;
  for (const auto& element : value)
    if (const auto id = element.is_number_integer() ? db::whole_number(element) : std::nullopt) ids.push_back(*id);
  return ids;
}

void queue_one(db::Connection& conn, const Json& campaign, std::int64_t campaign_id, std::int64_t lead_id) {
  const Json& subject = db::member_or_null(campaign, "subject");
  auto queued = queue_message(conn, {.lead_id = lead_id,
                                     .channel = db::json_text(db::member_or_null(campaign, "channel")),
                                     .subject = db::json_optional_text(subject),
                                     .body = db::json_text(db::member_or_null(campaign, "body")),
                                     .template_id = db::whole_number(db::member_or_null(campaign, "template_id")),
                                     .campaign_id = campaign_id});
  if (!queued.ok())
    std::cerr << "[crm] campaign " << campaign_id << ", lead " << lead_id << ": " << queued.error().text() << std::endl;
}

// The instant a second after the pass's own. The next batch is due then, not
// a second after the moment this batch ends: a pass that ran into the next
// second (a busy machine, a long share of other work) would otherwise make the
// next pass, a second after this one began, find it not yet due, and the
// campaign would lose a whole second.
std::string second_after(const std::string& pass_time) {
  const auto pass = db::parse_instant(pass_time);
  return pass ? db::format_instant(*pass + 1) : db::seconds_from_now(1);
}

// After a batch that took the families before position `next`: the job for
// the rest with its progress, or the campaign's end.
db::Result<void> after_batch(db::Connection& conn, const Json& campaign, const Json& payload, std::int64_t next,
                             const std::string& pass_time) {
  const std::int64_t id = json_i64(campaign, "id");
  const std::int64_t total = json_i64(payload, "total");
  const std::int64_t remaining = std::max<std::int64_t>(0, CRM_TRY(db::query_i64(conn, kRecipientsEnd, {id})) - next);
  const std::int64_t queued = total - remaining;
  Json data{{"campaign_id", id}, {"queued", queued}, {"recipients", total}};
  if (remaining > 0) {
    CRM_TRY(enqueue_job_at(conn, "campaign_batch", second_after(pass_time),
                           batch_payload(id, payload.value("batch", Json()), total, next)));
    const std::string body = std::to_string(queued) + " of " + std::to_string(total);
    CRM_TRY(db::emit_event(conn, "campaign.progress", "Campaign is going out", body, std::nullopt, std::nullopt,
                           db::Notify::no, data));
    return {};
  }
  CRM_TRY(db::update_row(conn, "campaigns", id, Json{{"status", "sent"}, {"sent_at", pass_time}}));
  data["done"] = true;
  CRM_TRY(db::emit_event(conn, "campaign.progress",
                         "Campaign sent: " + db::json_text(db::member_or_null(campaign, "name")),
                         std::to_string(total) + " messages", std::nullopt,
                         db::whole_number(db::member_or_null(campaign, "created_by")), db::Notify::yes, data));
  return {};
}

// The job's payload in the form that carries a cursor. A job written before
// the audience was kept apart carries the rest of the audience itself: that
// rest is stored from position 0 and the job rewritten in the same write, so
// that a batch run again after a failure never queues a family twice.
db::Result<Json> cursor_payload(db::Connection& conn, std::int64_t job_id, const Json& payload) {
  if (!payload.contains("lead_ids")) return payload;
  const std::int64_t campaign_id = json_i64(payload, "campaign_id");
  CRM_TRY(store_recipients(conn, campaign_id, whole_number_ids(payload["lead_ids"])));
  Json rewritten = batch_payload(campaign_id, payload.value("batch", Json()), json_i64(payload, "total"), 0);
  CRM_TRY(db::execute_sql(conn, "UPDATE jobs SET payload_json = ?1 WHERE id = ?2", {rewritten.dump(), job_id}));
  return rewritten;
}

// Where a batch stands: its job's payload (in the cursor's form), the next
// family to queue and the position its slice ends before.
struct Batch {
  std::int64_t job_id = 0;
  Json payload;
  std::int64_t next = 0;
  std::int64_t end = 0;
};

db::Result<Batch> start_batch(db::Connection& conn, std::int64_t job_id, const Json& payload) {
  Batch batch{job_id, CRM_TRY(cursor_payload(conn, job_id, payload))};
  const std::int64_t size = json_i64(batch.payload, "batch");
  batch.next = json_i64(batch.payload, "next");
  batch.end = batch.next + (size < 2 ? 1 : size);
  return batch;
}

db::Result<void> mark_taken(db::Connection& conn, std::int64_t job_id) {
  CRM_TRY(db::execute_sql(conn, "UPDATE jobs SET done = 1 WHERE id = ?1", {job_id}));
  return {};
}

enum class Piece { more, last };

// One piece of a batch, as one write: the families of the slice from the
// cursor on, until the slice's end or the share's, with the rows of those
// queued dropped; the piece that ends the slice also writes the job for the
// rest (or the campaign's end) and marks its own job taken. A campaign no
// longer `sending` (stopped meanwhile) queues nothing more and drops the
// families it will not reach.
db::Result<Piece> queue_piece(const PassHolds& holds, Batch& batch, const std::string& pass_time) {
  db::Connection& conn = holds.conn();
  const std::int64_t campaign_id = json_i64(batch.payload, "campaign_id");
  const auto campaign = CRM_TRY(db::query_opt(conn, "SELECT * FROM campaigns WHERE id = ?1", {campaign_id}));
  if (!campaign || db::member_or_null((*campaign), "status") != "sending") {
    CRM_TRY(drop_recipients(conn, campaign_id));
    CRM_TRY(mark_taken(conn, batch.job_id));
    return Piece::last;
  }
  const Json slice = CRM_TRY(db::query_json(conn, kBatchRecipients, {campaign_id, batch.next, batch.end}));
  bool share_over = false;
  for (std::size_t at = 0; at < slice.size() && !share_over; ++at) {
    queue_one(conn, *campaign, campaign_id, json_i64(slice[at], "lead_id"));
    batch.next = json_i64(slice[at], "position") + 1;
    share_over = at + 1 < slice.size() && holds.share_over();
  }
  if (!share_over) batch.next = batch.end;
  CRM_TRY(db::execute_sql(conn, kDropQueued, {campaign_id, batch.next}));
  if (share_over) return Piece::more;
  CRM_TRY(after_batch(conn, *campaign, batch.payload, batch.end, pass_time));
  CRM_TRY(mark_taken(conn, batch.job_id));
  return Piece::last;
}

constexpr std::string_view kDueScheduled =
    "SELECT id, channel, segment_json FROM campaigns WHERE status = 'scheduled' AND scheduled_at IS NOT NULL "
    "AND scheduled_at <= ?1";

// The ids the campaign reaches: read ahead when that reading was of the
// campaign as it stands, else read now.
db::Result<std::vector<std::int64_t>> audience_ids(db::Connection& conn, const Json& campaign,
                                                   const ReadyAudience* ready) {
  const std::string channel = db::member_or_null(campaign, "channel").get<std::string>();
  const Json& segment = db::member_or_null(campaign, "segment");
  if (ready && ready->channel == channel && ready->segment == segment) return ready->reachable_ids;
  return CRM_TRY(segment_audience(conn, segment, channel)).reachable_ids;
}

// A campaign that may start, with what it goes out with.
struct Start {
  Json campaign;
  FinalText text;
  std::vector<std::int64_t> ids;
};

db::Result<Start> ready_to_start(db::Connection& conn, std::int64_t campaign_id, const ReadyAudience* ready) {
  Start start{CRM_TRY(db::query_one(conn, "SELECT * FROM campaigns WHERE id = ?1", {campaign_id}))};
  CRM_TRY(check_can_start(conn, start.campaign));
  start.text = CRM_TRY(final_text(conn, start.campaign));
  if (db::trim(start.text.body).empty()) return db::invalid("Write the message first.");
  start.ids = CRM_TRY(audience_ids(conn, start.campaign, ready));
  CRM_TRY(check_audience_size(conn, static_cast<std::int64_t>(start.ids.size())));
  return start;
}

db::Result<void> mark_started(db::Connection& conn, const Start& start, RecipientRows rows) {
  const std::int64_t campaign_id = json_i64(start.campaign, "id");
  const auto reachable = static_cast<std::int64_t>(start.ids.size());
  CRM_TRY(mark_sending(conn, campaign_id, start.text, start.ids, rows));
  if (start.text.template_used) {
    CRM_TRY(db::execute_sql(conn, "UPDATE templates SET usage_count = usage_count + 1 WHERE id = ?1",
                            {*start.text.template_used}));
  }
  CRM_TRY(db::emit_event(conn, "campaign.progress",
                         "Campaign started: " + db::json_text(db::member_or_null(start.campaign, "name")),
                         std::to_string(reachable) + " recipients", std::nullopt, std::nullopt, db::Notify::no,
                         Json{{"campaign_id", campaign_id}, {"queued", 0}, {"recipients", reachable}}));
  return {};
}

// About 2 ms of inserts: the share of a pass's piece of work.
constexpr std::size_t kRecipientsAPiece = 4096;

// The audience of `start` stored a piece at a time, the lock given up between
// pieces when the share is over: 100,000 families in one statement held the
// lock 30 to 50 ms. After a break the campaign is read again: false when it
// changed meanwhile in any way (edited, stopped, deleted, or started by
// another start, which took the rows over), and then the pieces stored go,
// unless they are another start's.
db::Result<bool> store_in_pieces(PassHolds& holds, const Start& start) {
  const std::int64_t campaign_id = json_i64(start.campaign, "id");
  const std::int64_t claim = new_claim();
  for (std::size_t from = 0; from < start.ids.size(); from += kRecipientsAPiece) {
    if (from > 0 && CRM_TRY(holds.share_done())) {
      db::Connection& conn = holds.conn();
      if (CRM_TRY(db::query_value(conn, kClaimHolder, {campaign_id})) != Json(claim)) return false;
      const auto now = CRM_TRY(db::query_opt(conn, "SELECT * FROM campaigns WHERE id = ?1", {campaign_id}));
      if (now != start.campaign) {
        CRM_TRY(drop_recipients(conn, campaign_id));
        return false;
      }
    }
    CRM_TRY(store_recipients(holds.conn(), campaign_id, start.ids, from, kRecipientsAPiece));
    if (from == 0) CRM_TRY(db::execute_sql(holds.conn(), kClaim, {campaign_id, claim}));
  }
  return true;
}

// The audience a start has stored, in the form of one read ahead for the
// campaign as it was when the start read it.
ReadyAudience stored_audience(const Start& start) {
  return {json_i64(start.campaign, "id"), db::member_or_null(start.campaign, "segment"),
          db::member_or_null(start.campaign, "channel").get<std::string>(), start.ids};
}

}  // namespace

db::Result<Started> start_in_pieces(PassHolds& holds, std::int64_t campaign_id, const ReadyAudience* ready) {
  const Start start = CRM_TRY(ready_to_start(holds.conn(), campaign_id, ready));
  if (!CRM_TRY(store_in_pieces(holds, start))) return Started::no;
  // The checks again, in the hold that marks it: the channel's switch, the
  // link and the template may have changed in a break without the campaign.
  const ReadyAudience stored = stored_audience(start);
  auto now = ready_to_start(holds.conn(), campaign_id, &stored);
  if (!now.ok()) {
    CRM_TRY(drop_recipients(holds.conn(), campaign_id));
    return now.error();
  }
  CRM_TRY(mark_started(holds.conn(), now.value(), RecipientRows::stored));
  return Started::yes;
}

db::Result<void> send_campaign(db::Connection& conn, std::int64_t campaign_id, const ReadyAudience* ready) {
  const Start start = CRM_TRY(ready_to_start(conn, campaign_id, ready));
  return mark_started(conn, start, RecipientRows::to_store);
}

namespace {

// A failed batch is tried again on the next pass, this many times in all; a
// batch that keeps failing stops its campaign instead of failing every second
// for as long as the desk runs (and again after every restart).
constexpr std::int64_t kBatchTries = 3;

// What the notice says of why: a sentence written for a person is passed on;
// the database's own text (a statement, a constraint) goes to the log only.
std::string why_not_queued(std::int64_t campaign_id, const db::AppError& failure) {
  if (failure.code() != db::ErrorCode::error) return "Its messages could not be queued: " + failure.message();
  std::cerr << "[crm] campaign " << campaign_id << " stopped: " << failure.text() << std::endl;
  return "Its messages could not be queued.";
}

// The campaign ends `failed`, and the person who sent it finds out.
db::Result<void> stop_failing_campaign(db::Connection& conn, std::int64_t id, const db::AppError& failure) {
  const auto campaign = CRM_TRY(db::query_opt(conn, "SELECT name, created_by FROM campaigns WHERE id = ?1", {id}));
  if (!campaign) return {};
  CRM_TRY(db::execute_sql(conn, "UPDATE campaigns SET status = 'failed' WHERE id = ?1 AND status = 'sending'", {id}));
  CRM_TRY(db::emit_event(
      conn, "campaign.progress", "Campaign stopped: " + db::json_text(db::member_or_null(*campaign, "name")),
      why_not_queued(id, failure), std::nullopt, db::whole_number(db::member_or_null(*campaign, "created_by")),
      db::Notify::yes, Json{{"campaign_id", id}, {"done", true}, {"failed", true}}));
  return {};
}

// A piece that failed wrote nothing and its job stays due: the job counts the
// try, and the last one stops the campaign (its job then finds it stopped).
db::Result<void> count_failed_try(db::Connection& conn, std::int64_t job_id, const Json& payload,
                                  const db::AppError& failure) {
  const std::int64_t tries = json_i64(payload, "tries") + 1;
  if (tries >= kBatchTries) {
    CRM_TRY(stop_failing_campaign(conn, json_i64(payload, "campaign_id"), failure));
    return failure;
  }
  CRM_TRY(db::execute_sql(conn, "UPDATE jobs SET payload_json = json_set(payload_json, '$.tries', ?2) WHERE id = ?1",
                          {job_id, tries}));
  return failure;
}

}  // namespace

db::Result<void> run_campaign_batch(PassHolds& holds, std::int64_t job_id, const Json& payload,
                                    const std::string& pass_time) {
  std::optional<Batch> batch;
  for (;;) {
    db::Connection& conn = holds.conn();
    const auto piece = db::in_transaction(conn, [&]() -> db::Result<Piece> {
      if (!batch) batch = CRM_TRY(start_batch(conn, job_id, payload));
      return queue_piece(holds, *batch, pass_time);
    });
    if (!piece.ok()) return count_failed_try(conn, job_id, payload, piece.error());
    if (piece.value() == Piece::last) return {};
    CRM_TRY(holds.share_done());
  }
}

db::Result<void> run_campaign_batch(db::Connection& conn, std::int64_t job_id, const Json& payload,
                                    const std::string& pass_time) {
  const LockBreak no_break;
  std::vector<Json> replies;
  PassHolds holds(conn, no_break, replies);
  CRM_TRY(run_campaign_batch(holds, job_id, payload, pass_time));
  return holds.end();
}

db::Result<std::optional<ReadyAudience>> read_ready_audience(db::Connection& reader, const Json& campaign) {
  const Json& channel = db::member_or_null(campaign, "channel");
  if (!channel.is_string()) return std::optional<ReadyAudience>();  // refused when it starts
  ReadyAudience audience{
      json_i64(campaign, "id"), db::member_or_null(campaign, "segment"), channel.get<std::string>(), {}};
  audience.reachable_ids = CRM_TRY(segment_audience(reader, audience.segment, audience.channel)).reachable_ids;
  return std::optional<ReadyAudience>(std::move(audience));
}

db::Result<std::vector<ReadyAudience>> read_due_audiences(db::Connection& reader, const std::string& now) {
  const Json due = CRM_TRY(db::query_json(reader, kDueScheduled, {now}));
  std::vector<ReadyAudience> ready;
  for (const auto& campaign : due)
    if (auto audience = CRM_TRY(read_ready_audience(reader, campaign))) ready.push_back(std::move(*audience));
  return ready;
}

db::Result<void> start_due_campaigns(PassHolds& holds, const std::string& pass_time,
                                     const std::vector<ReadyAudience>& ready) {
  const Json due = CRM_TRY(db::query_json(holds.conn(), kDueScheduled, {pass_time}));
  for (const auto& row : due) {
    const std::int64_t id = json_i64(row, "id");
    const auto read_ahead =
        std::find_if(ready.begin(), ready.end(), [id](const ReadyAudience& r) { return r.campaign_id == id; });
    const auto started = start_in_pieces(holds, id, read_ahead == ready.end() ? nullptr : &*read_ahead);
    if (started.ok()) continue;
    if (!holds.conn_after()) return started.error();  // the lock came back poisoned from a break
    std::cerr << "[crm] scheduled campaign: " << started.error().text() << std::endl;
    CRM_TRY(db::update_row(holds.conn(), "campaigns", id, Json{{"status", "draft"}}));
  }
  return {};
}

db::Result<void> start_due_campaigns(db::Connection& conn, const std::string& pass_time,
                                     const std::vector<ReadyAudience>& ready) {
  const LockBreak no_break;
  std::vector<Json> replies;
  PassHolds holds(conn, no_break, replies);
  CRM_TRY(start_due_campaigns(holds, pass_time, ready));
  return holds.end();
}

db::Result<Json> campaign_stats(db::Connection& conn, Json campaign) {
  if (has_not_gone_out(campaign)) {
    const AudienceAsk asks[] = {audience_ask(campaign)};
    campaign["stats"] = figures(CRM_TRY(reachable_counts(conn, asks))[0]);
    return campaign;
  }
  return gone_out_stats(conn, std::move(campaign));
}

db::Result<Json> campaigns_stats(db::Connection& conn, Json campaigns) {
  std::vector<AudienceAsk> asks;
  std::vector<std::size_t> drafts;
  for (std::size_t i = 0; i < campaigns.size(); ++i) {
    if (!has_not_gone_out(campaigns[i])) continue;
    asks.push_back(audience_ask(campaigns[i]));
    drafts.push_back(i);
  }
  const std::vector<std::int64_t> counts = CRM_TRY(reachable_counts(conn, asks));
  for (std::size_t k = 0; k < drafts.size(); ++k) campaigns[drafts[k]]["stats"] = figures(counts[k]);
  for (auto& campaign : campaigns)
    if (!has_not_gone_out(campaign)) campaign = CRM_TRY(gone_out_stats(conn, std::move(campaign)));
  return campaigns;
}

}  // namespace flow
