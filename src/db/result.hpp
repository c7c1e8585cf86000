// The error of an operation and the small result type every fallible engine
// function returns. Errors travel as values; exceptions exist only at the edges
// (the router, the bridge, thread tops).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace db {

// The ten codes the interface understands, spelled as they travel.
enum class ErrorCode {
  invalid,
  unauthorized,
  forbidden,
  not_found,
  conflict,
  offline,
  busy,
  error,
  password_change,
  password_weak,
};

std::string_view code_name(ErrorCode code);

// One error: a code and an English sentence for the person at the desk.
// `text()` gives the one text that crosses the command boundary, "code: message".
class AppError {
 public:
  AppError(ErrorCode code, std::string message) : m_code(code), m_message(std::move(message)) {}

  ErrorCode code() const { return m_code; }
  const std::string& message() const { return m_message; }
  std::string text() const;

  bool operator==(const AppError&) const = default;

 private:
  ErrorCode m_code;
  std::string m_message;
};

// Builds the error text's error (code and message copied unchanged).
AppError app_error(ErrorCode code, std::string message);
// Shorthand for the most common code.
AppError invalid(std::string message);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : m_state(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return m_state.index() == 0; }
  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  const AppError& error() const& { return std::get<1>(m_state); }
  AppError&& error() && { return std::get<1>(std::move(m_state)); }

 private:
  std::variant<T, AppError> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : m_error(std::move(error)), m_failed(true) {}

  bool ok() const { return !m_failed; }
  void value() const {}
  const AppError& error() const& { return m_error; }
  AppError&& error() && { return std::move(m_error); }

 private:
  AppError m_error{ErrorCode::error, {}};
  bool m_failed = false;
};

}  // namespace db

// Evaluates a Result; returns its error from the enclosing function, or yields its value.
#define CRM_TRY(expr)                                   \
  __extension__({                                       \
    auto _crm_r = (expr);                               \
    if (!_crm_r.ok()) return std::move(_crm_r).error(); \
    std::move(_crm_r).value();                          \
  })
