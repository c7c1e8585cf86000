// The link state as start-up loads it from the stored settings and keys.
#include <gtest/gtest.h>

#include "centre/centre.hpp"
#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// One row of stored settings and what loading makes of them. expect_connection also serves as the
// expected signed-in answer, since a key is stored for every row.
struct Stored {
  const char* name;
  Json mode;    // null: no setting
  Json centre;  // null: no setting
  const char* expect_mode;
  bool expect_connection;
};

TEST(LinkState, LoadsWhatIsStoredAndForgivesTheRest) {
  const Stored cases[] = {
      {"nothing stored", nullptr, nullptr, "new", false},
      {"empty mode", "", nullptr, "new", false},
      {"mode not text", 3, nullptr, "new", false},
      {"linked",
       "centre",
       {{"origin", "https://a.uz"}, {"host", "a.uz"}, {"base", "https://a.uz/api/v1"}},
       "centre",
       true},
      {"centre without base", "centre", {{"origin", "https://a.uz"}, {"host", "a.uz"}}, "centre", false},
      {"centre with empty base", "centre", {{"origin", "https://a.uz"}, {"base", ""}}, "centre", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace for each row, so a setting written for one cannot reach the next, where its
    // absence may be the very thing tested.
    db::App app{"", test::fresh_workspace()};
    {
      auto conn = app.db.lock();
      // Only null skips the write: the empty string and the number 3 are stored as they are, so
      // "empty mode" and "nothing stored" take different paths to the same "new".
      if (!c.mode.is_null()) test::must(db::save_setting(**conn, "workspace_mode", c.mode));
      if (!c.centre.is_null()) test::must(db::save_setting(**conn, "centre", c.centre));
      test::must(db::execute_sql(**conn, "INSERT INTO centre_keys (user_id, key, created_at) VALUES (4, 'k4', 'x')"));
    }
    // Loading has to succeed for the malformed rows too: a mode of 3 ends as "new", and a centre
    // without a base ends as no connection while the mode stays "centre".
    test::must(centre::load_link_state(app));
    EXPECT_EQ(centre::workspace_mode(app), c.expect_mode);
    EXPECT_EQ(centre::connection(app).has_value(), c.expect_connection);
    EXPECT_EQ(centre::key_of(app, 4), "k4");
    // Mode "centre" and a held key are not enough: the two rows lacking a usable base have both,
    // yet count as signed out.
    EXPECT_EQ(centre::is_signed_in(app), c.expect_connection);
  }
}

TEST(LinkState, ClearingTheConnectionForgetsKeysAndEndedSessions) {
  db::App app{"", test::fresh_workspace()};
  centre::set_connection(app, centre::CentreConnection{"https://a.uz", "a.uz", "https://a.uz/api/v1"});
  centre::remember_key(app, 3, "k3", centre::Role::agent);
  centre::set_mode(app, "sample");
  EXPECT_FALSE(centre::is_signed_in(app));  // keys in another mode do not count
  EXPECT_TRUE(centre::has_any_key(app));
  EXPECT_EQ(centre::all_keys(app).size(), 1u);
  EXPECT_EQ(centre::all_keys(app).size(), 1u);  // reading leaves them held
  // Setting the connection already held keeps the keys; only the nullopt below drops them.
  centre::set_connection(app, centre::connection(app));
  EXPECT_TRUE(centre::has_any_key(app));
  centre::set_connection(app, std::nullopt);
  EXPECT_FALSE(centre::has_any_key(app));
}

// The link is the App's: a second workspace in the same process (every test
// binary makes many) neither sees nor changes the first one's.
TEST(LinkState, EachAppKeepsItsOwnLink) {
  db::App linked{"", test::fresh_workspace()};
  db::App other{"", test::fresh_workspace()};
  centre::set_mode(linked, "centre");
  centre::set_connection(linked, centre::CentreConnection{"https://a.uz", "a.uz", "https://a.uz/api/v1"});
  centre::remember_key(linked, 3, "k3", centre::Role::admin);

  EXPECT_EQ(centre::workspace_mode(other), "new");
  EXPECT_FALSE(centre::connection(other).has_value());
  EXPECT_FALSE(centre::has_any_key(other));
  EXPECT_FALSE(centre::pick_key(other, std::nullopt).has_value());

  // Clearing a connection drops its keys, so if the two Apps shared any link state, linked would
  // lose k3 here.
  centre::set_connection(other, std::nullopt);
  EXPECT_TRUE(centre::is_signed_in(linked));
  EXPECT_EQ(centre::key_of(linked, 3), "k3");
}

}  // namespace
