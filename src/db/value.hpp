// The values that cross between SQL and the engine: SQLite's five storage
// classes as one owned value, and the JSON document type of every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace db {

using Json = nlohmann::json;
using Blob = std::vector<std::uint8_t>;

// An owned SQL value of one of SQLite's five storage classes.
class SqlValue {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(bool value) : m_value(std::int64_t{value ? 1 : 0}) {}
  SqlValue(int value) : m_value(std::int64_t{value}) {}
  SqlValue(long value) : m_value(std::int64_t{value}) {}
  SqlValue(long long value) : m_value(std::int64_t{value}) {}
  SqlValue(double value) : m_value(value) {}
  SqlValue(std::string value) : m_value(std::move(value)) {}
  SqlValue(std::string_view value) : m_value(std::string(value)) {}
  SqlValue(const char* value) : m_value(std::string(value)) {}
  SqlValue(Blob value) : m_value(std::move(value)) {}
  template <class T>
  SqlValue(const std::optional<T>& value) {
    if (value) *this = SqlValue(*value);
  }

  const Storage& storage() const { return m_value; }
  bool is_null() const { return m_value.index() == 0; }

 private:
  Storage m_value;
};

using Params = std::initializer_list<SqlValue>;
using Values = std::vector<SqlValue>;

}  // namespace db
