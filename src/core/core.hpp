// The core dispatcher: sign-in, team, catalog, leads, follow-ups, the library,
// and the workspace operations (events, notices, settings, saved files, reset),
// with the small helpers their handlers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "db/room.hpp"
#include "db/session.hpp"

namespace core {

// Runs one core operation under the database lock the router holds. The name is
// matched whole and case-sensitively; unknown names give
// "not_found: Unknown operation `{op}`.". Refusals come in a fixed order: the
// linked-workspace refusal, then the role, then the arguments. An operation
// that writes runs as one transaction (a savepoint when one is already open). The
// operations the router runs without the lock are not here: each has its own
// entry below, listed in kOwnRoads.
db::Result<db::Json> core_ops(db::OpContext& ctx, const std::string& op, const db::Json& args);
// The names core_ops knows, in its table's order.
std::vector<std::string_view> core_op_names();

// ---- Operations on roads of their own --------------------------------------

// `leads.import` for a caller already signed in (`creator`), called WITHOUT the
// lock: it takes it a slice of rows at a time, each slice committed on its own.
// Reply and summary event as under one lock; rows imported before a failure
// stay. A row whose cells break a bound (db::check_row_bounds) or that names
// someone but cannot be a lead (a tag too long, an instant unreadable) is
// skipped and, when there are any, listed in `refused` as {row, reason}: its
// position in the sheet (from 0) and the refusal's sentence; a row naming
// nobody is skipped quietly. With `preview` true nothing is written, and the
// reply adds `duplicates`: the positions of the rows it would skip for a
// number already known.
db::Result<db::Json> import_leads(db::App& app, std::optional<std::int64_t> creator, const db::Json& args);

// `leads.assign` and `leads.bulk_move` for a caller already signed in
// (`actor`, the user's id), called WITHOUT the database lock: each takes the
// lock for a slice of leads at a time, each slice committed on its own, so that
// other requests get in between. A list that cannot be changed is refused as
// under one lock, before any lead is written; a lead deleted by someone else
// between two slices is skipped and counted in the reply's `skipped` (left out
// when none was), and a later failure undoes its own slice and keeps the
// slices before it, each lead whole.
db::Result<db::Json> assign_leads(db::App& app, std::optional<std::int64_t> actor, const db::Json& args);
db::Result<db::Json> move_leads_in_bulk(db::App& app, std::optional<std::int64_t> actor, const db::Json& args);

// `files.save` for a caller already signed in, called WITHOUT the database
// lock: decoding and writing 50 MB would hold every window up behind it. The
// files the desk saved are kept track of (`saved_files`) under short holds,
// and a save that would take those still on disk past their bound of
// kRoomBounds, or past 1 GB together, is refused ("invalid: " and the bound's
// sentence) before any folder is touched. Saves of one App run one at a time. `person` is not read:
// the bound is the desk's, whose disk it is. The reply and other errors are
// those of `files.save`.
db::Result<db::Json> save_file_without_lock(db::App& app, std::optional<std::int64_t> person, const db::Json& args);

// `auth.login` of a local workspace, called WITHOUT the database lock: the
// account is read and the session written under two short holds, and the
// password is checked between them, so that guessing holds no one else up.
// After repeated failures for a name from a client, or from a client as a
// whole, attempts are refused for a growing while ("busy: Too many failed
// sign-ins. Try again in {n} seconds.") without being checked; an unknown
// name costs the same check as a wrong password. `client` names where the
// call came from (see db::caller()); a sign-in reads no session, so `token`
// is not read.
db::Result<db::Json> sign_in(db::App& app, const db::Json& args, const std::optional<std::string>& token,
                             std::string_view client);

// `auth.change_password`, called WITHOUT the database lock: the session and
// the stored hash are read, and the new hash written, under two short holds;
// the current password is checked and the new one hashed between them. After
// repeated wrong current passwords of one person from a client, attempts are
// refused for a growing while ("busy: Too many wrong passwords. Try again in
// {n} seconds.") without being checked. Replies and refusals are otherwise
// those of the operation; a password changed meanwhile by someone else makes
// the current one not right.
db::Result<db::Json> change_own_password(db::App& app, const db::Json& args, const std::optional<std::string>& token,
                                         std::string_view client);

// `users.save`, called WITHOUT the database lock: a new password of a save by
// leadership is hashed first, without the lock, and then the save runs under
// the lock as one transaction, with its replies and refusals. Nothing is
// slowed down for a client, so `client` is not read.
db::Result<db::Json> save_person(db::App& app, const db::Json& args, const std::optional<std::string>& token,
                                 std::string_view client);

// Every operation core runs on a road of its own instead of through core_ops,
// with its entry: the router runs each through this table (its row says how the
// lock is held around it) and so do the tests, so that both reach one entry.
// Before the lock, checking the session themselves: those that check or hash
// a password between short holds. After the router's session check: those
// that take the lock a slice at a time, or not at all.
inline constexpr db::OwnRoad kOwnRoads[] = {
    {.name = "auth.login", .before_lock = &sign_in},
    {.name = "auth.change_password", .before_lock = &change_own_password},
    {.name = "users.save", .before_lock = &save_person},
    {.name = "leads.import", .signed_in = &import_leads},
    {.name = "leads.assign", .signed_in = &assign_leads},
    {.name = "leads.bulk_move", .signed_in = &move_leads_in_bulk},
    {.name = "files.save", .signed_in = &save_file_without_lock},
};

// How many of each kind core's operations add the workspace keeps, or one
// lead holds: far past a real centre's, and few enough that every list of a
// kind (the catalog each window reads, the templates, the scripts, one lead's
// record) stays small to read and to send. core_ops checks them under the
// lock (users.save in its own hold, files.save in its own turn of saves), the
// router before it.
//
// A bound counts only what the centre can take away again, and its refusal
// says how: a source or course that leads name can only be switched off, and
// a person removed is only deactivated, so those switched off are not
// counted (switching one back on counts as adding one); a stage goes once
// its leads are moved out.
// How many notes one lead holds, as the workspace keeps it: a note costs the
// same however long the lead's history is, and however many notes it holds.
inline constexpr std::string_view kLeadNotes =
    "SELECT COALESCE((SELECT notes_n FROM lead_note_counts WHERE lead_id = ?1), 0)";
inline constexpr db::RoomBound kRoomBounds[] = {
    {.op = "templates.save",
     .record = "template",
     .count_sql = "SELECT COUNT(*) FROM templates",
     .most = 100,
     .refusal = "There can be at most {n} templates. Delete one that is no longer needed first."},
    {.op = "scripts.save",
     .record = "script",
     .count_sql = "SELECT COUNT(*) FROM scripts",
     .most = 50,
     .refusal = "There can be at most {n} scripts. Delete one that is no longer needed first.",
     .who = db::Who::leadership},
    {.op = "catalog.save_stage",
     .record = "stage",
     .count_sql = "SELECT COUNT(*) FROM stages",
     .most = 50,
     .refusal = "There can be at most {n} stages. Move the leads out of one that is no longer needed and delete it "
                "first.",
     .who = db::Who::leadership},
    {.op = "catalog.save_source",
     .record = "source",
     .count_sql = "SELECT COUNT(*) FROM sources WHERE active = 1",
     .most = 100,
     .refusal = "There can be at most {n} sources switched on. Switch one off or delete one first.",
     .adds = db::Adds::when_switched_on,
     .who = db::Who::leadership,
     .switch_rule = {{.off_sql = "SELECT COUNT(*) FROM sources WHERE id = ?1 AND active <> 1"}}},
    {.op = "catalog.save_course",
     .record = "course",
     .count_sql = "SELECT COUNT(*) FROM courses WHERE active = 1",
     .most = 300,
     .refusal = "There can be at most {n} courses switched on. Switch one off or delete one first.",
     .adds = db::Adds::when_switched_on,
     .who = db::Who::leadership,
     .switch_rule = {{.off_sql = "SELECT COUNT(*) FROM courses WHERE id = ?1 AND active <> 1"}}},
    {.op = "users.save",
     .record = "user",
     .count_sql = "SELECT COUNT(*) FROM users WHERE active = 1",
     .most = 500,
     .refusal = "There can be at most {n} active users. Remove one who no longer works here first.",
     .adds = db::Adds::when_switched_on,
     .who = db::Who::leadership,
     .switch_rule = {{.off_sql = "SELECT COUNT(*) FROM users WHERE id = ?1 AND active <> 1"}}},
    {.op = "leads.note",
     .parent = "id",
     .count_sql = kLeadNotes,
     .most = 2'000,
     .refusal = "One lead can hold at most {n} notes.",
     .adds = db::Adds::always},
    {.op = "tasks.create",
     .record = "task",
     .parent = "lead_id",
     .count_sql = "SELECT COUNT(*) FROM tasks WHERE lead_id = ?1",
     .most = 300,
     .refusal = "One lead can have at most {n} follow-ups. Delete one that is no longer needed first.",
     .adds = db::Adds::always},
    {.op = "tasks.create",
     .record = "task",
     .parent = "lead_id",
     .count_sql = "SELECT COUNT(*) FROM tasks WHERE ?1 IS NULL AND lead_id IS NULL AND done_at IS NULL",
     .most = 2'000,
     .refusal = "There can be at most {n} open follow-ups without a lead. Complete one first.",
     .adds = db::Adds::without_parent},
    // A saved file counts until it is gone from disk: deleting it, or moving
    // it out of Downloads, frees its room. Fewer rows than the bound leave
    // room whatever the disk holds, so the files are looked at only from
    // the bound on.
    {.op = "files.save",
     .count_sql = "SELECT COUNT(*) FROM saved_files WHERE crm_still_on_disk(path)",
     .most = 2'000,
     .refusal = "There can be at most {n} saved files in Downloads. Delete one that is no longer needed first.",
     .adds = db::Adds::always,
     .at_most_sql = "SELECT COUNT(*) FROM saved_files"},
};
static_assert(db::are_whole(kRoomBounds));

// ---- Helpers shared by the core's handlers ---------------------------------

// The signed-in user's id when it is a whole number; none otherwise.
std::optional<std::int64_t> user_id(const db::OpContext& ctx);
// A new object with the listed keys that `value` has, copied as they are (nulls
// included); an empty object when `value` is not an object.
db::Json pick_fields(const db::Json& value, std::initializer_list<std::string_view> keys);
// The text elements of a JSON array, unchanged and in order; anything else is
// skipped, and a value that is not an array gives an empty list.
std::vector<std::string> json_string_list(const db::Json& value);
// A stage or source key from a display name: "Instagram Ads!!" gives
// "instagram_ads"; a name with no ASCII letter or digit gives "item".
std::string key_from_name(std::string_view name);
// The first of base, base_2, base_3, ... not yet used as `key` in the table.
// `table` must be one of the fixed names "stages" or "sources".
db::Result<std::string> unique_key(db::Connection& conn, std::string_view table, std::string_view base);
// A quiet event (empty title and body, no user, no notice) that only makes open
// windows refresh the data behind `kind` ("lead.updated" or "task.changed").
db::Result<void> emit_lead_change(db::Connection& conn, std::string_view kind, std::optional<std::int64_t> lead_id);

// ---- The lead record and template placeholders ------------------------------

// The one SELECT that gives a Lead with its names and counters; callers append
// their own WHERE and ORDER BY. Every caller picks leads by their own columns,
// so the lead is always the outer loop (CROSS JOIN), whatever the statistics.
// The lead's columns are named: the workspace keeps figures of its own on the
// lead (`called_out`) that are no part of a Lead.
#define CRM_LEAD_COLUMNS                                                                                              \
  "SELECT l.id, l.full_name, l.phone, l.email, l.contact_kind, l.student_name, l.student_age, l.school, "             \
  "l.district, l.course_id, l.source_id, l.stage_id, l.owner_id, l.score, l.temperature, l.value, l.language, "       \
  "l.tags_json, l.note, l.app_installed, l.consent_sms, l.consent_email, l.do_not_contact, l.lost_reason, "           \
  "l.external_id, l.created_at, l.updated_at, l.stage_changed_at, l.last_contact_at, l.next_action_at, "              \
  "l.student_id, l.server_version, l.history_synced_at, l.app_contact_id, s.key AS stage_key, s.name AS stage_name, " \
  "s.kind AS stage_kind, s.color AS stage_color, "                                                                    \
  "so.name AS source_name, so.key AS source_key, c.name AS course_name, u.full_name AS owner_name, "                  \
  "(SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0) AS unread, "        \
  "(SELECT COUNT(*) FROM tasks t WHERE t.lead_id = l.id AND t.done_at IS NULL) AS open_tasks "
#define CRM_LEAD_JOINS                                                                    \
  "CROSS JOIN stages s ON s.id = l.stage_id LEFT JOIN sources so ON so.id = l.source_id " \
  "LEFT JOIN courses c ON c.id = l.course_id LEFT JOIN users u ON u.id = l.owner_id"
inline constexpr std::string_view LEAD_SELECT = CRM_LEAD_COLUMNS "FROM leads l " CRM_LEAD_JOINS;
// The same for the leads whose ids are in the JSON array bound as ?1
// (`lead_id_array`): one kept statement whichever leads a caller names. Each
// lead is read by its row id: the planner would rather search the index that
// starts with the id and then find the row again, a tenth more of the read's work.
inline constexpr std::string_view LEADS_BY_ID_ARRAY =
    CRM_LEAD_COLUMNS "FROM leads l NOT INDEXED " CRM_LEAD_JOINS " WHERE l.id IN (SELECT value FROM json_each(?1))";
#undef CRM_LEAD_COLUMNS
#undef CRM_LEAD_JOINS

// The one SELECT that gives a Task (a follow-up) with its lead's name and phone
// and the assignee's name (empty when no such user); callers append their own
// WHERE, ORDER BY and LIMIT.
inline constexpr std::string_view TASK_SELECT =
    "SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS assignee_name "
    "FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id LEFT JOIN users u ON u.id = t.assignee_id";

// `ids` as the JSON array LEADS_BY_ID_ARRAY binds.
std::string lead_id_array(const std::vector<std::int64_t>& ids);
// The `id` of each row of a read that selected leads' ids.
std::vector<std::int64_t> ids_of_rows(const db::Json& rows);
// The Leads whose ids are `ids` (an id of no lead is skipped), ordered by
// `order_by`, the caller's own fixed SQL, through LEADS_BY_ID_ARRAY.
db::Result<db::Json> load_leads(db::Connection& conn, const std::vector<std::int64_t>& ids, std::string_view order_by);
// The Lead, or "not_found: That record no longer exists.".
db::Result<db::Json> load_lead(db::Connection& conn, std::int64_t lead_id);
// Nothing when the lead is there, else load_lead's refusal; reads no member
// of it, for a write that only needs the lead to exist.
db::Result<void> require_lead(db::Connection& conn, std::int64_t lead_id);
// The stage's id, or "invalid: There is no stage `{key}`.".
db::Result<std::int64_t> stage_id_by_key(db::Connection& conn, std::string_view key);
// The longest texts a message may have once filled in, in characters: far past
// anything a person writes (an SMS of 3,000 characters goes out in 20 parts),
// so that a placeholder filled thousands of times with a long name cannot make
// a text of gigabytes.
inline constexpr std::size_t kMaxSmsChars = 3'000;
inline constexpr std::size_t kMaxAppMessageChars = 5'000;
// E-mail, and any other filled text (script lines, notes).
inline constexpr std::size_t kMaxFilledChars = 20'000;
// The limit above for a channel ("sms", "app"; any other is e-mail's).
std::size_t message_chars_limit(std::string_view channel);

// Fills {{name}}, {{full_name}}, {{student}}, {{course}}, {{price}}, {{centre}},
// {{branch}} and {{manager}} (also written with one blank inside each brace pair)
// for one lead, in one walk over the text: what a value brings is never filled
// again. A text without "{{" comes back as it is, the lead unread. A text that would have more than
// `max_chars` characters once filled is refused before it is built: "invalid:
// Filled in for this family, the text would run to {n} characters, more than
// the {max_chars} it may have.".
//
// Whose first name fills {{manager}}: a message comes from the family's
// manager, the lead's owner (else `acting_user_id`, the person sending it);
// a script's line is said aloud on a call, by `acting_user_id`, whoever owns
// the lead (the owner only when no acting user is given or found).
enum class ManagerVoice { owner, speaker };
db::Result<std::string> render_template(db::Connection& conn, std::string_view text, std::int64_t lead_id,
                                        std::optional<std::int64_t> acting_user_id = std::nullopt,
                                        std::size_t max_chars = kMaxFilledChars,
                                        ManagerVoice voice = ManagerVoice::owner);

// ---- Leads -------------------------------------------------------------------

// The lead creation of `leads.create`: the accepted keys of `fields`, defaults
// for the rest, its timeline entry, score, "New lead" event and automations
// (for `imported` exactly true: unannounced, re-scored, the quiet "Imported:
// {name}" event). Gives the new id. Errors: "invalid: A lead needs a name.",
// "invalid: There is no stage `{key}`." or a statement's error text; no
// transaction, so a late failure leaves the lead.
db::Result<std::int64_t> add_lead(db::Connection& conn, const db::Json& fields, std::optional<std::int64_t> creator);

// `leads.list`: one page of Lead records and the count of all that match
// {items, total}. Arguments of the wrong type are not applied; a failed
// statement is its error text.
db::Result<db::Json> list_leads(db::OpContext& ctx, const db::Json& args);

// Moves one lead to the stage with `stage_key` and gives whether it moved: a
// lead already there is left with nothing written; otherwise the stage,
// `stage_changed_at`, `updated_at` and `lost_reason` (kept only for a lost
// stage) are written, with a "stage" activity by `actor`, a quiet
// "lead.updated" event and the automations' stage-changed hand-off, after which
// the lead is scored again. Errors: "not_found: That record no longer exists.",
// "invalid: There is no stage `{key}`.", "invalid: Say why the lead was lost."
// (a lost stage without a reason), or a statement's error text. No transaction.
db::Result<bool> move_lead_stage(db::Connection& conn, std::int64_t lead_id, std::string_view stage_key,
                                 std::optional<std::string> lost_reason, std::optional<std::int64_t> actor);
// A lost reason as reports count it: a reason picked from the lost-reason
// chips is stored as its English text whatever the interface's language, and
// earlier desks stored the chip's text in the language of whoever closed the
// lead. Gives `stored` with such a chip text in Russian or Uzbek (alone, or
// before ": " and a detail) written as the English one; any other text, typed
// by hand, unchanged.
std::string lost_reason_key(std::string_view stored);
// The Lead records (newest first, at most 20) whose stored phone has the same key
// as `phone`, leaving out `exclude`; empty without a query when the key has
// fewer than 7 digits.
db::Result<db::Json> find_duplicate_leads(db::Connection& conn, std::string_view phone,
                                          std::optional<std::int64_t> exclude);

// One finished or open call with its lead's, caller's and script's names; a call
// whose lead is gone is not found by it.
inline constexpr std::string_view CALL_SELECT =
    "SELECT c.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS user_name, "
    "sc.name AS script_name FROM calls c JOIN leads l ON l.id = c.lead_id LEFT JOIN users u ON u.id = c.user_id "
    "LEFT JOIN scripts sc ON sc.id = c.script_id";

// ---- The centre's day ------------------------------------------------------

// Start and end of today's centre day (UTC+5) as instants, for example
// 2026-12-10T19:00:00Z and 2026-12-11T19:00:00Z for the local day 2026-12-11.
std::pair<std::string, std::string> today_bounds();

// ---- Follow-ups ----------------------------------------------------------------

// The follow-up as a Task (TASK_SELECT), or "not_found: That record no longer exists.".
db::Result<db::Json> load_task(db::Connection& conn, std::int64_t task_id);
// Sets the lead's `next_action_at` to the due time of its earliest open
// follow-up, or to null when it has none. A missing lead changes nothing.
db::Result<void> refresh_next_action(db::Connection& conn, std::int64_t lead_id);

// ---- Scripts -----------------------------------------------------------------

// The script purpose for a lead's stage: `new` and `contacted` give
// "first_call", `qualified` "trial_invite", `trial` and `application-ready`
// "follow_up", `negotiation` "payment"; any other key of kind `lost` gives
// "win_back", `enrolled` of kind `won` "payment"; anything else none. Exact,
// case-sensitive comparisons.
std::optional<std::string> script_purpose_for_stage(std::string_view stage_key, std::string_view stage_kind);

// ---- Team -------------------------------------------------------------------

// The users row without `password_hash`, or "not_found: That record no longer exists.".
db::Result<db::Json> load_user(db::Connection& conn, std::int64_t id);

// ---- Workspace operations ---------------------------------------------------

// Merges `patch` into `target`: objects key by key, recursively; anything else
// (arrays, scalars, null) replaces the target whole. At db::kMaxJsonDepth levels
// the recursion stops and the patch's value there replaces the target's.
void merge_json(db::Json& target, const db::Json& patch);
// Replaces control characters and \ / : * ? " < > | with "-".
std::string safe_file_name(std::string_view name);

// ---- Work that domains built on core do when core changes a lead -------------

// What happened to one lead, handed to the automations by the operation that did it.
struct LeadCreated {
  std::int64_t lead_id;
};
struct LeadStageChanged {
  std::string from_key;
  std::string to_key;
  std::int64_t lead_id;
};
struct LeadCallEnded {
  std::string outcome;
  std::int64_t call_id;
  std::int64_t lead_id;
};
struct LeadTouched {
  std::int64_t lead_id;
};
struct LeadTaskDone {
  std::optional<std::int64_t> lead_id;
  std::int64_t task_id;
};
using LeadEvent = std::variant<LeadCreated, LeadStageChanged, LeadCallEnded, LeadTouched, LeadTaskDone>;

// Hands one event to the automations, under the lock of the operation that
// changed the lead.
using LeadEventHandler = std::function<void(db::Connection&, const LeadEvent&)>;

// What a lead about to be created is scored at.
struct NewLeadScore {
  std::int64_t score = 50;
  std::string temperature = "warm";
};

// What the domains above core do in core's operations, handed in once by lib
// at start-up, before other threads exist, so that core never depends on them.
// Each hook is core's own call: core calls every one of them, and a domain above
// calls one only where cmake/domains.cmake allows it (src/README.md draws who
// fills and who calls each). Every hook runs under the caller's lock.
struct Hooks {
  // Runs the enabled automations that the event matches; never fails the caller.
  std::function<void(db::Connection&, const LeadEvent&)> lead_event;
  // The same for many events within one hold of the lock (a slice of a bulk
  // move): what every event needs (the enabled automations) is read once, at
  // the first event, and kept for the next. Use the handler only within that
  // hold: once the lock is let go the automations may change.
  std::function<LeadEventHandler()> lead_events;
  // Scores one lead again and stores `score` and `temperature`.
  std::function<db::Result<void>(db::Connection&, std::int64_t lead_id)> score_lead;
  // The score of a lead about to be created, from its record alone (it has no
  // calls or messages yet); reads nothing, so it may run without the lock.
  std::function<NewLeadScore(const db::Json& lead)> score_new_lead;
  // The lead panel's brief of one lead, given its Lead record.
  std::function<db::Result<db::Json>(db::Connection&, const db::Json& lead)> lead_brief;
  // The daily scoring pass.
  std::function<db::Result<void>(db::Connection&)> daily_score_pass;
  // The size of the call queue, restricted to the user's share when `only_user`.
  std::function<db::Result<std::int64_t>(db::Connection&, bool only_user, std::int64_t user_id)> call_queue_size;
};
// Replaces the hooks. Call before any operation runs.
void set_hooks(Hooks hooks);

// Hands what happened to a lead to the automations, then scores the lead again,
// since what they did may change its score (a finished follow-up leaves the
// score alone). Core's operations call it, and so do the domains above core
// that change leads themselves (a finished call, a sample family's reply).
// Never fails the caller: a failed score goes to the error output. With no
// hooks set, nothing happens.
void announce_lead_event(db::Connection& conn, const LeadEvent& event);

}  // namespace core
