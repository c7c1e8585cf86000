// The hint on the live-call screen: an answer to what the family just said
// when it touches a known objection, otherwise the next step of the script.
#include <algorithm>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

using namespace intel;
namespace {

using db::Json;

// The left join keeps a call that has no script, so that case comes back as a row with empty steps
// and not as a missing call.
constexpr std::string_view kCallWithScript =
    "SELECT c.steps_done_json, s.steps_json FROM calls c LEFT JOIN scripts s ON s.id = c.script_id WHERE c.id = ?1";

// Words are searched for in lower-cased text, so each must be written in lower case. The list does
// not own its words: they last because kObjections is initialised in place at namespace scope.
struct ObjectionAdvice {
  std::initializer_list<std::string_view> words;
  std::string_view advice;
};

// Tried in this order: "think about the price" is a price objection.
const ObjectionAdvice kObjections[] = {
    {{"price", "expensive", "cost", "afford", "so'm", "too much", "cheaper", "discount"},
     "Stay on value first: small groups, a free trial lesson, then the price."},
    {{"think", "decide", "discuss", "husband", "wife", "talk to"},
     "Agree a time to call back today, so the decision does not drift."},
    {{"far", "distance", "location", "address", "where are"}, "Name the nearest branch and offer the online group."},
    {{"time", "schedule", "busy", "when", "evening", "weekend", "work"},
     "Offer the evening and the weekend groups: one of them usually fits."},
    {{"doesn't want", "does not want", "not interested in", "refuses", "is shy", "is afraid", "hates", "bored"},
     "Suggest the free trial lesson, so the child decides after trying it."},
    {{"another centre", "other centre", "already"},
     "Ask what they like there, then offer a free level check to compare."},
};

// The first entry with a matching word wins, and a word also matches inside a longer one. "My
// husband works late" holds "husband" from the second entry and "work" from the fourth, so the
// advice is to agree a time to call back.
std::optional<std::string> objection_advice(const std::string& words) {
  const std::string lowered = db::lower_case(words);
  for (const ObjectionAdvice& objection : kObjections)
    for (std::string_view word : objection.words)
      if (lowered.find(word) != std::string::npos) return std::string(objection.advice);
  return std::nullopt;
}

// The aim without its closing full stops and with a lower-case start, so the
// sentence around it ends with exactly one.
std::string inner(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return lowercase_first(text);
}

// Asking and listening steps name what the step expects and fall back to its title when that is
// empty. Closing and other steps use the title.
std::string step_advice(const Json& step) {
  const std::string title = json_str(step, "title");
  const std::string expects = json_str(step, "expects");
  const std::string aim = expects.empty() ? title : expects;
  const std::string kind = json_str(step, "kind");
  if (kind == "ask") return "Next, ask about " + inner(aim) + ".";
  if (kind == "listen") return "Next, listen for " + inner(aim) + ".";
  if (kind == "close") return "Time to close: " + inner(title) + ".";
  return "Next: " + inner(title) + ".";
}

// Anything but an array gives no ids, so every step then counts as still to do.
std::vector<std::string> done_ids(const Json& done) {
  std::vector<std::string> ids;
  if (!done.is_array()) return ids;
  for (const Json& id : done)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace

db::Result<std::optional<std::string>> script_step_advice(db::Connection& conn, std::int64_t call_id,
                                                          const std::optional<std::string>& family_words) {
  // The family's words are tried before the query, so an objection is answered without touching
  // the database.
  if (family_words)
    if (auto advice = objection_advice(*family_words)) return advice;
  const std::optional<Json> row = CRM_TRY(db::query_opt(conn, kCallWithScript, {call_id}));
  // An unknown call is a success with no advice, the same answer as a call without steps.
  if (!row) return std::optional<std::string>();
  const Json& steps = db::member_or_null(*row, "steps");
  if (!steps.is_array() || steps.empty()) return std::optional<std::string>();
  const std::vector<std::string> done = done_ids(db::member_or_null(*row, "steps_done"));
  // Script order decides, not the last tick: with steps 1 and 3 ticked, the advice is step 2.
  for (const Json& step : steps) {
    const std::string id = json_str(step, "id");
    if (std::find(done.begin(), done.end(), id) == done.end()) return std::optional<std::string>(step_advice(step));
  }
  return std::optional<std::string>("Every step is covered: agree the next step and end the call.");
}

}  // namespace lumoai
