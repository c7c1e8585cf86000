// The two append-only logs every domain writes: the events feed (with its
// notices) and the timeline of each lead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/connection.hpp"

namespace db {

enum class Notify { no, yes };
// Appends an event (and, with Notify::yes, a notice for the same user, or for
// everyone when `user_id` is none); gives the event's seq. No transaction of its own.
Result<std::int64_t> emit_event(Connection& conn, std::string_view kind, std::string_view title, std::string_view body,
                                std::optional<std::int64_t> lead_id, std::optional<std::int64_t> user_id, Notify notify,
                                const Json& data);
// The row of a timeline entry as log_activity inserts it, for a caller that
// inserts many entries in one statement (insert_rows into "activities").
Json activity_row(std::int64_t lead_id, std::optional<std::int64_t> user_id, std::string_view kind,
                  std::optional<std::string_view> direction, std::string_view title, std::string_view body,
                  const Json& meta, std::string_view created_at);
// Appends an entry to a lead's timeline; gives its id. Checks nothing.
Result<std::int64_t> log_activity(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                  std::string_view kind, std::optional<std::string_view> direction,
                                  std::string_view title, std::string_view body, const Json& meta,
                                  std::string_view created_at);
Result<std::int64_t> log_activity_now(Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> user_id,
                                      std::string_view kind, std::optional<std::string_view> direction,
                                      std::string_view title, std::string_view body, const Json& meta);

}  // namespace db
