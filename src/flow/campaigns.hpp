// Campaigns inside flow: audiences from segments, the campaign operations, the
// start of sending with its batches and figures, and the sample world's own
// activity (enquiries, replies, missed calls). Internal to flow.
//
// Every function takes the connection of a caller that holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/session.hpp"
#include "flow/messages.hpp"

namespace flow {

// ---- Audiences -----------------------------------------------------------------

struct Audience {
  std::vector<std::int64_t> reachable_ids;  // score high to low, then id
  std::int64_t matched = 0;                 // reachable plus the four exclusions
  std::int64_t no_consent = 0;
  std::int64_t no_app = 0;
  std::int64_t do_not_contact = 0;
  std::int64_t no_address = 0;
};
// The leads a segment selects, sorted into reachable on `channel` (used as
// given) and excluded by the first reason that stops them. Any segment that is
// not an object selects every lead with a stage; members of the wrong type
// filter nothing. Reads only; errors: the failed query's text.
db::Result<Audience> segment_audience(db::Connection& conn, const db::Json& segment, std::string_view channel);
// Refuses a segment whose lists pick more than a person picks (100 values
// each) or name a text longer than 300 characters: "invalid: The audience
// picks at most 100 tags." (stages, sources, temperatures, courses, owners),
// "invalid: The audience names a tag longer than 300 characters.". A stored
// segment past these bounds is read as its first 100 values of each list.
db::Result<void> check_segment(const db::Json& segment);
// One audience to count: a segment (any JSON value, as above) on a channel.
struct AudienceAsk {
  db::Json segment;
  std::string channel;
};
// For each ask, in order, how many leads `segment_audience` would give as
// reachable, counted together: one walk over the leads for up to 64 asks that
// filter no tags, one more for those that do (only lead rows hold the tags).
// Reads only; errors: the failed query's text.
db::Result<std::vector<std::int64_t>> reachable_counts(db::Connection& conn, std::span<const AudienceAsk> asks);

// ---- Records and operations ----------------------------------------------------

// The campaign as the interface gets it, with its live figures, or
// "not_found: That record no longer exists.".
db::Result<db::Json> campaign_json(db::Connection& conn, std::int64_t campaign_id);
// The same row with `stats` replaced: the current audience size for a draft or
// a scheduled campaign, counts over its messages once it has gone out.
db::Result<db::Json> campaign_stats(db::Connection& conn, db::Json campaign);
// `campaign_stats` of every row of `campaigns`, the audiences of the drafts and
// scheduled ones counted together in one walk over the leads.
db::Result<db::Json> campaigns_stats(db::Connection& conn, db::Json campaigns);

db::Result<db::Json> campaigns_list(db::Connection& conn);
db::Result<db::Json> campaigns_get(db::Connection& conn, const db::Json& args);
db::Result<db::Json> save_campaign(db::Connection& conn, std::int64_t user_id, const db::Json& args);
db::Result<db::Json> campaigns_preview(db::Connection& conn, const db::Json& args);
db::Result<db::Json> campaigns_cancel(db::Connection& conn, const db::Json& args);
db::Result<db::Json> campaigns_delete(db::Connection& conn, const db::Json& args);

// ---- Sending ---------------------------------------------------------------------

// Starts a draft or scheduled campaign: fixes its subject and body, marks it
// `sending` and queues its whole audience as the first batch job, both or
// neither. Refusals leave the campaign unchanged. `ready`, when given, is its
// audience read ahead; it is used only while the campaign still has the
// segment and channel it was read for.
db::Result<void> send_campaign(db::Connection& conn, std::int64_t campaign_id, const ReadyAudience* ready = nullptr);
enum class Started { yes, no };
// Starts the campaign as `send_campaign` does, with its audience stored a
// piece at a time and the lock given up between pieces when the share of
// `holds` is over; the first piece goes in the hold that checks the campaign,
// and the last in the hold that checks it again as it then stands and marks
// it `sending` with its first job. `no` when the campaign changed in a break
// (edited, stopped, deleted, or started by another start): it is left as it
// then is, with none of this start's pieces. Errors: the refusals of
// `send_campaign` (nothing stored is left), a failed write, or a lock that
// came back poisoned from a break (see `PassHolds::conn_after`).
db::Result<Started> start_in_pieces(PassHolds& holds, std::int64_t campaign_id, const ReadyAudience* ready);
// One `campaign_batch` job: queues the next slice of the audience, then either
// the job for the rest or the campaign's end, and marks the job taken. The
// slice goes in pieces, each one write, with the lock given up between them
// when the pass's share is over (see PassHolds); the job stays due until its
// last piece, so when a write fails nothing of that piece stays and the job
// runs again from the family after the last one queued: a campaign is never
// left `sending` with nothing queued, nor a family reached twice. A campaign no
// longer `sending` queues nothing and its job is taken.
db::Result<void> run_campaign_batch(PassHolds& holds, std::int64_t job_id, const db::Json& payload,
                                    const std::string& pass_time);
// The same job on its own, in one transaction (or a savepoint of the caller's).
db::Result<void> run_campaign_batch(db::Connection& conn, std::int64_t job_id, const db::Json& payload,
                                    const std::string& pass_time);
// Starts the scheduled campaigns whose time has come; one that cannot start goes
// back to draft. Audiences in `ready` are used where they still apply. Each
// audience is stored in pieces, the lock given up between them when the
// pass's share is over; a campaign changed during a break is left as it is
// then, to start on a later pass if it still waits.
// Errors: a failing selection, or a failing return to draft.
db::Result<void> start_due_campaigns(PassHolds& holds, const std::string& pass_time,
                                     const std::vector<ReadyAudience>& ready = {});
// The same in one transaction (or a savepoint of the caller's).
db::Result<void> start_due_campaigns(db::Connection& conn, const std::string& pass_time,
                                     const std::vector<ReadyAudience>& ready = {});

// The audience of a campaign row (its id, channel and segment) read ahead on
// `reader`; none when its channel is not a text, which its start refuses.
db::Result<std::optional<ReadyAudience>> read_ready_audience(db::Connection& reader, const db::Json& campaign);
// The audiences of the scheduled campaigns due by `now`. Reads only: for a
// connection of its own, without the database lock.
db::Result<std::vector<ReadyAudience>> read_due_audiences(db::Connection& reader, const std::string& now);

// ---- The sample world ---------------------------------------------------------------

struct SamplePulse {
  std::string title;
  std::optional<std::int64_t> lead_id;
};
db::Result<SamplePulse> simulate_new_lead(db::Connection& conn);
db::Result<SamplePulse> simulate_reply(db::Connection& conn, std::optional<std::int64_t> preferred_owner,
                                       OnDemand on_demand);
db::Result<SamplePulse> simulate_missed_call(db::Connection& conn, std::int64_t caller,
                                             std::optional<std::int64_t> preferred_owner);
// `demo.pulse` for the signed-in user (the router's gates already passed).
db::Result<db::Json> demo_pulse(db::OpContext& ctx, std::int64_t user_id, const db::Json& args);

// Stores the next moment of simulated activity, 90 to 150 seconds from now.
db::Result<void> schedule_sample_activity(db::Connection& conn);
// The tick's sample step: when the moment has come, a new enquiry (while the
// first open stage holds fewer than 24 leads) and now and then a reply. Its
// failures go to the error output only.
void run_sample_activity(db::Connection& conn, const std::string& pass_time);

}  // namespace flow
