// The reads of the job runner that run on every pass, every second: kept
// here so that the runner and the check of their plans read the same text.
#pragma once

#include <string>
#include <string_view>

#include "flow/messages.hpp"

namespace flow {

// The queued messages whose time has come (none set counts as now), read from
// a partial index kept in time order: with nothing due the read is one seek,
// however many messages wait for a later time.
inline constexpr std::string_view DUE_QUEUED_MESSAGES = R"sql(
  SELECT id, lead_id, channel, user_id, automation_id, campaign_id, subject, body
  FROM messages INDEXED BY messages_queued_due
  WHERE direction = 'out' AND status = 'queued' AND COALESCE(send_at, '') <= ?1 ORDER BY id LIMIT ?2)sql";
inline constexpr std::string_view ANY_QUEUED_MESSAGE_DUE = R"sql(
  SELECT EXISTS (SELECT 1 FROM messages INDEXED BY messages_queued_due
                 WHERE direction = 'out' AND status = 'queued' AND COALESCE(send_at, '') <= ?1))sql";

// The due jobs' `columns`, at most `limit` of them, in the order they are due.
inline std::string due_jobs_sql(std::string_view columns, std::string_view limit) {
  return "SELECT " + std::string(columns) + " FROM jobs WHERE done = 0 AND run_at <= ?1 AND kind IN (" +
         std::string(JOB_KINDS) + ") ORDER BY run_at, id LIMIT " + std::string(limit);
}

// Whether any job is due among the first `limit` a pass would run.
inline std::string any_job_due_sql(std::string_view limit) {
  return "SELECT EXISTS (" + due_jobs_sql("1", limit) + ")";
}

}  // namespace flow
