// The open follow-ups a fresh sample centre starts with: for every agent a few
// overdue, some due later today and some on the next working days, on the
// agent's open leads left alone longest, each worded for the lead's stage. The
// late agent's overdue ones go back up to five working days.
#include <algorithm>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kAdmin = 1;
constexpr int kTrialStage = 3;
constexpr int kNegotiationStage = 4;
constexpr int kEarlyTrialFollowUps = 4;
// How many working days back the late agent's overdue follow-ups were due, by position.
constexpr std::size_t kLateAgentDaysBack[] = {1, 2, 2, 3, 5};

enum class Due { overdue, today, later };

struct TaskText {
  std::string title;
  std::string_view kind;
};

// What the follow-up asks for, by the lead's stage; `i` alternates the wording.
TaskText task_text(const SampleLead& lead, std::size_t i, Due due) {
  switch (lead.group) {
    case 0:
      return {"Call again: no answer yet", "call"};
    case 1:
      if (i % 2 == 0) return {"Call back " + lead.first_name, "call"};
      return {"Send the timetable and prices", "follow_up"};
    case 2:
      return {"Invite " + lead.student_first_name + " to a trial lesson", "call"};
    case kTrialStage:
      if (due != Due::later) return {"Confirm the trial lesson with " + lead.first_name, "call"};
      return {"Trial lesson: " + lead.student_first_name, "trial"};
    default:
      if (i % 2 == 1) return {"Call " + lead.first_name + " about the contract", "call"};
      return {"Agree on the group and the first payment", "payment"};
  }
}

std::string_view priority_of(const SampleLead& lead, std::size_t i, Due due) {
  if (due == Due::overdue || lead.group == kTrialStage || lead.group == kNegotiationStage) return "high";
  return i % 5 == 4 ? "low" : "normal";
}

// Minutes from now within which a follow-up due today still falls today: up to
// 20:00, or up to 23:50 in the late evening, and never less than 20.
std::int64_t room_today(Moment now) {
  const int minute = local_minute(now);
  if (minute < 19 * 60) return std::max(20, 1200 - minute);
  return std::max(20, 1430 - minute);
}

class FollowUpWriter {
 public:
  FollowUpWriter(SampleContext& ctx, std::span<const SampleLead> leads)
      : m_ctx(ctx), m_leads(leads), m_room_today(room_today(ctx.now)) {}

  db::Result<void> write_all() {
    for (int profile = 0; profile < static_cast<int>(std::size(AGENT_PROFILES)); ++profile) {
      CRM_TRY(write_profile(profile));
    }
    return {};
  }

 private:
  db::Result<void> write_profile(int profile);
  Moment due_at(int profile, const SampleLead& lead, std::size_t i, Due due);

  SampleContext& m_ctx;
  std::span<const SampleLead> m_leads;
  std::int64_t m_room_today;
  int m_early_trials_left = kEarlyTrialFollowUps;
};

Moment FollowUpWriter::due_at(int profile, const SampleLead& lead, std::size_t i, Due due) {
  switch (due) {
    case Due::overdue: {
      const std::size_t back = profile == static_cast<int>(WEAK_AGENT)
                                   ? kLateAgentDaysBack[std::min(i, std::size(kLateAgentDaysBack) - 1)]
                                   : 1;
      return working_time(m_ctx, back, CallHours::any, 0);
    }
    case Due::today:
      return m_ctx.now + m_ctx.rng.between(15, m_room_today) * kMinute;
    case Due::later:
      break;
  }
  // The first trial lessons on the list are tomorrow's.
  if (lead.group == kTrialStage && m_early_trials_left > 0) {
    --m_early_trials_left;
    return working_time_ahead(m_ctx, 1);
  }
  return working_time_ahead(m_ctx, static_cast<int>(m_ctx.rng.between(1, 5)));
}

db::Result<void> FollowUpWriter::write_profile(int profile) {
  const AgentProfile& row = AGENT_PROFILES[static_cast<std::size_t>(profile)];
  const auto overdue = static_cast<std::size_t>(row.tasks_overdue);
  const auto today = overdue + static_cast<std::size_t>(row.tasks_today);
  const auto total = today + static_cast<std::size_t>(row.tasks_later);
  const std::vector<FollowUpCandidate> candidates = follow_up_candidates(m_leads, profile);
  for (std::size_t i = 0; i < candidates.size() && i < total; ++i) {
    const SampleLead& lead = *candidates[i].lead;
    const Due due = i < overdue ? Due::overdue : i < today ? Due::today : Due::later;
    const TaskText text = task_text(lead, i, due);
    const Moment due_moment = due_at(profile, lead, i, due);
    const bool by_admin = profile == static_cast<int>(WEAK_AGENT) && due == Due::overdue && i % 2 == 0;
    const Moment created = std::min(lead.step_times.back(), due_moment - 2 * kHour);
    const Json task{{"lead_id", candidates[i].lead_id},
                    {"assignee_id", row.user_id},
                    {"created_by", by_admin ? kAdmin : row.user_id},
                    {"title", text.title},
                    {"kind", text.kind},
                    {"priority", priority_of(lead, i, due)},
                    {"due_at", db::format_instant(due_moment)},
                    {"note", ""},
                    {"created_at", db::format_instant(created)}};
    CRM_TRY(db::insert_row(m_ctx.conn, "tasks", task));
  }
  return {};
}

}  // namespace

db::Result<void> seed_tasks(SampleContext& ctx, std::span<const SampleLead> leads) {
  return FollowUpWriter(ctx, leads).write_all();
}

}  // namespace seed
