// Every message of the sample centre is written here, already finished: an
// outgoing one failed, delivered or read with its times, an incoming one
// received, each with its entry on the lead's timeline. The outcome is drawn
// from the sample generator, so the same generation gives the same statuses.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

struct ChannelOutcome {
  std::string_view channel;
  double failure;
  double read_threshold;  // compared with the same roll as the failure: cumulative
  std::string_view failure_text;
  std::string_view title_out;
  std::string_view title_in;
};

constexpr ChannelOutcome kEmail = {"email",          0.03, 0.48, "The mailbox rejected the message.", "E-mail sent",
                                   "E-mail received"};
constexpr ChannelOutcome kApp = {"app",
                                 0.02,
                                 0.8,
                                 "The Corvantis app is not signed in on any of the family's phones.",
                                 "Message to the Corvantis app",
                                 "Reply in the Corvantis app"};
// Any other channel text is an SMS; its threshold equals its failure, so an SMS is never read.
constexpr ChannelOutcome kSms = {"sms",      0.04,          0.04, "The operator did not accept the number.",
                                 "SMS sent", "SMS received"};

const ChannelOutcome& outcome_of(std::string_view channel) {
  if (channel == kEmail.channel) return kEmail;
  if (channel == kApp.channel) return kApp;
  return kSms;
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Sets the status and times of an outgoing message. Always draws the roll and
// the read delay, in that order, whatever the outcome.
void settle_outgoing(SampleContext& ctx, const SampleMessage& message, Json& row) {
  const double roll = ctx.rng.fraction53();
  const Moment read_at = message.at + ctx.rng.between(1, 44) * 60;
  const ChannelOutcome& outcome = outcome_of(message.channel);
  row["send_at"] = db::format_instant(message.at);
  if (roll < outcome.failure) {
    row["status"] = "failed";
    row["error"] = outcome.failure_text;
    return;
  }
  row["sent_at"] = db::format_instant(message.at + 2);
  row["delivered_at"] = db::format_instant(message.at + 4);
  // A read that would lie in the future leaves the message delivered.
  if (roll < outcome.read_threshold && read_at < ctx.now) {
    row["status"] = "read";
    row["read_at"] = db::format_instant(read_at);
    return;
  }
  row["status"] = "delivered";
}

// The channel a template message goes on, or none when the family cannot be
// reached that way. An app message falls back to SMS when the app is missing.
std::optional<std::string> reachable_channel(const SampleLead& lead, std::string_view asked) {
  if (asked == "sms") return lead.consent_sms ? std::optional<std::string>("sms") : std::nullopt;
  if (asked == "email") return lead.email ? std::optional<std::string>("email") : std::nullopt;
  if (lead.app_installed) return "app";
  if (lead.consent_sms) return "sms";
  return std::nullopt;
}

}  // namespace

db::Result<std::optional<std::string>> send_sample_message(SampleContext& ctx, std::int64_t lead_id,
                                                           const SampleLead& lead, Moment at, std::int64_t template_id,
                                                           std::optional<std::int64_t> automation_id,
                                                           std::string_view channel) {
  // The generator only ever names the catalog's fifteen templates.
  if (template_id < 1 || template_id > static_cast<std::int64_t>(std::size(SAMPLE_TEMPLATES))) {
    return db::app_error(db::ErrorCode::error, "The sample has no template " + std::to_string(template_id) + ".");
  }
  std::optional<std::string> chosen = reachable_channel(lead, channel);
  if (!chosen) return chosen;
  const TemplateText& text = SAMPLE_TEMPLATES[static_cast<std::size_t>(template_id - 1)];
  const TemplateVars vars = lead_template_vars(lead);
  SampleMessage message;
  message.lead_id = lead_id;
  message.at = at;
  message.channel = *chosen;
  // An SMS has no subject, whichever way round the template and the channel differ.
  if (*chosen != "sms" && text.channel != "sms") message.subject = render_template(text.subject, vars);
  message.body = render_template(text.body, vars);
  message.template_id = template_id;
  message.automation_id = automation_id;
  if (!automation_id && lead.owner) message.user_id = profile_of(lead.owner).user_id;
  CRM_TRY(insert_sample_message(ctx, message));
  return chosen;
}

db::Result<std::int64_t> insert_sample_message(SampleContext& ctx, const SampleMessage& message) {
  const std::string created_at = db::format_instant(message.at);
  const std::string_view direction = message.inbound ? "in" : "out";
  Json row{{"lead_id", message.lead_id},
           {"user_id", or_null(message.user_id)},
           {"channel", message.channel},
           {"direction", direction},
           {"subject", or_null(message.subject)},
           {"body", message.body},
           {"status", "received"},
           {"error", nullptr},
           {"template_id", or_null(message.template_id)},
           {"automation_id", or_null(message.automation_id)},
           {"campaign_id", or_null(message.campaign_id)},
           {"seen", message.seen},
           {"created_at", created_at},
           {"send_at", nullptr},
           {"sent_at", nullptr},
           {"delivered_at", nullptr},
           {"read_at", nullptr}};
  if (!message.inbound) settle_outgoing(ctx, message, row);
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "messages", row));

  const ChannelOutcome& outcome = outcome_of(message.channel);
  const std::string title =
      message.title ? *message.title : std::string(message.inbound ? outcome.title_in : outcome.title_out);
  const Json meta{{"automation_id", or_null(message.automation_id)},
                  {"campaign_id", or_null(message.campaign_id)},
                  {"message_id", id},
                  {"subject", or_null(message.subject)}};
  CRM_TRY(db::log_activity(ctx.conn, message.lead_id, message.user_id, message.channel, direction, title, message.body,
                           meta, created_at));
  return id;
}

}  // namespace seed
