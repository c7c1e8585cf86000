// What the engine remembers of which account a session token belongs to.
#include <gtest/gtest.h>

#include <string>

#include "db/session.hpp"

namespace {

// A token learned again takes the account it is learned with; past its bound
// the memory starts over rather than growing, and learns on from there.
TEST(SessionAccounts, RemembersABoundedNumberOfTokens) {
  db::SessionAccounts accounts;
  accounts.learn("first", 1);
  accounts.learn("first", 2);
  EXPECT_EQ(accounts.account_of("first"), 2);
  EXPECT_EQ(accounts.account_of("never"), std::nullopt);
  for (std::size_t i = 1; i < db::SessionAccounts::kMaxKept; ++i) accounts.learn("token " + std::to_string(i), 3);
  const std::string last = "token " + std::to_string(db::SessionAccounts::kMaxKept - 1);
  EXPECT_EQ(accounts.account_of("first"), 2);
  EXPECT_EQ(accounts.account_of(last), 3);
  accounts.learn("one too many", 4);
  EXPECT_EQ(accounts.account_of("first"), std::nullopt);
  EXPECT_EQ(accounts.account_of(last), std::nullopt);
  EXPECT_EQ(accounts.account_of("one too many"), 4);
}

}  // namespace
