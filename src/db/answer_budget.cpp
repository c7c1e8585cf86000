#include "db/answer_budget.hpp"

namespace db {
namespace {

// The sum, for the columns `texts`, of `measure` of each.
std::string sum_of(const std::vector<std::string_view>& texts, std::string (*measure)(std::string_view)) {
  std::string sum;
  for (std::string_view text : texts) sum += (sum.empty() ? "" : " + ") + measure(text);
  return sum.empty() ? "0" : sum;
}

// The bytes a text is stored in, a bound below what it is written in: a
// character is written in at least the bytes it is stored in.
std::string stored_bytes(std::string_view text) {
  return "COALESCE(length(CAST(" + std::string(text) + " AS BLOB)), 0)";
}

// The ids of `rows` (a SELECT giving `id`, the order's columns and `size`)
// whose running sum of `size` in `order` stays within `budget`, the first
// always.
std::string ids_within(std::string_view rows, std::string_view order, std::size_t budget) {
  return "SELECT id FROM (SELECT id, size, SUM(size) OVER (ORDER BY " + std::string(order) +
         " ROWS UNBOUNDED PRECEDING) AS upto FROM (" + std::string(rows) +
         ")) WHERE upto <= " + std::to_string(budget) + " OR upto = size";
}

// The stored JSON text of a `_json` column is the text the answer copies.
std::string json_text_bytes(std::string_view column) { return stored_bytes(column); }

const std::string kTemplateTextBytes =
    "SELECT COALESCE(SUM(" + sum_of({"name", "category", "subject", "body"}, written_bytes) + "), 0) FROM templates";
const std::string kAutomationTextBytes = "SELECT COALESCE(SUM(" + sum_of({"name", "description"}, written_bytes) +
                                         " + " + sum_of({"trigger_json", "actions_json"}, json_text_bytes) +
                                         "), 0) FROM automations";

// A listed script's lines are JSON text as the list writes them out.
std::string listed_lines_bytes(std::string_view column) {
  return stored_bytes(cut_item_texts(column, kShownListTextChars));
}

const std::string kScriptTextBytes =
    "SELECT COALESCE(SUM(" + sum_of({"name", "purpose", "description", "language"}, written_bytes) + " + " +
    sum_of({"steps_json", "objections_json"}, listed_lines_bytes) + "), 0) FROM scripts";
const std::string kCampaignTextBytes =
    "SELECT COALESCE(SUM(" +
    sum_of({"c.name", "c.subject", cut_expression("c.body", kShownListTextChars), "u.full_name"}, written_bytes) +
    " + " + sum_of({"c.segment_json", "c.stats_json"}, json_text_bytes) +
    "), 0) FROM campaigns c LEFT JOIN users u ON u.id = c.created_by";

const std::string& list_text_bytes(WholeList list) {
  switch (list) {
    case WholeList::templates:
      return kTemplateTextBytes;
    case WholeList::automations:
      return kAutomationTextBytes;
    case WholeList::scripts:
      return kScriptTextBytes;
    case WholeList::campaigns:
      break;
  }
  return kCampaignTextBytes;
}

}  // namespace

Result<bool> past_list_budget(Connection& conn, WholeList list) {
  return CRM_TRY(query_i64(conn, list_text_bytes(list))) > static_cast<std::int64_t>(kMostListTextBytes);
}

std::string written_bytes(std::string_view text) {
  return "length(CAST(json_quote(" + std::string(text) + ") AS BLOB))";
}

std::string ids_that_fit(const PageOfTexts& page) {
  const std::string table(page.table);
  const std::string keys(page.keys);
  const std::string order(page.order);
  const std::string row_bytes = std::to_string(page.row_bytes) + " + ";
  const std::string stored = "SELECT " + keys + ", " + row_bytes + sum_of(page.texts, stored_bytes) + " AS size FROM " +
                             table + " WHERE " + std::string(page.where) + " ORDER BY " + order + " LIMIT " +
                             std::string(page.limit);
  // The rows before one that its stored bytes already leave no room for
  // cannot be written in less: only the others are measured as written.
  const std::string written = "SELECT " + keys + ", " + row_bytes + sum_of(page.texts, written_bytes) +
                              " AS size FROM " + table + " WHERE id IN (" + ids_within(stored, order, page.budget) +
                              ")";
  return ids_within(written, order, page.budget);
}

}  // namespace db
