// Messages, automations and campaigns, and the periodic work behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"

namespace flow {

// How many enabled automations one trigger starts: a save or a switch that
// would make more is refused (kRoomBounds), and an event runs only the first
// this many (in id order) of what another desk of the centre may have stored
// past them.
inline constexpr std::size_t kMaxAutomationsPerTrigger = 20;
// How many automations a desk keeps, on or off: a save past it is refused
// (kRoomBounds).
inline constexpr std::size_t kMaxAutomations = 200;

// Runs the enabled automations that the event matches (at most
// kMaxAutomationsPerTrigger). Called inside the operation that changed the
// lead, under its lock; it never fails the caller: its own failures go to the
// error output only. The first runs, up to the steps of one automation at its
// largest, are carried out at once, in the caller's hold; while a
// LaterAutomations of this thread lives, the others are left to it, else they
// run at once too.
void on_lead_event(db::Connection& conn, const core::LeadEvent& event);
// on_lead_event for many events within one hold of the lock: the handler reads
// the enabled automations at the first event that can start one and keeps
// them for the rest; what runs for each event is what on_lead_event runs.
core::LeadEventHandler on_lead_events();

// The runs that lead events of this thread leave while it lives, carried out
// by run() after the hold that raised them, each in a hold of its own: many
// automations of one event then never keep the other windows waiting behind
// all of them at once. One thread's; an inner one keeps its own runs.
class LaterAutomations {
 public:
  LaterAutomations();
  ~LaterAutomations();
  LaterAutomations(const LaterAutomations&) = delete;
  LaterAutomations& operator=(const LaterAutomations&) = delete;

  // One run left: the automation as read, on the lead, for the person.
  struct Run {
    std::shared_ptr<const db::Json> automations;
    std::size_t index = 0;  // of the automation in `automations`
    std::int64_t lead_id = 0;
    std::optional<std::int64_t> person;
  };
  // Leaves `run` to this thread's LaterAutomations; false when none lives.
  static bool leave(Run run);
  // Called WITHOUT the database lock: carries out the runs left so far, in
  // order, each whole in its own transaction under its own hold of the lock,
  // for the person who acted when it was left. Failures go to the error
  // output; a poisoned lock stops the rest.
  void run(db::App& app);

 private:
  std::vector<Run> m_runs;
  LaterAutomations* m_outer;
};

// Runs one `messages.`, `automations.`, `campaigns.` or `demo.` (but `demo.reset`)
// operation under the router's lock.
db::Result<db::Json> flow_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// `campaigns.send` for a caller already signed in, taking the database lock
// itself: the campaign's audience is read beside the lock, then stored a
// piece at a time with the lock given up between pieces, and the campaign is
// marked `sending` with its first job in the hold of the last piece, checked
// there as it then stands. A campaign changed by someone else in a break is
// started afresh as it then stands (a stopped, deleted or already started one
// is refused as it would be then). Reply and refusals are those of the
// operation under one hold. `person` is not read: its road acts for them
// already (db::ActingUser) while the campaign starts.
db::Result<db::Json> send_campaign_by_hand(db::App& app, std::optional<std::int64_t> person, const db::Json& args);
// The operation flow runs on a road of its own instead of through flow_ops,
// with its entry: the router runs it through this table (its row says how the
// lock is held around it) and so do the tests, so that both reach one entry.
inline constexpr db::OwnRoad kOwnRoads[] = {
    {.name = "campaigns.send", .signed_in = &send_campaign_by_hand},
};
// How many automations are switched on for the trigger ?1 names; none named,
// that of the kept automation ?2, or the trigger a new one gets. A trigger is
// read from its first 1024 bytes, the most a save keeps, so that one stored
// too large by another desk reads as none.
inline constexpr std::string_view kOnForTrigger = R"sql(
  SELECT COUNT(*) FROM automations
  WHERE enabled = 1 AND json_valid(substr(trigger_json, 1, 1024))
    AND json_extract(substr(trigger_json, 1, 1024), '$.type') = COALESCE(?1, CASE WHEN ?2 IS NULL THEN 'lead_created'
      ELSE (SELECT json_extract(substr(trigger_json, 1, 1024), '$.type') FROM automations
            WHERE id = ?2 AND json_valid(substr(trigger_json, 1, 1024))) END))sql";
// 1 when the kept automation ?1 is switched on now for another trigger than ?2.
inline constexpr std::string_view kOnForAnotherTrigger = R"sql(
  SELECT COUNT(*) FROM automations
  WHERE id = ?1 AND enabled = 1 AND ?2 IS NOT NULL
    AND (CASE WHEN json_valid(substr(trigger_json, 1, 1024))
         THEN json_extract(substr(trigger_json, 1, 1024), '$.type') END) IS NOT ?2)sql";
inline constexpr std::string_view kAutomationOff = "SELECT COUNT(*) FROM automations WHERE id = ?1 AND enabled <> 1";
// An automation written while the centre runs the desk's automations is saved
// switched off.
inline constexpr std::string_view kNewAutomationsOff = "SELECT COUNT(*) FROM sync_control WHERE id = 1 AND active = 1";
inline constexpr std::string_view kAutomationsOnPerTrigger =
    "At most {n} automations can be switched on for one trigger. Switch another one off first.";

// The bound of automations switched on for one trigger, as `op` meets it:
// `record` the member holding the automation, `new_off_sql` 1 when what it
// adds is saved switched off.
constexpr db::RoomBound on_for_one_trigger(std::string_view op, std::string_view record, std::string_view new_off_sql) {
  return {.op = op,
          .record = record,
          .count_sql = kOnForTrigger,
          .most = kMaxAutomationsPerTrigger,
          .refusal = kAutomationsOnPerTrigger,
          .adds = db::Adds::when_switched_on,
          .switch_rule = {{.off_sql = kAutomationOff,
                           .member = "enabled",
                           .on_by = db::SwitchedOnBy::true_only,
                           .new_off_sql = new_off_sql}},
          .group_rule = {{.member = "trigger.type", .moved_sql = kOnForAnotherTrigger}}};
}

// How many of each kind flow's operations add the workspace keeps, or one
// lead holds (see core::kRoomBounds). flow_ops checks them under the lock,
// the router before it.
//
// Every automation switched on for a trigger runs on each lead event of it,
// so how many may be on for one trigger is bounded too: an automation that
// joins them, new or switched on or moved to that trigger, is counted
// against it; one switched off frees room.
inline constexpr db::RoomBound kRoomBounds[] = {
    {.op = "campaigns.save",
     .record = "campaign",
     .count_sql = "SELECT COUNT(*) FROM campaigns",
     .most = 200,
     .refusal = "There can be at most {n} campaigns. Delete one that is no longer needed first."},
    {.op = "automations.save",
     .record = "automation",
     .count_sql = "SELECT COUNT(*) FROM automations",
     .most = kMaxAutomations,
     .refusal = "There can be at most {n} automations. Delete one that is no longer needed first."},
    on_for_one_trigger("automations.save", "automation", kNewAutomationsOff),
    // A switch makes no new automation, whatever it names.
    on_for_one_trigger("automations.toggle", "", "SELECT 1"),
    {.op = "messages.send",
     .parent = "lead_id",
     .count_sql = "SELECT COUNT(*) FROM messages WHERE lead_id = ?1",
     .most = 5'000,
     .refusal = "One lead can hold at most {n} messages.",
     .adds = db::Adds::always},
};
static_assert(db::are_whole(kRoomBounds));
// The names of the operations flow_ops serves (those not written yet left out).
std::vector<std::string_view> flow_op_names();
// Brings a message up to date with the status the centre reported for it
// (`failed` with the centre's reason, or sending, sent, delivered, unknown...):
// the row, the timeline entry of an automatic message, the step of the run that
// queued it, and the status event; a refusal tells the person who wrote it.
// A message that does not exist is no error. The first failing statement's
// error is returned; what was written before it stays.
db::Result<void> apply_message_status(db::Connection& conn, std::int64_t message_id, std::string_view status,
                                      std::optional<std::string_view> reason);
// Marks done (at `at`) the step that queued the message in one of the five
// newest running runs of that automation on that lead, and sets the run's
// status from its steps; no such step is no error.
db::Result<void> complete_automation_step(db::Connection& conn, std::int64_t automation_id, std::int64_t lead_id,
                                          std::int64_t message_id, const std::string& at);
// The audience of a scheduled campaign whose time has come, read before the
// pass that starts it. Kept with the segment and channel it was read for: a
// campaign edited in between has its audience read again inside the pass.
struct ReadyAudience {
  std::int64_t campaign_id = 0;
  db::Json segment;
  std::string channel;
  std::vector<std::int64_t> reachable_ids;
};
// The leads a clock automation found, best first, in a read beside the lock.
struct TimedWork {
  std::int64_t automation_id = 0;
  std::vector<std::int64_t> lead_ids;
};
// What a pass would otherwise read at length under the database lock, read
// just before it on a connection of its own: the audiences of the scheduled
// campaigns due, and the clock automations that found leads to handle with
// those leads (none when not read ahead: the pass then reads every one), and
// while they are left to finish, the runs an earlier process left cut short
// (none when not read ahead: finish_runs_cut_short looks through every run).
// The pass asks again, under the lock, only about what was found, so no pass
// holds the lock for a read of length.
struct ReadAhead {
  std::vector<ReadyAudience> audiences;
  std::optional<std::vector<TimedWork>> timed_found;
  std::optional<std::vector<std::int64_t>> cut_short_runs;
};
// Whether the runs an earlier process left cut short (a kill in mid-run) are
// still to be finished on this workspace; the caller keeps it per workspace.
enum class CutShortRuns { left_to_finish, finished };
// A lull of the clock automations: their read found no lead, and none can come
// due before `until` (unix seconds) unless someone writes. On a large desk
// with nothing due that read walked thousands of rows every second, for the
// same nothing. Kept from pass to pass by whoever reads ahead on one reader
// (the clock); a commit by any connection (the reader's data version), the
// moment `until`, or a clock set back before `read_at` ends it. Never kept for
// the sample, whose pacing moves without a write.
struct TimedLull {
  std::int64_t data_version = 0;
  std::int64_t read_at = 0;
  std::int64_t until = 0;
};
// Reads only: for a read-only connection, without the database lock. With a
// `lull`, skips the clock automations' read while the lull lasts (giving an
// empty list found, as that read would) and keeps the lull a read begins.
db::Result<ReadAhead> read_ahead(db::Connection& reader, CutShortRuns runs = CutShortRuns::finished,
                                 std::optional<TimedLull>* lull = nullptr);
// Finishes as failed the runs an earlier process left cut short: those read
// ahead, or every such run when none were read ahead. Needs the database
// lock; once a workspace, before its first pass.
db::Result<void> finish_runs_cut_short(db::Connection& conn, const ReadAhead& ahead);

// Lets the holder of the database lock give it up for a moment in a long pass
// (to whoever waits) and take it back: gives the connection to go on with, or
// none when the lock came back poisoned and the pass must stop.
using LockBreak = std::function<db::Connection*()>;

// One pass of the periodic work; the caller holds the database lock for all of
// it but the breaks it lets `pause` take between two shares of the job runner,
// between the job runner and the clock's automations, and between their runs
// (none without one). `ahead` holds what `read_ahead` read just before.
db::Result<void> flow_tick(db::Connection& conn, const ReadAhead& ahead = {}, const LockBreak& pause = {});

}  // namespace flow
