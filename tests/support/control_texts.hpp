// Rows of SQL whose texts are at their bounds in the characters that cost the
// most once written as JSON: a control character is written `\u0001`, six
// bytes for one.
#pragma once

#include <string>

namespace test {

// SQL giving a text of `chars` control characters.
inline std::string control_text(int chars) {
  return "replace(hex(zeroblob(" + std::to_string(chars) + ")), '00', char(1))";
}

// The SQL with each `C(n)` in it written as a text of n control characters.
inline std::string with_control_texts(std::string sql) {
  for (std::size_t at = sql.find("C("); at != std::string::npos; at = sql.find("C(", at)) {
    const std::size_t end = sql.find(')', at);
    sql.replace(at, end - at + 1, control_text(std::stoi(sql.substr(at + 2, end - at - 2))));
  }
  return sql;
}

}  // namespace test
