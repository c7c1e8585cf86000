// How large an automation may be: what a save refuses, and how a stored one is
// read within the same bounds whatever was stored (by an older build, or by
// another desk of the centre). Every step of every enabled automation runs on
// every new lead inside that lead's hold of the lock, so one huge automation
// would otherwise multiply into every new lead.
#include "db/text.hpp"
#include "flow/automations.hpp"

namespace flow {
namespace {

using db::Json;

// A step or trigger as a person makes them takes a few hundred bytes; these
// leave room for every text at its longest in any script.
constexpr std::size_t kMaxStepBytes = 4'096;
constexpr std::size_t kMaxTriggerBytes = 1'024;
// The texts of a trigger name a stage or a source.
constexpr std::size_t kMaxTriggerTextChars = 300;
// A number or a literal written out, with its separator.
constexpr std::size_t kScalarBytes = 24;

// Whether `value` written out takes at most `budget` bytes (roughly: texts by
// their bytes, other values by a few), spending the budget as it goes and
// stopping as soon as it is spent.
bool fits_in(const Json& value, std::size_t& budget) {
  std::size_t cost = kScalarBytes;
  if (value.is_string()) cost += value.get_ref<const std::string&>().size();
  if (cost > budget) return false;
  budget -= cost;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.size() > budget) return false;
      budget -= key.size();
      if (!fits_in(member, budget)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!fits_in(element, budget)) return false;
  }
  return true;
}

bool fits_in_bytes(const Json& value, std::size_t bytes) { return fits_in(value, bytes); }

bool longer_than(const std::string& text, std::size_t chars) {
  // Bytes are at least as many as characters: most texts need no count.
  return text.size() > chars && db::truncate_chars(text, chars).size() < text.size();
}

db::Result<void> check_step(const Json& step, std::size_t number) {
  if (step.is_object()) {
    for (const auto& [member, value] : step.items())
      if (value.is_string() && longer_than(value.get_ref<const std::string&>(), kMaxStepTextChars))
        return db::invalid("Step " + std::to_string(number) + ": `" + member + "` is longer than " +
                           std::to_string(kMaxStepTextChars) + " characters.");
  }
  if (!fits_in_bytes(step, kMaxStepBytes))
    return db::invalid("Step " + std::to_string(number) + " is too large to keep.");
  return {};
}

// Cuts every text inside `value` to `chars` characters; whether any was cut.
bool cut_texts(Json& value, std::size_t chars) {
  bool cut = false;
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (longer_than(text, chars)) {
      text = db::truncate_chars(text, chars);
      cut = true;
    }
  } else if (value.is_structured()) {
    for (auto& element : value) cut = cut_texts(element, chars) || cut;
  }
  return cut;
}

// The JSON text of an array of the first `most` elements of the array that
// `text` begins with. `text` may be cut anywhere: the element it cuts short is
// closed where it was cut (its last text ends there) when that leaves JSON,
// and left out otherwise. Only the elements kept are ever parsed.
std::string first_elements(std::string_view text, std::size_t most) {
  if (text.empty() || text.front() != '[') return "[]";
  std::string open;  // the brackets not yet closed, innermost last
  bool in_string = false;
  std::size_t kept = 0;
  std::size_t end = 1;  // past the last whole element seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      open += c;
    } else if (c == ']' || c == '}') {
      open.pop_back();
      if (open.empty()) return std::string(text.substr(0, i + 1));  // the whole array
    } else if (c == ',' && open.size() == 1) {
      end = i;
      if (++kept == most) return std::string(text.substr(0, end)) + "]";
    }
  }
  std::string closed(text);
  if (in_string) closed += '"';
  for (auto bracket = open.rbegin(); bracket != open.rend(); ++bracket) closed += *bracket == '[' ? ']' : '}';
  if (db::parse_json(closed)) return closed;
  return std::string(text.substr(0, end)) + "]";
}

Json parsed_or(std::string_view text, Json fallback) {
  auto parsed = db::parse_json(text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

Json take_member(Json& row, const char* name) {
  Json value = std::move(row[name]);
  row.erase(name);
  return value;
}

// Whether the select read the member's stored text only in part.
bool read_in_part(Json& row, const char* past) { return take_member(row, past) == Json(1); }

// The first kMaxSteps of `actions`, each text cut; `cut` is set when a step or
// a text was left out.
Json bounded_steps(const Json& actions, bool& cut) {
  Json steps = Json::array();
  if (!actions.is_array()) return steps;
  for (const auto& action : actions) {
    if (steps.size() == kMaxSteps) {
      cut = true;
      break;
    }
    steps.push_back(action);
    cut = cut_texts(steps.back(), kMaxStepTextChars) || cut;
  }
  return steps;
}

// The trigger stored as `text`, read as a run reads it: an object ({} when
// unreadable) whose texts are cut; `cut` is set when a text was.
Json bounded_trigger(const Json& text, bool& cut) {
  Json trigger = text.is_string() ? parsed_or(text.get_ref<const std::string&>(), Json::object()) : Json::object();
  if (!trigger.is_object()) return Json::object();
  cut = cut_texts(trigger, kMaxTriggerTextChars) || cut;
  return trigger;
}

// The steps stored as `text`, read as a run reads them; `cut` is set when a
// step or a text of one was left out.
Json bounded_actions(const Json& text, bool& cut) {
  const std::string_view stored = text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : "";
  const std::string kept = first_elements(stored, kMaxSteps);
  // A list of more steps than are kept goes on past the last one kept.
  cut = cut || (stored.starts_with('[') && kept.size() <= stored.find_last_not_of(" \t\r\n"));
  return bounded_steps(parsed_or(kept, Json::array()), cut);
}

}  // namespace

db::Result<void> check_automation_size(const Json& row) {
  if (const auto trigger = row.find("trigger"); trigger != row.end() && !fits_in_bytes(*trigger, kMaxTriggerBytes))
    return db::invalid("The trigger of the automation is too large to keep.");
  const auto actions = row.find("actions");
  if (actions == row.end() || !actions->is_array()) return {};
  if (actions->size() > kMaxSteps)
    return db::invalid("An automation has at most " + std::to_string(kMaxSteps) + " steps.");
  for (std::size_t i = 0; i < actions->size(); ++i) CRM_TRY(check_step((*actions)[i], i + 1));
  return {};
}

Json bounded_steps(const Json& actions) {
  bool cut = false;
  return bounded_steps(actions, cut);
}

Json bounded_automation(Json row) {
  Json cut = Json::array();
  if (read_in_part(row, "name_past")) cut.push_back("name");
  if (read_in_part(row, "description_past")) cut.push_back("description");
  bool trigger_cut = read_in_part(row, "trigger_past");
  row["trigger"] = bounded_trigger(take_member(row, "trigger_text"), trigger_cut);
  if (trigger_cut) cut.push_back("trigger");
  bool actions_cut = read_in_part(row, "actions_past");
  row["actions"] = bounded_actions(take_member(row, "actions_text"), actions_cut);
  if (actions_cut) cut.push_back("actions");
  row["cut"] = std::move(cut);
  return row;
}

db::Result<Json> read_automations(db::Connection& conn, std::string_view where_and_order, db::Params params) {
  Json rows =
      CRM_TRY(db::query_json(conn, std::string(AUTOMATION_SELECT) + " " + std::string(where_and_order), params));
  for (auto& row : rows) row = bounded_automation(std::move(row));
  return rows;
}

}  // namespace flow
