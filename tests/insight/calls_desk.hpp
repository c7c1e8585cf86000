// The rows test desk with the calls dispatcher beside the core's.
#pragma once

#include "core/rows_desk.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "insight/insight.hpp"

namespace test {

// Each call opens a new session context from its token, so a test acts with the rights of the user
// who holds that token.
struct CallsDesk : RowsDesk {
  db::Result<db::Json> calls(const std::string& op, const db::Json& args, const std::string& token) {
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, token));
    return insight::calls_ops(ctx, op, args);
  }
  db::Json calls_ok(const std::string& op, const db::Json& args, const std::string& token) {
    auto reply = calls(op, args, token);
    // The streamed text is built only when the expectation fails, so `error()` is not read from a
    // good reply.
    EXPECT_TRUE(reply.ok()) << op << ": " << reply.error().text();
    return reply.ok() ? reply.value() : db::Json();
  }
  std::string calls_error(const std::string& op, const db::Json& args, const std::string& token) {
    return error_of(calls(op, args, token));
  }
};

}  // namespace test
