// Writing one placed sample lead: its story's steps become calls, follow-ups
// already done, timeline entries, messages and automation runs, dated by the
// steps, and last the lead row itself with the stage, contact and score its
// history leaves it with. Rows that refer to the lead are written before it;
// the lead's id is known in advance (its place in arrival order).
#include <algorithm>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

using Kind = SampleStep::Kind;

constexpr std::int64_t kDay = 86400;

constexpr std::string_view kTeacherNotes[] = {
    "Teacher's note: attentive, joins in, the level is right for the group.",
    "Came with a parent, stayed for the whole lesson and asked about the homework.",
    "Teacher's note: a strong base, a little shy when speaking; the evening group will suit.",
};

// The score an open lead starts from, by its stage (new to negotiation).
constexpr int kOpenBaseScore[] = {58, 52, 64, 78, 86};

// The run an automation leaves after sending one of its template messages.
struct RunStepText {
  std::string_view label;
  // when_sent follows the template message, when_email only asks whether the lead has an address,
  // and always is done in any case.
  enum class Done { when_sent, when_email, always } done;
};
// Ties a template to the automation whose run is recorded with it. template_message stops at the
// first matching row, so a template id belongs here once.
struct TemplateRun {
  std::int64_t template_id;
  std::int64_t automation;
  std::int64_t lookback_days;
  std::array<RunStepText, 3> steps;
  // The array has room for three steps; shorter rows leave the rest with empty labels, and this
  // count keeps those out of the run.
  std::size_t step_count;
};
using Done = RunStepText::Done;
constexpr TemplateRun kTemplateRuns[] = {
    {3,
     3,
     3,
     {{{"Send to the Corvantis app: Trial lesson invitation", Done::when_sent},
       {"Send an e-mail: Trial lesson confirmation", Done::when_email},
       {"Create a follow-up: Prepare the trial lesson", Done::always}}},
     3},
    {7, 4, 5, {{{"Send to the Corvantis app: After the trial lesson", Done::when_sent}}}, 1},
    {9,
     2,
     2,
     {{{"Send an SMS: We missed you", Done::when_sent},
       {"Create a follow-up: Call back after a missed call", Done::always}}},
     2},
    {10,
     5,
     21,
     {{{"Send an SMS: Three-day nudge", Done::when_sent},
       {"Create a follow-up: Call: no reply for three days", Done::always}}},
     2},
    {15,
     6,
     7,
     {{{"Send to the Corvantis app: Welcome to the family", Done::when_sent},
       {"Send an e-mail: Enrolment confirmed", Done::when_email},
       {"Add the tag: student", Done::always}}},
     3},
};
constexpr std::int64_t kWelcomeAutomation = 1;
constexpr std::int64_t kWelcomeLookbackDays = 4;

// Index plus one is the row id because insert_pipeline adds the stages in table order: the third
// entry is id 3. An unknown key falls back to 1, the first stage, without an error.
std::int64_t stage_id_of(std::string_view key) {
  for (std::size_t i = 0; i < std::size(SAMPLE_STAGES); ++i) {
    if (SAMPLE_STAGES[i].key == key) return static_cast<std::int64_t>(i) + 1;
  }
  return 1;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Replays one lead's steps in order. Steps write their rows and update the running fields, which
// later steps and finally lead_row read. The context and the lead are held by reference and must
// outlive the object, which serves a single write.
class HistoryWriter {
 public:
  // step_times must not be empty, since its first entry is read here. Without an owner m_user
  // stays empty, and calls and tasks get a null user.
  HistoryWriter(SampleContext& ctx, std::int64_t lead_id, const SampleLead& lead)
      : m_ctx(ctx),
        m_id(lead_id),
        m_lead(lead),
        m_user(lead.owner ? std::optional(profile_of(lead.owner).user_id) : std::nullopt),
        m_vars(lead_template_vars(lead)),
        m_channel(lead.app_installed ? "app" : "sms"),
        m_stage_changed_at(lead.step_times.front()) {}

  db::Result<void> write();

 private:
  db::Result<void> step(std::size_t i);
  db::Result<void> enquiry(Moment t);
  db::Result<void> welcome_run(Moment t);
  db::Result<void> missed_call(const SampleStep& step, Moment t);
  db::Result<void> call(const SampleStep& step, Moment t, Moment previous);
  db::Result<void> template_message(const SampleStep& step, Moment t);
  db::Result<void> manager_text(const SampleStep& step, Moment t);
  db::Result<void> family_message(const SampleStep& step, Moment t);
  db::Result<void> stage_change(std::string_view key, Moment t, Moment dated);
  db::Result<void> visit(Moment t, Moment previous);
  db::Result<void> done_task(std::string_view title, std::string_view kind, std::string_view priority, Moment due,
                             Moment done, Moment created);
  db::Result<std::int64_t> activity(std::string_view kind, std::optional<std::string_view> direction,
                                    std::optional<std::int64_t> user, std::string_view title, std::string_view body,
                                    const Json& meta, Moment at);
  db::Result<void> lead_row();
  std::pair<std::int64_t, std::string> score_and_temperature();

  // Valid only for a lead with an owner; enquiry and welcome_run test m_user before they call it.
  std::string owner_name() const { return std::string(profile_of(m_lead.owner).full_name); }

  SampleContext& m_ctx;
  std::int64_t m_id;
  const SampleLead& m_lead;
  std::optional<std::int64_t> m_user;
  TemplateVars m_vars;
  // The history so far.
  std::string m_stage = "new";
  // Where the family's next message will appear: the app or SMS at first, then the channel of the
  // last template or manager message that went out.
  std::string m_channel;
  Moment m_stage_changed_at;
  // Set by calls with a transcript, manager texts, family messages, visits and templates sent
  // without an automation. Missed calls and automated messages leave it alone.
  std::optional<Moment> m_last_contact;
  int m_calls = 0;
};

db::Result<std::int64_t> HistoryWriter::activity(std::string_view kind, std::optional<std::string_view> direction,
                                                 std::optional<std::int64_t> user, std::string_view title,
                                                 std::string_view body, const Json& meta, Moment at) {
  return db::log_activity(m_ctx.conn, m_id, user, kind, direction, title, body, meta, db::format_instant(at));
}

// A lead from an online source has no user on its creation entry and, if owned, gets a second
// entry for the assignment a second later. Other leads are recorded under their owner, with no
// assignment entry.
db::Result<void> HistoryWriter::enquiry(Moment t) {
  const bool online = is_online_source(m_lead.source_index);
  const std::string body = "From " + std::string(SAMPLE_SOURCES[static_cast<std::size_t>(m_lead.source_index)].name);
  CRM_TRY(activity("created", std::nullopt, online ? std::nullopt : m_user, "Lead created", body, Json::object(), t));
  if (!online || !m_user) return {};
  CRM_TRY(activity("owner", std::nullopt, std::nullopt, "Assigned to " + owner_name(),
                   "By the automation Welcome a new lead", Json{{"to", *m_user}}, t + 1));
  return {};
}

// Plans the same four steps for any lead and marks each done or not, so one without an owner, app
// or SMS consent still gets a run.
db::Result<void> HistoryWriter::welcome_run(Moment t) {
  std::vector<RunStepPlan> steps;
  steps.push_back({"Assign an owner: " + (m_user ? owner_name() : std::string("nobody free yet")), m_user.has_value()});
  if (m_lead.app_installed) CRM_TRY(send_sample_message(m_ctx, m_id, m_lead, t + 2, 1, kWelcomeAutomation, "app"));
  steps.push_back({"Send to the Corvantis app: Welcome", m_lead.app_installed});
  bool sms_sent = false;
  // A welcome SMS goes a minute after the enquiry, so a fresher one has none yet.
  if (m_lead.consent_sms && t + 60 < m_ctx.now) {
    // For an enquiry 40 seconds old, t + 60 is still 20 seconds ahead and this is skipped. An
    // empty channel means no message went out, so the step counts as not done.
    const auto channel = CRM_TRY(send_sample_message(m_ctx, m_id, m_lead, t + 60, 2, kWelcomeAutomation, "sms"));
    sms_sent = channel.has_value();
  }
  steps.push_back({"Send an SMS: Welcome SMS", sms_sent});
  steps.push_back({"Create a follow-up: Call the new lead", m_user.has_value()});
  return seed_automation_run(m_ctx, kWelcomeAutomation, m_id, t, kWelcomeLookbackDays, std::move(steps));
}

// The call rings for 28 seconds and ends at t with no talk time. m_calls and m_last_contact stay
// as they were, so it neither counts towards later call-backs nor freshens the score.
db::Result<void> HistoryWriter::missed_call(const SampleStep& step, Moment t) {
  const Json row{{"lead_id", m_id},
                 {"user_id", or_null(m_user)},
                 {"direction", "out"},
                 {"started_at", db::format_instant(t - 28)},
                 {"ended_at", db::format_instant(t)},
                 {"duration_sec", 0},
                 {"outcome", step.outcome},
                 {"script_id", nullptr},
                 {"steps_done", Json::array()},
                 {"steps_total", 0},
                 {"notes", ""},
                 {"transcript", Json::array()}};
  const std::int64_t call_id = CRM_TRY(db::insert_row(m_ctx.conn, "calls", row));
  CRM_TRY(activity("call", "out", m_user, outcome_title(step.outcome), "",
                   Json{{"call_id", call_id}, {"outcome", step.outcome}, {"duration_sec", 0}}, t));
  return {};
}

// Writes a follow-up already closed, made by and assigned to the owner. due, done and created
// share one type, so the compiler will not notice a swap.
db::Result<void> HistoryWriter::done_task(std::string_view title, std::string_view kind, std::string_view priority,
                                          Moment due, Moment done, Moment created) {
  const Json row{{"lead_id", m_id},
                 {"assignee_id", or_null(m_user)},
                 {"created_by", or_null(m_user)},
                 {"title", title},
                 {"kind", kind},
                 {"priority", priority},
                 {"due_at", db::format_instant(due)},
                 {"done_at", db::format_instant(done)},
                 {"note", ""},
                 {"created_at", db::format_instant(created)}};
  CRM_TRY(db::insert_row(m_ctx.conn, "tasks", row));
  return {};
}

// t is the end of the call, so a talk of 240 seconds starts at t - 240. step.call must be set, as
// it is read without a test. previous dates the creation of follow-ups.
db::Result<void> HistoryWriter::call(const SampleStep& step, Moment t, Moment previous) {
  const CallTranscript& said = *step.call;
  const Moment started = t - said.duration_sec;
  const Json row{{"lead_id", m_id},
                 {"user_id", or_null(m_user)},
                 {"direction", "out"},
                 {"started_at", db::format_instant(started)},
                 {"ended_at", db::format_instant(t)},
                 {"duration_sec", said.duration_sec},
                 {"outcome", step.outcome},
                 {"script_id", step.script + 1},
                 {"steps_done", said.steps_done},
                 {"steps_total", said.steps_total},
                 {"notes", said.notes},
                 {"transcript", said.transcript}};
  const std::int64_t call_id = CRM_TRY(db::insert_row(m_ctx.conn, "calls", row));
  CRM_TRY(activity("call", "out", m_user, outcome_title(step.outcome), said.notes,
                   Json{{"call_id", call_id}, {"outcome", step.outcome}, {"duration_sec", said.duration_sec}}, t));
  m_last_contact = t;
  ++m_calls;
  // A later call was often one the agent had promised; the late agent made it hours after it was due.
  if (m_calls >= 2 && m_ctx.rng.chance(0.25)) {
    // Other agents' tasks are due when the call starts. For the late agent a draw of 5 gives 8
    // hours, 28800 seconds earlier. The draws share ctx.rng, so adding or removing one changes the
    // sample data that follows.
    const std::int64_t late_hours = m_lead.owner == static_cast<int>(WEAK_AGENT) ? 3 + m_ctx.rng.between(0, 26) : 0;
    CRM_TRY(done_task("Call back " + m_lead.first_name, "call", "normal", started - late_hours * 3600, t, previous));
  }
  if (step.outcome == "enrolled" && m_ctx.rng.chance(0.4)) {
    CRM_TRY(done_task("First payment: " + m_lead.first_name, "payment", "high", t, t, previous));
  }
  // The entry is dated a second after the call to sort behind it, while t itself is kept as the
  // moment the stage changed.
  if (step.next_stage) CRM_TRY(stage_change(*step.next_stage, t, t + 1));
  return {};
}

bool is_done(Done done, bool sent, bool has_email) {
  switch (done) {
    case Done::when_sent:
      return sent;
    case Done::when_email:
      return has_email;
    case Done::always:
      break;
  }
  return true;
}

db::Result<void> HistoryWriter::template_message(const SampleStep& step, Moment t) {
  const auto channel =
      CRM_TRY(send_sample_message(m_ctx, m_id, m_lead, t, step.template_id, step.automation, step.channel));
  if (channel) {
    m_channel = *channel;
    if (!step.automation) m_last_contact = t;
  }
  // The run is recorded even when nothing was sent, with its when_sent steps not done. For
  // template 15 and a lead with no address, the e-mail step is not done but the tag is.
  for (const TemplateRun& run : kTemplateRuns) {
    if (run.template_id != step.template_id) continue;
    std::vector<RunStepPlan> steps;
    for (std::size_t i = 0; i < run.step_count; ++i) {
      steps.push_back(
          {std::string(run.steps[i].label), is_done(run.steps[i].done, channel.has_value(), m_lead.email.has_value())});
    }
    return seed_automation_run(m_ctx, run.automation, m_id, t, run.lookback_days, std::move(steps));
  }
  return {};
}

// The app comes before SMS. With neither app nor SMS consent the step is dropped and the last
// contact stays unchanged.
db::Result<void> HistoryWriter::manager_text(const SampleStep& step, Moment t) {
  if (!m_lead.app_installed && !m_lead.consent_sms) return {};
  SampleMessage message;
  message.lead_id = m_id;
  message.at = t;
  message.channel = m_lead.app_installed ? "app" : "sms";
  message.body = render_template(step.text, m_vars);
  message.user_id = m_user;
  CRM_TRY(insert_sample_message(m_ctx, message));
  m_last_contact = t;
  m_channel = message.channel;
  return {};
}

// The reply arrives on the channel the centre last wrote on, and it counts as contact.
db::Result<void> HistoryWriter::family_message(const SampleStep& step, Moment t) {
  SampleMessage message;
  message.lead_id = m_id;
  message.at = t;
  message.channel = m_channel;
  message.inbound = true;
  message.seen = step.seen;
  message.body = render_template(step.text, m_vars);
  CRM_TRY(insert_sample_message(m_ctx, message));
  m_last_contact = t;
  return {};
}

// dated is for the timeline entry and t for the lead row; they differ by a second after a call. A
// reason is added only for the move to lost.
db::Result<void> HistoryWriter::stage_change(std::string_view key, Moment t, Moment dated) {
  const std::string body = key == "lost" && m_lead.lost_reason ? *m_lead.lost_reason : std::string();
  // Must read m_stage before it is overwritten below, or from and to would name the same stage.
  const Json meta{{"from", m_stage}, {"to", key}, {"from_name", stage_name(m_stage)}, {"to_name", stage_name(key)}};
  CRM_TRY(activity("stage", std::nullopt, m_user, "Moved to " + std::string(stage_name(key)), body, meta, dated));
  m_stage = std::string(key);
  m_stage_changed_at = t;
  return {};
}

db::Result<void> HistoryWriter::visit(Moment t, Moment previous) {
  const std::string_view note = pick(m_ctx, kTeacherNotes);
  CRM_TRY(activity("visit", std::nullopt, m_user, "Came to the trial lesson", note, Json::object(), t));
  m_last_contact = t;
  if (m_ctx.rng.chance(0.6)) {
    // Due 3000 seconds, or 50 minutes, before the visit entry: a visit at 17:00 has its task due
    // at 16:10 and closed at 17:00.
    CRM_TRY(done_task("Trial lesson: " + m_lead.student_first_name, "trial", "high", t - 3000, t, previous));
  }
  return {};
}

db::Result<void> HistoryWriter::step(std::size_t i) {
  const SampleStep& step = m_lead.steps[i];
  const Moment t = m_lead.step_times[i];
  // The first step has none before it and uses its own moment. step_times is read with the index
  // of steps, so it needs an entry for each step.
  const Moment previous = i == 0 ? t : m_lead.step_times[i - 1];
  switch (step.kind) {
    case Kind::enquiry:
      return enquiry(t);
    case Kind::welcome_run:
      return welcome_run(t);
    case Kind::missed_call:
      return missed_call(step, t);
    case Kind::call:
      return call(step, t, previous);
    case Kind::template_message:
      return template_message(step, t);
    case Kind::manager_text:
      return manager_text(step, t);
    case Kind::family_message:
      return family_message(step, t);
    case Kind::stage_change:
      return stage_change(step.stage_key, t, t);
    case Kind::visit:
      return visit(t, previous);
  }
  return {};
}

// Enrolled families are sure, lost ones cold; an open lead's score follows its
// stage, the app, a message waiting for an answer and how long it was left alone.
std::pair<std::int64_t, std::string> HistoryWriter::score_and_temperature() {
  // Three points for each full day since the last contact: 4 days and 5 hours give 12, and from 8
  // days on it stays 24. A lead with no contact yet keeps -6, which adds 6 points because recency
  // is subtracted.
  std::int64_t recency = -6;
  if (m_last_contact) recency = std::min<std::int64_t>(3 * ((m_ctx.now - *m_last_contact) / kDay), 24);
  // Enrolled and lost leads must return before their group is used as an index into the five
  // entries of kOpenBaseScore.
  if (m_lead.group == STAGE_ENROLLED) return {100, "hot"};
  if (m_lead.group == STAGE_LOST) return {4 + m_ctx.rng.between(0, 9), "cold"};
  // Base 64, app 4, a waiting message 8, two days of silence -6 and a draw of 0 make 70, just hot;
  // a draw of -1 makes 69, warm.
  const std::int64_t w = kOpenBaseScore[static_cast<std::size_t>(m_lead.group)] + (m_lead.app_installed ? 4 : 0) +
                         (m_lead.pending_message ? 8 : 0) - recency + m_ctx.rng.between(-4, 4);
  const std::string temperature = w >= 70 ? "hot" : w >= 45 ? "warm" : "cold";
  // The temperature was taken before this limit. A w of 101 is stored as 97, so an open lead stays
  // below the 100 of an enrolled one.
  return {std::clamp<std::int64_t>(w, 5, 97), temperature};
}

// Runs after the last step, when the running fields are final. The stage comes from m_stage but
// the score from the lead's group, so a story has to end in its group's stage for the two to
// agree.
db::Result<void> HistoryWriter::lead_row() {
  const auto [score, temperature] = score_and_temperature();
  const CourseRow& course = SAMPLE_COURSES[static_cast<std::size_t>(m_lead.course_index)];
  const bool lost_with_reason = m_stage == "lost" && m_lead.lost_reason;
  // The id is set by hand to match the lead_id already in the calls, tasks and messages. Course
  // and source indexes count from zero, hence the + 1.
  const Json row{{"id", m_id},
                 {"full_name", m_lead.full_name},
                 {"phone", m_lead.phone},
                 {"email", or_null(m_lead.email)},
                 {"contact_kind", m_lead.contact_kind},
                 {"student_name", or_null(m_lead.student_name)},
                 {"student_age", m_lead.student_age},
                 {"school", or_null(m_lead.school)},
                 {"district", m_lead.district},
                 {"course_id", m_lead.course_index + 1},
                 {"source_id", m_lead.source_index + 1},
                 {"stage_id", stage_id_of(m_stage)},
                 {"owner_id", or_null(m_user)},
                 {"score", score},
                 {"temperature", temperature},
                 {"value", course.price},
                 {"language", m_lead.language},
                 {"tags", m_lead.tags},
                 {"note", m_lead.note},
                 {"app_installed", m_lead.app_installed},
                 {"consent_sms", m_lead.consent_sms},
                 {"consent_email", true},
                 {"do_not_contact", false},
                 {"lost_reason", lost_with_reason ? Json(*m_lead.lost_reason) : Json(nullptr)},
                 {"created_at", db::format_instant(m_lead.step_times.front())},
                 {"updated_at", db::format_instant(m_lead.step_times.back())},
                 {"stage_changed_at", db::format_instant(m_stage_changed_at)},
                 {"last_contact_at", m_last_contact ? Json(db::format_instant(*m_last_contact)) : Json(nullptr)}};
  CRM_TRY(db::insert_row(m_ctx.conn, "leads", row));
  return {};
}

// Order matters, since steps build on the fields left by earlier ones. An error stops the loop,
// and the lead row is then not written.
db::Result<void> HistoryWriter::write() {
  for (std::size_t i = 0; i < m_lead.steps.size(); ++i) CRM_TRY(step(i));
  return lead_row();
}

}  // namespace

// lead_id must be the lead's place in the list plus one, because seed_feed works out the ids for
// its notices that way.
db::Result<void> seed_lead_history(SampleContext& ctx, std::int64_t lead_id, const SampleLead& lead) {
  return HistoryWriter(ctx, lead_id, lead).write();
}

}  // namespace seed
