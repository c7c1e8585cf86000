// The overview's period and its in-memory model: the stages, the stage history
// resolved to stage indexes, and one compact record per lead with its journey.
//
// The history, the leads and their first touches are read in lead order, each
// on a connection of its own when the workspace gives readers beside, and then
// merged, so that no per-row JSON is built for the half a million rows a large
// workspace holds; only a meta text seen for the first time is parsed.
#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <limits>

#include "core/core.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "insight/centre_day.hpp"
#include "insight/reports.hpp"

namespace insight {
namespace {

using db::Json;

constexpr std::int64_t kMaxDays = 366;
constexpr std::int64_t kDefaultDays = 30;

constexpr std::string_view kStages =
    "SELECT id, key, name, kind, color, position, probability FROM stages ORDER BY position, id";
// What the model reads, each in lead order: the stage history (per lead, in
// the order the history recorded the moves), the earliest touch of each lead
// by the desk, one statement per kind of touch, and the leads.
struct ModelStatements {
  std::string_view history, first_calls, first_messages, first_lines, leads;
};

constexpr ModelStatements kEveryLead{
    R"sql(
  SELECT lead_id, created_at, meta_json FROM activities WHERE kind = 'stage' ORDER BY lead_id, created_at, id)sql",
    R"sql(
  SELECT lead_id, MIN(started_at) FROM calls WHERE direction = 'out' AND outcome IS NOT NULL
  GROUP BY lead_id ORDER BY lead_id)sql",
    R"sql(
  SELECT lead_id, MIN(COALESCE(sent_at, created_at)) FROM messages
  WHERE direction = 'out' AND user_id IS NOT NULL AND automation_id IS NULL AND campaign_id IS NULL
    AND status NOT IN ('queued', 'failed')
  GROUP BY lead_id ORDER BY lead_id)sql",
    R"sql(
  SELECT lead_id, MIN(created_at) FROM activities
  WHERE user_id IS NOT NULL AND direction = 'out' AND kind IN ('call', 'sms', 'email', 'app')
  GROUP BY lead_id ORDER BY lead_id)sql",
    R"sql(
  SELECT l.id, l.created_at, l.value, l.owner_id, l.source_id, l.course_id, l.stage_id, l.stage_changed_at,
         l.lost_reason
  FROM leads l ORDER BY l.id)sql"};

// The same of the leads of one owner (?1) alone, an agent's figures needing
// a twentieth of the centre's rows: each lead of the owner, by id, probes its
// own moves and touches (a lead never touched gives an empty touch, as if
// left out).
constexpr ModelStatements kOwnedLeads{
    R"sql(
  SELECT a.lead_id, a.created_at, a.meta_json FROM leads l
  CROSS JOIN activities a ON a.kind = 'stage' AND a.lead_id = l.id
  WHERE l.owner_id = ?1 ORDER BY l.id, a.created_at, a.id)sql",
    R"sql(
  SELECT l.id, (SELECT MIN(c.started_at) FROM calls c
                WHERE c.lead_id = l.id AND c.direction = 'out' AND c.outcome IS NOT NULL)
  FROM leads l WHERE l.owner_id = ?1 ORDER BY l.id)sql",
    R"sql(
  SELECT l.id, (SELECT MIN(COALESCE(m.sent_at, m.created_at)) FROM messages m
                WHERE m.lead_id = l.id AND m.direction = 'out' AND m.user_id IS NOT NULL
                  AND m.automation_id IS NULL AND m.campaign_id IS NULL AND m.status NOT IN ('queued', 'failed'))
  FROM leads l WHERE l.owner_id = ?1 ORDER BY l.id)sql",
    R"sql(
  SELECT l.id, (SELECT MIN(a.created_at) FROM activities a
                WHERE a.lead_id = l.id AND a.user_id IS NOT NULL AND a.direction = 'out'
                  AND a.kind IN ('call', 'sms', 'email', 'app'))
  FROM leads l WHERE l.owner_id = ?1 ORDER BY l.id)sql",
    R"sql(
  SELECT l.id, l.created_at, l.value, l.owner_id, l.source_id, l.course_id, l.stage_id, l.stage_changed_at,
         l.lost_reason
  FROM leads l WHERE l.owner_id = ?1 ORDER BY l.id)sql"};

// The statements and their arguments the model is read with.
struct ModelReads {
  const ModelStatements& sql;
  db::Values args;
};

// A lead's months come from its course; the few courses are read once rather
// than joined to every lead.
constexpr std::string_view kCourseMonths = "SELECT id, duration_months FROM courses";

constexpr std::array<std::string_view, 5> kToMembers = {"to", "to_key", "to_stage", "stage_key", "stage"};
constexpr std::array<std::string_view, 3> kFromMembers = {"from", "from_key", "from_stage"};

// Parsed meta texts are remembered (the desk writes the same few texts again
// and again); the memory stays bounded whatever the history holds.
constexpr std::size_t kMetaMemory = 4096;

std::int64_t whole_or_zero(const Json& value) { return db::whole_number(value).value_or(0); }
std::string fold(std::string_view text) { return db::lower_case(db::trim(text)); }

StageKind kind_class(const std::string& kind) {
  if (kind == "open") return StageKind::open;
  if (kind == "won") return StageKind::won;
  return StageKind::other;
}

db::Result<std::vector<OverviewStage>> read_stages(db::Connection& conn) {
  const Json rows = CRM_TRY(db::query_json(conn, kStages));
  std::vector<OverviewStage> stages;
  for (const Json& row : rows) {
    OverviewStage s;
    s.id = whole_or_zero(row.value("id", Json()));
    s.position = whole_or_zero(row.value("position", Json()));
    s.probability = whole_or_zero(row.value("probability", Json()));
    s.key = db::json_text(row.value("key", Json()));
    s.name = db::json_text(row.value("name", Json()));
    s.kind = db::json_text(row.value("kind", Json()));
    s.color = db::json_text(row.value("color", Json()));
    s.kind_class = kind_class(s.kind);
    stages.push_back(std::move(s));
  }
  return stages;
}

struct ResolvedMeta {
  std::optional<std::size_t> from, to;
};

class MetaResolver {
 public:
  explicit MetaResolver(const StageTables& tables) : m_tables(tables) {}

  ResolvedMeta resolve(std::string_view meta_text) {
    if (const auto found = m_memory.find(meta_text); found != m_memory.end()) return found->second;
    ResolvedMeta resolved;
    if (const auto meta = db::parse_json(meta_text)) {
      resolved.to = resolve_stage_ref(*meta, m_tables, kToMembers);
      resolved.from = resolve_stage_ref(*meta, m_tables, kFromMembers);
    }
    if (m_memory.size() < kMetaMemory) m_memory.emplace(meta_text, resolved);
    return resolved;
  }

 private:
  // Looked up by the row's bytes, without copying them into a string first.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  const StageTables& m_tables;
  std::unordered_map<std::string, ResolvedMeta, TextHash, std::equal_to<>> m_memory;
};

// The hops of every lead, in lead order, each lead's in history order. Held
// in deques: half a million moves grow in chunks, never copied to a bigger block.
struct HopsByLead {
  std::deque<std::int64_t> lead_ids;  // one per hop
  std::deque<StageHop> hops;
};

db::Result<HopsByLead> read_stage_history(db::Connection& conn, const StageTables& tables, std::string_view sql,
                                          const db::Values& args) {
  HopsByLead out;
  MetaResolver resolver(tables);
  CRM_TRY(db::for_each_row_with(conn, sql, args, [&](const db::RowView& row) {
    const auto lead_id = row.integer(0);
    const auto at_text = row.text(1);
    if (!lead_id || !at_text) return;
    const auto at = db::parse_instant(*at_text);
    if (!at) return;
    const auto meta_text = row.text(2);
    const ResolvedMeta meta = meta_text ? resolver.resolve(*meta_text) : ResolvedMeta{};
    if (!meta.to) return;
    StageHop hop;
    if (meta.from) hop.from = static_cast<std::uint32_t>(*meta.from);
    hop.to = static_cast<std::uint32_t>(*meta.to);
    hop.at = *at;
    out.lead_ids.push_back(*lead_id);
    out.hops.push_back(hop);
  }));
  return out;
}

// The centre's stage history in parts of the lead ids, all but the first
// read on readers beside: it is the model's longest read, and its half a
// million moves are then walked by several threads at once. Together, in lead
// order, the parts give what the whole history's statement gives.
constexpr std::size_t kHistoryParts = 3;
constexpr std::string_view kLeadIdBounds = "SELECT MIN(id), MAX(id) FROM leads";
constexpr std::string_view kHistoryUpTo = R"sql(
  SELECT lead_id, created_at, meta_json FROM activities WHERE kind = 'stage' AND lead_id <= ?1
  ORDER BY lead_id, created_at, id)sql";
constexpr std::string_view kHistoryBetween = R"sql(
  SELECT lead_id, created_at, meta_json FROM activities WHERE kind = 'stage' AND lead_id > ?1 AND lead_id <= ?2
  ORDER BY lead_id, created_at, id)sql";
constexpr std::string_view kHistoryAbove = R"sql(
  SELECT lead_id, created_at, meta_json FROM activities WHERE kind = 'stage' AND lead_id > ?1
  ORDER BY lead_id, created_at, id)sql";

// The last lead id of each part but the last, in order: the leads' id range
// cut in `kHistoryParts` (unsigned, so that no difference overflows); none
// without leads.
db::Result<std::vector<std::int64_t>> history_part_ends(db::Connection& conn) {
  std::optional<std::int64_t> low, high;
  CRM_TRY(db::for_each_row(conn, kLeadIdBounds, {}, [&](const db::RowView& row) {
    low = row.integer(0);
    high = row.integer(1);
  }));
  std::vector<std::int64_t> ends;
  if (!low || !high) return ends;
  const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  for (std::size_t k = 1; k < kHistoryParts; ++k)
    ends.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + span / kHistoryParts * k));
  return ends;
}

void append_hops(HopsByLead& to, HopsByLead from) {
  std::move(from.lead_ids.begin(), from.lead_ids.end(), std::back_inserter(to.lead_ids));
  std::move(from.hops.begin(), from.hops.end(), std::back_inserter(to.hops));
}

db::Result<HopsByLead> read_stage_history(db::Connection& conn, const StageTables& tables, const ModelReads& reads,
                                          db::BesideReaders* beside) {
  const bool every_lead = &reads.sql == &kEveryLead;
  if (!every_lead || !beside || !beside->may_give())
    return read_stage_history(conn, tables, reads.sql.history, reads.args);
  const std::vector<std::int64_t> ends = CRM_TRY(history_part_ends(conn));
  if (ends.empty()) return read_stage_history(conn, tables, reads.sql.history, reads.args);
  std::vector<db::Values> bounds;
  for (std::size_t k = 1; k < ends.size(); ++k) bounds.push_back({ends[k - 1], ends[k]});
  bounds.push_back({ends.back()});
  std::deque<db::ReadBeside<HopsByLead>> later;
  for (const db::Values& part : bounds)
    later.emplace_back(beside, [&tables, &part](db::Connection& own) {
      return read_stage_history(own, tables, part.size() == 2 ? kHistoryBetween : kHistoryAbove, part);
    });
  HopsByLead history = CRM_TRY(read_stage_history(conn, tables, kHistoryUpTo, {ends.front()}));
  for (auto& part : later) append_hops(history, CRM_TRY(part.get(conn)));
  return history;
}

// (lead id, earliest instant) pairs in lead order; an earliest value that is
// no instant is kept as none, so it never stands in for a later one.
using FirstTouches = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;

db::Result<FirstTouches> read_first_touches(db::Connection& conn, std::string_view sql, const db::Values& args) {
  FirstTouches out;
  CRM_TRY(db::for_each_row_with(conn, sql, args, [&](const db::RowView& row) {
    const auto lead_id = row.integer(0);
    if (!lead_id) return;
    const auto text = row.text(1);
    out.emplace_back(*lead_id, text ? db::parse_instant(*text) : std::nullopt);
  }));
  return out;
}

// The three kinds of first touch of the leads.
struct AllFirstTouches {
  FirstTouches calls, messages, lines;
};

// Walks lead-ordered keys alongside the leads, which arrive in id order.
template <class Keys>
class LeadCursor {
 public:
  explicit LeadCursor(const Keys& keys) : m_keys(keys) {}
  // [first, last) of the entries for `lead_id`; entries of smaller ids are passed over.
  std::pair<std::size_t, std::size_t> take(std::int64_t lead_id) {
    while (m_at < m_keys.size() && m_keys[m_at] < lead_id) ++m_at;
    const std::size_t first = m_at;
    while (m_at < m_keys.size() && m_keys[m_at] == lead_id) ++m_at;
    return {first, m_at};
  }

 private:
  const Keys& m_keys;
  std::size_t m_at = 0;
};

std::vector<std::int64_t> keys_of(const FirstTouches& touches) {
  std::vector<std::int64_t> keys;
  keys.reserve(touches.size());
  for (const auto& touch : touches) keys.push_back(touch.first);
  return keys;
}

struct TouchStream {
  FirstTouches touches;
  std::vector<std::int64_t> keys;
  LeadCursor<std::vector<std::int64_t>> cursor{keys};

  explicit TouchStream(FirstTouches list) : touches(std::move(list)), keys(keys_of(touches)) {}
  TouchStream(const TouchStream&) = delete;

  std::optional<std::int64_t> of(std::int64_t lead_id) {
    const auto [first, last] = cursor.take(lead_id);
    return first < last ? touches[first].second : std::nullopt;
  }
};

std::optional<std::int64_t> earliest(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<std::string> trimmed_reason(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string reason = db::sanitize_utf8(db::trim(*text));
  if (reason.empty()) return std::nullopt;
  // A chip's text stored in the closer's language counts as the chip.
  return core::lost_reason_key(reason);
}

// Course id -> months: a course without a whole number of months gives 1.
db::Result<std::unordered_map<std::int64_t, std::int64_t>> read_course_months(db::Connection& conn) {
  std::unordered_map<std::int64_t, std::int64_t> months;
  CRM_TRY(db::for_each_row(conn, kCourseMonths, {}, [&](const db::RowView& row) {
    if (const auto id = row.integer(0)) months[*id] = row.integer(1).value_or(1);
  }));
  return months;
}

std::int64_t months_of(const std::unordered_map<std::int64_t, std::int64_t>& months,
                       const std::optional<std::int64_t>& course_id) {
  const auto found = course_id ? months.find(*course_id) : months.end();
  return std::max<std::int64_t>(found == months.end() ? 1 : found->second, 1);
}

std::optional<std::int64_t> optional_instant(const std::optional<std::string_view>& text) {
  return text ? db::parse_instant(*text) : std::nullopt;
}

// A usable lead as its row gives it: everything but its first touch and its
// journey, which come from the reads beside.
struct LeadRow {
  OverviewLead lead;
  std::optional<std::int64_t> stage_changed_at;
};
using LeadRows = std::deque<LeadRow>;

db::Result<LeadRows> read_lead_rows(db::Connection& conn, const ModelReads& reads, const StageTables& tables,
                                    const Period& period) {
  const auto course_months = CRM_TRY(read_course_months(conn));
  LeadRows rows;
  CRM_TRY(db::for_each_row_with(conn, reads.sql.leads, reads.args, [&](const db::RowView& row) {
    const auto id = row.integer(0);
    if (!id) return;
    const auto stage_id = row.integer(6);
    const auto stage = stage_id ? tables.by_id.find(*stage_id) : tables.by_id.end();
    if (stage == tables.by_id.end()) return;

    LeadRow& read = rows.emplace_back();
    OverviewLead& lead = read.lead;
    lead.id = *id;
    lead.owner_id = row.integer(3);
    lead.source_id = row.integer(4);
    lead.course_id = row.integer(5);
    lead.stage = static_cast<std::uint32_t>(stage->second);
    lead.created_at = optional_instant(row.text(1)).value_or(period.now);
    lead.value = row.integer(2).value_or(0);
    lead.months = months_of(course_months, lead.course_id);
    lead.lost_reason = trimmed_reason(row.text(8));
    read.stage_changed_at = optional_instant(row.text(7));
  }));
  return rows;
}

// Gives each lead its first touch and its journey, in lead order.
void join_leads(OverviewModel& model, LeadRows rows, const HopsByLead& history, AllFirstTouches first) {
  LeadCursor<std::deque<std::int64_t>> hops(history.lead_ids);
  std::vector<StageHop> lead_hops;
  TouchStream calls(std::move(first.calls));
  TouchStream messages(std::move(first.messages));
  TouchStream lines(std::move(first.lines));
  for (LeadRow& row : rows) {
    OverviewLead& lead = row.lead;
    lead.first_contact = earliest(earliest(calls.of(lead.id), messages.of(lead.id)), lines.of(lead.id));
    const auto [first_hop, last_hop] = hops.take(lead.id);
    lead_hops.assign(history.hops.begin() + first_hop, history.hops.begin() + last_hop);
    lead.journey = build_journey(lead.created_at, lead.stage, row.stage_changed_at, lead_hops.data(), lead_hops.size());
    model.leads.push_back(std::move(lead));
  }
}

}  // namespace

std::optional<std::int64_t> Period::slot(std::int64_t instant) const {
  const std::int64_t s = db::centre_day(instant) - prev_start_day;
  if (s < 0 || s >= 2 * days) return std::nullopt;
  return s;
}

bool Period::in_current(std::int64_t instant) const {
  const auto s = slot(instant);
  return s && *s >= days;
}

Period make_period(std::int64_t days, std::int64_t now) {
  Period p;
  p.days = days;
  p.now = now;
  const std::int64_t today = db::centre_day(now);
  p.start_day = today - (days - 1);
  p.prev_start_day = p.start_day - days;
  p.since = db::centre_day_start(p.start_day);
  p.prev_since = db::centre_day_start(p.prev_start_day);
  return p;
}

std::int64_t overview_days(const Json& args) {
  const Json& days = args.is_object() ? args.value("days", Json()) : Json();
  if (days.is_number_unsigned()) return std::clamp<std::uint64_t>(days.get<std::uint64_t>(), 1, kMaxDays);
  if (days.is_number_integer()) return std::clamp<std::int64_t>(days.get<std::int64_t>(), 1, kMaxDays);
  return kDefaultDays;
}

OwnerFilter overview_owner_filter(const Json& args) {
  const Json& owner = args.is_object() ? args.value("owner_id", Json()) : Json();
  if (const auto id = db::whole_number(owner)) return {true, *id};
  // A whole number beyond the signed range is still a filter; it owns nothing.
  if (owner.is_number_unsigned()) return {true, std::nullopt};
  return {};
}

std::string local_date_text(std::int64_t day) { return db::format_instant(day * kDaySeconds).substr(0, 10); }

StageTables build_stage_tables(const std::vector<OverviewStage>& stages) {
  StageTables tables;
  for (std::size_t i = 0; i < stages.size(); ++i) tables.by_text[fold(stages[i].name)] = i;
  for (std::size_t i = 0; i < stages.size(); ++i) tables.by_text[fold(stages[i].key)] = i;
  for (std::size_t i = 0; i < stages.size(); ++i) tables.by_id[stages[i].id] = i;
  return tables;
}

std::optional<std::size_t> resolve_stage_ref(const Json& meta, const StageTables& tables,
                                             std::span<const std::string_view> members) {
  if (!meta.is_object()) return std::nullopt;
  for (const std::string_view name : members) {
    const auto member = meta.find(std::string(name));
    if (member == meta.end()) continue;
    if (member->is_string()) {
      const auto found = tables.by_text.find(fold(member->get_ref<const std::string&>()));
      if (found != tables.by_text.end()) return found->second;
    } else if (const auto id = db::whole_number(*member)) {
      const auto found = tables.by_id.find(*id);
      if (found != tables.by_id.end()) return found->second;
    }
  }
  return std::nullopt;
}

std::vector<JourneyStep> build_journey(std::int64_t created_at, std::uint32_t current,
                                       std::optional<std::int64_t> stage_changed_at, const StageHop* hops,
                                       std::size_t hop_count) {
  std::uint32_t initial = current;
  if (hop_count > 0) {
    initial = hops[0].from.value_or(0);
  } else if (stage_changed_at && *stage_changed_at > created_at + 60) {
    // Moved since it came in, with no recorded history: it came in at the start.
    initial = 0;
  }
  std::vector<JourneyStep> journey{{created_at, initial}};
  for (std::size_t i = 0; i < hop_count; ++i) {
    if (hops[i].to == journey.back().stage) continue;
    journey.push_back({std::max(created_at, hops[i].at), hops[i].to});
  }
  if (journey.back().stage != current) {
    const std::int64_t last_at = journey.back().at;
    journey.push_back({stage_changed_at ? std::max(last_at, *stage_changed_at) : last_at, current});
  }
  return journey;
}

db::Result<OverviewModel> load_overview_model(db::Connection& conn, const Period& period, const OwnerFilter& filter,
                                              db::BesideReaders* beside, ModelLeads which) {
  OverviewModel model;
  model.period = period;
  model.filter = filter;
  model.stages = CRM_TRY(read_stages(conn));
  if (model.stages.empty()) return db::invalid("This workspace has no pipeline stages yet.");
  const bool owned_only = which == ModelLeads::admitted && filter.active;
  if (owned_only && !filter.owner) return model;  // a number that owns nothing
  const ModelReads reads = owned_only ? ModelReads{kOwnedLeads, {*filter.owner}} : ModelReads{kEveryLead, {}};
  const StageTables tables = build_stage_tables(model.stages);

  // The history is the longest read; the leads and each kind of first touch
  // are read beside it, each on a reader of its own when one can be had.
  const auto touches_of = [&reads](std::string_view sql) {
    return [&reads, sql](db::Connection& own) { return read_first_touches(own, sql, reads.args); };
  };
  db::ReadBeside<FirstTouches> first_calls(beside, touches_of(reads.sql.first_calls));
  db::ReadBeside<FirstTouches> first_messages(beside, touches_of(reads.sql.first_messages));
  db::ReadBeside<FirstTouches> first_lines(beside, touches_of(reads.sql.first_lines));
  db::ReadBeside<LeadRows> lead_rows(
      beside, [&reads, &tables, &period](db::Connection& own) { return read_lead_rows(own, reads, tables, period); });
  const HopsByLead history = CRM_TRY(read_stage_history(conn, tables, reads, beside));
  FirstTouches calls = CRM_TRY(first_calls.get(conn));
  FirstTouches messages = CRM_TRY(first_messages.get(conn));
  FirstTouches lines = CRM_TRY(first_lines.get(conn));
  AllFirstTouches first{std::move(calls), std::move(messages), std::move(lines)};
  LeadRows rows = CRM_TRY(lead_rows.get(conn));
  join_leads(model, std::move(rows), history, std::move(first));
  return model;
}

}  // namespace insight
