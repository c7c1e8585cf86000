// Readers of an operation's arguments. A wrong type reads as absent, and a
// blank text as no text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/result.hpp"
#include "db/value.hpp"

namespace db {

// A JSON number without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const Json& value);

AppError io_error(const std::string& description);
// "not_found: Unknown operation `{op}`." — every dispatcher's answer to a name it does not know.
AppError unknown_operation(std::string_view op);
// Readers of `args` members. Required ones fail with "invalid: `{name}` is required.".
Result<std::int64_t> arg_i64(const Json& args, std::string_view name);
Result<std::string> arg_str(const Json& args, std::string_view name);
std::optional<std::int64_t> arg_opt_i64(const Json& args, std::string_view name);
std::optional<std::string> arg_opt_str(const Json& args, std::string_view name);
std::vector<std::int64_t> arg_ids(const Json& args, std::string_view name);

}  // namespace db
