// The bound of every answer's size, apart from the rows' helpers so that the
// bridge's server, which knows no JSON, sizes its budget by it too.
#pragma once

#include <cstddef>

namespace db {

// The most bytes one answer may be sent as, written out with its escapes and
// envelope. Each list and record keeps far below it (its texts cut or its page
// sized by what it holds); the bridge and the window refuse an answer past it
// rather than send it, so that a bound missed somewhere never sends a page
// hundreds of megabytes.
inline constexpr std::size_t kMostAnswerBytes = 8 * 1024 * 1024;

}  // namespace db
