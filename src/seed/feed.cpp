// The notice drawer of a fresh sample centre: the two newest enquiries still
// waiting for a first contact, the two latest family messages still waiting
// for an answer (all unread, each opening its lead), and four read notices
// about the desk's last days. Written earliest first, so ids follow the dates.
#include <algorithm>

#include "db/connection.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::size_t kPerKind = 2;

struct IndexedLead {
  std::int64_t id;
  const SampleLead* lead;
};

// The leads that pass `keep`, latest `moment` first; ties keep the list order.
template <class Keep, class MomentOf>
std::vector<IndexedLead> latest_first(std::span<const SampleLead> leads, Keep keep, MomentOf moment) {
  std::vector<IndexedLead> kept;
  for (std::size_t i = 0; i < leads.size(); ++i) {
    if (keep(leads[i])) kept.push_back({static_cast<std::int64_t>(i) + 1, &leads[i]});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const IndexedLead& a, const IndexedLead& b) { return moment(*a.lead) > moment(*b.lead); });
  if (kept.size() > kPerKind) kept.resize(kPerKind);
  return kept;
}

void add_waiting_leads(std::vector<NoticeRow>& notices, std::span<const SampleLead> leads) {
  const auto waiting = latest_first(
      leads, [](const SampleLead& lead) { return lead.created_minutes_ago.has_value(); },
      [](const SampleLead& lead) { return lead.step_times.front(); });
  for (const IndexedLead& entry : waiting) {
    const SampleLead& lead = *entry.lead;
    const std::string body = std::string(SAMPLE_SOURCES[static_cast<std::size_t>(lead.source_index)].name) +
                             " \u00b7 " + std::string(SAMPLE_COURSES[static_cast<std::size_t>(lead.course_index)].name);
    notices.push_back(
        notice_row("lead.created", "New lead: " + lead.full_name, body, entry.id, false, lead.step_times.front()));
  }
}

void add_waiting_messages(std::vector<NoticeRow>& notices, std::span<const SampleLead> leads) {
  const auto waiting = latest_first(
      leads, [](const SampleLead& lead) { return lead.pending_message.has_value(); },
      [](const SampleLead& lead) { return lead.step_times.back(); });
  for (const IndexedLead& entry : waiting) {
    const SampleLead& lead = *entry.lead;
    notices.push_back(notice_row("message.received", lead.full_name + " replied",
                                 render_template(*lead.pending_message, lead_template_vars(lead)), entry.id, false,
                                 lead.step_times.back()));
  }
}

// The desk's last days, in words that match the sample's own figures: the third
// automation, the first campaign, the seven overdue follow-ups (five of them the
// late agent's) and an enrolment by the first agent.
void add_fixed(std::vector<NoticeRow>& notices, Moment now) {
  const std::string late_agent(AGENT_PROFILES[WEAK_AGENT].full_name);
  const std::string first_agent(AGENT_PROFILES[0].full_name);
  notices.push_back(notice_row("automation.run", "Automation ran: Trial lesson booked",
                               "The invitation and the details went out, and the lesson is on the list.", std::nullopt,
                               true, now - 5 * kHour));
  notices.push_back(notice_row("campaign.progress", "Campaign sent: New IELTS group starts Monday",
                               "Every family with the Corvantis app and an English course has it.", std::nullopt, true,
                               now - 77 * kHour));
  notices.push_back(notice_row("task.changed", "Seven follow-ups are overdue", "Five of them are " + late_agent + "'s.",
                               std::nullopt, true, now - 27 * kHour));
  notices.push_back(notice_row("call.finished", first_agent + " enrolled a new student",
                               "The first payment came in the same day.", std::nullopt, true, now - 30 * kHour));
}

}  // namespace

db::Result<void> seed_feed(SampleContext& ctx, std::span<const SampleLead> leads) {
  std::vector<NoticeRow> notices;
  add_waiting_leads(notices, leads);
  add_waiting_messages(notices, leads);
  add_fixed(notices, ctx.now);
  std::stable_sort(notices.begin(), notices.end(),
                   [](const NoticeRow& a, const NoticeRow& b) { return a.moment < b.moment; });
  for (const NoticeRow& notice : notices) CRM_TRY(db::insert_row(ctx.conn, "notices", notice.row));
  return {};
}

}  // namespace seed
