// Pipeline stages and lead sources go to the centre's CRM objects of their own:
// created, renamed, reordered and switched off there. Their colours, costs and
// the like travel in setting records, which these pushes put into the batch.
#include <algorithm>

#include "db/args.hpp"
#include "db/rows.hpp"
#include "sync/internal.hpp"
#include "sync/locked.hpp"
#include "sync/sending.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kStage = "SELECT * FROM stages WHERE id = ?1";
constexpr std::string_view kSource = "SELECT * FROM sources WHERE id = ?1";
constexpr std::string_view kStageList = R"sql(
  SELECT s.id, s.external_id, s.position, m.server_json FROM stages s
  LEFT JOIN sync_meta m ON m.tbl = 'stages' AND m.row_id = s.id ORDER BY s.position, s.id)sql";
constexpr std::string_view kStageExternalId = "UPDATE stages SET external_id = ?1 WHERE id = ?2";
constexpr std::string_view kSourceExternalId = "UPDATE sources SET external_id = ?1 WHERE id = ?2";

constexpr std::string_view kStageNotAdded = "The new stage was not added at the centre";
constexpr std::string_view kStagesNotReordered = "The stages' order was not changed at the centre";
constexpr std::string_view kStageNotRenamed = "The stage was not renamed at the centre";
constexpr std::string_view kStageNotRemoved = "The stage was not removed at the centre";
constexpr std::string_view kSourceNotAdded = "The new source was not added at the centre";
constexpr std::string_view kSourceNotRenamed = "The source was not renamed at the centre";
constexpr std::string_view kSourceNotRetired = "The source was not retired at the centre";

constexpr std::int64_t kPositionStep = 10;
// The first reorder pass moves every stage out of the way, so that no two
// stages share a position at the centre while the second pass puts them in place.
constexpr std::int64_t kReorderOffsets[] = {1000, 0};

std::optional<std::string> external_id(const Json& row) {
  std::string id = db::text_member(row, "external_id");
  return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
}

// The centre's id from a creation reply as decimal text; NULL when it has none.
db::SqlValue created_id(const Json& data) {
  const auto id = db::whole_number(data.is_object() ? data.value("id", Json()) : Json());
  return id ? db::SqlValue(std::to_string(*id)) : db::SqlValue();
}

// A catalogue change goes under its author's key, like every person's change.
SyncResult<centre::CentreReply> ask(db::App& app, const OutboxRow& row, std::string_view method,
                                    const std::string& path, Json body) {
  return centre_request(app, row.author, method, path, {}, std::move(body));
}

// A retirement, which the centre must not do twice: the request keeps one
// key across its attempts.
SyncResult<centre::CentreReply> ask_once(db::App& app, const OutboxRow& row, std::string request,
                                         const std::string& path, Json body) {
  return keyed_request(app, row.author, {row.tbl, row.row_id, std::move(request)}, "POST", path, std::move(body));
}

// A creation keeps one key, and its body, across its attempts: a stage or
// source renamed or deleted while the answer was outstanding is created as
// it first went, and the rename or removal follows as a request of its own.
RequestName create_name(const OutboxRow& row) { return {row.tbl, row.row_id, std::string(kCatalogCreateRequest)}; }

// A change that PATCHes a member makes that member unknown in the copy until
// the answer is taken in: were the answer lost, and the member then put back
// as the copy held it, the desk would see nothing left to send while the
// centre holds the lost change.
db::Result<void> forget_known(db::Connection& conn, std::string_view tbl, std::int64_t row_id, const char* member) {
  Json copy = CRM_TRY(load_server_copy(conn, tbl, row_id));
  if (!copy.contains(member) || copy[member].is_null()) return {};
  copy[member] = nullptr;
  return save_server_copy(conn, tbl, row_id, copy);
}

// The centre took a change of one member: the copy holds it from now on.
SyncResult<void> remember_known(db::App& app, const OutboxRow& row, const char* member, const Json& value) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    Json copy = CRM_TRY(load_server_copy(conn, row.tbl, row.row_id));
    copy[member] = value;
    CRM_TRY(save_server_copy(conn, row.tbl, row.row_id, copy));
    return {};
  });
}

SyncResult<void> unknown_until_answered(db::App& app, const OutboxRow& row, const char* member) {
  return with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_known(conn, row.tbl, row.row_id, member));
    return {};
  });
}

// Taken, but the new object's number at the centre could not be read: the
// creation is asked again with the same key and its answer read then.
bool created_without_id(const centre::CentreReply& reply) {
  return reply_class(reply.status) == ReplyClass::accepted &&
         !db::whole_number(db::member_or_null(reply.data, "id")).has_value();
}

// A stage or source the centre has just created: its id there and its copy.
struct Created {
  std::string id;
  Json copy;
};

Created created_as(const Json& data, Json copy) {
  const auto id = db::whole_number(data.is_object() ? data.value("id", Json()) : Json());
  return Created{id ? std::to_string(*id) : std::string(), std::move(copy)};
}

// A busy or failing centre: the row is tried again later, keeping the
// refusal's own sentence, as every passing refusal of the catalogue does.
RowOutcome retry_later(db::App& app, const OutboxRow& row, const centre::CentreReply& reply) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(schedule_outbox_retry(**conn, row, refusal_text(reply)));
  return {};
}

// A stage request's reply: accepted runs `on_accepted`; passing waits for a
// retry; refused gives the row up with a notice.
template <class OnAccepted>
RowOutcome settle_stage_reply(db::App& app, const OutboxRow& row, const centre::CentreReply& reply,
                              std::string_view title, OnAccepted on_accepted) {
  switch (reply_class(reply.status)) {
    case ReplyClass::accepted:
      return on_accepted();
    case ReplyClass::passing:
      return retry_later(app, row, reply);
    case ReplyClass::refused:
      break;
  }
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(fail_outbox_row(**conn, row, title, refusal_text(reply), std::nullopt));
  return {};
}

// A keyed request's refusal whose body could not be read may answer a
// creation or retirement the centre made: it waits under its key, and only
// at the bound (see weigh_unread_refusal) is the row given up with `title`.
// Whether the reply was such a refusal, and so settled here.
SyncResult<bool> settled_unread_refusal(db::App& app, const OutboxRow& row, const RequestName& name,
                                        const centre::CentreReply& reply, std::string_view title) {
  switch (SYNC_TRY(weigh_unread_refusal(app, name, reply))) {
    case UnreadRefusal::none:
      return false;
    case UnreadRefusal::wait:
      return unread_answer_error();
    case UnreadRefusal::ended:
      break;
  }
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(fail_outbox_row(conn, row, title, kUnreadableAnswer, std::nullopt));
    return {};
  }));
  return true;
}

// ---- Stages -------------------------------------------------------------------

struct StageWork {
  std::optional<Json> stage;
  Json copy;
  Json list;  // every stage in position order, each with its copy as `server`
};

struct LinkedStage {
  std::int64_t id;
  std::string external_id;
};

// The stages the centre knows, in local order: the ones with an external id.
std::vector<LinkedStage> linked_stages(const Json& list) {
  std::vector<LinkedStage> linked;
  for (const Json& row : list)
    if (row.value("external_id", Json()).is_string())
      linked.push_back({db::whole_number(row.value("id", Json())).value_or(0), db::text_member(row, "external_id")});
  return linked;
}

SyncResult<StageWork> read_stage(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  StageWork work;
  work.stage = CRM_TRY(db::query_opt(**conn, kStage, {row.row_id}));
  work.copy = CRM_TRY(load_server_copy(**conn, "stages", row.row_id));
  work.list = CRM_TRY(db::query_json(**conn, kStageList));
  CRM_TRY(push_settings(**conn, "stages", row, batch));
  return work;
}

// The copy of a new stage is the stage as it was sent, so that a rename made
// while the answer was outstanding is still to be sent.
db::Result<Json> apply_created_stage(db::Connection& conn, const Json& data, const OutboxRow& row, const Json& sent) {
  CRM_TRY(db::execute_sql(conn, kStageExternalId, {created_id(data), row.row_id}));
  CRM_TRY(forget_request_key(conn, create_name(row)));
  const Json position = data.is_object() ? data.value("position", Json()) : Json();
  const Json copy = {{"name", db::text_member(sent, "name")},
                     {"kind", db::text_member(sent, "category")},
                     {"position", position},
                     {"active", true}};
  CRM_TRY(save_server_copy(conn, "stages", row.row_id, copy));
  return copy;
}

db::Result<void> save_position_copy(db::Connection& conn, const std::vector<LinkedStage>& stages) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    Json copy = CRM_TRY(load_server_copy(conn, "stages", stages[i].id));
    copy["position"] = kPositionStep * static_cast<std::int64_t>(i + 1);
    CRM_TRY(save_server_copy(conn, "stages", stages[i].id, copy));
  }
  return {};
}

RowOutcome remove_stage(db::App& app, const OutboxRow& row, const std::optional<std::string>& id) {
  if (!id) return finish_outbox_row(row, app);
  const auto reply = SYNC_TRY(ask(app, row, "PATCH", "/crm/stages/" + *id + "/", Json{{"is_active", false}}));
  return settle_stage_reply(app, row, reply, kStageNotRemoved, [&] { return finish_outbox_row(row, app); });
}

// A creation's answer: the new stage, or none when the row was given up or
// waits for a retry.
SyncResult<std::optional<Created>> take_created_stage(db::App& app, const OutboxRow& row, const KeyedReply& made) {
  if (created_without_id(made.reply)) return db::app_error(db::ErrorCode::error, std::string(kUnreadableAnswer));
  if (SYNC_TRY(settled_unread_refusal(app, row, create_name(row), made.reply, kStageNotAdded)))
    return std::optional<Created>();
  std::optional<Created> created;
  SYNC_TRY(settle_stage_reply(app, row, made.reply, kStageNotAdded, [&]() -> RowOutcome {
    auto conn = lock_database(app);
    if (conn.poisoned()) return db::poisoned_lock();
    CRM_TRY(in_pull_transaction(**conn, [&]() -> db::Result<void> {
      created = created_as(made.reply.data, CRM_TRY(apply_created_stage(**conn, made.reply.data, row, made.sent.body)));
      return {};
    }));
    return {};
  }));
  return created;
}

SyncResult<std::optional<Created>> create_stage(db::App& app, const OutboxRow& row, const Json& stage,
                                                std::int64_t position) {
  const Json body = {{"slug", db::text_member(stage, "key")},
                     {"name", db::text_member(stage, "name")},
                     {"category", db::text_member(stage, "kind")},
                     {"position", position}};
  const auto made = SYNC_TRY(keyed_request(app, row.author, create_name(row), {"POST", "/crm/stages/", body, nullptr}));
  return take_created_stage(app, row, made);
}

db::Result<void> forget_positions(db::Connection& conn, const std::vector<LinkedStage>& stages) {
  for (const LinkedStage& stage : stages) CRM_TRY(forget_known(conn, "stages", stage.id, "position"));
  return {};
}

// Both passes go through even past a passing failure, so the centre ends as
// close to the desk's order as it can; but the order is kept as sent only when
// every request was taken, else the row is retried. False: the centre refused
// the order and the row was given up, or it failed and the row waits for a retry.
SyncResult<bool> reorder_stages(db::App& app, const OutboxRow& row, const std::vector<LinkedStage>& linked) {
  SYNC_TRY(with_database(app, [&](db::Connection& conn) -> SyncResult<void> {
    CRM_TRY(forget_positions(conn, linked));
    return {};
  }));
  std::optional<centre::CentreReply> passing;
  for (const std::int64_t offset : kReorderOffsets) {
    for (std::size_t i = 0; i < linked.size(); ++i) {
      const Json body = {{"position", kPositionStep * static_cast<std::int64_t>(i + 1) + offset}};
      const auto reply = SYNC_TRY(ask(app, row, "PATCH", "/crm/stages/" + linked[i].external_id + "/", body));
      const ReplyClass judged = reply_class(reply.status);
      if (judged == ReplyClass::refused) {
        SYNC_TRY(settle_stage_reply(app, row, reply, kStagesNotReordered, [] { return RowOutcome(); }));
        return false;
      }
      if (judged == ReplyClass::passing && !passing) passing = reply;
    }
  }
  if (passing) {
    SYNC_TRY(retry_later(app, row, *passing));
    return false;
  }
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(in_pull_transaction(**conn, [&] { return save_position_copy(**conn, linked); }));
  return true;
}

RowOutcome rename_stage(db::App& app, const OutboxRow& row, const Json& stage, const std::string& id,
                        const Json& copy) {
  const std::string name = db::text_member(stage, "name");
  if (name == db::text_member(copy, "name")) return finish_outbox_row(row, app);
  SYNC_TRY(unknown_until_answered(app, row, "name"));
  const auto reply = SYNC_TRY(ask(app, row, "PATCH", "/crm/stages/" + id + "/", Json{{"name", name}}));
  return settle_stage_reply(app, row, reply, kStageNotRenamed, [&]() -> RowOutcome {
    SYNC_TRY(remember_known(app, row, "name", name));
    return finish_outbox_row(row, app);
  });
}

// ---- Sources --------------------------------------------------------------------

struct SourceWork {
  std::optional<Json> source;
  Json copy;
};

SyncResult<SourceWork> read_source(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  CRM_TRY(push_settings(**conn, "sources", row, batch));
  SourceWork work;
  work.source = CRM_TRY(db::query_opt(**conn, kSource, {row.row_id}));
  work.copy = CRM_TRY(load_server_copy(**conn, "sources", row.row_id));
  return work;
}

// The copy of a new source is the source as it was sent.
db::Result<Json> apply_created_source(db::Connection& conn, const Json& data, const OutboxRow& row, const Json& sent) {
  CRM_TRY(db::execute_sql(conn, kSourceExternalId, {created_id(data), row.row_id}));
  CRM_TRY(forget_request_key(conn, create_name(row)));
  const Json copy = {{"name", db::text_member(sent, "name")}, {"active", true}};
  CRM_TRY(save_server_copy(conn, "sources", row.row_id, copy));
  return copy;
}

bool is_false(const Json& value) { return value == false || db::whole_number(value) == 0; }

std::string source_slug(std::string key) {
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// Whether the source the retirement is for is still on the desk, whose copy
// then learns that the centre holds it retired.
enum class RetiredRow { kept, removed };

RowOutcome retire_source(db::App& app, const OutboxRow& row, const std::string& id, RetiredRow retired) {
  const RequestName name{row.tbl, row.row_id, "retire:" + id};
  const auto reply = SYNC_TRY(ask_once(app, row, name.request, "/crm/sources/" + id + "/retire/", Json::object()));
  if (SYNC_TRY(settled_unread_refusal(app, row, name, reply, kSourceNotRetired))) return {};
  if (retired == RetiredRow::kept && reply_class(reply.status) == ReplyClass::accepted)
    SYNC_TRY(remember_known(app, row, "active", false));
  return refuse_outbox_row(row, app, reply, kSourceNotRetired);
}

// A creation's answer: the new source, or none when the row was given up or
// waits for a retry.
SyncResult<std::optional<Created>> take_created_source(db::App& app, const OutboxRow& row, const KeyedReply& made) {
  if (created_without_id(made.reply)) return db::app_error(db::ErrorCode::error, std::string(kUnreadableAnswer));
  if (SYNC_TRY(settled_unread_refusal(app, row, create_name(row), made.reply, kSourceNotAdded)))
    return std::optional<Created>();
  if (reply_class(made.reply.status) != ReplyClass::accepted) {
    SYNC_TRY(refuse_outbox_row(row, app, made.reply, kSourceNotAdded));
    return std::optional<Created>();
  }
  return with_database(app, [&](db::Connection& conn) -> SyncResult<std::optional<Created>> {
    std::optional<Created> created;
    CRM_TRY(in_pull_transaction(conn, [&]() -> db::Result<void> {
      created = created_as(made.reply.data, CRM_TRY(apply_created_source(conn, made.reply.data, row, made.sent.body)));
      return {};
    }));
    return created;
  });
}

SyncResult<std::optional<Created>> create_source(db::App& app, const OutboxRow& row, const Json& source) {
  const Json body = {{"slug", source_slug(db::text_member(source, "key"))}, {"name", db::text_member(source, "name")}};
  const auto made =
      SYNC_TRY(keyed_request(app, row.author, create_name(row), {"POST", "/crm/sources/", body, nullptr}));
  return take_created_source(app, row, made);
}

// Whether the centre took the new name; else the row waits for its retry or
// was given up with a notice.
SyncResult<bool> rename_source(db::App& app, const OutboxRow& row, const Json& source, const std::string& id) {
  const std::string name = db::text_member(source, "name");
  SYNC_TRY(unknown_until_answered(app, row, "name"));
  const auto reply = SYNC_TRY(ask(app, row, "PATCH", "/crm/sources/" + id + "/", Json{{"name", name}}));
  if (reply_class(reply.status) != ReplyClass::accepted) {
    SYNC_TRY(refuse_outbox_row(row, app, reply, kSourceNotRenamed));
    return false;
  }
  SYNC_TRY(remember_known(app, row, "name", name));
  return true;
}

// The creation of this row still on its way, sent again as it first went and
// taken in before anything else is asked for the row: none when there is
// none; `settled` when the answer settled the row (given up, or a retry later).
enum class Creation { none, created, settled };
template <class TakeCreated>
SyncResult<Creation> finish_creation(db::App& app, const OutboxRow& row, TakeCreated take_created,
                                     std::optional<Created>& created) {
  const auto made = SYNC_TRY(resend_kept_request(app, row.author, create_name(row)));
  if (!made) return Creation::none;
  created = SYNC_TRY(take_created(app, row, *made));
  return created ? Creation::created : Creation::settled;
}

}  // namespace

Json copy_position(const Json& row) {
  const Json copy = row.value("server", Json());
  return copy.is_object() ? copy.value("position", Json()) : Json();
}

KnownPositions known_stage_positions(const Json& stage_list) {
  KnownPositions known;
  for (const Json& row : stage_list)
    if (row.value("external_id", Json()).is_string())
      known.emplace_back(db::whole_number(row.value("id", Json())).value_or(0), copy_position(row));
  return known;
}

std::optional<std::int64_t> highest_known_position(const Json& stage_list) {
  std::optional<std::int64_t> highest;
  for (const Json& row : stage_list)
    if (const auto position = db::whole_number(copy_position(row)))
      highest = highest ? std::max(*highest, *position) : *position;
  return highest;
}

bool positions_differ(const KnownPositions& known) {
  for (std::size_t i = 0; i < known.size(); ++i)
    if (db::whole_number(known[i].second) != kPositionStep * static_cast<std::int64_t>(i + 1)) return true;
  return false;
}

SyncResult<Json> read_stage_list(db::App& app) {
  return with_database(
      app, [](db::Connection& conn) -> SyncResult<Json> { return CRM_TRY(db::query_json(conn, kStageList)); });
}

// The centre's stages put in the desk's order when the positions it is known
// to hold are not that order. True when they are in order now.
SyncResult<bool> stages_in_desk_order(db::App& app, const OutboxRow& row, const Json& stage_list) {
  if (!positions_differ(known_stage_positions(stage_list))) return true;
  return reorder_stages(app, row, linked_stages(stage_list));
}

// Whether the centre is known to hold the stage between its neighbours in
// the desk's order: after every stage before it and before every stage after
// it whose position at the centre is known.
bool stands_in_place(const Json& stage_list, std::int64_t stage_id) {
  const KnownPositions known = known_stage_positions(stage_list);
  const auto own = std::find_if(known.begin(), known.end(), [&](const auto& stage) { return stage.first == stage_id; });
  if (own == known.end()) return false;
  const auto position = db::whole_number(own->second);
  if (!position) return false;
  for (auto it = known.begin(); it != known.end(); ++it) {
    const auto other = db::whole_number(it->second);
    if (it == own || !other) continue;
    if (it < own ? *other >= *position : *other <= *position) return false;
  }
  return true;
}

RowOutcome push_stage(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  if (auto waiting = wait_for_author(app, row, "A stage's change")) return std::move(*waiting);
  const StageWork work = SYNC_TRY(read_stage(app, row, batch));
  std::optional<Created> created;
  if (SYNC_TRY(finish_creation(app, row, take_created_stage, created)) == Creation::settled) return {};
  std::optional<std::string> id = created ? std::optional(created->id) : external_id(work.stage.value_or(Json()));
  if (!work.stage || row.deleted) return remove_stage(app, row, id ? id : row.ext);
  if (!id) {
    const auto highest = highest_known_position(work.list);
    created = SYNC_TRY(create_stage(app, row, *work.stage, highest ? *highest + kPositionStep : 10));
    if (!created) return {};
  }
  if (created) {
    // A creation puts the stage after the highest position known when it was
    // first sent. Moved on the desk since, or placed beside a stage that holds
    // that position too, it is put in place now, or no change would be left
    // waiting to send the order. Then a rename made meanwhile goes.
    const Json list = SYNC_TRY(read_stage_list(app));
    if (!stands_in_place(list, row.row_id) && !SYNC_TRY(stages_in_desk_order(app, row, list))) return {};
    return rename_stage(app, row, *work.stage, created->id, created->copy);
  }
  if (!SYNC_TRY(stages_in_desk_order(app, row, work.list))) return {};
  return rename_stage(app, row, *work.stage, *id, work.copy);
}

RowOutcome push_source(db::App& app, const OutboxRow& row, DeskBatch& batch) {
  if (auto waiting = wait_for_author(app, row, "A source's change")) return std::move(*waiting);
  const SourceWork work = SYNC_TRY(read_source(app, row, batch));
  std::optional<Created> created;
  if (SYNC_TRY(finish_creation(app, row, take_created_source, created)) == Creation::settled) return {};
  std::optional<std::string> id = created ? std::optional(created->id) : external_id(work.source.value_or(Json()));
  if (!work.source || row.deleted) {
    if (!id) id = row.ext;
    if (!id) return refuse_outbox_row(row, app, std::nullopt, kSourceNotRetired);
    return retire_source(app, row, *id, RetiredRow::removed);
  }
  const Json& source = *work.source;
  if (!id) {
    created = SYNC_TRY(create_source(app, row, source));
    if (!created) return {};
  }
  // Every member that differs goes: a source renamed and switched off
  // before the push is renamed, then retired.
  const Json& copy = created ? created->copy : work.copy;
  const std::string& centre_id = created ? created->id : *id;
  if (db::text_member(source, "name") != db::text_member(copy, "name") &&
      !SYNC_TRY(rename_source(app, row, source, centre_id)))
    return {};
  if (is_false(source.value("active", Json())) && copy.value("active", Json()) != false)
    return retire_source(app, row, centre_id, RetiredRow::kept);
  return finish_outbox_row(row, app);
}

RowOutcome refuse_outbox_row(const OutboxRow& row, db::App& app, const std::optional<centre::CentreReply>& reply,
                             std::string_view title) {
  if (reply && reply_class(reply->status) == ReplyClass::passing) return retry_later(app, row, *reply);
  auto conn = lock_database(app);
  if (conn.poisoned()) return db::poisoned_lock();
  if (!reply || reply_class(reply->status) == ReplyClass::accepted) {
    CRM_TRY(drop_outbox_row(**conn, row));
    return {};
  }
  CRM_TRY(fail_outbox_row(**conn, row, title, refusal_text(*reply), std::nullopt));
  return {};
}

}  // namespace crm_sync
