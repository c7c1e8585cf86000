// One operation posted to a running bridge as the interface posts it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "db/value.hpp"

namespace test {

// The bridge's whole reply, or null when none came (and the test fails).
inline db::Json post_call(httplib::Client& client, const std::string& op, const db::Json& args, const db::Json& token) {
  const auto reply = client.Post("/call", db::Json{{"op", op}, {"args", args}, {"token", token}}.dump(), "text/plain");
  EXPECT_TRUE(reply) << op;
  return reply ? db::Json::parse(reply->body) : db::Json();
}

}  // namespace test
