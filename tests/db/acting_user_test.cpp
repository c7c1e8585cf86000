// The person a thread acts for, as SQL sees it through crm_acting_user().
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "db/acting_user.hpp"
#include "db/connection.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

Json acting_in_sql(db::Connection& conn) { return test::must(db::query_value(conn, "SELECT crm_acting_user()")); }

TEST(ActingUser, HoldsForItsScopeOnItsThreadOnly) {
  auto conn = test::must(db::open_memory());
  EXPECT_TRUE(acting_in_sql(*conn).is_null());
  {
    const db::ActingUser outer(5);
    EXPECT_EQ(acting_in_sql(*conn), 5);
    {
      const db::ActingUser nobody(std::nullopt);  // work for nobody inside a person's operation
      EXPECT_TRUE(acting_in_sql(*conn).is_null());
    }
    EXPECT_EQ(acting_in_sql(*conn), 5);
    Json seen_elsewhere = 0;
    std::thread background([&] { seen_elsewhere = acting_in_sql(*conn); });
    background.join();
    EXPECT_TRUE(seen_elsewhere.is_null());  // the same connection, taken by another thread
  }
  EXPECT_EQ(db::acting_user(), std::nullopt);
  EXPECT_TRUE(acting_in_sql(*conn).is_null());
}

TEST(ActingUser, EndsWhenAnExceptionLeavesTheScope) {
  try {
    const db::ActingUser acting(9);
    throw std::runtime_error("handler broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db::acting_user(), std::nullopt);
}

}  // namespace
