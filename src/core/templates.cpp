// Message templates: reusable texts for the app, SMS and e-mail channels, with
// placeholders filled for one family when they are used. Every signed-in user
// may list, write, delete and fill them.
#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/answer_budget.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/field_types.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::string_view kAll =
    "SELECT * FROM templates ORDER BY CASE channel WHEN 'app' THEN 0 WHEN 'sms' THEN 1 ELSE 2 END, id";
constexpr std::string_view kByChannel =
    "SELECT * FROM templates WHERE channel = ?1 ORDER BY CASE channel WHEN 'app' THEN 0 WHEN 'sms' THEN 1 ELSE 2 END, "
    "id";
constexpr std::string_view kById = "SELECT * FROM templates WHERE id = ?1";

constexpr std::string_view kUnknownChannel = "A template is for the Corvantis app, SMS or e-mail.";
constexpr std::string_view kIncomplete = "A template needs a name, a channel and a text.";

// Every editor reads the templates whole from their list, so a template's
// texts cannot be cut there: what they hold together is bounded instead.
// Checked after the write, in the save's transaction, which the refusal
// rolls back: the sum then counts the template as it would be kept.
db::Result<void> check_template_room(db::Connection& conn) {
  if (!CRM_TRY(db::past_list_budget(conn, db::WholeList::templates))) return {};
  return db::invalid(
      "The templates together are too long to keep. Shorten or delete one that is no longer needed "
      "first.");
}

bool is_channel(const std::string& text) { return text == "app" || text == "sms" || text == "email"; }

bool has_text(const Json& fields, std::string_view key) {
  const Json& value = member_or_null(fields, key);
  return value.is_string() && !db::trim(value.get_ref<const std::string&>()).empty();
}

// The subject to fill: the caller's own when not blank, else the template's.
db::Result<std::optional<std::string>> subject_source(const Json& args, const std::optional<Json>& tpl) {
  if (auto given = CRM_TRY(db::arg_opt_text(args, "subject", db::kMaxSubjectChars))) return given;
  if (tpl && tpl->value("subject", Json()).is_string())
    return std::optional<std::string>((*tpl)["subject"].get<std::string>());
  return std::optional<std::string>();
}

// The body to fill: the caller's own text even when empty, else the template's.
// The caller's text is held to a template's own limit before it is read.
db::Result<std::string> body_source(const Json& args, const std::optional<Json>& tpl) {
  const Json& given = member_or_null(args, "body");
  if (given.is_string()) {
    CRM_TRY(db::check_text_length("body", given.get_ref<const std::string&>(), db::kMaxBodyChars));
    return given.get<std::string>();
  }
  if (tpl && tpl->value("body", Json()).is_string()) return (*tpl)["body"].get<std::string>();
  return std::string();
}

}  // namespace

db::Result<Json> handle_templates_list(db::OpContext& ctx, const Json& args) {
  if (auto channel = db::arg_opt_str(args, "channel")) return db::query_json(ctx.conn, kByChannel, {*channel});
  return db::query_json(ctx.conn, kAll);
}

db::Result<Json> handle_templates_save(db::OpContext& ctx, const Json& args) {
  const Json& tpl = member_or_null(args, "template");
  Json fields = pick_fields(tpl, {"name", "channel", "category", "subject", "body", "language"});
  blank_fields_to_null(fields, {"subject"});
  const Json& channel = member_or_null(fields, "channel");
  if (channel.is_string() && !is_channel(channel.get<std::string>())) return db::invalid(std::string(kUnknownChannel));
  fields["updated_at"] = db::now_iso();
  if (const auto id = db::whole_number(member_or_null(tpl, "id"))) {
    CRM_TRY(db::check_field_types(ctx.conn, "templates", fields));
    CRM_TRY(db::update_row(ctx.conn, "templates", *id, fields));
    CRM_TRY(check_template_room(ctx.conn));
    return db::query_one(ctx.conn, kById, {*id});
  }
  if (!has_text(fields, "name") || !has_text(fields, "body") || !has_text(fields, "channel"))
    return db::invalid(std::string(kIncomplete));
  CRM_TRY(db::check_field_types(ctx.conn, "templates", fields));
  const std::int64_t id = CRM_TRY(db::insert_row(ctx.conn, "templates", fields));
  CRM_TRY(check_template_room(ctx.conn));
  return db::query_one(ctx.conn, kById, {id});
}

db::Result<Json> handle_templates_delete(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  CRM_TRY(db::delete_row(ctx.conn, "templates", id));
  return Json(nullptr);
}

db::Result<Json> handle_templates_render(db::OpContext& ctx, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  std::optional<Json> tpl;
  if (const auto id = db::arg_opt_i64(args, "template_id")) tpl = CRM_TRY(db::query_one(ctx.conn, kById, {*id}));
  const auto sender = user_id(ctx);
  // A template's text is held to its channel's limit; a text of the caller's
  // own to the longest any channel takes.
  const std::size_t limit = tpl ? message_chars_limit(db::json_text(tpl->value("channel", Json()))) : kMaxFilledChars;
  const std::string body_text = CRM_TRY(body_source(args, tpl));
  Json subject(nullptr);
  if (const auto source = CRM_TRY(subject_source(args, tpl)))
    subject = CRM_TRY(render_template(ctx.conn, *source, lead_id, sender, limit));
  const std::string body = CRM_TRY(render_template(ctx.conn, body_text, lead_id, sender, limit));
  return Json{{"subject", std::move(subject)}, {"body", body}};
}

}  // namespace core
