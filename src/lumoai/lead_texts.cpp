// Small text pieces of the assistant's lead knowledge: slots, relative days,
// channel and outcome words. Lengths and cuts count code points, so a
// Cyrillic or Uzbek text is cut where a reader would count.

#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lead_intel.hpp"

namespace lumoai::intel {

using db::Json;

std::string fill_slots(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.substr(at, 2) == "{}" && value != values.end()) {
      out.append(*value++);
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += db::next_code_point(text, at).length;
  return count;
}

bool json_true(const Json& value, std::string_view key) {
  const Json& member = db::member_or_null(value, key);
  return member.is_boolean() && member.get<bool>();
}

std::int64_t days_since(std::string_view instant) {
  const auto at = db::parse_instant(instant);
  if (!at) return 0;
  const std::int64_t now = db::now_seconds();
  if (now <= *at) return 0;
  return (now - *at) / db::kDaySeconds;
}

std::string relative_day_text(std::string_view instant) {
  const std::int64_t days = days_since(instant);
  if (days <= 0) return "today";
  if (days == 1) return "yesterday";
  return std::to_string(days) + " days ago";
}

std::string channel_phrase(std::string_view channel) {
  if (channel == "email") return "e-mail";
  if (channel == "app") return "the Corvantis app";
  if (channel == "sms") return "SMS";
  return "a call";
}

std::string language_name(std::string_view code) {
  if (code == "uz") return "Uzbek (Latin script, with \u2018 in o\u2018 and g\u2018)";
  if (code == "ru") return "Russian";
  return "English";
}

}  // namespace lumoai::intel
