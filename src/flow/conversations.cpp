// The inbox's conversation list: every family with a message (in the chosen
// channel) that the filters let through, newest last message first, at most 200.
//
// Ranking every lead by its last message reads the whole message table on a
// large desk, so the list is found in one of two ways, both giving the rows
// the plain ranking would:
// - when an index names few leads that can pass (those with unseen replies,
//   those of one owner), only those are ranked;
// - otherwise the newest messages are read downwards: a family's first message
//   met on the way is its last one, so families come in list order, and each
//   chunk's new families are checked against every filter in one statement
//   until 200 have passed. A walk that grows too long gives way to the ranking.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/written_rows.hpp"
#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::size_t kMaxConversations = 200;

// At most this many leads named by an index are ranked one by one; more are
// looked for by the walk, which passes over the others without a check.
constexpr std::size_t kRankAtMost = 2000;
// The walk reads this many messages first, twice as many each time after, up
// to the largest chunk, and stops after the longest walk.
constexpr std::int64_t kFirstChunk = 1000;
constexpr std::int64_t kLargestChunk = 16000;
constexpr std::int64_t kLongestWalk = 64000;

struct Statement {
  std::string sql;
  db::Values values;
};

struct Filters {
  std::optional<std::string> channel;
  std::optional<std::string> q;
  std::optional<std::int64_t> owner;
  bool unread_only = false;
};

Filters read_filters(const Json& args) {
  Filters filters;
  if (args.is_object()) {
    filters.channel = channel_filter(args.value("channel", Json()));
    filters.unread_only = args.value("unread_only", Json()) == Json(true);
  }
  filters.q = db::arg_search(args, "q");
  filters.owner = db::arg_opt_i64(args, "owner_id");
  return filters;
}

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// " AND m2.channel = ?" with the alias given, or nothing without a channel filter.
std::string channel_slot(const std::optional<std::string>& channel, std::string_view alias) {
  return channel ? " AND " + std::string(alias) + ".channel = ?" : std::string();
}

void add_search(Statement& statement, const std::string& q) {
  const std::string pattern = "%" + q + "%";
  std::string conditions =
      "l.full_name LIKE ? OR l.student_name LIKE ? OR "
      "EXISTS (SELECT 1 FROM messages mq INDEXED BY messages_lead_body WHERE mq.lead_id = l.id AND mq.body LIKE ?)";
  statement.values.insert(statement.values.end(), {pattern, pattern, pattern});
  const std::string digits = ascii_digits(q);
  if (digits.size() >= 3) {
    conditions += " OR REPLACE(REPLACE(REPLACE(l.phone, ' ', ''), '+', ''), '-', '') LIKE ?";
    statement.values.emplace_back("%" + digits + "%");
  }
  statement.sql += " AND (" + conditions + ")";
}

// The search, owner and unseen-replies conditions on the lead `l`.
void add_lead_conditions(Statement& statement, const Filters& filters) {
  if (filters.q) add_search(statement, *filters.q);
  if (filters.owner) {
    statement.sql += " AND l.owner_id = ?";
    statement.values.emplace_back(*filters.owner);
  }
  if (filters.unread_only) {
    statement.sql +=
        " AND EXISTS (SELECT 1 FROM messages m5 WHERE m5.lead_id = l.id AND m5.direction = 'in' AND m5.seen = 0)";
  }
}

using LeadIds = std::vector<std::int64_t>;

// Lead ids kept sorted, looked up by halving: a walk asks thousands of times
// whether a lead is among a few thousand, and a hashed set built for that cost
// an allocation a lead.
class SortedIds {
 public:
  explicit SortedIds(LeadIds ids) : m_ids(std::move(ids)) { std::sort(m_ids.begin(), m_ids.end()); }
  bool contains(std::int64_t id) const { return std::binary_search(m_ids.begin(), m_ids.end(), id); }

 private:
  LeadIds m_ids;
};

// A lead of the list and its last message (in the channel).
struct Listed {
  std::int64_t lead_id;
  std::int64_t last_id;
};

// A listed lead with the time of its last message, by which the list is ordered.
struct Ranked {
  Listed listed;
  std::string last_at;
};

// ---- Ranking -------------------------------------------------------------------

constexpr std::string_view kNewestFirst = " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1)";

// Every lead with a message (in the channel) that the filters let through, with
// the id and the time of its last message; among the given leads only, when
// there are any. The leads are the outer loop, so a list of leads is read by id.
Statement ranking_statement(const Filters& filters, const std::optional<LeadIds>& among) {
  Statement statement;
  const std::string last = "(SELECT m2.{} FROM messages m2 WHERE m2.lead_id = l.id" +
                           channel_slot(filters.channel, "m2") + std::string(kNewestFirst);
  auto last_column = [&](std::string_view column) {
    std::string sql = last;
    sql.replace(sql.find("{}"), 2, column);
    return sql;
  };
  statement.sql = "SELECT l.id, " + last_column("id") + ", " + last_column("created_at") +
                  " FROM leads l CROSS JOIN stages s ON s.id = l.stage_id WHERE EXISTS (SELECT 1 FROM messages m "
                  "WHERE m.lead_id = l.id" +
                  channel_slot(filters.channel, "m") + ")";
  if (filters.channel)
    statement.values.insert(statement.values.end(), {*filters.channel, *filters.channel, *filters.channel});
  add_lead_conditions(statement, filters);
  if (among) {
    statement.sql += " AND l.id IN (" + db::placeholders(among->size()) + ")";
    statement.values.insert(statement.values.end(), among->begin(), among->end());
  }
  return statement;
}

bool newer(const Ranked& a, const Ranked& b) {
  return a.last_at != b.last_at ? a.last_at > b.last_at : a.listed.last_id > b.listed.last_id;
}

// The leads of the list, newest last message first (ties: the larger message
// id), at most 200.
db::Result<std::vector<Listed>> ranked_leads(db::Connection& conn, const Statement& statement) {
  std::vector<Ranked> ranked;
  CRM_TRY(db::for_each_row_with(conn, statement.sql, statement.values, [&](const db::RowView& row) {
    const auto last_id = row.integer(1);
    const auto last_at = row.text(2);
    if (last_id && last_at) ranked.push_back({{row.integer(0).value_or(0), *last_id}, std::string(*last_at)});
  }));
  const std::size_t kept = std::min(ranked.size(), kMaxConversations);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), newer);
  std::vector<Listed> listed;
  listed.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) listed.push_back(ranked[i].listed);
  return listed;
}

// The leads an index names for the unseen-replies or the owner filter (a
// superset of the list's leads), when there are at most kLargestCandidates;
// none without such a filter or with more.
constexpr std::int64_t kLargestCandidates = 20000;
constexpr std::string_view kUnseenLeads =
    "SELECT DISTINCT lead_id FROM messages INDEXED BY messages_unseen_lead WHERE direction = 'in' AND seen = 0 "
    "LIMIT ?1";
constexpr std::string_view kOwnersLeads = "SELECT id FROM leads INDEXED BY leads_owner WHERE owner_id = ?1 LIMIT ?2";

db::Result<std::optional<LeadIds>> lead_ids_up_to_largest(db::Connection& conn, std::string_view sql,
                                                          const db::Values& values) {
  LeadIds ids;
  CRM_TRY(db::for_each_row_with(conn, sql, values, [&](const db::RowView& row) {
    if (const auto id = row.integer(0)) ids.push_back(*id);
  }));
  if (static_cast<std::int64_t>(ids.size()) > kLargestCandidates) return std::optional<LeadIds>{};
  return std::optional<LeadIds>(std::move(ids));
}

db::Result<std::optional<LeadIds>> candidate_leads(db::Connection& conn, const Filters& filters) {
  if (filters.unread_only) {
    auto unseen = CRM_TRY(lead_ids_up_to_largest(conn, kUnseenLeads, {kLargestCandidates + 1}));
    if (unseen) return unseen;
  }
  if (filters.owner) return lead_ids_up_to_largest(conn, kOwnersLeads, {*filters.owner, kLargestCandidates + 1});
  return std::optional<LeadIds>{};
}

// ---- The walk down the newest messages -------------------------------------
// A walk reads thousands of messages for the 200 it keeps, so each is kept as
// two numbers: only the last one read needs its time, for the next chunk.

struct Walked {
  std::vector<Listed> messages;  // every message of the chunk (and its lead), newest first
  std::optional<Ranked> last;    // the oldest message of the chunk, where the next one starts
  bool reached_end = false;
};

// The next `length` messages (in the channel) below the last one read, newest first.
db::Result<Walked> next_chunk(db::Connection& conn, const Filters& filters, const std::optional<Ranked>& below,
                              std::int64_t length) {
  Statement chunk{"SELECT m.lead_id, m.id, m.created_at FROM messages m WHERE 1", {}};
  if (below) {
    chunk.sql += " AND (m.created_at, m.id) < (?, ?)";
    chunk.values.insert(chunk.values.end(), {below->last_at, below->listed.last_id});
  }
  if (filters.channel) {
    chunk.sql += " AND m.channel = ?";
    chunk.values.emplace_back(*filters.channel);
  }
  chunk.sql += " ORDER BY m.created_at DESC, m.id DESC LIMIT ?";
  chunk.values.emplace_back(length);
  Walked walked;
  walked.messages.reserve(static_cast<std::size_t>(length));
  std::int64_t read = 0;
  std::string last_at;  // each row's time copied into the same buffer
  CRM_TRY(db::for_each_row_with(conn, chunk.sql, chunk.values, [&](const db::RowView& row) {
    ++read;
    const auto lead_id = row.integer(0);
    const auto id = row.integer(1);
    const auto at = row.text(2);
    if (!lead_id || !id || !at) return;
    walked.messages.push_back({*lead_id, *id});
    last_at.assign(*at);
  }));
  if (!walked.messages.empty()) walked.last = Ranked{walked.messages.back(), std::move(last_at)};
  walked.reached_end = read < length;
  return walked;
}

// Which of the leads exist in a stage and pass the filters.
db::Result<SortedIds> passing_leads(db::Connection& conn, const Filters& filters, const LeadIds& lead_ids) {
  LeadIds passing;
  if (lead_ids.empty()) return SortedIds(std::move(passing));
  Statement check{"SELECT l.id FROM leads l CROSS JOIN stages s ON s.id = l.stage_id WHERE l.id IN (" +
                      db::placeholders(lead_ids.size()) + ")",
                  db::Values(lead_ids.begin(), lead_ids.end())};
  add_lead_conditions(check, filters);
  CRM_TRY(db::for_each_row_with(conn, check.sql, check.values, [&](const db::RowView& row) {
    if (const auto id = row.integer(0)) passing.push_back(*id);
  }));
  return SortedIds(std::move(passing));
}

// Checks the families in the order they were met, a batch at a time (each
// batch twice the last, up to the largest), and keeps those that pass until
// the list is full, so that the checks stop soon after the 200th family.
class PassingCheck {
 public:
  PassingCheck(db::Connection& conn, const Filters& filters) : m_conn(conn), m_filters(filters) {}

  db::Result<void> keep_passing(const std::vector<Listed>& met_first, std::vector<Listed>& ranked) {
    for (std::size_t start = 0; start < met_first.size() && ranked.size() < kMaxConversations;) {
      const std::size_t end = std::min(met_first.size(), start + m_batch);
      LeadIds ids;
      ids.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) ids.push_back(met_first[i].lead_id);
      const auto passing = CRM_TRY(passing_leads(m_conn, m_filters, ids));
      for (std::size_t i = start; i < end && ranked.size() < kMaxConversations; ++i)
        if (passing.contains(met_first[i].lead_id)) ranked.push_back(met_first[i]);
      start = end;
      m_batch = std::min(m_batch * 2, kLargestBatch);
    }
    return {};
  }

 private:
  static constexpr std::size_t kLargestBatch = 4096;
  db::Connection& m_conn;
  const Filters& m_filters;
  std::size_t m_batch = 256;
};

// The list read from the newest messages down; none when the walk grew past
// its longest length before it had 200 families and older messages remain.
db::Result<std::optional<std::vector<Listed>>> newest_leads_walked(db::Connection& conn, const Filters& filters,
                                                                   const SortedIds* among) {
  std::vector<Listed> ranked;
  std::unordered_set<std::int64_t> met;
  std::optional<Ranked> below;
  PassingCheck check(conn, filters);
  std::int64_t walked = 0;
  for (std::int64_t length = kFirstChunk;; length = std::min(length * 2, kLargestChunk)) {
    if (walked >= kLongestWalk) return std::optional<std::vector<Listed>>{};
    Walked chunk = CRM_TRY(next_chunk(conn, filters, below, length));
    walked += length;
    if (chunk.last) below = std::move(chunk.last);
    met.reserve(met.size() + chunk.messages.size());
    std::vector<Listed> met_first;
    for (const Listed& message : chunk.messages) {
      if (among && !among->contains(message.lead_id)) continue;
      if (met.insert(message.lead_id).second) met_first.push_back(message);
    }
    CRM_TRY(check.keep_passing(met_first, ranked));
    if (ranked.size() == kMaxConversations || chunk.reached_end)
      return std::optional<std::vector<Listed>>(std::move(ranked));
  }
}

db::Result<std::vector<Listed>> listed_leads(db::Connection& conn, const Filters& filters) {
  const auto candidates = CRM_TRY(candidate_leads(conn, filters));
  if (candidates && candidates->size() <= kRankAtMost)
    return ranked_leads(conn, ranking_statement(filters, candidates));
  std::optional<SortedIds> among;
  if (candidates) among.emplace(*candidates);
  if (auto walked = CRM_TRY(newest_leads_walked(conn, filters, among ? &*among : nullptr))) return std::move(*walked);
  return ranked_leads(conn, ranking_statement(filters, candidates));
}

// ---- The rows ---------------------------------------------------------------------

// The conversation's lead columns, unread count and channels of the chosen
// leads; each key is a member of the reply but `channels_used`, which the
// reply gives as the list of channels.
constexpr std::string_view kConversationLeads =
    "SELECT l.id AS lead_id, l.full_name AS lead_name, l.phone AS lead_phone, s.name AS stage_name, "
    "s.color AS stage_color, l.owner_id, u.full_name AS owner_name, l.app_installed, "
    "(SELECT COUNT(*) FROM messages m3 WHERE m3.lead_id = l.id AND m3.direction = 'in' AND m3.seen = 0) AS unread, "
    "(SELECT GROUP_CONCAT(DISTINCT m4.channel) FROM messages m4 WHERE m4.lead_id = l.id) AS channels_used "
    "FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN users u ON u.id = l.owner_id WHERE l.id IN (";

struct ListedRows {
  Statement leads;
  Statement last_messages;  // the listed leads' last messages
};

ListedRows listed_rows(const std::vector<Listed>& ranked) {
  ListedRows rows;
  rows.leads.sql = std::string(kConversationLeads) + db::placeholders(ranked.size()) + ")";
  rows.last_messages.sql = std::string(MESSAGE_SELECT) + " WHERE m.id IN (" + db::placeholders(ranked.size()) + ")";
  for (const auto& lead : ranked) {
    rows.leads.values.emplace_back(lead.lead_id);
    rows.last_messages.values.emplace_back(lead.last_id);
  }
  return rows;
}

// The channels among the comma-joined names of a lead's channels, in the
// list's order.
std::vector<std::string_view> channels_in(std::string_view used) {
  std::vector<std::string_view> channels;
  for (const auto channel : CHANNELS) {
    for (std::size_t start = 0; start <= used.size();) {
      const std::size_t end = std::min(used.find(',', start), used.size());
      if (used.substr(start, end - start) == channel) {
        channels.push_back(channel);
        break;
      }
      start = end + 1;
    }
  }
  return channels;
}

Json channels_used(const Json& listed) {
  Json channels = Json::array();
  for (const auto channel : channels_in(db::json_text(listed))) channels.push_back(channel);
  return channels;
}

// The rows of one statement by the whole number of `key`.
db::Result<std::unordered_map<std::int64_t, Json>> rows_by(db::Connection& conn, const Statement& statement,
                                                           const char* key) {
  std::unordered_map<std::int64_t, Json> by_key;
  for (Json& row : CRM_TRY(db::query_json_with(conn, statement.sql, statement.values)))
    if (const auto id = db::whole_number(row[key])) by_key.emplace(*id, std::move(row));
  return by_key;
}

db::Result<Json> conversation_values(db::Connection& conn, const std::vector<Listed>& ranked) {
  const ListedRows statements = listed_rows(ranked);
  auto leads = CRM_TRY(rows_by(conn, statements.leads, "lead_id"));
  auto last = CRM_TRY(rows_by(conn, statements.last_messages, "id"));
  Json conversations = Json::array();
  for (const auto& lead : ranked) {
    const auto row = leads.find(lead.lead_id);
    const auto message = last.find(lead.last_id);
    if (row == leads.end() || message == last.end()) continue;
    Json conversation = std::move(row->second);
    conversation["channels"] = channels_used(conversation["channels_used"]);
    conversation.erase("channels_used");
    conversation["last"] = std::move(message->second);
    conversations.push_back(std::move(conversation));
  }
  return conversations;
}

// ---- The rows written as text ------------------------------------------------------
// A reply that is only written out is written straight from the statements'
// columns, as the other long lists are: building two hundred conversations as
// values and writing them out again took twice as long as the statements.

// The channels written as a JSON array, from the written value of
// `channels_used` (null, or the names in a string). A name that had to be
// escaped is no channel's, and the writer never escapes a comma, so the
// string's text is split as it was written.
void append_channels(std::string_view used, std::string& out) {
  if (used.size() >= 2 && used.front() == '"') used = used.substr(1, used.size() - 2);
  out += '[';
  bool first = true;
  for (const auto channel : channels_in(used)) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out.append(channel);
    out += '"';
  }
  out += ']';
}

// A lead's written row with `channels_used` replaced by the channels and the last message.
void append_conversation(std::string_view lead, std::string_view last, std::string& out) {
  const std::size_t channels = db::written_member_at(lead, "channels_used");
  const std::size_t rest = db::written_member_at(lead, "lead_id", channels);
  const std::size_t value = channels + std::string_view(",\"channels_used\":").size();
  out.append(lead.substr(0, channels));
  out += ",\"channels\":";
  append_channels(lead.substr(value, rest - value), out);
  out += ",\"last\":";
  out.append(last);
  out.append(lead.substr(rest));
}

db::Result<Json> conversation_text(db::Connection& conn, const std::vector<Listed>& ranked) {
  const ListedRows statements = listed_rows(ranked);
  std::string leads_text, last_text;
  CRM_TRY(db::append_query_json_with(conn, statements.leads.sql, statements.leads.values, leads_text));
  CRM_TRY(db::append_query_json_with(conn, statements.last_messages.sql, statements.last_messages.values, last_text));
  const auto leads = db::written_by(leads_text, "lead_id");
  const auto last = db::written_by(last_text, "id");
  std::string text = "[";
  text.reserve(leads_text.size() + last_text.size() + 64 * ranked.size());
  for (const auto& lead : ranked) {
    const auto row = leads.find(lead.lead_id);
    const auto message = last.find(lead.last_id);
    if (row == leads.end() || message == last.end()) continue;
    if (text.size() > 1) text += ',';
    append_conversation(row->second, message->second, text);
  }
  text += ']';
  return db::written_json(text);
}

}  // namespace

db::Result<Json> messages_conversations(db::Connection& conn, const Json& args, db::ReplyUse use) {
  const Filters filters = read_filters(args);
  const auto ranked = CRM_TRY(listed_leads(conn, filters));
  if (ranked.empty()) return Json::array();
  if (use == db::ReplyUse::written_out) return conversation_text(conn, ranked);
  return conversation_values(conn, ranked);
}

}  // namespace flow
