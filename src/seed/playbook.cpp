// The sample's playbook as the library a real centre starts with: the same
// scripts, templates and automations the sample stores, keyed for the
// centre's desk service instead of by row id.
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "seed/sample.hpp"
#include "seed/seed.hpp"
#include "seed/tables.hpp"

namespace seed {
namespace {

std::string numbered(std::string_view prefix, std::int64_t number) {
  return std::string(prefix) + std::to_string(number);
}

std::string template_key(std::int64_t number) { return numbered("cv-template-", number); }

// A row id means nothing on another desk: a message names its template by library key.
Json keyed_actions(const Json& actions) {
  Json keyed = Json::array();
  if (!actions.is_array()) return keyed;
  for (Json action : actions) {
    if (action.is_object()) {
      if (const auto id = db::whole_number(db::member_or_null(action, "template_id"))) {
        action.erase("template_id");
        action["template_key"] = template_key(*id);
      }
    }
    keyed.push_back(std::move(action));
  }
  return keyed;
}

// The trigger with the workspace's own stage; none when the workspace has no stage for it.
std::optional<Json> local_trigger(Json trigger, const StageResolver& stage_for) {
  const Json& stage = db::member_or_null(trigger, "stage_key");
  if (!stage.is_string()) return trigger;
  const auto local = stage_for(stage.get_ref<const std::string&>());
  if (!local) return std::nullopt;
  trigger["stage_key"] = *local;
  return trigger;
}

void add_scripts(std::vector<LibraryRecord>& records, const std::string& now) {
  const Json objections = script_objections_json();
  std::int64_t number = 0;
  for (const ScriptText& script : SAMPLE_SCRIPTS) {
    Json data = script_json(script, objections);
    data["updated_at"] = now;
    records.push_back({"script", numbered("cv-script-", ++number), std::move(data)});
  }
}

void add_templates(std::vector<LibraryRecord>& records, const std::string& now) {
  std::int64_t number = 0;
  for (const TemplateText& text : SAMPLE_TEMPLATES) {
    Json data = template_json(text);
    data["updated_at"] = now;
    records.push_back({"template", template_key(++number), std::move(data)});
  }
}

void add_automations(std::vector<LibraryRecord>& records, const std::string& now, const StageResolver& stage_for) {
  std::int64_t number = 0;
  for (const DefaultAutomation& automation : seed_automations()) {
    ++number;  // a left-out automation keeps its number, so keys mean the same on every centre
    auto trigger = local_trigger(automation.trigger, stage_for);
    if (!trigger) continue;
    Json data{{"name", automation.name},
              {"description", automation.description},
              {"enabled", false},  // a centre switches its automations on itself
              {"trigger", std::move(*trigger)},
              {"actions", keyed_actions(automation.actions)},
              {"runs_count", 0},
              {"last_run_at", nullptr},
              {"created_at", now}};
    records.push_back({"automation", numbered("cv-automation-", number), std::move(data)});
  }
}

}  // namespace

std::vector<LibraryRecord> seed_playbook(bool include_scripts, const StageResolver& stage_for) {
  const std::string now = db::now_iso();
  std::vector<LibraryRecord> records;
  if (include_scripts) add_scripts(records, now);
  add_templates(records, now);
  add_automations(records, now, stage_for);
  return records;
}

}  // namespace seed
