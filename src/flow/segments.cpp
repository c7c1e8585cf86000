// A campaign's audience: a segment becomes one query over the leads, with every
// value bound, and each lead it selects is reachable or excluded for one reason.
#include <algorithm>
#include <limits>
#include <span>

#include "db/text.hpp"
#include "flow/campaigns.hpp"

namespace flow {
namespace {

using db::Json;

// The columns reachability reads (after the id), and the leads a segment may select.
constexpr std::string_view kAudienceColumns =
    "SELECT l.id, l.phone, l.email, l.app_installed, l.consent_sms, l.consent_email, l.do_not_contact";
constexpr std::string_view kAudienceFrom =
    " FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN sources so ON so.id = l.source_id";
// Where the counting walk puts the first audience's condition: after the columns above.
constexpr int kFirstConditionColumn = 7;
// Audiences counted in one walk; more walk again (a statement's columns are limited).
constexpr std::size_t kAudiencesPerWalk = 64;

// More days than this would reach back before the year 1; no filter is wider.
constexpr std::int64_t kMaxInactiveDays = 3'000'000;

// A person picks a few stages, sources or tags. Each value is bound to the
// audience's statement, and a campaigns list counts up to 64 audiences in one
// statement, so the values of one walk stay far below what SQLite binds.
constexpr std::size_t kMaxSegmentValues = 100;
constexpr std::size_t kMaxSegmentTextChars = 300;
constexpr std::size_t kMaxValuesPerWalk = 8'000;

// The lists a segment may hold, with the words a refusal names them by.
struct SegmentList {
  const char* member;
  const char* plural;
  const char* singular;  // for the lists of texts; null for lists of ids
};
constexpr SegmentList kSegmentLists[] = {{"stage_keys", "stages", "stage"},
                                         {"source_keys", "sources", "source"},
                                         {"temperatures", "temperatures", "temperature"},
                                         {"tags", "tags", "tag"},
                                         {"course_ids", "courses", nullptr},
                                         {"owner_ids", "owners", nullptr}};

// The conditions of a segment and the values bound to them, in the same order.
struct Conditions {
  std::vector<std::string> fragments;
  db::Values values;
  bool reads_tags = false;  // only the lead's row holds its tags, no index does
};

const Json& member(const Json& segment, const char* name) { return db::member_or_null(segment, name); }

// A stored segment past the bounds (saved by an older build, or pulled) is
// read as its first values, so that its figures can still be counted.
std::vector<std::string> text_values(const Json& value) {
  auto texts = core::json_string_list(value);
  if (texts.size() > kMaxSegmentValues) texts.resize(kMaxSegmentValues);
  return texts;
}

std::vector<std::int64_t> whole_numbers(const Json& value) {
  std::vector<std::int64_t> numbers;
  if (!value.is_array()) return numbers;
  for (const auto& element : value)
    if (element.is_number_integer() && numbers.size() < kMaxSegmentValues) {
      if (element.is_number_unsigned() &&
          element.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        continue;
      numbers.push_back(element.get<std::int64_t>());
    }
  return numbers;
}

void add_text_filter(Conditions& conditions, const Json& value, std::string_view column) {
  const auto texts = text_values(value);
  if (texts.empty()) return;
  conditions.fragments.push_back(std::string(column) + " IN (" + db::placeholders(texts.size()) + ")");
  for (const auto& text : texts) conditions.values.emplace_back(text);
}

void add_tag_filter(Conditions& conditions, const Json& value) {
  const auto tags = text_values(value);
  if (tags.empty()) return;
  conditions.fragments.push_back("EXISTS (SELECT 1 FROM json_each(l.tags_json) WHERE json_each.value IN (" +
                                 db::placeholders(tags.size()) + "))");
  for (const auto& tag : tags) conditions.values.emplace_back(tag);
  conditions.reads_tags = true;
}

void add_number_filter(Conditions& conditions, const Json& value, std::string_view column) {
  const auto numbers = whole_numbers(value);
  if (numbers.empty()) return;
  conditions.fragments.push_back(std::string(column) + " IN (" + db::placeholders(numbers.size()) + ")");
  for (const auto number : numbers) conditions.values.emplace_back(number);
}

void add_app_filter(Conditions& conditions, const Json& value) {
  if (!value.is_boolean()) return;
  conditions.fragments.push_back(value.get<bool>() ? "l.app_installed = 1" : "l.app_installed = 0");
}

void add_inactivity_filter(Conditions& conditions, const Json& value) {
  const auto days = value.is_number_integer() ? db::whole_number(value) : std::nullopt;
  if (!days || *days < 1) return;
  conditions.fragments.push_back("(l.last_contact_at IS NULL OR l.last_contact_at <= ?)");
  conditions.values.emplace_back(db::days_ago(std::min(*days, kMaxInactiveDays)));
}

Conditions conditions_of(const Json& segment) {
  Conditions conditions;
  if (!segment.is_object()) return conditions;
  add_text_filter(conditions, member(segment, "stage_keys"), "s.key");
  add_text_filter(conditions, member(segment, "source_keys"), "so.key");
  add_text_filter(conditions, member(segment, "temperatures"), "l.temperature");
  add_tag_filter(conditions, member(segment, "tags"));
  add_number_filter(conditions, member(segment, "course_ids"), "l.course_id");
  add_number_filter(conditions, member(segment, "owner_ids"), "l.owner_id");
  add_app_filter(conditions, member(segment, "app_installed"));
  add_inactivity_filter(conditions, member(segment, "inactive_days"));
  return conditions;
}

void count_refusal(Audience& audience, std::string_view code) {
  if (code == "do_not_contact")
    ++audience.do_not_contact;
  else if (code == "no_app")
    ++audience.no_app;
  else if (code == "no_consent")
    ++audience.no_consent;
  else
    ++audience.no_address;
}

// What reachability needs of one row of the audience statement.
ReachFacts reach_facts(const db::RowView& row) {
  const auto flag = [&](int column) { return row.integer(column).value_or(0) != 0; };
  const auto present = [&](int column) { return !db::trim(row.text(column).value_or("")).empty(); };
  return {.do_not_contact = flag(6),
          .app_installed = flag(3),
          .has_phone = present(1),
          .consent_sms = flag(4),
          .has_email = present(2),
          .consent_email = flag(5)};
}

// One walk over the leads that counts several audiences: each distinct set of
// conditions (as its own audience query joins them) becomes one column that is
// 1 where that query would select the lead; an audience without conditions
// takes every lead the walk meets.
struct CountingWalk {
  std::string columns{kAudienceColumns};
  db::Values values;
  std::vector<std::string> distinct;  // the segments behind the columns, as JSON text
  std::vector<int> column_of;         // per audience: its column, or -1 for every lead

  void add(const Json& segment) {
    const Conditions conditions = conditions_of(segment);
    if (conditions.fragments.empty()) {
      column_of.push_back(-1);
      return;
    }
    const std::string key = segment.dump();
    const auto known = std::find(distinct.begin(), distinct.end(), key);
    column_of.push_back(kFirstConditionColumn + static_cast<int>(known - distinct.begin()));
    if (known != distinct.end()) return;
    distinct.push_back(key);
    columns += ", (" + db::all_of(conditions.fragments) + ")";
    values.insert(values.end(), conditions.values.begin(), conditions.values.end());
  }
};

// Counts the reachable leads of each audience in `asks` into `counts`. A
// walk over many audiences puts the leads first (the planner would otherwise
// start from the stages and visit every lead's row in stage order) and has no
// condition of its own: most lists hold a draft to everyone.
db::Result<void> count_in_one_walk(db::Connection& conn, std::span<const AudienceAsk* const> asks,
                                   std::span<std::int64_t* const> counts) {
  CountingWalk walk;
  for (const AudienceAsk* ask : asks) walk.add(ask->segment);
  std::string sql = walk.columns + std::string(kAudienceFrom);
  db::Values values = walk.values;
  if (walk.distinct.size() == 1 &&
      std::find(walk.column_of.begin(), walk.column_of.end(), -1) == walk.column_of.end()) {
    // One audience's conditions: they narrow the walk as in its own query.
    sql += " WHERE " + db::all_of(conditions_of(asks[0]->segment).fragments);
    values.insert(values.end(), walk.values.begin(), walk.values.end());
  } else {
    sql.replace(sql.find(" JOIN stages"), 5, " CROSS JOIN");
  }
  return db::for_each_row_with(conn, sql, values, [&](const db::RowView& row) {
    const ReachFacts facts = reach_facts(row);
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const int column = walk.column_of[i];
      const bool selected = column < 0 || row.integer(column).value_or(0) != 0;
      if (selected && !check_reachability(facts, asks[i]->channel)) ++*counts[i];
    }
  });
}

// The asks whose conditions read the tags, or those that do not: the first walk
// must read every lead's row, the second reads the audience index alone.
void split_by_tags(std::span<const AudienceAsk> asks, std::vector<std::int64_t>& counts, bool reads_tags,
                   std::vector<const AudienceAsk*>& picked, std::vector<std::int64_t*>& picked_counts) {
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (conditions_of(asks[i].segment).reads_tags != reads_tags) continue;
    picked.push_back(&asks[i]);
    picked_counts.push_back(&counts[i]);
  }
}

std::size_t whole_number_count(const Json& value) {
  if (!value.is_array()) return 0;
  return static_cast<std::size_t>(
      std::count_if(value.begin(), value.end(), [](const Json& element) { return element.is_number_integer(); }));
}

db::Result<void> check_list(const Json& value, const SegmentList& list) {
  const std::string too_many =
      "The audience picks at most " + std::to_string(kMaxSegmentValues) + " " + list.plural + ".";
  if (!list.singular) {
    if (whole_number_count(value) > kMaxSegmentValues) return db::invalid(too_many);
    return {};
  }
  const auto texts = core::json_string_list(value);
  if (texts.size() > kMaxSegmentValues) return db::invalid(too_many);
  for (const auto& text : texts)
    if (text.size() > kMaxSegmentTextChars && db::truncate_chars(text, kMaxSegmentTextChars).size() < text.size())
      return db::invalid("The audience names a " + std::string(list.singular) + " longer than " +
                         std::to_string(kMaxSegmentTextChars) + " characters.");
  return {};
}

// How many values the audience's statement binds.
std::size_t bound_values(const AudienceAsk& ask) { return conditions_of(ask.segment).values.size(); }

}  // namespace

db::Result<void> check_segment(const Json& segment) {
  if (!segment.is_object()) return {};
  for (const SegmentList& list : kSegmentLists) CRM_TRY(check_list(member(segment, list.member), list));
  return {};
}

db::Result<Audience> segment_audience(db::Connection& conn, const Json& segment, std::string_view channel) {
  const Conditions conditions = conditions_of(segment);
  const std::string sql = std::string(kAudienceColumns) + std::string(kAudienceFrom) + " WHERE " +
                          db::all_of(conditions.fragments) + " ORDER BY l.score DESC, l.id";
  Audience audience;
  CRM_TRY(db::for_each_row_with(conn, sql, conditions.values, [&](const db::RowView& row) {
    ++audience.matched;
    if (const auto refusal = check_reachability(reach_facts(row), channel))
      count_refusal(audience, refusal->code);
    else
      audience.reachable_ids.push_back(row.integer(0).value_or(0));
  }));
  return audience;
}

db::Result<std::vector<std::int64_t>> reachable_counts(db::Connection& conn, std::span<const AudienceAsk> asks) {
  std::vector<std::int64_t> counts(asks.size(), 0);
  for (const bool reads_tags : {false, true}) {
    std::vector<const AudienceAsk*> picked;
    std::vector<std::int64_t*> picked_counts;
    split_by_tags(asks, counts, reads_tags, picked, picked_counts);
    for (std::size_t first = 0; first < picked.size();) {
      std::size_t n = 0;
      for (std::size_t values = 0; first + n < picked.size() && n < kAudiencesPerWalk; ++n) {
        values += bound_values(*picked[first + n]);
        if (n > 0 && values > kMaxValuesPerWalk) break;
      }
      CRM_TRY(count_in_one_walk(conn, std::span(picked).subspan(first, n), std::span(picked_counts).subspan(first, n)));
      first += n;
    }
  }
  return counts;
}

}  // namespace flow
