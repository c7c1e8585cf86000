/*
 * Checks who can list, read and mark notices through notices.list, notices.get and notices.read. A
 * notice belongs to one user, or to everybody when its user_id is null; the tests store rows of
 * both kinds directly in the table and then call as ali or vali. Some expectations use literal
 * ids, which hold because each test has a fresh desk whose notices are numbered from 1.
 */
#include "core/support.hpp"
#include "db/clock.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;

// The order of the members matters: the desk must exist before users are added to it, and a user
// before signing in. The last two hold the session tokens that the calls are made with.
struct NoticesTest : ::testing::Test {
  test::Desk desk;
  std::int64_t ali = desk.add_user_with_hash("ali", "agent", "x");
  std::int64_t vali = desk.add_user_with_hash("vali", "agent", "x");
  std::string alis = desk.sign_in_as(ali, "ali-token");
  std::string valis = desk.sign_in_as(vali, "vali-token");

  // Passing no user stores a null user_id, which makes the notice shared. Returns the new row's
  // id.
  std::int64_t add_notice(std::optional<std::int64_t> user, const std::string& created_at, bool read = false) {
    return test::must(db::insert_row(*desk.conn, "notices",
                                     Json{{"user_id", test::id_or_null(user)},
                                          {"kind", "lead.created"},
                                          {"title", "t"},
                                          {"read", read},
                                          {"created_at", created_at}}));
  }

  std::vector<std::int64_t> listed_ids(const std::string& token) {
    std::vector<std::int64_t> ids;
    for (const Json& notice : test::must(desk.call("notices.list", Json::object(), token))) ids.push_back(notice["id"]);
    return ids;
  }

  // Looks straight at the table, so a test can check vali's notice while calling as ali.
  bool is_read(std::int64_t id) {
    return test::must(db::query_i64(*desk.conn, "SELECT read FROM notices WHERE id = ?1", {id})) == 1;
  }
};

TEST_F(NoticesTest, ListsTheFiftyNewestOwnAndShared) {
  // Odd steps go to ali and even ones are shared, each a second newer than the last. Step i gets
  // id i + 1, so of 60 notices the fifty newest are ids 60 down to 11.
  for (int i = 0; i < 60; ++i)
    add_notice(i % 2 ? std::optional(ali) : std::nullopt, db::format_instant(1'800'000'000 + i));
  // Dated later than all the others, so it would come first if another person's notices leaked
  // into the list.
  add_notice(vali, "2030-01-01T00:00:00Z");
  const auto ids = listed_ids(alis);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), 60);
  EXPECT_EQ(ids.back(), 11);
}

TEST_F(NoticesTest, TiesComeInDescendingIdOrderWithTheRowShape) {
  add_notice(ali, "2026-12-01T00:00:00Z");
  add_notice(ali, "2026-12-01T00:00:00Z", /*read=*/true);
  EXPECT_EQ(listed_ids(alis), (std::vector<std::int64_t>{2, 1}));
  const Json first = test::must(desk.call("notices.list", Json::object(), alis))[0];
  // The exact comparison also shows that the reply leaves out user_id, and that `cut` is present
  // but empty when no text was shortened.
  EXPECT_EQ(first, (Json{{"id", 2},
                         {"kind", "lead.created"},
                         {"title", "t"},
                         {"body", ""},
                         {"lead_id", nullptr},
                         {"read", true},
                         {"created_at", "2026-12-01T00:00:00Z"},
                         {"cut", Json::array()}}));
}

// The bell lists a long text cut and marked so; the notice's own read gives it
// whole, to the people the list shows it to and to nobody else.
TEST_F(NoticesTest, ALongBodyIsListedCutAndReadWholeByThoseItIsFor) {
  // 501 characters, one more than the list shows: the first 500 are kept, ending in "b", and an
  // ellipsis replaces the "c".
  const std::string body = std::string(499, 'a') + "bc";
  const std::int64_t shared = add_notice(std::nullopt, "2026-12-01T00:00:00Z");
  const std::int64_t valis_own = add_notice(vali, "2026-12-01T00:00:00Z");
  test::must(db::execute_sql(*desk.conn, "UPDATE notices SET body = ?1", {body}));

  const Json listed = test::must(desk.call("notices.list", Json::object(), alis));
  // Both notices have the long body, but ali is listed only the shared one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["body"], std::string(499, 'a') + "b…");
  EXPECT_EQ(listed[0]["cut"], Json::array({"body"}));
  for (const auto& [token, id] : {std::pair{alis, shared}, std::pair{valis, valis_own}}) {
    const Json whole = test::must(desk.call("notices.get", Json{{"id", id}}, token));
    EXPECT_EQ(whole["body"], body);
    EXPECT_EQ(whole["id"], id);
    EXPECT_FALSE(whole.contains("cut"));
  }
  // Someone else's notice answers as if it did not exist, so the reply does not reveal that it
  // does.
  EXPECT_EQ(desk.answer("notices.get", Json{{"id", valis_own}}, alis), "not_found: That record no longer exists.");
  // The id must be a number: the text "1" is refused, not converted.
  EXPECT_EQ(desk.answer("notices.get", Json{{"id", "1"}}, alis), "invalid: `id` is required.");
}

TEST_F(NoticesTest, ReadingOneLeavesOtherPeoplesNoticesAlone) {
  const std::int64_t own = add_notice(ali, "2026-12-01T00:00:00Z");
  const std::int64_t shared = add_notice(std::nullopt, "2026-12-01T00:00:00Z");
  const std::int64_t valis_own = add_notice(vali, "2026-12-01T00:00:00Z");
  // The reply is null whether or not a notice was marked, so the outcome shows only in the table.
  EXPECT_EQ(desk.answer("notices.read", Json{{"id", valis_own}}, alis), "null");
  EXPECT_FALSE(is_read(valis_own));
  // -1 is a whole number that matches no notice, so it marks nothing; it must not be taken as a
  // missing id, which would mark all of the caller's.
  EXPECT_EQ(desk.answer("notices.read", Json{{"id", -1}}, alis), "null");
  EXPECT_FALSE(is_read(own));
  EXPECT_EQ(desk.answer("notices.read", Json{{"id", shared}}, alis), "null");
  EXPECT_TRUE(is_read(shared));  // shared: read for everyone now
  EXPECT_FALSE(is_read(own));
}

TEST_F(NoticesTest, AnythingButAWholeIdReadsAllOfTheCallers) {
  // The last value is one above the largest 64-bit signed integer, so it cannot be an id; 3.0 does
  // not count as one either, although its value is whole.
  for (const char* args :
       {R"({})", R"({"id":null})", R"({"id":3.0})", R"({"id":"3"})", R"({"id":9223372036854775808})"}) {
    SCOPED_TRACE(args);
    // Starts each round with unread rows only; rows marked in the round before would prove
    // nothing.
    test::must(db::execute_sql(*desk.conn, "DELETE FROM notices"));
    const std::int64_t own = add_notice(ali, "2026-12-01T00:00:00Z");
    const std::int64_t shared = add_notice(std::nullopt, "2026-12-01T00:00:00Z");
    const std::int64_t valis_own = add_notice(vali, "2026-12-01T00:00:00Z");
    EXPECT_EQ(desk.answer("notices.read", Json::parse(args), alis), "null");
    EXPECT_TRUE(is_read(own));
    EXPECT_TRUE(is_read(shared));
    EXPECT_FALSE(is_read(valis_own));
  }
}

TEST_F(NoticesTest, NeedSignIn) {
  EXPECT_EQ(desk.answer("notices.list"), "unauthorized: Sign in to continue.");
  EXPECT_EQ(desk.answer("notices.read"), "unauthorized: Sign in to continue.");
  // No notice has been stored, so this answer, and not not_found, shows that signing in is checked
  // before the record is looked up.
  EXPECT_EQ(desk.answer("notices.get", Json{{"id", 1}}), "unauthorized: Sign in to continue.");
}

}  // namespace
