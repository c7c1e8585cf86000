// The three channels, their switches in Settings, and who may be written to on
// which of them.
#include <algorithm>

#include "flow/messages.hpp"

namespace flow {
namespace {

// Answers whether a channel name is one of `CHANNELS`, whether the settings turn it off, and which
// reason, if any, stops a lead from being written to on it. A lead held as JSON is first reduced
// to `ReachFacts`, and a single function picks the refusal, so both forms of a lead get the same
// answer. The reachability check does not look at the settings switch, so a caller that needs both
// must ask both.
constexpr std::string_view kBadChannel = "Choose how to send it: the Corvantis app, SMS or e-mail.";

bool is_channel(std::string_view text) {
  return std::find(std::begin(CHANNELS), std::end(CHANNELS), text) != std::end(CHANNELS);
}

// A lead flag counts only when it is JSON true.
bool flag(const db::Json& lead, const char* name) {
  const auto it = lead.find(name);
  return it != lead.end() && it->is_boolean() && it->get<bool>();
}

// A missing member, a value that is not a string (a phone stored as a number, say) and a text of
// only spaces all count as blank.
bool blank_text(const db::Json& lead, const char* name) {
  const auto it = lead.find(name);
  return it == lead.end() || !it->is_string() || db::trim(it->get<std::string>()).empty();
}

// The codes are shared between channels: a missing phone and a missing e-mail address are both
// `no_address`, so only the texts tell them apart.
constexpr ReachRefusal kDoNotContact{"do_not_contact", "This family asked not to be contacted.",
                                     "asked not to be contacted"};
constexpr ReachRefusal kNoApp{"no_app", "This family has not installed the Corvantis app yet. Send an SMS instead.",
                              "no app yet"};
constexpr ReachRefusal kNoPhone{"no_address", "There is no phone number for this lead.", "no phone number"};
constexpr ReachRefusal kNoSmsConsent{"no_consent", "This family has not agreed to receive SMS.", "no consent for SMS"};
constexpr ReachRefusal kNoEmail{"no_address", "There is no e-mail address for this lead.", "no e-mail address"};
constexpr ReachRefusal kNoEmailConsent{"no_consent", "This family has not agreed to receive e-mails.",
                                       "no consent for e-mail"};

}  // namespace

// Any name other than app or sms falls through to the e-mail label, so the channel has to be
// checked beforehand.
std::string_view channel_label(std::string_view channel) {
  if (channel == "app") return "The Corvantis app";
  if (channel == "sms") return "SMS";
  return "E-mail";
}

std::string_view channel_activity_title(std::string_view channel) {
  if (channel == "app") return "Message to the Corvantis app";
  if (channel == "sms") return "SMS sent";
  return "E-mail sent";
}

// The match is exact after trimming: " sms " gives "sms", while "SMS" gives none.
std::optional<std::string> channel_filter(const db::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = db::trim(value.get<std::string>());
  if (!is_channel(text)) return std::nullopt;
  return text;
}

db::Result<std::string> parse_channel(const db::Json& args) {
  const db::Json missing;
  // `contains` comes first because `[]` on a const object needs the key to exist; without it the
  // null `missing` is refused like any value that is not a text.
  const db::Json& value = args.is_object() && args.contains("channel") ? args["channel"] : missing;
  auto channel = channel_filter(value);
  if (!channel) return db::invalid(std::string(kBadChannel));
  return *channel;
}

// Only a stored JSON false switches a channel off; a missing entry or an `enabled` of another type
// leaves it on.
bool channel_switched_off(db::Connection& conn, std::string_view channel) {
  const db::Json channels = db::load_settings(conn).value("channels", db::Json::object());
  if (!channels.is_object()) return false;
  const auto entry = channels.find(std::string(channel));
  if (entry == channels.end() || !entry->is_object()) return false;
  const auto enabled = entry->find("enabled");
  return enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>();
}

std::optional<ReachRefusal> check_reachability(const db::Json& lead, std::string_view channel) {
  return check_reachability(ReachFacts{.do_not_contact = flag(lead, "do_not_contact"),
                                       .app_installed = flag(lead, "app_installed"),
                                       .has_phone = !blank_text(lead, "phone"),
                                       .consent_sms = flag(lead, "consent_sms"),
                                       .has_email = !blank_text(lead, "email"),
                                       .consent_email = flag(lead, "consent_email")},
                            channel);
}

// The order decides the reason given: on sms, a lead with neither phone nor consent gets
// `kNoPhone`, so it counts as `no_address` and not `no_consent`.
std::optional<ReachRefusal> check_reachability(const ReachFacts& lead, std::string_view channel) {
  if (lead.do_not_contact) return kDoNotContact;
  if (channel == "app" && !lead.app_installed) return kNoApp;
  if (channel == "sms") {
    if (!lead.has_phone) return kNoPhone;
    if (!lead.consent_sms) return kNoSmsConsent;
  }
  if (channel == "email") {
    if (!lead.has_email) return kNoEmail;
    if (!lead.consent_email) return kNoEmailConsent;
  }
  return std::nullopt;
}

}  // namespace flow
