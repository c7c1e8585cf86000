// What a list may hold in bytes as it is sent, for the lists whose texts
// cannot be cut: a list the interface edits from (the editor would save the
// texts cut) is bounded where it is written; a list the interface shows whole
// ends its page where the page is full.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace db {

// The most bytes the texts of one such kind may be written in, escapes
// included: with each row's other members, the list stays well below
// kMostAnswerBytes (rows.hpp) however its characters escape.
inline constexpr std::size_t kMostListTextBytes = 6u << 20;

// SQL for the bytes the text expression `text` is written in as a JSON string
// of an answer, quotes and escapes included (a control character is six
// bytes, as the answer writes it); 0 for NULL.
inline std::string written_bytes(std::string_view text) {
  return "COALESCE(length(CAST(json_quote(" + std::string(text) + ") AS BLOB)), 0)";
}

// SQL for the ids of the rows of `page` that one answer takes: `page` is a
// SELECT giving each row's `id`, the columns `order` sorts by and, as
// `written`, the bytes its texts are written in; a row is taken when it and
// the rows before it in `order` are written in kMostListTextBytes at most.
// The first row is always taken, so a page is never empty while rows are left.
inline std::string ids_that_fit(std::string_view page, std::string_view order) {
  return "SELECT id FROM (SELECT id, written, SUM(written) OVER (ORDER BY " + std::string(order) +
         " ROWS UNBOUNDED PRECEDING) AS upto FROM (" + std::string(page) + ")) WHERE upto <= " +
         std::to_string(kMostListTextBytes) + " OR upto = written";
}

}  // namespace db
