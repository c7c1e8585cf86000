// The job runner: queued messages leave through the sandbox while the desk is
// not linked to a centre, and due jobs move sandbox messages along their
// statuses, queue campaigns a batch at a time and hand family replies back to
// the tick; scheduled campaigns start when their time comes.
#include <iostream>
#include <unordered_set>

#include "flow/campaigns.hpp"
#include "flow/flow.hpp"
#include "flow/jobs_statements.hpp"
#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

// A pass sends at most this many messages and takes at most this many jobs;
// the rest waits for the next second.
constexpr std::int64_t kMessagesAPass = 300;
constexpr std::int64_t kJobsAPass = 400;

std::optional<std::int64_t> optional_id(const Json& row, const char* name) {
  return db::whole_number(row.value(name, Json()));
}

bool is_automatic(const Json& message) {
  return optional_id(message, "automation_id") || optional_id(message, "campaign_id");
}

// Sends one queued message in the sandbox: it is `sent` now, and a job decides
// in a second or two whether it reaches the family.
db::Result<void> send_in_sandbox(db::Connection& conn, const Json& message, const std::string& pass_time) {
  const std::int64_t id = json_i64(message, "id");
  const std::int64_t lead_id = json_i64(message, "lead_id");
  const std::string channel = db::json_text(message["channel"]);
  CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = 'sent', sent_at = ?1 WHERE id = ?2", {pass_time, id}));
  if (is_automatic(message)) {
    // A hand-written message was put on the timeline when it was written.
    const Json& subject = message["subject"];
    CRM_TRY(log_message_activity(
        conn, {.lead_id = lead_id,
               .channel = channel,
               .subject = db::json_optional_text(subject),
               .body = message["body"].is_string() ? message["body"].get_ref<const std::string&>() : "",
               .message_id = id,
               .automation_id = optional_id(message, "automation_id"),
               .campaign_id = optional_id(message, "campaign_id")}));
    if (const auto automation_id = optional_id(message, "automation_id"))
      CRM_TRY(complete_automation_step(conn, *automation_id, lead_id, id, pass_time));
  }
  const bool fails = channel == "sms" && is_automatic(message) && draw_chance(0.03);
  CRM_TRY(enqueue_job(conn, "message_step", draw_between(1, 2),
                      Json{{"message_id", id}, {"status", fails ? "failed" : "delivered"}}));
  return emit_message_status(conn, lead_id, id, "sent", channel);
}

db::Result<void> send_or_mark_failed(db::Connection& conn, const Json& message, const std::string& pass_time) {
  auto sent = send_in_sandbox(conn, message, pass_time);
  if (sent.ok()) return {};
  const std::int64_t id = json_i64(message, "id");
  std::cerr << "[crm] message " << id << ": " << sent.error().text() << std::endl;
  CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = 'failed', error = 'It could not be sent.' WHERE id = ?1",
                          {id}));
  return {};
}

// Sends the due queued messages in order. When the pass gives the lock up
// between two of them, the rest is read again: a window may have queued or
// changed messages meanwhile.
db::Result<void> send_queued(PassHolds& holds, const std::string& pass_time) {
  std::int64_t sent = 0;
  bool read_again = true;
  while (read_again && sent < kMessagesAPass) {
    read_again = false;
    const Json due = CRM_TRY(db::query_json(holds.conn(), DUE_QUEUED_MESSAGES, {pass_time, kMessagesAPass - sent}));
    for (const auto& message : due) {
      ++sent;
      CRM_TRY(send_or_mark_failed(holds.conn(), message, pass_time));
      read_again = CRM_TRY(holds.share_done());
      if (read_again) break;
    }
  }
  return {};
}

db::Result<void> mark_delivered(db::Connection& conn, const Json& message, const std::string& pass_time,
                                Sample sample) {
  const std::int64_t id = json_i64(message, "id");
  const std::string channel = db::json_text(message["channel"]);
  CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = 'delivered', delivered_at = ?1 WHERE id = ?2",
                          {pass_time, id}));
  CRM_TRY(emit_message_status(conn, json_i64(message, "lead_id"), id, "delivered", channel));
  const Json read_step{{"message_id", id}, {"status", "read"}};
  if (channel == "email" && draw_chance(0.45))
    CRM_TRY(enqueue_job(conn, "message_step", draw_between(5, 15), read_step));
  if (channel == "app" && draw_chance(0.75)) CRM_TRY(enqueue_job(conn, "message_step", draw_between(3, 10), read_step));
  if (channel == "sms") CRM_TRY(maybe_schedule_reply(conn, message, sample));
  return {};
}

// Moves a sandbox message to the job's status; only sent -> failed,
// sent -> delivered and delivered -> read exist, any other pair is left alone.
db::Result<void> run_message_step(db::Connection& conn, const Json& payload, const std::string& pass_time,
                                  Sample sample) {
  const auto message = CRM_TRY(db::query_opt(
      conn, "SELECT id, lead_id, channel, user_id, automation_id, campaign_id, status FROM messages WHERE id = ?1",
      {json_i64(payload, "message_id")}));
  if (!message) return {};
  const std::string target = db::json_text(payload.value("status", Json()));
  const std::string current = db::json_text((*message)["status"]);
  const std::int64_t id = json_i64(*message, "id");
  const std::int64_t lead_id = json_i64(*message, "lead_id");
  const std::string channel = db::json_text((*message)["channel"]);
  if (target == "failed" && current == "sent") {
    CRM_TRY(db::execute_sql(
        conn, "UPDATE messages SET status = 'failed', error = 'The operator did not accept this number.' WHERE id = ?1",
        {id}));
    return emit_message_status(conn, lead_id, id, "failed", channel);
  }
  if (target == "delivered" && current == "sent") return mark_delivered(conn, *message, pass_time, sample);
  if (target == "read" && current == "delivered") {
    CRM_TRY(db::execute_sql(conn, "UPDATE messages SET status = 'read', read_at = ?1 WHERE id = ?2", {pass_time, id}));
    CRM_TRY(emit_message_status(conn, lead_id, id, "read", channel));
    return maybe_schedule_reply(conn, *message, sample);
  }
  return {};
}

// Runs one due job. A `campaign_batch` job is marked taken by its last
// piece (see run_campaign_batch); every other job is marked first, so that it
// is taken exactly once whatever happens next.
db::Result<void> run_job(PassHolds& holds, const Json& job, const std::string& pass_time, Sample sample,
                         std::vector<Json>& replies) {
  const std::int64_t id = json_i64(job, "id");
  const std::string kind = db::json_text(job["kind"]);
  const Json payload = job["payload"].is_object() ? job["payload"] : Json::object();
  if (kind != "campaign_batch") CRM_TRY(db::execute_sql(holds.conn(), "UPDATE jobs SET done = 1 WHERE id = ?1", {id}));
  if (kind == "reply") {
    replies.push_back(payload);
    return {};
  }
  auto handled = kind == "campaign_batch" ? run_campaign_batch(holds, id, payload, pass_time)
                                          : run_message_step(holds.conn(), payload, pass_time, sample);
  if (!handled.ok()) std::cerr << "[crm] " << kind << ": " << handled.error().text() << std::endl;
  return {};
}

// Takes the due jobs in order; as with the messages, the rest is read again
// after the pass gave the lock up. A job tried once in the pass (a batch
// whose write failed stays due) waits for the next pass.
db::Result<void> run_due_jobs(PassHolds& holds, const std::string& pass_time, Sample sample,
                              std::vector<Json>& replies) {
  std::unordered_set<std::int64_t> tried;
  bool read_again = true;
  while (read_again && static_cast<std::int64_t>(tried.size()) < kJobsAPass) {
    read_again = false;
    const auto limit = kJobsAPass - static_cast<std::int64_t>(tried.size());
    const Json due =
        CRM_TRY(db::query_json(holds.conn(), due_jobs_sql("id, kind, payload_json", "?2"), {pass_time, limit}));
    for (const auto& job : due) {
      if (!tried.insert(json_i64(job, "id")).second) continue;
      CRM_TRY(run_job(holds, job, pass_time, sample, replies));
      read_again = CRM_TRY(holds.share_done());
      if (read_again) break;
    }
  }
  return {};
}

// The share of a family's messages they answer, by who sent the message.
double reply_chance(const Json& message) {
  if (optional_id(message, "campaign_id")) return 0.03;
  if (optional_id(message, "user_id")) return 1.0 / 3.0;
  if (optional_id(message, "automation_id")) return 1.0 / 6.0;
  return 0;
}

}  // namespace

db::Result<void> run_flow_jobs(Linked linked, PassHolds& holds, const std::string& pass_time, Sample sample,
                               const std::vector<ReadyAudience>& ready, std::vector<Json>& replies) {
  if (linked == Linked::no) CRM_TRY(send_queued(holds, pass_time));
  CRM_TRY(run_due_jobs(holds, pass_time, sample, replies));
  return start_due_campaigns(holds, pass_time, ready);
}

// A scheduled campaign whose time has come starts in the pass; the few
// campaigns of a centre make this a read of a small table.
constexpr std::string_view kAnyCampaignDue =
    "SELECT EXISTS (SELECT 1 FROM campaigns WHERE status = 'scheduled' AND scheduled_at IS NOT NULL "
    "AND scheduled_at <= ?1)";

db::Result<bool> flow_jobs_due(Linked linked, db::Connection& conn, const std::string& pass_time) {
  if (linked == Linked::no && CRM_TRY(db::query_i64(conn, ANY_QUEUED_MESSAGE_DUE, {pass_time})) != 0) return true;
  if (CRM_TRY(db::query_i64(conn, any_job_due_sql(std::to_string(kJobsAPass)), {pass_time})) != 0) return true;
  return CRM_TRY(db::query_i64(conn, kAnyCampaignDue, {pass_time})) != 0;
}

db::Result<void> maybe_schedule_reply(db::Connection& conn, const Json& message, Sample sample) {
  if (sample == Sample::no) return {};
  const double chance = reply_chance(message);
  if (chance == 0 || !draw_chance(chance)) return {};
  const std::int64_t lead_id = json_i64(message, "lead_id");
  const std::int64_t waiting = CRM_TRY(db::query_i64(
      conn, "SELECT COUNT(*) FROM messages WHERE lead_id = ?1 AND direction = 'in' AND seen = 0", {lead_id}));
  const std::int64_t pending = CRM_TRY(db::query_i64(
      conn,
      "SELECT COUNT(*) FROM jobs WHERE done = 0 AND kind = 'reply' AND json_extract(payload_json, '$.lead_id') = ?1",
      {lead_id}));
  if (waiting + pending != 0) return {};
  const Json payload{{"lead_id", lead_id},
                     {"channel", db::json_text(message.value("channel", Json()))},
                     {"message_id", json_i64(message, "id")}};
  CRM_TRY(enqueue_job(conn, "reply", draw_between(6, 20), payload));
  return {};
}

}  // namespace flow
