// The centre's owner options mirrored as local users.
#include <gtest/gtest.h>

#include "support/workspace_with_outbox.hpp"
#include "sync/internal.hpp"

namespace {

using crm_sync::OwnerList;
using db::Json;

// Each test starts from a fresh workspace and feeds owner lists through apply(), then reads the
// resulting users back by their external id, which is the kind and the id joined by a colon, as in
// "staff:12".
class Principals : public ::testing::Test {
 protected:
  void run(std::string_view sql) { test::must(db::execute_sql(*conn, sql)); }
  // The list counts as complete unless a test says otherwise, so a plain call also deactivates
  // people it leaves out.
  void apply(const Json& items, OwnerList read = OwnerList::complete) {
    test::must(crm_sync::apply_owner_options(*conn, items, read));
  }
  Json user(const char* external_id) {
    const Json rows = test::must(db::query_json(
        *conn,
        "SELECT username, full_name, role, title, active, daily_call_goal, monthly_enrol_goal FROM users "
        "WHERE external_id = ?1",
        {external_id}));
    return rows.empty() ? Json() : rows[0];
  }
  // The parameters are Json so that tests can pass values of the wrong type, such as a number for
  // a name or text for an id. A null title leaves the member out altogether.
  static Json item(Json kind, Json id, Json name = "Ann Lee", Json title = nullptr) {
    Json out = {{"principal_kind", kind}, {"principal_id", id}, {"display_name", name}};
    if (!title.is_null()) out["account_type_name"] = title;
    return out;
  }
  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
};

TEST_F(Principals, NewPeopleBecomeActiveUsersWithTheirRoleFromTheTitle) {
  // This local user already holds the username the new person would get. It has no external id, so
  // it is not taken over, and the newcomer becomes "staff-12-2".
  run("INSERT INTO users (username, password_hash, full_name, created_at) VALUES ('staff-12', '', 'X', 'x')");
  apply({item("staff", 12, "Ann Lee", "  Bosh Direktor  "), item("staff", 13, 5, "Admissions"), item("staff", 14, "Bo"),
         item("", 15, "Nameless kind")});
  // The title is stored without its outer spaces. The two goals are not in the item and come from
  // defaults.
  EXPECT_EQ(user("staff:12"), (Json{{"username", "staff-12-2"},
                                    {"full_name", "Ann Lee"},
                                    {"role", "admin"},
                                    {"title", "Bosh Direktor"},
                                    {"active", true},
                                    {"daily_call_goal", 20},
                                    {"monthly_enrol_goal", 10}}));
  // A name that is not text is stored as empty and does not stop the person from being added.
  EXPECT_EQ(user("staff:13")["full_name"], "");
  EXPECT_EQ(user("staff:13")["role"], "agent");
  EXPECT_EQ(user("staff:14")["title"], "");
  EXPECT_EQ(user(":15")["username"], "-15");
}

TEST_F(Principals, TitlesNamingLeadershipInAnyLanguageMakeAdmins) {
  const std::pair<const char*, const char*> cases[] = {
      {"Director of studies", "admin"}, {"CEO", "admin"},     {"Co-owner", "admin"}, {"Директор филиала", "admin"},
      {"Filial rahbari", "admin"},      {"Teacher", "agent"},
  };
  std::int64_t id = 100;
  for (const auto& [title, role] : cases) {
    SCOPED_TRACE(title);
    // The array is spelled out because braces around a single Json value may be read as a copy of
    // that value. A new id each time means the role comes from creating a user, not from updating
    // one.
    apply(Json::array({item("staff", ++id, "P", title)}));
    EXPECT_EQ(user(("staff:" + std::to_string(id)).c_str())["role"], role);
  }
}

TEST_F(Principals, AKeyHolderKeepsTheRoleTheSignInGave) {
  apply({item("staff", 1, "Ann", "Teacher"), item("staff", 2, "Bo", "Teacher")});
  // Both users are raised to admin, but only the first gets a key below. The next list says
  // Teacher for both, so only the one without a key falls back to agent, while names are updated
  // for both.
  run("UPDATE users SET role = 'admin'");
  run("INSERT INTO centre_keys (user_id, key, created_at) SELECT id, 'k', 'x' FROM users WHERE external_id = "
      "'staff:1'");
  apply({item("staff", 1, "Ann Lee", "Teacher"), item("staff", 2, "Bo Ray", "Teacher")});
  EXPECT_EQ(user("staff:1")["role"], "admin");
  EXPECT_EQ(user("staff:1")["full_name"], "Ann Lee");
  EXPECT_EQ(user("staff:2")["role"], "agent");
}

TEST_F(Principals, OnlyACompleteListSaysWhoLeft) {
  apply({item("staff", 1), item("staff", 2), item("staff", 3)});
  run("INSERT INTO users (username, password_hash, full_name, created_at) VALUES ('local', '', 'L', 'x')");
  run("INSERT INTO centre_keys (user_id, key, created_at) SELECT id, 'k', 'x' FROM users WHERE external_id = "
      "'staff:3'");
  apply(Json::array());  // an empty list deactivates nobody
  EXPECT_EQ(user("staff:2")["active"], true);
  apply(Json::array({item("staff", 1)}), OwnerList::partial);  // neither does a list cut short
  EXPECT_EQ(user("staff:2")["active"], true);

  // Skipped entries do not count as present: the text "2" does not stand for staff 2, who is
  // deactivated as missing.
  apply({item("staff", 1), item("staff", "2"), item("staff", 12.5)});  // the two last are skipped
  EXPECT_EQ(user("staff:1")["active"], true);
  EXPECT_EQ(user("staff:2")["active"], false);
  EXPECT_EQ(user("staff:3")["active"], true);  // holds a key
  // A user without an external id is outside the mirror, so no list can deactivate it here.
  EXPECT_EQ(test::must(db::query_json(*conn, "SELECT active FROM users WHERE username = 'local'"))[0]["active"], true);

  // Being listed again reactivates a person, and the same complete list deactivates staff 1, who
  // is now missing.
  apply(Json::array({item("staff", 2, "Back")}));
  EXPECT_EQ(user("staff:2")["active"], true);
  EXPECT_EQ(user("staff:1")["active"], false);
}

}  // namespace
