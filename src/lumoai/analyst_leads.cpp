// The analyst's answers about leads: who to call first, the hot leads and why
// leads are lost, with the numbered lead lines and name matching they share.
// They only read; the caller holds the database lock.
#include <algorithm>
#include <unordered_map>

#include "core/core.hpp"
#include "db/clock.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "lumoai/analyst.hpp"

namespace lumoai {
namespace {

using db::Json;

// Shared cut-off for a lead gone quiet: the call-first answer turns it into an instant for SQL,
// while the hot-leads answer compares it in seconds. Change it here and both move, but the
// sentences that say "three days" are written out by hand.
constexpr std::int64_t kThreeDays = 3 * db::kDaySeconds;
constexpr std::int64_t kNinetyDays = 90 * db::kDaySeconds;

// ---- Who to call first -----------------------------------------------------------

constexpr std::string_view kPromisedCalls =
    "SELECT l.id AS id, l.full_name AS full_name, s.name AS stage_name, c.name AS course_name, t.due_at AS due_at "
    "FROM tasks t JOIN leads l ON l.id = t.lead_id JOIN stages s ON s.id = l.stage_id LEFT JOIN courses c ON c.id = "
    "l.course_id WHERE t.done_at IS NULL AND t.kind IN ('call','follow_up') AND t.due_at <= ?1";
// With a single MAX() in the select, SQLite takes the bare column m.body from the row that holds
// the maximum, so the text shown is that of the newest unread incoming message. A second aggregate
// such as MIN or another MAX would break that pairing. The text ends inside the WHERE so that an
// owner filter can be appended before the GROUP BY.
constexpr std::string_view kUnansweredMessages =
    "SELECT l.id AS id, l.full_name AS full_name, s.name AS stage_name, c.name AS course_name, m.body AS body, "
    "MAX(m.created_at) AS created_at FROM messages m JOIN leads l ON l.id = m.lead_id JOIN stages s ON s.id = "
    "l.stage_id LEFT JOIN courses c ON c.id = l.course_id WHERE m.direction = 'in' AND m.seen = 0";
// The hot leads gone quiet are read from their own index, hottest first, with
// every column the checks need: a page stops after its first entries, and the
// count reads no lead's row.
constexpr std::string_view kSilentHotFrom =
    "FROM leads l INDEXED BY leads_hot_quiet CROSS JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open' AND "
    "l.temperature = 'hot' AND l.do_not_contact = 0 AND COALESCE(l.last_contact_at, l.created_at) < ?1";
// A page asks each lead it passes whether a message came since; it passes few.
constexpr std::string_view kNoMessageSince =
    " AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = l.id AND m.created_at >= ?1)";
// The count passes every candidate: the few leads with a message in the three
// days are gathered once instead of probing the messages per candidate.
constexpr std::string_view kNotAmongMessaged =
    " AND l.id NOT IN (SELECT m.lead_id FROM messages m INDEXED BY messages_created WHERE m.created_at >= ?1)";
constexpr std::string_view kNothingUrgent =
    "## Who to call first\n\nNothing is urgent right now: no new lead is waiting, no call is promised for today and "
    "nobody is waiting for an answer.\n\nA good moment to work the pipeline: [open the hot leads](/leads).";

std::string two_digits(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "HH:MM" of an instant on the centre's clock.
std::string centre_clock(std::int64_t instant) {
  const std::int64_t second = db::centre_second_of_day(instant);
  // Minutes are the whole minutes of the day with the full hours taken off: second 34,500 gives
  // hour 9 and 575 % 60 = 35, so "09:35".
  return two_digits(second / 3600) + ":" + two_digits(second / 60 % 60);
}

// The ids of hot open leads nobody has contacted or written to in three days,
// hottest first: ?2 of them after the first ?3.
std::string silent_hot_ids_sql(std::string_view filter) {
  // The id at the end of the order settles equal scores, so successive offsets neither repeat nor
  // skip a lead. The filter must be SQL that starts with its own " AND", because it lands inside
  // the WHERE.
  return "SELECT l.id " + std::string(kSilentHotFrom) + std::string(kNoMessageSince) + std::string(filter) +
         " ORDER BY l.score DESC, l.id LIMIT ?2 OFFSET ?3";
}

// The leads of those ids, in the same order.
db::Result<Json> leads_by_score(db::Connection& conn, const Json& id_rows) {
  // The order is given again because a list of ids carries none into the second query; it has to
  // match the order in silent_hot_ids_sql, or a page would come back shuffled.
  return core::load_leads(conn, core::ids_of_rows(id_rows), "l.score DESC, l.id");
}

// Used as ?1 by both the page and the count, so that the two judge silence from the same instant
// when given the same `now`.
std::string silent_since(std::int64_t now) { return db::format_instant(now - kThreeDays); }

db::Result<void> add_waiting_leads(db::Connection& conn, const AskerScope& asker, std::int64_t now, LeadLines& list) {
  // They come first, so the list holds every one it reads.
  const Json leads =
      CRM_TRY(list_waiting_new_leads(conn, owner_scope_filter(asker), static_cast<std::int64_t>(kMaxLeadLines)));
  // Each waiting lead gets its source only when source_name is text; a lead without one reads "a
  // new lead, waiting ...".
  for (const Json& lead : leads) {
    const Json& source = db::member_or_null(lead, "source_name");
    const std::string from = source.is_string() ? " from " + source.get<std::string>() : "";
    lead_link_line(
        list, lead,
        "a new lead" + from + ", waiting " + format_minutes(minutes_since(json_str(lead, "created_at"), now)));
  }
  return {};
}

// Words the reason from the due instant. A call still ahead shows only its clock time, which is
// enough because add_promised_calls reads nothing due after the end of today. A call already past
// is worded by whole days: today with its time, yesterday, or a number of days.
std::string promised_reason(std::string_view due, std::int64_t now) {
  const auto at = db::parse_instant(due);
  // The two instants are compared as text, which follows time order only while due_at is stored in
  // the same fixed-width form that format_instant writes.
  if (due >= db::format_instant(now)) return "a call promised for " + (at ? centre_clock(*at) : std::string());
  const std::int64_t days = intel::days_since(due);
  if (days == 0) return "a promised call, overdue since " + (at ? centre_clock(*at) + " today" : "earlier today");
  if (days == 1) return "a promised call, overdue since yesterday";
  return "a promised call, " + std::to_string(days) + " days overdue";
}

// The rows of pages (in an order without ties) handed to `take` until the
// list stands full or the rows run out: a busy desk has thousands of due
// calls, unread families and quiet hot leads, of which the answer shows eight
// lines. `read_page(limit, offset)` gives one page.
constexpr std::size_t kLinePage = 16;

// `list` must be the very object that `take` appends to: it is held by const reference so that the
// loop sees it grow. With a copy the fill check would stay at its first value and the rows would
// be read to their end.
template <class ReadPage, class Take>
db::Result<void> read_pages_until_full(const LeadLines& list, ReadPage read_page, Take take) {
  // The offset moves by rows read, not by lines added. A page whose leads are already listed adds
  // nothing, yet the next one is still fetched. When earlier groups have filled the list, no query
  // runs at all.
  for (std::size_t offset = 0; list.lines.size() < kMaxLeadLines; offset += kLinePage) {
    const Json rows = CRM_TRY(read_page(kLinePage, offset));
    for (const Json& row : rows) {
      if (list.lines.size() >= kMaxLeadLines) break;
      CRM_TRY(take(row));
    }
    // A short page means the rows have run out: 16 rows ask for another page, 15 or none end the
    // loop without one more empty query.
    if (rows.size() < kLinePage) break;
  }
  return {};
}

// As above for the rows of `sql`, which has no LIMIT.
template <class Take>
db::Result<void> read_until_full(db::Connection& conn, const std::string& sql, db::Params params, const LeadLines& list,
                                 Take take) {
  // Limit and offset are numbers made here, so they are written into the SQL and leave the
  // numbering of the caller's own parameters alone.
  const auto read_page = [&](std::size_t limit, std::size_t offset) {
    return db::query_json(conn, sql + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset), params);
  };
  return read_pages_until_full(list, read_page, take);
}

db::Result<void> add_promised_calls(db::Connection& conn, const AskerScope& asker, std::int64_t now, LeadLines& list) {
  // The last second of the centre's current day, so calls promised for later today are included as
  // well as the overdue ones. The day is cut on the centre's clock, not at midnight UTC.
  const std::string end = db::format_instant(db::centre_day_start(db::centre_day(now)) + db::kDaySeconds - 1);
  // Scoped by who the task is assigned to, not by who owns the lead: an agent sees the calls
  // promised in their own name. The oldest due comes first, and t.id keeps the pages steady
  // between calls due at the same second.
  const std::string sql =
      std::string(kPromisedCalls) + prefixed_filter(" AND t.assignee_id = ", asker) + " ORDER BY t.due_at, t.id";
  return read_until_full(conn, sql, {end}, list, [&](const Json& row) -> db::Result<void> {
    lead_link_line(list, row, promised_reason(json_str(row, "due_at"), now));
    return {};
  });
}

db::Result<void> add_unanswered(db::Connection& conn, const AskerScope& asker, LeadLines& list) {
  // GROUP BY l.id gives one row per lead however many unread messages it has. In the ORDER BY,
  // created_at is the result column, meaning the newest unread message, so the latest writers come
  // first.
  const std::string sql =
      std::string(kUnansweredMessages) + owner_filter(asker) + " GROUP BY l.id ORDER BY created_at DESC, l.id";
  return read_until_full(conn, sql, {}, list, [&](const Json& row) -> db::Result<void> {
    lead_link_line(list, row,
                   "wrote " + intel::relative_day_text(json_str(row, "created_at")) + " and has no answer yet: \u201c" +
                       one_line(json_str(row, "body"), 70) + "\u201d");
    return {};
  });
}

db::Result<void> add_silent_hot(db::Connection& conn, const AskerScope& asker, std::int64_t now, LeadLines& list) {
  const std::string filter = owner_filter(asker);
  // This group pages through silent_hot_leads instead of read_until_full, since each page takes
  // two queries: the ids first, then the full leads for those ids.
  const auto read_page = [&](std::size_t limit, std::size_t offset) {
    return silent_hot_leads(conn, filter, now, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
  };
  return read_pages_until_full(list, read_page, [&](const Json& lead) -> db::Result<void> {
    const auto contact = CRM_TRY(intel::last_contact(conn, lead));
    // A lead with no recorded contact counts its days of silence from its creation, matching the
    // COALESCE in kSilentHotFrom.
    const std::int64_t days = intel::days_since(contact.value_or(json_str(lead, "created_at")));
    lead_link_line(list, lead,
                   "hot (score " + std::to_string(json_int(lead, "score")) + "), but no contact for " +
                       std::to_string(days) + " days");
    return {};
  });
}

// ---- Hot leads ---------------------------------------------------------------------

constexpr std::string_view kHotWhere = " WHERE s.kind = 'open' AND l.temperature = 'hot'";

// Every hot lead with what tells whether it has gone quiet, hottest first, in
// one pass: each lead's newest contact is found inside it, where a statement
// of its own for each lead, after its whole record, took 365 ms on 10,000 hot
// leads. Only the leads listed are read whole.
std::string hot_contacts_sql(const AskerScope& asker) {
  return "SELECT l.id, l.last_contact_at, l.created_at, (" + intel::newest_contact_sql("l.id") +
         ") FROM leads l CROSS JOIN stages s ON s.id = l.stage_id" + std::string(kHotWhere) + owner_filter(asker) +
         " ORDER BY l.score DESC, l.id";
}

// What hot_contacts_sql tells about one lead, kept so that the line can be written after the full
// lead is loaded. An empty `contact` means no contact was found, even though `quiet` may then have
// been worked out from the creation date.
struct HotLead {
  std::int64_t id = 0;
  std::optional<std::string> contact;
  bool quiet = false;
};

// Copies the column into a string of its own, so that the value can outlive the row being stepped
// over; a null column stays empty.
std::optional<std::string> text_of(const db::RowView& row, int column) {
  const auto text = row.text(column);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The column numbers follow the select list of hot_contacts_sql: 0 id, 1 last_contact_at, 2
// created_at, 3 newest contact. Reordering that list means changing them here too.
HotLead hot_lead_of(const db::RowView& row, std::int64_t now) {
  HotLead hot;
  hot.id = row.integer(0).value_or(0);
  hot.contact = intel::later_contact(text_of(row, 3), text_of(row, 1));
  const auto since = db::parse_instant(hot.contact.value_or(text_of(row, 2).value_or("")));
  // Exactly three days already counts as quiet: 259,200 seconds does, 259,199 does not. If the
  // instant can't be parsed, the lead is left out of the quiet count.
  hot.quiet = since && now - *since >= kThreeDays;
  return hot;
}

std::string hot_lead_line(const Json& lead, const HotLead& hot) {
  const std::string reason =
      hot.contact ? "last contact " + intel::relative_day_text(*hot.contact) : std::string("not contacted yet");
  return "- " + lead_link(lead) + " · score " + std::to_string(json_int(lead, "score")) + " · " +
         stage_course_text(lead) + " · " + reason;
}

// ---- Lost leads --------------------------------------------------------------------

constexpr std::string_view kLostReasons =
    "SELECT COALESCE(NULLIF(l.lost_reason, ''), 'No reason written') AS reason, COUNT(*) AS leads, "
    "COALESCE(SUM(l.value), 0) AS fees FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'lost' AND "
    "l.stage_changed_at >= ?1";
constexpr std::size_t kLostLines = 6;

// `words` are looked for inside the lower-cased reason, so they must be written in lower case. A
// {} in `text` is the slot for the hours to call.
struct Advice {
  std::vector<std::string_view> words;
  std::string_view text;
};
// The order matters, as the first entry with a matching word wins: "the price and the distance"
// gets the advice on price, not the one on the nearest branch. The last entry catches the 'No
// reason written' that kLostReasons puts in place of an empty reason.
const Advice kAdvice[] = {
    {{"expensive", "price", "cost", "afford"},
     "say what the family gets and offer the free trial before the price; mention the discount for a second child."},
    {{"another", "other centre", "competitor"},
     "call within five minutes and book the trial on the first call, before another centre does."},
    {{"schedule", "time", "busy"},
     "offer the evening and the weekend groups, and the online group, before closing the lead."},
    {{"answer", "reach", "phone"}, "write in the Corvantis app or by SMS before the second call, and call at {}."},
    {{"far", "distance", "location"}, "name the nearest branch and the online group."},
    {{"no reason"}, "ask for the reason when closing a lead: without it nothing can be fixed."},
};
constexpr std::string_view kOtherAdvice = "ask what would have changed the decision, and write it on the lead.";

std::string advice_for(std::string_view reason, std::string_view window) {
  const std::string lower = db::lower_case(reason);
  for (const Advice& advice : kAdvice)
    for (std::string_view word : advice.words)
      if (lower.find(word) != std::string::npos) return intel::fill_slots(advice.text, {window});
  return std::string(kOtherAdvice);
}

}  // namespace

// ---- Shared pieces -------------------------------------------------------------------

std::string prefixed_filter(std::string_view prefix, const AskerScope& asker) {
  // Leadership gets an empty string and so sees the whole desk; others get the prefix with their
  // id, for example " AND t.assignee_id = 7". The prefix has to bring its own leading space and
  // AND, and the query it joins must already have a condition before it.
  return asker.leadership ? std::string() : std::string(prefix) + std::to_string(asker.id);
}

std::string own_cards_note(std::string_view answer) {
  std::string noted(kOwnCardsNote);
  noted += "\n\n";
  noted += answer;
  return noted;
}

// Whole minutes, rounded down: 119 seconds give 1. An unreadable instant or one in the future
// gives 0, so a wait is never negative.
std::int64_t minutes_since(std::string_view instant, std::int64_t now) {
  const auto at = db::parse_instant(instant);
  if (!at || *at > now) return 0;
  return (now - *at) / 60;
}

// A whole below 1 gives 0 instead of dividing by zero, which lets callers pass counts that may be
// empty. 3 of 12 gives 25.
std::int64_t share_percent(std::int64_t part, std::int64_t whole) {
  return whole < 1 ? 0 : db::round_whole(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

std::string lead_link(const Json& lead) {
  return "[" + json_str(lead, "full_name") + "](/leads?lead=" + std::to_string(json_int(lead, "id")) + ")";
}

// The separator appears only when both parts are there; with one empty, the sum is just the other,
// and with both empty it is an empty string, which lead_link_line checks for.
std::string stage_course_text(const Json& lead) {
  const std::string stage = json_str(lead, "stage_name");
  const std::string course = json_str(lead, "course_name");
  if (stage.empty() || course.empty()) return stage + course;
  return stage + " · " + course;
}

// Adds one numbered line unless the lead is already listed or the list is full. The first reason
// given for a lead is the one that stays, so the order in which groups call this decides both rank
// and wording. Ids and lines grow together, and the number comes from the lines already there.
void lead_link_line(LeadLines& list, const Json& lead, std::string reason) {
  const std::int64_t id = json_int(lead, "id");
  if (std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end()) return;
  if (list.lines.size() >= kMaxLeadLines) return;
  list.ids.push_back(id);
  const std::string stage_course = stage_course_text(lead);
  list.lines.push_back(std::to_string(list.lines.size() + 1) + ". " + lead_link(lead) +
                       (stage_course.empty() ? "" : " · " + stage_course) + ": " + std::move(reason));
}

std::int64_t name_match_score(const std::vector<std::string>& words, const Json& lead) {
  const Json& name = db::member_or_null(lead, "full_name");
  return name.is_string() ? name_words_matched(words, name.get<std::string>()) : 0;
}

// Counts the words of the name that also occur in `words`, which must be lower-cased already since
// only the name is lowered here. Words under four bytes are passed over: for "Ali Karimov" only
// "karimov" can score. Matches are on whole words, not on parts of them.
std::int64_t name_words_matched(const std::vector<std::string>& words, std::string_view full_name) {
  std::int64_t score = 0;
  for (const std::string& word : split_at_white_space(db::lower_case(full_name)))
    if (word.size() >= 4 && std::find(words.begin(), words.end(), word) != words.end()) ++score;
  return score;
}

// The sentence starts with a space because it is appended straight after another one; a fallback
// has to bring its own spacing.
std::string best_hour_sentence(const std::optional<intel::BestHour>& best, std::string_view fallback) {
  if (!best) return std::string(fallback);
  return " Families answer best at " + hour_window(best->hour) + " (" + std::to_string(best->rate) + "% of calls).";
}

// Reads one page in two steps: the ids from the narrow index, then the full leads for just those.
// The values bind in order as ?1 cut-off, ?2 limit and ?3 offset. The result can be handed on page
// by page, as add_silent_hot does.
db::Result<Json> silent_hot_leads(db::Connection& conn, std::string_view filter, std::int64_t now, std::int64_t limit,
                                  std::int64_t offset) {
  const Json ids = CRM_TRY(db::query_json(conn, silent_hot_ids_sql(filter), {silent_since(now), limit, offset}));
  return leads_by_score(conn, ids);
}

// Shares kSilentHotFrom and the cut-off with the page query, so a change to who counts as silent
// belongs in that text; the message check exists in two forms, and both must keep the same
// meaning.
db::Result<std::int64_t> count_silent_hot_leads(db::Connection& conn, std::string_view filter, std::int64_t now) {
  return db::query_i64(
      conn, "SELECT COUNT(*) " + std::string(kSilentHotFrom) + std::string(kNotAmongMessaged) + std::string(filter),
      {silent_since(now)});
}

// ---- The answers ---------------------------------------------------------------------

db::Result<std::string> answer_call_first(db::Connection& conn, const AskerScope& asker) {
  // One `now` serves the groups that take it. Their order is the ranking of the answer: new leads
  // waiting, promised calls, unanswered messages, then quiet hot leads. A lead that fits several
  // keeps its first place and reason, and later groups only fill the lines left over.
  const std::int64_t now = db::now_seconds();
  LeadLines list;
  CRM_TRY(add_waiting_leads(conn, asker, now, list));
  CRM_TRY(add_promised_calls(conn, asker, now, list));
  CRM_TRY(add_unanswered(conn, asker, list));
  CRM_TRY(add_silent_hot(conn, asker, now, list));
  if (list.lines.empty()) return std::string(kNothingUrgent);
  const auto best = CRM_TRY(intel::desk_best_window(conn));
  return "## Who to call first\n\n" + join_lines(list.lines) + "\n\nStart at the top: [open the call queue](/calls)." +
         best_hour_sentence(best, "");
}

db::Result<std::string> answer_hot_leads(db::Connection& conn, const AskerScope& asker) {
  const std::string scope_word = asker.leadership ? "" : "your ";
  const std::int64_t now = db::now_seconds();
  std::vector<HotLead> listed;
  std::int64_t count = 0, quiet = 0;
  // Every row is counted, but only the first ones are kept, so the totals cover all hot leads
  // while memory stays small. The rows come hottest first, which makes the kept ones the top of
  // the list.
  CRM_TRY(db::for_each_row(conn, hot_contacts_sql(asker), {}, [&](const db::RowView& row) {
    HotLead hot = hot_lead_of(row, now);
    ++count;
    if (hot.quiet) ++quiet;
    if (listed.size() < kMaxLeadLines) listed.push_back(std::move(hot));
  }));
  if (count == 0)
    return "## Hot leads\n\nThere are no hot leads among " + scope_word +
           "open leads now. The warmest are worth a call: [open leads](/leads).";
  std::vector<std::int64_t> ids;
  for (const HotLead& hot : listed) ids.push_back(hot.id);
  // Loaded in the same order as hot_contacts_sql, so the lines stay hottest first; the contact
  // details are then matched by id rather than by position.
  const Json leads = CRM_TRY(core::load_leads(conn, ids, "l.score DESC, l.id"));
  std::vector<std::string> lines;
  for (const Json& lead : leads) {
    const auto hot = std::find_if(listed.begin(), listed.end(),
                                  [&](const HotLead& entry) { return entry.id == json_int(lead, "id"); });
    if (hot != listed.end()) lines.push_back(hot_lead_line(lead, *hot));
  }
  return "## Hot leads\n\n" + count_noun(count, "lead is", "leads are") + " hot among " + scope_word + "open leads; " +
         std::to_string(quiet) + " had no contact for three days or more.\n\n" + join_lines(lines) +
         "\n\nCall the quiet ones first: a hot lead cools within a week.";
}

std::string lost_reason_line(const Json& row, std::int64_t total, std::string_view window) {
  const std::string reason = json_str(row, "reason");
  const std::int64_t leads = json_int(row, "leads");
  return "- **" + reason + "**: " + count_noun(leads, "lead", "leads") + " (" +
         std::to_string(share_percent(leads, total)) + "%). To change it: " + advice_for(reason, window);
}

// The reason rows with each chip's text stored in another language counted
// under the chip's key: the leads and fees of one reason are summed, and the
// rows stay in the order of their counts (ties in the order read).
Json rows_by_reason_key(const Json& rows) {
  Json merged = Json::array();
  std::unordered_map<std::string, std::size_t> at;
  for (const Json& row : rows) {
    // Rows that SQL kept apart because their text differs can share a key here, so they are added
    // up instead of being listed twice.
    const std::string key = core::lost_reason_key(json_str(row, "reason"));
    // `at` holds the position of each key in `merged`. The size is taken before the push, so it is
    // the index the new row will get, and an index stays valid when the array grows, where a
    // pointer to an element might not.
    const auto [it, added] = at.emplace(key, merged.size());
    if (added) {
      merged.push_back(Json{{"reason", key}, {"leads", json_int(row, "leads")}, {"fees", json_int(row, "fees")}});
      continue;
    }
    Json& into = merged[it->second];
    into["leads"] = json_int(into, "leads") + json_int(row, "leads");
    into["fees"] = json_int(into, "fees") + json_int(row, "fees");
  }
  // Merging can lift a reason above one read earlier: counts of 5, 4 and 3, where the last two
  // share a key, become 5 and 7, so the order from SQL no longer holds.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Json& a, const Json& b) { return json_int(a, "leads") > json_int(b, "leads"); });
  return merged;
}

db::Result<std::string> answer_lost_leads(db::Connection& conn, const AskerScope& asker) {
  const std::string since = db::format_instant(db::now_seconds() - kNinetyDays);
  const Json rows = rows_by_reason_key(CRM_TRY(db::query_json(
      conn, std::string(kLostReasons) + owner_filter(asker) + " GROUP BY reason ORDER BY leads DESC", {since})));
  // Summed over every reason, before the list is cut to kLostLines. The percentages are therefore
  // shares of all lost leads, and the lines shown may add up to less than 100.
  std::int64_t total = 0, fees = 0;
  for (const Json& row : rows) {
    total += json_int(row, "leads");
    fees += json_int(row, "fees");
  }
  if (total == 0)
    return "## Lost leads\n\nNo lead was lost among " + std::string(asker.leadership ? "" : "your ") +
           "leads in the last 90 days.";
  // Read only after the empty case has returned, as the hour serves the advice alone. Without a
  // best hour the slot gets a general phrase.
  const auto best = CRM_TRY(intel::desk_best_window(conn));
  const std::string window = best ? hour_window(best->hour) : "the evening";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size() && i < kLostLines; ++i)
    lines.push_back(lost_reason_line(rows[i], total, window));
  return "## Why leads are lost, last 90 days\n\n" + count_noun(total, "lead was", "leads were") + " lost, worth " +
         db::format_som(fees) + " a month.\n\n" + join_lines(lines) + "\n\n[Open the lost leads](/leads).";
}

}  // namespace lumoai
