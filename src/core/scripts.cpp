// Call scripts: the five `scripts.` operations, their usage figures from
// finished calls, the ids of steps and objections, and the purpose that fits a
// lead's stage. Only the leadership writes scripts; everyone signed in reads them.
#include <cmath>
#include <set>

#include "core/handlers.hpp"
#include "core/scripts.hpp"
#include "db/answer_budget.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/field_types.hpp"
#include "db/rows.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kById = "SELECT * FROM scripts WHERE id = ?1";
constexpr std::string_view kByPurpose = "SELECT * FROM scripts WHERE purpose = ?1 AND active = 1 ORDER BY id LIMIT 1";
constexpr std::string_view kFirstAny = "SELECT * FROM scripts ORDER BY active DESC, id LIMIT 1";

constexpr std::string_view kNoScripts = "There are no call scripts yet. Write one under Templates & scripts.";

const std::initializer_list<std::string_view> kStepTexts = {"title", "say", "tip", "expects", "client_says"};
const std::initializer_list<std::string_view> kObjectionTexts = {"trigger", "reply", "tip"};

std::int64_t success_rate(std::int64_t good, std::int64_t answered) {
  if (answered < 1) return 0;
  return std::llround(static_cast<double>(good) * 100.0 / static_cast<double>(answered));
}

// The id an element keeps: its own trimmed text id when that is new, else the
// first free `prefix` + n counting from the element's position.
std::string unique_item_id(const Json& element, std::string_view prefix, std::size_t position,
                           const std::set<std::string>& taken) {
  std::string id = element.is_object() ? db::trim(db::json_text(member_or_null(element, "id"))) : std::string();
  if (!id.empty() && !taken.contains(id)) return id;
  for (std::size_t n = position + 1;; ++n) {
    std::string candidate = std::string(prefix) + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// The script chosen for a lead: the asked-for one when it exists, else the
// active one of the stage's purpose, else the first active, else the first of all.
db::Result<std::optional<Json>> choose_script_for_lead(db::Connection& conn, const Json& lead,
                                                       std::optional<std::int64_t> script_id) {
  if (script_id) {
    auto row = CRM_TRY(db::query_opt(conn, kById, {*script_id}));
    if (row) return row;
  }
  const auto purpose = script_purpose_for_stage(db::json_text(lead.value("stage_key", Json())),
                                                db::json_text(lead.value("stage_kind", Json())));
  if (purpose) {
    auto row = CRM_TRY(db::query_opt(conn, kByPurpose, {*purpose}));
    if (row) return row;
  }
  return db::query_opt(conn, kFirstAny);
}

}  // namespace

std::optional<std::string> script_purpose_for_stage(std::string_view key, std::string_view kind) {
  if (key == "new" || key == "contacted") return "first_call";
  if (key == "qualified") return "trial_invite";
  if (key == "trial" || key == "application-ready") return "follow_up";
  if (key == "negotiation") return "payment";
  if (kind == "lost") return "win_back";
  if (key == "enrolled" && kind == "won") return "payment";
  return std::nullopt;
}

db::Result<ScriptUsageMap> script_usage_stats(db::Connection& conn) {
  const Json rows = CRM_TRY(db::query_json(conn, SCRIPT_USAGE));
  ScriptUsageMap usage;
  for (const Json& row : rows) {
    const auto id = db::whole_number(row.value("script_id", Json()));
    if (!id) continue;
    const std::int64_t answered = db::json_to_i64(row.value("answered", Json()));
    const std::int64_t good = db::json_to_i64(row.value("good", Json()));
    usage[*id] = {db::json_to_i64(row.value("used", Json())), success_rate(good, answered)};
  }
  return usage;
}

Json add_script_stats(Json script, const ScriptUsageMap& usage) {
  ScriptUsage figures;
  if (const auto id = db::whole_number(script.value("id", Json()))) {
    if (const auto it = usage.find(*id); it != usage.end()) figures = it->second;
  }
  script["usage_count"] = figures.used;
  script["success_rate"] = figures.success_rate;
  return script;
}

Json normalize_script_items(const Json& value, std::string_view prefix) {
  Json items = Json::array();
  if (!value.is_array()) return items;
  std::set<std::string> taken;
  for (const Json& element : value) {
    // A step or objection is an object; anything else but null is not one the
    // editor can produce, and is dropped rather than stored half-formed.
    if (!element.is_object() && !element.is_null()) continue;
    std::string id = unique_item_id(element, prefix, items.size(), taken);
    Json item = element.is_object() ? element : Json::object();
    item["id"] = id;
    taken.insert(std::move(id));
    items.push_back(std::move(item));
  }
  return items;
}

db::Result<void> render_list_fields(db::Connection& conn, Json& items, std::initializer_list<std::string_view> keys,
                                    std::int64_t lead_id, std::optional<std::int64_t> sender) {
  if (!items.is_array()) return {};
  for (Json& item : items) {
    if (!item.is_object()) continue;
    for (std::string_view key : keys) {
      const auto it = item.find(key);
      if (it == item.end() || !it->is_string()) continue;
      *it = CRM_TRY(render_template(conn, it->get_ref<const std::string&>(), lead_id, sender, kMaxFilledChars,
                                    ManagerVoice::speaker));
    }
  }
  return {};
}

db::Result<Json> load_script(db::Connection& conn, std::int64_t script_id) {
  Json script = CRM_TRY(db::query_one(conn, kById, {script_id}));
  const ScriptUsageMap usage = CRM_TRY(script_usage_stats(conn));
  return add_script_stats(std::move(script), usage);
}

// The list shows each script's name and how many steps and objections it has;
// their texts are read whole with the script itself. Cut, fifty scripts of a
// hundred thousand characters of lines each stay small to send. Lines longer
// than kCutInReading bytes in all are cut as they are read, so that they are
// never read whole into the answer first; a script a person writes is shorter,
// and cut faster once read.
constexpr std::size_t kListedLineChars = db::kShownListTextChars;
constexpr std::size_t kCutInReading = 16'384;

std::string listed_lines(std::string_view column) {
  const std::string name(column);
  return "CASE WHEN length(" + name + ") <= " + std::to_string(kCutInReading) + " THEN " + name + " ELSE " +
         db::cut_item_texts(name, kListedLineChars) + " END AS " + name;
}

const std::string kListed = "SELECT id, name, purpose, description, language, active, " + listed_lines("steps_json") +
                            ", " + listed_lines("objections_json") + ", " +
                            db::cut_mark({{"steps", db::items_cut_when("steps_json", kListedLineChars)},
                                          {"objections", db::items_cut_when("objections_json", kListedLineChars)}}) +
                            ", updated_at, external_id FROM scripts ORDER BY active DESC, id";

void cut_line_texts(Json& script, std::string_view key) {
  const auto list = script.find(key);
  if (list == script.end() || !list->is_array()) return;
  for (Json& item : *list) {
    if (!item.is_object()) continue;
    for (Json& text : item) {
      if (!text.is_string() || !db::longer_than_chars(text.get_ref<const std::string&>(), kListedLineChars)) continue;
      text = db::truncate_chars(text.get_ref<const std::string&>(), kListedLineChars) + "…";
    }
  }
}

db::Result<Json> handle_scripts_list(db::OpContext& ctx) {
  const ScriptUsageMap usage = CRM_TRY(script_usage_stats(ctx.conn));
  Json scripts = CRM_TRY(db::query_json(ctx.conn, kListed));
  for (Json& script : scripts) {
    script = add_script_stats(std::move(script), usage);
    cut_line_texts(script, "steps");
    cut_line_texts(script, "objections");
  }
  return scripts;
}

// The steps, or the objections, of one script as stored: far past any script a
// person writes, so that no script's lines can grow a call's screen into
// something huge.
constexpr std::size_t kMaxScriptItemsChars = 100'000;

db::Result<void> check_items_length(const Json& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return {};
  const std::string stored = it->dump();
  if (stored.size() <= kMaxScriptItemsChars || db::truncate_chars(stored, kMaxScriptItemsChars).size() == stored.size())
    return {};
  return db::invalid("`" + std::string(key) + "` are longer than " + std::to_string(kMaxScriptItemsChars) +
                     " characters.");
}

// A list sent in place of a script's steps or objections must be one the
// editor can produce: anything else (a text, a list of numbers, a line that is
// a number) was stored as an empty list, wiping the script's lines.
db::Result<void> check_items(const Json& script, std::string_view key, std::initializer_list<std::string_view> texts,
                             std::string_view item) {
  const auto list = script.find(key);
  if (list == script.end()) return {};
  const auto refused = [&] {
    return db::invalid("`" + std::string(key) + "` must be a list of " + std::string(item) + "s.");
  };
  if (list->is_null()) return {};  // no lines at all
  if (!list->is_array()) return refused();
  for (const Json& element : *list) {
    if (element.is_null()) continue;
    if (!element.is_object()) return refused();
    for (std::string_view text : texts) {
      const auto value = element.find(text);
      if (value != element.end() && !value->is_string() && !value->is_null())
        return db::invalid("`" + std::string(text) + "` of each " + std::string(item) + " must be text.");
    }
  }
  return {};
}

db::Result<void> check_name(const Json& fields) {
  const auto name = fields.find("name");
  if (name != fields.end() && name->is_string() && !db::trim(name->get_ref<const std::string&>()).empty()) return {};
  return db::invalid("A script needs a name.");
}

db::Result<Json> handle_scripts_save(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  const Json& script = member_or_null(args, "script");
  Json fields = pick_fields(script, {"name", "purpose", "description", "language", "active"});
  if (script.is_object()) {
    CRM_TRY(check_items(script, "steps", {"title", "say"}, "step"));
    CRM_TRY(check_items(script, "objections", {"trigger", "reply"}, "objection"));
  }
  if (script.is_object() && script.contains("steps")) fields["steps"] = normalize_script_items(script["steps"], "s");
  if (script.is_object() && script.contains("objections"))
    fields["objections"] = normalize_script_items(script["objections"], "o");
  CRM_TRY(check_items_length(fields, "steps"));
  CRM_TRY(check_items_length(fields, "objections"));
  fields["updated_at"] = db::now_iso();
  CRM_TRY(db::check_field_types(ctx.conn, "scripts", fields));
  if (const auto id = db::whole_number(member_or_null(script, "id"))) {
    // An edit may leave the name out, never blank it.
    if (fields.contains("name")) CRM_TRY(check_name(fields));
    CRM_TRY(db::update_row(ctx.conn, "scripts", *id, fields));
    return load_script(ctx.conn, *id);
  }
  CRM_TRY(check_name(fields));
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "scripts", fields));
  return load_script(ctx.conn, id);
}

db::Result<Json> handle_scripts_delete(db::OpContext& ctx, const Json& args) {
  CRM_TRY(db::require_admin(ctx));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  CRM_TRY(db::delete_row(ctx.conn, "scripts", id));
  return Json(nullptr);
}

db::Result<Json> handle_scripts_for_lead(db::OpContext& ctx, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  const Json lead = CRM_TRY(load_lead(ctx.conn, lead_id));
  auto chosen = CRM_TRY(choose_script_for_lead(ctx.conn, lead, db::arg_opt_i64(args, "script_id")));
  if (!chosen) return db::app_error(db::ErrorCode::not_found, std::string(kNoScripts));
  const ScriptUsageMap usage = CRM_TRY(script_usage_stats(ctx.conn));
  Json script = add_script_stats(std::move(*chosen), usage);
  const auto sender = user_id(ctx);
  if (script.contains("steps")) CRM_TRY(render_list_fields(ctx.conn, script["steps"], kStepTexts, lead_id, sender));
  if (script.contains("objections"))
    CRM_TRY(render_list_fields(ctx.conn, script["objections"], kObjectionTexts, lead_id, sender));
  return script;
}

}  // namespace core
