// A linked desk (see desk_service_desk.hpp) whose fake centre also carries
// messages: the desk message service with its log, the contacts search and
// the messaging threads. A message's outcome runs through the messages
// pipeline, handed in as start-up hands it in; the clock is fixed.
#pragma once

#include "db/clock.hpp"
#include "flow/flow.hpp"
#include "support/fake_centre_messages.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/forward.hpp"
#include "sync/messages.hpp"

namespace test {

constexpr const char* kNow = "2026-12-14T10:00:00Z";

struct MessageDesk : DeskServiceDesk {
  std::shared_ptr<fake_centre::MessageState> messages = fake_centre::add_message_endpoints(centre);
  std::int64_t lead_id = 0;

  MessageDesk() {
    crm_sync::set_message_status_hook(&flow::apply_message_status);
    set_clock(kNow);
    lead_id = family("4021", 7, "Malika Yusupova", std::nullopt);
  }
  ~MessageDesk() override {
    crm_sync::set_message_status_hook({});
    db::fix_clock(std::nullopt);
  }

  static void set_clock(const char* at) { db::fix_clock(*db::parse_instant(at)); }

  // A lead known at the centre as `external_id`, its learner's profile `student_id`.
  std::int64_t family(std::optional<std::string> external_id, std::optional<std::int64_t> student_id,
                      const char* full_name, std::optional<std::string> learner) {
    const std::int64_t id = insert(
        "INSERT INTO leads (full_name, student_name, student_id, stage_id, created_at, updated_at, stage_changed_at, "
        "external_id) VALUES (?1, ?2, ?3, 1, 'x', 'x', 'x', ?4)",
        {full_name, learner, student_id, external_id});
    run("DELETE FROM sync_outbox WHERE tbl = 'leads'");
    return id;
  }
  // A queued outgoing message, captured by the outbox as the pipeline queues it.
  std::int64_t queue(const char* channel, const char* body, std::optional<std::int64_t> user = 1,
                     std::optional<std::string> send_at = std::nullopt, std::optional<std::int64_t> lead = {}) {
    return insert(
        "INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at, send_at) "
        "VALUES (?1, ?2, ?3, 'out', ?4, 'queued', ?5, ?6)",
        {lead.value_or(lead_id), user, channel, body, kNow, send_at});
  }
  void pass() {
    const auto result = crm_sync::send_queued_messages(*app);
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  db::Json message(std::int64_t id) {
    return query("SELECT status, error, external_id, sent_at FROM messages WHERE id = ?1", {id})[0];
  }
  db::Json outbox_row(std::int64_t message_id) {
    const db::Json rows =
        query("SELECT attempts, next_try_at, last_error FROM sync_outbox WHERE tbl = 'messages' AND row_id = ?1",
              {message_id});
    return rows.empty() ? db::Json() : rows[0];
  }
  std::size_t requests(const char* method, const char* path) { return centre.requests_to(method, path).size(); }
};

}  // namespace test
