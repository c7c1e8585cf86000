/*
 * Turns failures into text: an error's code picks a fixed name, which is put before its message.
 */
#include "db/result.hpp"

#include <array>

namespace db {

std::string_view code_name(ErrorCode code) {
  // Indexed by the enumerator's number, unchecked: 3 gives "not_found". The order must follow
  // ErrorCode's.
  static constexpr std::array<std::string_view, 10> kNames = {
      "invalid", "unauthorized", "forbidden", "not_found",       "conflict",
      "offline", "busy",         "error",     "password_change", "password_weak"};
  return kNames[static_cast<std::size_t>(code)];
}

std::string AppError::text() const {
  std::string out(code_name(m_code));
  out += ": ";
  out += m_message;
  return out;
}

AppError app_error(ErrorCode code, std::string message) { return AppError(code, std::move(message)); }

AppError invalid(std::string message) { return AppError(ErrorCode::invalid, std::move(message)); }

}  // namespace db
