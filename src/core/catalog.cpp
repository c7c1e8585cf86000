// The catalog: the pipeline's stages in their order, the sources enquiries come
// from and the courses families ask about. Every write but the course save has
// its leadership check in the dispatcher; catalog.save_course checks here.
//
// Stage and source keys are made once, from the first name, and never change,
// so renaming keeps every reference (automations, reports) working.
#include <algorithm>
#include <array>

#include "core/handlers.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/field_types.hpp"
#include "db/session.hpp"

namespace core {
namespace {

using db::Json;

// The comparison gives 1 for an admin and 0 for anyone else, so descending order lists admins
// first, each group by id.
constexpr std::string_view kUsersOrder = "(role = 'admin') DESC, id";
// The id settles the order of stages that share a position, which a partial reorder can leave
// behind.
constexpr std::string_view kStages = "SELECT * FROM stages ORDER BY position, id";
constexpr std::string_view kStageById = "SELECT * FROM stages WHERE id = ?1";
constexpr std::string_view kSourceById = "SELECT * FROM sources WHERE id = ?1";
constexpr std::string_view kCourseById = "SELECT * FROM courses WHERE id = ?1";
// MAX over an empty table is null, which COALESCE turns into 0, so the first stage gets position
// 1.
constexpr std::string_view kEndOfPipeline = "SELECT COALESCE(MAX(position), 0) + 1 FROM stages";
// With no won or lost stage, MIN still gives one row, holding null; new_stage_position takes that
// as nothing to insert before.
constexpr std::string_view kFirstClosedStage = "SELECT MIN(position) AS position FROM stages WHERE kind != 'open'";
constexpr std::string_view kMakeRoom = "UPDATE stages SET position = position + 1 WHERE position >= ?1";
constexpr std::string_view kSetPosition = "UPDATE stages SET position = ?1 WHERE id = ?2";
constexpr std::string_view kLeadsInStage = "SELECT COUNT(*) FROM leads WHERE stage_id = ?1";
constexpr std::string_view kStagesOfKind = "SELECT COUNT(*) FROM stages WHERE kind = ?1";
constexpr std::string_view kLeadsFromSource = "SELECT COUNT(*) FROM leads WHERE source_id = ?1";
constexpr std::string_view kLeadsForCourse = "SELECT COUNT(*) FROM leads WHERE course_id = ?1";

constexpr std::string_view kCatalogChanged = "lead.updated";
constexpr std::array<std::string_view, 3> kStageKinds = {"open", "won", "lost"};

db::AppError conflict(const std::string& message) { return db::app_error(db::ErrorCode::conflict, message); }

// A stage's kind must be one of the three, or the pipeline, the forecast and
// the reports stop seeing it as open, enrolled or lost. A kind given as a blank
// or as no text at all is left out of the write; a valid one is stored trimmed.
db::Result<void> settle_stage_kind(const Json& stage, Json& fields) {
  const auto kind = db::arg_opt_str(stage, "kind");
  if (!kind) {
    // Without the key, an update leaves the stored kind alone and add_stage falls back to "open".
    fields.erase("kind");
    return {};
  }
  if (std::find(kStageKinds.begin(), kStageKinds.end(), *kind) == kStageKinds.end())
    return db::invalid("A stage is open, won or lost.");
  fields["kind"] = *kind;
  return {};
}

// A new open stage goes just before the first won or lost stage, moving those
// down one place; a new won or lost stage goes to the end.
db::Result<std::int64_t> new_stage_position(db::Connection& conn, std::string_view kind) {
  // With open stages at 1 to 3, won at 4 and lost at 5, the end is 6 and the first closed position
  // is 4. A new open stage moves those two to 5 and 6 and takes 4; a new won or lost stage takes
  // 6.
  const std::int64_t end = CRM_TRY(db::query_i64(conn, kEndOfPipeline));
  const auto first_closed = db::whole_number(CRM_TRY(db::query_value(conn, kFirstClosedStage)));
  if (kind != "open" || !first_closed) return end;
  // This has to run before the new row is inserted, or the new stage would be moved down along
  // with the closed ones.
  CRM_TRY(db::execute_sql(conn, kMakeRoom, {*first_closed}));
  return *first_closed;
}

// Gives the new stage's id. The kind in `fields` must already have been through settle_stage_kind,
// so that it is either absent or one of the three. Other stages may be moved before the type
// check, so a refusal there relies on the caller's transaction to put them back.
db::Result<std::int64_t> add_stage(db::Connection& conn, Json fields) {
  const auto name = db::arg_opt_str(fields, "name");
  if (!name) return db::invalid("A stage needs a name.");
  const std::string kind = fields.value("kind", std::string("open"));
  fields["position"] = CRM_TRY(new_stage_position(conn, kind));
  // The key comes from the name with a suffix when taken: a second stage called "Trial Lesson"
  // gets "trial_lesson_2" if "trial_lesson" is in use.
  fields["key"] = CRM_TRY(unique_key(conn, "stages", key_from_name(*name)));
  fields["name"] = *name;
  fields["kind"] = kind;
  CRM_TRY(db::check_field_types(conn, "stages", fields));
  return db::insert_row(conn, "stages", fields);
}

db::Result<void> check_stage_removable(db::Connection& conn, std::int64_t id) {
  const Json stage = CRM_TRY(db::query_one(conn, kStageById, {id}));
  // The test is on the key, which renaming does not touch, so the starting stage stays protected
  // whatever it is called now.
  if (stage.value("key", Json()) == "new") return conflict("New leads start in this stage, so it stays.");
  const std::int64_t leads = CRM_TRY(db::query_i64(conn, kLeadsInStage, {id}));
  if (leads > 0) return conflict(std::to_string(leads) + " leads are in this stage. Move them first.");
  // A stage whose kind is missing or not text is treated as open.
  const std::string kind_text = db::json_optional_text(member_or_null(stage, "kind")).value_or("open");
  if (kind_text == "open") return {};
  // The count includes the stage being removed, so 1 means it is the last of its kind. Open stages
  // have no such minimum and have already passed above.
  const std::int64_t same_kind = CRM_TRY(db::query_i64(conn, kStagesOfKind, {kind_text}));
  if (same_kind <= 1) return conflict("The pipeline needs one stage for enrolled leads and one for lost ones.");
  return {};
}

// `count_sql` must count leads by the id bound as ?1. `message` follows the number directly, so it
// has to begin with a blank: 3 and " leads came from this source." join into one sentence.
db::Result<void> check_unused(db::Connection& conn, std::string_view count_sql, std::int64_t id,
                              std::string_view message) {
  const std::int64_t leads = CRM_TRY(db::query_i64(conn, count_sql, {id}));
  if (leads > 0) return conflict(std::to_string(leads) + std::string(message));
  return {};
}

}  // namespace

db::Result<Json> handle_catalog_get(db::OpContext& ctx) {
  // These statements are the same for every call, so their text is built once, on the first call,
  // and kept.
  static const std::string kUsers = rows_of_kind_sql(SwitchedOffKind::users, kUsersOrder);
  static const std::string kSources = rows_of_kind_sql(SwitchedOffKind::sources, "id");
  static const std::string kCourses = rows_of_kind_sql(SwitchedOffKind::courses, "id");
  Json users = CRM_TRY(db::query_json(ctx.conn, kUsers));
  Json stages = CRM_TRY(db::query_json(ctx.conn, kStages));
  Json sources = CRM_TRY(db::query_json(ctx.conn, kSources));
  Json courses = CRM_TRY(db::query_json(ctx.conn, kCourses));
  return Json{{"users", std::move(users)},
              {"stages", std::move(stages)},
              {"sources", std::move(sources)},
              {"courses", std::move(courses)}};
}

db::Result<Json> handle_catalog_save_stage(db::OpContext& ctx, const Json& args) {
  const Json& stage = member_or_null(args, "stage");
  // Neither `key` nor `position` is accepted from the caller: the key is made in add_stage, and an
  // existing stage is placed by catalog.reorder_stages.
  Json fields = pick_fields(stage, {"name", "kind", "color", "probability", "sla_hours"});
  CRM_TRY(settle_stage_kind(stage, fields));
  std::optional<std::int64_t> id = db::arg_opt_i64(stage, "id");
  if (id) {
    CRM_TRY(db::check_field_types(ctx.conn, "stages", fields));
    CRM_TRY(db::update_row(ctx.conn, "stages", *id, fields));
  } else {
    id = CRM_TRY(add_stage(ctx.conn, std::move(fields)));
  }
  // No lead is named, because the change concerns the catalog as a whole.
  CRM_TRY(emit_lead_change(ctx.conn, kCatalogChanged, std::nullopt));
  // The row is read back so that the reply shows what is stored, including columns the caller did
  // not send.
  return db::query_one(ctx.conn, kStageById, {*id});
}

db::Result<Json> handle_catalog_reorder_stages(db::OpContext& ctx, const Json& args) {
  const std::vector<std::int64_t> ids = CRM_TRY(db::arg_ids(args, "ids"));
  // Positions count from 1 in the order given: ids 7, 3, 9 get 1, 2, 3. A stage left out of the
  // list keeps its old position, so a full list is needed for a gapless order.
  for (std::size_t i = 0; i < ids.size(); ++i)
    CRM_TRY(db::execute_sql(ctx.conn, kSetPosition, {static_cast<std::int64_t>(i + 1), ids[i]}));
  CRM_TRY(emit_lead_change(ctx.conn, kCatalogChanged, std::nullopt));
  return db::query_json(ctx.conn, kStages);
}

db::Result<Json> handle_catalog_save_source(db::OpContext& ctx, const Json& args) {
  const Json& source = member_or_null(args, "source");
  // `key` is not among the accepted fields, so a rename through the update below leaves it as it
  // was.
  Json fields = pick_fields(source, {"name", "kind", "monthly_cost", "active"});
  std::optional<std::int64_t> id = db::arg_opt_i64(source, "id");
  if (id) {
    CRM_TRY(db::check_field_types(ctx.conn, "sources", fields));
    CRM_TRY(db::update_row(ctx.conn, "sources", *id, fields));
    return db::query_one(ctx.conn, kSourceById, {*id});
  }
  // Only a new source must bring a name; an update returns above with just the fields it was
  // given.
  const auto name = db::arg_opt_str(fields, "name");
  if (!name) return db::invalid("A source needs a name.");
  fields["key"] = CRM_TRY(unique_key(ctx.conn, "sources", key_from_name(*name)));
  fields["name"] = *name;
  CRM_TRY(db::check_field_types(ctx.conn, "sources", fields));
  id = CRM_TRY(db::insert_row(ctx.conn, "sources", fields));
  return db::query_one(ctx.conn, kSourceById, {*id});
}

db::Result<Json> handle_catalog_save_course(db::OpContext& ctx, const Json& args) {
  // The role is settled before any argument is read, so someone without it learns nothing about
  // what was wrong with the arguments.
  CRM_TRY(db::require_admin(ctx));
  const Json& course = member_or_null(args, "course");
  Json fields = pick_fields(course, {"name", "category", "price", "duration_months", "level", "active"});
  std::optional<std::int64_t> id = db::arg_opt_i64(course, "id");
  if (id) {
    CRM_TRY(db::check_field_types(ctx.conn, "courses", fields));
    CRM_TRY(db::update_row(ctx.conn, "courses", *id, fields));
  } else {
    // Unlike stages and sources, a course is given no key here, so two courses may share a name as
    // far as this code is concerned.
    if (!db::arg_opt_str(fields, "name")) return db::invalid("A course needs a name.");
    CRM_TRY(db::check_field_types(ctx.conn, "courses", fields));
    id = CRM_TRY(db::insert_row(ctx.conn, "courses", fields));
  }
  return db::query_one(ctx.conn, kCourseById, {*id});
}

db::Result<Json> handle_catalog_item(db::OpContext& ctx, const Json& args) {
  const std::string table = CRM_TRY(db::arg_str(args, "table"));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  // People go through load_user, which leaves out `password_hash`; a plain SELECT * as for the
  // other two tables would send it to the caller.
  if (table == "users") return load_user(ctx.conn, id);
  if (table == "sources") return db::query_one(ctx.conn, kSourceById, {id});
  if (table == "courses") return db::query_one(ctx.conn, kCourseById, {id});
  return db::invalid("Only people, sources and courses are read here.");
}

// The table name from the caller only picks a branch, and each branch passes its own fixed name to
// delete_row. The check for leads comes before the delete in every branch, and a refusal returns
// at once, so nothing is removed and no event is sent.
db::Result<Json> handle_catalog_delete(db::OpContext& ctx, const Json& args) {
  const std::string table = CRM_TRY(db::arg_str(args, "table"));
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  if (table == "stages") {
    CRM_TRY(check_stage_removable(ctx.conn, id));
    CRM_TRY(db::delete_row(ctx.conn, "stages", id));
  } else if (table == "sources") {
    CRM_TRY(check_unused(ctx.conn, kLeadsFromSource, id, " leads came from this source. Switch it off instead."));
    CRM_TRY(db::delete_row(ctx.conn, "sources", id));
  } else if (table == "courses") {
    CRM_TRY(check_unused(ctx.conn, kLeadsForCourse, id, " leads asked about this course. Switch it off instead."));
    CRM_TRY(db::delete_row(ctx.conn, "courses", id));
  } else {
    return db::invalid("Only stages, sources and courses can be removed here.");
  }
  // Reached only after a row was deleted without error, so open windows are told to refresh only
  // then.
  CRM_TRY(emit_lead_change(ctx.conn, kCatalogChanged, std::nullopt));
  return Json(nullptr);
}

}  // namespace core
