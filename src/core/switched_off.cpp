// The users, sources and courses a list of them gives. Only switched-on rows
// count against their kind's bound (a person who left, a source no longer
// used, stay for the history that names them), so nothing limits how many
// switched-off ones there are: a list gives those with their texts cut and
// only the most recent ones that fit their share of one answer, so that the
// catalog every window reads always fits. Switched-on rows are given whole.
#include "core/handlers.hpp"
#include "db/answer_budget.hpp"
#include "db/connection.hpp"

namespace core {
namespace {

// A name a person writes never reaches this; only a text made to be long is cut.
constexpr std::size_t kSwitchedOffChars = 100;
// The bytes the switched-off rows of one kind may be written in together: the
// three kinds' shares beside the switched-on rows at their bounds stay below
// db::kMostAnswerBytes.
constexpr std::size_t kSwitchedOffBytes = 512u << 10;
// What a row's members other than its texts are written in, at the most.
constexpr std::size_t kOtherMemberBytes = 256;

struct KindColumns {
  std::string_view table;
  std::string_view numbers;  // given as they are
  std::initializer_list<std::string_view> texts;
  std::string_view newest_first;  // which switched-off rows are given first
  std::string_view order_keys;    // its columns, id among them
};

const KindColumns& columns_of(SwitchedOffKind kind) {
  static const KindColumns kUsers = {
      "users",
      "id, active, daily_call_goal, monthly_enrol_goal",
      {"username", "full_name", "role", "title", "phone", "email", "created_at", "external_id"},
      "created_at DESC, id DESC",
      "id, created_at"};
  static const KindColumns kSources = {
      "sources", "id, monthly_cost, active", {"key", "name", "kind", "external_id"}, "id DESC", "id"};
  static const KindColumns kCourses = {
      "courses", "id, price, duration_months, active", {"name", "category", "level", "external_id"}, "id DESC", "id"};
  if (kind == SwitchedOffKind::users) return kUsers;
  return kind == SwitchedOffKind::sources ? kSources : kCourses;
}

std::string cut(std::string_view text) { return db::cut_expression(text, kSwitchedOffChars); }

// The ids of the switched-off rows given: each costs at least
// kOtherMemberBytes, so no more than the share holds of those are measured.
std::string switched_off_ids(const KindColumns& kind) {
  std::vector<std::string> cut_texts;
  for (std::string_view text : kind.texts) cut_texts.push_back(cut(text));
  const std::string limit = std::to_string(kSwitchedOffBytes / kOtherMemberBytes);
  return db::ids_that_fit({.table = kind.table,
                           .where = "active IS NOT 1",
                           .keys = kind.order_keys,
                           .order = kind.newest_first,
                           .limit = limit,
                           .texts = {cut_texts.begin(), cut_texts.end()},
                           .row_bytes = kOtherMemberBytes,
                           .budget = kSwitchedOffBytes});
}

// How many switched-off rows fit their share whatever their texts hold: each
// text cut is written in at most six bytes a character, its ellipsis and
// quotes. While a kind has no more, none is measured.
std::size_t fit_unmeasured(const KindColumns& kind) {
  const std::size_t most_text = kSwitchedOffChars * 6 + 5;
  return kSwitchedOffBytes / (kOtherMemberBytes + kind.texts.size() * most_text);
}

std::string few_switched_off(const KindColumns& kind) {
  return "(SELECT COUNT(*) FROM " + std::string(kind.table) +
         " WHERE active IS NOT 1) <= " + std::to_string(fit_unmeasured(kind));
}

// The `cut` of a row: which of its texts were cut, only ever a switched-off
// row's. A record's own whole read never needs to tell.
std::string switched_off_mark(const KindColumns& kind) {
  std::vector<db::CutText> texts;
  for (std::string_view text : kind.texts)
    texts.push_back({text, "active IS NOT 1 AND " + db::cut_when(text, kSwitchedOffChars)});
  return db::cut_mark(texts);
}

}  // namespace

std::string rows_of_kind_sql(SwitchedOffKind kind, std::string_view order) {
  const KindColumns& columns = columns_of(kind);
  std::string select = "SELECT " + std::string(columns.numbers);
  for (std::string_view text : columns.texts)
    select +=
        ", CASE WHEN active = 1 THEN " + std::string(text) + " ELSE " + cut(text) + " END AS " + std::string(text);
  return select + ", " + switched_off_mark(columns) + " FROM " + std::string(columns.table) + " WHERE active = 1 OR " +
         few_switched_off(columns) + " OR id IN (" + switched_off_ids(columns) + ") ORDER BY " + std::string(order);
}

}  // namespace core
