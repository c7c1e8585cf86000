// The once-a-second pass: the job runner in one transaction (a few when it
// gives the lock up between its shares), then the family replies it
// collected, then the clean-up of finished jobs, then the automations the
// clock starts (only while no centre runs them), then the sample world's own
// activity.
#include <atomic>
#include <iostream>

#include "db/app.hpp"
#include "db/transaction.hpp"
#include "flow/automations.hpp"
#include "flow/campaigns.hpp"
#include "flow/flow.hpp"
#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::int64_t kCleanUpEverySeconds = 20;
constexpr std::int64_t kKeepFinishedJobsSeconds = 3600;

// Unix time of the last clean-up; 0 makes the first pass after start clean up.
std::atomic<std::int64_t> LAST_JOB_CLEANUP{0};
// Runs the job runner in its holds (see PassHolds). What the runner did before
// it failed is kept: each share commits whatever the runner gives back. A
// failed COMMIT rolls its share back, and that share's replies are dropped
// with it. Gives the connection to go on with (none when the lock came back
// poisoned from a break) and the runner's outcome.
struct JobsRun {
  db::Connection* conn;
  db::Result<void> ran;
};
JobsRun run_jobs_in_holds(db::Connection& conn, Linked linked, const std::string& pass_time, Sample sample,
                          const std::vector<ReadyAudience>& ready, const LockBreak& pause, std::vector<Json>& replies) {
  PassHolds holds(conn, pause, replies);
  auto ran = run_flow_jobs(linked, holds, pass_time, sample, ready, replies);
  if (!holds.conn_after()) return {nullptr, std::move(ran)};
  auto committed = holds.end();
  return {holds.conn_after(), committed.ok() ? std::move(ran) : std::move(committed)};
}

void hand_over_replies(db::Connection& conn, const std::vector<Json>& replies) {
  for (const auto& payload : replies) {
    const auto message_id = payload.contains("message_id") ? db::whole_number(payload["message_id"]) : std::nullopt;
    auto received = receive_reply(conn, json_i64(payload, "lead_id"), db::json_text(payload.value("channel", Json())),
                                  message_id, OnDemand::no);
    if (!received.ok()) std::cerr << "[crm] reply: " << received.error().text() << std::endl;
  }
}

}  // namespace

db::Result<void> finish_runs_cut_short(db::Connection& conn, const ReadAhead& ahead) {
  return ahead.cut_short_runs ? finish_cut_short_runs(conn, *ahead.cut_short_runs) : finish_cut_short_runs(conn);
}

db::Result<void> clean_up_jobs(db::Connection& conn) {
  const std::int64_t now = db::now_seconds();
  const std::int64_t last = LAST_JOB_CLEANUP.load();
  // A clock set back counts as due, or the clean-up would wait until the clock caught up.
  if (now >= last && now - last < kCleanUpEverySeconds) return {};
  LAST_JOB_CLEANUP.store(now);
  const std::string sql =
      "DELETE FROM jobs WHERE done = 1 AND kind IN (" + std::string(JOB_KINDS) + ") AND run_at < ?1";
  CRM_TRY(db::execute_sql(conn, sql, {db::format_instant(now - kKeepFinishedJobsSeconds)}));
  return {};
}

db::Result<ReadAhead> read_ahead(db::Connection& reader, CutShortRuns runs, std::optional<TimedLull>* lull) {
  ReadAhead ahead;
  const std::string now = db::now_iso();
  ahead.audiences = CRM_TRY(read_due_audiences(reader, now));
  // A read of every run, once a workspace: under the lock it held every window
  // up for as long as the table took to come from the disk.
  if (runs == CutShortRuns::left_to_finish) ahead.cut_short_runs = CRM_TRY(find_cut_short_runs(reader));
  if (!is_linked(reader)) {
    const Sample sample = db::setting(reader, "is_demo") ? Sample::yes : Sample::no;
    ahead.timed_found = CRM_TRY(find_timed_leads(reader, sample, lull));
  }
  return ahead;
}

db::Result<void> flow_tick(db::Connection& conn, const ReadAhead& ahead, const LockBreak& pause) {
  const std::string pass_time = db::now_iso();
  const Linked linked = is_linked(conn) ? Linked::yes : Linked::no;
  const Sample sample = db::setting(conn, "is_demo") ? Sample::yes : Sample::no;
  std::vector<Json> replies;
  // The job runner and the clock's automations may give the lock up between
  // two pieces of work; what follows goes on with the connection they hand back.
  db::Connection* current = &conn;
  // Most passes find nothing due: they neither open a transaction nor take the write lock.
  const bool jobs_due = CRM_TRY(flow_jobs_due(linked, conn, pass_time));
  if (jobs_due) {
    auto run = run_jobs_in_holds(conn, linked, pass_time, sample, ahead.audiences, pause, replies);
    if (!run.conn) return db::poisoned_lock();
    CRM_TRY(std::move(run.ran));
    current = run.conn;
  }
  hand_over_replies(*current, replies);
  CRM_TRY(clean_up_jobs(*current));
  // The job runner's last share and the clock's first automation run would
  // otherwise make one hold, longer than any other of the pass.
  if (linked == Linked::no && jobs_due && pause && ahead.timed_found && !ahead.timed_found->empty()) current = pause();
  if (!current) return db::poisoned_lock();
  if (linked == Linked::no && ahead.timed_found)
    current = run_found_timed_work(*current, sample, *ahead.timed_found, pause);
  else if (linked == Linked::no)
    run_timed_automations(*current, sample);
  if (!current) return db::poisoned_lock();
  if (sample == Sample::yes && db::setting(*current, "demo_activity")) run_sample_activity(*current, pass_time);
  return {};
}

}  // namespace flow
