// The read side of leads: the register's list with its filters and sorts, one
// lead with its whole history, and the newest timeline entries.
#include <algorithm>
#include <unordered_map>

#include "core/handlers.hpp"
#include "core/leads.hpp"
#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "db/text.hpp"

namespace core {
namespace {

using db::Json;

constexpr std::int64_t kDefaultPage = 50;
constexpr std::int64_t kLargestPage = 2000;
constexpr std::int64_t kDefaultRecent = 30;
constexpr std::int64_t kLargestRecent = 500;

// The leads are the outer loop of every list statement (CROSS JOIN), so that
// the page walks an index in sort order whatever the planner's statistics say
// about the stages; a search with an indexed run of text starts from the
// trigram index's candidates instead.
constexpr std::string_view kFromLeads = " FROM leads l CROSS JOIN stages s ON s.id = l.stage_id";
constexpr std::string_view kFromSearchHits =
    " FROM lead_search CROSS JOIN leads l ON l.id = lead_search.rowid CROSS JOIN stages s ON s.id = l.stage_id";
// The page is chosen on ids alone, so the counters and names of LEAD_SELECT are
// computed for the rows of the page only, not for every row that matches.
constexpr std::string_view kPageJoins =
    " LEFT JOIN sources so ON so.id = l.source_id LEFT JOIN courses c ON c.id = l.course_id"
    " LEFT JOIN users u ON u.id = l.owner_id";

constexpr std::string_view kUnreadCount =
    "(SELECT COUNT(*) FROM messages m WHERE m.lead_id = l.id AND m.direction = 'in' AND m.seen = 0)";
constexpr std::string_view kOpenTasksCount =
    "(SELECT COUNT(*) FROM tasks t WHERE t.lead_id = l.id AND t.done_at IS NULL)";

// A lead's record is read by every window that opens the lead, and one
// account can write thousands of notes, messages and follow-ups on it, each
// of up to tens of thousands of characters. The record's long texts are cut
// to what the panel can show, with an ellipsis: an entry's or a message's
// entry's body to kShownTextChars (the panel shows six lines of it), a
// message's to kMessageTextChars (the panel shows it whole, and no family's
// letter is longer; the thread gives even a longer one whole), a follow-up's
// title and note to kListedTextChars (the panel shows one line of the title
// and never the note; the follow-up's editor reads it whole, tasks.get), a call's
// notes to kCallNoteChars (the panel shows them whole, and the desk lets a
// manager write no more after a call; the calls history gives even a longer
// one whole). The timeline comes a page at a time and the messages and calls
// are the newest few, with the count of each beside them for the panel's
// tabs. So the record stays about a megabyte whatever was written; every
// other member of each row is given as stored.
constexpr std::int64_t kTimelinePage = 100;
constexpr std::int64_t kRecordMessages = 50;
constexpr std::int64_t kRecordCalls = 50;
constexpr std::size_t kShownTextChars = 500;
constexpr std::size_t kMessageTextChars = 4'000;
constexpr std::size_t kCallNoteChars = db::kMaxCallNoteChars;
constexpr std::size_t kListedTextChars = 200;

using db::cut_text;

constexpr std::string_view kOlderThanEntry =
    " (?2 IS NULL OR (a.created_at, a.id) < (SELECT created_at, id FROM activities WHERE id = ?2 AND lead_id = ?1))";
// ACTIVITY_SELECT with each entry's body cut to kShownTextChars, for the
// lists of entries: a lead's timeline and the feeds of activities.recent,
// which show six lines of it at most.
// Each entry says whether its body was cut (`cut`), so that the panel offers
// to read it whole (activities.get).
const std::string kShownActivitySelect =
    "SELECT a.id, a.lead_id, a.user_id, a.kind, a.direction, a.title, " + cut_text("a.body", kShownTextChars) +
    ", a.meta_json, a.created_at, a.external_id, u.full_name AS user_name, l.full_name AS lead_name, " +
    db::cut_mark({{"body", db::cut_when("a.body", kShownTextChars)}}) +
    " FROM activities a JOIN leads l ON l.id = a.lead_id LEFT JOIN users u ON u.id = a.user_id";
// One page of a lead's timeline (?1), newest first: the entries older than
// the entry ?2 (the newest when ?2 is NULL), at most ?3.
const std::string kLeadTimeline = kShownActivitySelect + " WHERE a.lead_id = ?1 AND" + std::string(kOlderThanEntry) +
                                  " ORDER BY a.created_at DESC, a.id DESC LIMIT ?3";
// Whether the lead holds entries past that page.
const std::string kTimelineGoesOn = "SELECT COUNT(*) > ?3 FROM (SELECT 1 FROM activities a WHERE a.lead_id = ?1 AND" +
                                    std::string(kOlderThanEntry) + " LIMIT ?3 + 1)";
// Every follow-up of the lead with TASK_SELECT's members, the open ones first,
// marked where a text is cut.
const std::string kLeadTasks =
    "SELECT t.id, t.lead_id, t.assignee_id, t.created_by, " + cut_text("t.title", kListedTextChars) +
    ", t.kind, t.priority, t.due_at, t.done_at, " + cut_text("t.note", kListedTextChars) + ", " +
    db::cut_mark(
        {{"title", db::cut_when("t.title", kListedTextChars)}, {"note", db::cut_when("t.note", kListedTextChars)}}) +
    ", t.created_at, t.external_id, l.full_name AS lead_name, l.phone AS lead_phone, "
    "COALESCE(u.full_name, '') AS assignee_name FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id "
    "LEFT JOIN users u ON u.id = t.assignee_id WHERE t.lead_id = ?1 ORDER BY (t.done_at IS NOT NULL), t.due_at";
// A lead's newest messages (at most ?2), newest first, straight down the
// lead's index: every column of the row and the sender's name. The record
// gives them oldest first, turned around in the engine: sorting them again in
// SQL cost a typical lead's record more than every cut of its lists together.
const std::string kLeadMessagesSelect =
    "SELECT m.id, m.lead_id, m.user_id, m.channel, m.direction, m.subject, " + cut_text("m.body", kMessageTextChars) +
    ", m.status, m.error, m.template_id, m.automation_id, m.campaign_id, m.seen, m.created_at, m.send_at, "
    "m.sent_at, m.delivered_at, m.read_at, m.external_id, u.full_name AS user_name, " +
    db::cut_mark({{"body", db::cut_when("m.body", kMessageTextChars)}}) +
    " FROM messages m LEFT JOIN users u ON u.id = m.user_id";
constexpr std::string_view kNewestMessagesFirst = " ORDER BY m.created_at DESC, m.id DESC LIMIT ";
// The messages and calls of the record come a page at a time too, each
// earlier page (of at most ?3) the one older than a row the panel shows (?2),
// in the record's order: a message's or call's place is its time and its id.
constexpr std::string_view kOlderThanMessage =
    " AND (m.created_at, m.id) < (SELECT created_at, id FROM messages WHERE id = ?2 AND lead_id = ?1)";
const std::string kLeadMessagesNewestFirst =
    kLeadMessagesSelect + " WHERE m.lead_id = ?1" + std::string(kNewestMessagesFirst) + "?2";
const std::string kEarlierMessagesNewestFirst = kLeadMessagesSelect + " WHERE m.lead_id = ?1" +
                                                std::string(kOlderThanMessage) + std::string(kNewestMessagesFirst) +
                                                "?3";
// Whether the lead holds messages past that page.
const std::string kEarlierMessagesGoOn = "SELECT COUNT(*) > ?3 FROM (SELECT 1 FROM messages m WHERE m.lead_id = ?1" +
                                         std::string(kOlderThanMessage) + " LIMIT ?3 + 1)";
// A call's transcript as the record gives it: whole up to
// kShownTranscriptChars of stored text, which a few dozen lines of an
// ordinary call never pass; a longer one (up to 500 lines of 2,000
// characters) gives its first kShownLines lines, each with its text cut to
// kListedTextChars, and calls.get gives it whole. Fifty such calls were tens
// of megabytes to send. The centre's text transcript of a call, as long, is
// given as far as kShownTranscriptChars too.
constexpr std::size_t kShownTranscriptChars = 4'000;
constexpr int kShownLines = 10;
const std::string kTranscriptCut =
    db::cut_when("c.transcript_json", kShownTranscriptChars) + " AND json_valid(c.transcript_json)";
const std::string kShownTranscript =
    "CASE WHEN NOT (" + kTranscriptCut +
    ") THEN c.transcript_json ELSE (SELECT json_group_array(json_object("
    "'at', json_extract(line.value, '$.at'), 'who', json_extract(line.value, '$.who'), 'text', " +
    db::cut_expression("json_extract(line.value, '$.text')", kListedTextChars) +
    ")) FROM (SELECT value FROM json_each(c.transcript_json) WHERE type = 'object' LIMIT " +
    std::to_string(kShownLines) + ") AS line) END AS transcript_json";
// A lead's newest finished calls (at most ?2), newest first, with
// CALL_SELECT's members, and how many it holds.
const std::string kLeadCallsSelect =
    db::replaced(std::string(CALL_SELECT), "c.*",
                 "c.id, c.lead_id, c.user_id, c.direction, c.started_at, c.ended_at, c.duration_sec, c.outcome, "
                 "c.script_id, c.steps_done_json, c.steps_total, " +
                     cut_text("c.notes", kCallNoteChars) + ", " + kShownTranscript + ", c.ai_json, c.external_id, " +
                     cut_text("c.server_transcript", kShownTranscriptChars) + ", " +
                     db::cut_mark({{"notes", db::cut_when("c.notes", kCallNoteChars)},
                                   {"transcript", kTranscriptCut},
                                   {"server_transcript", db::cut_when("c.server_transcript", kShownTranscriptChars)}}));
constexpr std::string_view kFinishedCallsOfLead = " WHERE c.lead_id = ?1 AND c.outcome IS NOT NULL";
constexpr std::string_view kOlderThanCall =
    " AND (c.started_at, c.id) < (SELECT started_at, id FROM calls WHERE id = ?2 AND lead_id = ?1)";
constexpr std::string_view kNewestCallsFirst = " ORDER BY c.started_at DESC, c.id DESC LIMIT ";
const std::string kLeadCalls =
    kLeadCallsSelect + std::string(kFinishedCallsOfLead) + std::string(kNewestCallsFirst) + "?2";
const std::string kEarlierLeadCalls = kLeadCallsSelect + std::string(kFinishedCallsOfLead) +
                                      std::string(kOlderThanCall) + std::string(kNewestCallsFirst) + "?3";
// Whether the lead holds finished calls past that page.
const std::string kEarlierCallsGoOn = "SELECT COUNT(*) > ?3 FROM (SELECT 1 FROM calls c" +
                                      std::string(kFinishedCallsOfLead) + std::string(kOlderThanCall) +
                                      " LIMIT ?3 + 1)";
// How many timeline entries, messages and finished calls the lead holds in
// all, in one read: three statements cost a typical lead's record more than
// their counting.
constexpr std::string_view kLeadTotals =
    "SELECT (SELECT COUNT(*) FROM activities WHERE lead_id = ?1), (SELECT COUNT(*) FROM messages WHERE lead_id = ?1), "
    "(SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL)";

// The sort keys and the expression each one orders by; every other key sorts by
// `l.created_at`. Only these fixed texts ever reach the ORDER BY.
enum class Nulls { possible, never };
struct SortKey {
  std::string_view key;
  std::string_view expression;
  Nulls nulls;  // never: a NOT NULL column or a count, so the NULLs-last term can go
};
constexpr Nulls kMaybe = Nulls::possible;
constexpr Nulls kNever = Nulls::never;
constexpr SortKey kSortKeys[] = {
    {"score", "l.score", kNever},
    {"value", "l.value", kNever},
    {"phone", "l.phone", kNever},
    {"created_at", "l.created_at", kNever},
    {"updated_at", "l.updated_at", kNever},
    {"student_age", "l.student_age", kMaybe},
    {"next_action_at", "l.next_action_at", kMaybe},
    {"last_contact_at", "l.last_contact_at", kMaybe},
    {"stage_changed_at", "l.stage_changed_at", kNever},
    {"full_name", "l.full_name COLLATE NOCASE", kNever},
    {"student_name", "l.student_name COLLATE NOCASE", kMaybe},
    {"district", "l.district COLLATE NOCASE", kMaybe},
    {"stage", "s.position", kNever},
    {"stage_key", "s.position", kNever},
    {"stage_name", "s.position", kNever},
    {"owner", "u.full_name COLLATE NOCASE", kMaybe},
    {"owner_name", "u.full_name COLLATE NOCASE", kMaybe},
    {"source", "so.name COLLATE NOCASE", kMaybe},
    {"source_name", "so.name COLLATE NOCASE", kMaybe},
    {"course", "c.name COLLATE NOCASE", kMaybe},
    {"course_name", "c.name COLLATE NOCASE", kMaybe},
    {"temperature", "CASE l.temperature WHEN 'hot' THEN 3 WHEN 'warm' THEN 2 ELSE 1 END", kNever},
    {"unread", kUnreadCount, kNever},
    {"open_tasks", kOpenTasksCount, kNever},
};
constexpr SortKey kDefaultSort = {"created_at", "l.created_at", kNever};

// A WHERE clause under construction: conditions joined by " AND ", values in the
// order of their "?", and the tables they read.
struct Filter {
  std::vector<std::string> conditions;
  db::Values values;
  std::string_view from = kFromLeads;

  void add(std::string condition) { conditions.push_back(std::move(condition)); }
  template <class Range>
  void bind_all(const Range& range) {
    for (const auto& value : range) values.emplace_back(value);
  }
  std::string where() const {
    std::string clause;
    for (const std::string& condition : conditions) clause += (clause.empty() ? " WHERE " : " AND ") + condition;
    return clause;
  }
};

std::string without(std::string text, char dropped) {
  std::erase(text, dropped);
  return text;
}

// A phrase of the trigram index's query language: the text in double quotes,
// each double quote doubled.
std::string phrase(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// The query for the trigram index that every lead matching the search's LIKE
// rules also matches: each run of three or more characters between the "_"
// wildcards must be in one of the five texts (the index folds case at least as
// far as LIKE does), or the digits in the phone. None when no run is that
// long: the index cannot narrow such a search down.
std::optional<std::string> candidate_query(std::string_view text, std::string_view digits) {
  std::string runs;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('_', start), text.size());
    const std::string_view run = text.substr(start, end - start);
    if (db::count_chars(run) >= 3) runs += (runs.empty() ? "" : " AND ") + phrase(run);
    start = end + 1;
  }
  if (runs.empty()) return std::nullopt;
  std::string query = "{full_name student_name email tags_json district} : (" + runs + ")";
  if (digits.size() >= 3) query += " OR {phone_digits} : " + phrase(digits);
  return query;
}

void add_candidates(Filter& filter, db::Connection& conn, std::string_view text, std::string_view digits) {
  const auto query = candidate_query(text, digits);
  if (!query) return;
  const auto indexed = db::has_lead_search_index(conn);
  if (!indexed.ok() || !indexed.value()) return;
  filter.from = kFromSearchHits;
  filter.add("lead_search MATCH ?");
  filter.values.emplace_back(*query);
}

// A text of several megabytes made the index's query and every LIKE pattern
// as long, and one search took tens of seconds: only the search's first
// characters are read (arg_search).
void add_search(Filter& filter, db::Connection& conn, const Json& args) {
  const auto asked = db::arg_search(args, "q");
  if (!asked) return;
  const std::string& q = *asked;
  const std::string text = without(q, '%');
  const std::string digits = ascii_digits(q);
  add_candidates(filter, conn, text, digits);
  const std::string pattern = "%" + text + "%";
  std::string condition =
      "(l.full_name LIKE ? OR l.student_name LIKE ? OR l.email LIKE ? OR l.tags_json LIKE ? OR l.district LIKE ?";
  for (int i = 0; i < 5; ++i) filter.values.emplace_back(pattern);
  if (digits.size() >= 3) {
    condition += " OR replace(replace(l.phone, '+', ''), ' ', '') LIKE ?";
    filter.values.emplace_back("%" + digits + "%");
  }
  filter.add(condition + ")");
}

// "IN (?,?)" over a list, when the list has anything in it.
template <class List>
void add_in(Filter& filter, std::string_view column, const List& list) {
  if (list.empty()) return;
  filter.add(std::string(column) + " IN (" + db::placeholders(list.size()) + ")");
  filter.bind_all(list);
}

void add_tags(Filter& filter, const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  std::string condition;
  for (const std::string& tag : tags) {
    condition += condition.empty() ? "(l.tags_json LIKE ?" : " OR l.tags_json LIKE ?";
    filter.values.emplace_back("%\"" + without(tag, '"') + "\"%");
  }
  filter.add(condition + ")");
}

// A cut-off `n` days before now; n below 1 is now itself.
void add_days(Filter& filter, const Json& args, std::string_view name, std::string_view condition) {
  const auto days = db::arg_opt_i64(args, name);
  if (!days) return;
  filter.add(std::string(condition));
  filter.values.emplace_back(db::days_ago(std::max<std::int64_t>(*days, 0)));
}

db::Result<Filter> lead_filter(db::Connection& conn, const Json& args) {
  Filter filter;
  add_search(filter, conn, args);
  add_in(filter, "s.key", json_string_list(member_or_null(args, "stage_keys")));
  if (const auto kind = db::arg_opt_str(args, "stage_kind")) {
    filter.add("s.kind = ?");
    filter.values.emplace_back(*kind);
  }
  add_in(filter, "l.source_id", CRM_TRY(db::arg_ids(args, "source_ids")));
  add_in(filter, "l.course_id", CRM_TRY(db::arg_ids(args, "course_ids")));
  const Json& unassigned = member_or_null(args, "unassigned");
  if (unassigned.is_boolean() && unassigned.get<bool>()) {
    filter.add("l.owner_id IS NULL");
  } else if (const auto owner = db::arg_opt_i64(args, "owner_id")) {
    filter.add("l.owner_id = ?");
    filter.values.emplace_back(*owner);
  }
  add_in(filter, "l.temperature", json_string_list(member_or_null(args, "temperature")));
  add_tags(filter, json_string_list(member_or_null(args, "tags")));
  add_days(filter, args, "created_days", "l.created_at >= ?");
  add_days(filter, args, "silent_days", "COALESCE(l.last_contact_at, l.created_at) < ?");
  return filter;
}

// NULLs come last in both directions and equal values newest id first. The
// NULLs-last term is left out where no NULL can occur: it changes no order
// there, and without it SQLite can walk an index on the column instead of
// sorting every lead.
std::string order_clause(const Json& args) {
  std::string sort = db::arg_opt_str(args, "sort").value_or("-created_at");
  std::string_view direction = " ASC";
  if (sort.starts_with('-')) {
    direction = " DESC";
    sort.erase(0, 1);
  }
  const SortKey* chosen = &kDefaultSort;
  for (const SortKey& key : kSortKeys)
    if (key.key == sort) chosen = &key;
  const std::string expr(chosen->expression);
  const std::string nulls_last = chosen->nulls == Nulls::possible ? "(" + expr + ") IS NULL, " : "";
  return " ORDER BY " + nulls_last + expr + std::string(direction) + ", l.id DESC";
}

// A whole number clamped to [low, high]; `fallback` for anything else.
std::int64_t clamped(const Json& args, std::string_view name, std::int64_t low, std::int64_t high,
                     std::int64_t fallback) {
  const auto value = db::arg_opt_i64(args, name);
  return value ? std::clamp(*value, low, high) : fallback;
}

// A page ends before the lead that would take it past kPageBytes as it is
// sent: two thousand leads whose every text is at its bound are written as
// hundreds of megabytes, past what any answer may be (db::kMostAnswerBytes),
// while a page of ordinary leads never comes near it. Its first lead is
// always given, so that a walk of the pages moves on; `total` still counts
// every match, and the next page starts after the last lead given.
constexpr std::size_t kPageBytes = 6 * 1024 * 1024;
// A page's leads are read a run at a time, so that one that ends early has
// not read and held the rest: the first run a default page, each later one
// larger, so that a long page of ordinary leads takes few reads.
constexpr std::size_t kFirstLeadsRead = 50;
constexpr std::size_t kLaterLeadsRead = 200;

// The ids of `count` of the page's rows from `from` on, as the JSON array
// LEADS_BY_ID_ARRAY binds: one kept statement however many a run holds.
std::string run_of_ids(const Json& id_rows, std::size_t from, std::size_t count) {
  std::vector<std::int64_t> ids;
  for (std::size_t i = from; i < from + count; ++i) ids.push_back(db::json_to_i64(id_rows[i]["id"]));
  return lead_id_array(ids);
}

// Hands each run of the page's rows to `take_run` (its start and length)
// until it answers false: the page is full.
template <class TakeRun>
db::Result<void> for_each_run(const Json& id_rows, TakeRun take_run) {
  for (std::size_t from = 0, count = 0; from < id_rows.size(); from += count) {
    count = std::min(from == 0 ? kFirstLeadsRead : kLaterLeadsRead, id_rows.size() - from);
    if (!CRM_TRY(take_run(from, count))) break;
  }
  return {};
}

// Whether a lead of `bytes` still fits a page that holds `held` of them in `used` bytes.
bool fits(std::size_t held, std::size_t used, std::size_t bytes) { return held == 0 || used + bytes <= kPageBytes; }

// The Lead records of the ids, in the order of the ids, as far as one page
// holds them, each measured as it will be written.
db::Result<Json> leads_in_order(db::Connection& conn, const Json& id_rows) {
  Json items = Json::array();
  std::size_t used = 0;
  CRM_TRY(for_each_run(id_rows, [&](std::size_t from, std::size_t count) -> db::Result<bool> {
    Json rows = CRM_TRY(db::query_json(conn, LEADS_BY_ID_ARRAY, {run_of_ids(id_rows, from, count)}));
    std::unordered_map<std::int64_t, Json*> by_id;
    for (Json& row : rows) by_id.emplace(db::json_to_i64(row["id"]), &row);
    for (std::size_t i = from; i < from + count; ++i) {
      const auto it = by_id.find(db::json_to_i64(id_rows[i]["id"]));
      if (it == by_id.end()) continue;
      const std::size_t bytes = db::json_text_bytes_at_most(*it->second) + 1;  // and its comma
      if (!fits(items.size(), used, bytes)) return false;
      used += bytes;
      items.push_back(std::move(*it->second));
    }
    return true;
  }));
  return items;
}

// Where each lead of a run lies in the text it was written into.
struct WrittenSpan {
  std::size_t at = 0;
  std::size_t end = 0;
};

db::Result<std::unordered_map<std::int64_t, WrittenSpan>> write_run(db::Connection& conn, const std::string& ids,
                                                                    std::string& text) {
  std::unordered_map<std::int64_t, WrittenSpan> by_id;
  int id_column = -1;
  CRM_TRY(
      db::append_query_json_visiting(conn, LEADS_BY_ID_ARRAY, {ids}, text, [&](const db::RowView& row, std::size_t at) {
        if (id_column < 0) id_column = row.column_named("id");
        if (const auto id = row.integer(id_column)) by_id.emplace(*id, WrittenSpan{at, text.size()});
      }));
  return by_id;
}

// The same page written straight from the leads' columns, for a reply that is
// only written out: each lead's bytes are then its text's own, and no lead is
// built as a value only to be printed.
db::Result<Json> written_leads_in_order(db::Connection& conn, const Json& id_rows) {
  db::WrittenBytes page{'['};
  std::size_t held = 0;
  std::string text;
  CRM_TRY(for_each_run(id_rows, [&](std::size_t from, std::size_t count) -> db::Result<bool> {
    text.clear();
    const auto by_id = CRM_TRY(write_run(conn, run_of_ids(id_rows, from, count), text));
    for (std::size_t i = from; i < from + count; ++i) {
      const auto it = by_id.find(db::json_to_i64(id_rows[i]["id"]));
      if (it == by_id.end()) continue;
      const std::string_view lead = std::string_view(text).substr(it->second.at, it->second.end - it->second.at);
      if (!fits(held, page.size(), lead.size() + 1)) return false;
      if (held++ > 0) page.push_back(',');
      db::append_written(lead, page);
    }
    return true;
  }));
  page.push_back(']');
  return db::written_json(std::move(page));
}

}  // namespace

std::vector<std::string> json_string_list(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Json& element : value)
    if (element.is_string()) texts.push_back(element.get<std::string>());
  return texts;
}

db::Result<Json> list_leads(db::OpContext& ctx, const Json& args) {
  Filter filter = CRM_TRY(lead_filter(ctx.conn, args));
  const std::string count_sql = "SELECT COUNT(*)" + std::string(filter.from) + filter.where();
  const db::Values count_values = filter.values;
  const std::int64_t offset = std::max<std::int64_t>(db::arg_opt_i64(args, "offset").value_or(0), 0);
  filter.values.emplace_back(clamped(args, "limit", 1, kLargestPage, kDefaultPage));
  filter.values.emplace_back(offset);
  // A search's candidates are read once: each row of its page carries the
  // number of all matches. Without a search the page walks an index and stops
  // after its last row, so the total is counted on its own.
  const bool searched = filter.from == kFromSearchHits;
  const std::string page_sql = "SELECT l.id" + std::string(searched ? ", COUNT(*) OVER () AS total" : "") +
                               std::string(filter.from) + std::string(kPageJoins) + filter.where() +
                               order_clause(args) + " LIMIT ? OFFSET ?";
  const Json ids = CRM_TRY(db::query_json_with(ctx.conn, page_sql, filter.values));
  std::int64_t total = 0;
  if (!searched || (ids.empty() && offset > 0))
    total = CRM_TRY(db::query_i64_with(ctx.conn, count_sql, count_values));
  else if (!ids.empty())
    total = db::json_to_i64(ids[0]["total"]);
  Json items;
  if (ctx.reply_use == db::ReplyUse::read)
    items = CRM_TRY(leads_in_order(ctx.conn, ids));
  else
    items = CRM_TRY(written_leads_in_order(ctx.conn, ids));
  return Json{{"items", std::move(items)}, {"total", total}};
}

namespace {

// Past this a buffer a thread keeps for writing lists is let go.
constexpr std::size_t kLargestKeptBuffer = 1 << 20;

template <class Buffer>
void let_go_if_large(Buffer& buffer) {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kLargestKeptBuffer) Buffer().swap(buffer);
}

}  // namespace

// The text is written into a buffer each thread keeps: grown afresh for every
// call, a long list was copied again at each doubling and its new pages were
// faulted in. A buffer grown past a megabyte is let go.
db::Result<Json> written_rows(db::Connection& conn, std::string_view sql, const db::Values& values, std::size_t* rows) {
  thread_local std::string text;
  text.clear();
  auto written = db::append_query_json_with(conn, sql, values, text);
  Json list = written.ok() ? db::written_json(text) : Json();
  let_go_if_large(text);
  const std::size_t count = CRM_TRY(std::move(written));
  if (rows) *rows = count;
  return list;
}

namespace {

// One of the lead's lists. They are most of a busy lead's reply (hundreds of
// timeline entries, messages and calls), so a reply that is only written out
// gets them as text written straight from their statement: building every row
// as a value first, only to print it, cost more than the reads themselves.
// Each comes with how many rows it holds.
struct LeadList {
  Json rows;
  std::int64_t size = 0;
};

db::Result<LeadList> lead_list(db::OpContext& ctx, std::string_view sql, const db::Values& values) {
  if (ctx.reply_use == db::ReplyUse::read) {
    Json rows = CRM_TRY(db::query_json_with(ctx.conn, sql, values));
    const auto size = static_cast<std::int64_t>(rows.size());
    return LeadList{std::move(rows), size};
  }
  std::size_t size = 0;
  Json rows = CRM_TRY(written_rows(ctx.conn, sql, values, &size));
  return LeadList{std::move(rows), static_cast<std::int64_t>(size)};
}

// The rows of `list`, a list of rows written by append_query_json_visiting
// that begin at `starts`, in the other order, as written_json carries them.
db::WrittenBytes reversed_rows(std::string_view list, const std::vector<std::size_t>& starts) {
  db::WrittenBytes bytes{'['};
  bytes.reserve(list.size());
  std::size_t end = list.size() - 1;  // at the closing bracket
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    if (bytes.size() > 1) bytes.push_back(',');
    db::append_written(list.substr(*start, end - *start), bytes);
    end = *start - 1;  // at the comma before the row
  }
  bytes.push_back(']');
  return bytes;
}

// The messages `sql` reads newest first (the lead ?1, at most ?2), oldest first.
db::Result<LeadList> oldest_first(db::OpContext& ctx, std::string_view sql, db::Params values) {
  if (ctx.reply_use == db::ReplyUse::read) {
    Json rows = CRM_TRY(db::query_json(ctx.conn, sql, values));
    auto& array = rows.get_ref<Json::array_t&>();
    std::reverse(array.begin(), array.end());
    return LeadList{std::move(rows), static_cast<std::int64_t>(array.size())};
  }
  // As written_rows keeps its buffer.
  thread_local std::string list;
  list.clear();
  std::vector<std::size_t> starts;
  starts.reserve(kRecordMessages);
  auto written = db::append_query_json_visiting(ctx.conn, sql, values, list,
                                                [&](const db::RowView&, std::size_t at) { starts.push_back(at); });
  Json rows = written.ok() ? db::written_json(reversed_rows(list, starts)) : Json();
  let_go_if_large(list);
  CRM_TRY(std::move(written));
  return LeadList{std::move(rows), static_cast<std::int64_t>(starts.size())};
}

struct LeadTotals {
  std::int64_t activities = 0;
  std::int64_t messages = 0;
  std::int64_t calls = 0;
};

// A list shorter than its bound is all the lead holds of its kind, so only a
// lead with a full list is counted: counting cost a typical lead's record
// more than reading its lists.
db::Result<LeadTotals> lead_totals(db::Connection& conn, std::int64_t id, const LeadList& activities,
                                   const LeadList& messages, const LeadList& calls) {
  if (activities.size < kTimelinePage && messages.size < kRecordMessages && calls.size < kRecordCalls)
    return LeadTotals{activities.size, messages.size, calls.size};
  LeadTotals totals;
  CRM_TRY(db::for_each_row_with(conn, kLeadTotals, {id}, [&](const db::RowView& row) {
    totals = {row.integer(0).value_or(0), row.integer(1).value_or(0), row.integer(2).value_or(0)};
  }));
  return totals;
}

// One of the record's lists read a page at a time: its member and the member
// that says whether more lie past a page, the statements of an earlier page
// and of whether the lead holds more past it (the lead ?1, older than the row
// ?2, at most ?3), its page and whether a page is given oldest first.
enum class PageOrder { newest_first, oldest_first };
struct PagedList {
  std::string_view list;
  std::string_view more;
  const std::string& earlier;
  const std::string& goes_on;
  std::int64_t page;
  PageOrder order;
};
const PagedList kPagedTimeline{"activities",    "more_activities", kLeadTimeline,
                               kTimelineGoesOn, kTimelinePage,     PageOrder::newest_first};
const PagedList kPagedMessages{"messages",           "more_messages", kEarlierMessagesNewestFirst,
                               kEarlierMessagesGoOn, kRecordMessages, PageOrder::oldest_first};
const PagedList kPagedCalls{"calls",           "more_calls", kEarlierLeadCalls,
                            kEarlierCallsGoOn, kRecordCalls, PageOrder::newest_first};

// An earlier page of one of the record's lists, alone, with whether the lead
// holds more past it: the panel shows the rest of the record already, and
// reading it again made each page cost twice its size.
db::Result<Json> earlier_page(db::OpContext& ctx, std::int64_t id, std::int64_t before, const PagedList& paged) {
  CRM_TRY(require_lead(ctx.conn, id));
  LeadList rows;
  if (paged.order == PageOrder::oldest_first)
    rows = CRM_TRY(oldest_first(ctx, paged.earlier, {id, before, paged.page}));
  else
    rows = CRM_TRY(lead_list(ctx, paged.earlier, {id, before, paged.page}));
  const bool goes_on = CRM_TRY(db::query_i64(ctx.conn, paged.goes_on, {id, before, paged.page})) != 0;
  return db::ObjectBuilder().add(paged.list, std::move(rows.rows)).add(paged.more, goes_on).done();
}

}  // namespace

db::Result<Json> handle_leads_get(db::OpContext& ctx, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  if (const auto before = db::arg_opt_i64(args, "before")) return earlier_page(ctx, id, *before, kPagedTimeline);
  if (const auto before = db::arg_opt_i64(args, "messages_before"))
    return earlier_page(ctx, id, *before, kPagedMessages);
  if (const auto before = db::arg_opt_i64(args, "calls_before")) return earlier_page(ctx, id, *before, kPagedCalls);
  Json lead = CRM_TRY(load_lead(ctx.conn, id));
  const db::Values page{id, std::optional<std::int64_t>(), kTimelinePage};
  LeadList activities = CRM_TRY(lead_list(ctx, kLeadTimeline, page));
  LeadList tasks = CRM_TRY(lead_list(ctx, kLeadTasks, {id}));
  LeadList messages = CRM_TRY(oldest_first(ctx, kLeadMessagesNewestFirst, {id, kRecordMessages}));
  LeadList calls = CRM_TRY(lead_list(ctx, kLeadCalls, {id, kRecordCalls}));
  const LeadTotals totals = CRM_TRY(lead_totals(ctx.conn, id, activities, messages, calls));
  // The record is the timeline's first page: entries lie past it when the
  // lead holds more than a page of them.
  const bool more_activities = totals.activities > kTimelinePage;
  const bool more_messages = totals.messages > kRecordMessages;
  const bool more_calls = totals.calls > kRecordCalls;
  Json insight = CRM_TRY(lead_brief(ctx.conn, lead));
  return db::ObjectBuilder()
      .add("lead", std::move(lead))
      .add("activities", std::move(activities.rows))
      .add("more_activities", more_activities)
      .add("activities_total", totals.activities)
      .add("messages_total", totals.messages)
      .add("calls_total", totals.calls)
      .add("tasks", std::move(tasks.rows))
      .add("messages", std::move(messages.rows))
      .add("calls", std::move(calls.rows))
      .add("more_messages", more_messages)
      .add("more_calls", more_calls)
      .add("insight", std::move(insight))
      .done();
}

db::Result<Json> handle_activities_get(db::OpContext& ctx, const Json& args) {
  static const std::string kEntryById = std::string(ACTIVITY_SELECT) + " WHERE a.id = ?1";
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  return db::query_one(ctx.conn, kEntryById, {id});
}

db::Result<Json> handle_activities_recent(db::OpContext& ctx, const Json& args) {
  Filter filter;
  if (const auto user = db::arg_opt_i64(args, "user_id")) {
    filter.add("(a.user_id = ? OR (a.user_id IS NULL AND l.owner_id = ?))");
    filter.values.emplace_back(*user);
    filter.values.emplace_back(*user);
  }
  add_in(filter, "a.kind", json_string_list(member_or_null(args, "kinds")));
  filter.values.emplace_back(clamped(args, "limit", 1, kLargestRecent, kDefaultRecent));
  const std::string sql = kShownActivitySelect + filter.where() + " ORDER BY a.created_at DESC, a.id DESC LIMIT ?";
  return db::query_json_with(ctx.conn, sql, filter.values);
}

}  // namespace core
