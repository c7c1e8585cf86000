// What a list may hold in bytes as it is sent, for the lists whose texts
// cannot be cut: a list the interface edits from (the editor would save the
// texts cut) is bounded where it is written; a list the interface shows whole
// ends its page where the page is full.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/result.hpp"

namespace db {

// The most bytes the texts of one such kind may be written in, escapes
// included: with each row's other members, the list stays well below
// kMostAnswerBytes (rows.hpp) however its characters escape.
inline constexpr std::size_t kMostListTextBytes = 6u << 20;

// SQL for the bytes the text expression `text` is written in as a JSON string
// of an answer, quotes and escapes included (a control character is six
// bytes, as the answer writes it); 4 for NULL. Reads the whole text.
std::string written_bytes(std::string_view text);

// The characters a list gives of each text it only shows (a script's lines,
// a campaign's body); the record's own read gives them whole.
inline constexpr std::size_t kShownListTextChars = 200;

// The lists read with every row: the templates and the automations, which
// the interface edits from whole, and the scripts and the campaigns, which
// give their shown texts cut (kShownListTextChars). The desk's own are bounded
// in number; each is bounded where its rows are written, by what their texts
// are written in together as the list gives them.
enum class WholeList { templates, automations, scripts, campaigns };
// Whether the texts of every row of `list` as its list gives them (names,
// descriptions, bodies, the steps and triggers kept as JSON text) are written
// in more than kMostListTextBytes together. A writer asks after writing, in
// the transaction its refusal rolls back. Reads only; errors: the statement's.
Result<bool> past_list_budget(Connection& conn, WholeList list);

// The rows one page of a list takes. `table`'s rows that `where` picks, in the
// order `order` (whose columns are `keys`, `id` among them), the first
// `limit` of them (SQL: a number or a parameter), as far as their `texts`
// (columns, or text expressions of a row) are written in `budget` together,
// each row counted `row_bytes` more for its other members; the first is
// always taken, so that a page is never empty while rows are left.
struct PageOfTexts {
  std::string_view table;
  std::string_view where;
  std::string_view keys;
  std::string_view order;
  std::string_view limit;
  std::vector<std::string_view> texts;
  std::size_t row_bytes = 0;
  std::size_t budget = kMostListTextBytes;
};
// SQL for the ids of that page. Only the rows whose stored bytes could still
// fit are read through for their escapes, so a page of rows of megabytes
// costs what it sends, not what the table holds.
std::string ids_that_fit(const PageOfTexts& page);

}  // namespace db
