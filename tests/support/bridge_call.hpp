// One operation posted to a running bridge as the interface posts it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "db/value.hpp"

namespace test {

// The bridge's whole reply, or null when none came (and the test fails).
// The token comes first, as the interface sends it: the bridge looks for it
// only near the start of a large body.
inline db::Json post_call(httplib::Client& client, const std::string& op, const db::Json& args, const db::Json& token) {
  const std::string body =
      R"({"token":)" + token.dump() + R"(,"op":)" + db::Json(op).dump() + R"(,"args":)" + args.dump() + "}";
  const auto reply = client.Post("/call", body, "text/plain");
  EXPECT_TRUE(reply) << op;
  return reply ? db::Json::parse(reply->body) : db::Json();
}

}  // namespace test
