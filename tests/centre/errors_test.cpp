/*
 * Checks the two steps that turn a centre's answer into something the desk can show, without any
 * network. parse_envelope reads the status, tag and body into a reply, and status_error turns a
 * reply into an error text. The first keeps a message exactly as sent, spaces included; trimming
 * is left to the second.
 */
#include <gtest/gtest.h>

#include "centre/centre.hpp"

namespace {

// Sets only what the table varies; the other members keep their defaults.
centre::CentreReply reply_of(int status, const char* code, const char* message) {
  centre::CentreReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.code = code;
  reply.message = message;
  return reply;
}

struct Case {
  int status;
  const char* code;
  const char* message;
  const char* expect;
};

// The centre's own message is used for refusals such as 422 or 401, once trimmed, and a blank one
// gives way to a standard text. For 500 or 405 it is ignored and the status number shown instead.
// A 503 depends on its code: with "sms_off" it is a feature switched off, without a code it is an
// outage.
constexpr Case kCases[] = {
    {422, "", "  Name is taken \n", "invalid: Name is taken"},
    {422, "", " \t ", "invalid: The centre did not accept that."},
    {400, "x", "", "invalid: The centre did not accept that."},
    {409, "", "", "invalid: The centre did not accept that."},
    {412, "", "", "invalid: The centre did not accept that."},
    {428, "", "", "invalid: The centre did not accept that."},
    {401, "", "", "unauthorized: Your session with the centre has ended. Sign in again."},
    {401, "", "Token expired", "unauthorized: Token expired"},
    {403, "", "", "forbidden: The centre does not allow this account to do that."},
    {404, "", "", "not_found: The centre does not have that."},
    {429, "", "", "busy: The centre is busy. Try again in a moment."},
    {503, "sms_off", "", "invalid: The centre has this switched off."},
    {503, "sms_off", "SMS is off", "invalid: SMS is off"},
    {503, "", "Down", "offline: The centre had a problem answering (503)."},
    {500, "", "Boom", "offline: The centre had a problem answering (500)."},
    {502, "", "", "offline: The centre had a problem answering (502)."},
    {405, "", "Nope", "error: The centre answered in a way this app does not understand (405)."},
    {302, "", "", "error: The centre answered in a way this app does not understand (302)."},
    {200, "", "", "error: The centre answered in a way this app does not understand (200)."},
};

TEST(CentreErrors, StatusErrorTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    EXPECT_EQ(centre::status_error(reply_of(c.status, c.code, c.message)).text(), c.expect);
  }
}

TEST(CentreEnvelope, ReadsMembersAndToleratesOtherBodies) {
  const auto full = centre::parse_envelope(
      201, std::string("W/\"7\""),
      R"({"code":"ok","message":" hi ","data":{"id":3},"pagination":{"has_next":false},"errors":{"a":["b"]},"x":1})");
  EXPECT_EQ(full.status, 201);
  EXPECT_EQ(full.code, "ok");
  EXPECT_EQ(full.message, " hi ");
  EXPECT_EQ(full.etag, "W/\"7\"");
  EXPECT_EQ(full.data, (centre::Json{{"id", 3}}));
  EXPECT_EQ(full.pagination, (centre::Json{{"has_next", false}}));
  EXPECT_EQ(full.errors, (centre::Json{{"a", {"b"}}}));

  // None of these may fail the call. A member of the wrong type, such as the number 5 for code, is
  // treated as if it were absent.
  for (const char* body : {"", "<html>Bad gateway</html>", "[1,2]", R"({"code":5,"message":null})"}) {
    SCOPED_TRACE(body);
    const auto reply = centre::parse_envelope(502, std::nullopt, body);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.code, "");
    EXPECT_EQ(reply.message, "");
    EXPECT_TRUE(reply.data.is_null());
    EXPECT_TRUE(reply.pagination.is_null());
    EXPECT_TRUE(reply.errors.is_null());
  }
}

// A body that is not JSON at all (a sign-in page of a network, a proxy's
// page) is told apart from JSON that cannot be read whole, which may be one
// record the desk cannot read.
TEST(CentreEnvelope, TellsABodyThatIsNotJsonFromOneThatCannotBeReadWhole) {
  using Body = centre::CentreReply::Body;
  struct Case {
    const char* body;
    Body expect;
  };
  // An empty body counts as read, but one of blanks only is foreign. Text that starts like JSON
  // and then breaks off is unreadable, and leading blanks do not change that, as "\n  [1," shows.
  const Case cases[] = {
      {"", Body::read},
      {"[1,2]", Body::read},
      {R"({"data":{"id":1}})", Body::read},
      {"<!DOCTYPE html><html><body>Sign in</body></html>", Body::foreign},
      {"Service unavailable", Body::foreign},
      {"  \n", Body::foreign},
      {R"({"data":[{"id":1})", Body::unreadable},
      {"\n  [1,", Body::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(centre::parse_envelope(200, std::nullopt, c.body).body, c.expect);
  }
}

}  // namespace
