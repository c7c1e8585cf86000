// The sample centre's five campaigns, one in each of the usual states: three
// sent in the last working days (with their messages, the families' replies and
// their figures), one scheduled and one draft. The audience of a sent campaign
// is read from the generated leads' final state.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

// User ids, written to created_by and, for kAdmin, to the sent messages as well.
constexpr std::int64_t kAdmin = 1;
constexpr std::int64_t kFirstAgent = 2;
constexpr std::int64_t kHour = 3600;
// Drawn once for each recipient of a campaign that does not go by e-mail.
constexpr double kReplyChance = 0.09;

// The rule in_audience applies to pick recipients; none matches no lead and belongs to the
// campaigns that have not been sent.
enum class Audience { ielts_app, sms_open, email_open, none };

struct CampaignRow {
  std::int64_t id;
  std::string_view name;
  std::string_view channel;
  std::string_view subject;  // empty: none
  std::optional<std::int64_t> template_id;
  std::string_view body;
  // Stored with the campaign but not used to choose recipients here; the audience field does that.
  // A change to one needs the matching change to the other.
  std::string_view segment;  // JSON text
  Audience audience;
  int working_days_back;  // sent campaigns only
};

// Handled in this order, which is not the order of their dates (3, 8 and 5 working days back).
// Since the replies are drawn along the way, reordering the rows can change the sample.
constexpr CampaignRow kSent[] = {
    {1, "New IELTS group starts Monday", "app", "A new IELTS group starts Monday", 13,
     "{{name}}, a new IELTS group starts this Monday at {{centre}}: three evenings a week, ten learners at most. "
     "Three places are left. Answer here to reserve one for {{student}}.",
     R"({"app_installed":true,"course_ids":[2,3],"stage_keys":["new","contacted","qualified","trial","negotiation","enrolled"]})",
     Audience::ielts_app, 3},
    {2, "Winter camp: early bird", "sms", "", std::nullopt,
     "{{centre}}: the winter camp opens on 4 January. Book before 20 December and pay 15% less. Reply to this SMS "
     "and {{manager}} will call you.",
     R"({"stage_keys":["contacted","qualified","trial","negotiation"]})", Audience::sms_open, 8},
    {3, "Open day invitation", "email", "Open day at Tavrin Academy this Saturday", std::nullopt,
     "Dear {{name}},\n\nThis Saturday at 11:00 we open our doors: meet the teachers, sit in on a lesson and take a "
     "free level test.\n\nBring {{student}} and a friend.\n\n{{centre}}, {{branch}}",
     R"({"stage_keys":["new","contacted","qualified","trial","negotiation"]})", Audience::email_open, 5},
};

// Only the campaign row is written for this one, with zero figures and no messages.
constexpr CampaignRow kScheduled = {
    4,
    "Bring a friend: 10% off",
    "app",
    "Bring a friend: 10% off",
    12,
    "{{name}}, invite a friend to {{centre}}: when they enrol, both families get 10% off the next month.",
    R"({"app_installed":true,"stage_keys":["enrolled"]})",
    Audience::none,
    0};

constexpr CampaignRow kDraft = {
    5,
    "Win back: lost in autumn",
    "sms",
    "",
    11,
    "{{name}}, {{centre}} has new evening and weekend groups of {{course}}. The first week is free for families who "
    "come back this month. Interested?",
    R"({"inactive_days":30,"stage_keys":["lost"]})",
    Audience::none,
    0};

constexpr std::string_view kReplies[] = {
    "Thank you, we are interested. Please call us.",
    "How much is it?",
    "Can a friend come too?",
    "Thank you!",
};

// Relies on group numbers rising with the stages: below STAGE_ENROLLED a lead is open, and group 0
// is the new stage that the SMS campaign leaves out.
bool in_audience(const SampleLead& lead, Audience audience) {
  const bool open = lead.group < STAGE_ENROLLED;
  switch (audience) {
    case Audience::ielts_app:
      // Indices 1 and 2 are the courses the stored segment lists as ids 2 and 3.
      return lead.app_installed && (lead.course_index == 1 || lead.course_index == 2) && lead.group != STAGE_LOST;
    case Audience::sms_open:
      return lead.group >= 1 && open && lead.consent_sms;
    case Audience::email_open:
      return open && lead.email.has_value();
    case Audience::none:
      break;
  }
  return false;
}

// Sent is worked out, not counted: 40 recipients with 2 failures give 38. Each message that did
// not fail counts as delivered, so the two figures match, and read is a part of delivered.
struct Tally {
  std::int64_t recipients = 0, delivered = 0, read = 0, replied = 0, failed = 0;
  Json stats() const { return campaign_stats(recipients, recipients - failed, delivered, read, replied, failed); }
};

std::optional<std::string> subject_of(const CampaignRow& row) {
  return row.subject.empty() ? std::nullopt : std::optional<std::string>(row.subject);
}

// Gives the fields all five campaigns share. The dates start as null and the creator as kAdmin,
// for callers to overwrite; created_at is not set here, so each caller must add it. A segment that
// does not parse becomes an empty object.
Json campaign_json(const CampaignRow& row, std::string_view status, const Json& stats) {
  return Json{{"id", row.id},
              {"name", row.name},
              {"channel", row.channel},
              {"subject", row.subject.empty() ? Json(nullptr) : Json(row.subject)},
              {"body", row.body},
              {"template_id", row.template_id ? Json(*row.template_id) : Json(nullptr)},
              {"segment", db::parse_json(row.segment).value_or(Json::object())},
              {"status", status},
              {"scheduled_at", nullptr},
              {"sent_at", nullptr},
              {"created_by", kAdmin},
              {"stats", stats}};
}

// The moment a sent campaign went out: a working moment some working days
// before the newest working day that is not after the local today.
Moment send_moment(SampleContext& ctx, int days_back) {
  const LocalDate today = local_date(ctx.now);
  // working_days runs from newest to oldest and may begin with days still to come, which are
  // skipped.
  std::size_t newest = 0;
  while (newest < ctx.working_days.size() && ctx.working_days[newest] > today) ++newest;
  // When no listed day is today or earlier, counting starts from the first entry.
  if (newest == ctx.working_days.size()) newest = 0;
  // A higher index is an older day. If entry 0 is tomorrow and entry 1 today, newest is 1 and 3
  // days back asks for entry 4. The minimum of 1 keeps a campaign off the newest day itself.
  return working_time(ctx, newest + static_cast<std::size_t>(std::max(days_back, 1)), CallHours::any, 0);
}

// Writes one family's message, counts how it fared and sometimes adds a reply. The tally is shared
// by the whole campaign and becomes its figures at the end.
db::Result<void> send_to(SampleContext& ctx, const CampaignRow& row, std::int64_t lead_id, const SampleLead& lead,
                         Moment at, Tally& tally) {
  SampleMessage message;
  message.lead_id = lead_id;
  message.at = at;
  message.channel = std::string(row.channel);
  message.subject = subject_of(row);
  message.body = render_template(row.body, lead_template_vars(lead));
  message.template_id = row.template_id;
  message.campaign_id = row.id;
  message.user_id = kAdmin;
  message.title = "Campaign: " + std::string(row.name);
  const std::int64_t id = CRM_TRY(insert_sample_message(ctx, message));
  // The insert hands back only an id, so the status is read from the stored row.
  const auto status = CRM_TRY(db::query_text(ctx.conn, "SELECT status FROM messages WHERE id = ?1", {id}));
  if (status == "failed") {
    ++tally.failed;
  } else {
    // Any status other than failed counts as delivered; a read message counts in both figures.
    ++tally.delivered;
    if (status == "read") ++tally.read;
  }
  // The reply draw does not look at the status: a family may answer a message
  // the desk saw fail.
  if (row.channel != "email" && ctx.rng.chance(kReplyChance)) {
    SampleMessage reply;
    reply.lead_id = lead_id;
    reply.channel = std::string(row.channel);
    reply.inbound = true;
    reply.body = std::string(pick(ctx, kReplies));
    // Between 4 and 299 minutes after the message, in seconds: 240 to 17940, just under five
    // hours.
    reply.at = at + ctx.rng.between(4, 299) * 60;
    CRM_TRY(insert_sample_message(ctx, reply));
    ++tally.replied;
  }
  ++tally.recipients;
  return {};
}

// Sends to the whole audience first and writes the campaign row last, because its figures are
// known only then. The messages already carry the campaign's fixed id from the table.
db::Result<void> write_sent(SampleContext& ctx, const CampaignRow& row, std::span<const SampleLead> leads) {
  const Moment sent_at = send_moment(ctx, row.working_days_back);
  Tally tally;
  std::int64_t k = 0;
  for (std::size_t i = 0; i < leads.size(); ++i) {
    const SampleLead& lead = leads[i];
    // A lead whose first step comes after the sending did not exist yet and is passed over.
    // step_times must already be filled for every lead in the audience, as front() needs at least
    // one entry.
    if (!in_audience(lead, row.audience) || lead.step_times.front() > sent_at) continue;
    // The lead id is the position plus one, so leads must be in the order of their ids, starting
    // from 1. Messages go out two seconds apart, at 0, 2, 4 and so on; k moves only for actual
    // recipients, so skipped leads leave no gap.
    CRM_TRY(send_to(ctx, row, static_cast<std::int64_t>(i) + 1, lead, sent_at + 2 * k++, tally));
  }
  Json campaign = campaign_json(row, "sent", tally.stats());
  campaign["sent_at"] = db::format_instant(sent_at);
  campaign["created_at"] = db::format_instant(sent_at - 3 * kHour);
  CRM_TRY(db::insert_row(ctx.conn, "campaigns", campaign));
  return {};
}

}  // namespace

// Run this once the leads have their final group and their step times, since both decide who
// receives a sent campaign.
db::Result<void> seed_campaigns(SampleContext& ctx, std::span<const SampleLead> leads) {
  for (const CampaignRow& row : kSent) CRM_TRY(write_sent(ctx, row, leads));

  const Json zero = campaign_stats(0, 0, 0, 0, 0, 0);
  Json scheduled = campaign_json(kScheduled, "scheduled", zero);
  scheduled["scheduled_at"] = db::format_instant(working_time_ahead(ctx, 2));
  scheduled["created_at"] = db::format_instant(ctx.now - 26 * kHour);
  CRM_TRY(db::insert_row(ctx.conn, "campaigns", scheduled));

  Json draft = campaign_json(kDraft, "draft", zero);
  // Replaces the kAdmin that campaign_json fills in, so the draft belongs to an agent.
  draft["created_by"] = kFirstAgent;
  draft["created_at"] = db::format_instant(ctx.now - 50 * kHour);
  CRM_TRY(db::insert_row(ctx.conn, "campaigns", draft));
  return {};
}

}  // namespace seed
