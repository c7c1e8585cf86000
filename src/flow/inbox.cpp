// The inbox's operations: the conversations, one lead's thread, sending by hand,
// the outbox and the figures per channel.
#include <algorithm>
#include <unordered_map>

#include "flow/messages.hpp"

namespace flow {
namespace {

using db::Json;

constexpr std::size_t kMaxConversations = 200;

// A whole number argument with a default, clamped into its range.
std::int64_t clamped_arg(const Json& args, std::string_view name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  return std::clamp(db::arg_opt_i64(args, name).value_or(fallback), low, high);
}

const Json& member(const Json& args, const char* name) {
  static const Json missing;
  if (!args.is_object()) return missing;
  const auto it = args.find(name);
  return it == args.end() ? missing : *it;
}

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

struct Statement {
  std::string sql;
  db::Values values;
};

constexpr std::string_view kNewestFirst = " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1)";

constexpr std::string_view kConversationHead =
    "SELECT l.id AS lead_id, l.full_name AS lead_name, l.phone AS lead_phone, s.name AS stage_name, "
    "s.color AS stage_color, l.owner_id, u.full_name AS owner_name, l.app_installed, "
    "(SELECT m2.id FROM messages m2 WHERE m2.lead_id = l.id";
constexpr std::string_view kConversationMiddle =
    " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1) AS last_id, "
    "(SELECT COUNT(*) FROM messages m3 WHERE m3.lead_id = l.id AND m3.direction = 'in' AND m3.seen = 0) AS unread_n, "
    "(SELECT GROUP_CONCAT(DISTINCT m4.channel) FROM messages m4 WHERE m4.lead_id = l.id) AS channels_used "
    "FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN users u ON u.id = l.owner_id";

// " AND m2.channel = ?" with the alias given, or nothing without a channel filter.
std::string channel_slot(const std::optional<std::string>& channel, std::string_view alias) {
  return channel ? " AND " + std::string(alias) + ".channel = ?" : std::string();
}

void add_search(Statement& statement, const Json& args) {
  const auto q = db::arg_opt_str(args, "q");
  if (!q) return;
  const std::string pattern = "%" + *q + "%";
  std::string conditions =
      "l.full_name LIKE ? OR l.student_name LIKE ? OR "
      "EXISTS (SELECT 1 FROM messages mq WHERE mq.lead_id = l.id AND mq.body LIKE ?)";
  statement.values.insert(statement.values.end(), {pattern, pattern, pattern});
  const std::string digits = ascii_digits(*q);
  if (digits.size() >= 3) {
    conditions += " OR REPLACE(REPLACE(REPLACE(l.phone, ' ', ''), '+', ''), '-', '') LIKE ?";
    statement.values.emplace_back("%" + digits + "%");
  }
  statement.sql += " AND (" + conditions + ")";
}

// Every lead with a message (in the channel) that the filters let through, with
// the id and the time of its last message: the list is ordered by those before
// anything else about the leads is read, so a large desk reads the details of
// the 200 it shows only.
Statement ranking_statement(const Json& args, const std::optional<std::string>& channel) {
  Statement statement;
  const std::string last = "(SELECT m2.{} FROM messages m2 WHERE m2.lead_id = l.id" + channel_slot(channel, "m2") +
                           std::string(kNewestFirst);
  auto last_column = [&](std::string_view column) {
    std::string sql = last;
    sql.replace(sql.find("{}"), 2, column);
    return sql;
  };
  statement.sql = "SELECT l.id, " + last_column("id") + ", " + last_column("created_at") +
                  " FROM leads l JOIN stages s ON s.id = l.stage_id WHERE EXISTS (SELECT 1 FROM messages m "
                  "WHERE m.lead_id = l.id" +
                  channel_slot(channel, "m") + ")";
  if (channel) statement.values.insert(statement.values.end(), {*channel, *channel, *channel});
  add_search(statement, args);
  if (const auto owner = db::whole_number(member(args, "owner_id"))) {
    statement.sql += " AND l.owner_id = ?";
    statement.values.emplace_back(*owner);
  }
  if (member(args, "unread_only") == Json(true)) {
    statement.sql +=
        " AND EXISTS (SELECT 1 FROM messages m5 WHERE m5.lead_id = l.id AND m5.direction = 'in' AND m5.seen = 0)";
  }
  return statement;
}

// The conversation's lead columns, last message id, unread count and channels
// of the chosen leads.
Statement details_statement(const std::optional<std::string>& channel, const db::Values& lead_ids) {
  Statement statement;
  statement.sql = std::string(kConversationHead) + channel_slot(channel, "m2") + std::string(kConversationMiddle) +
                  " WHERE l.id IN (" + db::placeholders(lead_ids.size()) + ")";
  if (channel) statement.values.emplace_back(*channel);
  statement.values.insert(statement.values.end(), lead_ids.begin(), lead_ids.end());
  return statement;
}

struct Ranked {
  std::int64_t lead_id;
  std::int64_t last_id;
  std::string last_at;
};

// The leads of the list, newest last message first (ties: the larger message
// id), at most 200.
db::Result<std::vector<Ranked>> ranked_leads(db::Connection& conn, const Statement& statement) {
  std::vector<Ranked> ranked;
  CRM_TRY(db::for_each_row_with(conn, statement.sql, statement.values, [&](const db::RowView& row) {
    const auto last_id = row.integer(1);
    const auto last_at = row.text(2);
    if (last_id && last_at) ranked.push_back({row.integer(0).value_or(0), *last_id, std::string(*last_at)});
  }));
  const auto newer = [](const Ranked& a, const Ranked& b) {
    return a.last_at != b.last_at ? a.last_at > b.last_at : a.last_id > b.last_id;
  };
  const std::size_t kept = std::min(ranked.size(), kMaxConversations);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), newer);
  ranked.resize(kept);
  return ranked;
}

// How many of the newest messages the inbox reads, first a few, then more,
// before it ranks every lead instead.
constexpr std::int64_t kWalkLengths[] = {1000, 8000};

// The same list read from the newest messages down: a lead's first message met
// on the way is its last one, so the leads come in the list's order and the walk
// stops after a few hundred messages. Only for a list filtered by channel and
// owner at most; none when the walk ends before it has 200 leads while older
// messages remain (few leads, or an owner with a small share).
db::Result<std::optional<std::vector<Ranked>>> newest_leads_walked(db::Connection& conn,
                                                                   const std::optional<std::string>& channel,
                                                                   std::optional<std::int64_t> owner,
                                                                   std::int64_t length) {
  db::Values walk_values;
  std::string walk = "SELECT m.lead_id, m.id, m.created_at FROM messages m";
  if (channel) {
    walk += " WHERE m.channel = ?";
    walk_values.emplace_back(*channel);
  }
  walk += " ORDER BY m.created_at DESC, m.id DESC LIMIT ?";
  walk_values.emplace_back(length);
  std::vector<Ranked> met;
  std::unordered_map<std::int64_t, bool> seen;
  std::int64_t walked = 0;
  CRM_TRY(db::for_each_row_with(conn, walk, walk_values, [&](const db::RowView& row) {
    ++walked;
    const auto lead_id = row.integer(0);
    const auto id = row.integer(1);
    const auto at = row.text(2);
    if (lead_id && id && at && seen.emplace(*lead_id, true).second) met.push_back({*lead_id, *id, std::string(*at)});
  }));
  if (met.empty()) return std::optional<std::vector<Ranked>>(std::vector<Ranked>{});
  // The leads that exist in a stage (and belong to the owner) stay, in walk order.
  db::Values ids;
  for (const auto& lead : met) ids.emplace_back(lead.lead_id);
  std::string kept_sql = "SELECT l.id FROM leads l JOIN stages s ON s.id = l.stage_id WHERE l.id IN (" +
                         db::placeholders(ids.size()) + ")";
  if (owner) {
    kept_sql += " AND l.owner_id = ?";
    ids.emplace_back(*owner);
  }
  std::unordered_map<std::int64_t, bool> kept;
  CRM_TRY(db::for_each_row_with(conn, kept_sql, ids, [&](const db::RowView& row) {
    if (const auto id = row.integer(0)) kept.emplace(*id, true);
  }));
  std::vector<Ranked> ranked;
  for (auto& lead : met)
    if (kept.count(lead.lead_id) && ranked.size() < kMaxConversations) ranked.push_back(std::move(lead));
  if (ranked.size() < kMaxConversations && walked == length) return std::optional<std::vector<Ranked>>{};
  return std::optional<std::vector<Ranked>>(std::move(ranked));
}

// The last messages of the listed leads, read in one statement and found by id.
db::Result<std::unordered_map<std::int64_t, Json>> last_messages(db::Connection& conn, const Json& rows) {
  db::Values ids;
  for (const auto& row : rows)
    if (const auto id = db::whole_number(row["last_id"])) ids.emplace_back(*id);
  std::unordered_map<std::int64_t, Json> by_id;
  if (ids.empty()) return by_id;
  const std::string sql = std::string(MESSAGE_SELECT) + " WHERE m.id IN (" + db::placeholders(ids.size()) + ")";
  Json messages = CRM_TRY(db::query_json_with(conn, sql, ids));
  for (auto& message : messages) by_id.emplace(message["id"].get<std::int64_t>(), std::move(message));
  return by_id;
}

Json channels_used(const Json& listed) {
  Json channels = Json::array();
  const std::string text = "," + db::json_text(listed) + ",";
  for (const auto channel : CHANNELS)
    if (text.find("," + std::string(channel) + ",") != std::string::npos) channels.push_back(channel);
  return channels;
}

constexpr const char* kLeadColumns[] = {"lead_id",     "lead_name", "lead_phone", "stage_name",
                                        "stage_color", "owner_id",  "owner_name", "app_installed"};

// A hand-written subject, never on SMS, with its placeholders filled.
db::Result<std::optional<std::string>> hand_subject(db::Connection& conn, const Json& args, std::string_view channel,
                                                    std::int64_t lead_id, std::int64_t sender_id) {
  const auto subject = db::arg_opt_str(args, "subject");
  if (!subject || channel == "sms") return std::optional<std::string>{};
  return std::optional<std::string>(CRM_TRY(core::render_template(conn, *subject, lead_id, sender_id)));
}

// Everything `messages.send` checks before it writes anything.
struct Draft {
  std::int64_t lead_id;
  std::string channel;
  std::string body;
};

db::Result<Draft> checked_draft(db::Connection& conn, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  std::string channel = CRM_TRY(parse_channel(args));
  const Json& body = member(args, "body");
  if (!body.is_string() || db::trim(body.get<std::string>()).empty()) return db::invalid("Write the message first.");
  const Json lead = CRM_TRY(core::load_lead(conn, lead_id));
  if (channel_switched_off(conn, channel))
    return db::invalid(std::string(channel_label(channel)) + " is switched off in Settings.");
  if (const auto refusal = check_reachability(lead, channel)) return db::invalid(std::string(refusal->sentence));
  return Draft{lead_id, std::move(channel), db::trim(body.get<std::string>())};
}

}  // namespace

db::Result<Json> messages_conversations(db::Connection& conn, const Json& args) {
  const auto channel = channel_filter(member(args, "channel"));
  std::optional<std::vector<Ranked>> walked;
  if (!db::arg_opt_str(args, "q") && member(args, "unread_only") != Json(true)) {
    for (const std::int64_t length : kWalkLengths) {
      walked = CRM_TRY(newest_leads_walked(conn, channel, db::whole_number(member(args, "owner_id")), length));
      if (walked) break;
    }
  }
  const auto ranked = walked ? std::move(*walked) : CRM_TRY(ranked_leads(conn, ranking_statement(args, channel)));
  if (ranked.empty()) return Json::array();
  db::Values lead_ids;
  for (const auto& lead : ranked) lead_ids.emplace_back(lead.lead_id);
  const Statement details = details_statement(channel, lead_ids);
  const Json rows = CRM_TRY(db::query_json_with(conn, details.sql, details.values));
  auto last = CRM_TRY(last_messages(conn, rows));
  std::unordered_map<std::int64_t, const Json*> row_of;
  for (const auto& row : rows) row_of.emplace(row["lead_id"].get<std::int64_t>(), &row);
  Json conversations = Json::array();
  for (const auto& lead : ranked) {
    const auto row = row_of.find(lead.lead_id);
    const auto found = last.find(lead.last_id);
    if (row == row_of.end() || found == last.end()) continue;
    Json conversation = Json::object();
    for (const char* column : kLeadColumns) conversation[column] = (*row->second)[column];
    conversation["last"] = std::move(found->second);
    conversation["unread"] = (*row->second)["unread_n"];
    conversation["channels"] = channels_used((*row->second)["channels_used"]);
    conversations.push_back(std::move(conversation));
  }
  return conversations;
}

db::Result<Json> messages_thread(db::Connection& conn, const Json& args) {
  const std::int64_t lead_id = CRM_TRY(db::arg_i64(args, "lead_id"));
  Json thread = CRM_TRY(db::query_json(
      conn, std::string(MESSAGE_SELECT) + " WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id", {lead_id}));
  const std::int64_t seen = CRM_TRY(db::execute_sql(
      conn, "UPDATE messages SET seen = 1 WHERE lead_id = ?1 AND direction = 'in' AND seen = 0", {lead_id}));
  if (seen > 0) {
    CRM_TRY(db::emit_event(conn, "message.status", "Messages read", "", lead_id, std::nullopt, db::Notify::no,
                           Json{{"seen", seen}}));
  }
  return thread;
}

db::Result<Json> messages_send(db::Connection& conn, std::int64_t sender_id, const Json& args) {
  const Draft draft = CRM_TRY(checked_draft(conn, args));
  const std::string body = CRM_TRY(core::render_template(conn, draft.body, draft.lead_id, sender_id));
  const auto subject = CRM_TRY(hand_subject(conn, args, draft.channel, draft.lead_id, sender_id));
  const auto template_id = db::arg_opt_i64(args, "template_id");
  const std::string now = db::now_iso();
  const std::int64_t id = CRM_TRY(db::insert_row(conn, "messages",
                                                 Json{{"lead_id", draft.lead_id},
                                                      {"user_id", sender_id},
                                                      {"channel", draft.channel},
                                                      {"direction", "out"},
                                                      {"subject", subject ? Json(*subject) : Json(nullptr)},
                                                      {"body", body},
                                                      {"status", "queued"},
                                                      {"template_id", template_id ? Json(*template_id) : Json(nullptr)},
                                                      {"created_at", now},
                                                      {"send_at", now}}));
  CRM_TRY(log_message_activity(conn, {.lead_id = draft.lead_id,
                                      .user_id = sender_id,
                                      .channel = draft.channel,
                                      .subject = subject,
                                      .body = body,
                                      .message_id = id}));
  if (template_id) {
    CRM_TRY(db::execute_sql(conn, "UPDATE templates SET usage_count = usage_count + 1 WHERE id = ?1", {*template_id}));
  }
  CRM_TRY(emit_message_status(conn, draft.lead_id, id, "queued", draft.channel));
  return message_json(conn, id);
}

db::Result<Json> messages_outbox(db::Connection& conn, const Json& args) {
  const std::int64_t limit = clamped_arg(args, "limit", 100, 1, 500);
  const std::string head = std::string(MESSAGE_SELECT) + " WHERE m.direction = 'out'";
  if (const auto channel = channel_filter(member(args, "channel"))) {
    return db::query_json(conn, head + " AND m.channel = ?1 ORDER BY m.created_at DESC, m.id DESC LIMIT ?2",
                          {*channel, limit});
  }
  return db::query_json(conn, head + " ORDER BY m.created_at DESC, m.id DESC LIMIT ?1", {limit});
}

db::Result<Json> messages_stats(db::Connection& conn, const Json& args) {
  const std::int64_t days = clamped_arg(args, "days", 30, 1, 3650);
  const std::string since = db::days_ago(days);
  const Json outgoing = CRM_TRY(db::query_json(conn, R"sql(
    SELECT channel, COALESCE(SUM(sent_at IS NOT NULL), 0) AS sent_n,
           COALESCE(SUM(status IN ('delivered', 'read')), 0) AS delivered_n,
           COALESCE(SUM(status = 'read'), 0) AS read_n, COALESCE(SUM(status = 'failed'), 0) AS failed_n
    FROM messages WHERE direction = 'out' AND created_at >= ?1 GROUP BY channel)sql",
                                               {since}));
  const Json replies = CRM_TRY(db::query_json(conn, R"sql(
    SELECT channel, COUNT(DISTINCT lead_id) AS replied_n
    FROM messages WHERE direction = 'in' AND created_at >= ?1 GROUP BY channel)sql",
                                              {since}));
  auto figure = [](const Json& rows, std::string_view channel, const char* column) -> std::int64_t {
    for (const auto& row : rows)
      if (row["channel"] == channel) return db::json_to_i64(row[column]);
    return 0;
  };
  Json stats = Json::array();
  for (const auto channel : CHANNELS) {
    stats.push_back({{"channel", channel},
                     {"sent", figure(outgoing, channel, "sent_n")},
                     {"delivered", figure(outgoing, channel, "delivered_n")},
                     {"read", figure(outgoing, channel, "read_n")},
                     {"replied", figure(replies, channel, "replied_n")},
                     {"failed", figure(outgoing, channel, "failed_n")}});
  }
  return stats;
}

}  // namespace flow
