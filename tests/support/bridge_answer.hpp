// One operation handed to the bridge's request handler as a window sends it,
// without a server between: the answer's text exactly as it would be sent.
#pragma once

#include <memory>
#include <string>

#include "db/value.hpp"
#include "lib/bridge.hpp"

namespace test {

inline std::string bridge_answer(const std::shared_ptr<db::App>& app, const char* token, const char* op,
                                 const db::Json& args = db::Json::object()) {
  const db::Json request = {{"op", op}, {"args", args}, {"token", token}};
  return lib::handle_bridge_request(app, {"POST", request.dump(), std::nullopt, false});
}

}  // namespace test
