// The generator of the sample centre: the state every generation step shares,
// the plan of one sample lead, and the steps themselves. Everything here runs
// inside the reset's transaction, with the database lock held by the caller;
// a step that fails returns the error of the write that failed, unchanged, so
// that the reset can roll everything back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "seed/rng.hpp"
#include "seed/tables.hpp"

namespace seed {

using db::Json;

// Moments of the sample are whole seconds since 1970, UTC; dates are whole days
// since 1970 on the centre's local calendar (UTC+5).
using Moment = std::int64_t;
using LocalDate = std::int64_t;

inline constexpr std::int64_t kLocalOffset = db::CENTRE_OFFSET_SECONDS;
inline constexpr int kWorkingDayCount = 150;

// ---- The context and the clock ----------------------------------------------

// The state handed to every generation step. Made once per reset; every random
// choice of the sample draws from `rng`, in program order.
struct SampleContext {
  SampleRng rng;
  std::set<std::string> used_phones;
  std::set<std::string> used_names;
  db::Connection& conn;
  std::vector<LocalDate> working_days;  // the 150 latest local dates but Sundays, newest first
  Moment now;
};

// A context seeded with SAMPLE_SEED, empty sets, and the working days of `now`.
SampleContext make_context(db::Connection& conn, Moment now);

// The local date of a moment.
LocalDate local_date(Moment moment);
// The minute of the local day of a moment (0 to 1439).
int local_minute(Moment moment);
// True for a Sunday, respectively a Monday.
bool is_sunday(LocalDate date);
bool is_monday(LocalDate date);
// The `count` latest local dates up to the local date of `now` that are not
// Sundays, newest first.
std::vector<LocalDate> working_days_before(Moment now, int count = kWorkingDayCount);
// A moment of the centre's local clock (seconds since 1970 as if local were UTC)
// as the same moment in UTC: 18,000 seconds earlier.
Moment local_to_utc(Moment local);
// The whole days from a working day to the local today.
std::int64_t day_age(const SampleContext& ctx, LocalDate day);

// Modes of the working-hours draws: any call, an answered call, a missed call.
enum class CallHours { any = 0, answered = 1, missed = 2 };

// A minute of the local day in working hours (09:10 to 19:59), its hour drawn
// by the hour's weight (times the answered share, or the missed share, by mode).
int working_minute(SampleContext& ctx, CallHours mode);
// A moment on working day `index` (capped at the second-to-last; one further
// back on today before 09:40) at `offset` minutes plus a drawn working minute,
// kept by 19:58 and, on today, at least 3 minutes before now.
Moment working_time(SampleContext& ctx, std::size_t index, CallHours mode, int offset);
// A moment on the n-th day after the local today that is not a Sunday (n below
// 1 counts as 1), between 10:00 and 17:59 local.
Moment working_time_ahead(SampleContext& ctx, int n);

// ---- The plan of one sample lead ----------------------------------------------

// What an answered call said: the result of call_transcript.
struct CallTranscript {
  std::vector<std::string> steps_done;  // ids of the covered script steps, in script order
  Json transcript = Json::array();      // {at, who, text} lines in the order said
  std::string notes;
  int steps_total = 0;
  std::int64_t duration_sec = 0;
};

// One step of a lead's history, with its gap to the step before it.
struct SampleStep {
  enum class Kind {
    enquiry,
    welcome_run,
    missed_call,
    call,
    template_message,
    manager_text,
    family_message,
    stage_change,
    visit
  };
  bool gap_in_days = false;
  std::int64_t gap_lo = 0;
  std::int64_t gap_hi = 0;
  Kind kind = Kind::enquiry;
  std::string outcome;                     // missed_call, call
  int script = 0;                          // call: the script's position 0 to 4
  std::optional<int> objection;            // call
  std::optional<std::string> next_stage;   // call
  std::optional<CallTranscript> call;      // call
  std::optional<std::int64_t> automation;  // template_message
  std::string channel;                     // template_message: app, sms, email or best
  std::int64_t template_id = 0;            // template_message
  std::string text;                        // manager_text, family_message
  bool seen = true;                        // family_message
  std::string stage_key;                   // stage_change
};

// The plan of one sample lead: who the family is, where it ends, and its
// history. `group` is the sample stage index the lead ends in.
struct SampleLead {
  std::optional<int> owner;  // agent profile index 0 to 4
  std::optional<std::int64_t> created_minutes_ago;
  std::string full_name;
  std::string first_name;
  std::string student_first_name;
  std::string phone;
  std::vector<std::string> tags;
  std::vector<SampleStep> steps;
  std::vector<Moment> step_times;  // one per step, earliest first
  std::optional<std::string> student_name;
  std::optional<std::string> email;
  std::string contact_kind = "parent";
  std::string language = "uz";
  std::string district;
  std::string note;
  int student_age = 0;
  int course_index = 0;
  int source_index = 0;
  std::optional<std::string> school;
  int group = 0;
  std::optional<std::string> lost_reason;
  int reached_stage = 1;
  std::optional<std::string> pending_message;
  std::int64_t pending_minutes_ago = 0;
  double freshness = 1.0;
  bool app_installed = false;
  bool consent_sms = true;
  bool outside_hours = false;
  int enrolment_path = 0;
};

// ---- Helpers of every step ------------------------------------------------------

using TemplateVars = std::vector<std::pair<std::string, std::string>>;

// One element of a non-empty list of texts, uniformly.
std::string_view pick(SampleContext& ctx, std::span<const std::string_view> items);
// The lead's eight placeholder values, in the order name, full_name, student,
// course, price, centre, branch, manager. Draws nothing.
TemplateVars lead_template_vars(const SampleLead& lead);
// The text with every exact "{{key}}" replaced by its value, key by key in the
// list's order; other placeholders stay. Cannot fail.
std::string render_template(std::string_view text, const TemplateVars& vars);
// The activity title of a sample call's outcome ("Call: no answer" for any
// outcome it does not know).
std::string_view outcome_title(std::string_view outcome);
// The display name of a sample stage key, or the empty text.
std::string_view stage_name(std::string_view key);

// ---- Record builders ------------------------------------------------------------

// Appends {at: clock rounded half away from zero, who, text} and advances the
// clock by words ÷ 2.1 + 1.6 for "agent", words ÷ 1.9 + 1.6 for anyone else.
void transcript_line(Json& transcript, std::string_view who, std::string_view text, double& clock);
// The six campaign figures as the CampaignStats object.
Json campaign_stats(std::int64_t recipients, std::int64_t sent, std::int64_t delivered, std::int64_t read,
                    std::int64_t replied, std::int64_t failed);
// {type "send_message", channel, template_id, delay_minutes}.
Json send_message_action(std::string_view channel, std::int64_t template_id, std::int64_t delay_minutes);
// {type "create_task", title, kind, due_in_hours}.
Json create_task_action(std::string_view title, std::string_view kind, std::int64_t due_in_hours);

struct NoticeRow {
  Moment moment;
  Json row;  // user_id null, kind, title, body, lead_id, read, created_at
};
// A notice for everyone, dated `moment` (its text in whole seconds).
NoticeRow notice_row(std::string_view kind, std::string_view title, std::string_view body,
                     std::optional<std::int64_t> lead_id, bool read, Moment moment);

// ---- The default automations ------------------------------------------------------

struct DefaultAutomation {
  std::string name;
  std::string description;
  bool enabled;
  Json trigger;
  Json actions;
  std::int64_t runs_count;
  std::int64_t last_run_days_ago;  // negative: it never ran
};
// The seven default automations, in their order, built fresh on every call.
std::vector<DefaultAutomation> seed_automations();
// The name of default automation `number` (1 to 7).
std::string_view default_automation_name(std::int64_t number);

// ---- The playbook as stored rows -----------------------------------------------------

// The six objections as ScriptObjection objects {id, trigger, reply, tip}.
Json script_objections_json();
// A script as its row: {name, purpose, description, language "en", active true,
// steps (ScriptStep objects, an empty tip or expects as null), objections}.
Json script_json(const ScriptText& script, const Json& objections);
// A template as its row: {name, channel, category, subject (null when empty),
// body, language "en", usage_count 0}.
Json template_json(const TemplateText& text);

// ---- Generation steps -------------------------------------------------------------

// Writes the team (with the sample password hashed once), stages, sources,
// courses, scripts, templates and automations, in that order, into emptied
// tables. Draws nothing. Errors: the hasher's or the first failed insert's.
db::Result<void> seed_catalog(SampleContext& ctx);

// One made-up family for a sample lead owned by agent profile `owner` (or
// nobody) that ends in stage index `group`: names, phone, e-mail, learner,
// course, source, tags and the like, drawn in a fixed order. The full name and
// the phone are unique within the context, whose sets it extends. Writes nothing.
SampleLead seed_lead(SampleContext& ctx, std::optional<int> owner, int group);

// Where a lead's history ends: an exact moment, or a number of working days
// back from today (0 is today) when `at` is none.
struct LeadAnchor {
  std::optional<Moment> at;
  std::int64_t days_back = 0;
};
// The anchor of a plan: the moment of a fresh enquiry or of an unanswered
// family message (marking `outside_hours` when that message came on a Sunday or
// outside 11:00 to 18:59 local), else a drawn number of working days back.
LeadAnchor anchor_time(SampleContext& ctx, SampleLead& lead);

// ---- Histories in time ---------------------------------------------------------

// True for the sources whose enquiries arrive online (instagram, telegram,
// website, facebook): the welcome automation answers them.
bool is_online_source(int source_index);

// The story of a lead as steps with their gap ranges, from the enquiry to where
// its group ends: missed calls and their automatic texts, answered calls with
// their transcripts, messages, the trial lesson and the ending. Draws; writes nothing.
std::vector<SampleStep> seed_calls(SampleContext& ctx, const SampleLead& lead);

// Draws every gap whose range holds more than one value, in step order, and
// narrows the range to the drawn value.
void draw_gaps(SampleContext& ctx, std::vector<SampleStep>& steps);

// Places the drawn steps in time, backwards from the anchor, in working hours:
// fills `step_times` (non-decreasing, none later than now) and `freshness`;
// online enquiries before a Monday call may move to the Sunday before; the new
// agent's calls are said anew for their age. Writes nothing.
SampleLead schedule_call(SampleContext& ctx, SampleLead lead, const LeadAnchor& anchor);

// Every sample lead of the centre, placed in time and sorted by arrival (a
// lead's id is its position plus 1): the agents' open, enrolled and lost leads
// from their profiles, then three unowned fresh enquiries. Writes nothing.
std::vector<SampleLead> plan_sample_leads(SampleContext& ctx);

// Writes one placed lead's history (calls, done follow-ups, activities,
// messages, automation runs) and last the lead row itself with id `lead_id`.
// Errors: the first failed write's, unchanged.
db::Result<void> seed_lead_history(SampleContext& ctx, std::int64_t lead_id, const SampleLead& lead);

// Writes the agents' open follow-ups: overdue, due today and due later, by
// their profiles' counts, on their longest-untouched open leads.
db::Result<void> seed_tasks(SampleContext& ctx, std::span<const SampleLead> leads);

// The sample call's transcript, steps covered, note and length, for a call with
// this outcome on the script at `script` (0 to 4), the family raising objection
// `objection` (0 to 5; above 5 counts as 5) when given. Writes nothing.
CallTranscript call_transcript(SampleContext& ctx, const SampleLead& lead, std::string_view outcome, int script,
                               std::optional<int> objection);

struct RunStepPlan {
  std::string label;
  bool done;
};
// Records a finished run of default automation `automation` (1 to 6) on a lead,
// with its timeline entry, unless it started before now minus `lookback_days`.
db::Result<void> seed_automation_run(SampleContext& ctx, std::int64_t automation, std::int64_t lead_id, Moment started,
                                     std::int64_t lookback_days, std::vector<RunStepPlan> steps);

struct SampleMessage {
  std::int64_t lead_id = 0;
  Moment at = 0;
  std::string channel;  // app | sms | email; anything else is treated as SMS
  bool inbound = false;
  bool seen = true;
  std::optional<std::string> subject;
  std::string body;  // placeholders already filled
  std::optional<std::int64_t> template_id;
  std::optional<std::int64_t> automation_id;
  std::optional<std::int64_t> campaign_id;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> title;  // none: the channel's default title
};
// Writes a finished message and its timeline entry; gives the message id. An
// outgoing message draws its roll and its read delay (always both); an
// incoming one draws nothing.
db::Result<std::int64_t> insert_sample_message(SampleContext& ctx, const SampleMessage& message);

// Writes template `template_id` (1 to 15) to the lead as an outgoing message on
// the channel asked for (app, sms, email, or best: the app when installed, else
// SMS), with its placeholders filled. None, writing nothing, when the lead
// cannot be reached that way. A message an automation sent has no user.
db::Result<std::optional<std::string>> send_sample_message(SampleContext& ctx, std::int64_t lead_id,
                                                           const SampleLead& lead, Moment at, std::int64_t template_id,
                                                           std::optional<std::int64_t> automation_id,
                                                           std::string_view channel);

// Writes the five sample campaigns with their messages, replies and figures.
// `leads` are the placed leads in id order.
db::Result<void> seed_campaigns(SampleContext& ctx, std::span<const SampleLead> leads);

// Writes the eight notices of the sample feed, earliest first.
db::Result<void> seed_feed(SampleContext& ctx, std::span<const SampleLead> leads);

// ---- Orderings and selections -----------------------------------------------------

// The nine source weights for a lead made for `stage`: the enrolled column for
// 5, the lost column for 6, the open column otherwise.
std::array<int, 9> source_weights(int stage);

struct FollowUpCandidate {
  std::int64_t lead_id;
  const SampleLead* lead;
};
// The open leads of one agent profile that may get follow-ups, waiting new
// leads left out: leads not at the trial stage first, then by their last step,
// earliest first; ties keep the list order.
std::vector<FollowUpCandidate> follow_up_candidates(std::span<const SampleLead> leads, int profile);

}  // namespace seed
