#include <gtest/gtest.h>

#include <stdexcept>

#include "db/app.hpp"
#include "lib/tick.hpp"
#include "support/workspace.hpp"

namespace {

TEST(Tick, RunsAPassUntilTheLockIsPoisoned) {
  db::App app("", test::fresh_workspace());
  EXPECT_TRUE(lib::tick_once(app));
  try {
    auto held = app.db.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(app.db.poisoned());
  EXPECT_FALSE(lib::tick_once(app));
}

}  // namespace
