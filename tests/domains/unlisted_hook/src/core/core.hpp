// A hook added to core::Hooks without an entry in the hooks' table.
#pragma once

#include <functional>
#include <string>

namespace core {

struct Hooks {
  // One calls operation by its name.
  std::function<db::Result<db::Json>(db::OpContext&, const std::string& op, const db::Json& args)> calls_op;
};

}  // namespace core
