// The two append-only logs every subsystem writes: the events feed that open
// windows poll (with its notices) and the activity timeline of each lead.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"

namespace db {
namespace {

// An absent id becomes an explicit JSON null, so the key stays in the row object; an id of 0 is
// present and stays 0.
Json optional_id(std::optional<std::int64_t> id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

// Only builds the row and writes nothing; log_activity inserts it. An absent direction becomes
// null, while an empty one stays an empty string.
Json activity_row(std::int64_t lead_id, std::optional<std::int64_t> user_id, std::string_view kind,
                  std::optional<std::string_view> direction, std::string_view title, std::string_view body,
                  const Json& meta, std::string_view created_at) {
  return ObjectBuilder()
      .add("lead_id", lead_id)
      .add("user_id", optional_id(user_id))
      .add("kind", kind)
      .add("direction", direction ? Json(*direction) : Json(nullptr))
      .add("title", title)
      .add("body", body)
      .add("meta", meta)
      .add("created_at", created_at)
      .done();
}

// Returns the number of the event row, whether or not a notice follows. No transaction is opened
// here: when the notice's insert fails, the caller gets the error after the event was already
// inserted, so a caller that needs both or neither must hold a transaction around the call.
Result<std::int64_t> emit_event(Connection& conn, std::string_view kind, std::string_view title, std::string_view body,
                                std::optional<std::int64_t> lead_id, std::optional<std::int64_t> user_id, Notify notify,
                                const Json& data) {
  // Read once, so that the event's `at` and its notice's `created_at` are the same text.
  const std::string at = now_iso();
  const bool notifies = notify == Notify::yes;
  const Json event{{"kind", kind},
                   {"title", title},
                   {"body", body},
                   {"lead_id", optional_id(lead_id)},
                   {"user_id", optional_id(user_id)},
                   {"notify", notifies},
                   {"data", data},
                   {"at", at}};
  const std::int64_t seq = CRM_TRY(insert_row(conn, "events", event));
  if (!notifies) return seq;
  // The notice starts unread and leaves `data` out, which only the event row carries.
  const Json notice{{"user_id", optional_id(user_id)}, {"kind", kind},  {"title", title},  {"body", body},
                    {"lead_id", optional_id(lead_id)}, {"read", false}, {"created_at", at}};
  CRM_TRY(insert_row(conn, "notices", notice));
  return seq;
}

// The time comes from the caller, so an entry can bear a moment other than that of its writing.
Result<std::int64_t> log_activity(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                  std::string_view kind, std::optional<std::string_view> direction,
                                  std::string_view title, std::string_view body, const Json& meta,
                                  std::string_view created_at) {
  return insert_row(conn, "activities", activity_row(lead_id, user_id, kind, direction, title, body, meta, created_at));
}

// Each call reads the clock anew; entries that must share one time go through log_activity with
// the same `created_at`.
Result<std::int64_t> log_activity_now(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                      std::string_view kind, std::optional<std::string_view> direction,
                                      std::string_view title, std::string_view body, const Json& meta) {
  const std::string now = now_iso();
  return log_activity(conn, lead_id, user_id, kind, direction, title, body, meta, now);
}

}  // namespace db
